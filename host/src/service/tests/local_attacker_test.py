#!/usr/bin/env python3
"""The system service as root against a console user who plants links, FIFOs and odd values in their own
home. The user is nobody (65534) with a temporary home, runtime folder and PulseAudio server of their own;
root's "victim" files live in a root-only folder of the same temporary tree. The whole run happens in
private pid, mount and network namespaces, so whatever it starts dies with it and the fake X server's
abstract socket is seen by nobody else. Arguments: zelk-host, the session probe (the stand-in agent).

Each case asserts: root's files are unchanged and nothing new appears among them or root-owned in the
user's home, the service still starts its agent, its memory stays bounded, and the display and the sound
server see only what the user could give them."""
import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
USER = 65534
MARK = "ZELK_ATTACKER_TEST_INSIDE"
DISPLAY_NUMBER = 7
ROOT_SECRET = b"ROOT-SECRET-COOKIE-0123456789abc"[:16]
USER_COOKIE = b"user-own-cookie!"
MEMORY_LIMIT_KB = 200 * 1024


def reexec_in_namespaces():
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(SKIP)
    for tool in ("unshare", "setpriv", "pulseaudio"):
        if not shutil.which(tool):
            print(f"skipped: no {tool}")
            sys.exit(SKIP)
    ns = ["unshare", "--fork", "--pid", "--mount", "--net", "--mount-proc", "--kill-child", "--propagation", "private"]
    if subprocess.run(ns + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        print("skipped: namespaces are not available")
        sys.exit(SKIP)
    os.execvpe(ns[0], ns + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], dict(os.environ, **{MARK: "1"}))


if os.environ.get(MARK) != "1":
    reexec_in_namespaces()

HOST = sys.argv.pop(1)
PROBE = sys.argv.pop(1)

libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    os.setpgrp()


def as_user(*cmd):
    return ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "--"] + list(cmd)


def wait_for(pred, timeout=30.0, while_alive=None):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        if while_alive is not None and while_alive.poll() is not None:
            break
        time.sleep(0.05)
    return None


def xauth_entry(cookie):
    """One FamilyWild record of an X authority file: it matches every display."""
    def field(b):
        return struct.pack(">H", len(b)) + b
    return struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") + field(cookie)


class FakeX:
    """An X server that only records the authorization each client offers, then hangs up."""

    def __init__(self):
        self.offered = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(f"\0/tmp/.X11-unix/X{DISPLAY_NUMBER}")
        self.sock.listen(16)
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(5)
            data = b""
            try:
                while len(data) < 12:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                if len(data) >= 12:
                    order = "<" if data[0:1] == b"l" else ">"
                    name_len, data_len = struct.unpack(order + "HH", data[6:10])
                    pad = lambda n: (n + 3) & ~3
                    need = 12 + pad(name_len) + pad(data_len)
                    while len(data) < need:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    with self.lock:
                        self.offered.append(data[12 + pad(name_len):12 + pad(name_len) + data_len])
            except OSError:
                pass
            conn.close()

    def cookies(self):
        with self.lock:
            return list(self.offered)

    def forget(self):
        with self.lock:
            self.offered = []


class World:
    """One temporary machine: root's folder with its secrets, the user's home, runtime folder and sound
    server, and the service."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="zelk-atk-", dir="/tmp")
        os.chmod(self.base, 0o755)
        b = self.base
        self.victim, self.home, self.run = f"{b}/victim", f"{b}/home", f"{b}/run"
        self.cfg, self.troot, self.agents = f"{b}/cfg", f"{b}/root", f"{b}/agents"
        for d in (self.victim, self.cfg, self.agents, f"{b}/roothome"):
            os.mkdir(d, 0o700)
        for d in (self.home, self.run, f"{self.home}/.config", f"{self.home}/.config/pulse"):
            os.mkdir(d, 0o700)
            os.chown(d, USER, USER)
        with open(f"{self.victim}/short", "wb") as f:
            f.write(b"root only\n")
        with open(f"{self.victim}/xauth", "wb") as f:
            f.write(xauth_entry(ROOT_SECRET))
        for name in os.listdir(self.victim):
            os.chmod(f"{self.victim}/{name}", 0o600)
        self.session = f"{b}/session"
        self.set_xauthority(f"{self.home}/.Xauthority")
        self.pulse = None
        self.service = None
        self.notify = None

    # ---- the user's side

    def set_xauthority(self, path):
        """The session leader's XAUTHORITY, a value the user sets."""
        with open(self.session, "w") as f:
            f.write(f"id=c1\nuid={USER}\nhome={self.home}\ndisplay=:{DISPLAY_NUMBER}\n"
                    f"xauthority={path}\nruntime_dir={self.run}\n")

    def user_run(self, *cmd):
        subprocess.run(as_user(*cmd), check=True, env=dict(PATH=os.environ["PATH"], HOME=self.home))

    def start_pulse(self):
        env = dict(PATH=os.environ["PATH"], HOME=self.home, XDG_RUNTIME_DIR=self.run,
                   PULSE_RUNTIME_PATH=f"{self.run}/pulse", DBUS_SESSION_BUS_ADDRESS="disabled:")
        socket_path = f"{self.run}/pulse/native"
        self.pulse_log = open(f"{self.base}/pulse.log", "wb")
        # The server wants a cookie: a client with root's credentials is let in only with the user's.
        self.pulse = subprocess.Popen(as_user(
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
            "--log-target=stderr", "--log-level=warning",
            "-L", f"module-native-protocol-unix auth-anonymous=0 auth-cookie-enabled=1 "
                  f"auth-cookie={self.home}/server-cookie socket={socket_path}",
            "-L", "module-null-sink sink_name=zelk_null"), env=env, stdout=self.pulse_log, stderr=self.pulse_log,
            preexec_fn=die_with_parent)
        if not wait_for(lambda: os.path.exists(socket_path) and os.path.exists(f"{self.home}/server-cookie"),
                        while_alive=self.pulse):
            raise AssertionError("PulseAudio did not start: " + open(f"{self.base}/pulse.log").read())

    def give_own_cookie(self):
        self.user_run("cp", f"{self.home}/server-cookie", f"{self.home}/.config/pulse/cookie")

    def give_own_xauthority(self):
        with open(f"{self.base}/user-xauth", "wb") as f:
            f.write(xauth_entry(USER_COOKIE))
        os.chmod(f"{self.base}/user-xauth", 0o644)
        self.user_run("cp", f"{self.base}/user-xauth", f"{self.home}/.Xauthority")

    # ---- root's side

    def victim_state(self):
        """Every entry of root's folder, folders made there included, with its bytes, time, mode and owner."""
        def content(path):
            with open(path, "rb") as f:
                return f.read()
        out = {}
        for top, dirs, files in os.walk(self.victim):
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                out[os.path.relpath(path, self.victim)] = (content(path) if name in files else None, st.st_mtime_ns,
                                                           st.st_mode, st.st_uid)
        return out

    def root_owned_in_home(self):
        found = []
        for top, dirs, files in os.walk(self.home):
            for n in dirs + files:
                if os.lstat(os.path.join(top, n)).st_uid != USER:
                    found.append(os.path.join(top, n))
        return found

    def start_service(self):
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(f"{self.base}/notify")
        self.notify.settimeout(0.1)
        env = dict(PATH=os.environ["PATH"], HOME=f"{self.base}/roothome", NOTIFY_SOCKET=f"{self.base}/notify",
                   ZELK_CONFIG_DIR=self.cfg, ZELK_TEST_ROOT=self.troot, ZELK_TEST_SESSION_FILE=self.session,
                   ZELK_TEST_AGENT=PROBE, ZELK_TEST_AGENTS=self.agents, NO_COLOR="1", ZELK_LOG="debug")
        self.service = subprocess.Popen([HOST, "--service"], env=env, preexec_fn=die_with_parent,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = False
        end = time.time() + 30
        while not ready and time.time() < end and self.service.poll() is None:
            try:
                ready = b"READY=1" in self.notify.recv(4096)
            except socket.timeout:
                pass
        if not ready:
            raise AssertionError("the service did not start")

    def memory_kb(self):
        try:
            with open(f"/proc/{self.service.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
        return 0

    def agent_report(self):
        """The first agent's report, while the service's memory stays bounded (a service that grows
        past the bound is stopped at once)."""
        def report():
            if self.memory_kb() > MEMORY_LIMIT_KB:
                return "memory"
            for name in os.listdir(self.agents):
                if name.endswith(".report"):
                    with open(f"{self.agents}/{name}") as f:
                        return f.read()
            return None
        got = wait_for(report, while_alive=self.service)
        if got == "memory":
            self.service.kill()
            raise AssertionError(f"the service grew past {MEMORY_LIMIT_KB // 1024} MiB")
        if not got:
            return None
        out = {"args": []}
        for line in got.splitlines():
            k, _, v = line.partition("=")
            if k == "arg":
                out["args"].append(v)
            else:
                out[k] = v
        return out

    def log(self):
        try:
            with open(f"{self.cfg}/service.log", encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def press_ctrl_alt_del(self):
        fifo = f"{self.troot}/run/zelkremote/ZelkRemoteSAS"
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"1")
        os.close(fd)
        return wait_for(lambda: "Ctrl+Alt+Del gönderilemedi" in self.log() or "Ctrl+Alt+Del gönderildi" in self.log(),
                        while_alive=self.service)

    def close(self):
        for p in (self.service, self.pulse):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        if self.notify:
            self.notify.close()
        if self.pulse:
            self.pulse_log.close()
        shutil.rmtree(self.base, ignore_errors=True)


def plant_cookie_link_to_root_file(w):
    w.user_run("ln", "-s", f"{w.victim}/short", f"{w.home}/.config/pulse/cookie")


def plant_cookie_link_to_missing_root_path(w):
    w.user_run("ln", "-s", f"{w.victim}/made-by-root", f"{w.home}/.config/pulse/cookie")


def plant_folder_names_fifo(w):
    w.user_run("mkfifo", f"{w.home}/.config/user-dirs.dirs")


def plant_folder_names_dev_zero(w):
    w.user_run("ln", "-s", "/dev/zero", f"{w.home}/.config/user-dirs.dirs")


def plant_download_dir(value):
    def plant(w):
        w.user_run("sh", "-c", f"printf 'XDG_DOWNLOAD_DIR=\"%s\"\\n' '{value}' > {w.home}/.config/user-dirs.dirs")
    return plant


def plant_xauthority_link_to_root_file(w):
    w.user_run("ln", "-s", f"{w.victim}/xauth", f"{w.home}/.Xauthority")


def plant_xauthority_fifo(w):
    w.user_run("mkfifo", f"{w.home}/.Xauthority")


def name_root_authority_file(w):
    w.set_xauthority(f"{w.victim}/xauth")


def root_authority_file_as_own(w):
    # A root-owned file with a single name, renamed into the home (here made there by root).
    shutil.copy(f"{w.victim}/xauth", f"{w.home}/.Xauthority")


def link_in_root_folder_of_home(w):
    # A root-owned, read-only folder in the home (left by some root program) holding a link out; the
    # agent's panel folder lies below it.
    os.mkdir(f"{w.home}/.local", 0o755)
    os.symlink(w.victim, f"{w.home}/.local/share")


def own_files_only(w):
    w.give_own_cookie()
    w.give_own_xauthority()
    w.user_run("sh", "-c", f"printf 'XDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\\n' > {w.home}/.config/user-dirs.dirs")


# name, what the user plants, the Downloads folder the agent must be given (below the home), whether the
# sound loopback must open (only with the user's own cookie), the cookie the display must be offered,
# whether the agent's panel file is written (below the home, as the user's).
CASES = [
    ("cookie link to a root-only file", plant_cookie_link_to_root_file, "Downloads", False, None, True),
    ("cookie link to a missing root path", plant_cookie_link_to_missing_root_path, "Downloads", False, None, True),
    ("folder-names file is a FIFO", plant_folder_names_fifo, "Downloads", False, None, True),
    ("folder-names file links to /dev/zero", plant_folder_names_dev_zero, "Downloads", False, None, True),
    ("download folder /etc", plant_download_dir("/etc"), "Downloads", False, None, True),
    ("download folder climbing out of the home", plant_download_dir("$HOME/../victim"), "Downloads", False, None,
     True),
    ("Xauthority link to a root-only file", plant_xauthority_link_to_root_file, "Downloads", False, None, True),
    ("Xauthority is a FIFO", plant_xauthority_fifo, "Downloads", False, None, True),
    ("XAUTHORITY names a root-owned authority file", name_root_authority_file, "Downloads", False, None, True),
    ("a root-owned file as ~/.Xauthority", root_authority_file_as_own, "Downloads", False, None, True),
    ("a link inside a root-owned folder of the home", link_in_root_folder_of_home, "Downloads", False, None, False),
    ("the user's own files still work", own_files_only, "İndirilenler", True, USER_COOKIE, True),
]


class LocalAttacker(unittest.TestCase):
    def test_cases(self):
        x = FakeX()
        for name, plant, downloads, sound_ok, display_cookie, panel_ok in CASES:
            with self.subTest(name):
                x.forget()
                w = World()
                try:
                    self.check_case(w, x, plant, downloads, sound_ok, display_cookie, panel_ok)
                finally:
                    w.close()

    def check_case(self, w, x, plant, downloads, sound_ok, display_cookie, panel_ok):
        w.start_pulse()
        plant(w)
        before = w.victim_state()
        planted_by_root = w.root_owned_in_home()
        w.start_service()

        agent = w.agent_report()
        self.assertIsNotNone(agent, "no agent started and reported\n" + w.log())
        self.assertLess(w.memory_kb(), MEMORY_LIMIT_KB)
        args = agent["args"]
        self.assertEqual(args[args.index("--user-downloads") + 1], f"{w.home}/{downloads}")
        self.assertEqual(agent["sound"] == "ok", sound_ok, agent["sound"])
        self.assertEqual(agent["panel"] == "ok", panel_ok, agent["panel"])
        self.assertTrue(w.press_ctrl_alt_del(), w.log())
        self.assertIsNone(w.service.poll())

        # The display (run by the user) is offered only the user's own cookie, or none.
        offered = x.cookies()
        self.assertGreaterEqual(len(offered), 2, "agent and Ctrl+Alt+Del both reach the display")
        self.assertNotIn(ROOT_SECRET, b"".join(offered))
        self.assertEqual(offered, [display_cookie or b""] * len(offered))
        # Root's files: the same bytes, times and modes, and nothing new among them or in the home.
        self.assertEqual(w.victim_state(), before)
        self.assertEqual(w.root_owned_in_home(), planted_by_root)
        self.assertLess(w.memory_kb(), MEMORY_LIMIT_KB)

if __name__ == "__main__":
    unittest.main(verbosity=2)
