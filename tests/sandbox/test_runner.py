"""The sandbox runner and the stubs the whole agent relies on."""

import os
import shutil
import subprocess
import unittest
from pathlib import Path

from sandbox import RUNNER, SandboxTest, os_release


class Runner(SandboxTest):
    def test_writes_land_in_scratch_and_the_host_keeps_its_files(self):
        probe = "/etc/sandbox-probe-file"
        self.assertFalse(os.path.exists(probe))
        result = self.box.run(["sh", "-c", f"echo written > {probe} && rm -f /etc/hostname && rm -rf /var/lib/dpkg"
                                           " && test ! -e /etc/hostname && cat /etc/os-release"],
                              os_release=os_release("centos-7"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, os_release("centos-7").read_text())
        self.assertFalse(os.path.exists(probe))
        self.assertTrue(os.path.exists("/etc/hostname"))
        self.assertTrue(os.path.isdir("/var/lib/dpkg"))
        self.assertEqual(self.box.read(probe), "written\n")
        self.assertFalse(self.box.exists("/etc/hostname"))

    def test_os_release_none_and_fstab(self):
        fstab = self.box.dir / "fstab-fixture"
        fstab.write_text("/swapfile none swap sw 0 0\n")
        result = self.box.run(["sh", "-c", "test ! -e /etc/os-release && cat /etc/fstab"], os_release="none",
                              fstab=fstab)
        self.assertEqual((result.returncode, result.stdout), (0, "/swapfile none swap sw 0 0\n"), result.stderr)

    def test_environment_and_exit_status(self):
        result = self.box.run(["sh", "-c", 'command -v sudo; echo "$SANDBOX_DIR"; echo "$SANDBOX_LOG"; exit 7'])
        self.assertEqual(result.returncode, 7)
        self.assertEqual(result.stdout.splitlines(), [
            str(RUNNER.parent / "bin" / "sudo"), str(self.box.dir), str(self.box.dir / "commands.log")])

    def test_refuses_without_a_mount_namespace(self):
        setpriv = shutil.which("setpriv")
        self.assertIsNotNone(setpriv, "setpriv (util-linux) is needed to drop CAP_SYS_ADMIN")
        marker = self.box.dir / "ran"
        result = subprocess.run(
            [setpriv, "--bounding-set", "-sys_admin", "--", str(RUNNER), "--scratch", str(self.box.dir), "--",
             "touch", str(marker)], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 125)
        self.assertIn("refusing to run", result.stderr)
        self.assertFalse(marker.exists())

    def test_refuses_a_scratch_inside_a_covered_tree(self):
        result = subprocess.run([str(RUNNER), "--scratch", "/var/tmp/sandbox-inside-var", "--", "true"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 125)
        self.assertFalse(os.path.exists("/var/tmp/sandbox-inside-var"))


class Stubs(SandboxTest):
    def test_public_address(self):
        command = ["curl", "-s", "--max-time", "15", "--", "ifconfig.me"]
        found = self.box.run(command, env={"STUB_PUBLIC_IP": "203.0.113.7"})
        self.assertEqual((found.returncode, found.stdout), (0, "203.0.113.7"))
        unreachable = self.box.run(command)
        self.assertNotEqual(unreachable.returncode, 0)
        self.assertEqual(unreachable.stdout, "")
        self.assertEqual(self.box.log(), ["curl -s --max-time 15 -- ifconfig.me"] * 2)

    def test_curl_without_fail_saves_the_error_page(self):
        result = self.box.run(["curl", "-sL", "https://nvidia.github.io/nvidia-docker/ubuntu24.04/nvidia-docker.list"])
        self.assertEqual(result.returncode, 0)
        self.assertIn("404 Not Found", result.stdout)
        failed = self.box.run(["curl", "-fsSL", "-o", "/etc/out", "https://example.invalid/missing"])
        self.assertEqual(failed.returncode, 22)
        self.assertFalse(self.box.exists("/etc/out"))

    def test_docker_info_follows_the_package_manager(self):
        steps = [(["docker", "info"], 1), (["apt-get", "install", "-y", "docker-ce"], 0), (["docker", "info"], 0),
                 (["yum", "remove", "docker-ce", "-y"], 0), (["docker", "info"], 1)]
        for command, status in steps:
            self.assertEqual(self.box.run(command).returncode, status, command)
        self.assertEqual(self.box.run(["docker", "info"], env={"STUB_DOCKER_INFO": "ok"}).returncode, 0)


if __name__ == "__main__":
    unittest.main()
