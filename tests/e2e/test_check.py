"""The read-only preflight (--check) of the built agent, in the sandbox, over
host set-ups: its lines, its exit status, and that it changed nothing (no
recorded command but reads, no file written in the sandbox's trees)."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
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
        # A settings file with a faulty setting before one that is fine.
        conf_dir = os.path.join(cls.root, "conf")
        os.makedirs(conf_dir, mode=0o700)
        cls.faulty_conf = os.path.join(conf_dir, "agent.conf")
        with open(cls.faulty_conf, "w") as f:
            f.write("AGENT_COMPUTE_TYPE=4\nAGENT_RESULT_FILE=elsewhere.json\n")
        os.chmod(cls.faulty_conf, 0o600)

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

    def check(self, *args, name=None, os_release="ubuntu-22.04.txt", env=None, unprivileged=False,
              wrap='cd "$0" && exec "$@"'):
        """Runs `--check args...`; returns (exit status, {check: (level, detail)}, stdout)."""
        if not getattr(self, "holding_4243", False):
            self.wait_for_port_4243()
        scratch = tempfile.mkdtemp(dir=self.root)
        token = h.new_token()
        cmd, full_env = h.agent_command(self.peer, token, scratch, self.tls, os_release=os_release,
                                        args=("--check", *args), extra_env=env, name=name,
                                        unprivileged=unprivileged, wrap=wrap)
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
        # A passed stage of the realtime opening ends with its time: compared apart.
        self.stage_times = {}
        for check, (level, detail) in list(lines.items()):
            timed = re.fullmatch(r"(.*) \((\d+(?:\.\d)?) ms\)", detail)
            if check.startswith("realtime ") and timed:
                lines[check] = (level, timed.group(1))
                self.stage_times[check] = float(timed.group(2))
        return p.returncode, lines, out

    def assert_nothing_changed(self, scratch, exe):
        written = []
        for top, _, files in os.walk(os.path.join(scratch, "root")):
            written += [os.path.relpath(os.path.join(top, f), scratch) for f in files]
        # The runner itself puts the os-release file in place, the harness the CUDA stand-in.
        written = [w for w in written if not w.startswith("root/usr/lib/libcuda.so")]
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
            ("a settings error in the settings file", {"AGENT_SETTINGS_FILE": self.faulty_conf}, None,
             "ubuntu-22.04.txt", ["AGENT_COMPUTE_TYPE"],
             [("AGENT_RESULT_FILE", "ok", "elsewhere.json (settings file)"),
              ("realtime token", "ok", "connect token accepted; disconnected"), ("node address", "ok", None),
              ("repository", "ok", None)]),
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
            # Never printed, also where a file's name belongs.
            ("the key named as its file", {"AGENT_TOKEN_SIGNING_KEY": "", "AGENT_TOKEN_SIGNING_KEY_FILE": other_key},
             None, "ubuntu-22.04.txt", ["AGENT_TOKEN_SIGNING_KEY_FILE"],
             [("AGENT_TOKEN_SIGNING_KEY_FILE", "FAIL",
               "AGENT_TOKEN_SIGNING_KEY_FILE holds a key, not the name of a file: put the key in a file "
               "(chmod 600) and name that file")]),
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
                if label == "everything fine":
                    self.assertEqual(sorted(self.stage_times), ["realtime TCP", "realtime TLS", "realtime WebSocket",
                                                                "realtime name", "realtime token"], out)
                    self.assertEqual(lines["AGENT_CONNECT_TIMEOUT"], ("ok", "1 (default)"), out)
                    self.assertEqual(lines["AGENT_CONNECT_RETRY_SECONDS"], ("ok", "0 (default)"), out)
                self.assertNotIn(self.peer.key, out)
                self.assertNotIn(other_key, out)

    def test_a_faulty_key_file_in_each_settings_file_form(self):
        # The faulty line is set aside in whichever form the file writes it, the
        # other settings are shown as read, and no stand-in shows as the key.
        conf = os.path.join(self.root, "agent.conf")
        for label, line in (("plain", "AGENT_TOKEN_SIGNING_KEY_FILE=/nonexistent/key"),
                            ("export", "export AGENT_TOKEN_SIGNING_KEY_FILE=/nonexistent/key"),
                            ("a byte order mark and spaces", "\ufeff  AGENT_TOKEN_SIGNING_KEY_FILE = /nonexistent/key")):
            with self.subTest(label):
                with open(conf, "w", encoding="utf-8") as f:
                    f.write(line + "\nAGENT_RESULT_FILE=elsewhere.json\n")
                os.chmod(conf, 0o600)
                status, lines, out = self.check(env={"AGENT_TOKEN_SIGNING_KEY": "", "AGENT_SETTINGS_FILE": conf})
                # Only the settings count here: another run may hold port 4243 a while.
                self.assertEqual(sorted(c for c, (lv, _) in lines.items() if lv == "FAIL" and c != "port 4243"),
                                 ["AGENT_TOKEN_SIGNING_KEY_FILE"], out)
                self.assertEqual(status, 1, out)
                self.assertEqual(lines["AGENT_TOKEN_SIGNING_KEY_FILE"],
                                 ("FAIL", "AGENT_TOKEN_SIGNING_KEY_FILE: cannot read /nonexistent/key"), out)
                self.assertEqual(lines["AGENT_TOKEN_SIGNING_KEY"], ("ok", "none (default)"), out)
                self.assertEqual(lines["AGENT_RESULT_FILE"], ("ok", "elsewhere.json (settings file)"), out)
                self.assertEqual(lines["realtime"], ("warn", "not checked: AGENT_TOKEN_SIGNING_KEY_FILE has an error"), out)

    def test_the_key_and_a_key_file_both_given(self):
        # The key (here in the environment) is the faulty one; the key file's
        # line in the settings file, set aside with it, is still shown where it
        # was read, not as unset.
        conf = os.path.join(self.root, "agent.conf")
        with open(conf, "w") as f:
            f.write("AGENT_TOKEN_SIGNING_KEY_FILE=/etc/gpu-node-agent/signing-key\n")
        os.chmod(conf, 0o600)
        status, lines, out = self.check(env={"AGENT_SETTINGS_FILE": conf})
        self.assertEqual(status, 1, out)
        self.assertEqual(lines["AGENT_TOKEN_SIGNING_KEY"][0], "FAIL", out)
        self.assertIn("are both set", lines["AGENT_TOKEN_SIGNING_KEY"][1], out)
        self.assertEqual(lines["AGENT_TOKEN_SIGNING_KEY_FILE"],
                         ("ok", "/etc/gpu-node-agent/signing-key (settings file)"), out)
        self.assertNotIn(self.peer.key, out)

    def test_an_ordinary_user_needs_sudo(self):
        os.chmod(self.root, 0o755)
        for label, env, level, detail in (
                ("sudo works", {}, "ok", "uid 65534, sudo works without a password"),
                ("no sudo", {"STUB_EXIT_sudo": "1"}, "FAIL", "uid 65534: run as root or as a user who may use sudo")):
            with self.subTest(label):
                _, lines, out = self.check(env=env, unprivileged=True)
                self.assertEqual(lines["root"], (level, detail), out)

    def test_a_working_directory_the_user_may_not_write(self):
        # install-system.sh, its log and the result file could not be made there:
        # a run would end at once.
        os.chmod(self.root, 0o755)
        status, lines, out = self.check(unprivileged=True, wrap='cd "$0" && chmod 555 . && exec "$@"')
        self.assertEqual(status, 1, out)
        level, detail = lines["working directory"]
        self.assertEqual(level, "FAIL", out)
        self.assertTrue(detail.endswith("/work: permission denied: install-system.sh cannot be written here"), out)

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

    def test_port_4243_held_by_a_process_named_dockerd(self):
        # Any process can call itself dockerd; the engine is root's own dockerd executable.
        self.wait_for_port_4243()
        code = ("import ctypes, socket, sys\n"
                "ctypes.CDLL(None).prctl(15, b'dockerd', 0, 0, 0)\n"
                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "s.bind(('127.0.0.1', 4243)); s.listen(1)\n"
                "print('ready', flush=True); sys.stdin.read()\n")
        impostor = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(impostor.stdout.readline(), b"ready\n")
            self.holding_4243 = True
            status, lines, out = self.check("--json")
        finally:
            impostor.stdin.close()
            impostor.wait(timeout=30)
        self.assertEqual(status, 1, out)
        level, detail = lines["port 4243"]
        self.assertEqual(level, "FAIL")
        self.assertEqual(detail, "held by dockerd (pid %d, %s, uid 0), which is not the engine: "
                                 "the engine could not listen there" % (impostor.pid, os.path.realpath(sys.executable)))

    def test_as_root_the_working_directory_is_not_on_the_path(self):
        # PATH with an empty entry (the working directory) ahead of the others,
        # and programs of the names --check runs waiting there.
        scratch = tempfile.mkdtemp(dir=self.root)
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        ran = os.path.join(scratch, "planted-ran")
        for name in ("curl", "docker"):
            with open(os.path.join(work, name), "w") as f:
                f.write("#!/bin/sh\necho %s >> %s\nexit 1\n" % (name, ran))
            os.chmod(os.path.join(work, name), 0o755)
        self.wait_for_port_4243()
        cmd, env = h.agent_command(self.peer, h.new_token(), scratch, self.tls, args=("--check",),
                                   wrap='cd "$0" && PATH=":$PATH" exec "$@"')
        p = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        if os.path.exists(ran):
            with open(ran) as f:
                self.fail("planted programs ran as root: " + f.read())
        self.assertRegex(p.stdout, r"(?m)^ok   realtime token: connect token accepted; disconnected \(", p.stderr)

    def test_children_never_see_the_key(self):
        env_log = os.path.join(tempfile.mkdtemp(dir=self.root), "children.env")
        self.check(env={"AGENT_TEST_ENV_LOG": env_log})
        with open(env_log) as f:
            children = f.read()
        self.assertIn("== curl", children)
        self.assertIn("== docker", children)
        self.assertFalse(self.peer.key in children, "a program --check ran got the key")
        self.assertFalse("AGENT_TOKEN_SIGNING_KEY=" in children, "a program --check ran got the key")

    def test_json_is_the_same_checks(self):
        _, text_lines, _ = self.check()
        _, json_lines, _ = self.check("--json")
        self.assertEqual(list(json_lines), list(text_lines))


if __name__ == "__main__":
    unittest.main()
