"""The built executable on its own, before any realtime server is involved:
the settings check and a run whose realtime endpoint does not answer. Both run
inside the sandbox; neither gets as far as installing anything."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness as h

KEY = "0f8c2d4e-1a2b-4c3d-8e9f-0123456789ab"


class Binary(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="agent-bin-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def run_named(self, env, args=()):
        work = os.path.join(self.scratch, "work")
        os.makedirs(work, exist_ok=True)
        exe = os.path.join(work, "agent__abc")
        shutil.copy(os.path.join(h.BUILD, "agent"), exe)
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.scratch,
                "AGENT_SETTINGS_FILE": os.devnull}
        base.update(env)
        cmd = [os.path.join(h.SANDBOX, "run"), "--scratch", self.scratch, "--",
               "/bin/sh", "-c", 'cd "$0" && exec "$@"', work, exe, *args]
        return subprocess.run(cmd, env=base, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def test_settings_errors_stop_with_status_2(self):
        cases = [
            ({}, "AGENT_TOKEN_SIGNING_KEY"),
            ({"AGENT_TOKEN_SIGNING_KEY": "short"}, "AGENT_TOKEN_SIGNING_KEY"),
            ({"AGENT_TOKEN_SIGNING_KEY": KEY, "AGENT_REALTIME_ENDPOINT": "https://x/"}, "AGENT_REALTIME_ENDPOINT"),
        ]
        for env, variable in cases:
            with self.subTest(env=env):
                env = dict({"AGENT_REALTIME_ENDPOINT": "wss://127.0.0.1:9/ws"}, **env)
                run = self.run_named(env, args=("", "127.0.0.1"))
                self.assertEqual(run.returncode, 2)
                out = run.stdout + run.stderr
                self.assertIn(variable, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)
                self.assertNotIn("0f8c2d4e", out)
                self.assertNotIn("token_worker", out)

    def test_unreachable_endpoint_ends_after_identity_lines(self):
        # Port 9 on loopback: nothing listens, the dial is refused at once.
        run = self.run_named({"AGENT_TOKEN_SIGNING_KEY": KEY,
                              "AGENT_REALTIME_ENDPOINT": "wss://127.0.0.1:9/centrifugo/connection/websocket"},
                             args=("", "127.0.0.1"))
        self.assertEqual(run.returncode, 1, run.stderr)
        lines = run.stdout.splitlines() + run.stderr.splitlines()
        messages = [l.split(" ", 2)[2] if l[:2] == "20" else l for l in lines]
        self.assertIn('time=', lines[0])
        self.assertIn('msg="token_worker abc"', lines[0])
        self.assertIn('msg="ip_address: 127.0.0.1"', lines[1])
        self.assertIn('msg="tokenWorker: abc"', lines[2])
        self.assertIn("Connecting", messages)
        self.assertTrue(any(m.startswith("Error initializing Centrifugo client: ") for m in messages), lines)
        self.assertNotIn(KEY, run.stdout + run.stderr)
        with open(os.path.join(self.scratch, "work", "agent-result.json")) as f:
            result = json.load(f)
        self.assertEqual((result["outcome"], result["exit_status"]), ("link_failed", 1))
        self.assertTrue(result["message"].startswith("Error initializing Centrifugo client: "))


if __name__ == "__main__":
    unittest.main()
