"""The operator's side of the built agent, in the sandbox: options that never
enrol, answers given in advance, the signing key kept out of children and
outputs, the installer's log, the progress line on a terminal and the result
file. The runs that reach the realtime server use the shared real one."""

import hashlib
import json
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

import harness as h

ADDRESS = "127.0.0.1"
KEY = "0f8c2d4e-1a2b-4c3d-8e9f-0123456789ab"
COMPUTE_Q = "\nPlease select a compute type (1: model-training, 2: storage, 3: labeling-tool): "


class Listener:
    """A TCP port that counts the connections made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
                self.accepted += 1
                conn.close()
            except OSError:
                pass

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def read(path):
    with open(path) as f:
        return f.read()


def private_file(path, text):
    fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


class WithoutServer(unittest.TestCase):
    """Runs that must stop before anything is connected or written."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="agent-op-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.listener = Listener()
        self.addCleanup(self.listener.close)

    def run_named(self, name, args, env):
        work = os.path.join(self.scratch, "work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        shutil.copy(os.path.join(h.BUILD, "agent"), os.path.join(work, name))
        log = os.path.join(self.scratch, "commands.log")
        if os.path.exists(log):
            os.unlink(log)
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.scratch,
                "AGENT_SETTINGS_FILE": private_file(os.path.join(self.scratch, "agent.conf"), "")}
        full.update(env)
        cmd = [os.path.join(h.SANDBOX, "run"), "--scratch", self.scratch, "--",
               "/bin/sh", "-c", 'cd "$0" && exec "$@"', work, "./" + name, *args]
        run = subprocess.run(cmd, env=full, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
        return run, sorted(os.listdir(work)), os.path.exists(log)

    def settings(self):
        return {"AGENT_REALTIME_ENDPOINT": "wss://127.0.0.1:%d/centrifugo/connection/websocket" % self.listener.port,
                "AGENT_TOKEN_SIGNING_KEY": KEY, "AGENT_PUBLIC_ADDRESS_SERVICE": "whoami.test",
                "STUB_PUBLIC_IP": ADDRESS}

    def test_options_never_enrol(self):
        for option, status, out_start, err_start in (
                ("--help", 0, "Usage: ", ""), ("-h", 0, "Usage: ", ""),
                ("--version", 0, "agent ", ""), ("-V", 0, "agent ", ""),
                ("--token", 2, "", "unknown option --token; nothing was changed"),
                ("-x", 2, "", "unknown option -x; nothing was changed")):
            for settings in (False, True):
                for name in ("agent__wtoken1", "agent"):
                    with self.subTest(option=option, settings=settings, name=name):
                        run, files, stubs_ran = self.run_named(name, [option], self.settings() if settings else {})
                        self.assertEqual(run.returncode, status, run.stderr)
                        self.assertTrue(run.stdout.startswith(out_start), run.stdout)
                        self.assertTrue(run.stderr.startswith(err_start), run.stderr)
                        if err_start:
                            self.assertEqual(run.stdout, "")
                            self.assertEqual(len(run.stderr.splitlines()), 1)
                        self.assertEqual(files, [name], "nothing is written")
                        self.assertFalse(stubs_ran, "no command was run")
                        self.assertEqual(self.listener.accepted, 0, "nothing is connected")
        run, _, _ = self.run_named("agent", ["-V"], {})
        exe = os.path.join(h.BUILD, "agent")
        digest = subprocess.run(["sha256sum", exe], capture_output=True, text=True).stdout.split()[0]
        self.assertEqual(run.stdout.splitlines()[3], "sha256 " + digest)

    def test_a_typo_never_enrols(self):
        # A node set up for unattended runs, whose engine holds containers.
        env = dict(self.settings(), AGENT_UNATTENDED="1", AGENT_RESET_DATA="yes", AGENT_COMPUTE_TYPE="1",
                   STUB_DOCKER_INFO="ok", STUB_DOCKER_CONTAINERS="c1 c2", STUB_DOCKER_IMAGES="i1")
        for args, line in ((["check"], "did you mean --check?"), (["help"], "did you mean --help?"),
                           (["", "203.0.113.7", "--check"], "options go first"),
                           (["wtoken2", "--uninstall"], "options go first")):
            with self.subTest(args=args):
                run, files, stubs_ran = self.run_named("agent__wtoken1", args, env)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (2, "", line + "\n"))
                self.assertEqual(files, ["agent__wtoken1"])
                self.assertFalse(stubs_ran)
                self.assertEqual(self.listener.accepted, 0)

    def test_settings_errors_stop_before_connecting(self):
        keys = os.path.join(self.scratch, "keys")
        os.makedirs(keys, exist_ok=True)
        good = private_file(os.path.join(keys, "good"), KEY + "\n")
        shared = private_file(os.path.join(keys, "shared"), KEY + "\n")
        os.chmod(shared, 0o640)
        conf = private_file(os.path.join(keys, "open.conf"), "AGENT_WAIT_SCALE=1\n")
        os.chmod(conf, 0o644)
        no_key = dict(self.settings())
        del no_key["AGENT_TOKEN_SIGNING_KEY"]
        for extra, variable in (
                ({"AGENT_COMPUTE_TYPE": "5"}, "AGENT_COMPUTE_TYPE"),
                ({"AGENT_RESET_DATA": "maybe"}, "AGENT_RESET_DATA"),
                ({"AGENT_ENGINE_CONTENTS": "Keep"}, "AGENT_ENGINE_CONTENTS must be keep or delete"),
                ({"AGENT_UNATTENDED": "1", "AGENT_RESET_DATA": "no"}, "AGENT_UNATTENDED"),
                ({"AGENT_TOKEN_SIGNING_KEY_FILE": shared, "AGENT_TOKEN_SIGNING_KEY": ""},
                 "AGENT_TOKEN_SIGNING_KEY_FILE: %s is readable by group or others; run: chmod 600 %s" % (shared, shared)),
                ({"AGENT_TOKEN_SIGNING_KEY_FILE": good}, "AGENT_TOKEN_SIGNING_KEY and AGENT_TOKEN_SIGNING_KEY_FILE"),
                ({"AGENT_SETTINGS_FILE": conf}, "AGENT_SETTINGS_FILE: %s is readable by group or others" % conf)):
            with self.subTest(variable=variable):
                run, files, stubs_ran = self.run_named("agent__wtoken1", [], dict(self.settings(), **extra))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertTrue(run.stderr.startswith(variable), run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1)
                self.assertNotIn(KEY, run.stderr)
                self.assertEqual(files, ["agent__wtoken1"])
                self.assertFalse(stubs_ran)
                self.assertEqual(self.listener.accepted, 0)


# Appended to by every bash and python3 the agent starts itself: their environments.
ENV_RECORDER_SH = """case "$(readlink /proc/$PPID/exe)" in
  */agent__*) { echo "== bash $0 $*"; env; } >> "$AGENT_TEST_ENV_LOG" ;;
esac
"""
ENV_RECORDER_PY = """import os
if os.path.basename(os.readlink("/proc/%d/exe" % os.getppid())).startswith("agent__"):
    with open(os.environ["AGENT_TEST_ENV_LOG"], "a") as f:
        f.write("== python3\\n" + "".join("%s=%s\\n" % kv for kv in os.environ.items()))
"""


ENGINE_CONTAINER = "var/lib/docker/containers/3f2a9bc1/config.v2.json"


def engine_data(scratch):
    """A stopped engine's data directory: two containers and one image."""
    for name in (ENGINE_CONTAINER, "var/lib/docker/containers/9bc13f2a/config.v2.json",
                 "var/lib/docker/image/overlay2/imagedb/content/sha256/5e1f"):
        path = os.path.join(scratch, "root", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("{}\n")
    os.chmod(os.path.join(scratch, "root", "var", "lib", "docker"), 0o710)


class WithServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = h.Peer(os.environ.get("PEER_ENV"))
        cls.root = tempfile.mkdtemp(prefix="agent-op-e2e-")
        cls.tls_dir = os.path.join(cls.root, "tls")
        cls.tls = h.make_engine_tls(cls.tls_dir, ADDRESS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def scratch(self):
        return tempfile.mkdtemp(dir=self.root)

    def agent(self, stdin="2\n", engine=True, prepare=None, **kw):
        token = h.new_token()
        scratch = self.scratch()
        kw.setdefault("args", ("", ADDRESS))
        if prepare:
            prepare(scratch)
        if engine:
            with h.Engine(self.tls_dir):
                run = h.run_agent(self.peer, token, scratch, self.tls, stdin=stdin, **kw)
        else:
            run = h.run_agent(self.peer, token, scratch, self.tls, stdin=stdin, **kw)
        return run, token

    def result(self, run):
        with open(os.path.join(run.scratch, "work", "agent-result.json")) as f:
            return json.load(f)

    def test_unattended_run_matches_a_piped_run_and_keeps_the_key_from_children(self):
        piped, _ = self.agent()
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertTrue(piped.stdout.startswith("verify type: 2\n" + COMPUTE_Q + "You have selected storage.\n"))
        self.assertNotIn("\x1b[K", piped.stderr, "no progress line off a terminal")

        recorder = os.path.join(self.root, "recorder")
        os.makedirs(recorder, exist_ok=True)
        with open(os.path.join(recorder, "env.sh"), "w") as f:
            f.write(ENV_RECORDER_SH)
        with open(os.path.join(recorder, "sitecustomize.py"), "w") as f:
            f.write(ENV_RECORDER_PY)
        env_log = os.path.join(self.scratch(), "children.env")
        # Standard input closed altogether, not only at its end.
        unattended, _ = self.agent(stdin=None, extra_env={
            "AGENT_UNATTENDED": "1", "AGENT_RESET_DATA": "no", "AGENT_COMPUTE_TYPE": "2",
            "BASH_ENV": os.path.join(recorder, "env.sh"), "PYTHONPATH": recorder, "AGENT_TEST_ENV_LOG": env_log},
            wrap='exec 0<&-; cd "$0" && exec "$@"')
        self.assertEqual(unattended.returncode, 0, unattended.stderr)
        self.assertEqual(unattended.stdout, piped.stdout)

        with open(env_log) as f:
            children = f.read()
        # A run as root hands on neither BASH_ENV nor PYTHONPATH: the recorders
        # planted through them never ran. The stub commands record instead:
        # the installer's (through sudo) and the probe's (nvidia-smi).
        self.assertFalse("== bash" in children, "the BASH_ENV recorder ran in a child")
        self.assertFalse("== python3" in children, "the PYTHONPATH recorder ran in a child")
        self.assertIn("== sudo", children)
        self.assertIn("== nvidia-smi", children)
        self.assertIn("AGENT_REALTIME_ENDPOINT=", children, "the children's environments were recorded")
        for name in ("BASH_ENV=", "PYTHONPATH="):
            self.assertFalse("\n" + name in children, name + " reached a child")
        leaked = [block.splitlines()[0] for block in children.split("\n== ")
                  if "AGENT_TOKEN_SIGNING_KEY" in block or self.peer.key in block]
        self.assertEqual(leaked, [], "children that inherited the key")
        work = os.path.join(unattended.scratch, "work")
        for text in (unattended.stdout, unattended.stderr, read(os.path.join(work, "install-system.log")),
                     read(os.path.join(work, "agent-result.json"))):
            self.assertNotIn(self.peer.key, text)

    def test_key_from_a_file(self):
        keyfile = private_file(os.path.join(self.scratch(), "signing-key"), "  %s\n" % self.peer.key)
        run, _ = self.agent(extra_env={"AGENT_TOKEN_SIGNING_KEY": "", "AGENT_TOKEN_SIGNING_KEY_FILE": keyfile})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.result(run)["acknowledged"], h.REPORTS)

    def test_failing_installer_leaves_its_log(self):
        run, token = self.agent(extra_env={"STUB_EXIT_swapoff": "1"})
        self.assertEqual(run.returncode, 1)
        log_path = os.path.join(run.scratch, "work", "install-system.log")
        logs = run.log_messages()
        self.assertEqual(logs[-3:], ["osType: ubuntu", "installing docker ...", "installer output: " + log_path])
        self.assertEqual(run.plain_messages()[-1], "Failed to run install-system.sh: exit status 1")
        self.assertEqual(os.stat(log_path).st_mode & 0o777, 0o600)
        with open(log_path) as f:
            lines = f.read().splitlines()
        self.assertTrue(lines[1].startswith("# agent "))
        self.assertEqual(lines[3], "# os family ubuntu")
        self.assertTrue(any(l.endswith("] Disabling Swap...") for l in lines), lines)
        self.assertTrue(lines[-1].startswith("# ended: exit status 1 after "), lines[-1])
        result = self.result(run)
        self.assertEqual((result["outcome"], result["exit_status"], result["log_file"]),
                         ("installer_failed", 1, log_path))
        self.assertEqual(result["acknowledged"], ["IP_ADDRESS", "COMPUTE_TYPE"])
        self.assertEqual(result["token_worker"], token)
        # state.json keeps the same word for the run.
        state = os.path.join(run.scratch, "root", "var", "lib", "gpu-node-agent", "state.json")
        self.assertEqual([r["outcome"] for r in json.loads(read(state))["runs"]], ["installer_failed"])

    def test_result_file_for_each_outcome(self):
        def installer_name_taken(scratch):
            os.makedirs(os.path.join(scratch, "work", "install-system.sh"))
        cases = [
            ("complete", 0, {}),
            ("unsupported_os", 0, {"os_release": os.path.join(h.NODE, "os-release-arch.txt")}),
            ("os_release_unreadable", 0, {"os_release": "none"}),
            ("installer_file_error", 0, {"prepare": installer_name_taken}),
            ("port_check_failed", 1, {"engine": False}),
            ("input_error", 1, {"stdin": ""}),
        ]
        for outcome, status, kw in cases:
            with self.subTest(outcome=outcome):
                run, token = self.agent(**kw)
                self.assertEqual(run.returncode, status, run.stderr)
                result = self.result(run)
                self.assertEqual((result["outcome"], result["exit_status"]), (outcome, status))
                self.assertEqual(result["token_worker"], token)
                self.assertEqual(result["ip_address"], ADDRESS)
                self.assertEqual(list(result["phase_seconds"])[:2], ["identity", "registration"])
                if status:
                    self.assertEqual(result["message"], run.plain_messages()[-1])
                elif outcome != "complete":
                    self.assertEqual(result["message"], run.stdout.splitlines()[-1])
                if outcome == "complete":
                    self.assertEqual(result["os_family"], "ubuntu")
                    self.assertEqual((result["verify_type"], result["compute_type"]), (2, 2))
                    self.assertEqual(list(result["phase_seconds"]),
                                     ["identity", "registration", "installer", "inventory", "report"])
                    self.assertTrue(result["log_file"].endswith("/work/install-system.log"))
                    self.assertLessEqual(result["started_at"], result["ended_at"])
        # Turned off with an empty value.
        run, _ = self.agent(extra_env={"AGENT_RESULT_FILE": ""})
        self.assertEqual(run.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(run.scratch, "work", "agent-result.json")))

    def on_terminal(self, extra_env=None, prepare=None, os_release="ubuntu-22.04.txt"):
        """A run with standard output and error on a terminal and the answers piped in."""
        token = h.new_token()
        scratch = self.scratch()
        if prepare:
            prepare(scratch)
        cmd, env = h.agent_command(self.peer, token, scratch, self.tls, args=("", ADDRESS),
                                   extra_env=extra_env, os_release=os_release)
        master, slave = pty.openpty()
        with h.Engine(self.tls_dir):
            p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=slave, stderr=slave)
            os.close(slave)
            p.stdin.write(b"2\n")
            p.stdin.close()
            seen = b""
            while True:
                ready, _, _ = select.select([master], [], [], 60)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            p.wait(timeout=60)
            os.close(master)
        return p.returncode, seen.decode(errors="replace")

    def test_progress_line_on_a_terminal_only(self):
        returncode, text = self.on_terminal()
        self.assertEqual(returncode, 0, text)
        for status in ("... waiting for the platform's answer: ", "... installing docker: ",
                       "... waiting to report: ", "... finishing: "):
            self.assertIn("\r\x1b[K" + status, text)
        status = re.compile(r"\.\.\. (waiting for the platform's answer|installing docker|waiting to report|"
                            r"finishing): \d")
        # The status is erased before the question and not drawn again until it is answered.
        question = text.index(COMPUTE_Q.replace("\n", "\r\n"))
        before = text[:question]
        self.assertIsNone(status.search(before[before.rindex("\r\x1b[K"):]), repr(before[-200:]))
        answered = text.index("You have selected storage.")
        self.assertIsNone(status.search(text[question:answered]))
        # Nothing of it is left at the end.
        self.assertIsNone(status.search(text[text.rindex("\r\x1b[K"):]))


    def test_failed_installer_steps_named_on_a_terminal_only(self):
        returncode, text = self.on_terminal({"STUB_FAIL_apt_get": "install*"})
        self.assertEqual(returncode, 0, text)
        self.assertIn("3 installer steps failed: see install-system.log\r\n", text)

    def test_warning_before_emptying_the_engine_on_a_terminal_only(self):
        engine = {"STUB_DOCKER_INFO": "ok", "STUB_DOCKER_CONTAINERS": "c1 c2 c3", "STUB_DOCKER_IMAGES": "i1"}
        warning = "WARNING: the installer deletes this node's 3 containers and 1 images. Press Ctrl-C within 10 s to stop."
        returncode, text = self.on_terminal(engine)
        self.assertEqual(returncode, 0, text)
        self.assertIn(warning + "\r\n", text)
        self.assertIn("\r\x1b[K... Ctrl-C stops the run: ", text)
        self.assertLess(text.index(warning), text.index("... installing docker: "))
        # Unattended reads nothing, but a terminal is still told, and given the 10 s.
        unattended = {"AGENT_UNATTENDED": "1", "AGENT_RESET_DATA": "no", "AGENT_COMPUTE_TYPE": "2"}
        returncode, text = self.on_terminal({**engine, **unattended})
        self.assertEqual(returncode, 0, text)
        self.assertIn(warning + "\r\n", text)
        self.assertIn("\r\x1b[K... Ctrl-C stops the run: ", text)
        # A stopped engine on the yum family, whose installer deletes its data all the same.
        returncode, text = self.on_terminal(unattended, prepare=engine_data, os_release="rocky-9.3.txt")
        self.assertEqual(returncode, 0, text)
        self.assertIn("WARNING: the installer deletes this node's 2 containers and 1 images. "
                      "Press Ctrl-C within 10 s to stop.\r\n", text)
        self.assertEqual(text.count("osType: "), 1, text)  # looked at quietly
        # Not on a terminal.
        for extra in ({}, unattended):
            run, _ = self.agent(extra_env={**engine, **extra})
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn("WARNING", run.stdout)

    def test_result_file_names_what_the_installer_deleted_and_replaced(self):
        engine = {"STUB_DOCKER_INFO": "ok", "STUB_DOCKER_CONTAINERS": "3f2a 9bc1", "STUB_DOCKER_IMAGES": "sha1"}

        def operators_daemon_json(scratch):
            path = os.path.join(scratch, "root", "etc", "docker", "daemon.json")
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write('{"data-root": "/srv/docker", "debug": false, "registry-mirrors": ["https://mirror.lan"]}\n')

        run, _ = self.agent(extra_env=engine, prepare=operators_daemon_json)
        self.assertEqual(run.returncode, 0, run.stderr)
        result = self.result(run)
        self.assertEqual((result["deleted_containers"], result["deleted_images"]), (["3f2a", "9bc1"], ["sha1"]))
        self.assertEqual((result["daemon_json_replaced"], result["daemon_json_lost_keys"]),
                         (True, ["data-root", "registry-mirrors"]))
        lost = ("daemon.json: the replaced file's data-root, registry-mirrors are not in the new one; the first "
                "run's original is kept in /var/lib/gpu-node-agent/backup/first/etc/docker/daemon.json")
        # Named beside the installer's output; the leveled log keeps the run's own lines.
        with open(os.path.join(run.scratch, "work", "install-system.log")) as f:
            self.assertIn("# " + lost + "\n", f.read())
        self.assertFalse([m for m in run.log_messages() if m.startswith("daemon.json")])
        self.assertNotIn("daemon.json", run.stdout)
        # A terminal is told too.
        returncode, text = self.on_terminal(engine, prepare=operators_daemon_json)
        self.assertEqual(returncode, 0, text)
        self.assertIn(lost + "\r\n", text)

        # A stopped engine on the yum family: its data directory goes, and is named.
        run, _ = self.agent(prepare=engine_data, os_release="rocky-9.3.txt")
        self.assertEqual(run.returncode, 0, run.stderr)
        result = self.result(run)
        self.assertEqual((sorted(result["deleted_containers"]), result["deleted_images"]),
                         (["3f2a9bc1", "9bc13f2a"], ["5e1f"]))
        self.assertFalse(os.path.exists(os.path.join(run.scratch, "root", ENGINE_CONTAINER)))

        # A fresh node: nothing deleted, nothing replaced, and no such line.
        run, _ = self.agent()
        self.assertEqual(run.returncode, 0, run.stderr)
        result = self.result(run)
        self.assertEqual([result[k] for k in ("deleted_containers", "deleted_images", "daemon_json_replaced",
                                              "daemon_json_lost_keys")], [[], [], False, []])
        self.assertFalse([m for m in run.log_messages() if m.startswith("daemon.json")])

    def test_engine_contents_keep_stops_before_anything_is_connected(self):
        keep = {"AGENT_ENGINE_CONTENTS": "keep", "STUB_DOCKER_INFO": "ok"}
        run, token = self.agent(engine=False, extra_env=dict(keep, STUB_DOCKER_CONTAINERS="3f2a 9bc1",
                                                             STUB_DOCKER_IMAGES="sha1"))
        line = ("the engine holds 2 containers and 1 images, which the installer would delete; "
                "AGENT_ENGINE_CONTENTS=keep stops the run: nothing was installed")
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stderr.splitlines()[-1], line)
        self.assertEqual(run.stdout, "")
        self.assertEqual(self.peer.history(token), [])
        self.assertFalse([c for c in run.commands() if not c.startswith(("docker ", "curl "))], run.commands())
        work = os.path.join(run.scratch, "work")
        self.assertFalse(os.path.exists(os.path.join(work, "install-system.sh")))
        result = self.result(run)
        self.assertEqual((result["outcome"], result["exit_status"], result["message"]), ("engine_kept", 2, line))
        # An empty engine is nothing to keep: the run goes on.
        run, _ = self.agent(extra_env=keep)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.result(run)["outcome"], "complete")

        # The yum family's installer deletes /var/lib/docker also when the engine does not
        # answer (stopped, or out of an ordinary user's reach): what it holds counts.
        os.chmod(self.root, 0o755)
        h.give_to_nobody(self.tls_dir)
        run, token = self.agent(engine=False, prepare=engine_data, os_release="rocky-9.3.txt", unprivileged=True,
                                extra_env={"AGENT_ENGINE_CONTENTS": "keep"})
        line = ("the engine holds 2 containers and 1 images, which the installer would delete; "
                "AGENT_ENGINE_CONTENTS=keep stops the run: nothing was installed")
        self.assertEqual((run.returncode, run.stderr.splitlines()[-1]), (2, line), run.stderr)
        self.assertEqual(self.peer.history(token), [])
        self.assertTrue(os.path.exists(os.path.join(run.scratch, "root", ENGINE_CONTAINER)))

    def beside_a_first_run(self, others, unprivileged=False):
        """A first run in the background and, once it is past its identity lines,
        the shell commands `others` ("$1" the agent, "$@" the run's command line),
        which echo NAME=STATUS. Returns (token, the statuses with the first's pid
        and status, the working directory)."""
        token = h.new_token()
        scratch = self.scratch()
        wrap = ('cd "$0"; "$@" >first.out 2>first.err & first=$!; '
                'until grep -qs tokenWorker: first.err; do sleep 0.05; done; ' + others +
                ' echo "pid=$first"; wait $first; echo "first=$?"')
        cmd, env = h.agent_command(self.peer, token, scratch, self.tls, args=("", ADDRESS), wrap=wrap,
                                   unprivileged=unprivileged, extra_env={
                                       "AGENT_UNATTENDED": "1", "AGENT_RESET_DATA": "no", "AGENT_COMPUTE_TYPE": "2"})
        with h.Engine(self.tls_dir):
            p = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        return token, dict(re.findall(r"\b(\w+)=(\d+)\b", p.stdout)), os.path.join(scratch, "work")

    def test_one_run_at_a_time(self):
        """Two runs on one node: the second starts once the first is past its
        identity lines, says who holds the lock and changes nothing; the options
        run meanwhile."""
        token, status, work = self.beside_a_first_run(
            '"$1" --print-installer >/dev/null 2>printed.err; echo "printed=$?"; '
            '"$1" --check >/dev/null 2>checked.err; echo "checked=$?"; '
            '"$@" 2>second.err; echo "second=$?";')
        self.assertEqual((status["printed"], status["second"], status["first"]), ("0", "2", "0"),
                         read(os.path.join(work, "first.err")))
        self.assertNotEqual(status["checked"], "2", read(os.path.join(work, "checked.err")))
        self.assertEqual(read(os.path.join(work, "second.err")),
                         "another run (pid %s) is in progress\n" % status["pid"])
        kinds = [m.get("type") for m in self.peer.history(token) if isinstance(m, dict)]
        self.assertEqual(kinds.count("IP_ADDRESS"), 1, kinds)
        self.assertEqual(self.result_at(work)["outcome"], "complete")

    def test_one_run_at_a_time_across_users(self):
        """A user's run holds the node's lock through sudo: a root run started
        meanwhile, and a second run of the same user without a login session's
        runtime directory (as from cron), both find it held."""
        os.chmod(self.root, 0o755)
        h.give_to_nobody(self.tls_dir)
        token, status, work = self.beside_a_first_run(
            'sudo "$@" >/dev/null 2>root.err; echo "root=$?"; '
            'env -u XDG_RUNTIME_DIR "$@" >/dev/null 2>cron.err; echo "cron=$?";', unprivileged=True)
        self.assertEqual((status["root"], status["cron"], status["first"]), ("2", "2", "0"),
                         read(os.path.join(work, "first.err")))
        for name in ("root.err", "cron.err"):
            self.assertEqual(read(os.path.join(work, name)), "another run (pid %s) is in progress\n" % status["pid"])
        kinds = [m.get("type") for m in self.peer.history(token) if isinstance(m, dict)]
        self.assertEqual(kinds.count("IP_ADDRESS"), 1, kinds)
        # The lock is the state directory's, root's.
        lock = os.stat(os.path.join(os.path.dirname(work), "root", "var", "lib", "gpu-node-agent", "run.lock"))
        self.assertEqual((lock.st_uid, lock.st_mode & 0o777), (0, 0o600))

    def test_purge_leaves_nothing_the_runs_made(self):
        """With the default TLS paths a run makes /etc/gpu-node-agent/tls and its parent: a purge
        takes both, with the state directory and the uninstaller."""
        token = h.new_token()
        scratch = self.scratch()
        run = h.run_agent(self.peer, token, scratch, {}, args=("", ADDRESS))
        self.assertEqual(run.returncode, 1, run.stderr)  # no engine answers on 4243
        root = os.path.join(scratch, "root")
        self.assertTrue(os.path.isfile(os.path.join(root, "etc", "gpu-node-agent", "tls", "ca.pem")))
        cmd, env = h.agent_command(self.peer, token, scratch, {}, args=("--uninstall", "--purge-packages"),
                                   name="agent")
        undone = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(undone.returncode, 0, undone.stderr)
        self.assertIn("Removed /etc/gpu-node-agent, made for the engine's TLS directory\n", undone.stdout)
        for path in ("etc/gpu-node-agent", "var/lib/gpu-node-agent", "usr/local/sbin/gpu-node-agent-uninstall"):
            self.assertFalse(os.path.exists(os.path.join(root, path)), path)

    def result_at(self, work):
        with open(os.path.join(work, "agent-result.json")) as f:
            return json.load(f)

    def test_state_file_uninstaller_and_printed_installer(self):
        run, token = self.agent()
        self.assertEqual(run.returncode, 0, run.stderr)
        root = os.path.join(run.scratch, "root")
        state_dir = os.path.join(root, "var", "lib", "gpu-node-agent")
        self.assertEqual(os.stat(state_dir).st_mode & 0o777, 0o700)
        state = os.path.join(state_dir, "state.json")
        self.assertEqual(os.stat(state).st_mode & 0o777, 0o600)
        with open(os.path.join(run.scratch, "work", "install-system.sh"), "rb") as f:
            script = f.read()
        runs = json.loads(read(state))["runs"]
        self.assertEqual(len(runs), 1)
        self.assertEqual(runs[0]["worker"], token)
        self.assertEqual(runs[0]["outcome"], "installed")
        self.assertEqual(runs[0]["script_sha256"], hashlib.sha256(script).hexdigest())
        self.assertRegex(runs[0]["agent_version"], r"^\d+\.\d+")
        # What an uninstall may purge: the engine packages this node lacked before.
        self.assertEqual(runs[0]["packages_absent_at_first_run"],
                         ["docker-ce", "docker-ce-cli", "containerd.io", "nvidia-container-toolkit"])
        uninstaller = os.path.join(root, "usr", "local", "sbin", "gpu-node-agent-uninstall")
        self.assertEqual(os.stat(uninstaller).st_mode & 0o777, 0o700)
        with open(os.path.join(h.SOURCE, "install", "uninstall.sh"), "rb") as f:
            self.assertEqual(open(uninstaller, "rb").read(), f.read())
        # The installer printed for this host is the one the run wrote, and printing it runs nothing.
        cmd, env = h.agent_command(self.peer, token, run.scratch, self.tls, args=("--print-installer",))
        os.remove(os.path.join(run.scratch, "commands.log"))
        printed = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertEqual(printed.stdout, script)
        self.assertFalse(os.path.exists(os.path.join(run.scratch, "commands.log")))
        # --uninstall runs the same steps as the file.
        cmd, env = h.agent_command(self.peer, token, run.scratch, self.tls, args=("--uninstall",))
        undone = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(undone.returncode, 0, undone.stderr)
        self.assertIn(b"Not undone: the containers and images the installer deleted are gone.", undone.stdout)
        self.assertIn("swapon -a", read(os.path.join(run.scratch, "commands.log")))


if __name__ == "__main__":
    unittest.main()
