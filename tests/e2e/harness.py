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

# The reports of a complete run, in the order the agent sends them (its list of
# report kinds is in messaging/messages.h). Fail goes in place of SERVER_INFO
# and what follows when the engine's port does not answer.
REPORTS = ["IP_ADDRESS", "COMPUTE_TYPE", "SERVER_INFO", "GPU", "CUDA", "DOCKER"]


def reports_without(*kinds):
    """A complete run's reports without `kinds` (a question not asked, a probe with no output)."""
    return [k for k in REPORTS if k not in kinds]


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


NODE = os.path.join(SOURCE, "tests", "e2e", "node")


class AgentRun:
    """One run of the built agent, named agent__<token>, in the sandbox."""

    def __init__(self, returncode, stdout, stderr, scratch):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.scratch = scratch

    def commands(self):
        path = os.path.join(self.scratch, "commands.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def log_messages(self):
        """The messages of the leveled log lines (text form), in order."""
        out = []
        for line in self.stderr.splitlines():
            at = line.find(" level=info")
            if not line.startswith("time=") or at < 0:
                continue
            rest = line[at + len(" level=info"):]
            if not rest.startswith(" msg="):
                out.append("")
                continue
            value = rest[len(" msg="):]
            if value.startswith('"'):
                value = json.loads(value)  # Go quoting of these lines is JSON-compatible
            out.append(value)
        return out

    def plain_messages(self):
        """The plain log lines without their date and time."""
        return [l[20:] for l in self.stderr.splitlines() if len(l) > 20 and l[4] == "/" and l[13] == ":"]

    def link_lines(self, token):
        """The plain log lines of a whole run's two links. The client's close at
        the very end may or may not live to print its line: it is left out."""
        plain = self.plain_messages()
        if plain and plain[-1] == "Unsubscribed from private channel " + token + ": client closed":
            plain.pop()
        return plain


def two_links(token):
    """The links' plain lines of a whole run with no reconnect: one connection
    per phase, each unsubscribing (the first) or disconnecting at its end."""
    return ["Connecting", "Connected", "Successfully subscribed to private channel " + token,
            "Unsubscribed from private channel " + token + ": unsubscribe called", "Disconnected disconnect called",
            "Connecting", "Connected", "Successfully subscribed to private channel " + token,
            "Disconnected disconnect called"]


NOBODY = 65534


def give_to_nobody(path):
    """Makes `path` (and everything under it) the user nobody's."""
    os.chown(path, NOBODY, NOBODY)
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            os.chown(os.path.join(top, name), NOBODY, NOBODY)


def agent_command(peer, token, scratch, tls_env, os_release="ubuntu-22.04.txt", args=(),
                  extra_env=None, node=NODE, wait_scale="0.01", name=None, wrap='cd "$0" && exec "$@"',
                  unprivileged=False):
    """The command line and environment of one sandboxed agent run: as root, or
    (unprivileged) as the user nobody with the sandbox's sudo. For the latter
    the engine TLS files must be readable for nobody."""
    os.makedirs(scratch, exist_ok=True)
    work = os.path.join(scratch, "work")
    os.makedirs(work, exist_ok=True)
    exe = os.path.join(work, name or ("agent__" + token))
    shutil.copy(os.path.join(BUILD, "agent"), exe)
    tmp = scratch
    if unprivileged:
        tmp = os.path.join(scratch, "tmp")
        os.makedirs(tmp, exist_ok=True)
        os.chmod(scratch, 0o755)
        give_to_nobody(work)
        give_to_nobody(tmp)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/root"),
        "USER": "nobody" if unprivileged else "root",
        "AGENT_REALTIME_ENDPOINT": peer.url,
        "AGENT_TOKEN_SIGNING_KEY": peer.key,
        "AGENT_PUBLIC_ADDRESS_SERVICE": "whoami.test",
        "AGENT_WAIT_SCALE": wait_scale,
        "SSL_CERT_FILE": peer.ca,
        "HOST_PROC": os.path.join(node, "proc"),
        "STUB_NVIDIA_DIR": os.path.join(node, "nvidia"),
        "STUB_HOST_DIR": os.path.join(node, "host"),
        "STUB_CUDA_CONFIG": os.path.join(node, "cuda.conf"),
        "STUB_PUBLIC_IP": "127.0.0.1",
        "TMPDIR": tmp,
    }
    env.update(tls_env)
    env.update(extra_env or {})
    # The stand-in CUDA driver where the loader looks by default: a run as root
    # hands its children no LD_LIBRARY_PATH.
    lib = os.path.join(scratch, "root", "usr", "lib")
    os.makedirs(lib, exist_ok=True)
    stub = os.path.join(BUILD, "tests", "sandbox", "lib")
    for name in os.listdir(stub):
        target = os.path.join(lib, name)
        if os.path.lexists(target):
            os.remove(target)
        shutil.copy2(os.path.join(stub, name), target, follow_symlinks=False)
    cmd = [os.path.join(SANDBOX, "run"), "--scratch", scratch] + (["--unprivileged"] if unprivileged else [])
    if os_release is not None:
        cmd += ["--os-release", os_release if os_release == "none" or os.path.isabs(os_release)
                else os.path.join(FIXTURES, "os-release", os_release)]
    cmd += ["--", "/bin/sh", "-c", wrap, work, exe, *args]
    return cmd, env


def run_agent(peer, token, scratch, tls_env, stdin="2\n", timeout=120, **kw):
    cmd, env = agent_command(peer, token, scratch, tls_env, **kw)
    p = subprocess.run(cmd, input=stdin.encode() if stdin is not None else None, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                       stdin=None if stdin is not None else subprocess.DEVNULL)
    return AgentRun(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"), scratch)


class Engine:
    """The engine stand-in on 127.0.0.1:4243 (or another port), requiring client certificates."""

    def __init__(self, tls_dir, status=200, port=4243, bind_wait=60):
        # The port is fixed (the agent checks 4243), so another run on this machine may
        # hold it for a moment: wait for it rather than fail.
        deadline = time.monotonic() + bind_wait
        while True:
            self.proc = subprocess.Popen(
                [sys.executable, os.path.join(SANDBOX, "engine_standin.py"), "--host", "127.0.0.1",
                 "--port", str(port), "--cert", os.path.join(tls_dir, "server-cert.pem"),
                 "--key", os.path.join(tls_dir, "server-key.pem"), "--ca", os.path.join(tls_dir, "ca.pem"),
                 "--status", str(status)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            line = self.proc.stdout.readline().decode()
            if line.startswith("ready"):
                return
            _, err = self.proc.communicate(timeout=10)
            err = err.decode(errors="replace")
            if "in use" not in err or time.monotonic() > deadline:
                raise RuntimeError("engine stand-in did not start: " + err)
            time.sleep(0.5)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.communicate(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PlatformSim:
    """The platform simulator watching a worker channel, answering as told."""

    def __init__(self, peer, token, *options):
        env = dict(os.environ, AGENT_REALTIME_ENDPOINT=peer.url, AGENT_TOKEN_SIGNING_KEY=peer.key,
                   SSL_CERT_FILE=peer.ca)
        self.proc = subprocess.Popen([os.path.join(BUILD, "platform-sim"), *options, token], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Ready once the server has confirmed the subscription (a line of the link's log).
        seen = []
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace")
            seen.append(line)
            if "Successfully subscribed to private channel" in line:
                return
        self.stop()
        raise RuntimeError("platform-sim did not subscribe: " + "".join(seen))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        out, _ = self.proc.communicate(timeout=10)
        return out.decode(errors="replace")

    def wait(self, timeout=60):
        """Waits for the simulator to end (it ends after the awaited report); its stdout."""
        out, _ = self.proc.communicate(timeout=timeout)
        return out.decode(errors="replace")
