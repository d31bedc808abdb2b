"""The agent's first connection on real networks, against the real server, in a
private network namespace (see netcases.py): each case ends with the run
connected, or with the one fatal line that names the real cause. The run ends
after the registration phase (an os-release that no installer serves)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netcases  # noqa: E402

FATAL = "Error initializing Centrifugo client: "


class FirstConnection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = netcases.Network()

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def check(self, case):
        run, _ = self.net.run(case)
        plain = run.plain_messages()
        if case.expect == "connected":
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("Connected", plain)
            self.assertEqual(run.stdout.splitlines()[-1], "Unsupported OS")
        else:
            self.assertEqual(run.returncode, 1, run.stderr)
            fatal = [l for l in plain if l.startswith(FATAL)]
            self.assertEqual(len(fatal), 1, run.stderr)
            self.assertIn(case.expect, fatal[0])
        return run, plain

    def test_cases(self):
        for case in netcases.cases(os.environ.get("NO_CLONE3")):
            with self.subTest(case.name):
                run, plain = self.check(case)
                if "AGENT_CONNECT_RETRY_SECONDS" in case.env:
                    # Each attempt shows itself, until the server is there or the time is up.
                    self.assertGreaterEqual(plain.count("Connecting"), 2, run.stderr)
                if case.host == "localhost":
                    self.assertFalse(self.net.leaked(), "localhost reached a name server's address")
                if case.wrap:
                    self.assertNotIn("terminate called", run.stderr)

    def test_check_over_a_long_round_trip(self):
        # --check opens the link as a run does, within AGENT_CONNECT_TIMEOUT.
        case = next(c for c in netcases.cases() if c.name == "400 ms round trip, AGENT_CONNECT_TIMEOUT=3")
        run, _ = self.net.run(case, agent_args=("--check",))
        self.assertRegex(run.stdout, r"(?m)^ok   realtime WebSocket: upgrade accepted", run.stdout)
        self.assertRegex(run.stdout, r"(?m)^ok   realtime token: connect token accepted", run.stdout)
        self.assertRegex(run.stdout, r"(?m)^ok   AGENT_CONNECT_TIMEOUT: 3 \(environment\)$", run.stdout)


if __name__ == "__main__":
    unittest.main()
