#!/usr/bin/env python3
"""Runs every case of netcases.py with the agent (and, when given, an earlier
agent) and with a Go program using Go's pure resolver, and prints a Markdown
table of outcomes and times. Needs root; makes its own namespaces:

  tests/network/compare_with_go.py [--before DIR_WITH_AN_OLD_AGENT]

The Go program is built from tests/network/go_dial (standard library only)."""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def last_line(run):
    lines = [l for l in run.stderr.strip().splitlines() if not l.startswith("elapsed ")]
    return " ".join(lines[-1:])


def outcome(run, fatal_prefix="Error initializing Centrifugo client: "):
    if run.returncode == 0 and "Connected" in run.plain_messages():
        return "connected"
    for line in run.plain_messages():
        if line.startswith(fatal_prefix):
            return line[len(fatal_prefix):]
    if run.returncode == 134 or run.returncode == -6:
        return "abort (status 134): " + last_line(run)
    return "status %d: %s" % (run.returncode, last_line(run))


def cell(text, seconds):
    text = text.replace("|", "\\|")
    if len(text) > 90:
        text = text[:87] + "..."
    return "%.1f s, %s" % (seconds, text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="a directory holding an earlier build's agent")
    ap.add_argument("--inside", action="store_true")
    args = ap.parse_args()
    if not args.inside:
        cmd = ["unshare", "--mount", "--net", "--propagation", "private", "--", sys.executable, "-B",
               os.path.abspath(__file__), "--inside"]
        if args.before:
            cmd += ["--before", os.path.abspath(args.before)]
        return subprocess.run(cmd).returncode

    sys.path.insert(0, HERE)
    import netcases
    h = netcases.h
    go = os.path.join(tempfile.mkdtemp(prefix="go-dial-"), "go_dial")
    subprocess.run(["go", "build", "-o", go, "."], cwd=os.path.join(HERE, "go_dial"), check=True,
                   env=dict(os.environ, CGO_ENABLED="0", GOFLAGS="-mod=mod"))
    no_clone3 = os.path.join(h.BUILD, "tests", "network", "no_clone3")
    net = netcases.Network()
    builds = [("after", h.BUILD)] + ([("before", args.before)] if args.before else [])
    try:
        header = "| case | " + " | ".join("agent, %s" % b for b, _ in builds) + " | Go, pure resolver |"
        print(header)
        print("|" + "---|" * (len(builds) + 2))
        for case in netcases.cases(no_clone3 if os.path.exists(no_clone3) else None):
            cells = []
            for _, build in builds:
                h.BUILD = build
                run, seconds = net.run(case)
                cells.append(cell(outcome(run), seconds))
            h.BUILD = builds[0][1]
            if case.wrap:
                cells.append("(not run)")
            else:
                case.env.setdefault("GODEBUG", "netdns=go")
                run, seconds = net.run(case, program=go, args=[net.endpoint(case)])
                words = run.stdout.strip().split(" ", 2)
                text = "connected" if words and words[0] == "connected" else (words[2] if len(words) > 2 else run.stderr)
                cells.append(cell(text, float(words[1]) if len(words) > 1 else seconds))
            print("| %s | %s |" % (case.name, " | ".join(cells)), flush=True)
    finally:
        net.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
