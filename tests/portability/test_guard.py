"""The static agent on this machine's userland, with an nsswitch.conf and an
openssl.cnf that name a module leaving a mark when loaded: the agent must
connect by host name and load neither. The run ends after the registration
phase (an os-release that no installer serves)."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness as h  # noqa: E402

MODULE = os.environ["MARK_MODULE"]
UNSUPPORTED = os.path.join(h.NODE, "os-release-arch.txt")

PROVIDER_CONF = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
mark = mark_sect
[default_sect]
activate = 1
[mark_sect]
module = %s
activate = 1
""" % MODULE


class NoHostModules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = h.Peer(os.environ.get("PEER_ENV"))
        cls.root = tempfile.mkdtemp(prefix="agent-guard-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_agent(self, etc_files, extra_env):
        token = h.new_token()
        scratch = tempfile.mkdtemp(dir=self.root)
        mark = os.path.join(scratch, "loaded")
        for path, text in etc_files.items():  # seen by the agent through the sandbox's /etc
            target = os.path.join(scratch, "root", path.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as f:
                f.write(text)
        env = {"AGENT_REALTIME_ENDPOINT": self.peer.url.replace("127.0.0.1", "localhost"),
               "AGENT_TEST_MARK": mark,
               "LD_LIBRARY_PATH": os.path.dirname(MODULE)}
        env.update(extra_env)
        run = h.run_agent(self.peer, token, scratch, {}, os_release=UNSUPPORTED, args=("", "127.0.0.1"),
                          extra_env=env)
        return run, [m["type"] for m in self.peer.history(token)], os.path.exists(mark)

    def test_nothing_of_the_host_is_loaded(self):
        conf = os.path.join(self.root, "openssl.cnf")
        with open(conf, "w") as f:
            f.write(PROVIDER_CONF)
        cases = (
            # A desktop or Fedora-like hosts line: a module ahead of files and DNS.
            ("nss module first", {"/etc/nsswitch.conf": "hosts: mark files dns\n"}, {}),
            ("provider in OPENSSL_CONF", {}, {"OPENSSL_CONF": conf}),
            # The build's OPENSSLDIR config links to /etc/ssl/openssl.cnf on Debian.
            ("provider in the system openssl.cnf", {"/etc/ssl/openssl.cnf": PROVIDER_CONF}, {}),
        )
        for name, etc_files, env in cases:
            with self.subTest(name):
                run, kinds, loaded = self.run_agent(etc_files, env)
                self.assertFalse(loaded, "the agent loaded the host's module")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(kinds, ["IP_ADDRESS", "COMPUTE_TYPE"])
                self.assertEqual(run.stdout.splitlines()[-1], "Unsupported OS")


if __name__ == "__main__":
    unittest.main()
