#!/usr/bin/env python3
"""The checker of a whole test run fails a command that leaves behind a cgroup, a bpffs mount or a
temporary folder of the port guard's tests, and names it. Each case takes away what it left."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1)
SKIP = 77


def cgroup2_root():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[fields.index("-") + 1] == "cgroup2":
                return fields[4]
    return None


def check(*command, namespace=()):
    r = subprocess.run(list(namespace) + [CHECKER, *command], capture_output=True, text=True, timeout=300)
    return r.returncode, r.stderr


class LeftBehind(unittest.TestCase):
    def assert_found(self, code, err, finding):
        self.assertEqual(code, 1, err)
        self.assertIn(f"leaves-system-alone: left by the guard's tests: {finding}\n", err)

    def test_a_temporary_folder(self):
        name = f"/tmp/zelk-bpffs-{os.getpid()}"
        self.addCleanup(shutil.rmtree, name, True)
        self.assert_found(*check("mkdir", name), f"temporary folder {name}")

    def test_a_cgroup(self):
        root = cgroup2_root()
        if os.geteuid() != 0 or not root or not os.access(root, os.W_OK):
            self.skipTest("needs root and a cgroup v2 hierarchy it may write")
        name = f"{root}/zelk-test-{os.getpid()}"
        self.addCleanup(lambda: os.path.isdir(name) and os.rmdir(name))
        self.assert_found(*check("mkdir", name), f"cgroup {name}")

    def test_a_bpffs_mount(self):
        # In a mount namespace of the case's own, the checker's view included: the mount goes with it.
        private = ["unshare", "--mount", "--propagation", "private", "--"]
        if os.geteuid() != 0 or subprocess.run(private + ["true"], capture_output=True).returncode != 0:
            self.skipTest("needs root and a private mount namespace")
        point = tempfile.mkdtemp(prefix="lsa-")
        self.addCleanup(os.rmdir, point)
        self.assert_found(*check("mount", "-n", "-t", "bpf", "bpf", point, namespace=private),
                          f"bpffs mounted at {point}")


if __name__ == "__main__":
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(1 if not result.wasSuccessful() else SKIP if result.skipped else 0)
