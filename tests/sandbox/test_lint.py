"""shellcheck and bash -n on the installers, the runner, the stubs and the
project's own scripts (the README's commands, the test peer's and the fuzz
runner)."""

import subprocess
import unittest

from sandbox import INSTALL, REPO, RUNNER, STUB_DIR, TLS_PATHS


def bash_scripts():
    files = [*sorted(INSTALL.glob("*.sh")), RUNNER, *sorted((RUNNER.parent / "lib").iterdir())]
    for folder in (REPO / "scripts", REPO / "tests" / "peer", REPO / "tests" / "portability", REPO / "tests" / "fuzz",
                   REPO / "tests" / "realhost", REPO / ".ci"):
        files += [f for f in sorted(folder.iterdir())
                  if f.is_file() and "bash" in f.read_text(errors="replace").split("\n", 1)[0]]
    for stub in sorted(STUB_DIR.iterdir()):
        first = stub.read_text(errors="replace").split("\n", 1)[0]
        if "bash" in first and stub.resolve() not in [f.resolve() for f in files]:
            files.append(stub)
    return files


class Lint(unittest.TestCase):
    def test_shellcheck(self):
        files = [str(f.relative_to(REPO)) for f in bash_scripts()]
        result = subprocess.run(["shellcheck", "-x", "--shell=bash", *files], cwd=REPO, capture_output=True,
                                text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_bash_syntax(self):
        for script in bash_scripts():
            with self.subTest(script.name):
                result = subprocess.run(["bash", "-n", str(script)], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_tls_token_once_in_the_engine_command_line(self):
        for name in ("apt-installer.sh", "yum-installer.sh"):
            text = (INSTALL / name).read_text()
            [exec_start] = [l for l in text.splitlines() if l.startswith("ExecStart=")]
            for token in TLS_PATHS:
                with self.subTest(name, token=token):
                    self.assertEqual(text.count(token), 1)
                    self.assertIn(token, exec_start)


if __name__ == "__main__":
    unittest.main()
