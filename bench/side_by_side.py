"""side_by_side.py OUT_JSON LINK_DRIVER GO_DRIVER WS_PEER_ENV WSS_PEER_ENV [options]

The realtime link's workload on our messaging library (bench/link_driver.cc)
and on the official Go client (bench/go_driver), run interleaved against the
test peer: the order of the two drivers alternates from round to round, and
every figure is the median over the rounds with its min-max and the ratio
ours/Go. Prints a markdown table and writes the rounds to OUT_JSON.

  once   per round and per transport (ws; wss trusting only the test CA; wss
         with the system bundle plus the test CA; wss with the system's
         hashed directory plus the test CA, as a node's store is read; ws with only the test CA as
         trust store, which a client that loads it eagerly also pays for ws):
         exec -> acknowledged
         publish (from just before the exec to the driver's clock after the
         reply), CPU of the whole process (wait4) and its own peak RSS (VmHWM,
         read by the driver as it ends)
  idle   both drivers at once with the link open over wss, 20 s: CPU spent
  burst  10,000 publications pushed through the server API in one batch
         while the driver is subscribed over wss: the driver's CPU and
         context switches from the first to the last publication
  size   both driver executables, stripped"""

import argparse
import json
import os
import re
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_DIR = "/etc/ssl/certs"
HASH_NAME = re.compile(r"^[0-9a-f]{8}\.[0-9]+$")


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key:
                env[key] = value
    return env


def report_text():
    """A 143-byte report, shaped like the agent's first one."""
    text = '{"type":"IP_ADDRESS","data":{"ip_address":"203.0.113.7","host":"gpu-node-07","note":"'
    text += "x" * (140 - len(text)) + "\"}}"
    assert len(text) == 143, len(text)
    return text


def api(peer, method, params):
    req = urllib.request.Request(
        peer["CENTRIFUGO_API"].rstrip("/") + "/" + method,
        data=json.dumps(params).encode(),
        headers={"Content-Type": "application/json", "X-API-Key": peer["CENTRIFUGO_API_KEY"]})
    with urllib.request.urlopen(req, timeout=60) as r:
        body = json.loads(r.read())
    if "error" in body:
        raise RuntimeError("%s: %s" % (method, body["error"]))
    return body.get("result", {})


class Driver:
    def __init__(self, name, path):
        self.name = name
        self.path = path

    def start(self, mode, peer, channel, arg, env):
        return subprocess.Popen(
            [self.path, mode, peer["CENTRIFUGO_URL"], peer["CENTRIFUGO_HMAC_KEY"], channel, arg],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def finish(proc, what):
    """Waits for the driver; its output as a dict, and its rusage."""
    out = proc.stdout.read().decode()
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s: driver failed with status %d" % (what, proc.returncode))
    fields = {}
    for word in out.split():
        key, _, value = word.partition("=")
        if value:
            fields[key] = int(value)
    return fields, ru


def channel_name():
    return "bench" + secrets.token_hex(8)


def run_once(driver, peer, env, report):
    started = time.monotonic_ns()
    proc = driver.start("once", peer, channel_name(), report, env)
    fields, ru = finish(proc, driver.name + " once")
    return {
        "ack_ms": (fields["ack"] - started) / 1e6,
        "cpu_ms": (ru.ru_utime + ru.ru_stime) * 1e3,
        "rss_kib": fields["hwm_kib"],
    }


def run_idle(drivers, peer, env, seconds):
    procs = [d.start("idle", peer, channel_name(), str(seconds), env) for d in drivers]
    return [finish(p, d.name + " idle")[0]["cpu_ns"] / 1e6 for d, p in zip(drivers, procs)]


def run_burst(driver, peer, env, count):
    channel = channel_name()
    proc = driver.start("burst", peer, channel, str(count), env)
    line = proc.stdout.readline().decode().strip()
    if line != "ready":
        proc.kill()
        sys.exit("%s burst: driver did not get ready" % driver.name)
    commands = [{"publish": {"channel": channel, "data": {"n": i}}} for i in range(count)]
    api(peer, "batch", {"commands": commands})
    fields, _ = finish(proc, driver.name + " burst")
    return {"cpu_ms": fields["cpu_ns"] / 1e6, "csw": fields["csw"]}


def stripped_size(path):
    with tempfile.NamedTemporaryFile() as f:
        subprocess.run(["strip", "-o", f.name, path], check=True)
        return os.path.getsize(f.name)


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("ours")
    ap.add_argument("go")
    ap.add_argument("ws_peer")
    ap.add_argument("wss_peer")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--idle-rounds", type=int, default=3)
    ap.add_argument("--idle-seconds", type=int, default=20)
    ap.add_argument("--burst-rounds", type=int, default=5)
    ap.add_argument("--burst", type=int, default=10000)
    a = ap.parse_args()

    drivers = [Driver("ours", a.ours), Driver("go", a.go)]
    ws_peer, wss_peer = read_env(a.ws_peer), read_env(a.wss_peer)
    scratch = tempfile.mkdtemp(prefix="bench-side-")
    try:
        empty_dir = os.path.join(scratch, "no-certs")
        os.mkdir(empty_dir)
        bundle = os.path.join(scratch, "bundle.pem")
        with open(bundle, "wb") as out:
            for part in (SYSTEM_BUNDLE, wss_peer["CENTRIFUGO_CA"]):
                with open(part, "rb") as f:
                    out.write(f.read().rstrip(b"\n") + b"\n")
        # The system's hashed directory as a node has it, with the test CA
        # added under its own hash: only the hash names, so that a client that
        # reads every file of the directory reads each certificate once.
        hashed = os.path.join(scratch, "hashed")
        os.mkdir(hashed)
        for name in os.listdir(SYSTEM_DIR):
            if HASH_NAME.match(name):
                os.symlink(os.path.realpath(os.path.join(SYSTEM_DIR, name)),
                           os.path.join(hashed, name))
        ca_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", wss_peer["CENTRIFUGO_CA"]],
                                 check=True, capture_output=True, text=True).stdout.strip()
        n = 0
        while os.path.lexists(os.path.join(hashed, "%s.%d" % (ca_hash, n))):
            n += 1
        os.symlink(wss_peer["CENTRIFUGO_CA"], os.path.join(hashed, "%s.%d" % (ca_hash, n)))
        base = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        base.pop("SSL_CERT_FILE", None)
        base.pop("SSL_CERT_DIR", None)
        # Trust exactly what each case says: the directory setting names an empty one.
        test_ca = dict(base, SSL_CERT_FILE=wss_peer["CENTRIFUGO_CA"], SSL_CERT_DIR=empty_dir)
        system = dict(base, SSL_CERT_FILE=bundle, SSL_CERT_DIR=empty_dir)
        system_dir = dict(base, SSL_CERT_FILE=os.path.join(empty_dir, "none.pem"), SSL_CERT_DIR=hashed)
        # The last case shows the link's own cost over ws, whatever the trust
        # store costs a client that loads it for every scheme.
        transports = [("ws", ws_peer, base), ("wss, test CA", wss_peer, test_ca),
                      ("wss, system bundle + test CA", wss_peer, system),
                      ("wss, system hashed directory + test CA", wss_peer, system_dir),
                      ("ws, trust store = test CA", ws_peer, test_ca)]
        report = report_text()
        rounds = {"once": {t[0]: {d.name: [] for d in drivers} for t in transports},
                  "idle": {d.name: [] for d in drivers},
                  "burst": {d.name: [] for d in drivers}}

        for i in range(a.rounds):
            order = drivers if i % 2 == 0 else drivers[::-1]
            for name, peer, env in transports:
                for d in order:
                    rounds["once"][name][d.name].append(run_once(d, peer, env, report))
            print("once: round %d of %d" % (i + 1, a.rounds), file=sys.stderr)
        for i in range(a.burst_rounds):
            order = drivers if i % 2 == 0 else drivers[::-1]
            for d in order:
                rounds["burst"][d.name].append(run_burst(d, wss_peer, test_ca, a.burst))
            print("burst: round %d of %d" % (i + 1, a.burst_rounds), file=sys.stderr)
        for i in range(a.idle_rounds):
            cpu = run_idle(drivers, wss_peer, test_ca, a.idle_seconds)
            for d, ms in zip(drivers, cpu):
                rounds["idle"][d.name].append(ms)
            print("idle: round %d of %d" % (i + 1, a.idle_rounds), file=sys.stderr)
        sizes = {d.name: stripped_size(d.path) for d in drivers}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    rows = []

    def row(label, values, fmt):
        s = {name: summary(v) for name, v in values.items()}
        ratio = s["ours"]["median"] / s["go"]["median"] if s["go"]["median"] else float("nan")
        cell = lambda x: "%s (%s–%s)" % (fmt(x["median"]), fmt(x["min"]), fmt(x["max"]))
        rows.append({"figure": label, "go": s["go"], "ours": s["ours"], "ratio": ratio})
        print("| %s | %s | %s | %.2f |" % (label, cell(s["go"]), cell(s["ours"]), ratio))

    ms = lambda x: "%.1f ms" % x
    mib = lambda x: "%.1f MiB" % (x / 1024)
    print("| figure (median, min–max) | Go client | ours | ours/Go |")
    print("|---|---:|---:|---:|")
    for name, _, _ in transports:
        row("exec → acknowledged publish, " + name,
            {d: [r["ack_ms"] for r in v] for d, v in rounds["once"][name].items()}, ms)
    for name, _, _ in transports:
        row("CPU of the whole run, " + name,
            {d: [r["cpu_ms"] for r in v] for d, v in rounds["once"][name].items()}, ms)
    for name, _, _ in transports:
        row("peak RSS, " + name,
            {d: [r["rss_kib"] for r in v] for d, v in rounds["once"][name].items()}, mib)
    row("CPU while idle %d s on an open link" % a.idle_seconds, rounds["idle"], ms)
    row("%d publications pushed: client CPU" % a.burst,
        {d: [r["cpu_ms"] for r in v] for d, v in rounds["burst"].items()}, ms)
    row("%d publications pushed: context switches" % a.burst,
        {d: [r["csw"] for r in v] for d, v in rounds["burst"].items()}, lambda x: "%d" % x)
    print("| stripped static executable of the driver | %.1f MB | %.1f MB | %.2f |"
          % (sizes["go"] / 1e6, sizes["ours"] / 1e6, sizes["ours"] / sizes["go"]))
    with open(a.out, "w") as f:
        json.dump({"rounds": rounds, "rows": rows, "sizes": sizes}, f, indent=1)


if __name__ == "__main__":
    main()
