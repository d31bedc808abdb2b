"""The apt-family installer, run by bash in the sandbox."""

import unittest

from sandbox import (FIXTURES, TLS_PATHS, SandboxTest, exec_start_args, firewall_commands, json_members,
                     os_release, unit_settings)

NVIDIA_KEY_URL = "https://nvidia.github.io/libnvidia-container/gpgkey"
NVIDIA_LIST_URL = "https://nvidia.github.io/libnvidia-container/stable/deb/nvidia-container-toolkit.list"
NVIDIA_KEYRING = "/etc/apt/keyrings/nvidia-container-toolkit.asc"
DOCKER_KEYRING = "/etc/apt/keyrings/docker.asc"
FSTAB = FIXTURES / "fstab" / "ubuntu-swapfile.txt"
# dpkg asks nothing on a node without a console: the file on disk is kept.
KEEP_CONFFILES = " -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"


def apt_commands(docker_tree=None, codename=None, containers="", images="", user="alice", again=False):
    """The commands one run records. With DOCKER_TREE the engine is installed
    from that tree; without it the engine answered and is emptied. AGAIN: an
    earlier run left /etc/fstab.bak and the firewall rules."""
    commands = [
        "sudo swapoff -a",
        "sudo install -m 0755 -d /etc/apt/keyrings",
        f"sudo curl -fsSL {NVIDIA_KEY_URL} -o {NVIDIA_KEYRING}",
        f"sudo chmod a+r {NVIDIA_KEYRING}",
        f"curl -fsSL {NVIDIA_LIST_URL}",
        "sudo tee /etc/apt/sources.list.d/nvidia-docker.list",
        "sudo apt-get update",
        "sudo apt-get install -y nvidia-container-toolkit" + KEEP_CONFFILES,
        *([] if again else ["sudo cp -p /etc/fstab /etc/fstab.bak"]),
        "sudo sed -i / swap / s/^/#/ /etc/fstab",
        "sudo apt-get install apt-transport-https ca-certificates curl -y" + KEEP_CONFFILES,
        "docker info",
    ]
    if docker_tree:
        commands += [
            "sudo install -m 0755 -d /etc/apt/keyrings",
            f"sudo curl -fsSL https://download.docker.com/linux/{docker_tree}/gpg -o {DOCKER_KEYRING}",
            f"sudo chmod a+r {DOCKER_KEYRING}",
            "sudo tee /etc/apt/sources.list.d/docker.list",
            "sudo apt-get update",
            "sudo apt-get install docker-ce docker-ce-cli containerd.io -y" + KEEP_CONFFILES,
        ]
    else:
        commands += [
            "docker ps -qa",
            f"docker rm -v -f {containers}".rstrip(),
            "docker image ls -a -q",
            f"docker rmi -f {images}".rstrip(),
            "docker network prune",
        ]
    commands += [
        "lspci",
        "sudo mkdir -p /etc/systemd/system/docker.service.d",
        "sudo mkdir -p /etc/docker",
        "sudo rm -f /etc/docker/daemon.json",
        "sudo tee /etc/docker/daemon.json",
        "sudo rm -f /lib/systemd/system/docker.service",
        "sudo rm -f /usr/lib/systemd/system/docker.service",
        "sudo tee /lib/systemd/system/docker.service",
        "sudo tee /usr/lib/systemd/system/docker.service",
        "sudo mkdir -p /etc/containerd",
        "sudo tee /etc/containerd/config.toml",
        f"sudo usermod -aG docker {user}",
        "sudo systemctl daemon-reload",
        "sudo systemctl restart docker",
        "sudo systemctl restart containerd",
        *firewall_commands(present=again),
        "swapoff -a",
    ]
    return commands


# (fixture, Docker tree, code name in the source entry)
HOSTS = [
    ("ubuntu-24.04", "ubuntu", "noble"),
    ("ubuntu-22.04", "ubuntu", "jammy"),
    ("ubuntu-18.04", "ubuntu", "bionic"),
    ("debian-12", "debian", "bookworm"),
    ("debian-11", "debian", "bullseye"),
]

UNIT = [
    ("Unit", "Description", "Docker Application Container Engine"),
    ("Unit", "Documentation", "https://docs.docker.com"),
    ("Unit", "After", "network-online.target firewalld.service containerd.service"),
    ("Unit", "Wants", "network-online.target"),
    ("Unit", "Requires", "docker.socket"),
    ("Unit", "Wants", "containerd.service"),
    ("Service", "Type", "notify"),
    ("Service", "ExecStart", None),  # compared argument by argument
    ("Service", "ExecReload", "/bin/kill -s HUP $MAINPID"),
    ("Service", "TimeoutSec", "0"),
    ("Service", "RestartSec", "2"),
    ("Service", "Restart", "always"),
    ("Service", "StartLimitBurst", "3"),
    ("Service", "StartLimitInterval", "60s"),
    ("Service", "LimitNOFILE", "infinity"),
    ("Service", "LimitNPROC", "infinity"),
    ("Service", "LimitCORE", "infinity"),
    ("Service", "TasksMax", "infinity"),
    ("Service", "Delegate", "yes"),
    ("Service", "KillMode", "process"),
    ("Service", "OOMScoreAdjust", "-500"),
    ("Install", "WantedBy", "multi-user.target"),
]


def engine_args(local_socket):
    return [
        "/usr/bin/dockerd",
        "--config-file=/etc/docker/daemon.json",
        "-H", "tcp://0.0.0.0:4243",
        "-H", local_socket,
        "--containerd=/run/containerd/containerd.sock",
        "--tlsverify",
        "--tlscacert=" + TLS_PATHS["@ENGINE_TLS_CA_CERT@"],
        "--tlscert=" + TLS_PATHS["@ENGINE_TLS_SERVER_CERT@"],
        "--tlskey=" + TLS_PATHS["@ENGINE_TLS_SERVER_KEY@"],
    ]


class AptInstallerRun(SandboxTest):
    def test_fresh_host_installs_from_the_hosts_docker_tree(self):
        for fixture, tree, codename in HOSTS:
            with self.subTest(fixture):
                self.setUp()
                result = self.run_installer("apt-installer.sh", os_release=os_release(fixture), fstab=FSTAB)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertCommands(apt_commands(tree, codename))
                self.assertEqual(
                    self.box.read("/etc/apt/sources.list.d/docker.list"),
                    f"deb [arch=amd64 signed-by={DOCKER_KEYRING}] "
                    f"https://download.docker.com/linux/{tree} {codename} stable\n")
                self.assertIn(f"/linux/{tree}/gpg", self.box.read(DOCKER_KEYRING))

    def test_nvidia_source_is_the_stable_list_signed_by_its_keyring(self):
        self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
        self.assertEqual(
            self.box.read("/etc/apt/sources.list.d/nvidia-docker.list").splitlines(),
            [f"deb [signed-by={NVIDIA_KEYRING}] https://nvidia.github.io/libnvidia-container/stable/deb/$(ARCH) /",
             f"#deb [signed-by={NVIDIA_KEYRING}] https://nvidia.github.io/libnvidia-container/experimental/deb/$(ARCH) /"])
        self.assertIn("BEGIN PGP PUBLIC KEY BLOCK", self.box.read(NVIDIA_KEYRING))
        # Nothing goes to apt's global trust any more.
        self.assertNotIn("apt-key", "\n".join(self.box.log()))

    def test_an_http_error_saves_no_error_page_as_a_source(self):
        previous = "deb [signed-by=/etc/apt/keyrings/nvidia-container-toolkit.asc] https://example.invalid/ /\n"
        for existing in (None, previous):
            with self.subTest(existing=bool(existing)):
                self.setUp()
                if existing:
                    self.box.put("/etc/apt/sources.list.d/nvidia-docker.list", existing)
                result = self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB,
                                            env={"STUB_CURL_404": "*/libnvidia-container/*"})
                self.assertEqual(result.returncode, 0)
                self.assertNotIn("sudo tee /etc/apt/sources.list.d/nvidia-docker.list", self.box.log())
                if existing:
                    self.assertEqual(self.box.read("/etc/apt/sources.list.d/nvidia-docker.list"), previous)
                else:
                    self.assertFalse(self.box.exists("/etc/apt/sources.list.d/nvidia-docker.list"))
                    self.assertFalse(self.box.exists(NVIDIA_KEYRING))
                # The run goes on to the end all the same.
                self.assertEqual(self.box.log()[-1], "swapoff -a")

    def test_an_answering_engine_is_emptied_and_kept(self):
        result = self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-22.04"), fstab=FSTAB, env={
            "STUB_DOCKER_INFO": "ok", "STUB_DOCKER_CONTAINERS": "3f2a 9bc1", "STUB_DOCKER_IMAGES": "sha1 sha2 sha3"})
        self.assertEqual(result.returncode, 0)
        self.assertCommands(apt_commands(containers="3f2a 9bc1", images="sha1 sha2 sha3"))
        self.assertFalse(self.box.exists("/etc/apt/sources.list.d/docker.list"))

    def test_an_empty_engine_gets_removals_without_identifiers(self):
        result = self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-22.04"), fstab=FSTAB,
                                    env={"STUB_DOCKER_INFO": "ok"})
        self.assertEqual(result.returncode, 0)
        self.assertCommands(apt_commands())

    def test_exit_status_is_the_last_swapoffs(self):
        # Earlier failures pass by; the final swapoff alone decides.
        cases = [
            ("everything fails but swapoff", {"STUB_EXIT_apt_get": "100", "STUB_EXIT_systemctl": "1",
                                              "STUB_EXIT_iptables": "4", "STUB_EXIT_curl": "6"}, 0),
            ("swapoff fails", {"STUB_EXIT_swapoff": "32"}, 32),
        ]
        for name, env, status in cases:
            with self.subTest(name):
                self.setUp()
                result = self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB, env=env)
                self.assertEqual(result.returncode, status)
                self.assertEqual(self.box.log()[-1], "swapoff -a")

    def test_second_run_empties_the_engine_the_first_installed(self):
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB)
        first = self.box.log()
        self.box.clear_log()
        result = self.run_installer("apt-installer.sh")  # the sandbox keeps what the first run left
        self.assertEqual(result.returncode, 0)
        self.assertCommands(apt_commands("ubuntu", "noble"), log=first)
        self.assertCommands(apt_commands(again=True))  # the firewall rules are there once
        swap_lines = [l for l in self.box.read("/etc/fstab").splitlines() if "swap" in l]
        self.assertEqual(swap_lines, ["##/swapfile                                 none            swap    sw              0       0"])
        # Both copies of the original survive the second run.
        self.assertEqual(self.box.read("/etc/fstab.bak"), FSTAB.read_text())
        self.assertEqual(self.box.read("/var/lib/gpu-node-agent/backup/first/etc/fstab"), FSTAB.read_text())


class AptInstallerFiles(SandboxTest):
    def test_daemon_json_members_in_order_with_runtime_from_lspci(self):
        # Older PCI name lists spell the vendor "nVidia".
        odd_case = self.box.dir / "lspci-odd-case.txt"
        odd_case.write_text("01:00.0 VGA compatible controller: nVidia Corporation GT218 [ION] (rev a2)\n")
        for lspci, runtime in (("nvidia", "nvidia"), ("none", "runc"), (str(odd_case), "nvidia")):
            with self.subTest(lspci=lspci):
                self.box.clear_log()
                self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB,
                                   env={"STUB_LSPCI": lspci})
                self.assertEqual(json_members(self.box.read("/etc/docker/daemon.json")), [
                    ("exec-opts", ["native.cgroupdriver=systemd"]),
                    ("log-driver", "json-file"),
                    ("log-opts", [("max-size", "100m")]),
                    ("storage-driver", "overlay2"),
                    ("runtimes", [("nvidia", [("path", "nvidia-container-runtime"), ("runtimeArgs", [])])]),
                    ("default-runtime", runtime),
                    ("node-generic-resources", []),
                    ("features", [("buildkit", True)]),
                    ("debug", True),
                ])

    def test_unit_has_every_setting_in_order_at_both_paths(self):
        self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
        for path in ("/lib/systemd/system/docker.service", "/usr/lib/systemd/system/docker.service"):
            with self.subTest(path):
                text = self.box.read(path)
                settings = unit_settings(text)
                self.assertEqual([(s, k) for s, k, _ in settings], [(s, k) for s, k, _ in UNIT])
                for (section, key, value), (_, _, expected) in zip(settings, UNIT):
                    if expected is not None:
                        self.assertEqual(value, expected, key)
                self.assertEqual(exec_start_args(text), engine_args("fd://"))
        # Both paths were written on their own, after their removal.
        log = self.box.log()
        for path in ("/lib/systemd/system/docker.service", "/usr/lib/systemd/system/docker.service"):
            self.assertLess(log.index(f"sudo rm -f {path}"), log.index(f"sudo tee {path}"))

    def test_containerd_config_disables_no_plugin(self):
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB)
        lines = self.box.read("/etc/containerd/config.toml").splitlines()
        active = [l for l in lines if l.strip() and not l.lstrip().startswith("#")]
        self.assertEqual(active, ["disabled_plugins = []"])
        self.assertTrue(lines[0].startswith("#"))
        after = "\n".join(lines[lines.index("disabled_plugins = []") + 1:])
        for setting in ("#root =", "#state =", "#subreaper =", "#oom_score =", "#[grpc]", "#[debug]",
                        "#  address =", "#  uid =", "#  gid =", "#  level ="):
            self.assertIn(setting, after)

    def test_fstab_swap_lines_commented_with_backup(self):
        original = "\n".join([
            "UUID=19cc6a19 /               ext4    errors=remount-ro 0       1",
            "/swapfile                                 none            swap    sw              0       0",
            "/dev/sdb2\tnone\tswap\tsw\t0\t0",
            "/dev/sdc2 none\tswap sw 0 0",
            "#/dev/sdd2 none swap sw 0 0",
            "/dev/mapper/vg-swap_1 none swap sw 0 0",
            "",
        ])
        fstab = self.box.dir / "fstab"
        fstab.write_text(original)
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=fstab)
        self.assertEqual(self.box.read("/etc/fstab").splitlines(), [
            "UUID=19cc6a19 /               ext4    errors=remount-ro 0       1",
            "#/swapfile                                 none            swap    sw              0       0",
            "/dev/sdb2\tnone\tswap\tsw\t0\t0",  # tabs around swap: left alone
            "/dev/sdc2 none\tswap sw 0 0",
            "##/dev/sdd2 none swap sw 0 0",
            "#/dev/mapper/vg-swap_1 none swap sw 0 0",
        ])
        self.assertEqual(self.box.read("/etc/fstab.bak"), original)


if __name__ == "__main__":
    unittest.main()
