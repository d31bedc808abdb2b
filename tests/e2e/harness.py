"""Pieces the end-to-end suites share: the realtime server started by the
`centrifugo` test fixture, TLS material for the engine stand-in, the engine
stand-in itself, and one run of the built agent inside the sandbox."""

import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

SOURCE = os.environ.get("AGENT_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("AGENT_BINARY_DIR", os.path.join(SOURCE, "build"))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures")
SANDBOX = os.path.join(SOURCE, "tests", "sandbox")


def read_env_file(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                values[k] = v
    return values


class Peer:
    """The real realtime server, shared by the suites through a ctest fixture."""

    def __init__(self, env_file=None):
        self.env = read_env_file(env_file or os.path.join(BUILD, "peer", "env"))
        self.url = self.env["CENTRIFUGO_URL"]
        self.key = self.env["CENTRIFUGO_HMAC_KEY"]
        self.ca = self.env["CENTRIFUGO_CA"]
        self._ctx = ssl.create_default_context(cafile=self.ca)

    def api(self, method, params):
        req = urllib.request.Request(
            self.env["CENTRIFUGO_API"].rstrip("/") + "/" + method,
            data=json.dumps(params).encode(),
            headers={"Content-Type": "application/json", "X-API-Key": self.env["CENTRIFUGO_API_KEY"]},
        )
        with urllib.request.urlopen(req, context=self._ctx, timeout=10) as r:
            body = json.loads(r.read())
        if "error" in body:
            raise RuntimeError("%s: %s" % (method, body["error"]))
        return body.get("result", {})

    def history(self, channel):
        """Data of every publication on the channel, oldest first, decoded."""
        res = self.api("history", {"channel": channel, "limit": 100})
        return [p.get("data") for p in res.get("publications", [])]

    def publish(self, channel, data):
        self.api("publish", {"channel": channel, "data": data})


def make_engine_tls(directory, address="127.0.0.1"):
    """A CA, a server certificate for `address` and a client certificate, with openssl."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=test engine CA", "-keyout", p("ca-key.pem"), "-out", p("ca.pem"))
    for name, usage, san in (("server", "serverAuth", "IP:" + address), ("client", "clientAuth", None)):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + name,
            "-keyout", p(name + "-key.pem"), "-out", p(name + ".csr"))
        ext = p(name + ".ext")
        with open(ext, "w") as f:
            f.write("extendedKeyUsage=%s\n" % usage)
            if san:
                f.write("subjectAltName=%s\n" % san)
        run("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca-key.pem"),
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", p(name + "-cert.pem"))
    return {
        "AGENT_ENGINE_TLS_CA_CERT": p("ca.pem"),
        "AGENT_ENGINE_TLS_SERVER_CERT": p("server-cert.pem"),
        "AGENT_ENGINE_TLS_SERVER_KEY": p("server-key.pem"),
        "AGENT_ENGINE_TLS_CLIENT_CERT": p("client-cert.pem"),
        "AGENT_ENGINE_TLS_CLIENT_KEY": p("client-key.pem"),
    }


def new_token():
    return "w" + uuid.uuid4().hex[:16]
