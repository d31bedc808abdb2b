"""A booted Debian test node: a copy of a cached root started by
systemd-nspawn with systemd as its init, its own network namespace and its own
cgroup subtree, a local package mirror, a real realtime server and a real
container engine once the agent has installed one.

What is real: Debian's userland, apt and dpkg with the maintainer scripts,
systemd and its units, dockerd, containerd and runc, iptables, sudo, the
realtime server and the agent. What stands in (harness shims, not the
product's behaviour):

  - the vendors' package repositories: a signed mirror on the node's own
    loopback (make-mirror), built from Debian's packages; with
    vendor_names, also under the vendors' own host names over HTTPS, with a
    throw-away CA the node trusts;
  - the node's address 192.0.2.10: one end of a veth pair inside the node,
    since the machine may have no dummy network driver;
  - Debian 12's cgroup v1 controllers, which nspawn mounts read-only: a unit
    in the node remounts them writable so that runc can make containers;
  - runc's system calls add_key, keyctl and bpf, which nspawn filters by
    default, are allowed;
  - Debian 13's systemd needs the unified cgroup hierarchy, which nspawn is
    told to use (SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1).
"""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import time
import uuid

SOURCE = os.environ.get("AGENT_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("AGENT_BINARY_DIR", os.path.join(SOURCE, "build"))
CACHE = os.environ.get("AGENT_CACHE_DIR", os.path.join(os.path.expanduser("~"), ".cache", "gpu-node-agent"))
HERE = os.path.dirname(os.path.abspath(__file__))

NODE_ADDRESS = "192.0.2.10"
MIRROR_URL = "http://127.0.0.1:8080"
PEER_PORT, PEER_API_PORT = 8443, 9000
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

SUITES = {12: "bookworm", 13: "trixie"}
VENDOR_HOSTS = ("download.docker.com", "nvidia.github.io")

HTTPS_MIRROR = """\
# The local mirror over HTTPS on port 443, for the vendors' host names.
import functools, http.server, ssl
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory="/srv/mirror")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain("/opt/harness/vendor-tls/server.pem", "/opt/harness/vendor-tls/server-key.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
"""


def prepare(version):
    """The cached node root and mirror for a Debian version (made when missing)."""
    subprocess.run([os.path.join(HERE, "prepare"), str(version)], check=True)
    return (os.path.join(CACHE, "roots", "node-debian-%d" % version),
            os.path.join(CACHE, "mirror-debian-%d" % version))


def centrifugo_binary():
    return os.path.join(CACHE, "centrifugo-v6.9.1", "centrifugo")


def _unit(description, body, wanted_by="multi-user.target"):
    return "[Unit]\nDescription=%s\n%s\n[Install]\nWantedBy=%s\n" % (description, body, wanted_by)


class NodeError(RuntimeError):
    pass


class Node:
    """One booted node. `scratch` receives its root copy and its console log."""

    def __init__(self, version, scratch, name=None, vendor_names=False):
        self.version = version
        self.vendor_names = vendor_names
        self.scratch = os.path.abspath(scratch)
        self.name = name or "node%d-%s" % (version, uuid.uuid4().hex[:6])
        self.root_dir = os.path.join(self.scratch, "root")
        self.proc = None
        self.leader = None
        self.cgroups = []
        self.hmac_key = str(uuid.uuid4())
        self.api_key = uuid.uuid4().hex

    # -- making and booting ------------------------------------------------

    def start(self):
        root, self.mirror = prepare(self.version)
        os.makedirs(self.scratch, exist_ok=True)
        shutil.rmtree(self.root_dir, ignore_errors=True)
        subprocess.run(["cp", "-a", "--reflink=auto", root, self.root_dir], check=True)
        self._install_shims()
        self._boot()
        return self

    def _write(self, path, text, mode=0o644):
        full = self.root_dir + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, mode)

    def _enable(self, unit, target="multi-user.target"):
        wants = os.path.join(self.root_dir, "etc/systemd/system", target + ".wants")
        os.makedirs(wants, exist_ok=True)
        os.symlink("/etc/systemd/system/" + unit, os.path.join(wants, unit))

    def _install_shims(self):
        shutil.copy(os.path.join(self.mirror, "key.asc"), self.root_dir + "/usr/share/keyrings/local-mirror.asc")
        self._write("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 node\n")

        # Harness shim: the vendors' repositories, served from the node's loopback.
        self._write("/etc/systemd/system/harness-mirror.service", _unit(
            "Test harness: local package mirror standing in for the vendors' repositories",
            "[Service]\nExecStart=/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory /srv/mirror 8080\n"))
        self._enable("harness-mirror.service")

        # Harness shim: the node's address on a veth pair (no dummy driver needed).
        self._write("/etc/systemd/system/harness-address.service", _unit(
            "Test harness: the node's address %s on a veth pair" % NODE_ADDRESS,
            "DefaultDependencies=no\nBefore=network.target\n"
            "[Service]\nType=oneshot\nRemainAfterExit=yes\n"
            "ExecStart=/usr/sbin/ip link add harness0 type veth peer name harness1\n"
            "ExecStart=/usr/sbin/ip addr add %s/24 dev harness0\n"
            "ExecStart=/usr/sbin/ip link set harness0 up\n"
            "ExecStart=/usr/sbin/ip link set harness1 up\n" % NODE_ADDRESS))
        self._enable("harness-address.service")

        if self.vendor_names:
            self._answer_vendor_names()

        if self.version == 12:
            # Harness shim: nspawn mounts Debian 12's cgroup v1 controllers read-only;
            # runc has to make cgroups in them.
            self._write("/etc/systemd/system/harness-cgroup-rw.service", _unit(
                "Test harness: cgroup v1 controllers writable for runc",
                "DefaultDependencies=no\nAfter=sysinit.target\nBefore=basic.target\n"
                "[Service]\nType=oneshot\nRemainAfterExit=yes\n"
                "ExecStart=/bin/sh -c 'for d in /sys/fs/cgroup/*/; do mount -o remount,bind,rw \"$d\"; done'\n",
                "basic.target"))
            self._enable("harness-cgroup-rw.service", "basic.target")

        # The realtime server inside the node, as the platform runs it.
        peer = "/opt/harness/peer"
        subprocess.run([os.path.join(SOURCE, "tests", "peer", "make-test-ca"), self.root_dir + peer + "/tls",
                        "127.0.0.1"], check=True)
        config = {
            "log": {"level": "info"},
            "usage_stats": {"disabled": True},
            "http_server": {"address": "127.0.0.1", "port": PEER_PORT, "internal_port": str(PEER_API_PORT),
                            "tls_external": True,
                            "tls": {"enabled": True, "cert_pem": peer + "/tls/server.pem",
                                    "key_pem": peer + "/tls/server-key.pem"}},
            "client": {"token": {"hmac_secret_key": self.hmac_key}},
            "channel": {"without_namespace": {"allow_publish_for_subscriber": True, "history_size": 100,
                                              "history_ttl": "3600s"}},
            "http_api": {"key": self.api_key},
            "websocket": {"handler_prefix": "/centrifugo/connection/websocket"},
            "health": {"enabled": True},
        }
        self._write(peer + "/config.json", json.dumps(config, indent=2), 0o600)
        # The node trusts the realtime server's CA as a real node trusts the platform's.
        shutil.copy(self.root_dir + peer + "/tls/ca.pem", self.root_dir + "/usr/local/share/ca-certificates/harness-peer.crt")
        subprocess.run(["chroot", self.root_dir, "update-ca-certificates"], check=True, stdout=subprocess.DEVNULL)
        self._write("/etc/systemd/system/harness-peer.service", _unit(
            "Test harness: the platform's realtime server",
            "[Service]\nExecStart=/opt/harness/bin/centrifugo -c %s/config.json\n" % peer))
        self._enable("harness-peer.service")

    def _answer_vendor_names(self):
        """Harness shim: the vendors' own addresses answered inside the node,
        by the same mirror over HTTPS with a certificate of a throw-away CA
        that the node trusts, so that a run with the default repository
        addresses installs too."""
        tls = self.root_dir + "/opt/harness/vendor-tls"
        subprocess.run([os.path.join(SOURCE, "tests", "peer", "make-test-ca"), tls, "127.0.0.1", *VENDOR_HOSTS],
                       check=True)
        shutil.copy(tls + "/ca.pem", self.root_dir + "/usr/local/share/ca-certificates/harness-vendors.crt")
        with open(self.root_dir + "/etc/hosts", "a") as f:
            f.write("127.0.0.1 %s\n" % " ".join(VENDOR_HOSTS))
        self._write("/opt/harness/https-mirror.py", HTTPS_MIRROR)
        self._write("/etc/systemd/system/harness-vendors.service", _unit(
            "Test harness: the vendors' addresses answered by the local mirror",
            "[Service]\nExecStart=/usr/bin/python3 /opt/harness/https-mirror.py\n"))
        self._enable("harness-vendors.service")

    def _cgroup_subtree(self):
        """A cgroup of its own in each hierarchy that nspawn uses, for the launcher to enter."""
        bases = []
        if os.path.exists("/sys/fs/cgroup/cgroup.procs"):
            bases.append("/sys/fs/cgroup")  # unified only
        for sub in ("unified", "systemd"):
            if os.path.exists("/sys/fs/cgroup/%s/cgroup.procs" % sub):
                bases.append("/sys/fs/cgroup/" + sub)
        self.cgroups = []
        for base in bases:
            path = os.path.join(base, "realhost-" + self.name)
            os.makedirs(path, exist_ok=True)
            self.cgroups.append(path)

    def _boot(self):
        self._cgroup_subtree()
        env = dict(os.environ)
        if self.version >= 13:
            env["SYSTEMD_NSPAWN_UNIFIED_HIERARCHY"] = "1"  # harness shim, see above
        cmd = ["systemd-nspawn", "-D", self.root_dir, "--machine", self.name, "--boot", "--private-network",
               "--register=no", "--keep-unit", "--console=read-only",
               "--system-call-filter=add_key keyctl bpf",  # harness shim for runc, see above
               "--bind-ro=%s:/srv/mirror" % self.mirror,
               "--bind-ro=%s:/opt/harness/bin/centrifugo" % centrifugo_binary()]
        enter = "".join("echo $$ > %s/cgroup.procs; " % c for c in self.cgroups)
        self.console = open(os.path.join(self.scratch, "console.log"), "ab")
        self.proc = subprocess.Popen(["/bin/sh", "-c", enter + 'exec "$@"', "sh", *cmd], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
                                     preexec_fn=_halt_with_parent)
        self._wait_booted()

    def _find_leader(self, deadline):
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise NodeError("the node stopped while booting; see %s/console.log" % self.scratch)
            try:
                children = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True,
                                          text=True).stdout.split()
            except OSError:
                children = []
            for pid in children:
                try:
                    with open("/proc/%s/comm" % pid) as f:
                        comm = f.read().strip()
                except OSError:
                    continue
                if comm in ("systemd", "init"):
                    return int(pid)
            time.sleep(0.1)
        raise NodeError("no init process in the node; see %s/console.log" % self.scratch)

    def _wait_booted(self, timeout=120):
        deadline = time.monotonic() + timeout
        self.leader = self._find_leader(deadline)
        while time.monotonic() < deadline:
            state = self.sh("systemctl is-system-running --wait", timeout=timeout, check=False).stdout.strip()
            if state in ("running", "degraded"):
                # The realtime server and the mirror answer before a test starts.
                vendor = "curl -fsS -o /dev/null https://%s/linux/debian/gpg && " % VENDOR_HOSTS[0] \
                    if self.vendor_names else ""
                ready = self.sh("for i in $(seq 1 200); do "
                                "curl -fsS -o /dev/null http://127.0.0.1:%d/health && %s"
                                "curl -fsS -o /dev/null %s/key.asc && exit 0; sleep 0.05; done; exit 1"
                                % (PEER_API_PORT, vendor, MIRROR_URL), check=False)
                if ready.returncode == 0:
                    return
                raise NodeError("the node's harness units did not start:\n" +
                                self.sh("systemctl --no-pager status 'harness-*'", check=False).stdout)
            time.sleep(0.2)
        raise NodeError("the node did not finish booting; see %s/console.log" % self.scratch)

    # -- using it ----------------------------------------------------------

    def enter(self):
        """The command prefix that runs a program inside the node."""
        return ["nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w"]

    def sh(self, script, user="root", env=None, timeout=600, check=True, stdin=None):
        """Runs a bash script inside the node (as a login would: a clean environment)."""
        home = "/root" if user == "root" else "/home/" + user
        base = {"PATH": PATH, "HOME": home, "USER": user, "LOGNAME": user, "LANG": "C.UTF-8"}
        base.update(env or {})
        cmd = self.enter() + ["env", "-i", *("%s=%s" % kv for kv in base.items())]
        if user != "root":
            cmd += ["runuser", "-u", user, "--"]
        cmd += ["/bin/bash", "-c", script]
        p = subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=timeout)
        if check and p.returncode != 0:
            raise NodeError("in the node (status %d): %s\n--- stdout\n%s--- stderr\n%s"
                            % (p.returncode, script, p.stdout, p.stderr))
        return p

    def host_net(self, *cmd, timeout=60):
        """Runs one of this machine's programs in the node's network namespace only."""
        return subprocess.run(["nsenter", "-t", str(self.leader), "-n", *cmd], capture_output=True, text=True,
                              timeout=timeout)

    def read(self, path):
        with open(self.root_dir + path) as f:
            return f.read()

    def exists(self, path):
        return os.path.lexists(self.root_dir + path)

    # -- the realtime server's API -------------------------------------------

    def api(self, method, params):
        p = self.host_net("curl", "-fsS", "-H", "X-API-Key: " + self.api_key, "-H", "Content-Type: application/json",
                          "-d", json.dumps(params), "http://127.0.0.1:%d/api/%s" % (PEER_API_PORT, method))
        if p.returncode != 0:
            raise NodeError("realtime API %s: %s" % (method, p.stderr))
        body = json.loads(p.stdout)
        if "error" in body:
            raise NodeError("realtime API %s: %s" % (method, body["error"]))
        return body.get("result", {})

    def history(self, channel):
        """Data of every publication on the channel, oldest first."""
        return [p.get("data") for p in self.api("history", {"channel": channel, "limit": 100}).get("publications", [])]

    # -- power ---------------------------------------------------------------

    def reboot(self):
        """systemctl reboot in the node; nspawn ends with the node, and boots
        the same root again as the machine's firmware would."""
        self.sh("systemctl reboot", check=False, timeout=30)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise NodeError("the node did not go down for its reboot")
        self.console.close()
        self._boot()

    def poweroff(self, keep_root=False):
        """Pulls the plug: the node's init is killed, which ends every process
        in the node at once (its root is thrown away anyway)."""
        if self.proc is not None and self.proc.poll() is None:
            if self.leader:
                try:
                    os.kill(self.leader, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGTERM)  # nspawn halts the node
                try:
                    self.proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        if self.proc is not None:
            self.console.close()
        self.proc = None
        for path in self.cgroups:
            _remove_cgroup(path)
        if not keep_root:
            shutil.rmtree(self.root_dir, ignore_errors=True)


def _halt_with_parent():
    """nspawn gets SIGTERM (and halts the node) when the test process dies,
    even by SIGKILL at a time limit."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _remove_cgroup(path):
    for dirpath, dirs, _ in sorted(os.walk(path), key=lambda w: -w[0].count("/")):
        try:
            os.rmdir(dirpath)
        except OSError:
            pass


class AgentRun:
    """One run of the built agent inside a node."""

    def __init__(self, node, token, workdir, proc):
        self.node = node
        self.token = token
        self.workdir = workdir
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def result(self):
        return json.loads(self.node.read(self.workdir + "/agent-result.json"))

    def installer_log(self):
        return self.node.read(self.workdir + "/install-system.log")

    def reports(self):
        """The kinds of the reports that arrived on the worker channel, in order."""
        return [d.get("type") if isinstance(d, dict) else d for d in self.node.history(self.token)]

    def __str__(self):
        text = "status %s\n--- stdout\n%s\n--- stderr\n%s" % (self.returncode, self.stdout, self.stderr)
        try:
            log = self.installer_log().splitlines()
        except OSError:
            return text
        # Why a run failed: the installer's failed steps and the errors of apt and dpkg.
        errors = [l for l in log if re.search(r"install-system: step failed|\] (E: |W: |dpkg: )|conffile|"
                                              r"^# (?!started|agent |os family|install-system)", l)]
        return text + "\n--- install-system.log, its errors\n%s\n" % "\n".join(errors)


def agent_env(node, **extra):
    """The settings of a run on the node: its own realtime server, unattended
    answers, shorter waits, and the local mirror in the vendors' place."""
    env = {
        "AGENT_REALTIME_ENDPOINT": "wss://127.0.0.1:%d/centrifugo/connection/websocket" % PEER_PORT,
        "AGENT_TOKEN_SIGNING_KEY": node.hmac_key,
        # A quarter of the run's waits. Not none: the installer restarts
        # containerd after the engine, and /info right after it can fail
        # while the engine reconnects; the 20 s wait before the check is
        # what a real run has in between.
        "AGENT_WAIT_SCALE": "0.25",
        "AGENT_UNATTENDED": "1",
        "AGENT_RESET_DATA": "no",
        "AGENT_COMPUTE_TYPE": "1",
        "AGENT_DOCKER_REPO_URL": MIRROR_URL,
        "AGENT_NVIDIA_REPO_URL": MIRROR_URL,
    }
    env.update({k: v for k, v in extra.items() if v is not None})
    for k in [k for k, v in extra.items() if v is None]:
        env.pop(k, None)
    return env


def run_agent(node, token=None, args=(), user="root", env=None, workdir=None, timeout=900):
    """Copies the built agent into a fresh working directory of the node as
    agent__<token> and runs it there, standard input closed."""
    token = token or "w" + uuid.uuid4().hex[:16]
    home = "/root" if user == "root" else "/home/" + user
    workdir = workdir or "%s/run-%s" % (home, uuid.uuid4().hex[:6])
    exe = "%s/agent__%s" % (workdir, token)
    os.makedirs(node.root_dir + workdir, exist_ok=True)
    shutil.copy(os.path.join(BUILD, "agent"), node.root_dir + exe)
    if user != "root":
        node.sh("chown -R %s: %s" % (user, workdir))
    quoted = " ".join("'%s'" % a.replace("'", "'\\''") for a in args)
    p = node.sh('cd "%s" && exec ./agent__%s %s </dev/null' % (workdir, token, quoted), user=user,
                env=env if env is not None else agent_env(node), timeout=timeout, check=False)
    return AgentRun(node, token, workdir, p)
