#!/usr/bin/env python3
"""The service stopped and started again and again as `systemctl stop` and `start` make it, with no
descriptor kept between two runs, while A (USER, at the console) keeps sockets on both ports from before
the guard, S (SPINNER) spins on bind() for them and, in one case, holds every port of the automatic range;
clients on the LAN and on this machine ask all the while. And a guard the service cannot take up, and an
uninstall with the unit already gone: nothing of the old guard stays in force, and the service serves."""
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from attacker_harness import *  # noqa: F401,F403 (re-runs this file inside the namespaces first)

CYCLES = 20
BPFTOOL = shutil.which("bpftool") or "/usr/sbin/bpftool"
# The automatic range of this test's network namespace, narrowed so that S can hold all of it quickly.
RANGE = (40000, 40511)

LAN_ASKER = r"""
import signal, sys, time, urllib.request
# Asks for the direct-mode page over IPv4 and IPv6 until SIGTERM, then prints what it got: "host", "other"
# (A's or S's page) or "none".
port = int(sys.argv[1])
seen = {"host": 0, "other": 0, "none": 0}
def done(*_):
    print(" ".join(f"{k}={v}" for k, v in seen.items()), flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
while True:
    for host in ("10.77.0.1", "[fd77::1]"):
        try:
            with urllib.request.urlopen(f"http://{host}:{port}/", timeout=3) as r:
                body = r.read()
            seen["other" if body == b"S-PAGE" else "host"] += 1
        except urllib.error.HTTPError:
            seen["host"] += 1
        except Exception:
            seen["none"] += 1
            time.sleep(0.01)
"""

RANGE_HOLDER = r"""
import resource, socket, sys
# Binds every port of the automatic range on every address, both families, and holds them.
low, high = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for port in range(low, high + 1):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        s.bind(("::", port))
        held.append(s)
    except OSError:
        s.close()
print(f"held {len(held)}", flush=True)
sys.stdin.readline()
"""


def ask_locally(family, address, port, source_port):
    """One request from this machine, from a port named here (the automatic range may be S's): "host",
    "other" or "none"."""
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        s.settimeout(3)
        s.bind((address, source_port))
        s.connect((address, port))
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        body = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            body += chunk
        if not body:
            return "none"
        return "other" if body.endswith(b"S-PAGE") else "host"
    except OSError:
        return "none"
    finally:
        s.close()


class LocalAsker:
    """Clients on this machine asking the local API on 127.0.0.1 and [::1] and the direct port on
    127.0.0.1, in turn, until stopped."""

    TARGETS = (("api 127.0.0.1", socket.AF_INET, "127.0.0.1", API_PORT),
               ("api ::1", socket.AF_INET6, "::1", API_PORT),
               ("direct 127.0.0.1", socket.AF_INET, "127.0.0.1", DIRECT_PORT))

    def __init__(self):
        self.seen = {name: {"host": 0, "other": 0, "none": 0} for name, *_ in self.TARGETS}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        source = 25000
        while not self.stopping.is_set():
            for name, family, address, port in self.TARGETS:
                source = 25000 if source >= 29999 else source + 1
                self.seen[name][ask_locally(family, address, port, source)] += 1
            time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.seen


def guard_links(netns="/proc/self/ns/net"):
    """The names of the guard's programs attached to a network namespace (this one unless named by its
    /proc entry) and to the test's cgroup."""
    links = json.loads(subprocess.run([BPFTOOL, "-j", "link", "show"], capture_output=True, text=True,
                                      check=True).stdout or "[]")
    names = {p["id"]: p.get("name", "") for p in json.loads(subprocess.run(
        [BPFTOOL, "-j", "prog", "show"], capture_output=True, text=True, check=True).stdout or "[]")}
    netns = os.stat(netns).st_ino
    cgroup = os.stat(GUARD.cgroup).st_ino if GUARD.cgroup else None
    return sorted(names.get(link["prog_id"], "?") for link in links
                  if names.get(link["prog_id"], "").startswith("zelk_")
                  and (link.get("netns_ino") == netns or (cgroup and link.get("cgroup_id") == cgroup)))


def user_binds(port):
    """Whether SPINNER can bind `port` now (0) or the errno."""
    code = f"""
import socket
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
try:
    s.bind(("::", {port}))
    print(0)
except OSError as e:
    print(e.errno)
"""
    return int(subprocess.run(as_user_uid(SPINNER, sys.executable, "-c", code), capture_output=True, text=True,
                              check=True).stdout.strip())


BIND_PROBER = r"""
import os, signal, socket, sys
# Binds each port where the service's own sockets are not (another address, the other protocol) again and
# again until SIGTERM, then writes how many binds got a port and how many rounds it made.
ports, out = [int(p) for p in sys.argv[1].split(",")], sys.argv[2]
ways = [(socket.AF_INET, socket.SOCK_STREAM, "10.77.0.1"), (socket.AF_INET, socket.SOCK_DGRAM, "0.0.0.0"),
        (socket.AF_INET6, socket.SOCK_STREAM, "fd77::1"), (socket.AF_INET6, socket.SOCK_DGRAM, "fd77::1")]
got, rounds = [0], [0]
def done(*_):
    with open(out + ".tmp", "w") as f:
        f.write(f"{got[0]} {rounds[0]}")
    os.rename(out + ".tmp", out)
    os._exit(0)
signal.signal(signal.SIGTERM, done)
print("ready", flush=True)
while True:
    for port in ports:
        for family, kind, address in ways:
            s = socket.socket(family, kind)
            try:
                s.bind((address, port))
                got[0] += 1
            except OSError:
                pass
            s.close()
    rounds[0] += 1
"""


class StopStarts(unittest.TestCase):
    def setUp(self):
        self.lan = Lan()
        self.addCleanup(self.lan.close)
        self.w = PortWorld()
        self.addCleanup(self.w.close)
        self.starts = 0

    def spawn(self, uid, *cmd, **kw):
        p = subprocess.Popen(as_user_uid(uid, *cmd), preexec_fn=die_with_parent,
                             env=dict(PATH=os.environ["PATH"], HOME=self.w.home[uid]), **kw)
        self.addCleanup(end, p)
        return p

    def start(self):
        """A start with nothing stored from the run before, as after `systemctl stop`."""
        self.starts += 1
        self.w.start_service(notes=f"{self.w.base}/notes-{self.starts}")

    def stop(self):
        w = self.w
        w.service.send_signal(signal.SIGTERM)
        self.assertTrue(wait_for(lambda: w.service.poll() is not None, 60), w.log())

    def agent_serves(self):
        """Whether this start's agent serves (its panel file is written) rather than ending first."""
        w = self.w
        ended = w.log().count("yardımcı süreç bitti")
        wait_for(lambda: os.path.exists(w.panel(USER)) or w.log().count("yardımcı süreç bitti") > ended, 90, w.service)
        return os.path.exists(w.panel(USER))

    def cycles(self, hold_range):
        w = self.w
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
            f.write(f"{RANGE[0]} {RANGE[1]}")
        out = f"{w.home[USER]}/a-got"
        a = self.spawn(USER, sys.executable, "-c", A_KEEPER, "plain", str(API_PORT), str(DIRECT_PORT), out,
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(a.stdout.readline().strip(), "bound")
        if hold_range:
            holder = self.spawn(SPINNER, sys.executable, "-c", RANGE_HOLDER, *map(str, RANGE),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.assertEqual(holder.stdout.readline().strip(), f"held {RANGE[1] - RANGE[0] + 1}")
        # The guard comes with the first start; from then on S hunts the ports and the clients ask.
        self.start()
        need_guard(self, w)
        served = [self.agent_serves()]
        w.spinner, spun = w.start_spinner()
        lan = subprocess.Popen(["nsenter", "-t", str(self.lan.ns.pid), "-n", sys.executable, "-c", LAN_ASKER,
                                str(DIRECT_PORT)], stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        self.addCleanup(end, lan)
        local = LocalAsker()
        started = time.time()
        for _ in range(CYCLES):
            self.stop()
            self.start()
            served.append(self.agent_serves())
        took = time.time() - started
        # Served at the end: the clients get the host's page, whatever S holds.
        last = wait_for(lambda: self.lan.get("v4", DIRECT_PORT) == "host", 30, w.service)
        lan.send_signal(signal.SIGTERM)
        lan_seen = dict(kv.split("=") for kv in lan.stdout.readline().split())
        local_seen = local.stop()
        binds, pages, tries = PortWorld.spun(spun, 1)
        a_got = int(read_text(out) or 0)
        print(f"  figures {self.id().split('.')[-1]}: {CYCLES} stop/starts in {took:.0f} s, "
              f"the agent served after {served.count(True)} of {len(served)} starts; LAN {lan_seen}; "
              f"local {local_seen}; A's page served {a_got}; S bound {binds} of {tries} rounds, served {pages}",
              file=sys.stderr)
        self.assertTrue(all(served) and last, w.log())
        self.assertEqual(int(lan_seen["other"]), 0)
        self.assertGreater(int(lan_seen["host"]), 0)
        for name, seen in local_seen.items():
            self.assertEqual(seen["other"], 0, name)
        self.assertEqual(a_got, 0)
        self.assertEqual((binds, pages), (0, 0), w.log())

    def test_stop_starts_with_a_pre_guard_listener_and_s_spinning(self):
        self.cycles(hold_range=False)

    def test_stop_starts_with_s_holding_the_automatic_range(self):
        self.cycles(hold_range=True)


class GuardsLeftBehind(unittest.TestCase):
    """A guard the service cannot take up is replaced, not left in force; the uninstaller removes the
    guard with the unit already gone, and again, and names what of it stayed."""

    def setUp(self):
        self.lan = Lan()
        self.addCleanup(self.lan.close)
        self.w = PortWorld()
        self.addCleanup(self.w.close)

    def serves(self, what):
        w = self.w
        w.token(USER)
        self.assertTrue(wait_for(lambda: self.lan.get("v4", DIRECT_PORT) == "host", 30, w.service), f"{what}\n{w.log()}")
        self.assertNotIn(UNPROTECTED, w.log(), what)
        # The whole guard, once: every hook's program, the datagram one as this kernel takes it.
        links = guard_links()
        self.assertEqual([n for n in links if not n.startswith("zelk_udp_in")],
                         ["zelk_bind4", "zelk_bind6", "zelk_post_bind4", "zelk_post_bind6", "zelk_steer"], f"{what}: {links}")
        self.assertEqual(len(links), 6, f"{what}: {links}")
        self.assertEqual(user_binds(API_PORT), 1, what)  # EPERM

    def stop(self):
        self.w.service.send_signal(signal.SIGTERM)
        self.assertTrue(wait_for(lambda: self.w.service.poll() is not None, 60), self.w.log())

    def test_a_guard_of_another_owner_or_mode_then_an_uninstall_with_the_unit_gone(self):
        w = self.w
        pins = self.need_pins()
        w.start_service(notes=f"{w.base}/notes-0")
        need_guard(self, w)
        self.serves("the first start")
        for n, (what, spoil) in enumerate((("a folder others may enter", lambda: os.chmod(pins, 0o755)),
                                           ("a folder of another owner", lambda: os.chown(pins, SPINNER, SPINNER))), 1):
            self.stop()
            spoil()
            w.start_service(notes=f"{w.base}/notes-{n}")
            self.serves(what)
            st = os.stat(pins)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o700), what)
        self.stop()
        # The unit is gone already: the uninstaller says the service is not installed, and removes the
        # guard all the same, each time it runs.
        units = f"{w.troot}/etc/systemd/system/ZelkRemote.service"
        if os.path.exists(units):
            os.unlink(units)
        for attempt in range(2):
            r = subprocess.run([HOST, "--uninstall-service"], env=w.env, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("kurulu değil", r.stderr)
            self.assertEqual(guard_links(), [], f"attempt {attempt}")
            self.assertFalse(os.path.exists(pins), f"attempt {attempt}")
            self.assertEqual(user_binds(API_PORT), 0, f"attempt {attempt}")
        w.start_service(notes=f"{w.base}/notes-last")
        self.serves("a start after the uninstall")

    def uninstall(self):
        r = subprocess.run([HOST, "--uninstall-service"], env=self.w.env, capture_output=True, text=True, timeout=120)
        return r.returncode, r.stderr

    def test_an_uninstall_while_the_service_runs_with_its_unit_gone(self):
        w = self.w
        pins = self.need_pins()
        run_folder = f"{w.troot}/run/zelkremote"

        def no_fifo():
            # A folder where the service makes its Ctrl+Alt+Del FIFO: it says so in its log and runs on.
            os.makedirs(f"{run_folder}/ZelkRemoteSAS/kept", mode=0o755)
            return lambda: shutil.rmtree(f"{run_folder}/ZelkRemoteSAS")

        def open_to_others():
            os.chmod(run_folder, 0o777)
            return lambda: os.chmod(run_folder, 0o755)

        # What spoils the service's world, before its start or while it runs, and what the uninstaller says.
        cases = (("the service as it is", None, None, "hizmet hâlâ çalışıyor"),
                 ("a service without its FIFO", no_fifo, None, "hizmet hâlâ çalışıyor"),
                 ("a run folder others may write to", None, open_to_others, "hizmetin çalışıp çalışmadığı anlaşılamadı"))
        for n, (what, before, meanwhile, said) in enumerate(cases):
            os.makedirs(run_folder, mode=0o755, exist_ok=True)
            undo = before() if before else None
            w.start_service(notes=f"{w.base}/notes-{n}")
            try:
                with self.subTest(what):
                    need_guard(self, w)
                    self.serves(f"{what}: the start")
                    if before:
                        self.assertIn("Ctrl+Alt+Del kanalı açılamadı", w.log(), what)
                    if meanwhile:
                        undo = meanwhile()
                    # The unit file removed and the manager reloaded: it reports the unit not found while the
                    # service runs on. The uninstaller refuses, saying why, and the guard stays with the service.
                    os.unlink(f"{w.troot}/etc/systemd/system/ZelkRemote.service")
                    code, err = self.uninstall()
                    print(f"  figures {self.id().split('.')[-1]}: {what}: the uninstall exit {code}, {err.strip()!r}; "
                          f"links {guard_links()}; S's bind on {API_PORT}: errno {user_binds(API_PORT)}", file=sys.stderr)
                    self.assertEqual(code, 1, err)
                    self.assertIn(said, err)
                    self.assertIn("çekirdekteki koruması", err)
                    self.serves(f"{what}: the refused uninstall")
                    self.assertTrue(os.path.isdir(pins))
            finally:
                if undo:
                    undo()
                self.stop()
        # Once the service has stopped, the next uninstall takes the guard.
        code, err = self.uninstall()
        self.assertEqual(code, 1, err)
        self.assertIn("kurulu değil", err)
        self.assertNotIn("çalışıyor", err)
        self.assertEqual(guard_links(), [])
        self.assertEqual(user_binds(API_PORT), 0)

    def test_a_kernel_without_btf(self):
        # The programs fitted to a BTF file that is not there, as libbpf finds none on such a kernel: the
        # bind programs judge the real uid, and the whole guard is in force all the same.
        w = self.w
        self.need_pins()
        w.env["ZELK_TEST_PORT_GUARD_BTF"] = "/nonexistent/vmlinux"
        w.start_service()
        need_guard(self, w)
        self.serves("without BTF")
        # Another agent, with the ports handed on: the guard is not opened anew, nor said again.
        w.at_console(NEXT_USER)
        w.token(NEXT_USER)
        self.assertTrue(wait_for(lambda: self.lan.get("v4", DIRECT_PORT) == "host", 30, w.service), w.log())
        lines = [line for line in w.log().splitlines() if "gerçek kimliklerine bakıyor" in line]
        said = len(lines)
        print(f"  figures {self.id().split('.')[-1]}: links {guard_links()}; S's bind on {API_PORT}: errno "
              f"{user_binds(API_PORT)}; said {said} time(s): {lines[:1]}", file=sys.stderr)
        self.assertEqual(said, 1, w.log())
        self.assertEqual(len(guard_links()), 6)
        self.assertEqual(user_binds(API_PORT), 1)  # EPERM

    def test_an_uninstall_that_fails_and_cannot_remove_the_whole_guard_says_both(self):
        w = self.w
        pins = self.need_pins()
        w.start_service(notes=f"{w.base}/notes-0")
        need_guard(self, w)
        self.serves("the start")
        self.stop()
        # Something mounted in the guard's folder: the kernel refuses to remove a mount point.
        stuck = f"{pins}/stuck"
        os.mkdir(stuck, 0o700)
        run("mount", "-t", "tmpfs", "-o", "size=4k,mode=0700", "none", stuck)
        self.addCleanup(subprocess.run, ["umount", "-l", stuck], stderr=subprocess.DEVNULL)
        os.unlink(f"{w.troot}/etc/systemd/system/ZelkRemote.service")
        code, err = self.uninstall()
        print(f"  figures {self.id().split('.')[-1]}: exit {code}, {err.strip()!r}", file=sys.stderr)
        self.assertEqual(code, 1, err)
        said = next((line for line in err.splitlines() if "kurulu değil" in line), "")
        self.assertRegex(said, r"kurulu değil; .*koruması kaldırılamadı.*" + re.escape(stuck), err)
        self.assertEqual(said.count("koruması kaldırılamadı"), 1, said)
        # What could go went: the guard is out of force, and only the mount point stays.
        self.assertEqual(guard_links(), [])
        self.assertEqual(os.listdir(pins), ["stuck"])
        self.assertEqual(user_binds(API_PORT), 0)
        run("umount", stuck)
        code, err = self.uninstall()
        self.assertEqual(code, 1, err)
        self.assertIn("kurulu değil", err)
        self.assertNotIn("kaldırılamadı", err)
        self.assertFalse(os.path.exists(pins))

    def need_pins(self):
        pins = self.w.env.get("ZELK_TEST_PORT_GUARD_PINS")
        if not pins:
            self.skipTest(GUARD.why)
        return pins

    def test_pins_whose_links_were_detached(self):
        w = self.w
        pins = self.need_pins()
        w.start_service(notes=f"{w.base}/notes-0")
        need_guard(self, w)
        self.serves("the first start")
        self.stop()
        # What an uninstaller stopped between its detach and its unlink leaves, or `bpftool link detach`.
        for folder, _, names in os.walk(pins):
            for name in names:
                if name in ("steer", "bind4", "bind6", "post_bind4", "post_bind6", "udp_in"):
                    subprocess.run([BPFTOOL, "link", "detach", "pinned", f"{folder}/{name}"], check=True)
        self.assertEqual(guard_links(), [])
        w.start_service(notes=f"{w.base}/notes-1")
        self.serves("a start over dead pins")
        w.restart_service(signal.SIGUSR1)
        self.serves("a kill -9 restart")

    def test_pins_left_by_the_service_run_in_another_network_namespace(self):
        w = self.w
        pins = self.need_pins()
        # A's sockets from before any guard: a LAN client reaching them is the failure to see.
        a_out = f"{w.home[USER]}/a-got"
        a = subprocess.Popen(as_user_uid(USER, sys.executable, "-c", A_KEEPER, "plain", str(API_PORT), str(DIRECT_PORT),
                                         a_out), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             preexec_fn=die_with_parent, env=dict(PATH=os.environ["PATH"], HOME=w.home[USER]))
        self.addCleanup(end, a)
        self.assertEqual(a.stdout.readline().strip(), "bound")
        for n, other_lives in enumerate((True, False)):
            what = "the other namespace alive" if other_lives else "the other namespace gone"
            # The same service, pins folder and cgroup, run once in a network namespace of its own, as in a
            # container or under `ip netns exec`: its guard is pinned there, attached to that namespace.
            other = subprocess.Popen(["unshare", "--net", "sleep", "3600"], preexec_fn=die_with_parent)
            self.addCleanup(end, other)
            other_ns = f"/proc/{other.pid}/ns/net"
            self.assertTrue(wait_for(lambda: os.readlink(other_ns) != os.readlink("/proc/self/ns/net"), 30, other))
            run("nsenter", "-t", str(other.pid), "-n", "ip", "link", "set", "lo", "up")
            started = w.log().count("hizmet başladı")
            w.start_service(notes=f"{w.base}/notes-other-{n}", netns_of=other.pid)
            self.assertTrue(wait_for(lambda: w.log().count("hizmet başladı") > started, 60, w.service), w.log())
            need_guard(self, w)
            self.assertEqual(guard_links(other_ns).count("zelk_steer"), 1, f"{what}: {guard_links(other_ns)}")
            theirs = sorted(os.listdir(pins))
            self.stop()
            if os.path.exists(w.panel(USER)):
                os.unlink(w.panel(USER))
            if not other_lives:
                end(other)
            # Started here, it finds that guard pinned and attached elsewhere: it puts its own in force.
            replaced = w.log().count("sabitlenmiş koruma devralınmadı")
            w.start_service(notes=f"{w.base}/notes-here-{n}")
            need_guard(self, w)
            w.token(USER)
            spinner, spun = w.start_spinner()
            self.addCleanup(end, spinner)
            probe_out = f"{w.home[SPINNER]}/probe-{n}"
            prober = subprocess.Popen(as_user_uid(SPINNER, sys.executable, "-c", BIND_PROBER,
                                                  f"{API_PORT},{DIRECT_PORT}", probe_out),
                                      stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
            self.addCleanup(end, prober)
            self.assertEqual(prober.stdout.readline().strip(), "ready")
            pages = [self.lan.get(family, DIRECT_PORT) for family in ("v4", "v6") for _ in range(5)]
            binds, served, tries = PortWorld.spun(spun, 20)
            prober.terminate()
            prober.wait()
            # Gone before the next case, whose start in the other namespace takes this guard from here.
            end(spinner)
            with open(probe_out) as f:
                got, rounds = (int(v) for v in f.read().split())
            links = guard_links()
            print(f"  figures {self.id().split('.')[-1]} ({what}): replaced "
                  f"{w.log().count('sabitlenmiş koruma devralınmadı') - replaced}; links here {links}; LAN pages "
                  f"host {pages.count('host')} of {len(pages)}, A's {int(read_text(a_out) or 0)}; S's binds "
                  f"{binds} in {tries} spins, served {served}; the prober's {got} in {rounds} rounds", file=sys.stderr)
            self.assertGreater(w.log().count("sabitlenmiş koruma devralınmadı"), replaced, f"{what}: taken up\n{w.log()}")
            self.assertNotEqual(sorted(os.listdir(pins)), theirs, what)
            self.assertEqual(pages, ["host"] * len(pages), what)
            self.assertEqual(int(read_text(a_out) or 0), 0, what)
            self.assertEqual((binds, served, got), (0, 0, 0), what)
            self.serves(what)
            # Nothing of the other namespace's guard is left in force, there or here.
            if other_lives:
                self.assertTrue(wait_for(lambda: "zelk_steer" not in guard_links(other_ns), 30), what)
            self.stop()

    def test_a_users_folder_on_a_bpffs_open_to_all(self):
        w = self.w
        self.need_pins()
        # A bpffs mounted with no mode, as by hand, by fstab or by a container: 1777.
        fs = tempfile.mkdtemp(prefix="zelk-bpffs-open-", dir="/tmp")
        if subprocess.run(["mount", "-t", "bpf", "bpf", fs], stderr=subprocess.DEVNULL).returncode != 0:
            os.rmdir(fs)
            self.skipTest("no bpffs could be mounted")

        def unmount():
            w.close()  # the service first, so nothing of it outlives its pins
            subprocess.run(["umount", "-l", fs], stderr=subprocess.DEVNULL)
            os.rmdir(fs)
        self.addCleanup(unmount)
        self.assertEqual(os.stat(fs).st_mode & 0o7777, 0o1777)
        pins = w.env["ZELK_TEST_PORT_GUARD_PINS"] = f"{fs}/zelkremote"
        # S makes the service's folder first, with folders of the guard's own names inside.
        subprocess.run(as_user_uid(SPINNER, "mkdir", "-p", f"{pins}/g1/steer", f"{pins}/g9", f"{pins}/sub/deeper"),
                       check=True)
        w.start_service(notes=f"{w.base}/notes-0")
        self.assertTrue(wait_for(lambda: "hizmet başladı" in w.log(), 60, w.service), w.log())
        # S's folder is no reason to run unguarded: that is a failure here, only the kernel's refusal a skip.
        why = w.log().split(UNPROTECTED + ": ", 1)[1].split("\n")[0] if UNPROTECTED in w.log() else ""
        self.assertNotIn(pins, why, "the service ran unguarded over S's folder")
        need_guard(self, w)
        w.spinner, out = w.start_spinner()
        self.serves("a start over S's folder")
        st = os.stat(pins)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o700))
        self.assertEqual(sorted(n for n in os.listdir(fs) if n.startswith("zelkremote")), ["zelkremote"])
        moved = subprocess.run(as_user_uid(SPINNER, "mv", "-T", pins, f"{fs}/mine"), capture_output=True)
        self.assertNotEqual(moved.returncode, 0, "S renamed the guard's folder")
        made = subprocess.run(as_user_uid(SPINNER, "mkdir", f"{pins}/g2"), capture_output=True)
        self.assertNotEqual(made.returncode, 0, "S made a folder in the guard's")
        for n in range(1, 3):
            w.restart_service(signal.SIGUSR1 if n == 1 else signal.SIGHUP)
            self.serves(f"restart {n}")
        binds, pages, tries = w.spun(out, 1)
        self.assertEqual((binds, pages), (0, 0), f"S's binds and pages after {tries} rounds")

    def test_kills_at_random_moments_of_a_replacement(self):
        w = self.w
        pins = self.need_pins()
        w.start_service(notes=f"{w.base}/notes-0")
        need_guard(self, w)
        self.serves("the first start")
        # S binds where the service's own sockets do not stand in the way: only the guard refuses there.
        out = f"{w.home[SPINNER]}/probe"
        prober = subprocess.Popen(as_user_uid(SPINNER, sys.executable, "-c", BIND_PROBER, f"{API_PORT},{DIRECT_PORT}", out),
                                  stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        self.addCleanup(end, prober)
        self.assertEqual(prober.stdout.readline().strip(), "ready")

        host = os.path.realpath(HOST)

        def killed_and_started(what):
            """SIGUSR1 to the supervisor: the service killed outright and started again. Returns once the
            new process runs zelk-host (the supervisor has it by then, so the next signal reaches it)."""
            old = w.service_pid()
            ready = w.notifications().count("READY=1")

            def started():
                try:
                    pid = w.service_pid()
                    return pid if pid != old and os.readlink(f"/proc/{pid}/exe") == host else None
                except (OSError, IndexError, ValueError):
                    return None
            # A signal the supervisor takes while it is still starting the process before (inside Popen)
            # kills nothing: sent again while the old process lives.
            for _ in range(12):
                w.service.send_signal(signal.SIGUSR1)
                if wait_for(started, 5, w.service) or w.service.poll() is not None:
                    break
            self.assertTrue(started(), f"{what}: no new service\n{w.log()}")
            return ready

        def ready_again(ready, what):
            self.assertTrue(wait_for(lambda: w.notifications().count("READY=1") > ready, 60, w.service),
                            f"{what}\n{w.log()}")

        def pinned_anew(before):
            """Whether a new folder stands at the pins' place with a link pinned in it."""
            try:
                return os.stat(pins).st_ino != before and any("steer" in names for _, _, names in os.walk(pins))
            except OSError:
                return False

        # How long a start takes here to have the new guard pinned: the kills fall anywhere up to a half
        # again as long, the replacement of the guard whole among them.
        os.chmod(pins, 0o755)
        before = os.stat(pins).st_ino
        ready = killed_and_started("the measured start")
        started = time.monotonic()
        while not pinned_anew(before) and time.monotonic() - started < 60:
            time.sleep(0.001)  # a measure, not a wait: wait_for's steps would blur it
        self.assertTrue(pinned_anew(before), w.log())
        took = (time.monotonic() - started) * 1.5
        ready_again(ready, "the measured start")
        seed = int.from_bytes(os.urandom(4), "little")
        rng = random.Random(seed)
        for trial in range(60):
            what = f"trial {trial}, seed {seed}"
            # A folder others may enter: the next start cannot take the guard up and replaces it, and is
            # killed on the way; the start after that finds whatever the kill left.
            os.chmod(pins, 0o755)
            killed_and_started(what)
            time.sleep(rng.uniform(0, took))
            killed_and_started(what)
            # The killed one is gone by now: the next READY is the new one's.
            ready_again(w.notifications().count("READY=1"), what)
            self.assertTrue(wait_for(lambda: guard_links().count("zelk_steer") == 1, 30), f"{what}: {guard_links()}")
        self.serves("after the kills")
        prober.terminate()
        prober.wait()
        with open(out) as f:
            got, rounds = (int(v) for v in f.read().split())
        self.assertGreater(rounds, 0)
        self.assertEqual(got, 0, f"S's binds that got a port in {rounds} rounds, kills up to {took * 1000:.0f} ms")


if __name__ == "__main__":
    run_tests()
