"""The README's operator commands ("Running it"), taken from the README itself
and run as they stand by an ordinary user with the sandbox's sudo, on this
build, against the real realtime server. Only the placeholders are filled in;
the interactive sudoedit becomes a sudo tee of the same file and the download
a copy of the built agent. The endpoint reaches the agent only through the
settings file the README has the operator write."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness as h

README = os.path.join(h.SOURCE, "README.md")
ENDPOINT = "wss://<platform realtime host>/centrifugo/connection/websocket"


def operator_commands():
    """The shell lines of the sh blocks of "Running it", in order, with a
    line ending in a pipe joined to the next; the --check sample's output left out."""
    with open(README) as f:
        text = f.read()
    section = text.split("\n## Running it\n", 1)[1].split("\n## ", 1)[0]
    lines = []
    for block in re.findall(r"```sh\n(.*?)```", section, re.S):
        pending = ""
        for line in block.splitlines():
            if re.match(r"(ok|warn|FAIL) |\.\.\.$", line):
                continue
            pending += line.strip() if pending else line
            if pending.endswith("|"):
                pending += " "
                continue
            lines.append(pending)
            pending = ""
    return lines


class Readme(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = h.Peer(os.environ.get("PEER_ENV"))
        cls.root = tempfile.mkdtemp(prefix="agent-readme-")
        os.chmod(cls.root, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_operator_commands_work_as_written(self):
        token = h.new_token()
        scratch = os.path.join(self.root, "s")
        download = os.path.join(self.root, "download")
        os.makedirs(download)
        shutil.copy(os.path.join(h.BUILD, "agent"), download)
        os.chmod(download, 0o755)
        run_line = "sudo AGENT_TOKEN_SIGNING_KEY_FILE=/etc/gpu-node-agent/signing-key ./agent__<worker token>"
        commands = operator_commands()
        self.assertIn(run_line, commands)
        self.assertIn(run_line + " --check", commands)
        script = []
        for c in commands:
            if c.startswith("sudoedit "):
                c = "echo '%s' | sudo tee %s >/dev/null" % (self.peer.key, c.split()[1])
            elif c.startswith("curl -o "):
                c = "cp %s/agent agent__<worker token>" % download
            elif c == run_line:
                continue  # after the check, as the README advises
            elif c == run_line + " --check":
                c += '; echo "check status $?"\n' + "echo 2 | " + run_line + '; echo "run status $?"'
            script.append(c.replace(ENDPOINT, self.peer.url).replace("<worker token>", token))
        path = os.path.join(self.root, "commands.sh")
        with open(path, "w") as f:
            f.write("\n".join(script) + "\n")
        cmd, env = h.agent_command(self.peer, token, scratch, {}, args=(), unprivileged=True,
                                   wrap='cd "$0" && exec bash %s' % path, wait_scale="0.01")
        # Nothing of the endpoint or the key in the environment: only the files the commands wrote.
        for name in ("AGENT_REALTIME_ENDPOINT", "AGENT_TOKEN_SIGNING_KEY"):
            del env[name]
        p = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=300)
        run = h.AgentRun(p.returncode, p.stdout, p.stderr, scratch)
        self.assertIn("ok   AGENT_REALTIME_ENDPOINT: %s (settings file)" % self.peer.url, p.stdout, p.stderr)
        self.assertIn("ok   realtime token: connect token accepted; disconnected", p.stdout)
        # Every check passes; another process on this machine may hold port 4243 for a moment.
        failed = [l for l in p.stdout.splitlines() if l.startswith("FAIL ") and not l.startswith("FAIL port 4243: ")]
        self.assertEqual(failed, [], p.stdout)
        self.assertRegex(p.stdout, r"check status [01]\n")
        # No engine answers here: the run goes all the way to the port check.
        self.assertIn("run status 1", p.stdout, p.stderr)
        self.assertEqual(run.plain_messages()[-1], "Please open port 4243 on the website where you purchased the server.")
        logs = run.log_messages()
        self.assertEqual(logs[:1] + logs[2:5], ["token_worker " + token, "tokenWorker: " + token, "osType: ubuntu",
                                                "installing docker ..."], p.stderr)
        self.assertTrue(logs[1].startswith("ip_address: "), logs)
        self.assertEqual([m["type"] for m in self.peer.history(token)][:2], ["IP_ADDRESS", "COMPUTE_TYPE"])


if __name__ == "__main__":
    unittest.main()
