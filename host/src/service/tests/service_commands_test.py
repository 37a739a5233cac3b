#!/usr/bin/env python3
"""The service's one-shot commands of the real zelk-host in a temporary root: the fake systemctl keeps
the service's state, the unit and polkit folders, the install folder and both configuration folders
lie below a temporary folder. Arguments: zelk-host, the fixtures folder."""
import filecmp
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HOST = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
INSTALLED = "Hizmet kuruldu ve başlatıldı.\n"
REMOVED = "Hizmet kaldırıldı.\n"


def wait_for(pred, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


class Machine:
    def __init__(self, programs="prog"):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        self.root = os.path.join(t, "root")
        self.units = os.path.join(self.root, "etc/systemd/system")
        self.rules = os.path.join(self.root, "etc/polkit-1/rules.d")
        os.makedirs(self.units)
        os.makedirs(self.rules)
        self.state = os.path.join(t, "state")
        os.mkdir(self.state)
        self.programs = os.path.join(t, programs)
        os.makedirs(self.programs, exist_ok=True)
        self.install_dir = os.path.join(self.programs, "zelk Remote")
        self.installed = os.path.join(self.install_dir, "zelk-host")
        self.machine_cfg = os.path.join(t, "data", "ZelkRemote")
        self.user_cfg = os.path.join(t, "user", "ZelkRemote")
        self.pkexec_log = os.path.join(t, "pkexec.log")
        self.pkexec = os.path.join(t, "pkexec")
        with open(self.pkexec, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{self.pkexec_log}"\n')
        os.chmod(self.pkexec, 0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ZELK_") and not k.startswith("Program")}
        self.env.update(ZELK_TEST_ROOT=self.root, ZELK_TEST_SYSTEMCTL=os.path.join(FIXTURES, "fake-systemctl"),
                        ZELK_FAKE_SYSTEMCTL_STATE=self.state, ZELK_TEST_PKEXEC=self.pkexec, ProgramFiles=self.programs,
                        ProgramData=os.path.join(t, "data"), XDG_CONFIG_HOME=os.path.join(t, "user"), NO_COLOR="1")

    def run(self, *args, exe=HOST, prefix=()):
        r = subprocess.run([*prefix, exe, *args], capture_output=True, env=self.env, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def calls(self):
        try:
            with open(os.path.join(self.state, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def active(self):
        try:
            with open(os.path.join(self.state, "active")) as f:
                return f.read()
        except FileNotFoundError:
            return "inactive"

    def knob(self, name, text=""):
        with open(os.path.join(self.state, name), "w") as f:
            f.write(text)

    def write(self, path, text, mode=0o600):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def unit(self):
        return self.read(os.path.join(self.units, "ZelkRemote.service"))


def mode_owner(path):
    st = os.lstat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid


class Install(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.tmp.cleanup)

    def test_fresh_install_copies_configures_and_starts(self):
        m = self.m
        m.write(os.path.join(m.user_cfg, "config.json"), '{"user": 1}')
        m.write(os.path.join(m.user_cfg, "codec", "libopenh264.so"), "codec bytes", 0o644)
        m.write(os.path.join(m.machine_cfg, "config.json"), '{"service": 1}', 0o644)
        self.assertEqual(m.run("--install-service"), (0, INSTALLED, ""))
        # The executable: a root-owned 0755 copy in a root-owned 0755 folder.
        self.assertTrue(filecmp.cmp(HOST, m.installed, shallow=False))
        self.assertEqual(mode_owner(m.installed), (0o755, 0))
        self.assertEqual(mode_owner(m.install_dir), (0o755, 0))
        self.assertEqual(os.listdir(m.install_dir), ["zelk-host"])
        # The user's identity went to the service, with the codec; the service's folder is root's alone.
        self.assertEqual(m.read(os.path.join(m.machine_cfg, "config.json")), '{"user": 1}')
        self.assertEqual(mode_owner(os.path.join(m.machine_cfg, "config.json")), (0o600, 0))
        self.assertEqual(m.read(os.path.join(m.machine_cfg, "codec", "libopenh264.so")), "codec bytes")
        self.assertEqual(mode_owner(m.machine_cfg), (0o700, 0))
        # The unit, the rule and the service manager's calls.
        unit = m.unit()
        self.assertIn(f'\nExecStart="{m.installed}" --service\n', unit)
        for line in ("Type=notify", "Restart=on-failure", "RestartSec=5s", "StartLimitIntervalSec=0",
                     "WantedBy=multi-user.target", "Description=zelk Remote", "RuntimeDirectory=zelkremote",
                     "RuntimeDirectoryMode=0755"):
            self.assertIn(f"\n{line}\n", unit)
        self.assertEqual(mode_owner(os.path.join(m.units, "ZelkRemote.service")), (0o644, 0))
        self.assertEqual(self.rule_answers(os.path.join(m.rules, "50-zelk-remote.rules")),
                         ["yes", None, None, None, None, None])
        calls = m.calls()
        for call in ("daemon-reload", "enable ZelkRemote.service", "start --no-block ZelkRemote.service"):
            self.assertIn(call, calls)
        self.assertNotIn("stop --no-block ZelkRemote.service", calls)
        self.assertEqual(m.active(), "active")
        self.verify(os.path.join(m.units, "ZelkRemote.service"))
        # systemd holds the ports of the configuration for the service, and across its restarts.
        sockets = {"ZelkRemote-api.socket": ("ListenStream=127.0.0.1:21119", "FileDescriptorName=api"),
                   "ZelkRemote-api6.socket": ("ListenStream=[::1]:21119", "BindIPv6Only=ipv6-only", "FileDescriptorName=api6"),
                   "ZelkRemote-direct.socket": ("ListenStream=[::]:21118", "BindIPv6Only=both", "FileDescriptorName=direct")}
        for name, lines in sockets.items():
            path = os.path.join(m.units, name)
            self.assertEqual(mode_owner(path), (0o644, 0))
            text = m.read(path)
            for line in lines + ("Service=ZelkRemote.service", "WantedBy=sockets.target"):
                self.assertIn(f"\n{line}\n", text)
            self.assertIn(f"enable {name}", calls)
            self.assertLess(calls.index(f"start --no-block {name}"), calls.index("start --no-block ZelkRemote.service"))
            self.verify(path)
        names = " ".join(sockets)
        for line in (f"Sockets={names}", f"Wants={names}", "FileDescriptorStoreMax=8", "LimitNOFILE=1024"):
            self.assertIn(f"\n{line}\n", unit)

    def test_no_socket_unit_for_a_system_port(self):
        m = self.m
        m.write(os.path.join(m.user_cfg, "config.json"), '{"api_port": 31119, "direct_port": 22}')
        self.assertEqual(m.run("--install-service"), (0, INSTALLED, ""))
        self.assertIn("\nListenStream=127.0.0.1:31119\n", m.read(os.path.join(m.units, "ZelkRemote-api.socket")))
        self.assertFalse(os.path.exists(os.path.join(m.units, "ZelkRemote-direct.socket")))
        self.assertNotIn("ZelkRemote-direct.socket", m.unit())

    def rule_answers(self, rule):
        """The rule run the way polkit runs it, for start by the active local user and for near misses."""
        script = r"""
        const fs = require('fs');
        let rule;
        const polkit = { addRule: (f) => { rule = f; }, Result: { YES: 'yes' } };
        new Function('polkit', fs.readFileSync(process.argv[1], 'utf8'))(polkit);
        const ask = (id, unit, verb, local, active) => rule(
          { id, lookup: (k) => ({ unit, verb })[k] }, { local, active }) || null;
        const m = 'org.freedesktop.systemd1.manage-units';
        console.log(JSON.stringify([
          ask(m, 'ZelkRemote.service', 'start', true, true),
          ask(m, 'ZelkRemote.service', 'stop', true, true),
          ask(m, 'ZelkRemote.service', 'restart', true, true),
          ask(m, 'ssh.service', 'start', true, true),
          ask(m, 'ZelkRemote.service', 'start', false, true),
          ask(m, 'ZelkRemote.service', 'start', true, false),
        ]));
        """
        out = subprocess.run(["node", "-e", script, rule], capture_output=True, text=True, check=True).stdout
        return __import__("json").loads(out)

    def verify(self, unit):
        # systemd-analyze run by root leaves /run/systemd/systemd-units-load behind; in a mount namespace of
        # its own with an empty /run it touches nothing of the real machine (without root it cannot write
        # /run at all). -n keeps mount's own bookkeeping out of the real /run/mount.
        command = ["systemd-analyze", "verify", unit]
        if os.geteuid() == 0:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -n -t tmpfs -o mode=0755 zelk-run /run && exec "$@"', "sh", *command]
        r = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("ZelkRemote", r.stderr)

    def test_reinstall_over_a_running_service_and_from_the_installed_copy(self):
        m = self.m
        self.assertEqual(m.run("--install-service")[0], 0)
        m.write(os.path.join(m.machine_cfg, "config.json"), '{"service": 2}')
        open(os.path.join(m.state, "calls"), "w").close()
        # From another copy: the running service is stopped first, the executable replaced.
        self.assertEqual(m.run("--install-service"), (0, INSTALLED, ""))
        calls = m.calls()
        self.assertLess(calls.index("stop --no-block ZelkRemote.service"), calls.index("daemon-reload"))
        self.assertEqual(calls[-1], "start --no-block ZelkRemote.service")
        # No user configuration: the service's identity goes to the user.
        self.assertEqual(m.read(os.path.join(m.user_cfg, "config.json")), '{"service": 2}')
        # From the installed copy itself: nothing copied, the unit runs that same file.
        before = os.stat(m.installed).st_ino
        self.assertEqual(m.run("--install-service", exe=m.installed), (0, INSTALLED, ""))
        self.assertEqual(os.stat(m.installed).st_ino, before)
        self.assertIn(f'ExecStart="{m.installed}" --service', m.unit())

    def test_unusual_install_paths_are_escaped_for_systemd(self):
        m = Machine(programs="odd %h $HOME ü")
        self.addCleanup(m.tmp.cleanup)
        self.assertEqual(m.run("--install-service"), (0, INSTALLED, ""))
        self.assertIn('odd %%h $HOME ü/zelk Remote/zelk-host" --service\n', m.unit())
        self.verify(os.path.join(m.units, "ZelkRemote.service"))
        # systemd cannot run a program whose path holds quotes or backslashes: refused before any change.
        for odd in ('say "q"', "back\\slash", "it's"):
            m = Machine(programs=odd)
            self.addCleanup(m.tmp.cleanup)
            code, out, err = m.run("--install-service")
            self.assertEqual((code, out), (1, ""))
            self.assertTrue(err.startswith("Hata: hizmet tanımı yazılamadı: "), err)
            self.assertFalse(os.path.exists(m.install_dir))
            self.assertNotIn("daemon-reload", m.calls())

    def test_files_that_are_not_the_users_own_are_not_copied(self):
        m = self.m
        secret = os.path.join(m.tmp.name, "secret.json")
        m.write(secret, '{"not": "yours"}')
        os.makedirs(m.user_cfg)
        os.symlink(secret, os.path.join(m.user_cfg, "config.json"))
        self.assertEqual(m.run("--install-service")[0], 0)
        self.assertFalse(os.path.exists(os.path.join(m.machine_cfg, "config.json")))
        os.unlink(os.path.join(m.user_cfg, "config.json"))
        m.write(os.path.join(m.user_cfg, "config.json"), "{}")
        os.chown(os.path.join(m.user_cfg, "config.json"), 1234, 1234)
        self.assertEqual(m.run("--install-service")[0], 0)
        self.assertFalse(os.path.exists(os.path.join(m.machine_cfg, "config.json")))
        # Run through pkexec for a system account without a home: nothing handed over, no home made.
        m.write(os.path.join(m.machine_cfg, "config.json"), "{}")
        m.env["PKEXEC_UID"] = "65534"
        self.assertEqual(m.run("--install-service")[0], 0)
        self.assertFalse(os.path.exists("/nonexistent"))

    def test_failures_print_one_error_line(self):
        m = self.m
        cases = [
            ("fail-enable", "Failed to enable unit: boom\n", "Hata: Failed to enable unit: boom\n"),
            ("fail-start", "Job failed\n", "Hata: Job failed\n"),
            ("fail-daemon-reload", "no bus\n", "Hata: no bus\n"),
        ]
        for knob, text, want in cases:
            m.knob(knob, text)
            self.assertEqual(m.run("--install-service"), (1, "", want), knob)
            os.unlink(os.path.join(m.state, knob))
        shutil.rmtree(m.units)
        code, out, err = m.run("--install-service")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("Hata: hizmet tanımı yazılamadı: "), err)
        os.makedirs(m.units)
        # Below a folder that others may write to, nothing is installed.
        shutil.rmtree(m.install_dir)
        os.chmod(m.programs, 0o777)
        code, out, err = m.run("--install-service")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith(f"Hata: {m.install_dir} oluşturulamadı: {m.programs}: "), err)
        self.assertFalse(os.path.exists(m.install_dir))
        os.chmod(m.programs, 0o755)
        # An install folder that someone else made is not taken over.
        os.mkdir(m.install_dir)
        os.chown(m.install_dir, 65534, 65534)
        code, out, err = m.run("--install-service")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith(f"Hata: {m.install_dir} oluşturulamadı: {m.install_dir}: "), err)
        self.assertEqual(os.listdir(m.install_dir), [])
        os.rmdir(m.install_dir)
        # Without root.
        shutil.copy(HOST, os.path.join(m.tmp.name, "zelk-host"))
        os.chmod(m.tmp.name, 0o755)
        code, out, err = m.run("--install-service", exe=os.path.join(m.tmp.name, "zelk-host"),
                               prefix=("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"))
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("Hata: hizmet yöneticisi açılamadı (yönetici olarak çalıştırın): "), err)
        self.assertEqual(err.count("\n"), 1)


class Control(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.tmp.cleanup)

    def test_restart(self):
        m = self.m
        code, out, err = m.run("--restart-service")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("Hata: ZelkRemote.service kurulu değil"), err)
        self.assertEqual(m.run("--install-service")[0], 0)
        open(os.path.join(m.state, "calls"), "w").close()
        t0 = time.time()
        self.assertEqual(m.run("--restart-service"), (0, "", ""))
        self.assertGreaterEqual(time.time() - t0, 1.5)  # 1 s first, 0.5 s after the stop
        calls = m.calls()
        self.assertLess(calls.index("stop --no-block ZelkRemote.service"),
                        calls.index("start --no-block ZelkRemote.service"))
        # Already stopped: started without a stop.
        m.knob("active", "inactive")
        open(os.path.join(m.state, "calls"), "w").close()
        self.assertEqual(m.run("--restart-service"), (0, "", ""))
        self.assertNotIn("stop --no-block ZelkRemote.service", m.calls())
        self.assertEqual(m.active(), "active")

    def test_uninstall_from_another_copy_removes_everything_at_once(self):
        m = self.m
        self.assertEqual(m.run("--uninstall-service")[0], 1)
        self.assertEqual(m.run("--install-service")[0], 0)
        m.write(os.path.join(m.machine_cfg, "config.json"), '{"service": 3}')
        self.assertEqual(m.run("--uninstall-service"), (0, REMOVED, ""))
        self.assertFalse(os.path.exists(m.install_dir))
        self.assertFalse(os.path.exists(os.path.join(m.units, "ZelkRemote.service")))
        self.assertFalse(os.path.exists(os.path.join(m.rules, "50-zelk-remote.rules")))
        for name in ("ZelkRemote-api.socket", "ZelkRemote-api6.socket", "ZelkRemote-direct.socket"):
            self.assertFalse(os.path.exists(os.path.join(m.units, name)))
            self.assertIn(f"disable {name}", m.calls())
        self.assertEqual(m.read(os.path.join(m.user_cfg, "config.json")), '{"service": 3}')
        self.assertTrue(os.path.exists(os.path.join(m.machine_cfg, "config.json")))
        calls = m.calls()
        for c in ("stop --no-block ZelkRemote.service", "disable ZelkRemote.service"):
            self.assertIn(c, calls)
        self.assertEqual(calls[-1], "daemon-reload")
        code, out, err = m.run("--uninstall-service")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("Hata: ZelkRemote.service kurulu değil"), err)

    def test_uninstall_touches_nothing_when_the_service_manager_does_not_answer(self):
        m = self.m
        self.assertEqual(m.run("--install-service")[0], 0)
        m.knob("fail-show", "Failed to connect to bus")
        code, out, err = m.run("--uninstall-service")
        self.assertEqual((code, out), (1, ""))
        self.assertNotIn("kurulu değil", err)
        self.assertTrue(os.path.exists(os.path.join(m.units, "ZelkRemote.service")))
        self.assertTrue(os.path.exists(os.path.join(m.rules, "50-zelk-remote.rules")))
        for name in ("ZelkRemote-api.socket", "ZelkRemote-api6.socket", "ZelkRemote-direct.socket"):
            self.assertTrue(os.path.exists(os.path.join(m.units, name)), name)
        self.assertFalse([c for c in m.calls() if c.startswith(("stop", "disable"))])

    def test_uninstall_from_the_installed_copy_removes_the_folder_later(self):
        m = self.m
        self.assertEqual(m.run("--install-service")[0], 0)
        m.knob("ignore-stop")
        t0 = time.time()
        self.assertEqual(m.run("--uninstall-service", exe=m.installed), (0, REMOVED, ""))
        self.assertGreaterEqual(time.time() - t0, 14)  # a service that ignores the stop gets 15 s
        self.assertTrue(os.path.exists(m.installed))
        self.assertTrue(wait_for(lambda: not os.path.exists(m.install_dir)))

    def test_installer_uninstall(self):
        m = self.m
        self.assertEqual(m.run("--installer-uninstall"), (0, "", ""))
        self.assertFalse(os.path.exists(m.pkexec_log))
        self.assertEqual(m.run("--install-service")[0], 0)
        self.assertEqual(m.run("--installer-uninstall"), (0, "", ""))
        self.assertTrue(wait_for(lambda: os.path.exists(m.pkexec_log)))
        self.assertEqual(m.read(m.pkexec_log), f"{m.installed}\n--uninstall-service\n")
        os.unlink(m.installed)
        os.unlink(m.pkexec_log)
        self.assertEqual(m.run("--installer-uninstall"), (0, "", ""))
        self.assertTrue(wait_for(lambda: os.path.exists(m.pkexec_log)))
        self.assertEqual(m.read(m.pkexec_log), f"{HOST}\n--uninstall-service\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
