"""What the installers leave on the host across runs: the first-run originals,
the firewall rules, proxies and mirrors, and the uninstall that undoes a run."""

import unittest

from sandbox import (FIRST_ORIGINALS, FIXTURES, INSTALL, STATE_DIR, SandboxTest, os_release)

FSTAB = FIXTURES / "fstab" / "ubuntu-swapfile.txt"
# Both chains, heads first, as the iptables stub keeps them.
RULES = [
    "OUTPUT -p tcp -j ACCEPT",
    "INPUT -p tcp -j ACCEPT",
    "OUTPUT -p tcp --sport 4243 -j ACCEPT",
    "INPUT -p tcp --dport 4243 -j ACCEPT",
]
# Lists the merged /etc from inside the sandbox: every path with its type and,
# for a file, its content's digest.
ETC_LISTING = r"""
import hashlib, os
for top, dirs, files in os.walk("/etc"):
    dirs.sort()
    print("d", top)
    for name in sorted(files):
        path = os.path.join(top, name)
        if os.path.islink(path):
            print("l", path, os.readlink(path))
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                print("f", path, hashlib.sha256(f.read()).hexdigest())
"""


class HostState(SandboxTest):
    def rules(self):
        path = self.box.dir / "stub-state" / "iptables-rules"
        return path.read_text().splitlines() if path.exists() else []

    def etc(self):
        result = self.box.run(["python3", "-c", ETC_LISTING])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_two_runs_keep_the_rules_once_and_the_originals(self):
        for script, release in (("apt-installer.sh", "ubuntu-24.04"), ("yum-installer.sh", "rocky-9.3")):
            with self.subTest(script):
                self.setUp()
                self.box.put("/etc/docker/daemon.json", '{"data-root": "/srv/docker"}\n')
                self.run_installer(script, os_release=os_release(release), fstab=FSTAB)
                self.run_installer(script)
                self.assertEqual(self.rules(), RULES)
                self.assertEqual(len(self.box.read(f"{STATE_DIR}/firewall-rules").splitlines()), 4)
                self.assertEqual(self.box.read(FIRST_ORIGINALS + "/etc/fstab"), FSTAB.read_text())
                self.assertEqual(self.box.read(FIRST_ORIGINALS + "/etc/docker/daemon.json"),
                                 '{"data-root": "/srv/docker"}\n')
                self.assertTrue(self.box.exists(FIRST_ORIGINALS + "/etc/containerd/config.toml.absent")
                                or self.box.exists(FIRST_ORIGINALS + "/etc/containerd/config.toml"))
                self.assertEqual(self.box.path(STATE_DIR).stat().st_mode & 0o777, 0o700)

    def test_uninstall_puts_etc_back(self):
        for script, release in (("apt-installer.sh", "debian-12"), ("yum-installer.sh", "centos-7")):
            with self.subTest(script):
                self.setUp()
                self.box.put("/etc/docker/daemon.json", '{"data-root": "/srv/docker"}\n')
                self.box.run(["true"], os_release=os_release(release), fstab=FSTAB)
                before = self.etc()
                self.run_installer(script)
                self.run_installer(script)
                self.assertNotEqual(self.etc(), before)
                self.box.clear_log()
                result = self.box.run(["/bin/bash", str(INSTALL / "uninstall.sh")])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.etc(), before)
                self.assertEqual(self.rules(), [])
                self.assertIn("swapon -a", self.box.log())
                self.assertIn("Not undone: the containers and images the installer deleted are gone.",
                              result.stdout)
                self.assertEqual("Not undone: the full system update" in result.stdout,
                                 script.startswith("yum"))
                self.assertFalse([l for l in self.box.log() if l.startswith(("apt-get", "yum"))])
                self.assertFalse(self.box.exists(FIRST_ORIGINALS))

    def test_uninstall_by_another_user_says_it_needs_root(self):
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-22.04"), fstab=FSTAB)
        self.box.clear_log()
        result = self.box.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "/bin/bash", str(INSTALL / "uninstall.sh")])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "gpu-node-agent-uninstall needs root: run it with sudo.\n")
        self.assertEqual(self.box.log(), [])
        self.assertTrue(self.box.exists(FIRST_ORIGINALS))

    def test_uninstall_purges_packages_only_when_asked(self):
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-22.04"), fstab=FSTAB)
        self.box.clear_log()
        result = self.box.run(["/bin/bash", str(INSTALL / "uninstall.sh"), "--purge-packages"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("apt-get purge -y docker-ce docker-ce-cli containerd.io nvidia-container-toolkit",
                      self.box.log())
        again = self.box.run(["/bin/bash", str(INSTALL / "uninstall.sh")])
        self.assertEqual(again.returncode, 1)
        self.assertIn("Nothing to undo", again.stderr)

    def test_proxies_reach_the_privileged_steps_and_the_engine(self):
        env = {"https_proxy": "http://user:p%40ss@proxy.lan:3128", "NO_PROXY": "localhost,.lan"}
        for script, release in (("apt-installer.sh", "ubuntu-24.04"), ("yum-installer.sh", "rocky-9.3")):
            with self.subTest(script):
                self.setUp()
                self.run_installer(script, os_release=os_release(release), fstab=FSTAB, env=env)
                sudo = [l for l in self.box.log() if l.startswith("sudo ")]
                self.assertTrue(sudo)
                for line in sudo:
                    self.assertTrue(line.startswith("sudo --preserve-env=https_proxy,NO_PROXY "), line)
                    self.assertNotIn("p%40ss", line)  # names only, never the values
                drop_in = "/etc/systemd/system/docker.service.d/http-proxy.conf"
                self.assertEqual(self.box.read(drop_in),
                                 '[Service]\nEnvironment="https_proxy=http://user:p%%40ss@proxy.lan:3128"\n'
                                 'Environment="NO_PROXY=localhost,.lan"\n')
                self.assertEqual(self.box.path(drop_in).stat().st_mode & 0o777, 0o600)
                log = self.box.log()
                self.assertLess(log.index("systemctl daemon-reload"), log.index("systemctl restart docker"))

    def test_no_proxy_no_drop_in(self):
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB)
        self.assertFalse(self.box.exists("/etc/systemd/system/docker.service.d/http-proxy.conf"))
        self.assertFalse([l for l in self.box.log() if "--preserve-env" in l])

    def test_mirrors_in_the_repository_definitions(self):
        repo = {"@DOCKER_REPO_URL@": "http://mirror.lan:8080/docker", "@NVIDIA_REPO_URL@": "http://mirror.lan:8080/nv"}
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB,
                           env={"STUB_CURL_DIR": str(self.mirror_responses())}, repo=repo)
        self.assertEqual(self.box.read("/etc/apt/sources.list.d/docker.list"),
                         "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.asc] "
                         "http://mirror.lan:8080/docker/linux/ubuntu noble stable\n")
        self.assertEqual(self.box.read("/etc/apt/sources.list.d/nvidia-docker.list").splitlines()[0],
                         "deb [signed-by=/etc/apt/keyrings/nvidia-container-toolkit.asc] "
                         "http://mirror.lan:8080/nv/libnvidia-container/stable/deb/$(ARCH) /")
        self.assertIn("sudo curl -fsSL http://mirror.lan:8080/docker/linux/ubuntu/gpg -o /etc/apt/keyrings/docker.asc",
                      self.box.log())

        self.setUp()
        self.run_installer("yum-installer.sh", os_release=os_release("rocky-9.3"), repo=repo)
        self.assertIn("sudo yum-config-manager --add-repo http://mirror.lan:8080/docker/linux/centos/docker-ce.repo",
                      self.box.log())

    def mirror_responses(self):
        """The vendors' answers, served under the mirror's host."""
        import shutil
        from sandbox import STUB_DIR
        responses = self.box.dir / "mirror-responses"
        shutil.copytree(STUB_DIR.parent / "responses" / "download.docker.com", responses / "mirror.lan:8080" / "docker")
        shutil.copytree(STUB_DIR.parent / "responses" / "nvidia.github.io", responses / "mirror.lan:8080" / "nv")
        return responses

    def test_skip_repo_setup_touches_no_repository(self):
        for script, release in (("apt-installer.sh", "ubuntu-24.04"), ("yum-installer.sh", "rocky-9.3")):
            with self.subTest(script):
                self.setUp()
                self.run_installer(script, os_release=os_release(release), fstab=FSTAB,
                                   repo={"@SKIP_REPO_SETUP@": "1"})
                log = self.box.log()
                self.assertFalse([l for l in log if l.startswith(("curl ", "sudo curl ")) or "config-manager" in l or "sed -i s" in l], log)
                self.assertFalse(self.box.exists("/etc/apt/sources.list.d/docker.list"))
                self.assertTrue([l for l in log if l.startswith(("sudo apt-get install", "sudo dnf install docker-ce"))])


if __name__ == "__main__":
    unittest.main()
