"""The read-only preflight (--check) of the built agent, in the sandbox, over
host set-ups: its lines, its exit status, and that it changed nothing (no
recorded command but reads, no file written in the sandbox's trees)."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness as h

# The only commands a preflight may run: reads.
# Not loopback, so a proxy setting applies to it.
REMOTE = "wss://realtime.test/centrifugo/connection/websocket"
READS = ("docker info", "docker ps -qa", "docker image ls -a -q", "curl ", "nvidia-smi -L", "sudo -n true")


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = h.Peer(os.environ.get("PEER_ENV"))
        cls.root = tempfile.mkdtemp(prefix="agent-check-")
        cls.tls = h.make_engine_tls(os.path.join(cls.root, "tls"))
        cls.alpine = os.path.join(cls.root, "alpine-os-release")
        with open(cls.alpine, "w") as f:
            f.write('NAME="Alpine Linux"\nID=alpine\nVERSION_ID=3.20.3\nPRETTY_NAME="Alpine Linux v3.20"\n')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @staticmethod
    def wait_for_port_4243(limit=60):
        """Another run on this machine (an engine stand-in) may hold the port for a moment."""
        deadline = time.monotonic() + limit
        while True:
            with socket.socket() as s:
                try:
                    s.bind(("", 4243))
                    return
                except OSError:
                    if time.monotonic() > deadline:
                        raise
            time.sleep(0.5)

    def check(self, *args, name=None, os_release="ubuntu-22.04.txt", env=None, unprivileged=False):
        """Runs `--check args...`; returns (exit status, {check: (level, detail)}, stdout)."""
        if not getattr(self, "holding_4243", False):
            self.wait_for_port_4243()
        scratch = tempfile.mkdtemp(dir=self.root)
        token = h.new_token()
        cmd, full_env = h.agent_command(self.peer, token, scratch, self.tls, os_release=os_release,
                                        args=("--check", *args), extra_env=env, name=name,
                                        unprivileged=unprivileged)
        p = subprocess.run(cmd, env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        out = p.stdout.decode()
        self.assertEqual(p.stderr.decode(), "", "nothing on standard error")
        self.assert_nothing_changed(scratch, name or "agent__" + token)
        lines = {}
        if "--json" in args:
            doc = json.loads(out)
            for c in doc["checks"]:
                lines[c["check"]] = (c["level"], c["detail"])
            self.assertEqual(doc["failed"], sum(1 for c in doc["checks"] if c["level"] == "FAIL"))
        else:
            for line in out.splitlines():
                level, rest = line[:4].strip(), line[5:]
                check, detail = rest.split(": ", 1)
                lines[check] = (level, detail)
        return p.returncode, lines, out

    def assert_nothing_changed(self, scratch, exe):
        written = []
        for top, _, files in os.walk(os.path.join(scratch, "root")):
            written += [os.path.relpath(os.path.join(top, f), scratch) for f in files]
        # The runner itself puts the os-release file in place.
        self.assertEqual(written, ["root/etc/os-release"], "files written in the sandbox's trees")
        self.assertEqual(os.listdir(os.path.join(scratch, "work")), [exe])
        log = os.path.join(scratch, "commands.log")
        commands = open(log).read().splitlines() if os.path.exists(log) else []
        self.assertEqual([c for c in commands if not c.startswith(READS)], [])

    def test_host_set_ups(self):
        # (name, extra environment, file name, os-release, failing checks, expected (check, level, detail))
        other_key = "0f8c2d4e-1a2b-4c3d-8e9f-0123456789ab"
        rows = [
            ("everything fine", {}, None, "ubuntu-22.04.txt", [],
             [("root", "ok", "uid 0"), ("os-release", "ok", "ubuntu"),
              ("realtime token", "ok", "connect token accepted; disconnected"),
              ("engine", "ok", "docker info does not answer: a run installs the engine"),
              ("port 4243", "ok", "free"), ("nvidia-smi", "ok", None),
              ("working directory", "ok", None)]),
            ("nvidia-smi that fails", {"STUB_EXIT_nvidia_smi": "9"}, None, "ubuntu-22.04.txt", [],
             [("nvidia-smi", "warn", None)]),
            ("unsupported OS", {}, None, self.alpine, ["os-release"],
             [("os-release", "FAIL", "Unsupported OS")]),
            ("a wrong key", {"AGENT_TOKEN_SIGNING_KEY": other_key}, None, "debian-12.txt",
             ["realtime token"], [("realtime WebSocket", "ok", "upgrade accepted"),
                                  ("realtime token", "FAIL", "invalid token")]),
            ("a mirror that does not answer", {"AGENT_DOCKER_REPO_URL": "http://mirror.test"}, None,
             "rocky-9.3.txt", ["repository"],
             [("repository", "FAIL", "http://mirror.test/linux/centos/docker-ce.repo: "
                                     "curl: (22) The requested URL returned error: 404")]),
            ("a renamed download", {}, "agent__%s (1)", "rocky-9.3.txt", [],
             [("worker token", "warn", None), ("os-release", "ok", "centos")]),
            ("an engine with containers",
             {"STUB_DOCKER_INFO": "ok", "STUB_DOCKER_CONTAINERS": "c1 c2", "STUB_DOCKER_IMAGES": "i1"},
             None, "ubuntu-24.04.txt", [],
             [("engine", "warn", "docker info answers; a run would delete 2 containers and 1 images")]),
            # The faulty setting is its own FAIL line; the later ones are shown as
            # read, and the checks that do not need the faulty one still run.
            ("a settings error", {"AGENT_COMPUTE_TYPE": "4", "AGENT_RESULT_FILE": "elsewhere.json"}, None,
             "ubuntu-22.04.txt", ["AGENT_COMPUTE_TYPE"],
             [("AGENT_RESULT_FILE", "ok", "elsewhere.json (environment)"),
              ("realtime token", "ok", "connect token accepted; disconnected"), ("node address", "ok", None)]),
            ("a faulty endpoint", {"AGENT_REALTIME_ENDPOINT": "http://nowhere"}, None, "ubuntu-22.04.txt",
             ["AGENT_REALTIME_ENDPOINT"],
             [("realtime", "warn", "not checked: AGENT_REALTIME_ENDPOINT has an error"),
              ("node address", "ok", None)]),
            # A proxy the link cannot use: the realtime stage that failed, not ok.
            ("an https:// proxy", {"https_proxy": "https://proxy.test:3128", "AGENT_REALTIME_ENDPOINT": REMOTE},
             None, "ubuntu-22.04.txt",
             ["realtime proxy"], [("realtime proxy", "FAIL", None)]),
            ("a socks5:// proxy", {"https_proxy": "socks5://proxy.test:1080", "AGENT_REALTIME_ENDPOINT": REMOTE},
             None, "ubuntu-22.04.txt",
             ["realtime proxy"], [("realtime proxy", "FAIL", None)]),
        ]
        for label, env, name, release, failing, expected in rows:
            with self.subTest(label):
                status, lines, out = self.check(
                    name=name % h.new_token() if name else None, os_release=release, env=env)
                self.assertEqual(sorted(c for c, (lv, _) in lines.items() if lv == "FAIL"), failing, out)
                self.assertEqual(status, 1 if failing else 0, out)
                for check, level, detail in expected:
                    self.assertEqual(lines[check][0], level, out)
                    if detail is not None:
                        self.assertEqual(lines[check][1], detail, out)
                self.assertNotIn(self.peer.key, out)
                self.assertNotIn(other_key, out)

    def test_an_ordinary_user_needs_sudo(self):
        os.chmod(self.root, 0o755)
        for label, env, level, detail in (
                ("sudo works", {}, "ok", "uid 65534, sudo works without a password"),
                ("no sudo", {"STUB_EXIT_sudo": "1"}, "FAIL", "uid 65534: run as root or as a user who may use sudo")):
            with self.subTest(label):
                _, lines, out = self.check(env=env, unprivileged=True)
                self.assertEqual(lines["root"], (level, detail), out)

    def test_port_4243_held_by_another_process(self):
        self.wait_for_port_4243()
        with socket.socket() as held:
            held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            held.bind(("127.0.0.1", 4243))
            held.listen(1)
            self.holding_4243 = True
            status, lines, out = self.check("--json")
        self.assertEqual(status, 1, out)
        level, detail = lines["port 4243"]
        self.assertEqual(level, "FAIL")
        comm = open("/proc/self/comm").read().strip()
        self.assertEqual(detail, "held by %s (pid %d): the engine could not listen there" % (comm, os.getpid()))

    def test_json_is_the_same_checks(self):
        _, text_lines, _ = self.check()
        _, json_lines, _ = self.check("--json")
        self.assertEqual(list(json_lines), list(text_lines))


if __name__ == "__main__":
    unittest.main()
