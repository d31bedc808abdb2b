"""The paths to the realtime server that real networks have, made in a private
network namespace: name servers that answer, fail, say nothing or take their
time, a dual-stack name whose IPv6 route drops every packet, a long round trip,
no resolv.conf, a trailing dot, a name server that answers for localhost, a
stray hash link beside the system's CA bundle.

Runs only inside a network and mount namespace of its own (the network suite
and compare_with_go.py make one with unshare): it brings interfaces up, adds
routes and mounts a tmpfs on /run.

Each case gives the files the agent sees (resolv.conf, hosts, the CA store,
through the sandbox's /etc), the endpoint's host and port, and extra settings."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness as h  # noqa: E402

UNSUPPORTED = os.path.join(h.NODE, "os-release-arch.txt")
PEER_NAMES = "realtime.test realtime6.test realtime-hosts.test"
DEAD_V6 = "2001:db8:dead::1"  # routed to a link where nobody answers: packets vanish
LEAK_V4 = "10.77.0.1"         # where a name server says localhost is

# Name servers, by address.
ANSWERS = "127.0.0.2"
SILENT = "127.0.0.3"
SERVFAIL = "127.0.0.4"
SLOW = "127.0.0.5"          # answers after 1.5 s
SILENT_2 = "127.0.0.6"
RESOLVED_STUB = "127.0.0.53"
LOOPBACK_DNS = "127.0.0.1"
RECORDS = ["realtime.test=127.0.0.1", "realtime6.test=%s" % DEAD_V6, "realtime6.test=127.0.0.1",
           "localhost=%s" % LEAK_V4]
HOSTS = "127.0.0.1 localhost\n::1 localhost\n"

# Ports of the helpers (loopback, private namespace).
SLOW_PATH_PORT = 7443
LATE_PORT = 7444
LEAK_PORT = 7445

# CA stores found in place of SSL_CERT_FILE, each with one stray hash link
# (a CA that is not the server's under an OpenSSL subject-hash name) beside
# the bundle that holds the server's CA.
#   appended: Debian's hashed /etc/ssl/certs, the server's CA appended to
#             ca-certificates.crt without a rehash.
#   rehashed: the RHEL family's /etc/ssl/certs -> /etc/pki/tls/certs, where
#             `openssl rehash` left a link beside ca-bundle.crt.
STORES = {
    "appended": ("etc/ssl/certs", "ca-certificates.crt", None),
    "rehashed": ("etc/pki/tls/certs", "ca-bundle.crt", ("etc/ssl/certs", "/etc/pki/tls/certs")),
}


class Case:
    def __init__(self, name, resolv, host="realtime.test", hosts=HOSTS, port=None, env=None,
                 resolved=False, scheme="wss", wrap=None, expect="connected", late_server=False,
                 loopback_dns=(), store=None, resolv_link=None):
        self.name = name
        self.resolv = resolv      # text of resolv.conf, or None: the file is missing
        self.resolv_link = resolv_link  # resolv.conf is a link to this path (that does not exist)
        self.host = host
        self.hosts = hosts
        self.port = port          # None: the peer's own port
        self.env = env or {}
        self.resolved = resolved  # /run/systemd/resolve exists
        self.scheme = scheme
        self.wrap = wrap          # a program that runs the agent (no_clone3)
        self.expect = expect      # "connected", or a text of the fatal line
        self.late_server = late_server
        self.loopback_dns = loopback_dns  # name servers on these loopback addresses during the case
        self.store = store        # a key of STORES: the system's CA store, no SSL_CERT_FILE


def ns(*servers, extra=""):
    return extra + "".join("nameserver %s\n" % s for s in servers)


def cases(no_clone3=None):
    """Every case with the outcome it has once the first connection survives real networks."""
    out = [
        Case("answering name server", ns(ANSWERS)),
        Case("silent first name server", ns(SILENT, ANSWERS)),
        Case("rotate, one silent server", ns(SILENT, ANSWERS, extra="options rotate\n")),
        Case("three servers, two silent, two search domains",
             ns(SILENT, SILENT_2, ANSWERS, extra="search a.test b.test\n")),
        Case("slow name server (1.5 s)", ns(SLOW)),
        Case("SERVFAIL", ns(SERVFAIL), expect="lookup realtime.test: temporary failure in name resolution"),
        Case("unknown name", ns(ANSWERS), host="nosuch.test", expect="lookup nosuch.test: no such host"),
        Case("every name server silent", ns(SILENT), expect="lookup realtime.test: name lookup timed out"),
        Case("dual-stack name, IPv6 route drops", ns(ANSWERS), host="realtime6.test"),
        Case("400 ms round trip", ns(ANSWERS), port=SLOW_PATH_PORT,
             expect="i/o timeout"),
        Case("400 ms round trip, AGENT_CONNECT_TIMEOUT=3", ns(ANSWERS), port=SLOW_PATH_PORT,
             env={"AGENT_CONNECT_TIMEOUT": "3"}),
        Case("no resolv.conf, systemd-resolved", None, resolved=True),
        Case("no resolv.conf", None, loopback_dns=(LOOPBACK_DNS, "::1")),
        Case("no resolv.conf, a name server on ::1 alone", None, loopback_dns=("::1",)),
        Case("resolv.conf a dangling link, systemd-resolved", None, resolved=True,
             resolv_link="/run/systemd/resolve/stub-resolv.conf"),
        Case("trailing dot, DNS", ns(ANSWERS), host="realtime.test."),
        Case("trailing dot, /etc/hosts", ns(ANSWERS), host="realtime-hosts.test.",
             hosts=HOSTS + "127.0.0.1 realtime-hosts.test\n"),
        Case("server late, AGENT_CONNECT_RETRY_SECONDS=10", ns(ANSWERS), port=LATE_PORT,
             env={"AGENT_CONNECT_RETRY_SECONDS": "10"}, late_server=True),
        Case("server absent, AGENT_CONNECT_RETRY_SECONDS=2", ns(ANSWERS), port=LATE_PORT,
             env={"AGENT_CONNECT_RETRY_SECONDS": "2"}, expect="connection refused"),
        Case("localhost from a name server", ns(ANSWERS), host="localhost", hosts="", scheme="ws",
             port=LEAK_PORT, expect="connection refused"),
        Case("stray hash link, CA appended without a rehash", ns(ANSWERS), store="appended"),
        Case("stray hash link, rehash beside ca-bundle.crt", ns(ANSWERS), store="rehashed"),
    ]
    if no_clone3:
        out.append(Case("clone3 refused (seccomp EPERM)", ns(ANSWERS), wrap=no_clone3,
                        expect="cannot start a thread: operation not permitted (clone3 is refused"))
    return out


def in_private_network():
    """A new network namespace has a loopback interface and nothing else."""
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, stdout=subprocess.PIPE).stdout.decode()
    return [l.split(":")[1].strip() for l in links.splitlines()] == ["lo"]


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Network:
    """The namespace's interfaces, name servers and the real server."""

    def __init__(self):
        if not in_private_network():
            raise RuntimeError("not in a private network namespace: run through tests/network/run-in-netns")
        self.tmp = tempfile.mkdtemp(prefix="agent-net-")
        self.procs = []
        sh("ip", "link", "set", "lo", "up")
        # A link whose far end answers nothing: neighbour discovery for the
        # dead prefix goes unanswered, so packets to it vanish.
        sh("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1")
        sh("ip", "link", "set", "v0", "up")
        sh("ip", "link", "set", "v1", "up")
        sh("ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "v0", "nodad")
        sh("ip", "-6", "route", "add", "2001:db8:dead::/48", "dev", "v0")
        sh("ip", "addr", "add", LEAK_V4 + "/24", "dev", "v0")
        sh("mount", "-t", "tmpfs", "tmpfs", "/run")
        for address, extra in ((ANSWERS, []), (SILENT, ["--mode", "silent"]), (SILENT_2, ["--mode", "silent"]),
                               (SERVFAIL, ["--mode", "servfail"]), (SLOW, ["--delay", "1.5"]),
                               (RESOLVED_STUB, [])):
            self.start(self.dns_server(address, *extra))
        peer_dir = os.path.join(self.tmp, "peer")
        env = dict(os.environ, PEER_CERT_NAMES=PEER_NAMES)
        subprocess.run([os.path.join(h.SOURCE, "tests", "peer", "start-centrifugo"), peer_dir], check=True,
                       env=env, stdout=subprocess.DEVNULL)
        self.peer_dir = peer_dir
        # The CA behind the stray hash links: trusted, but not the server's.
        other = os.path.join(self.tmp, "other-ca")
        subprocess.run([os.path.join(h.SOURCE, "tests", "peer", "make-test-ca"), other], check=True,
                       stdout=subprocess.DEVNULL)
        self.other_ca = os.path.join(other, "ca.pem")
        self.other_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", self.other_ca],
                                         check=True, stdout=subprocess.PIPE).stdout.decode().strip()
        self.peer = h.Peer(os.path.join(peer_dir, "env"))
        self.peer_port = int(self.peer.url.split("127.0.0.1:")[1].split("/")[0])
        self.start([sys.executable, os.path.join(HERE, "forwarder.py"), "--listen", "127.0.0.1", "--port",
                    str(SLOW_PATH_PORT), "--to", "127.0.0.1:%d" % self.peer_port, "--delay", "0.2"])
        self.leaks = os.path.join(self.tmp, "leaks")
        self.start([sys.executable, os.path.join(HERE, "forwarder.py"), "--listen", LEAK_V4, "--port",
                    str(LEAK_PORT), "--record", self.leaks])

    @staticmethod
    def dns_server(address, *extra):
        return [sys.executable, os.path.join(HERE, "dns_server.py"), "--listen", address, *extra,
                *[a for r in RECORDS for a in ("--record", r)]]

    def start(self, argv):
        log = open(os.path.join(self.tmp, "helper-%d.log" % len(self.procs)), "w+")
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log)
        line = p.stdout.readline().decode()
        if not line.startswith("ready"):
            log.seek(0)
            raise RuntimeError("%s did not start: %s" % (argv[1], log.read()))
        self.procs.append((p, log))
        return p

    def close(self):
        for p, log in self.procs:
            p.kill()
            p.wait()
            p.stdout.close()
            log.close()
        subprocess.run([os.path.join(h.SOURCE, "tests", "peer", "stop-centrifugo"), self.peer_dir])
        subprocess.run(["umount", "/run"])
        shutil.rmtree(self.tmp, ignore_errors=True)

    def leaked(self):
        return os.path.exists(self.leaks) and os.path.getsize(self.leaks) > 0

    def prepare(self, case, scratch):
        """The case's /etc files in the sandbox's upper layer, and /run/systemd/resolve."""
        etc = os.path.join(scratch, "root", "etc")
        os.makedirs(etc, exist_ok=True)
        conf = os.path.join(etc, "resolv.conf")
        if case.resolv_link:
            os.symlink(case.resolv_link, conf)
        elif case.resolv is None:
            os.mknod(conf, stat.S_IFCHR | 0o600, os.makedev(0, 0))  # an overlay whiteout: no file
        else:
            with open(conf, "w") as f:
                f.write(case.resolv)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write(case.hosts)
        if case.store:
            certs, bundle, link = STORES[case.store]
            root = os.path.join(scratch, "root")
            os.makedirs(os.path.join(root, certs), exist_ok=True)
            shutil.copy(self.peer.ca, os.path.join(root, certs, bundle))
            shutil.copy(self.other_ca, os.path.join(root, certs, self.other_hash + ".0"))
            if link:
                # A link in the upper layer hides the host's directory there.
                os.makedirs(os.path.dirname(os.path.join(root, link[0])), exist_ok=True)
                os.symlink(link[1], os.path.join(root, link[0]))
        resolve = "/run/systemd/resolve"
        if case.resolved:
            os.makedirs(resolve, exist_ok=True)
        elif os.path.isdir(resolve):
            os.rmdir(resolve)

    def endpoint(self, case):
        port = case.port or self.peer_port
        return "%s://%s:%d/centrifugo/connection/websocket" % (case.scheme, case.host, port)

    def run(self, case, program=None, args=None, agent_args=("", "127.0.0.1")):
        """Runs the agent with `agent_args` (or `program` with `args`) for the case in the
        sandbox: (run, the agent's seconds from start to exit)."""
        scratch = tempfile.mkdtemp(dir=self.tmp)
        self.prepare(case, scratch)
        helpers = []
        if case.loopback_dns:
            for address in case.loopback_dns:
                helpers.append(subprocess.Popen(self.dns_server(address), stdout=subprocess.PIPE,
                                                stderr=subprocess.DEVNULL))
                helpers[-1].stdout.readline()
        late = None
        if case.late_server:
            late = subprocess.Popen([sys.executable, os.path.join(HERE, "forwarder.py"), "--listen", "127.0.0.1",
                                     "--port", str(LATE_PORT), "--to", "127.0.0.1:%d" % self.peer_port,
                                     "--start-after", "1.5"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            late.stdout.readline()
        token = h.new_token()
        env = {"AGENT_REALTIME_ENDPOINT": self.endpoint(case)}
        env.update(case.env)
        # The agent's own time, taken inside the sandbox: its set-up varies with the machine's load.
        timed = 's=$(date +%%s.%%N); %s "$@"; rc=$?; echo "elapsed $s $(date +%%s.%%N)" >&2; exit $rc'
        wrap = 'cd "$0" && ' + timed % ""
        if case.wrap:
            wrap = 'cd "$0" && ' + timed % ('"%s"' % case.wrap)
        if program:
            wrap = 'cd "$0" && shift && exec "$@"'
        started = time.monotonic()
        try:
            if program:
                cmd, full_env = h.agent_command(self.peer, token, scratch, {}, os_release=UNSUPPORTED,
                                                args=(program, *args), extra_env=env, wrap=wrap)
            else:
                cmd, full_env = h.agent_command(self.peer, token, scratch, {}, os_release=UNSUPPORTED,
                                                args=agent_args, extra_env=env, wrap=wrap, wait_scale="0")
            if case.store:
                del full_env["SSL_CERT_FILE"]
            p = subprocess.run(cmd, env=full_env, input=None if program else b"1\n", stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=120)
            run = h.AgentRun(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"),
                             scratch)
        finally:
            for p in helpers + ([late] if late else []):
                p.kill()
                p.wait()
                p.stdout.close()
        seconds = time.monotonic() - started
        for line in run.stderr.splitlines():
            if line.startswith("elapsed "):
                _, begin, end = line.split()
                seconds = float(end) - float(begin)
        return run, seconds
