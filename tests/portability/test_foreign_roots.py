"""The static agent in foreign userlands (Debian 11 with glibc 2.31, Debian 13
with glibc 2.41), with the nsswitch.conf lines and trust-store layouts of the
distributions operators run. Each run reaches the real realtime server by a
name that a DNS server answers, or fails with the one clear line."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("AGENT_BINARY_DIR", os.path.join(HERE, "..", "..", "build"))
CACHE = os.environ.get("AGENT_CACHE_DIR", os.path.expanduser("~/.cache/gpu-node-agent"))
ROOTS = {"debian-11": os.path.join(CACHE, "roots", "debian-11"),
         "debian-13": os.path.join(CACHE, "roots", "debian-13")}

FEDORA = "files myhostname mdns4_minimal [NOTFOUND=return] resolve [!UNAVAIL=return] dns"
UBUNTU_DESKTOP = "files mdns4_minimal [NOTFOUND=return] dns myhostname"
RESOLVED = "files resolve [!UNAVAIL=return] dns myhostname"
RHEL = "files dns myhostname"

RHEL_BUNDLE = "/etc/pki/tls/certs/ca-bundle.crt"
RHEL_EXTRACTED = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"
SUSE_BUNDLE = "/etc/ssl/ca-bundle.pem"
CERT_PEM = "/etc/ssl/cert.pem"

PROVIDER_CONF = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
extra = extra_sect
[default_sect]
activate = 1
[extra_sect]
module = %s
activate = 1
"""
LEGACY = "/usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so"

CONNECTED = "connected"


class ForeignRoots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name, root in ROOTS.items():
            if not os.path.exists(os.path.join(root, ".complete")):
                raise RuntimeError("%s is missing: ./scripts/setup makes it" % root)
        cls.tmp = tempfile.mkdtemp(prefix="agent-roots-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_in(self, root, hosts, ca_at, endpoint_host="realtime.test", provider=None):
        scratch = tempfile.mkdtemp(dir=self.tmp)
        cmd = [os.path.join(HERE, "run-in-root"), ROOTS[root], scratch, os.path.join(BUILD, "agent"),
               "--hosts", hosts, "--ca-at", ca_at, "--endpoint-host", endpoint_host, "--stdin", "1\n",
               "--env", "AGENT_TEST_MARK=/tmp/loaded"]
        if provider:
            conf = os.path.join(scratch, "openssl.cnf")
            with open(conf, "w") as f:
                f.write(PROVIDER_CONF % provider)
            cmd += ["--openssl-conf", conf, "--module", os.environ["MARK_MODULE"]]
        subprocess.run(cmd, check=True, timeout=120, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        def read(name):
            with open(os.path.join(scratch, name), errors="replace") as f:
                return f.read()

        history = json.loads(read("history.json")).get("result", {}).get("publications", [])
        marked = os.path.exists(os.path.join(scratch, "loaded"))
        return int(read("status")), read("stdout"), read("stderr"), [p["data"]["type"] for p in history], marked

    def test_every_set_up_connects_or_fails_clearly(self):
        cases = [
            # root, hosts line, where the only trusted CA is, provider module, outcome
            ("debian-11", FEDORA, RHEL_BUNDLE, None, CONNECTED),
            ("debian-11", UBUNTU_DESKTOP, RHEL_EXTRACTED, None, CONNECTED),
            ("debian-11", RESOLVED, SUSE_BUNDLE, None, CONNECTED),
            ("debian-11", RHEL, CERT_PEM, "/tmp/module.so", CONNECTED),
            ("debian-13", FEDORA, RHEL_BUNDLE, None, CONNECTED),
            ("debian-13", UBUNTU_DESKTOP, SUSE_BUNDLE, None, CONNECTED),
            ("debian-13", RHEL, RHEL_EXTRACTED, LEGACY, CONNECTED),
            ("debian-13", FEDORA, CERT_PEM, "/tmp/module.so", CONNECTED),
        ]
        for root, hosts, ca_at, provider, outcome in cases:
            with self.subTest(root=root, hosts=hosts, ca_at=ca_at, provider=provider):
                status, out, err, kinds, marked = self.run_in(root, hosts, ca_at, provider=provider)
                self.assertEqual(status, 0, err)
                self.assertEqual(kinds, ["IP_ADDRESS", "COMPUTE_TYPE"])
                self.assertEqual(out.splitlines()[-1], "Unsupported OS")
                self.assertFalse(marked, "the agent loaded the provider module")

    def test_failures_keep_their_clear_lines(self):
        cases = [
            # A name that DNS does not know, where myhostname would be asked next.
            ("nosuch.test", RHEL_BUNDLE, "lookup nosuch.test: no such host"),
            # Checking is never weakened: a server no trusted CA signed.
            ("realtime.test", "none", "tls: failed to verify certificate"),
        ]
        for root in ROOTS:
            for host, ca_at, text in cases:
                with self.subTest(root=root, host=host, ca_at=ca_at):
                    status, out, err, kinds, _ = self.run_in(root, RHEL, ca_at, endpoint_host=host)
                    self.assertEqual(status, 1, err)
                    self.assertIn(text, err)
                    self.assertEqual(kinds, [])


if __name__ == "__main__":
    unittest.main()
