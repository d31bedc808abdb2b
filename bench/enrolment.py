"""enrolment.py PEER_ENV

One complete enrolment of the built agent in the sandbox at short waits (the
end-to-end suites' scale, 0.05: 1 s, 1 s and 0.5 s), against the running test
peer and the engine stand-in, with the agent under peak_rss.py. Prints one
line: the agent's own peak resident set and wall time (from peak_rss.py), and
the wall time of the whole sandboxed run. Fails unless the run ends with
status 0 after sending all six reports."""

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


def main():
    peer = h.Peer(sys.argv[1])
    root = tempfile.mkdtemp(prefix="agent-bench-")
    try:
        tls_dir = os.path.join(root, "tls")
        tls = h.make_engine_tls(tls_dir, "127.0.0.1")
        token = h.new_token()
        cmd, env = h.agent_command(peer, token, os.path.join(root, "run"), tls, args=("", "127.0.0.1"))
        figures = os.path.join(root, "peak.json")
        exe = cmd.index("--") + 5  # after: -- /bin/sh -c SCRIPT WORKDIR
        cmd[exe:exe] = [sys.executable, os.path.join(HERE, "peak_rss.py"), figures]
        # Another run (a test suite, say) may hold port 4243 for a while.
        with h.Engine(tls_dir, bind_wait=300):
            started = time.monotonic()
            p = subprocess.run(cmd, input=b"2\n", env=env, capture_output=True, timeout=120)
            sandboxed = time.monotonic() - started
        kinds = [m.get("type") for m in peer.history(token)]
        if p.returncode != 0 or kinds != REPORTS:
            sys.exit("enrolment: incomplete run (status %d, reports %s)\n%s"
                     % (p.returncode, kinds, p.stderr.decode(errors="replace")))
        with open(figures) as f:
            agent = json.load(f)
        print("agent peak RSS %d KiB (%.1f MiB), agent wall %.2f s, sandboxed run %.2f s"
              % (agent["vmhwm_kib"], agent["vmhwm_kib"] / 1024, agent["wall_s"], sandboxed))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
