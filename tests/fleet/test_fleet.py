"""A fleet on a clustered realtime server.

Two realtime nodes share one Redis (the engine: broker, history, presence),
as real platforms run the server past one machine. The platform simulator
watches sample worker channels on node 1; 200 registration phases run at once
on node 2 through the agent's own link code (fleet_driver). Every IP_ADDRESS
and COMPUTE_TYPE the server acknowledged must be in the history as seen from
both nodes. Then a second batch starts and node 2 is restarted while it is
under way: every link must end, each as its state says, and nothing it was
told had arrived may be missing.

Figures (links, losses, time to the acknowledged publish) are printed and
written to <build>/fleet/figures.json; they are reported, never asserted."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402

PEER = os.path.join(harness.SOURCE, "tests", "peer")
DRIVER = os.environ.get("FLEET_DRIVER", os.path.join(harness.BUILD, "tests", "fleet", "fleet_driver"))
LINKS = int(os.environ.get("FLEET_LINKS", "200"))
# Far beyond every limit of a link (three 5 s waits per publish): a driver
# still running then has a link that hangs.
DRIVER_HANG = 300


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """Redis and two realtime nodes started from a scratch directory."""

    def __init__(self, root):
        self.root = root
        os.makedirs(os.path.join(root, "redis"), exist_ok=True)
        port = free_port()
        self.redis = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
             "--dir", os.path.join(root, "redis"), "--logfile", os.path.join(root, "redis", "redis.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.redis_url = "redis://127.0.0.1:%d" % port
        try:
            self._wait_redis(port)
            self.node1 = self._start("node1")
            self.node2 = self._start("node2", share=True)
        except BaseException:
            self.stop()
            raise
        self.node2_ports = "%s %s" % (self.node2.url.split(":")[2].split("/")[0],
                                      self.node2.env["CENTRIFUGO_API"].split(":")[2].split("/")[0])

    def _wait_redis(self, port):
        for _ in range(200):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    s.sendall(b"PING\r\n")
                    if s.recv(16).startswith(b"+PONG"):
                        return
            except OSError:
                pass
            if self.redis.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("redis-server did not start; see %s/redis/redis.log" % self.root)

    def _start(self, name, share=False, ports=None):
        env = dict(os.environ, PEER_REDIS=self.redis_url)
        if share:
            env["PEER_SHARE"] = os.path.join(self.root, "node1")
        if ports:
            env["PEER_PORTS"] = ports
        directory = os.path.join(self.root, name)
        subprocess.run([os.path.join(PEER, "start-centrifugo"), directory], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        return harness.Peer(os.path.join(directory, "env"))

    def restart_node2(self):
        subprocess.run([os.path.join(PEER, "stop-centrifugo"), os.path.join(self.root, "node2")], check=True)
        self.node2 = self._start("node2", share=True, ports=self.node2_ports)

    def stop(self):
        for name in ("node1", "node2"):
            subprocess.run([os.path.join(PEER, "stop-centrifugo"), os.path.join(self.root, name)])
        if self.redis.poll() is None:
            self.redis.terminate()
        self.redis.wait(timeout=10)


def percentile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return round(ordered[min(len(ordered) - 1, int(q * len(ordered)))], 1)


class Batch:
    """One run of fleet_driver against node 2; its links' lines as they end."""

    def __init__(self, cluster, prefix, scratch, ramp_ms, pause_ms, mark_after=0, on_mark=None):
        self.lines = []
        self.marked_at = None
        marked = None
        args = [DRIVER, str(LINKS), prefix, str(ramp_ms), str(pause_ms), str(mark_after)]
        env = dict(os.environ, AGENT_REALTIME_ENDPOINT=cluster.node2.url,
                   AGENT_TOKEN_SIGNING_KEY=cluster.node2.key, SSL_CERT_FILE=cluster.node2.ca)
        with open(os.path.join(scratch, prefix + ".log"), "wb") as log:
            proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=log)
            timer = threading.Timer(DRIVER_HANG, proc.kill)
            timer.start()
            try:
                for raw in proc.stdout:
                    line = json.loads(raw)
                    if line.get("event") == "mark":
                        self.marked_at = len(self.lines)
                        # Off the reading thread: the links go on writing their lines.
                        if on_mark:
                            marked = threading.Thread(target=on_mark)
                            marked.start()
                    else:
                        self.lines.append(line)
                self.status = proc.wait()
            finally:
                timer.cancel()
                if marked:
                    marked.join()
        self.hung = sorted(set(range(LINKS)) - {l["link"] for l in self.lines})
        with open(os.path.join(scratch, prefix + ".jsonl"), "w") as f:
            f.writelines(json.dumps(l) + "\n" for l in self.lines)

    def acknowledged(self):
        return [(l["channel"], p) for l in self.lines for p in l.get("publishes", []) if "error" not in p]

    def failed_publishes(self):
        return [(l["channel"], p) for l in self.lines for p in l.get("publishes", []) if "error" in p]


class FleetTest(unittest.TestCase):
    figures = {}

    @classmethod
    def setUpClass(cls):
        cls.scratch = os.path.join(harness.BUILD, "fleet")
        shutil.rmtree(cls.scratch, ignore_errors=True)
        os.makedirs(cls.scratch)
        cls.cluster = Cluster(cls.scratch)
        cls.run_id = uuid.uuid4().hex[:8]

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        with open(os.path.join(cls.scratch, "figures.json"), "w") as f:
            json.dump(cls.figures, f, indent=2)
        print("\nfleet figures: " + json.dumps(cls.figures, indent=2))

    def missing_from_history(self, publishes):
        """The publishes absent from the history of either node, with the node's name."""
        missing = []
        by_channel = {}
        for channel, p in publishes:
            by_channel.setdefault(channel, []).append(json.loads(p["text"]))
        for name, node in (("node 1", self.cluster.node1), ("node 2", self.cluster.node2)):
            for channel, sent in by_channel.items():
                history = node.history(channel)
                missing += [(name, channel, s) for s in sent if s not in history]
        return missing

    def delivered(self, publishes):
        """How many of the publishes are in the history (node 1's view)."""
        node = self.cluster.node1
        histories = {channel: node.history(channel) for channel, _ in publishes}
        return sum(json.loads(p["text"]) in histories[channel] for channel, p in publishes)

    def duplicated(self, batch):
        """Reports that are in a channel's history more than once (node 1's view)."""
        node = self.cluster.node1
        count = 0
        for l in batch.lines:
            history = node.history(l["channel"]) if l.get("publishes") else []
            count += sum(history.count(json.loads(p["text"])) > 1 for p in l.get("publishes", []))
        return count

    def record(self, name, batch, lost, **extra):
        acked = [p["ms"] for _, p in batch.acknowledged()]
        ends, errors = {}, {}
        for l in batch.lines:
            ends[l["end"]] = ends.get(l["end"], 0) + 1
            for e in [l.get("error")] + [p["kind"] + ": " + p["error"] for p in l.get("publishes", [])
                                         if "error" in p]:
                if e:
                    e = re.sub(r"127\.0\.0\.1:\d+", "<node 2>", e)
                    errors[e] = errors.get(e, 0) + 1
        self.figures[name] = dict(
            links=LINKS, ended=len(batch.lines), hung=len(batch.hung), ends=ends,
            errors=errors, acknowledged_publishes=len(acked), failed_publishes=len(batch.failed_publishes()),
            lost=len(lost), duplicated=self.duplicated(batch),
            publish_ms_p50=percentile(acked, 0.50), publish_ms_p99=percentile(acked, 0.99),
            publish_ms_max=round(max(acked), 1) if acked else None,
            dial_ms_p99=percentile([l["dial_ms"] for l in batch.lines if "dial_ms" in l], 0.99),
            **extra)

    def test_1_all_at_once(self):
        prefix = "fleet%sa" % self.run_id
        # The platform watches a sample of the channels on node 1.
        sample = sorted({0, LINKS // 2, LINKS - 1})
        sims = [harness.PlatformSim(self.cluster.node1, prefix + str(i), "--until", "COMPUTE_TYPE",
                                    "--timeout", str(DRIVER_HANG)) for i in sample]
        # Started within 1 s and 3 s between their publishes: all 200 links are up
        # at once, while the openings (1 s limit each) do not all queue behind
        # one another on a small machine.
        batch = Batch(self.cluster, prefix, self.scratch, ramp_ms=1000, pause_ms=3000)
        views = [sim.wait(timeout=DRIVER_HANG) for sim in sims]
        lost = self.missing_from_history(batch.acknowledged())
        self.record("all at once", batch, lost, platform_sample=len(sample))

        self.assertEqual(batch.status, 0)
        self.assertEqual(batch.hung, [], "links that never ended")
        self.assertEqual([l for l in batch.lines if l["end"] != "done"], [],
                         "every registration phase completes")
        self.assertEqual(len(batch.acknowledged()), 2 * LINKS)
        self.assertEqual(lost, [], "acknowledged but not in the history")
        for i, view in zip(sample, views):
            self.assertIn("IP_ADDRESS", view, "platform on node 1, channel %d" % i)
            self.assertIn("COMPUTE_TYPE", view, "platform on node 1, channel %d" % i)

    def test_2_node_restarts_mid_batch(self):
        prefix = "fleet%sb" % self.run_id
        restart = {}

        def restart_node2():
            t = time.monotonic()
            self.cluster.restart_node2()
            restart["seconds"] = round(time.monotonic() - t, 1)

        # Links start over 8 s and wait 2 s between their publishes; node 2 goes
        # down and comes back once a quarter of them have their IP_ADDRESS
        # acknowledged. Links are then in every state: waiting between their
        # publishes, publishing, dialling while the node is down, starting after
        # it is back.
        batch = Batch(self.cluster, prefix, self.scratch, on_mark=restart_node2, ramp_ms=8000,
                      pause_ms=2000, mark_after=LINKS // 4)
        acked = batch.acknowledged()
        lost = self.missing_from_history(acked)
        # A publish that failed may still have reached the server before the link
        # went down: counted, never a loss.
        landed = self.delivered(batch.failed_publishes())
        self.record("node 2 restarted mid-batch", batch, lost, restart_seconds=restart.get("seconds"),
                    failed_but_delivered=landed)

        self.assertEqual(batch.status, 0)
        self.assertIsNotNone(batch.marked_at, "the restart happened during the batch")
        self.assertEqual(batch.hung, [], "links that never ended")
        self.assertEqual(lost, [], "acknowledged but not in the history")
        for line in batch.lines:
            # Each link ends as its state says: a complete phase, or the step
            # that failed with the error it was given.
            if line["end"] == "done":
                self.assertEqual(len(line["publishes"]), 2, line)
                continue
            self.assertIn(line["end"], ("dial failed", "subscription failed", "IP_ADDRESS failed",
                                        "unsubscribe failed", "disconnect failed"), line)
            self.assertTrue(line.get("error") or any("error" in p for p in line.get("publishes", [])), line)
        # The restart is survived: links that were under way finish on the new node.
        self.assertTrue(any(l["end"] == "done" for l in batch.lines[batch.marked_at:]))


if __name__ == "__main__":
    unittest.main()
