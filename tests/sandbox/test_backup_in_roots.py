"""The apt installer's first step, keeping the node's originals, with the real
coreutils of Debian 11, 12 and 13 (the debootstrapped roots in the cache), in
a working directory that holds no etc/: every step succeeds, nothing is said
on standard error, and the copies are the originals. The roots are seen
through an overlay inside the sandbox's mount namespace and never written."""

import os
import shutil
import subprocess
import tempfile
import unittest

from sandbox import RUNNER, filled_script

CACHE = os.environ.get("AGENT_CACHE_DIR", os.path.expanduser("~/.cache/gpu-node-agent"))
ROOTS = {v: os.path.join(CACHE, "roots", "debian-" + v) for v in ("11", "12", "13")}

# Run as root in the chroot: the privileged steps need no sudo there.
SUDO = 'sudo() { "$@"; }\n'
CHECK = """
status=$?
echo "status $status"
cmp /etc/fstab "$FIRST_ORIGINALS/etc/fstab" && echo "fstab kept"
[ "$(stat -c %a /etc/docker/daemon.json)" = "$(stat -c %a "$FIRST_ORIGINALS/etc/docker/daemon.json")" ] &&
  cmp /etc/docker/daemon.json "$FIRST_ORIGINALS/etc/docker/daemon.json" && echo "daemon.json kept"
[ -e "$FIRST_ORIGINALS/etc/apt/sources.list.d/docker.list.absent" ] && echo "docker.list noted absent"
"""

# In the sandbox's namespace: the root through an overlay, then the steps in it.
OUTER = """set -eu
root=$1 scratch=$2
mkdir -p "$scratch/upper" "$scratch/ovl" "$scratch/merged"
/usr/bin/mount -t overlay overlay -o "lowerdir=$root,upperdir=$scratch/upper,workdir=$scratch/ovl" "$scratch/merged"
cp "$scratch/steps.sh" "$scratch/merged/steps.sh"
exec chroot "$scratch/merged" /bin/bash -c 'mkdir -p /root/enrol /etc/docker && echo "{}" > /etc/docker/daemon.json &&
  chmod 640 /etc/docker/daemon.json && cd /root/enrol && exec /bin/bash /steps.sh'
"""


def first_step():
    """The installer as the agent writes it, up to the end of its first step."""
    text = filled_script("apt-installer.sh")
    lines = text.splitlines(keepends=True)
    end = next(i for i, l in enumerate(lines) if l.startswith("note_absent_packages dpkg "))
    return lines[0] + SUDO + "".join(lines[1:end]) + CHECK


class BackupInRoots(unittest.TestCase):
    def test_first_originals_kept_cleanly(self):
        for version, root in ROOTS.items():
            with self.subTest(debian=version):
                if not os.path.exists(os.path.join(root, "etc", "debian_version")):
                    self.skipTest("%s is missing (scripts/setup and tests/realhost/prepare make the roots)" % root)
                scratch = tempfile.mkdtemp(prefix="backup-roots.")
                self.addCleanup(shutil.rmtree, scratch, True)
                with open(os.path.join(scratch, "steps.sh"), "w") as f:
                    f.write(first_step())
                p = subprocess.run([str(RUNNER), "--scratch", os.path.join(scratch, "box"), "--",
                                    "/bin/bash", "-c", OUTER, "outer", root, scratch],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
                self.assertNotEqual(p.returncode, 125, p.stderr)
                self.assertEqual(p.stderr, "", p.stdout)
                self.assertEqual(p.stdout.splitlines(),
                                 ["status 0", "fstab kept", "daemon.json kept", "docker.list noted absent"])


if __name__ == "__main__":
    unittest.main()
