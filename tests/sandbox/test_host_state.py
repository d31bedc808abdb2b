"""What the installers leave on the host across runs: the first-run originals,
the firewall rules, proxies and mirrors, and the uninstall that undoes a run."""

import os
import unittest

from sandbox import (FIREWALL_RULES, FIRST_ORIGINALS, FIXTURES, INSTALL, STATE_DIR, SandboxTest, firewall_commands,
                     os_release, with_stub_lines)

FSTAB = FIXTURES / "fstab" / "ubuntu-swapfile.txt"
# Both chains, heads first, as the iptables stub keeps them.
RULES = [
    "OUTPUT -p tcp -j ACCEPT",
    "INPUT -p tcp -j ACCEPT",
    "OUTPUT -p tcp --sport 4243 -j ACCEPT",
    "INPUT -p tcp --dport 4243 -j ACCEPT",
]
# What an uninstall without a purge keeps on an apt node where the agent
# installed the packages: the sources they are updated from.
KEPT_SOURCES = [
    "/etc/apt/keyrings",
    "/etc/apt/keyrings/docker.asc",
    "/etc/apt/keyrings/nvidia-container-toolkit.asc",
    "/etc/apt/sources.list.d/docker.list",
    "/etc/apt/sources.list.d/nvidia-docker.list",
]
# Lists the merged /etc from inside the sandbox: every path with its type and,
# for a file, its content's digest.
ETC_LISTING = r"""
import hashlib, os
for top, dirs, files in os.walk("/etc"):
    dirs.sort()
    print("d", top)
    for name in sorted(files):
        path = os.path.join(top, name)
        if os.path.islink(path):
            print("l", path, os.readlink(path))
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                print("f", path, hashlib.sha256(f.read()).hexdigest())
"""


class HostState(SandboxTest):
    def rules(self):
        path = self.box.dir / "stub-state" / "iptables-rules"
        return path.read_text().splitlines() if path.exists() else []

    def etc(self):
        result = self.box.run(["python3", "-c", ETC_LISTING])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_two_runs_keep_the_rules_once_and_the_originals(self):
        for script, release in (("apt-installer.sh", "ubuntu-24.04"), ("yum-installer.sh", "rocky-9.3")):
            with self.subTest(script):
                self.setUp()
                self.box.put("/etc/docker/daemon.json", '{"data-root": "/srv/docker"}\n')
                self.run_installer(script, os_release=os_release(release), fstab=FSTAB)
                self.run_installer(script)
                self.assertEqual(self.rules(), RULES)
                self.assertEqual(len(self.box.read(f"{STATE_DIR}/firewall-rules").splitlines()), 4)
                self.assertEqual(self.box.read(FIRST_ORIGINALS + "/etc/fstab"), FSTAB.read_text())
                self.assertEqual(self.box.read(FIRST_ORIGINALS + "/etc/docker/daemon.json"),
                                 '{"data-root": "/srv/docker"}\n')
                self.assertTrue(self.box.exists(FIRST_ORIGINALS + "/etc/containerd/config.toml.absent")
                                or self.box.exists(FIRST_ORIGINALS + "/etc/containerd/config.toml"))
                self.assertEqual(self.box.path(STATE_DIR).stat().st_mode & 0o777, 0o700)

    def test_uninstall_puts_etc_back(self):
        for script, release in (("apt-installer.sh", "debian-12"), ("yum-installer.sh", "centos-7")):
            with self.subTest(script):
                self.setUp()
                self.box.put("/etc/docker/daemon.json", '{"data-root": "/srv/docker"}\n')
                self.box.run(["true"], os_release=os_release(release), fstab=FSTAB)
                before = self.etc()
                self.run_installer(script)
                self.run_installer(script)
                self.assertNotEqual(self.etc(), before)
                self.box.clear_log()
                result = self.box.run(["/bin/bash", str(INSTALL / "uninstall.sh")])
                self.assertEqual(result.returncode, 0, result.stderr)
                # The packages stay, and so do the sources they are updated from.
                kept = KEPT_SOURCES if script.startswith("apt") else []
                after = self.etc()
                self.assertEqual([l for l in before if l not in after], [])
                self.assertEqual(sorted({l.split(" ")[1] for l in after if l not in before} - set(kept)), [])
                for path in kept:
                    self.assertTrue(self.box.exists(path), path)
                self.assertEqual(self.rules(), [])
                self.assertIn("swapon -a", self.box.log())
                self.assertIn("Not undone: the containers and images the installer deleted are gone.",
                              result.stdout)
                self.assertEqual("Not undone: the full system update" in result.stdout,
                                 script.startswith("yum"))
                self.assertFalse([l for l in self.box.log() if l.startswith(("apt-get", "yum"))])
                self.assertFalse(self.box.exists(FIRST_ORIGINALS))

    def uninstall(self, *args):
        self.box.clear_log()
        result = self.box.run(["/bin/bash", str(INSTALL / "uninstall.sh"), *args])
        self.assertNotIn("Bad rule", result.stderr)
        return result

    def test_purge_removes_only_what_the_agent_installed(self):
        # (script, release, engine packages there before, purged, kept)
        cases = [
            ("apt-installer.sh", "ubuntu-22.04", "", "docker-ce docker-ce-cli containerd.io nvidia-container-toolkit", ""),
            ("apt-installer.sh", "debian-12", "docker-ce docker-ce-cli containerd.io", "nvidia-container-toolkit",
             "docker-ce docker-ce-cli containerd.io"),
            ("yum-installer.sh", "rocky-9.3", "", "docker-ce docker-ce-cli containerd.io", ""),
            ("yum-installer.sh", "centos-7", "docker-ce docker-ce-cli containerd.io", None, "docker-ce docker-ce-cli containerd.io"),
        ]
        for script, release, before, purged, kept in cases:
            with self.subTest(script=script, before=before):
                self.setUp()
                env = {"STUB_PACKAGES_INSTALLED": before, "STUB_DOCKER_INFO": "ok" if before else ""}
                self.run_installer(script, os_release=os_release(release), fstab=FSTAB, env=env)
                self.run_installer(script, env=env)  # a second run keeps the first one's note
                self.assertEqual(self.box.read(STATE_DIR + "/backup/packages-absent").split(),
                                 (purged or "").split())
                self.box.put("/etc/docker/key.json", "{}\n")  # the engine makes it
                result = self.uninstall("--purge-packages")
                self.assertEqual(result.returncode, 0, result.stderr)
                log = self.box.log()
                purges = [l for l in log if l.startswith(("apt-get purge", "yum remove"))]
                if purged:
                    verb = "apt-get purge -y " if script.startswith("apt") else "yum remove -y "
                    self.assertEqual(purges, [verb + purged])
                    self.assertIn("Removing the packages the agent installed: " + purged, result.stdout)
                else:
                    self.assertEqual(purges, [])
                if kept:
                    self.assertIn("Not purged: %s, which were installed before the agent first ran." % kept,
                                  result.stdout)
                engine_purged = "docker-ce" in (purged or "").split()
                # The engine is stopped with its packages, or restarted with its own settings.
                self.assertEqual("systemctl stop docker.socket docker.service" in log, engine_purged)
                self.assertEqual("systemctl restart docker" in log, not engine_purged)
                if engine_purged:
                    self.assertLess(log.index("systemctl stop docker.socket docker.service"), log.index(purges[0]))
                    self.assertIn("Stopping the engine: the agent installed it, and its packages are purged.",
                                  result.stdout)
                    self.assertIn("Kept /var/lib/docker and /var/lib/containerd", result.stdout)
                else:
                    self.assertLess(log.index("systemctl daemon-reload"), log.index("systemctl restart docker"))
                    self.assertIn("Restarted the engine with its own settings and unit", result.stdout)
                # What the agent made goes with a purge; the engine's own key file only with the engine.
                self.assertFalse(self.box.exists(STATE_DIR))
                self.assertEqual(self.box.exists("/etc/docker/key.json"), not engine_purged)
                again = self.uninstall()
                self.assertEqual((again.returncode, again.stderr), (0, ""))
                self.assertTrue(again.stdout.startswith("nothing to undo"), again.stdout)

    def test_purge_without_the_first_runs_record_purges_nothing(self):
        # A node set up before the record existed: its packages may predate the agent.
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-22.04"), fstab=FSTAB)
        self.box.path(STATE_DIR + "/backup/packages-absent").unlink()
        result = self.uninstall("--purge-packages")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("No package is purged: this node has no record of which packages were there before the agent.",
                      result.stdout)
        self.assertNotIn("Not purged", result.stdout)
        self.assertFalse([l for l in self.box.log() if l.startswith(("apt-get purge", "systemctl stop"))])
        self.assertIn("systemctl restart docker", self.box.log())

    def test_without_purge_the_engine_comes_back_as_it_was(self):
        # Installed by the agent: the package's own unit and the sources it is updated from stay.
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB)
        package_unit = self.box.read(STATE_DIR + "/backup/package/usr/lib/systemd/system/docker.service")
        self.assertIn("docker-ce package unit", package_unit)  # what the package stub installs
        self.run_installer("apt-installer.sh")
        self.assertIn("4243", self.box.read("/usr/lib/systemd/system/docker.service"))
        result = self.uninstall()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.box.read("/usr/lib/systemd/system/docker.service"), package_unit)
        for path in KEPT_SOURCES:
            self.assertTrue(self.box.exists(path), path)
        self.assertIn("  kept /etc/apt/sources.list.d/docker.list: docker-ce stays installed and is updated from there",
                      result.stdout)
        log = self.box.log()
        self.assertFalse([l for l in log if l.startswith(("apt-get", "systemctl stop"))], log)
        self.assertLess(log.index("systemctl daemon-reload"), log.index("systemctl restart docker"))
        self.assertIn("Kept /var/lib/gpu-node-agent/state.json", result.stdout)

        # Installed before the agent, with the operator's own unit: that unit is back.
        self.setUp()
        own = "[Service]\nExecStart=/usr/bin/dockerd -H fd:// --data-root /srv/docker\n"
        self.box.put("/usr/lib/systemd/system/docker.service", own)
        env = {"STUB_PACKAGES_INSTALLED": "docker-ce docker-ce-cli containerd.io", "STUB_DOCKER_INFO": "ok"}
        self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB, env=env)
        result = self.uninstall()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.box.read("/usr/lib/systemd/system/docker.service"), own)

        # No copy of the package's unit (a state from before such copies): the package puts it back.
        self.setUp()
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB)
        import shutil
        shutil.rmtree(self.box.path(STATE_DIR + "/backup/package"))
        result = self.uninstall()
        self.assertEqual(result.returncode, 0, result.stderr)
        log = self.box.log()
        self.assertIn("apt-get install --reinstall -y docker-ce", log)
        self.assertLess(log.index("apt-get install --reinstall -y docker-ce"), log.index("systemctl restart docker"))
        self.assertEqual(self.box.read("/usr/lib/systemd/system/docker.service"), package_unit)

    def test_reboots_leave_each_rule_noted_once(self):
        for script, release in (("apt-installer.sh", "debian-12"), ("yum-installer.sh", "rocky-9.3")):
            with self.subTest(script):
                self.setUp()
                self.run_installer(script, os_release=os_release(release), fstab=FSTAB)
                for _ in range(3):
                    self.reboot()
                    self.box.clear_log()
                    self.run_installer(script)
                    rules = [l for l in self.box.log() if l.startswith(("iptables", "sudo iptables")) or "firewall-rules" in l]
                    self.assertEqual(rules, with_stub_lines(firewall_commands(recorded=True)))
                self.assertEqual(self.rules(), RULES)
                self.assertEqual(self.box.read(STATE_DIR + "/firewall-rules").splitlines(), FIREWALL_RULES)
                result = self.uninstall()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.rules(), [])
                self.assertEqual(len([l for l in self.box.log() if l.startswith("iptables -D")]), 4)

        # Uninstalled after a reboot: no rule is there, none is deleted.
        self.setUp()
        self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
        self.reboot()
        result = self.uninstall()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse([l for l in self.box.log() if l.startswith("iptables -D")])

    def reboot(self):
        """The rules are not saved: a reboot drops them."""
        (self.box.dir / "stub-state" / "iptables-rules").unlink()

    def test_fstab_keeps_what_changed_since(self):
        self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
        self.run_installer("apt-installer.sh")  # the swap line gets a second '#'
        self.assertIn("##/swapfile", self.box.read("/etc/fstab"))
        later = self.box.read("/etc/fstab").replace("errors=remount-ro", "errors=remount-ro,noatime")
        later += "/dev/sdb1 /data ext4 defaults 0 2\n"
        self.box.put("/etc/fstab", later)
        result = self.uninstall()
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = FSTAB.read_text().replace("errors=remount-ro", "errors=remount-ro,noatime")
        expected += "/dev/sdb1 /data ext4 defaults 0 2\n"
        self.assertEqual(self.box.read("/etc/fstab"), expected)
        self.assertEqual(self.box.read("/etc/fstab.before-uninstall"), later)
        self.assertIn("  /etc/fstab changed since the first run: only the installer's edits were undone:\n"
                      "    /swapfile                                 none            swap    sw              0       0\n"
                      "  the file as it was is kept as /etc/fstab.before-uninstall\n", result.stdout)

        # Unchanged since: put back whole, nothing kept beside it.
        self.setUp()
        self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
        result = self.uninstall()
        self.assertEqual(self.box.read("/etc/fstab"), FSTAB.read_text())
        self.assertIn("  restored /etc/fstab\n", result.stdout)
        self.assertFalse(self.box.exists("/etc/fstab.before-uninstall"))

    def test_untrusted_state_is_refused_and_unknown_paths_are_left_alone(self):
        planted = FIRST_ORIGINALS + "/etc/sudoers.d/open"
        refused = [
            ("owned by another user", lambda p: os.chown(p, 1000, 1000)),
            ("writable by others", lambda p: os.chmod(p, 0o666)),
            ("a link", lambda p: (os.unlink(p), os.symlink("/etc/shadow", p))),
        ]
        for name, spoil in refused:
            with self.subTest(name):
                self.setUp()
                self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
                self.box.put(planted, "ALL ALL=(ALL) NOPASSWD: ALL\n")
                spoil(self.box.path(planted))
                before = self.etc()
                result = self.uninstall()
                self.assertEqual(result.returncode, 1)
                self.assertIn("refusing to undo anything: " + planted, result.stderr)
                self.assertEqual(self.etc(), before)
                self.assertEqual(self.box.log(), [])

        # Root's own, but paths no installer keeps: left alone, and said so.
        self.setUp()
        self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
        self.box.put(planted, "ALL ALL=(ALL) NOPASSWD: ALL\n")
        self.box.put(FIRST_ORIGINALS + "/etc/passwd.absent", "")
        self.box.put(STATE_DIR + "/firewall-rules",
                     self.box.read(STATE_DIR + "/firewall-rules") + "INPUT -j DROP\n-F INPUT\n")
        self.box.put(STATE_DIR + "/engine-tls-made", "/etc\n")
        result = self.uninstall()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(self.box.exists("/etc/sudoers.d/open"))
        self.assertEqual(self.box.run(["test", "-s", "/etc/passwd"]).returncode, 0)
        self.assertIn("  skipped /etc/sudoers.d/open: not a file the installer keeps", result.stdout)
        self.assertIn("  skipped /etc/passwd: not a file the installer keeps", result.stdout)
        self.assertIn("Kept /etc: it holds files the agent did not make", result.stdout)
        self.assertEqual([l for l in self.box.log() if l.startswith("iptables -D")],
                         ["iptables -D " + r for r in FIREWALL_RULES])

    def test_engine_tls_directory_goes_with_the_parents_made_for_it(self):
        made = STATE_DIR + "/engine-tls-made"
        for label, record, extra, gone, said in (
                ("parent made too", "/etc/gpu-node-agent/tls\n/etc/gpu-node-agent\n", None, True,
                 "Removed /etc/gpu-node-agent, made for the engine's TLS directory"),
                ("the operator's file beside it", "/etc/gpu-node-agent/tls\n/etc/gpu-node-agent\n",
                 "/etc/gpu-node-agent/agent.conf", False,
                 "Kept /etc/gpu-node-agent: it holds files the agent did not make"),
                ("only the directory made", "/etc/gpu-node-agent/tls\n", None, False, None),
                ("a second line that is no parent", "/etc/gpu-node-agent/tls\n/srv\n", None, False, None)):
            with self.subTest(label):
                self.setUp()
                self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
                for name in ("ca.pem", "server-cert.pem", "server-key.pem"):
                    self.box.put("/etc/gpu-node-agent/tls/" + name, name)
                if extra:
                    self.box.put(extra, "AGENT_UNATTENDED=1\n")
                self.box.put(made, record)
                result = self.uninstall()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("Removed the engine's TLS directory /etc/gpu-node-agent/tls", result.stdout)
                self.assertEqual(self.box.exists("/etc/gpu-node-agent"), not gone)
                if said:
                    self.assertIn(said, result.stdout)
                else:
                    self.assertNotIn("/etc/gpu-node-agent:", result.stdout)
                    self.assertNotIn("Removed /etc/gpu-node-agent,", result.stdout)

    def test_not_without_root(self):
        self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
        self.box.clear_log()
        result = self.box.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "/bin/bash", str(INSTALL / "uninstall.sh")])
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, "gpu-node-agent-uninstall needs root: run it with sudo.\n")
        self.assertEqual(self.box.log(), [])
        self.assertTrue(self.box.exists(FIRST_ORIGINALS))

    def test_not_while_a_run_holds_the_lock(self):
        lock = STATE_DIR + "/run.lock"
        holding = ["/bin/bash", "-c", f'exec 8<>{lock}; flock 8; echo 4242 >{lock}; exec /bin/bash "$0"',
                   str(INSTALL / "uninstall.sh")]
        # A first run that has not reached the installer yet: not "nothing to undo".
        self.box.run(["install", "-d", "-m", "0700", STATE_DIR])
        result = self.box.run(holding)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (2, "", "another run (pid 4242) is in progress\n"))
        self.run_installer("apt-installer.sh", os_release=os_release("debian-12"), fstab=FSTAB)
        result = self.box.run(holding)
        self.assertEqual((result.returncode, result.stderr), (2, "another run (pid 4242) is in progress\n"))
        self.assertTrue(self.box.exists(FIRST_ORIGINALS))

    def test_proxies_reach_the_privileged_steps_and_the_engine(self):
        env = {"https_proxy": "http://user:p%40ss@proxy.lan:3128", "NO_PROXY": "localhost,.lan"}
        for script, release in (("apt-installer.sh", "ubuntu-24.04"), ("yum-installer.sh", "rocky-9.3")):
            with self.subTest(script):
                self.setUp()
                self.run_installer(script, os_release=os_release(release), fstab=FSTAB, env=env)
                sudo = [l for l in self.box.log() if l.startswith("sudo ")]
                self.assertTrue(sudo)
                for line in sudo:
                    self.assertTrue(line.startswith("sudo --preserve-env=https_proxy,NO_PROXY "), line)
                    self.assertNotIn("p%40ss", line)  # names only, never the values
                drop_in = "/etc/systemd/system/docker.service.d/http-proxy.conf"
                self.assertEqual(self.box.read(drop_in),
                                 '[Service]\nEnvironment="https_proxy=http://user:p%%40ss@proxy.lan:3128"\n'
                                 'Environment="NO_PROXY=localhost,.lan"\n')
                self.assertEqual(self.box.path(drop_in).stat().st_mode & 0o777, 0o600)
                log = self.box.log()
                self.assertLess(log.index("systemctl daemon-reload"), log.index("systemctl restart docker"))

    def test_no_proxy_no_drop_in(self):
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB)
        self.assertFalse(self.box.exists("/etc/systemd/system/docker.service.d/http-proxy.conf"))
        self.assertFalse([l for l in self.box.log() if "--preserve-env" in l])

    def test_mirrors_in_the_repository_definitions(self):
        repo = {"@DOCKER_REPO_URL@": "http://mirror.lan:8080/docker", "@NVIDIA_REPO_URL@": "http://mirror.lan:8080/nv"}
        self.run_installer("apt-installer.sh", os_release=os_release("ubuntu-24.04"), fstab=FSTAB,
                           env={"STUB_CURL_DIR": str(self.mirror_responses())}, repo=repo)
        self.assertEqual(self.box.read("/etc/apt/sources.list.d/docker.list"),
                         "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.asc] "
                         "http://mirror.lan:8080/docker/linux/ubuntu noble stable\n")
        self.assertEqual(self.box.read("/etc/apt/sources.list.d/nvidia-docker.list").splitlines()[0],
                         "deb [signed-by=/etc/apt/keyrings/nvidia-container-toolkit.asc] "
                         "http://mirror.lan:8080/nv/libnvidia-container/stable/deb/$(ARCH) /")
        self.assertIn("sudo curl -fsSL http://mirror.lan:8080/docker/linux/ubuntu/gpg -o /etc/apt/keyrings/docker.asc",
                      self.box.log())

        self.setUp()
        self.run_installer("yum-installer.sh", os_release=os_release("rocky-9.3"), repo=repo)
        self.assertIn("sudo yum-config-manager --add-repo http://mirror.lan:8080/docker/linux/centos/docker-ce.repo",
                      self.box.log())

    def mirror_responses(self):
        """The vendors' answers, served under the mirror's host."""
        import shutil
        from sandbox import STUB_DIR
        responses = self.box.dir / "mirror-responses"
        shutil.copytree(STUB_DIR.parent / "responses" / "download.docker.com", responses / "mirror.lan:8080" / "docker")
        shutil.copytree(STUB_DIR.parent / "responses" / "nvidia.github.io", responses / "mirror.lan:8080" / "nv")
        return responses

    def test_skip_repo_setup_touches_no_repository(self):
        for script, release in (("apt-installer.sh", "ubuntu-24.04"), ("yum-installer.sh", "rocky-9.3")):
            with self.subTest(script):
                self.setUp()
                self.run_installer(script, os_release=os_release(release), fstab=FSTAB,
                                   repo={"@SKIP_REPO_SETUP@": "1"})
                log = self.box.log()
                self.assertFalse([l for l in log if l.startswith(("curl ", "sudo curl ")) or "config-manager" in l or "sed -i s" in l], log)
                self.assertFalse(self.box.exists("/etc/apt/sources.list.d/docker.list"))
                self.assertTrue([l for l in log if l.startswith(("sudo apt-get install", "sudo dnf install docker-ce"))])


if __name__ == "__main__":
    unittest.main()
