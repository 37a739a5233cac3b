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
    for tool in ("unshare", "setpriv", "pulseaudio", "nsenter", "ip", "ss"):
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
APP = sys.argv.pop(1)

libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    os.setpgrp()


def end(p):
    """Kills a process of the test's and waits for it, closing the pipes the test kept to it."""
    p.kill()
    p.wait()
    for f in (p.stdin, p.stdout, p.stderr):
        if f:
            f.close()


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

        # A service killed outright takes its agent along, with the listeners the agent inherited.
        probes = [int(n.split(".")[0]) for n in os.listdir(w.agents) if n.endswith(".report")]
        w.service.kill()
        w.service.wait()

        def gone(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().split(")")[1].split()[0] == "Z"
            except FileNotFoundError:
                return True
        self.assertTrue(wait_for(lambda: all(gone(p) for p in probes)), "the agent outlived its service")

# ---- the ports: a second local user (SPINNER) spins on bind for both of the host's ports, a browser
# in a second network namespace ("the LAN") asks for the direct-mode page over IPv4 and IPv6, and the
# console user (USER, then NEXT_USER) manages the host. Each case runs the real service and agent.

# The next console user must be known to the password database, as the service looks users up there.
NEXT_USER = __import__("pwd").getpwnam("daemon").pw_uid
SPINNER = 65532
API_PORT, DIRECT_PORT = 21119, 21118
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tests/fixtures/service")

SPIN = r"""
import os, signal, socket, sys, threading, time
# Every millisecond, every way of binding the host's ports: plain, with SO_REUSEADDR ("addr"), shared
# (SO_REUSEPORT, "port"), both, IPv6 only, dual-stack. A bind that succeeds serves its own page and
# keeps trying the others. Asked to ("reuse"), it starts at the first line of input: SO_REUSEADDR binds
# beside a socket that is bound and not yet listening, so it waits until the port is the host's.
out, api, direct = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
reuse = sys.argv[4:] == ["reuse"]
if reuse:
    sys.stdin.readline()
ways = []
for port in (api, direct):
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        ways += [(family, address, port, opts) for opts in ((), ("addr",), ("port",), ("addr", "port"))]
    ways += [(socket.AF_INET6, "::", port, ("v6only",)), (socket.AF_INET6, "::1", port, ())]
binds, pages, tries = [0], [0], [0]
held = []
def serve(s):
    while True:
        try:
            c, _ = s.accept()
        except OSError:
            return
        try:
            c.recv(4096)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nS-PAGE")
            pages[0] += 1
        except OSError:
            pass
        c.close()
def report(*_):
    with open(out + ".tmp", "w") as f:
        f.write(f"{binds[0]} {pages[0]} {tries[0]}")
    os.rename(out + ".tmp", out)
    if _:
        os._exit(0)
signal.signal(signal.SIGTERM, report)
last = 0
while True:
    for family, address, port, opts in ways:
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            if "addr" in opts:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if "port" in opts:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            if address == "::":
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if "v6only" in opts else 0)
            s.bind((address, port))
            s.listen(16)
            binds[0] += 1
            held.append(s)
            threading.Thread(target=serve, args=(s,), daemon=True).start()
        except OSError:
            s.close()
    tries[0] += 1
    if time.time() - last > 0.2:
        report()
        last = time.time()
    time.sleep(0.001)
"""

BROWSER = r"""
import sys, urllib.request
# One request per line of input ("v4"/"v6" and the port); answers "host", "other" or "none".
for line in sys.stdin:
    family, port = line.split()
    host = "10.77.0.1" if family == "v4" else "[fd77::1]"
    try:
        with urllib.request.urlopen(f"http://{host}:{port}/", timeout=5) as r:
            body = r.read()
        print("other" if body == b"S-PAGE" else "host", flush=True)
    except Exception:
        print("none", flush=True)
"""


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


class Lan:
    """A second network namespace joined to this one by a veth pair: 10.77.0.1 and fd77::1 here, the
    browser at 10.77.0.2 and fd77::2 there."""

    def __init__(self):
        run("ip", "link", "set", "lo", "up")
        self.ns = subprocess.Popen(["unshare", "--net", "sleep", "3600"], preexec_fn=die_with_parent)
        wait_for(lambda: os.readlink(f"/proc/{self.ns.pid}/ns/net") != os.readlink("/proc/self/ns/net"))
        run("ip", "link", "add", "zh0", "type", "veth", "peer", "name", "zb0", "netns", str(self.ns.pid))
        run("ip", "addr", "add", "10.77.0.1/24", "dev", "zh0")
        run("ip", "-6", "addr", "add", "fd77::1/64", "dev", "zh0", "nodad")
        run("ip", "link", "set", "zh0", "up")
        inside = ["nsenter", "-t", str(self.ns.pid), "-n"]
        run(*inside, "ip", "link", "set", "lo", "up")
        run(*inside, "ip", "addr", "add", "10.77.0.2/24", "dev", "zb0")
        run(*inside, "ip", "-6", "addr", "add", "fd77::2/64", "dev", "zb0", "nodad")
        run(*inside, "ip", "link", "set", "zb0", "up")
        self.browser = subprocess.Popen(inside + [sys.executable, "-c", BROWSER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        self.seen = {"host": 0, "other": 0, "none": 0}

    def get(self, family, port):
        self.browser.stdin.write(f"{family} {port}\n")
        self.browser.stdin.flush()
        got = self.browser.stdout.readline().strip()
        self.seen[got] += 1
        return got

    def close(self):
        for p in (self.browser, self.ns):
            p.kill()
            p.wait()
        self.browser.stdin.close()
        self.browser.stdout.close()
        subprocess.run(["ip", "link", "del", "zh0"], stderr=subprocess.DEVNULL)


class PortWorld:
    """The service (under a stand-in for systemd) with its real agent, the console users' homes and
    the spinning second user."""

    def __init__(self, direct_enabled=True):
        self.base = tempfile.mkdtemp(prefix="zelk-ports-", dir="/tmp")
        os.chmod(self.base, 0o755)
        b = self.base
        self.cfg, self.troot, self.state = f"{b}/cfg", f"{b}/root", f"{b}/systemctl"
        os.mkdir(self.cfg, 0o700)
        os.mkdir(self.troot, 0o755)
        os.mkdir(self.state, 0o777)
        os.chmod(self.state, 0o777)
        self.home = {}
        for uid in (USER, NEXT_USER, SPINNER):
            self.home[uid] = f"{b}/home-{uid}"
            os.mkdir(self.home[uid], 0o700)
            os.chown(self.home[uid], uid, uid)
        self.write_config(self.cfg, direct_enabled)
        self.session = f"{b}/session"
        self.at_console(USER)
        self.env = dict(PATH=os.environ["PATH"], HOME=f"{b}", ZELK_CONFIG_DIR=self.cfg, ZELK_TEST_ROOT=self.troot,
                        ZELK_TEST_SESSION_FILE=self.session, ZELK_TEST_SYSTEMCTL=os.path.join(FIXTURES, "fake-systemctl"),
                        ZELK_FAKE_SYSTEMCTL_STATE=self.state, NO_COLOR="1", ZELK_LOG="debug")
        self.notes = f"{b}/notes"
        self.service = self.spinner = self.user_host = None
        self.spins = []

    @staticmethod
    def write_config(folder, direct_enabled):
        with open(f"{folder}/config.json", "w") as f:
            f.write(f'{{"api_port": {API_PORT}, "direct_port": {DIRECT_PORT}, "server_url": "", '
                    f'"direct_enabled": {"true" if direct_enabled else "false"}}}')

    def at_console(self, uid):
        with open(self.session + ".tmp", "w") as f:
            f.write(f"id=c{uid}\nuid={uid}\nhome={self.home[uid]}\n")
        os.rename(self.session + ".tmp", self.session)

    def panel(self, uid):
        return f"{self.home[uid]}/.local/share/ZelkRemote/panel.json"

    def token(self, uid):
        import json
        path = self.panel(uid)
        if not wait_for(lambda: os.path.exists(path), 90, self.service):
            listing = subprocess.run(["find", self.base, "-name", "panel.json"], capture_output=True, text=True).stdout + subprocess.run(["ps", "-eo", "pid,args"], capture_output=True, text=True).stdout
            raise AssertionError(f"no agent served {uid}\n{listing}\n{self.log()}")
        with open(path) as f:
            return json.load(f)["api_token"]

    def api(self, token, method="GET", path="/api/status", body=None):
        import json, urllib.request, urllib.error
        req = urllib.request.Request(f"http://127.0.0.1:{API_PORT}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"x-zelk-token": token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, None

    def start_service(self, listen=(), notes=None):
        self.notes = notes or self.notes
        args = [sys.executable, os.path.join(FIXTURES, "notify_supervisor.py"), self.notes]
        for description in listen:
            args += ["--listen", description]
        self.service = subprocess.Popen(args + ["--", HOST, "--service"], env=self.env, preexec_fn=die_with_parent,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: self.notifications().count("READY=1") >= 1, 60, self.service):
            raise AssertionError("the service did not start\n" + self.log())
        self.mark_running()

    def mark_running(self):
        # Installed and running, as far as a user-mode host asks systemctl.
        units = f"{self.troot}/etc/systemd/system"
        os.makedirs(units, exist_ok=True)
        open(f"{units}/ZelkRemote.service", "w").close()
        with open(f"{self.state}/active", "w") as f:
            f.write("active")

    def stop_service(self):
        """The service and its agent gone, the unit removed, and the ports free."""
        self.service.kill()
        self.service.wait()
        if os.path.exists(f"{self.troot}/etc/systemd/system/ZelkRemote.service"):
            os.unlink(f"{self.troot}/etc/systemd/system/ZelkRemote.service")
        with open(f"{self.state}/active", "w") as f:
            f.write("inactive")
        if not wait_for(ports_free, 30):
            raise AssertionError("the ports stayed held after the service")

    def restart_service(self):
        ready = self.notifications().count("READY=1")
        self.service.send_signal(signal.SIGHUP)
        if not wait_for(lambda: self.notifications().count("READY=1") > ready, 60, self.service):
            raise AssertionError("the service did not come back\n" + self.log())

    def handover_path(self):
        return f"{self.troot}/run/zelkremote/ZelkRemoteListeners"

    def notifications(self):
        try:
            with open(self.notes) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_spinner(self, uid=SPINNER, api=API_PORT, direct=DIRECT_PORT, reuse=False):
        out = f"{self.home[uid]}/spin-{direct}"
        p = subprocess.Popen(as_user_uid(uid, sys.executable, "-c", SPIN, out, str(api), str(direct),
                                         *(["reuse"] if reuse else [])),
                             preexec_fn=die_with_parent, env=dict(PATH=os.environ["PATH"], HOME=self.home[uid]),
                             stdin=subprocess.PIPE if reuse else None)
        self.spins.append(out)
        if not reuse:
            wait_for(lambda: os.path.exists(out), 30, p)
        return p, out

    @staticmethod
    def spun(out, least_tries=0):
        def counts():
            with open(out) as f:
                return [int(v) for v in f.read().split()]
        wait_for(lambda: counts()[2] >= least_tries, 60)
        return counts()

    def log(self):
        text = ""
        for name in ("service.log", "host.log"):
            try:
                with open(f"{self.cfg}/{name}", encoding="utf-8") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def close(self):
        for p in (self.user_host, self.spinner, self.service):
            if p and p.poll() is None:
                p.kill()
                p.wait()

        # The service and its agent die with the stand-in (parent-death signal); the next case waits
        # until they have let the ports go.
        wait_for(ports_free, 30)
        shutil.rmtree(self.base, ignore_errors=True)


def ports_free():
    for family, address, port in ((socket.AF_INET, "127.0.0.1", API_PORT), (socket.AF_INET6, "::", DIRECT_PORT)):
        with socket.socket(family) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((address, port))
            except OSError:
                return False
    return True


def socket_column(port, state, column):
    """A column of the TCP sockets whose local port is `port` in `state` ("0A" listening, "01"
    established), from the kernel's tables."""
    values = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == state:
                    values.append(int(fields[column]))
    return sorted(values)


def socket_uids(port, state):
    return socket_column(port, state, 7)


def socket_inodes(port, state):
    return socket_column(port, state, 9)


def as_user_uid(uid, *cmd):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"] + list(cmd)


class PortsStayTheHosts(unittest.TestCase):
    """In every moment the table names, the spinning user binds nothing and serves no page, and the
    browser gets the host's page or nothing."""

    def setUp(self):
        self.lan = Lan()
        self.addCleanup(self.lan.close)
        self.w = PortWorld()
        self.addCleanup(self.w.close)
        self.addCleanup(self.figures)

    def figures(self):
        """What each spinner got and what the browser saw, passed or not (the issue's figures)."""
        for out in self.w.spins:
            try:
                with open(out) as f:
                    binds, pages, tries = f.read().split()
            except (FileNotFoundError, ValueError):
                continue
            print(f"  figures {self.id().split('.')[-1]} {os.path.basename(out)}: binds={binds} pages={pages} "
                  f"rounds={tries}; browser {self.lan.seen}", file=sys.stderr)

    def browse(self, port=DIRECT_PORT):
        return self.lan.get("v4", port), self.lan.get("v6", port)

    def assert_spinner_got_nothing(self, out, least_tries=200):
        binds, pages, tries = PortWorld.spun(out, least_tries)
        self.assertEqual((binds, pages), (0, 0), self.w.log())
        self.assertEqual(self.lan.seen["other"], 0)

    def test_restarts_under_socket_units_and_the_descriptor_store(self):
        w = self.w
        w.start_service(listen=(f"api=127.0.0.1:{API_PORT}", f"api6=::1:{API_PORT}", f"direct=:::{DIRECT_PORT}"))
        w.token(USER)
        w.spinner, out = w.start_spinner()
        self.assertEqual(self.browse(), ("host", "host"))
        for _ in range(2):
            before = w.token(USER)
            w.restart_service()
            # The agent of the restarted service serves again, on the same listeners.
            wait_for(lambda: os.path.exists(w.panel(USER)) and w.token(USER) != before, 90, w.service)
            self.assertEqual(w.api(w.token(USER))[0], 200)
            self.assertEqual(self.browse(), ("host", "host"))
        self.assert_spinner_got_nothing(out)

    def test_restarts_with_no_socket_units(self):
        # The socket units failed (a user-mode host held the ports when they started): what the service
        # held itself goes into the store and comes back with the restart.
        w = self.w
        w.start_service()
        w.token(USER)
        w.spinner, out = w.start_spinner()
        before = w.token(USER)
        w.restart_service()
        wait_for(lambda: os.path.exists(w.panel(USER)) and w.token(USER) != before, 90, w.service)
        self.assertEqual(self.browse(), ("host", "host"))
        self.assert_spinner_got_nothing(out)

    def start_user_host(self):
        """The console user's own host, serving the ports: its configuration folder."""
        w = self.w
        user_cfg = f"{w.home[USER]}/cfg"
        os.mkdir(user_cfg)
        PortWorld.write_config(user_cfg, True)
        os.chown(user_cfg, USER, USER)
        os.chown(f"{user_cfg}/config.json", USER, USER)
        run_dir = f"{w.home[USER]}/run"
        os.mkdir(run_dir, 0o700)
        os.chown(run_dir, USER, USER)
        env = dict(w.env, ZELK_CONFIG_DIR=user_cfg, HOME=w.home[USER], XDG_RUNTIME_DIR=run_dir)
        w.user_host = subprocess.Popen(as_user_uid(USER, HOST), env=env, preexec_fn=die_with_parent,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.lan.get("v4", DIRECT_PORT) == "host", 60, w.user_host)
        return user_cfg

    def test_the_user_mode_host_hands_over_to_the_starting_service(self):
        w = self.w
        self.start_user_host()
        w.spinner, out = w.start_spinner()
        w.start_service()
        # The user-mode host sees the service within 3 s, hands its listeners over and goes.
        self.assertIsNotNone(wait_for(lambda: w.user_host.poll() is not None, 60))
        w.token(USER)
        self.assertEqual(self.browse(), ("host", "host"))
        self.assertIn("dinleyicisi devralındı", w.log())
        # The service owns what it took: the kernel's table names root for the listeners and for a
        # connection they take, as the next console user's app reads it, not the user who made them.
        self.assertEqual(socket_uids(API_PORT, "0A"), [0, 0])
        self.assertEqual(socket_uids(DIRECT_PORT, "0A"), [0])
        with socket.create_connection(("127.0.0.1", API_PORT)):
            self.assertTrue(wait_for(lambda: socket_uids(API_PORT, "01"), 30))
            self.assertEqual(socket_uids(API_PORT, "01"), [0])
        self.assert_spinner_got_nothing(out)

    def test_a_full_queue_holds_a_hand_over_only_for_its_limit(self):
        # The user-mode host hands its listeners over once the service runs. Here a stand-in for the
        # service (root's socket at its place) never takes a connection and its queue is full, as any
        # local user can keep it: the host's connect waits no longer than its limit, and the host ends.
        w = self.w
        user_cfg = self.start_user_host()
        os.makedirs(os.path.dirname(w.handover_path()), 0o755)
        stand_in = socket.socket(socket.AF_UNIX)
        self.addCleanup(stand_in.close)
        stand_in.bind(w.handover_path())
        os.chmod(w.handover_path(), 0o666)
        stand_in.listen(0)
        queued = []
        while True:
            c = socket.socket(socket.AF_UNIX)
            c.setblocking(False)
            self.addCleanup(c.close)
            if c.connect_ex(w.handover_path()) != 0:
                break
            queued.append(c)
        started = time.time()
        w.mark_running()
        ended = wait_for(lambda: w.user_host.poll() is not None, 60)
        print(f"  figures {self.id().split('.')[-1]}: the host ended {time.time() - started:.1f} s after the "
              f"service was running ({len(queued)} connections queued)", file=sys.stderr)
        self.assertTrue(ended, "the user-mode host waits on the full queue")
        self.assertIn("dinleyiciler hizmete devredilemedi", read_text(f"{user_cfg}/host.log"))

    def test_direct_mode_off_then_on(self):
        w = self.w
        PortWorld.write_config(w.cfg, False)
        w.start_service()
        token = w.token(USER)
        w.spinner, out = w.start_spinner()
        PortWorld.spun(out, 300)
        self.assertEqual(w.api(token, "POST", "/api/config", {"direct_enabled": True}), (200, {"ok": True}))
        status = w.api(token)[1]
        self.assertEqual((status["direct_enabled"], status["direct_port"]), (True, DIRECT_PORT))
        # Nothing is served there until the next agent starts: the host's page or nothing.
        self.assertNotEqual(self.browse(), ("other", "other"))
        w.at_console(NEXT_USER)
        w.token(NEXT_USER)
        self.assertEqual(self.browse(), ("host", "host"))
        self.assert_spinner_got_nothing(out)

    def test_a_port_the_console_user_names(self):
        w = self.w
        w.start_service()
        token = w.token(USER)
        w.spinner, out = w.start_spinner()
        # A port the console user already listens on, a system port, the local API's own port: refused,
        # and direct mode stays on its port.
        mine = subprocess.Popen(as_user_uid(USER, sys.executable, "-c",
                                            "import socket, time\ns = socket.create_server(('0.0.0.0', 31118))\n"
                                            "time.sleep(3600)"), preexec_fn=die_with_parent)
        self.addCleanup(end, mine)
        wait_for(lambda: subprocess.run(["ss", "-Htln", "sport = :31118"], capture_output=True, text=True).stdout.strip())
        for port, error in ((31118, "port_in_use"), (22, "port_invalid"), (API_PORT, "port_invalid")):
            self.assertEqual(w.api(token, "POST", "/api/config", {"direct_port": port}), (200, {"error": error, "ok": False}))
            self.assertEqual(w.api(token)[1]["direct_port"], DIRECT_PORT)
        # The old port goes once the host has another; until then nobody else had either.
        self.assert_spinner_got_nothing(out)
        w.spinner.kill()
        w.spinner.wait()
        # A free port is taken at once and stays the host's: the user who named it cannot bind it
        # before the next console user's agent serves it.
        self.assertEqual(w.api(token, "POST", "/api/config", {"direct_port": 31119}), (200, {"ok": True}))
        # Held and served from the next agent on: until then nobody is kept waiting there.
        self.assertTrue(refused_at_once(31119))
        own, own_out = w.start_spinner(uid=USER, api=API_PORT, direct=31119)
        self.addCleanup(end, own)
        PortWorld.spun(own_out, 300)
        w.at_console(NEXT_USER)
        w.token(NEXT_USER)
        self.assertEqual(self.browse(31119), ("host", "host"))
        self.assertEqual(PortWorld.spun(own_out)[:2], [0, 0])
        self.assertEqual(subprocess.run(["ss", "-Htln", "sport = :22"], capture_output=True, text=True).stdout.strip(), "")

    def saved_port(self):
        import json
        with open(f"{self.w.cfg}/config.json") as f:
            return json.load(f)["direct_port"]

    def test_concurrent_port_changes(self):
        # Two changes at once, to two new ports, forty times: whichever is saved last is the port held,
        # by root (the agent that took it, or the service it handed it to) and by nobody else.
        w = self.w
        w.start_service()
        token = w.token(USER)
        answers = {}

        def change(port):
            answers[port] = w.api(token, "POST", "/api/config", {"direct_port": port})

        for round in range(40):
            ports = (32000 + 2 * round, 32001 + 2 * round)
            both = [threading.Thread(target=change, args=(p,)) for p in ports]
            for t in both:
                t.start()
            for t in both:
                t.join()
            self.assertEqual([answers[p] for p in ports], [(200, {"ok": True})] * 2)
            saved = self.saved_port()
            self.assertEqual(socket_uids(saved, "0A"), [0], f"round {round}: port {saved}\n{w.log()}")
        self.assertEqual(w.api(token)[1]["direct_port"], saved)

    def test_a_change_then_at_once_a_restart_or_a_session_change(self):
        # The port is taken by the agent and handed to the service, which then holds that very socket:
        # a restart or a session change that comes before the hand-over has been served must not end
        # with the port free for a moment, while the second user spins on it (with SO_REUSEADDR, which
        # binds beside anything that does not listen). In the second case that user also keeps the
        # hand-over socket's queue full, and the agent must still end within its grace.
        w = self.w
        w.start_service()
        for case, port, flooded, then, uid in (
                ("restart", 33118, False, w.restart_service, USER),
                ("session change, queue kept full", 33218, True, lambda: w.at_console(NEXT_USER), NEXT_USER)):
            with self.subTest(case):
                spinner, out = w.start_spinner(api=API_PORT, direct=port, reuse=True)
                self.addCleanup(end, spinner)
                for i in range(4 if flooded else 0):
                    made = f"{w.home[SPINNER]}/flood-{i}"
                    flood = subprocess.Popen(as_user_uid(SPINNER, sys.executable, "-c", FLOOD, w.handover_path(), made),
                                             preexec_fn=die_with_parent, env=dict(PATH=os.environ["PATH"]))
                    self.addCleanup(end, flood)
                    self.assertTrue(wait_for(lambda: int(read_text(made) or 0) >= 50, 30, flood))
                token = w.token(USER)
                before = len(w.log())
                ended = w.log().count("yardımcı süreç durdu")
                self.assertEqual(w.api(token, "POST", "/api/config", {"direct_port": port}), (200, {"ok": True}))
                spinner.stdin.write(b"go\n")
                spinner.stdin.flush()
                self.assertTrue(wait_for(lambda: os.path.exists(out), 30, spinner))
                started = time.time()
                then()
                # The next agent runs, and the one before has gone within its grace.
                self.assertTrue(wait_for(lambda: w.log().count("yardımcı süreç durdu") > ended
                                         or "ms içinde durmadı" in w.log(), 60, w.service), w.log())
                w.token(uid)
                print(f"  figures {case}: the next agent served {time.time() - started:.1f} s after", file=sys.stderr)
                self.assertNotIn("ms içinde durmadı", w.log()[before:])
                self.assertEqual(self.saved_port(), port)
                self.assertEqual(socket_uids(port, "0A"), [0], w.log())
                self.assertEqual(PortWorld.spun(out, PortWorld.spun(out)[2] + 50)[:2], [0, 0], w.log())
                self.assertEqual(self.browse(port), ("host", "host"))
                spinner.kill()
                spinner.wait()

    def test_changes_back_to_ports_the_service_holds(self):
        # The port the service took from the agent, the one it started with, and a socket unit's left on
        # a port configured before: each is taken back from what the service holds, never "in use".
        w = self.w
        stale = DIRECT_PORT + 7
        w.start_service(listen=(f"direct=:::{stale}",))
        token = w.token(USER)
        cycle = [34118, DIRECT_PORT, 34118, stale, DIRECT_PORT, stale, 34118]
        answers = [w.api(token, "POST", "/api/config", {"direct_port": port})[1] for port in cycle * 8]
        self.maxDiff = None
        print(f"  figures {self.id().split('.')[-1]}: {answers.count({'ok': True})} of {len(answers)} changes "
              f"taken", file=sys.stderr)
        self.assertEqual(answers, [{"ok": True}] * len(answers), w.log())
        self.assertEqual(socket_uids(34118, "0A"), [0])
        # The next agent serves the last port set, from what the service holds.
        w.at_console(NEXT_USER)
        w.token(NEXT_USER)
        self.assertEqual(self.browse(34118), ("host", "host"))
        self.assertEqual(socket_uids(34118, "0A"), [0])

    def test_the_service_takes_a_listener_only_from_the_console_user_and_only_a_sound_one(self):
        # Both ports are somebody else's before the service starts, so it holds neither and would take
        # either: from the second user nothing, from the console user no listener others may share.
        w = self.w
        offer = r"""
import socket, sys
path, name, port, shared = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "shared"
s = socket.socket(socket.AF_INET6 if name == "direct" else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # the last case's connections may linger
if shared:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
if name == "direct":
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::" if name == "direct" else "127.0.0.1", port))
s.listen(8)
print("bound", flush=True)
sys.stdin.readline()
c = socket.socket(socket.AF_UNIX)
c.connect(path)
try:
    socket.send_fds(c, [name.encode()], [s.fileno()])
    print("answer " + c.recv(100).decode().strip(), flush=True)
except OSError as e:  # hung up on at once
    print("answer", flush=True)
sys.stdin.readline()
"""
        path = f"{w.troot}/run/zelkremote/ZelkRemoteListeners"
        offers = {}
        for uid, name, port, shared in ((SPINNER, "api", API_PORT, "plain"), (USER, "direct", DIRECT_PORT, "shared")):
            p = subprocess.Popen(as_user_uid(uid, sys.executable, "-c", offer, path, name, str(port), shared),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
            self.addCleanup(end, p)
            self.assertEqual(p.stdout.readline().strip(), "bound")
            offers[name] = p
        w.start_service()
        wait_for(lambda: os.path.exists(path), 30, w.service)
        for name, p in offers.items():
            p.stdin.write("\n")
            p.stdin.flush()
            self.assertEqual(p.stdout.readline().strip(), "answer", name)  # nothing taken
        self.assertNotIn("dinleyicisi devralındı", w.log())

    def test_a_copy_of_a_handed_listener_kept_elsewhere(self):
        # The console user's own "host" hands its listeners over and exits, but a process of theirs
        # keeps a copy to accept on later (a page of its own for the LAN, whoever is at the console then).
        w = self.w
        keeper = r"""
import os, socket, sys
path, port, api_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
api = socket.socket(socket.AF_INET)
api.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
api.bind(("127.0.0.1", api_port))
api.listen(8)
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # the last case's connections may linger
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", port))
s.listen(8)
print(os.fstat(s.fileno()).st_ino, flush=True)
sys.stdin.readline()
child = os.fork()
if child == 0:
    while True:
        try:
            c, _ = s.accept()
        except OSError:
            break
        c.recv(4096)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nS-PAGE")
        c.close()
    sys.stdin.readline()  # once the host listens on the port again
    try:
        s.listen(8)
        print("listens again", flush=True)
    except OSError:
        print("cannot listen again", flush=True)
    sys.stdin.readline()
    os._exit(0)
print("child", child, flush=True)
c = socket.socket(socket.AF_UNIX)
c.connect(path)
socket.send_fds(c, [b"api,direct"], [api.fileno(), s.fileno()])
print("answer " + c.recv(100).decode().strip(), flush=True)
"""
        path = f"{w.troot}/run/zelkremote/ZelkRemoteListeners"
        p = subprocess.Popen(as_user_uid(USER, sys.executable, "-c", keeper, path, str(DIRECT_PORT), str(API_PORT)),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        self.addCleanup(end, p)
        kept = int(p.stdout.readline())
        w.start_service()
        wait_for(lambda: os.path.exists(path), 30, w.service)
        p.stdin.write("\n")
        p.stdin.flush()
        child = int(p.stdout.readline().split()[1])
        self.addCleanup(lambda: subprocess.run(["kill", "-KILL", str(child)], stderr=subprocess.DEVNULL))
        self.assertEqual(p.stdout.readline().strip(), "answer api,direct")
        # The kept copy no longer listens, and cannot listen again once the host's own listener is up (the
        # moment between the two is the gap the platform notes name).
        self.assertTrue(wait_for(lambda: socket_inodes(DIRECT_PORT, "0A") not in ([], [kept]), 30, w.service))
        p.stdin.write("\n")
        p.stdin.flush()
        self.assertEqual(p.stdout.readline().strip(), "cannot listen again")
        self.assertEqual(socket_uids(DIRECT_PORT, "0A"), [0])
        self.assertNotEqual(socket_inodes(DIRECT_PORT, "0A"), [kept])
        w.token(USER)
        self.assertEqual(self.browse(), ("host", "host"))
        self.assertEqual(socket_uids(API_PORT, "0A"), [0, 0])  # the local API's listeners too
        self.assertEqual(w.log().count("dinleyicisi devralındı"), 2)

    def test_ipv6(self):
        w = self.w
        w.start_service()
        w.token(USER)
        w.spinner, out = w.start_spinner()
        PortWorld.spun(out, 300)
        self.assertEqual(self.browse(), ("host", "host"))
        self.assert_spinner_got_nothing(out)


# ---- the console user's own hand-over, made to keep something: A (USER) holds the ports when the
# service starts (its socket units failed), hands its listeners over in one of the ways below, then B
# (NEXT_USER) comes to the console and opens the desktop app. A must get nothing of B's: no token, no
# request, no page.

A_HOST = r"""
import ctypes, os, socket, struct, sys, threading, time
path, mode, api_port, direct_port, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
libc = ctypes.CDLL(None, use_errno=True)
CLONE_FILES, SO_ATTACH_REUSEPORT_CBPF, TCP_MD5SIG = 0x400, 51, 14
got = {"accepted": 0, "bytes": 0}
lock = threading.Lock()

def report():
    with lock:
        with open(out + ".tmp", "w") as f:
            f.write(f"{got['accepted']} {got['bytes']}")
        os.rename(out + ".tmp", out)

def listener(family, address, port, reuseport=False):
    s = socket.socket(family)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if reuseport:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind((address, port))
    s.listen(64)
    return s

def serve(fds):
    # Whatever these copies can be made to accept: each waited on as a server would, and listened on
    # again whenever it does not listen.
    def one(fd):
        s = socket.socket(fileno=os.dup(fd))
        s.settimeout(0.2)
        while True:
            try:
                c, _ = s.accept()
            except socket.timeout:
                continue
            except OSError:
                try:
                    s.listen(64)
                except OSError:
                    time.sleep(0.02)
                continue
            c.settimeout(2)
            try:
                data = c.recv(65536)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nS-PAGE")
            except OSError:
                data = b""
            c.close()
            with lock:
                got["accepted"] += 1
                got["bytes"] += len(data)
            report()
    for fd in fds:
        threading.Thread(target=one, args=(fd,), daemon=True).start()

api = listener(socket.AF_INET, "127.0.0.1", api_port)
if mode == "copies":
    api.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 5)
kept = []
answered = threading.Event()
if mode.startswith("group"):
    direct = listener(socket.AF_INET6, "::", direct_port, reuseport=True)
    member = listener(socket.AF_INET6, "::", direct_port, reuseport=True)
    if mode == "group-steered":
        # Every connection to the second member (index 1 of the group).
        prog = (ctypes.c_ubyte * 8).from_buffer_copy(struct.pack("HBBI", 0x06, 0, 0, 1))
        fprog = struct.pack("@HP", 1, ctypes.addressof(prog))
        direct.setsockopt(socket.SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, fprog)
    direct.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 0)
    kept.append(member.fileno())
else:
    direct = listener(socket.AF_INET6, "::", direct_port)
report()
print("bound", flush=True)
sys.stdin.readline()

if mode in ("copies", "option"):
    # The same two in flight on a socket pair, and a thread with a descriptor table of its own, which
    # reads the message in flight once the service has answered.
    flight = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    socket.send_fds(flight[0], [b"x"], [api.fileno(), direct.fileno()])
    ready = threading.Event()
    def own_table():
        if libc.unshare(CLONE_FILES) != 0:
            raise SystemExit("unshare")
        copies = [api.fileno(), direct.fileno()]
        receiver = flight[1].fileno()
        ready.set()
        answered.wait()  # the service has them
        if mode == "option":
            # Tied to the loopback device, and a key that drops every plain connection from 127.0.0.1.
            peer = struct.pack("@H", socket.AF_INET) + b"\0\0" + socket.inet_aton("127.0.0.1")
            key = peer.ljust(128, b"\0") + struct.pack("@BBHi", 0, 0, 6, 0) + b"secret".ljust(80, b"\0")
            for fd, level, option, value in ((copies[1], socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lo"),
                                             (copies[0], socket.IPPROTO_TCP, TCP_MD5SIG, key)):
                s = socket.socket(fileno=os.dup(fd))
                try:
                    s.setsockopt(level, option, value)
                except OSError as e:
                    print("not changed", option, e, file=sys.stderr, flush=True)
                s.close()
            print("changed", flush=True)
        def later():
            _, fds, _, _ = socket.recv_fds(socket.socket(fileno=os.dup(receiver)), 10, 4)
            serve(fds)
        threading.Thread(target=later, daemon=True).start()  # in this thread's table too
        serve(copies)
        threading.Event().wait()
    threading.Thread(target=own_table, daemon=True).start()
    ready.wait()

c = socket.socket(socket.AF_UNIX)
c.connect(path)
socket.send_fds(c, [b"api,direct"], [api.fileno(), direct.fileno()])
print("answer " + c.recv(100).decode().strip(), flush=True)
answered.set()
api.close()
direct.close()
if mode in ("copies", "option"):
    flight[0].close()
    flight[1].close()
serve(kept)
threading.Event().wait()
"""

FLOOD = r"""
import collections, socket, sys, time
# Keeps the hand-over socket's queue of connections full: connects without a pause, says nothing.
path, out = sys.argv[1], sys.argv[2]
held, made, last = collections.deque(), 0, 0
while True:
    c = socket.socket(socket.AF_UNIX)
    c.setblocking(False)
    if c.connect_ex(path) == 0:
        held.append(c)
        made += 1
        if len(held) > 400:
            held.popleft().close()
    else:
        c.close()
    if time.time() - last > 0.1:
        with open(out + ".tmp", "w") as f:
            f.write(str(made))
        __import__("os").rename(out + ".tmp", out)
        last = time.time()
"""

KNOCKER = r"""
import socket, sys, time
# Connects every 0.5 s and says nothing, keeping every connection open.
path, out = sys.argv[1], sys.argv[2]
held = []
while True:
    try:
        c = socket.socket(socket.AF_UNIX)
        c.setblocking(False)
        c.connect_ex(path)
        held.append(c)
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(str(len(held)))
    time.sleep(0.5)
"""


A_GRABBER = r"""
import ctypes, os, socket, subprocess, sys, time
# Runs A's user-mode host, takes copies of its listeners once they listen (pidfd_getfd, as any process of
# A's may of A's own children) and from then on listens on them again, with SO_REUSEPORT, as fast as it
# can. "copies N" once it has them, "host ended" when the host has handed over and gone.
out, ports, host = sys.argv[1], {int(p) for p in sys.argv[2].split(",")}, sys.argv[3:]
libc = ctypes.CDLL(None, use_errno=True)

def listening_inodes():
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) in ports:
                    found.add(fields[9])
    return found

p = subprocess.Popen(host, stdout=open(out + ".log", "w"), stderr=subprocess.STDOUT,
                     preexec_fn=lambda: libc.prctl(1, 9))  # PR_SET_PDEATHSIG, SIGKILL
pidfd = os.pidfd_open(p.pid)
copies, covered = [], set()
deadline = time.time() + 30
while len(covered) < 3 and p.poll() is None and time.time() < deadline:  # the API's two and direct's
    copies, covered = [], set()
    inodes = listening_inodes()
    try:
        fds = os.listdir(f"/proc/{p.pid}/fd")
    except OSError:  # gone
        continue
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{p.pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            got = libc.syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
            if got >= 0:
                copies.append(socket.socket(fileno=got))
                covered.add(target)
    time.sleep(0.01)
print(f"copies {len(covered)}", flush=True)
rounds, ended = 0, False
while True:
    for c in copies:
        if c.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
            continue
        for reuse_port in (False, True):
            try:
                if reuse_port:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                c.listen(64)
                break
            except OSError:
                pass
    rounds += 1
    if not ended and p.poll() is not None:
        ended = True
        print("host ended", flush=True)
    if rounds % 100 == 0:
        with open(out + ".tmp", "w") as f:
            f.write(str(rounds))
        os.rename(out + ".tmp", out)
"""

LINGERER = r"""
import socket, struct, sys
# TCP connections whose last close would wait ten minutes (SO_LINGER {1, 600}, a send queue their peer, a
# connection nobody accepts, never reads), as many as each line of input says, each given under `name`
# on a connection of its own to the hand-over socket, after which this process keeps no copy. Prints
# the service's answers ("-": none).
path, name = sys.argv[1], sys.argv[2].encode()
peer = socket.create_server(("127.0.0.1", 0))
for line in sys.stdin:
    conns = []
    for _ in range(int(line)):
        s = socket.create_connection(peer.getsockname())
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 600))
        s.setblocking(False)
        try:
            while True:
                s.send(b"x" * 65536)
        except BlockingIOError:
            pass
        c = socket.socket(socket.AF_UNIX)
        c.connect(path)
        try:
            socket.send_fds(c, [name], [s.fileno()])
        except (BrokenPipeError, ConnectionResetError):
            pass  # hung up on before the socket went: its answer below is "-" all the same
        s.close()
        conns.append(c)
    answers = []
    for c in conns:
        c.settimeout(30)
        try:
            answers.append(c.recv(100).decode().strip() or "-")
        except OSError:
            answers.append("-")
        c.close()
    print("sent " + ",".join(answers), flush=True)
"""


FUSE_DAEMON = r"""
import os, struct, sys
# A FUSE file system of one file, "f", served on the /dev/fuse descriptor given: every request is answered
# at once but a flush asked by root, which is never answered ("root flush" is written to `out` instead).
fd, out = int(sys.argv[1]), sys.argv[2]
LOOKUP, GETATTR, OPEN, RELEASE, FLUSH, INIT, INTERRUPT = 1, 3, 14, 18, 25, 26, 36
def attr(node):
    mode = 0o40755 if node == 1 else 0o100644
    return struct.pack("QQQQQQIIIIIIIIII", node, 0, 0, 0, 0, 0, 0, 0, 0, mode, 1, 65534, 65534, 0, 4096, 0)
def reply(unique, body=b"", error=0):
    os.write(fd, struct.pack("IiQ", 16 + len(body), error, unique) + body)
def note(text):
    with open(out, "a") as f:
        f.write(text + "\n")
while True:
    try:
        request = os.read(fd, 1 << 20)
    except OSError:
        break
    length, opcode, unique, node, uid, gid, pid = struct.unpack_from("IIQQIII", request)
    if opcode == INIT:
        reply(unique, struct.pack("IIIIHHIIHHII", 7, 31, 0, 0, 0, 0, 4096, 1, 0, 0, 0, 0) + bytes(24))
        note("ready")
    elif opcode == LOOKUP and request[40:].rstrip(b"\0") == b"f":
        reply(unique, struct.pack("QQQQII", 2, 0, 0, 0, 0, 0) + attr(2))
    elif opcode == GETATTR:
        reply(unique, struct.pack("QII", 0, 0, 0) + attr(node))
    elif opcode == OPEN:
        reply(unique, struct.pack("QII", 1, 0, 0))
    elif opcode == FLUSH and uid == 0:
        note("root flush")
    elif opcode in (FLUSH, RELEASE):
        reply(unique)
    elif opcode != INTERRUPT:
        reply(unique, error=-38)  # ENOSYS
"""

FUSE_SENDER = r"""
import socket, sys
# Opens the FUSE file and offers it as "direct"; keeps no copy of its own.
path, file = sys.argv[1], sys.argv[2]
f = open(file, "rb")
c = socket.socket(socket.AF_UNIX)
c.connect(path)
socket.send_fds(c, [b"direct"], [f.fileno()])
f.close()
c.settimeout(30)
try:
    print("sent " + (c.recv(100).decode().strip() or "-"), flush=True)
except OSError:
    print("sent -", flush=True)
"""


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def refused_at_once(port, address="127.0.0.1"):
    """Whether a connection to `port` is reset or closed at once instead of left waiting in a queue."""
    try:
        with socket.create_connection((address, port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            s.settimeout(3)
            return s.recv(100) == b""
    except (ConnectionResetError, ConnectionRefusedError):
        return True
    except OSError:
        return False


class HandOverFromTheConsoleUser(unittest.TestCase):
    def setUp(self):
        self.lan = Lan()
        self.addCleanup(self.lan.close)
        self.w = PortWorld()
        self.addCleanup(self.w.close)
        self.path = f"{self.w.troot}/run/zelkremote/ZelkRemoteListeners"

    def spawn(self, uid, *cmd, env=None, **kw):
        p = subprocess.Popen(as_user_uid(uid, *cmd), preexec_fn=die_with_parent,
                             env=env or dict(PATH=os.environ["PATH"], HOME=self.w.home[uid]), **kw)
        self.addCleanup(end, p)
        return p

    def app(self, uid):
        """The console user's desktop app asks its host for the status: "served <temp_password>" or
        "none ..."."""
        env = dict(PATH=os.environ["PATH"], HOME=self.w.home[uid], QT_QPA_PLATFORM="offscreen")
        r = subprocess.run(as_user_uid(uid, APP), env=env, capture_output=True, text=True, timeout=60)
        return r.stdout.strip()

    def a_hands_over(self, mode):
        """A's program, holding the ports, hands them over once the service runs: the service's answer."""
        w = self.w
        out = f"{w.home[USER]}/a-got"
        a = self.spawn(USER, sys.executable, "-c", A_HOST, self.path, mode, str(API_PORT), str(DIRECT_PORT), out,
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(a.stdout.readline().strip(), "bound")
        w.start_service()
        wait_for(lambda: os.path.exists(self.path), 30, w.service)
        a.stdin.write("\n")
        a.stdin.flush()
        answer = a.stdout.readline().strip()
        self.a = a
        self.a_got = lambda: [int(v) for v in read_text(out).split()]
        return answer

    def b_comes_to_the_console(self):
        """B at the console: how long until B's app is served by B's agent, and what it got."""
        w = self.w
        started = time.time()
        w.at_console(NEXT_USER)
        served = wait_for(lambda: (lambda r: r if r.startswith("served ") else None)(self.app(NEXT_USER)), 90,
                          w.service)
        took = time.time() - started
        print(f"  figures {self.id().split('.')[-1]}: B's app served {took:.1f} s after B came to the console",
              file=sys.stderr)
        self.assertIsNotNone(served, w.log())
        return served

    def assert_a_got_nothing(self, pages=20):
        for _ in range(pages // 2):
            self.browse_once()
        accepted, received = self.a_got()
        print(f"  figures {self.id().split('.')[-1]}: A accepted {accepted}, read {received} bytes; "
              f"browser {self.lan.seen}", file=sys.stderr)
        self.assertEqual((accepted, received), (0, 0), self.w.log())
        self.assertEqual(self.lan.seen["other"], 0)

    def browse_once(self):
        self.lan.get("v4", DIRECT_PORT)
        self.lan.get("v6", DIRECT_PORT)

    def test_copies_kept_in_a_thread_of_its_own_and_in_flight(self):
        w = self.w
        self.assertEqual(self.a_hands_over("copies"), "answer api,direct")
        served = self.b_comes_to_the_console()
        self.assertEqual(w.api(w.token(NEXT_USER))[1]["temp_password"], served.split()[1])
        self.assertEqual(socket_uids(API_PORT, "0A"), [0, 0])
        self.assertEqual(socket_uids(DIRECT_PORT, "0A"), [0])
        self.assertEqual(self.lan.get("v4", DIRECT_PORT), "host")
        self.assert_a_got_nothing()
        # Nothing of A's went into the store: a restart brings back the service's own sockets only.
        w.restart_service()
        self.assertTrue(self.b_comes_to_the_console().startswith("served "))
        self.assert_a_got_nothing()

    def test_the_option_changed_after_the_hand_over(self):
        w = self.w
        self.assertEqual(self.a_hands_over("option"), "answer api,direct")
        self.assertEqual(self.a.stdout.readline().strip(), "changed")
        w.spinner, out = w.start_spinner()
        self.b_comes_to_the_console()
        self.assertEqual(self.browse_pair(), ("host", "host"))
        self.assert_a_got_nothing()
        PortWorld.spun(out, 200)
        self.assertEqual(PortWorld.spun(out)[:2], [0, 0], w.log())

    def browse_pair(self):
        return self.lan.get("v4", DIRECT_PORT), self.lan.get("v6", DIRECT_PORT)

    def check_group(self, mode):
        w = self.w
        self.assertEqual(self.a_hands_over(mode), "answer api")
        self.assertIn("port başka bir soketle paylaşılıyor", w.log())
        self.b_comes_to_the_console()
        # The service holds no member of A's group, stores none and says it took none.
        self.assertNotIn("doğrudan bağlantı dinleyicisi devralındı", w.log())
        self.assertNotIn("FDNAME=direct", w.notifications())
        self.assertNotIn(0, socket_uids(DIRECT_PORT, "0A"))
        w.restart_service()
        self.assertNotIn("FDNAME=direct", w.notifications())
        self.assertNotIn(0, socket_uids(DIRECT_PORT, "0A"))
        self.b_comes_to_the_console()

    def test_a_member_of_a_reuse_port_group(self):
        self.check_group("group")

    def test_a_member_of_a_steered_reuse_port_group(self):
        self.check_group("group-steered")

    def test_silent_connections_to_the_hand_over_socket(self):
        w = self.w
        w.start_service()
        w.token(USER)
        knocks = {}
        for uid in (USER, NEXT_USER):
            knocks[uid] = f"{w.home[uid]}/knocks"
            self.spawn(uid, sys.executable, "-c", KNOCKER, self.path, knocks[uid])
        wait_for(lambda: all(int(read_text(k) or 0) >= 4 for k in knocks.values()), 30)
        self.b_comes_to_the_console()
        # Both keep knocking, B now at the console, while the service stops.
        wait_for(lambda: all(int(read_text(k) or 0) >= 10 for k in knocks.values()), 30)
        self.stop_in_time(f"{read_text(knocks[USER])} and {read_text(knocks[NEXT_USER])} connections made")

    def stop_in_time(self, what):
        """One SIGTERM stops the service within systemd's limit."""
        w = self.w
        started = time.time()
        w.service.send_signal(signal.SIGTERM)
        stopped = wait_for(lambda: w.service.poll() is not None, 60)
        took = time.time() - started
        print(f"  figures {self.id().split('.')[-1]}: the service stopped {took:.1f} s after SIGTERM ({what})",
              file=sys.stderr)
        self.assertTrue(stopped, w.log())
        # systemd kills the service 10 s after the stop.
        self.assertLess(took, 10, w.log())

    def user_host_env(self):
        """A's user-mode host: its own configuration and runtime folder, the same ports."""
        w = self.w
        user_cfg, run_dir = f"{w.home[USER]}/cfg", f"{w.home[USER]}/run"
        if not os.path.exists(user_cfg):
            os.mkdir(user_cfg)
            PortWorld.write_config(user_cfg, True)
            os.chown(user_cfg, USER, USER)
            os.chown(f"{user_cfg}/config.json", USER, USER)
            os.mkdir(run_dir, 0o700)
            os.chown(run_dir, USER, USER)
        return dict(w.env, ZELK_CONFIG_DIR=user_cfg, HOME=w.home[USER], XDG_RUNTIME_DIR=run_dir)

    def test_twenty_hand_overs_of_the_user_mode_host(self):
        # S spins on bind() every way there is, and A's own process listens again on copies of the very
        # sockets A's host hands over, through 20 hand-overs to a service started afresh each time:
        # after each, root's listeners are the only ones on both ports.
        w = self.w
        lost, took = [], []
        for trial in range(20):
            grabbed = f"{w.home[USER]}/grabbed-{trial}"
            # Between two trials nobody holds the ports (the service has gone), and S is held still.
            if w.spinner:
                w.spinner.send_signal(signal.SIGSTOP)
                wait_for(lambda: read_text(f"/proc/{w.spinner.pid}/stat").split(")")[1].split()[0] == "T", 30)
            if w.service:
                w.stop_service()
            grab = self.spawn(USER, sys.executable, "-c", A_GRABBER, grabbed, f"{API_PORT},{DIRECT_PORT}", HOST,
                              stdout=subprocess.PIPE, text=True, env=self.user_host_env())
            try:
                self.assertEqual(grab.stdout.readline().strip(), "copies 3",
                                 f"trial {trial}\n{w.log()}{read_text(grabbed + '.log')}")
                if w.spinner:
                    w.spinner.send_signal(signal.SIGCONT)
                else:
                    w.spinner, out = w.start_spinner()
                started = time.time()
                w.start_service(notes=f"{w.base}/notes-{trial}")
                self.assertEqual(grab.stdout.readline().strip(), "host ended", w.log())
                took.append(time.time() - started)
                # A's copies keep trying well past the hand-over.
                rounds = int(read_text(grabbed) or 0)
                wait_for(lambda: int(read_text(grabbed) or 0) >= rounds + 300, 60, grab)
                rows = (socket_uids(API_PORT, "0A"), socket_uids(DIRECT_PORT, "0A"))
            finally:
                grab.kill()  # and A's host with it
                grab.wait()
            if rows != ([0, 0], [0]):
                lost.append((trial, rows))
                break  # whoever kept a port keeps it for the next trials too
        binds, pages, tries = PortWorld.spun(out)
        print(f"  figures {self.id().split('.')[-1]}: {len(took)} hand-overs, lost {lost}; S bound {binds} "
              f"times in {tries} rounds; hand-over {min(took):.1f}-{max(took):.1f} s after the service's start",
              file=sys.stderr)
        self.assertEqual(lost, [], w.log())
        self.assertEqual(binds, 0)
        self.assertEqual(w.log().count("dinleyicisi devralındı"), 60, w.log())

    def test_lingering_sockets_given_to_the_service(self):
        w = self.w
        w.start_service()
        w.token(USER)
        s = self.spawn(SPINNER, sys.executable, "-c", LINGERER, self.path, "direct", stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
        a = self.spawn(USER, sys.executable, "-c", LINGERER, self.path, "direct", stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
        for p in (s, a):
            p.stdin.write("1\n")
            p.stdin.flush()
        self.assertEqual(s.stdout.readline().strip(), "sent -")  # hung up on at once
        self.assertEqual(a.stdout.readline().strip(), "sent -")  # looked at, nothing taken
        # The service's loop goes on: the next console user is served, and B's app too.
        served = self.b_comes_to_the_console()
        self.assertEqual(w.api(w.token(NEXT_USER))[1]["temp_password"], served.split()[1])
        s.stdin.write("20\n")
        s.stdin.flush()
        self.assertEqual(s.stdout.readline().strip(), "sent " + ",".join(["-"] * 20))
        self.stop_in_time("20 lingering sockets given")

    def test_a_file_whose_flush_never_ends(self):
        # A hands the service, as its direct listener, a file of a FUSE file system of its own whose daemon
        # never answers root's flush: the close of it waits for ever, and the service's loop must not.
        if not os.path.exists("/dev/fuse") or "\tfuse\n" not in read_text("/proc/filesystems"):
            self.skipTest("no FUSE")
        w = self.w
        w.start_service()
        w.token(USER)
        mount_point, flushes = f"{w.home[USER]}/mnt", f"{w.home[USER]}/flushes"
        os.mkdir(mount_point)
        os.chown(mount_point, USER, USER)
        device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = f"fd={device},rootmode=40000,user_id={USER},group_id={USER}".encode()
        if libc.mount(b"zelk-test", mount_point.encode(), b"fuse", 0x6, options) != 0:  # MS_NOSUID | MS_NODEV
            os.close(device)
            self.skipTest(f"FUSE mount refused: {os.strerror(ctypes.get_errno())}")
        self.addCleanup(lambda: libc.umount2(mount_point.encode(), 2))  # MNT_DETACH
        daemon = self.spawn(USER, sys.executable, "-c", FUSE_DAEMON, str(device), flushes, pass_fds=(device,))
        os.close(device)
        self.assertTrue(wait_for(lambda: "ready" in read_text(flushes), 30, daemon))
        sender = self.spawn(USER, sys.executable, "-c", FUSE_SENDER, self.path, f"{mount_point}/f",
                            stdout=subprocess.PIPE, text=True)
        self.assertEqual(sender.stdout.readline().strip(), "sent -")  # looked at, not taken
        self.assertTrue(wait_for(lambda: "root flush" in read_text(flushes), 30, daemon), w.log())
        # With root's flush unanswered, the next console user is served all the same.
        served = self.b_comes_to_the_console()
        self.assertEqual(w.api(w.token(NEXT_USER))[1]["temp_password"], served.split()[1])
        # Nothing the service can do ends that flush but the daemon's end; after it, the stop is prompt.
        daemon.kill()
        daemon.wait()
        self.stop_in_time("a FUSE file given, its daemon gone")

    def test_held_ports_are_refused_once_the_agent_ends(self):
        # Nobody at the console: the agent ends, and nothing serves the ports the service holds.
        w = self.w
        w.start_service()
        w.token(USER)
        open(w.session, "w").close()
        self.assertTrue(wait_for(lambda: not os.path.exists(w.panel(USER)), 60, w.service), w.log())
        self.assertTrue(refused_at_once(API_PORT), w.log())
        self.assertTrue(refused_at_once(DIRECT_PORT), w.log())
        self.assertEqual((socket_uids(API_PORT, "0A"), socket_uids(DIRECT_PORT, "0A")), ([0, 0], [0]))

    def test_a_listener_held_and_not_served_turns_its_callers_away(self):
        # A socket unit still on the port configured before (until the next installation), and direct mode
        # off: nobody serves them, and nobody is kept waiting there.
        w = self.w
        PortWorld.write_config(w.cfg, False)
        w.start_service(listen=(f"direct=:::{DIRECT_PORT + 5}",))
        w.token(USER)
        self.assertIn("FDSTOREREMOVE=1 FDNAME=direct", w.notifications())
        self.assertTrue(refused_at_once(DIRECT_PORT + 5))
        self.assertTrue(refused_at_once(DIRECT_PORT))
        self.assertEqual(socket_uids(DIRECT_PORT, "0A"), [0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
