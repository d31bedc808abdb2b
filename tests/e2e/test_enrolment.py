"""End to end: the built agent, named agent__<token>, enrols a node in the
sandbox against the real realtime server. The engine stand-in answers on
127.0.0.1:4243, the stub nvidia-smi, driver library and proc files describe one
A10 node, and the platform's side is read back from the channel's history or
played by the platform simulator."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness as h

ADDRESS = "127.0.0.1"
CLOSING_2 = ["Environment installed successfully!", "Installing app - please wait ..."]
CLOSING_1 = ["Environment installed successfully, please visit the website and follow the next steps"]
PORT_LINE = "Please open port 4243 on the website where you purchased the server."


class Enrolment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = h.Peer(os.environ.get("PEER_ENV"))
        cls.root = tempfile.mkdtemp(prefix="agent-e2e-")
        cls.tls_dir = os.path.join(cls.root, "tls")
        cls.tls = h.make_engine_tls(cls.tls_dir, ADDRESS)
        # The runs are an ordinary user's with sudo, as nobody.
        os.chmod(cls.root, 0o755)
        h.give_to_nobody(cls.tls_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_agent(self, engine_status=200, sim=(), **kw):
        """Runs the agent with the node address as argument 2; returns (run, history, sim output)."""
        token = h.new_token()
        scratch = tempfile.mkdtemp(dir=self.root)
        kw.setdefault("args", ("", ADDRESS))
        kw.setdefault("unprivileged", True)
        if sim:
            # The simulator's answer has to arrive within the run's wait.
            kw.setdefault("wait_scale", "0.05")
        simulator = h.PlatformSim(self.peer, token, *sim) if sim else None
        try:
            if engine_status is None:
                run = h.run_agent(self.peer, token, scratch, self.tls, **kw)
            else:
                with h.Engine(self.tls_dir, status=engine_status):
                    run = h.run_agent(self.peer, token, scratch, self.tls, **kw)
        finally:
            sim_out = simulator.stop() if simulator else ""
        history = [m for m in self.peer.history(token) if m.get("type") not in ("CONFIRM_RESET", "COMPUTE_EXISTED")]
        return run, history, sim_out

    def kinds(self, history):
        return [m["type"] for m in history]

    def test_normal_run(self):
        run, history, _ = self.run_agent()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.kinds(history), h.REPORTS)
        ip, compute, server, gpu, cuda, docker = history
        self.assertEqual(ip, {"action": "", "type": "IP_ADDRESS", "data": ADDRESS})
        self.assertEqual(compute, {"action": "", "type": "COMPUTE_TYPE", "data": "2", "verify": 2})
        info = server["data"][0]
        self.assertEqual(list(info), ["name", "cpu", "ram", "storage", "diskType", "os", "serial_number", "ip"])
        self.assertEqual(info["cpu"], "Intel(R) Core(TM) i5-8279U CPU @ 2.40GHz")
        self.assertEqual(info["ip"], ADDRESS)
        self.assertEqual(info["serial_number"], "123")
        self.assertEqual(info["ram"], str(4042048 * 1024))  # MemTotal of the node's meminfo, in bytes
        self.assertTrue(info["storage"].isdigit())  # the file system the run works in
        self.assertEqual(server["verify"], "2")
        self.assertEqual(len(gpu["data"]), 1)
        self.assertEqual(gpu["data"][0]["name"], "NVIDIA A10")
        self.assertEqual(gpu["data"][0]["serialno"], "1325221009692")
        self.assertEqual(gpu["verify"], 2)
        self.assertEqual(len(cuda["data"]), 1)
        self.assertEqual(cuda["data"][0]["name"], "NVIDIA A10")
        self.assertEqual(cuda["verify"], "2")
        self.assertEqual(docker, {"action": "", "type": "DOCKER", "data": [{"status": "ok"}], "verify": "2"})

        self.assertEqual(run.stdout.splitlines(), [
            "verify type: 2", "",
            "Please select a compute type (1: model-training, 2: storage, 3: labeling-tool): "
            "You have selected storage.",
            "Selected compute type: 2"])
        # The whole leveled log: a normal run's lines and no other.
        logs = run.log_messages()
        token = logs[0].split(" ", 1)[1]
        self.assertEqual(logs[:6] + logs[7:], [
            "token_worker " + token, "ip_address: " + ADDRESS, "tokenWorker: " + token, "osType: ubuntu",
            "installing docker ...", "IP address: " + ADDRESS, "\nDOCKER"] + CLOSING_2, run.stderr)
        self.assertTrue(logs[6].startswith('{"action":"","type":"SERVER_INFO"'), logs[6])
        self.assertTrue(logs[6].endswith(', "verify": 2}\n'))
        self.assertEqual(run.link_lines(token), h.two_links(token))
        # The installer ran, in the sandbox, as a whole.
        self.assertTrue(os.path.exists(os.path.join(run.scratch, "work", "install-system.sh")))
        self.assertTrue(any(c.startswith("apt-get") for c in run.commands()))
        # The host state, written with root's rights though the agent had none.
        state = os.path.join(run.scratch, "root", "var", "lib", "gpu-node-agent")
        with open(os.path.join(state, "state.json")) as f:
            self.assertEqual([r["outcome"] for r in json.load(f)["runs"]], ["installed"])
        self.assertTrue(os.path.isfile(os.path.join(state, "backup", "first", "etc", "fstab")))
        uninstaller = os.path.join(run.scratch, "root", "usr", "local", "sbin", "gpu-node-agent-uninstall")
        self.assertEqual(os.stat(uninstaller).st_uid, 0)
        with open(os.path.join(run.scratch, "work", "agent-result.json")) as f:
            self.assertEqual(json.load(f)["host_state_errors"], [])

    def test_material_a_root_run_made(self):
        # An earlier root run made the engine TLS files root's alone (0600 in a
        # 0700 directory); an ordinary user's run checks the port with them all
        # the same, read for it through sudo.
        tls_dir = os.path.join(tempfile.mkdtemp(dir=self.root), "tls")
        tls = h.make_engine_tls(tls_dir, ADDRESS)
        os.chmod(tls_dir, 0o700)
        for name in os.listdir(tls_dir):
            os.chmod(os.path.join(tls_dir, name), 0o600)
        token = h.new_token()
        scratch = tempfile.mkdtemp(dir=self.root)
        with h.Engine(tls_dir):
            run = h.run_agent(self.peer, token, scratch, tls, args=("", ADDRESS), unprivileged=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([m["type"] for m in self.peer.history(token)], h.REPORTS)
        self.assertEqual(os.stat(os.path.join(tls_dir, "client-key.pem")).st_uid, 0)

    def test_reset_confirmed_during_registration(self):
        run, history, sim = self.run_agent(sim=("--confirm-reset-on", "IP_ADDRESS"), stdin="")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "verify type: 1\n")
        self.assertEqual(self.kinds(history), h.reports_without("COMPUTE_TYPE"))
        self.assertEqual([m["verify"] for m in history[1:]], ["1", 1, "1", "1"])
        self.assertEqual(run.log_messages()[-2:], ["\nDOCKER"] + CLOSING_1)
        self.assertIn("answered", sim)

    def test_compute_type_existed(self):
        run, history, _ = self.run_agent(sim=("--compute-existed-on", "IP_ADDRESS"), stdin="")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "verify type: 2\n")
        self.assertEqual(self.kinds(history), h.reports_without("COMPUTE_TYPE"))

    def test_input_ends_at_the_question(self):
        run, history, _ = self.run_agent(stdin="")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.plain_messages()[-1], "Error reading input: EOF")
        self.assertEqual(self.kinds(history), ["IP_ADDRESS"])

    def test_answers_piped_in_one_block(self):
        run, history, _ = self.run_agent(stdin="x\n2\n")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("Invalid selection. Please enter 1, 2, or 3.", run.stdout)
        self.assertEqual(history[1]["data"], "2")

    def test_node_without_gpu_or_cuda(self):
        empty = tempfile.mkdtemp(dir=self.root)
        run, history, _ = self.run_agent(extra_env={"STUB_NVIDIA_DIR": empty, "STUB_CUDA_CONFIG": ""})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.kinds(history), h.reports_without("CUDA"))
        placeholder = history[3]["data"]
        self.assertEqual(placeholder, [{"id": 0, "name": "", "uuid": "", "power_consumption": "", "memory": "",
                                        "serialno": "", "power_usage": "", "memory_usage": ""}])

    def test_lost_report_is_named_and_the_run_goes_on(self):
        # 300 GPUs make a GPU message past the server's 64 KiB frame limit: the
        # server drops the link, the report is lost, and a line says so.
        nvidia = os.path.join(self.root, "nvidia-300")
        shutil.copytree(os.path.join(h.NODE, "nvidia"), nvidia)
        with open(os.path.join(nvidia, "L.txt"), "w") as f:
            for i in range(300):
                f.write("GPU %d: NVIDIA A10 %s (UUID: GPU-14705cc6-2e5b-ae28-e00a-%012d)\n" % (i, "x" * 200, i))
        run, history, _ = self.run_agent(extra_env={"STUB_NVIDIA_DIR": nvidia})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("GPU", self.kinds(history))
        lost = [m for m in run.log_messages() if m.startswith("Failed to publish GPU message: ")]
        self.assertEqual(len(lost), 1, run.stderr)
        self.assertEqual(run.log_messages()[-2:], CLOSING_2)

    def test_closed_standard_input_reads_as_its_end(self):
        # Started with descriptor 0 closed (as some service managers do), the
        # question must not read whatever the agent opened first in its place.
        token = h.new_token()
        scratch = tempfile.mkdtemp(dir=self.root)
        cmd, env = h.agent_command(self.peer, token, scratch, self.tls, args=("", ADDRESS))
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                           preexec_fn=lambda: os.close(0))
        run = h.AgentRun(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"), scratch)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.plain_messages()[-1], "Error reading input: EOF")
        self.assertEqual(self.kinds(self.peer.history(token)), ["IP_ADDRESS"])

    def test_orderly_ends_before_installing(self):
        for os_release, line in ((os.path.join(h.NODE, "os-release-arch.txt"), "Unsupported OS"),
                                 ("none", "open /etc/os-release: no such file or directory")):
            with self.subTest(os_release=os_release):
                run, history, _ = self.run_agent(os_release=os_release, engine_status=None)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.splitlines()[-1], line)
                self.assertEqual(self.kinds(history), ["IP_ADDRESS", "COMPUTE_TYPE"])
                self.assertFalse(any(c.startswith("apt-get") for c in run.commands()))

    def test_engine_port_failures(self):
        for status in (None, 500):
            with self.subTest(engine=status or "absent"):
                run, history, _ = self.run_agent(engine_status=status)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.plain_messages()[-1], PORT_LINE)
                self.assertEqual(self.kinds(history), ["IP_ADDRESS", "COMPUTE_TYPE", "Fail"])
                self.assertEqual(history[2], {"action": "", "type": "Fail", "data": PORT_LINE, "verify": "2"})

    def test_endpoint_given_by_host_name(self):
        # The static executable resolves names itself (files and DNS inside libc).
        url = self.peer.url.replace("127.0.0.1", "localhost")
        run, history, _ = self.run_agent(extra_env={"AGENT_REALTIME_ENDPOINT": url})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.kinds(history)[-1], "DOCKER")

    def test_other_distributions(self):
        for os_release, family, tool in (("debian-12.txt", "debian", "apt-get"),
                                         ("rocky-9.3.txt", "centos", "yum"),
                                         ("fedora-42.txt", "fedora", "dnf")):
            with self.subTest(os_release=os_release):
                run, history, _ = self.run_agent(os_release=os_release)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("osType: " + family, run.log_messages())
                self.assertEqual(self.kinds(history)[-1], "DOCKER")


if __name__ == "__main__":
    unittest.main()
