"""The agent on real hosts: booted Debian 12 and 13 nodes (node.py) where the
apt installer runs for real, with apt, the maintainer scripts, systemd, a real
dockerd and iptables, and the whole run goes to a real realtime server in the
node.

What this proves and what it does not: the installer, the engine it sets up
and the port check on a real Debian userland. The vendors' repositories are
stood in for by a signed local mirror of Debian's own packages (make-mirror),
so nothing here proves the vendors' packages, a GPU or CUDA. The harness
shims that make a node bootable here are listed in node.py; none of them is
product behaviour.

The lifecycle rows follow one node's life in order: a fresh node and a full
run (1), a re-run on a live engine (2), a reboot and a re-run (3), the
uninstall (4). A row that fails may leave the later ones failing too. The
rows that need a node of their own boot one (5, 6).
"""

import json
import re
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import node as nodes  # noqa: E402
from harness import reports_without  # noqa: E402


SWAP_LINE = "/swapfile none swap sw 0 0"
TLS = "/etc/gpu-node-agent/tls"
DAEMON_JSON = {
    "exec-opts": ["native.cgroupdriver=systemd"],
    "log-driver": "json-file",
    "log-opts": {"max-size": "100m"},
    "storage-driver": "overlay2",
    "runtimes": {"nvidia": {"path": "nvidia-container-runtime", "runtimeArgs": []}},
    "default-runtime": "runc",
    "node-generic-resources": [],
    "features": {"buildkit": True},
    "debug": True,
}
FOUR_RULES = {
    "INPUT": ["-A INPUT -p tcp -j ACCEPT", "-A INPUT -p tcp -m tcp --dport 4243 -j ACCEPT"],
    "OUTPUT": ["-A OUTPUT -p tcp -j ACCEPT", "-A OUTPUT -p tcp -m tcp --sport 4243 -j ACCEPT"],
}
PORT_LINE = "Please open port 4243 on the website where you purchased the server."


def setUpModule():
    if os.geteuid() != 0 or shutil.which("systemd-nspawn") is None:
        raise unittest.SkipTest("booting nodes needs root and systemd-nspawn")


def scratch_root():
    base = os.environ.get("REALHOST_SCRATCH", "/var/tmp")
    os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix="realhost-", dir=base)


def curl_info(node, with_cert):
    """curl's status line for /info on the node's port 4243."""
    cert = "--cert %s/client-cert.pem --key %s/client-key.pem" % (TLS, TLS) if with_cert else ""
    p = node.sh("curl -sS -o /dev/null -w '%%{http_code}' --cacert %s/ca.pem %s https://%s:4243/info"
                % (TLS, cert, nodes.NODE_ADDRESS), check=False)
    return p.returncode, p.stdout


def rules(node, chain):
    return [l for l in node.sh("iptables -S " + chain).stdout.splitlines() if l.startswith("-A ")]


def fill_engine(node):
    """An image made from the agent's own static file, and a container that ran it."""
    node.sh("d=$(mktemp -d) && cp /usr/local/share/harness-agent $d/agent && "
            "tar -C $d -c . | docker import - harness/tiny >/dev/null && "
            "docker run --name harness-ran harness/tiny /agent --version >/dev/null && "
            "docker create --name harness-made harness/tiny /agent --help >/dev/null")
    return (node.sh("docker ps -qa --no-trunc").stdout.split(), node.sh("docker image ls -a -q --no-trunc").stdout.split())


class Lifecycle:
    """One node's life: the rows that build on a first full run. Mixed into a
    TestCase with VERSION set."""

    VERSION = None
    # The vendors' default addresses, answered inside the node, in place of
    # AGENT_DOCKER_REPO_URL / AGENT_NVIDIA_REPO_URL.
    VENDOR_NAMES = False

    @classmethod
    def env(cls, node, **extra):
        if cls.VENDOR_NAMES:
            extra.update(AGENT_DOCKER_REPO_URL=None, AGENT_NVIDIA_REPO_URL=None)
        return nodes.agent_env(node, **extra)

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_root()
        cls.node = nodes.Node(cls.VERSION, cls.scratch, vendor_names=cls.VENDOR_NAMES)
        try:
            cls.node.start()
            # The operator's own swap line, which the installer comments out.
            cls.node.sh("printf '%%s\\n' '%s' >>/etc/fstab" % SWAP_LINE)
            cls.fstab_before = cls.node.read("/etc/fstab")
            cls.first = nodes.run_agent(cls.node, env=cls.env(cls.node))
        except BaseException:
            cls.node.poweroff()
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise
        shutil.copy(os.path.join(nodes.BUILD, "agent"), cls.node.root_dir + "/usr/local/share/harness-agent")

    @classmethod
    def tearDownClass(cls):
        cls.node.poweroff()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    # Row 1: a fresh node and a full run with the mirrors.

    def test_1_fresh_run_reports_everything(self):
        run = self.first
        self.assertEqual(run.returncode, 0, run)
        kinds = run.reports()
        # A node without the CUDA driver library: the probe prints nothing, so
        # no CUDA report is sent (nor is one required).
        self.assertEqual([k for k in kinds if k != "CUDA"], reports_without("CUDA"), kinds)
        history = self.node.history(run.token)
        self.assertEqual(history[-1]["data"], [{"status": "ok"}])
        self.assertEqual(history[0]["data"], nodes.NODE_ADDRESS)
        self.assertEqual(run.result()["outcome"], "complete")

    def test_1_fresh_run_engine_answers_only_with_the_client_certificate(self):
        self.assertEqual(curl_info(self.node, with_cert=True), (0, "200"))
        status, code = curl_info(self.node, with_cert=False)
        self.assertNotEqual(status, 0)
        self.assertNotEqual(code, "200")
        # The running daemon is the unit's, with TLS and client verification.
        unit = self.node.sh("systemctl show -p ExecStart --value docker").stdout
        for flag in ("-H tcp://0.0.0.0:4243", "--tlsverify", "--tlscacert=%s/ca.pem" % TLS,
                     "--tlscert=%s/server-cert.pem" % TLS, "--tlskey=%s/server-key.pem" % TLS):
            self.assertIn(flag, unit)
        self.assertIn("path=/usr/bin/dockerd", unit)
        for path in ("/lib/systemd/system/docker.service", "/usr/lib/systemd/system/docker.service"):
            self.assertIn("--tlsverify --tlscacert=%s/ca.pem" % TLS, self.node.read(path))

    def test_1_fresh_run_node_is_configured(self):
        node = self.node
        self.assertEqual(node.sh("swapon --noheadings --show").stdout, "")
        self.assertIn("#" + SWAP_LINE + "\n", node.read("/etc/fstab"))
        self.assertNotIn("\n" + SWAP_LINE, node.read("/etc/fstab"))
        self.assertEqual(node.read("/etc/fstab.bak"), self.fstab_before)
        key = node.read("/usr/share/keyrings/local-mirror.asc")
        for keyring in ("nvidia-container-toolkit.asc", "docker.asc"):
            self.assertEqual(node.read("/etc/apt/keyrings/" + keyring), key)
        docker = "https://download.docker.com" if self.VENDOR_NAMES else nodes.MIRROR_URL
        nvidia = "https://nvidia.github.io" if self.VENDOR_NAMES else nodes.MIRROR_URL
        self.assertIn("signed-by=/etc/apt/keyrings/docker.asc] %s/linux/debian %s stable"
                      % (docker, nodes.SUITES[self.VERSION]), node.read("/etc/apt/sources.list.d/docker.list"))
        self.assertIn("deb [signed-by=/etc/apt/keyrings/nvidia-container-toolkit.asc] %s/libnvidia-container/"
                      "stable/deb/$(ARCH) /" % nvidia, node.read("/etc/apt/sources.list.d/nvidia-docker.list"))
        self.assertEqual(json.loads(node.read("/etc/docker/daemon.json")), DAEMON_JSON)
        self.assertIn("docker", node.sh("id -nG root").stdout.split())
        for chain, head in FOUR_RULES.items():
            self.assertEqual(rules(node, chain)[:2], head)
        for unit in ("docker", "containerd"):
            self.assertEqual(node.sh("systemctl is-active " + unit, check=False).stdout.strip(), "active")

    # Row 2: a re-run on a live engine holding a container and an image.

    def test_2a_rerun_empties_the_engine(self):
        containers, images = fill_engine(self.node)
        self.assertEqual(len(containers), 2)
        self.assertEqual(len(images), 1)
        run = nodes.run_agent(self.node, env=self.env(self.node))
        type(self).rerun, type(self).deleted = run, (containers, images)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(self.node.sh("docker ps -qa").stdout, "")
        self.assertEqual(self.node.sh("docker image ls -a -q").stdout, "")
        self.assertEqual(run.reports()[-1], "DOCKER")
        self.assertEqual(curl_info(self.node, with_cert=True), (0, "200"))

    def test_2b_result_lists_what_was_deleted(self):
        result = self.rerun.result()
        text = json.dumps(result)
        containers, images = self.deleted
        for ident in containers + [i.split(":")[-1] for i in images]:
            self.assertIn(ident[:12], text)

    def test_2c_keep_refuses_a_full_engine(self):
        containers, images = fill_engine(self.node)
        try:
            run = nodes.run_agent(self.node, env=self.env(self.node, AGENT_ENGINE_CONTENTS="keep"))
            self.assertEqual(run.returncode, 2, run)
            self.assertEqual(sorted(self.node.sh("docker ps -qa --no-trunc").stdout.split()), sorted(containers))
            self.assertFalse(self.node.exists(run.workdir + "/install-system.log"))
            self.assertRegex(run.stdout + run.stderr, r"2 containers.*1 image|1 image.*2 containers")
        finally:
            self.node.sh("docker rm -f $(docker ps -qa) >/dev/null 2>&1; docker rmi -f $(docker image ls -a -q) "
                         ">/dev/null 2>&1; true")

    # Row 3: a reboot, then a re-run.

    def test_3a_reboot_then_rerun_puts_the_rules_back_once(self):
        self.node.reboot()
        self.assertEqual(curl_info(self.node, with_cert=True), (0, "200"))  # the engine came back by itself
        run = nodes.run_agent(self.node, env=self.env(self.node))
        self.assertEqual(run.returncode, 0, run)
        for chain, head in FOUR_RULES.items():
            self.assertEqual([r for r in rules(self.node, chain) if r in head], head)

    def test_3b_state_lists_each_rule_once(self):
        recorded = self.node.read("/var/lib/gpu-node-agent/firewall-rules").splitlines()
        self.assertEqual(len(recorded), 4, recorded)
        self.assertEqual(len(set(recorded)), 4, recorded)

    # Row 4: the uninstall.

    def test_4a_uninstall_puts_the_originals_back(self):
        node = self.node
        p = node.sh("%s/agent__%s --uninstall" % (self.first.workdir, self.first.token), check=False)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(node.read("/etc/fstab"), self.fstab_before)
        self.assertFalse(node.exists("/etc/docker/daemon.json"))
        self.assertFalse(node.exists(TLS))
        # The packages stay, and so do the sources and keys they are updated from.
        self.assertIn("kept /etc/apt/sources.list.d/docker.list", p.stdout)
        for path in ("/etc/apt/sources.list.d/docker.list", "/etc/apt/sources.list.d/nvidia-docker.list",
                     "/etc/apt/keyrings/docker.asc", "/etc/apt/keyrings/nvidia-container-toolkit.asc"):
            self.assertTrue(node.exists(path), path)
        # The package's own unit is back: no TLS listener in it.
        for path in ("/lib/systemd/system/docker.service", "/usr/lib/systemd/system/docker.service"):
            if node.exists(path):
                self.assertNotIn("4243", node.read(path), path)
        for chain, head in FOUR_RULES.items():
            self.assertEqual([r for r in rules(node, chain) if r in head], [])

    def test_4b_engine_no_longer_listens_after_uninstall(self):
        p = self.node.host_net("curl", "-sS", "-k", "-o", "/dev/null", "https://%s:4243/info" % nodes.NODE_ADDRESS)
        self.assertEqual(p.returncode, 7, p.stderr)  # connection refused
        # Without a purge the engine still runs, from the package's own unit.
        self.assertEqual(self.node.sh("systemctl is-active docker", check=False).stdout.strip(), "active")

    def test_4c_second_uninstall_has_nothing_to_undo(self):
        p = self.node.sh("%s/agent__%s --uninstall --purge-packages" % (self.first.workdir, self.first.token),
                         check=False)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("nothing to undo", (p.stdout + p.stderr).lower())


class SkipRepoSetup:
    """Row 5: AGENT_SKIP_REPO_SETUP=1 on a node whose apt knows only Debian."""

    VERSION = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_root()
        cls.node = nodes.Node(cls.VERSION, cls.scratch)
        try:
            cls.node.start()
            cls.outcome = nodes.run_agent(cls.node, env=nodes.agent_env(cls.node, AGENT_SKIP_REPO_SETUP="1"))
        except BaseException:
            cls.node.poweroff()
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.node.poweroff()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_5a_no_engine_no_report(self):
        run = self.outcome
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.stderr.rstrip().endswith(PORT_LINE), run)
        kinds = run.reports()
        self.assertEqual(kinds[-1], "Fail", kinds)
        self.assertNotIn("DOCKER", kinds)
        self.assertFalse(self.node.exists("/etc/apt/sources.list.d/docker.list"))
        self.assertNotEqual(self.node.sh("dpkg -s docker-ce", check=False).returncode, 0)

    def test_5b_the_run_says_which_steps_failed(self):
        result = self.outcome.result()
        failed = " ".join(f.get("command", "") if isinstance(f, dict) else str(f)
                          for f in result.get("installer_failures", []))
        self.assertIn("nvidia-container-toolkit", failed)
        self.assertIn("docker-ce", failed)
        self.assertIn('"outcome":"installed_with_errors"',
                      self.node.read("/var/lib/gpu-node-agent/state.json").replace(" ", ""))
        self.assertRegex(self.outcome.installer_log(),
                         r"step failed with status 100 \(line \d+\): sudo apt-get install docker-ce ")

    def test_5d_rerun_after_the_failed_install(self):
        # The failed run wrote /etc/containerd/config.toml before containerd.io
        # was there: the package's install must not stop at dpkg's question
        # about it (the run has no console to answer on).
        write_engine_sources(self.node)
        run = nodes.run_agent(self.node, env=nodes.agent_env(self.node, AGENT_SKIP_REPO_SETUP="1"))
        type(self).rerun = run
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.reports()[-1], "DOCKER")
        self.assertEqual(self.node.sh("dpkg-query -W -f '${Status};' containerd.io docker-ce").stdout,
                         "install ok installed;install ok installed;")
        self.assertTrue(self.node.exists("/etc/containerd/config.toml.dpkg-dist"))
        self.assertEqual(curl_info(self.node, with_cert=True), (0, "200"))

    def test_5e_purge_removes_only_what_the_agent_installed(self):
        node = self.node
        p = node.sh("%s/agent__%s --uninstall --purge-packages" % (self.rerun.workdir, self.rerun.token),
                    check=False)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        for package in ("docker-ce", "docker-ce-cli", "containerd.io", "nvidia-container-toolkit"):
            status = node.sh("dpkg-query -W -f '${Status}' " + package, check=False).stdout
            self.assertNotIn("installed", status.replace("not-installed", ""), package)
        # A package the node had before the agent stays.
        self.assertEqual(node.sh("dpkg-query -W -f '${Status}' curl").stdout, "install ok installed")
        self.assertEqual(node.sh("systemctl is-active docker", check=False).stdout.strip(), "inactive")
        p = node.host_net("curl", "-sS", "-k", "-o", "/dev/null", "https://%s:4243/info" % nodes.NODE_ADDRESS)
        self.assertEqual(p.returncode, 7, p.stderr)
        self.assertFalse(node.exists("/var/lib/gpu-node-agent"))
        self.assertFalse(node.exists("/usr/local/sbin/gpu-node-agent-uninstall"))
        self.assertFalse(node.exists("/etc/containerd/config.toml"))
        self.assertFalse(node.exists(TLS))
        # The operator's own sources stay.
        self.assertTrue(node.exists("/etc/apt/sources.list.d/engine.list"))


def write_engine_sources(node):
    """What the operator of an air-gapped node does: apt pointed at the mirrors."""
    node.sh("install -d /etc/apt/keyrings && cp /usr/share/keyrings/local-mirror.asc /etc/apt/keyrings/m.asc"
            " && echo 'deb [signed-by=/etc/apt/keyrings/m.asc] %s/linux/debian %s stable'"
            " >/etc/apt/sources.list.d/engine.list"
            " && echo 'deb [signed-by=/etc/apt/keyrings/m.asc] %s/libnvidia-container/stable/deb/amd64 /'"
            " >/etc/apt/sources.list.d/toolkit.list" % (nodes.MIRROR_URL, nodes.SUITES[node.version], nodes.MIRROR_URL))


class OperatorSources:
    """Row 5, the working half: AGENT_SKIP_REPO_SETUP=1 with the sources the
    operator wrote, on a fresh node."""

    VERSION = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_root()
        cls.node = nodes.Node(cls.VERSION, cls.scratch)
        try:
            cls.node.start()
            write_engine_sources(cls.node)
            cls.outcome = nodes.run_agent(cls.node, env=nodes.agent_env(cls.node, AGENT_SKIP_REPO_SETUP="1"))
        except BaseException:
            cls.node.poweroff()
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.node.poweroff()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_5c_with_sources_the_operator_wrote(self):
        run = self.outcome
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.reports()[-1], "DOCKER")
        self.assertFalse(self.node.exists("/etc/apt/sources.list.d/docker.list"))
        self.assertFalse(self.node.exists("/etc/apt/sources.list.d/nvidia-docker.list"))
        self.assertEqual(self.node.sh("dpkg-query -W -f '${Status};' docker-ce nvidia-container-toolkit").stdout,
                         "install ok installed;install ok installed;")
        self.assertEqual(curl_info(self.node, with_cert=True), (0, "200"))


class Unprivileged:
    """Row 6: an ordinary user who may use sudo runs the agent."""

    VERSION = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_root()
        cls.node = nodes.Node(cls.VERSION, cls.scratch)
        try:
            cls.node.start()
            cls.node.sh("useradd -m -s /bin/bash deploy && "
                        "echo 'deploy ALL=(ALL) NOPASSWD:ALL' >/etc/sudoers.d/deploy && "
                        "chmod 440 /etc/sudoers.d/deploy")
            cls.outcome = nodes.run_agent(cls.node, user="deploy")
        except BaseException:
            cls.node.poweroff()
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.node.poweroff()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_6_unprivileged_run_with_sudo(self):
        run = self.outcome
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.reports()[-1], "DOCKER")
        self.assertNotIn("permission denied", run.stderr)
        # The leveled log holds the specified lines of a full run and no other.
        shown = [re.sub(r'^time="[^"]*" ', "", line) for line in run.stderr.splitlines() if line.startswith("time=")]
        specified = ['level=info msg="token_worker ', 'level=info msg="ip_address: ', 'level=info msg="tokenWorker: ',
                     'level=info msg="osType: debian"', 'level=info msg="installing docker ..."',
                     'level=info msg="IP address: ', 'level=info msg="{\\"action\\":\\"\\",\\"type\\":\\"SERVER_INFO\\"',
                     'level=info msg="\\nDOCKER"']
        closings = (['level=info msg="Environment installed successfully!"',
                     'level=info msg="Installing app - please wait ..."'],
                    ['level=info msg="Environment installed successfully, please visit the website and follow the '
                     'next steps"'])
        self.assertIn(len(shown) - len(specified), (1, 2), run.stderr)
        for line, start in zip(shown, specified):
            self.assertTrue(line.startswith(start), (line, start))
        self.assertIn(shown[len(specified):], closings, run.stderr)
        self.assertIn('"worker":"%s"' % run.token, self.node.read("/var/lib/gpu-node-agent/state.json").replace(" ", ""))
        self.assertTrue(self.node.exists("/usr/local/sbin/gpu-node-agent-uninstall"))
        self.assertIn("docker", self.node.sh("id -nG deploy").stdout.split())


class Debian12Lifecycle(Lifecycle, unittest.TestCase):
    VERSION = 12
    VENDOR_NAMES = True


class Debian13Lifecycle(Lifecycle, unittest.TestCase):
    VERSION = 13


class Debian12SkipRepoSetup(SkipRepoSetup, unittest.TestCase):
    VERSION = 12


class Debian13SkipRepoSetup(SkipRepoSetup, unittest.TestCase):
    VERSION = 13


class Debian13OperatorSources(OperatorSources, unittest.TestCase):
    VERSION = 13


class Debian12Unprivileged(Unprivileged, unittest.TestCase):
    VERSION = 12


if __name__ == "__main__":
    unittest.main()
