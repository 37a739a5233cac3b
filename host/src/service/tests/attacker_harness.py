#!/usr/bin/env python3
"""What the local attacker tests share: the real service (and its real agent, or the session probe in its
place) run as root against local users, in private pid, mount and network namespaces, so whatever a test
starts dies with it and nothing it binds is seen outside. Imported first by each attacker test, which it
re-runs inside the namespaces. Arguments of every such test: zelk-host, the session probe (the stand-in
agent), the app probe (the next console user's desktop app)."""
import atexit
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
    os.execvpe(ns[0], ns + [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:], dict(os.environ, **{MARK: "1"}))


if os.environ.get(MARK) != "1":
    reexec_in_namespaces()

HOST = sys.argv.pop(1)
PROBE = sys.argv.pop(1)
APP = sys.argv.pop(1)

libc = ctypes.CDLL(None, use_errno=True)


class GuardPlaces:
    """Where the service's guard of the ports goes in these tests, never the machine's own: a bpffs of
    this mount namespace for its pins, and a cgroup of this run, which every process the test starts
    (the users' among them) is in from here on; the sk_lookup program goes on this network namespace.
    Without either, for_world() names none (the guard then refuses, and `why` says why)."""

    def __init__(self):
        self.why, self.cgroup, self.bpffs, self.home_cgroup, self.worlds = "", None, None, None, 0
        root = next((line.split()[4] for line in read_text("/proc/self/mountinfo").splitlines()
                     if " - cgroup2 " in line), None)
        if not root:
            self.why = "no cgroup v2 hierarchy"
            return
        self.bpffs = tempfile.mkdtemp(prefix="zelk-bpffs-", dir="/tmp")
        if subprocess.run(["mount", "-t", "bpf", "-o", "mode=0700", "bpf", self.bpffs],
                          stderr=subprocess.DEVNULL).returncode != 0:
            os.rmdir(self.bpffs)
            self.bpffs, self.why = None, "no bpffs could be mounted"
            return
        atexit.register(self.close)
        self.home_cgroup = root + read_text("/proc/self/cgroup").strip().split("::", 1)[-1]
        made = None
        try:
            made = tempfile.mkdtemp(prefix="zelk-attackers-", dir=root)
            with open(f"{made}/cgroup.procs", "w") as f:
                f.write(str(os.getpid()))
            self.cgroup = made
        except OSError as e:
            self.why = f"no cgroup of the test's own: {e}"
            if made:
                os.rmdir(made)

    def for_world(self):
        """The places of one world's service, whose pins go with the world."""
        if not self.cgroup:
            return {}
        self.worlds += 1
        return {"ZELK_TEST_PORT_GUARD_CGROUP": self.cgroup,
                "ZELK_TEST_PORT_GUARD_PINS": f"{self.bpffs}/pins-{self.worlds}"}

    def close(self):
        # Back where this process came from; the cgroup is empty once everything the test started ended.
        if self.cgroup:
            try:
                with open(f"{self.home_cgroup}/cgroup.procs", "w") as f:
                    f.write(str(os.getpid()))
            except OSError:
                pass
            for _ in range(600):
                try:
                    os.rmdir(self.cgroup)
                    break
                except OSError:
                    time.sleep(0.1)
        if self.bpffs:
            subprocess.run(["umount", "-l", self.bpffs], stderr=subprocess.DEVNULL)
            os.rmdir(self.bpffs)
            self.bpffs = None
        self.cgroup = None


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



# ---- the ports: a second local user (SPINNER) spins on bind for both of the host's ports, a browser
# in a second network namespace ("the LAN") asks for the direct-mode page over IPv4 and IPv6, and the
# console user (USER, then NEXT_USER) manages the host. Each case runs the real service and agent.

# The next console user must be known to the password database, as the service looks users up there.
NEXT_USER = __import__("pwd").getpwnam("daemon").pw_uid
SPINNER = 65532
# What makes the service's guard refuse, as a kernel without it would.
REFUSED_GUARD = {"ZELK_TEST_PORT_GUARD_OFF": "1"}
API_PORT, DIRECT_PORT = 21119, 21118
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tests/fixtures/service")
sys.path.insert(0, os.path.dirname(FIXTURES))
from ports import turned_away  # noqa: E402,F401 (for the cases)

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

A_KEEPER = r"""
import os, socket, sys, threading, time
# A's own sockets on both ports, made before the service starts, served with a page of A's; "accepted"
# counts what reached them. Modes: "plain" (one listener on each), "group" (two members of a reuse-port
# group on each, the flag then cleared on one), "listen-again" (one on each which, once told, is shut
# down and listened on again, with SO_REUSEPORT, again and again).
mode, api_port, direct_port, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
got = [0]
lock = threading.Lock()
def report():
    with lock:
        with open(out + ".tmp", "w") as f:
            f.write(str(got[0]))
        os.rename(out + ".tmp", out)
def listener(family, address, port, reuse_port):
    s = socket.socket(family)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # an earlier case's connections may linger
    if reuse_port:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind((address, port))
    s.listen(64)
    return s
def serve(s):
    s.settimeout(0.2)
    while True:
        try:
            c, _ = s.accept()
        except socket.timeout:
            continue
        except OSError:
            time.sleep(0.01)
            continue
        c.settimeout(2)
        try:
            c.recv(4096)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nS-PAGE")
        except OSError:
            pass
        c.close()
        with lock:
            got[0] += 1
        report()
ends = ((socket.AF_INET, "127.0.0.1", api_port), (socket.AF_INET6, "::", direct_port))
held = []
for family, address, port in ends:
    if mode == "group":
        first = listener(family, address, port, True)
        held += [first, listener(family, address, port, True)]
        first.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 0)
    else:
        held.append(listener(family, address, port, False))
for s in held:
    threading.Thread(target=serve, args=(s,), daemon=True).start()
report()
print("bound", flush=True)
sys.stdin.readline()
rounds = 0
while mode == "listen-again":
    for s in held:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            s.listen(64)
        except OSError:
            pass
    rounds += 1
    if rounds == 200:
        print("relistened", flush=True)
    time.sleep(0.005)
threading.Event().wait()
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
                        ZELK_FAKE_SYSTEMCTL_STATE=self.state, NO_COLOR="1", ZELK_LOG="debug", **GUARD.for_world())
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

    def start_service(self, listen=(), notes=None, netns_of=None):
        """The service under the stand-in, in this network namespace or in that of process `netns_of` (as
        in a container or under `ip netns exec`)."""
        self.notes = notes or self.notes
        inside = ["nsenter", "-t", str(netns_of), "-n"] if netns_of else []
        args = inside + [sys.executable, os.path.join(FIXTURES, "notify_supervisor.py"), self.notes]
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

    def restart_service(self, how=signal.SIGHUP):
        """A restart as systemd makes it (SIGHUP: a stop and a start; SIGUSR1: a kill -9 and a start)."""
        ready = self.notifications().count("READY=1")
        self.service.send_signal(how)
        if not wait_for(lambda: self.notifications().count("READY=1") > ready, 60, self.service):
            raise AssertionError("the service did not come back\n" + self.log())

    def service_pid(self):
        """The service process itself, the stand-in's child."""
        with open(f"/proc/{self.service.pid}/task/{self.service.pid}/children") as f:
            return int(f.read().split()[0])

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
        # until they have let the ports go, and the guard goes with this world's pins.
        wait_for(ports_free, 30)
        shutil.rmtree(self.base, ignore_errors=True)
        if "ZELK_TEST_PORT_GUARD_PINS" in self.env:
            shutil.rmtree(self.env["ZELK_TEST_PORT_GUARD_PINS"], ignore_errors=True)


UNPROTECTED = "portlar diğer yerel kullanıcılardan korunmuyor"


def need_guard(test, w):
    """Skips `test`, saying why, where the kernel refuses the service's guard of the ports: what it
    checks holds only with the guard."""
    test.assertTrue(wait_for(lambda: "hizmet başladı" in w.log(), 60, w.service), w.log())
    if UNPROTECTED in w.log():
        why = (GUARD.why + "; " if GUARD.why else "") + "the kernel refuses the guard here: " + \
            w.log().split(UNPROTECTED + ": ", 1)[1].split("\n")[0]
        test.skipTest(why)


def run_tests():
    """Runs the file's tests: exit 1 on a failure, else SKIP where any test could not run here (ctest shows
    the entry skipped, not passed, and the output lists what did pass), else 0."""
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        print(f"skipped: {len(result.skipped)} of {result.testsRun} test(s) could not run here, the others passed: " +
              "; ".join(f"{test.id()}: {why}" for test, why in result.skipped))
        sys.exit(SKIP)
    sys.exit(0)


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


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


GUARD = GuardPlaces()
