"""One complete enrolment with the waits as a real node has them (20 s, 20 s
and 10 s): the reports arrive in order, the run ends normally, and each link
outlives its idle wait on its first connection, which the scaled runs (a wait
of a second) cannot show."""

import os
import shutil
import tempfile
import unittest

import harness as h


class FullTiming(unittest.TestCase):
    def test_complete_run_at_real_timing(self):
        peer = h.Peer(os.environ.get("PEER_ENV"))
        root = tempfile.mkdtemp(prefix="agent-e2e-slow-")
        self.addCleanup(shutil.rmtree, root, True)
        tls_dir = os.path.join(root, "tls")
        tls = h.make_engine_tls(tls_dir, "127.0.0.1")
        token = h.new_token()
        with h.Engine(tls_dir):
            run = h.run_agent(peer, token, os.path.join(root, "run"), tls, args=("", "127.0.0.1"),
                              wait_scale="1", timeout=180)
        self.assertEqual(run.returncode, 0, run.stderr)
        kinds = [m["type"] for m in peer.history(token)]
        self.assertEqual(kinds, h.REPORTS)
        self.assertEqual(run.log_messages()[-2:],
                         ["Environment installed successfully!", "Installing app - please wait ..."])
        # The registration link sat idle through the whole 20 s wait: one
        # connection per phase, never a reconnect.
        self.assertEqual(run.link_lines(token), h.two_links(token))


if __name__ == "__main__":
    unittest.main()
