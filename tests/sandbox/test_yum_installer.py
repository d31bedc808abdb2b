"""The yum/dnf-family installer, run by bash in the sandbox."""

import unittest

from sandbox import (FIXTURES, SandboxTest, exec_start_args, firewall_commands, json_members, os_release,
                     unit_settings)
from test_apt_installer import UNIT, engine_args

CENTOS_REPO = "https://download.docker.com/linux/centos/docker-ce.repo"
FEDORA_REPO = "https://download.docker.com/linux/fedora/docker-ce.repo"
REPO_FILE = "/etc/yum.repos.d/CentOS-Base.repo"


def yum_commands(docker_repo, repo_files="/etc/yum.repos.d/CentOS-*", volume=(), whoami="root", user="alice",
                 dnf5=False, again=False):
    """AGAIN: an earlier run installed the engine (emptied here) and the firewall rules."""
    commands = [
        "sudo service iptables stop",
        "docker info",
        *(["docker ps -qa", "docker image ls -a -q"] if again else []),
        "sudo yum remove containerd.io docker-buildx-plugin docker-ce docker-ce-cli docker-ce-rootless-extras"
        " docker-compose-plugin -y",
        "sudo rm -rf /var/lib/docker",
        "sudo rm -rf /etc/docker",
        "sudo rm -f /etc/systemd/system/docker.service /etc/systemd/system/docker.socket",
        "sudo systemctl daemon-reload",
        "sudo groupdel docker",
        f"sudo sed -i s/mirrorlist/#mirrorlist/g {repo_files}",
        f"sudo sed -i s|#baseurl=http://mirror.centos.org|baseurl=https://vault.centos.org|g {repo_files}",
        "sudo yum update -y",
        "sudo dnf install -y epel-release",
        "sudo dnf install -y gcc python3-pip device-mapper-persistent-data lvm2",
        f"sudo yum-config-manager --add-repo {docker_repo}",
        *volume,
        f"sudo dnf config-manager --add-repo={docker_repo}",
    ]
    if dnf5:
        commands.append(f"sudo dnf config-manager addrepo --overwrite --from-repofile={docker_repo}")
    commands += [
        "sudo dnf list docker-ce",
        "sudo dnf -y install iptables --nobest",
        "sudo dnf -y install iptables-services --nobest",
        "sudo systemctl enable iptables.service",
        "sudo systemctl enable ip6tables.service",
        "sudo systemctl start iptables.service",
        "sudo systemctl start ip6tables.service",
        "sudo dnf install docker-ce --nobest -y",
        "sudo docker --version",
        f"sudo usermod -aG docker {whoami}",
        "sudo systemctl start docker",
        "sudo systemctl enable docker",
        "sudo groupadd docker",
        f"sudo usermod -aG docker {user}",
        "sudo mkdir -p /etc/docker",
        "sudo mkdir -p /etc/systemd/system/docker.service.d",
        "sudo tee /etc/docker/daemon.json",
        "sudo tee /lib/systemd/system/docker.service",
        "sudo mkdir -p /etc/containerd",
        "sudo tee /etc/containerd/config.toml",
        "sudo systemctl daemon-reload",
        "sudo systemctl restart containerd",
        "sudo systemctl restart docker",
        "sudo systemctl status docker",
        *firewall_commands(present=again),
    ]
    return commands


YUM_UNIT = [row for row in UNIT if row[1:] != ("Wants", "containerd.service")]
YUM_UNIT = [("Unit", "Requires", "docker.socket containerd.service") if row[1] == "Requires" else row
            for row in YUM_UNIT]


class YumInstallerRun(SandboxTest):
    def test_command_sequence_by_host(self):
        # Only Fedora takes Docker's Fedora tree; every CentOS-like host the CentOS one.
        for fixture, repo in (("centos-7", CENTOS_REPO), ("rocky-9.3", CENTOS_REPO),
                              ("almalinux-9.1", CENTOS_REPO), ("fedora-42", FEDORA_REPO)):
            with self.subTest(fixture):
                self.setUp()
                self.box.put(REPO_FILE, (FIXTURES / "yum.repos.d" / "CentOS-Base.repo").read_text())
                result = self.run_installer("yum-installer.sh", os_release=os_release(fixture))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertCommands(yum_commands(repo, repo_files=REPO_FILE))
                self.assertTrue(result.stdout.endswith("Installation Complete \n"))

    def test_repository_definitions_point_at_the_archive(self):
        original = (FIXTURES / "yum.repos.d" / "CentOS-Base.repo").read_text()
        self.box.put(REPO_FILE, original)
        self.run_installer("yum-installer.sh", os_release=os_release("centos-7"))
        lines = self.box.read(REPO_FILE).splitlines()
        self.assertIn("#mirrorlist=http://#mirrorlist.centos.org/?release=$releasever&arch=$basearch&repo=os"
                      "&infra=$infra", lines)
        self.assertIn("baseurl=https://vault.centos.org/centos/$releasever/os/$basearch/", lines)
        self.assertIn("baseurl=https://vault.centos.org/centos/$releasever/updates/$basearch/", lines)
        self.assertFalse([l for l in lines if l.startswith(("mirrorlist", "#baseurl"))])
        # A second run comments the mirror lists once more and finds no base URL left to turn on.
        self.run_installer("yum-installer.sh")
        lines = self.box.read(REPO_FILE).splitlines()
        self.assertIn("baseurl=https://vault.centos.org/centos/$releasever/os/$basearch/", lines)
        self.assertIn("##mirrorlist=http://##mirrorlist.centos.org/?release=$releasever&arch=$basearch&repo=os"
                      "&infra=$infra", lines)

    def test_host_without_centos_repo_files_goes_on(self):
        result = self.run_installer("yum-installer.sh", os_release=os_release("fedora-42"))
        self.assertEqual(result.returncode, 0)
        self.assertCommands(yum_commands(FEDORA_REPO))

    def test_reset_removes_engine_data_and_settings_but_not_the_tls_material(self):
        self.box.put("/var/lib/docker/volumes/db/_data/table", "rows")
        self.box.put("/etc/docker/daemon.json", "{}")
        self.box.put("/etc/docker/certs/ca.pem", "engine CA kept under /etc/docker")
        self.box.put("/etc/systemd/system/docker.service", "[Service]\n")
        for name in ("ca.pem", "server-cert.pem", "server-key.pem"):
            self.box.put(f"/etc/gpu-node-agent/tls/{name}", name)
        self.run_installer("yum-installer.sh", os_release=os_release("centos-7"))
        self.assertFalse(self.box.exists("/var/lib/docker/volumes"))
        self.assertFalse(self.box.exists("/etc/docker/certs"))
        self.assertFalse(self.box.exists("/etc/systemd/system/docker.service"))
        for name in ("ca.pem", "server-cert.pem", "server-key.pem"):
            self.assertEqual(self.box.read(f"/etc/gpu-node-agent/tls/{name}"), name)

    def test_ends_with_status_zero_whatever_fails(self):
        env = {"STUB_EXIT_yum": "1", "STUB_EXIT_dnf": "1", "STUB_EXIT_systemctl": "5", "STUB_EXIT_iptables": "4",
               "STUB_EXIT_service": "6", "STUB_EXIT_groupdel": "6", "STUB_EXIT_docker": "127"}
        result = self.run_installer("yum-installer.sh", os_release=os_release("rocky-9.3"), env=env)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.box.log()[-1], "iptables -I OUTPUT -p tcp -j ACCEPT")

    def test_dnf5_form_when_the_old_config_manager_form_fails(self):
        result = self.run_installer("yum-installer.sh", os_release=os_release("fedora-42"),
                                    env={"STUB_FAIL_dnf": "config-manager --add-repo=*"})
        self.assertEqual(result.returncode, 0)
        self.assertCommands(yum_commands(FEDORA_REPO, dnf5=True))

    def test_second_run_repeats_everything_but_the_firewall_rules(self):
        self.run_installer("yum-installer.sh", os_release=os_release("centos-7"))
        self.run_installer("yum-installer.sh")
        self.assertCommands(yum_commands(CENTOS_REPO) + yum_commands(CENTOS_REPO, again=True))


class YumInstallerFiles(SandboxTest):
    def test_daemon_json_has_no_runtime_members_even_with_nvidia(self):
        self.run_installer("yum-installer.sh", os_release=os_release("centos-7"), env={"STUB_LSPCI": "nvidia"})
        self.assertEqual(json_members(self.box.read("/etc/docker/daemon.json")), [
            ("exec-opts", ["native.cgroupdriver=systemd"]),
            ("log-driver", "json-file"),
            ("log-opts", [("max-size", "100m")]),
            ("storage-driver", "overlay2"),
            ("node-generic-resources", []),
            ("features", [("buildkit", True)]),
            ("debug", True),
        ])

    def test_unit_at_one_path_with_every_setting_in_order(self):
        self.run_installer("yum-installer.sh", os_release=os_release("rocky-9.3"))
        text = self.box.read("/lib/systemd/system/docker.service")
        settings = unit_settings(text)
        self.assertEqual([(s, k) for s, k, _ in settings], [(s, k) for s, k, _ in YUM_UNIT])
        for (section, key, value), (_, _, expected) in zip(settings, YUM_UNIT):
            if expected is not None:
                self.assertEqual(value, expected, key)
        self.assertEqual(exec_start_args(text), engine_args("unix://"))
        self.assertNotIn("sudo rm -f /lib/systemd/system/docker.service", self.box.log())
        self.assertNotIn("sudo tee /usr/lib/systemd/system/docker.service", self.box.log())

    def test_containerd_config(self):
        self.run_installer("yum-installer.sh", os_release=os_release("centos-7"))
        text = self.box.read("/etc/containerd/config.toml")
        lines = text.splitlines()
        self.assertEqual([l for l in lines if l.strip() and not l.startswith("#")], ["disabled_plugins = []"])
        head = text[:text.index("disabled_plugins")]
        self.assertTrue(head.startswith("#"))
        self.assertIn("\n\n#", head)  # empty lines between the comment lines
        for setting in ("#root =", "#state =", "#subreaper =", "#oom_score =", "#[grpc]", "#[debug]"):
            self.assertIn(setting, text[text.index("disabled_plugins"):])

    def test_swap_is_left_as_it_was(self):
        fstab = FIXTURES / "fstab" / "ubuntu-swapfile.txt"
        self.run_installer("yum-installer.sh", os_release=os_release("centos-7"), fstab=fstab)
        self.assertEqual(self.box.read("/etc/fstab"), fstab.read_text())
        self.assertFalse(self.box.exists("/etc/fstab.bak"))
        self.assertNotIn("swapoff", "\n".join(self.box.log()))


BLANK_DISK = {"AGENT_ENGINE_DATA_DISK": "/dev/sdb", "STUB_LSBLK": "sdb disk ",
              "STUB_EXIT_blkid": "2", "STUB_EXIT_vgs": "5"}
VOLUME_CHECKS = ["sudo vgs docker_btrfs", "lsblk -nro NAME,TYPE,MOUNTPOINT /dev/sdb", "sudo blkid -p /dev/sdb"]


class EngineDataVolume(SandboxTest):
    def test_built_on_a_named_blank_disk(self):
        for disk, lsblk, part in (("/dev/sdb", "sdb disk ", "/dev/sdb1"),
                                  ("/dev/nvme1n1", "nvme1n1 disk ", "/dev/nvme1n1p1")):
            with self.subTest(disk):
                self.setUp()
                env = dict(BLANK_DISK, AGENT_ENGINE_DATA_DISK=disk, STUB_LSBLK=lsblk)
                self.box.put("/etc/fstab", "UUID=d7ef9829 / ext4 defaults 0 1\n")
                self.run_installer("yum-installer.sh", os_release=os_release("rocky-9.3"), env=env)
                volume = [
                    "sudo vgs docker_btrfs",
                    f"lsblk -nro NAME,TYPE,MOUNTPOINT {disk}",
                    f"sudo blkid -p {disk}",
                    "sudo modprobe btrfs",
                    f"sudo sfdisk --label dos {disk}",
                    "sudo udevadm settle",
                    f"sudo pvcreate {part}",
                    f"sudo vgcreate docker_btrfs {part}",
                    "sudo lvcreate -l 100%FREE -n docker_btrfs01 docker_btrfs",
                    "sudo mkfs.btrfs /dev/docker_btrfs/docker_btrfs01",
                    "sudo mkdir -p /var/lib/docker",
                    "sudo tee -a /etc/fstab",
                    "sudo mount -a",
                ]
                self.assertCommands(yum_commands(CENTOS_REPO, volume=volume))
                self.assertEqual(self.box.read("/etc/fstab").splitlines()[-1],
                                 "/dev/docker_btrfs/docker_btrfs01 /var/lib/docker btrfs defaults,nofail 0 0")

    def test_not_built_unless_named_or_on_a_disk_in_use(self):
        cases = [
            ("no disk named", {}, []),
            ("partitioned", dict(BLANK_DISK, STUB_LSBLK="sdb disk \nsdb1 part /data"), VOLUME_CHECKS[:2]),
            ("mounted whole", dict(BLANK_DISK, STUB_LSBLK="sdb disk /data"), VOLUME_CHECKS[:2]),
            ("a partition", dict(BLANK_DISK, AGENT_ENGINE_DATA_DISK="/dev/sdb1", STUB_LSBLK="sdb1 part "),
             ["sudo vgs docker_btrfs", "lsblk -nro NAME,TYPE,MOUNTPOINT /dev/sdb1"]),
            ("missing", dict(BLANK_DISK, STUB_LSBLK=""), VOLUME_CHECKS[:2]),
            ("signature found", dict(BLANK_DISK, STUB_EXIT_blkid="0"), VOLUME_CHECKS),
            ("volume group exists", dict(BLANK_DISK, STUB_EXIT_vgs="0"), VOLUME_CHECKS[:1]),
            ("no btrfs", dict(BLANK_DISK, STUB_EXIT_modprobe="1"), VOLUME_CHECKS + ["sudo modprobe btrfs"]),
        ]
        for name, env, checks in cases:
            with self.subTest(name):
                self.setUp()
                self.box.put("/etc/fstab", "UUID=d7ef9829 / ext4 defaults 0 1\n")
                self.run_installer("yum-installer.sh", os_release=os_release("rocky-9.3"), env=env)
                self.assertCommands(yum_commands(CENTOS_REPO, volume=checks))
                self.assertEqual(self.box.read("/etc/fstab"), "UUID=d7ef9829 / ext4 defaults 0 1\n")

    def test_built_at_most_once(self):
        self.box.put("/etc/fstab", "UUID=d7ef9829 / ext4 defaults 0 1\n")
        self.run_installer("yum-installer.sh", os_release=os_release("rocky-9.3"), env=BLANK_DISK)
        self.box.clear_log()
        self.run_installer("yum-installer.sh", env=BLANK_DISK)
        self.assertCommands(yum_commands(CENTOS_REPO, again=True))  # the fstab entry alone stops it, before any probe
        self.assertEqual(self.box.read("/etc/fstab").count("docker_btrfs01"), 1)


if __name__ == "__main__":
    unittest.main()
