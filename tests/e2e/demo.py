"""One complete enrolment, shown as it happens: the operator's console on the
node (left marker "node") and what the platform receives (marker "platform").

Everything the agent would change on a real node happens inside the sandbox:
a private mount namespace over throw-away copies of /etc, /usr and /var, with
stub system commands. The realtime server is a local Centrifugo; the container
engine is a stand-in that answers on 127.0.0.1:4243."""

import os
import subprocess
import sys
import tempfile
import threading

import harness as h

NODE = "  node     | "
PLATFORM = "  platform | "


def pump(stream, prefix, lock):
    for raw in iter(stream.readline, b""):
        line = raw.decode(errors="replace").rstrip("\n").replace("[platform] ", "", 1)
        with lock:
            print(prefix + line, flush=True)


def main():
    peer = h.Peer(sys.argv[1])
    root = tempfile.mkdtemp(prefix="agent-demo-")
    token = "demo" + h.new_token()[1:9]
    tls_dir = os.path.join(root, "tls")
    tls = h.make_engine_tls(tls_dir, "127.0.0.1")
    # The operator is an ordinary user who may use sudo (here the user nobody
    # and the sandbox's sudo), so the engine TLS files must be readable to it.
    os.chmod(root, 0o755)
    h.give_to_nobody(tls_dir)
    lock = threading.Lock()

    print("The platform watches the worker channel %s." % token)
    sim_env = dict(os.environ, AGENT_REALTIME_ENDPOINT=peer.url, AGENT_TOKEN_SIGNING_KEY=peer.key,
                   SSL_CERT_FILE=peer.ca)
    sim = subprocess.Popen([os.path.join(h.BUILD, "platform-sim"), "--timeout", "300", token], env=sim_env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first = sim.stdout.readline().decode().rstrip("\n")
    print(PLATFORM + first.replace("[platform] ", ""), flush=True)
    threading.Thread(target=pump, args=(sim.stdout, PLATFORM, lock), daemon=True).start()

    scratch = os.path.join(root, "sandbox")
    cmd, env = h.agent_command(peer, token, scratch, tls, args=("", "127.0.0.1"), wait_scale="0.1",
                               unprivileged=True)
    print()
    print("The operator, an ordinary user who may use sudo, starts agent__%s on the node" % token)
    print("(Ubuntu 22.04, one NVIDIA A10), giving 127.0.0.1 as the node address so the engine")
    print("stand-in answers the port check, and answers the compute-type question with 2")
    print("(storage). Waits are shortened tenfold.")
    print()
    with h.Engine(tls_dir):
        agent = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        threads = [threading.Thread(target=pump, args=(agent.stdout, NODE, lock)),
                   threading.Thread(target=pump, args=(agent.stderr, NODE, lock))]
        for t in threads:
            t.start()
        agent.stdin.write(b"2\n")
        agent.stdin.close()
        status = agent.wait(timeout=300)
        for t in threads:
            t.join()
    try:
        sim.wait(timeout=10)
    except subprocess.TimeoutExpired:
        sim.terminate()
        sim.wait()

    run = h.AgentRun(status, "", "", scratch)
    commands = run.commands()
    print()
    print("The agent ended with exit status %d." % status)
    print("The platform received, in order: %s." % ", ".join(m["type"] for m in peer.history(token)))
    print("Inside the sandbox the installer ran %d system commands (stubs), the first ones:" % len(commands))
    for c in commands[:8]:
        print("    " + c)
    print("Files the run wrote over the system trees are in %s/root (throw-away)." % scratch)
    return status


if __name__ == "__main__":
    sys.exit(main())
