"""enrolment.py PEER_ENV [--wait-scale S] [--runs N]

One complete enrolment of the built agent in the sandbox at short waits (by
default the end-to-end suites' scale, 0.05: 1 s, 1 s and 0.5 s; at 0 the run
waits for nothing but the work itself), against the running test peer and the
engine stand-in, with the agent under peak_rss.py. Prints one line per run:
the agent's own peak resident set and wall time (from peak_rss.py), and the
wall time of the whole sandboxed run (sandbox set-up included); with more than
one run, then the medians with min-max. Fails unless every run ends with
status 0 after sending all six reports."""

import argparse
import statistics

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness as h  # noqa: E402

REPORTS = ["IP_ADDRESS", "COMPUTE_TYPE", "SERVER_INFO", "GPU", "CUDA", "DOCKER"]


def one_run(peer, root, tls, wait_scale):
    token = h.new_token()
    scratch = os.path.join(root, "run-" + token)
    cmd, env = h.agent_command(peer, token, scratch, tls, args=("", "127.0.0.1"),
                               wait_scale=wait_scale)
    figures = os.path.join(scratch, "peak.json")
    exe = cmd.index("--") + 5  # after: -- /bin/sh -c SCRIPT WORKDIR
    cmd[exe:exe] = [sys.executable, os.path.join(HERE, "peak_rss.py"), figures]
    started = time.monotonic()
    p = subprocess.run(cmd, input=b"2\n", env=env, capture_output=True, timeout=120)
    sandboxed = time.monotonic() - started
    kinds = [m.get("type") for m in peer.history(token)]
    if p.returncode != 0 or kinds != REPORTS:
        sys.exit("enrolment: incomplete run (status %d, reports %s)\n%s"
                 % (p.returncode, kinds, p.stderr.decode(errors="replace")))
    with open(figures) as f:
        agent = json.load(f)
    shutil.rmtree(scratch, ignore_errors=True)
    return agent, sandboxed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("peer_env")
    ap.add_argument("--wait-scale", default="0.05")
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    peer = h.Peer(a.peer_env)
    root = tempfile.mkdtemp(prefix="agent-bench-")
    try:
        tls_dir = os.path.join(root, "tls")
        tls = h.make_engine_tls(tls_dir, "127.0.0.1")
        runs = []
        # Another run (a test suite, say) may hold port 4243 for a while.
        with h.Engine(tls_dir, bind_wait=300):
            for _ in range(a.runs):
                agent, sandboxed = one_run(peer, root, tls, a.wait_scale)
                rss, wall = agent["vmhwm_kib"], agent["wall_s"]
                own = agent["cpu_s"] - agent["children_cpu_s"]
                runs.append((rss, wall, sandboxed, own, agent["children_cpu_s"]))
                print("agent peak RSS %d KiB (%.1f MiB), agent wall %.1f ms, sandboxed run %.1f ms; "
                      "CPU: agent %.1f ms, the commands it ran %.0f ms"
                      % (rss, rss / 1024, wall * 1e3, sandboxed * 1e3, own * 1e3,
                         agent["children_cpu_s"] * 1e3), flush=True)
        if len(runs) > 1:
            cell = lambda v: "%.1f ms (%.1f–%.1f)" % (statistics.median(v) * 1e3, min(v) * 1e3,
                                                      max(v) * 1e3)
            print("medians of %d runs at wait scale %s: agent wall %s, sandboxed run %s, "
                  "agent CPU %s, CPU of the commands it ran %s, agent peak RSS %.1f MiB"
                  % (len(runs), a.wait_scale, cell([r[1] for r in runs]), cell([r[2] for r in runs]),
                     cell([r[3] for r in runs]), cell([r[4] for r in runs]),
                     statistics.median([r[0] for r in runs]) / 1024))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
