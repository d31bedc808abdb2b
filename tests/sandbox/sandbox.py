"""Helpers for tests that run real programs inside tests/sandbox/run."""

import json
import os
import shlex
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
RUNNER = REPO / "tests" / "sandbox" / "run"
STUB_DIR = REPO / "tests" / "sandbox" / "bin"
FIXTURES = REPO / "tests" / "fixtures"
INSTALL = REPO / "install"

# What the agent puts in place of the three engine TLS tokens in these tests.
TLS_PATHS = {
    "@ENGINE_TLS_CA_CERT@": "/etc/gpu-node-agent/tls/ca.pem",
    "@ENGINE_TLS_SERVER_CERT@": "/etc/gpu-node-agent/tls/server-cert.pem",
    "@ENGINE_TLS_SERVER_KEY@": "/etc/gpu-node-agent/tls/server-key.pem",
}


def stub_names():
    return {p.name for p in STUB_DIR.iterdir()}


def os_release(name):
    return FIXTURES / "os-release" / f"{name}.txt"


def with_stub_lines(commands):
    """The log a run leaves for COMMANDS: a 'sudo X' line is followed by X's
    own line when X is a stub."""
    stubs = stub_names()
    lines = []
    for command in commands:
        lines.append(command)
        words = command.split(" ")
        if words[0] == "sudo" and len(words) > 1 and words[1] in stubs:
            lines.append(" ".join(words[1:]))
    return lines


class Sandbox:
    """One scratch directory; runs share it, so a second run sees the first."""

    def __init__(self, directory):
        self.dir = Path(directory)

    def path(self, host_path):
        """Where a file the sandboxed command wrote at HOST_PATH lands."""
        parent = os.path.realpath(os.path.dirname(host_path))
        return self.dir / "root" / parent.lstrip("/") / os.path.basename(host_path)

    def put(self, host_path, text):
        """Makes TEXT the content of HOST_PATH for the next runs."""
        target = self.path(host_path)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)

    def read(self, host_path):
        return self.path(host_path).read_text()

    def exists(self, host_path):
        target = self.path(host_path)
        # A deleted host file leaves a whiteout (a 0/0 character device).
        return target.is_file() or target.is_dir()

    def run(self, command, os_release=None, fstab=None, env=None, cwd=None):
        argv = [str(RUNNER), "--scratch", str(self.dir)]
        if os_release is not None:
            argv += ["--os-release", str(os_release)]
        if fstab is not None:
            argv += ["--fstab", str(fstab)]
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("STUB_", "SANDBOX_"))}
        full_env.update(env or {})
        return subprocess.run(
            argv + ["--"] + list(command),
            env=full_env,
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )

    def log(self):
        log = self.dir / "commands.log"
        return log.read_text().splitlines() if log.exists() else []

    def clear_log(self):
        (self.dir / "commands.log").unlink(missing_ok=True)


STATE_DIR = "/var/lib/gpu-node-agent"
FIRST_ORIGINALS = STATE_DIR + "/backup/first"
FIREWALL_RULES = [
    "INPUT -p tcp --dport 4243 -j ACCEPT",
    "OUTPUT -p tcp --sport 4243 -j ACCEPT",
    "INPUT -p tcp -j ACCEPT",
    "OUTPUT -p tcp -j ACCEPT",
]


def firewall_commands(present=False, recorded=False):
    """The four rules, each checked first and inserted unless PRESENT, then
    noted in the state directory unless RECORDED there already."""
    commands = []
    for rule in FIREWALL_RULES:
        commands.append(f"sudo iptables -C {rule}")
        if not present:
            commands += [f"sudo iptables -I {rule}", f"sudo grep -qsxF -- {rule} {STATE_DIR}/firewall-rules"]
            if not recorded:
                commands.append(f"sudo tee -a {STATE_DIR}/firewall-rules")
    return commands


# The repository settings the agent fills in by default.
REPO_DEFAULTS = {
    "@DOCKER_REPO_URL@": "https://download.docker.com",
    "@NVIDIA_REPO_URL@": "https://nvidia.github.io",
    "@SKIP_REPO_SETUP@": "0",
}
COMMON_LINE = 'source "$(dirname "$0")/installer-common.sh" # the agent puts the text here\n'


def filled_script(name, repo=None):
    """The installer as the agent writes it: the shared steps in place of the
    line that sources them, every token filled in (REPO overrides
    REPO_DEFAULTS)."""
    text = (INSTALL / name).read_text()
    assert text.count(COMMON_LINE) == 1, name
    text = text.replace(COMMON_LINE, (INSTALL / "installer-common.sh").read_text())
    for token, value in {**TLS_PATHS, **REPO_DEFAULTS, **(repo or {})}.items():
        text = text.replace(token, value)
    return text


class SandboxTest(unittest.TestCase):
    """Gives each test a fresh sandbox in self.box."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="sandbox-test.")
        self.addCleanup(scratch.cleanup)
        self.box = Sandbox(scratch.name)

    def run_installer(self, script, os_release=None, fstab=None, env=None, user="alice", repo=None):
        """Writes SCRIPT as the agent does (see filled_script) and runs it
        with bash, no console, in a working directory of its own."""
        work = self.box.dir / "work"
        work.mkdir(exist_ok=True)
        (work / "install-system.sh").write_text(filled_script(script, repo))
        run_env = {"USER": user}
        run_env.update(env or {})
        result = self.box.run(["/bin/bash", "install-system.sh"], os_release=os_release,
                              fstab=fstab, env=run_env, cwd=work)
        self.assertNotEqual(result.returncode, 125, f"the sandbox refused: {result.stderr}")
        return result

    def assertCommands(self, expected, log=None):
        """Compares the recorded commands with EXPECTED. The installers' first
        steps, keeping the node's originals and noting which engine packages it
        lacks, and the copies of the packages' own files, depend on what the
        host holds: their commands are left out here and looked at by their
        result."""
        expected = with_stub_lines(expected)
        actual = self.box.log() if log is None else log
        actual = [line for line in actual
                  if STATE_DIR + "/backup/" not in line and not line.startswith(("dpkg-query ", "rpm -q "))]
        if actual != expected:
            import difflib

            diff = "\n".join(difflib.unified_diff(expected, actual, "expected", "recorded", lineterm=""))
            self.fail("recorded commands differ:\n" + diff)


def json_members(text):
    """Parses a JSON object keeping its members' order: a list of (name, value)."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def unit_settings(text):
    """The settings of a systemd unit, in order: (section, key, value)."""
    settings = []
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.append((section, key, value))
    return settings


def exec_start_args(text):
    [value] = [v for s, k, v in unit_settings(text) if k == "ExecStart"]
    return shlex.split(value)
