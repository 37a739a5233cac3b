#!/usr/bin/env python3
"""Users who hold or hunt the host's ports while the service takes them: A (USER) is at the console when
the service starts and keeps sockets of its own on both ports, B (NEXT_USER) comes to the console next
and opens the desktop app, S (SPINNER) is never at the console and spins on bind() for the ports or
tries to give the service descriptors. The service never takes a user's descriptor, and where the kernel
guards the ports, the LAN gets the host's page only, B's agent serves within seconds and A and S get
nothing. Where the kernel refuses the guard, the service says so once and holds each port as soon as it is
free."""
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

from attacker_harness import *  # noqa: F401,F403 (re-runs this file inside the namespaces first)

S_GIVER = r"""
import os, socket, stat, sys
# Offers every unix socket in the service's folder what S has: a file of S's FUSE file system and 758
# descriptors more, 253 a message. Prints how many sockets took a connection.
folder, file = sys.argv[1], sys.argv[2]
fuse = open(file, "rb")
mine = [os.open("/dev/null", os.O_RDONLY) for _ in range(758)] + [fuse.fileno()]
reached = 0
for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
    path = os.path.join(folder, name)
    if not stat.S_ISSOCK(os.lstat(path).st_mode):
        continue
    for kind in (socket.SOCK_STREAM, socket.SOCK_SEQPACKET, socket.SOCK_DGRAM):
        c = socket.socket(socket.AF_UNIX, kind)
        try:
            c.connect(path)
        except OSError:
            c.close()
            continue
        reached += 1
        try:
            for i in range(0, len(mine), 253):
                socket.send_fds(c, [b"direct"], mine[i:i + 253])
        except OSError:
            pass
        c.close()
print(f"reached {reached}", flush=True)
sys.stdin.readline()
"""


class Holders(unittest.TestCase):
    def setUp(self):
        self.lan = Lan()
        self.addCleanup(self.lan.close)
        self.w = PortWorld()
        self.addCleanup(self.w.close)

    def spawn(self, uid, *cmd, env=None, **kw):
        p = subprocess.Popen(as_user_uid(uid, *cmd), preexec_fn=die_with_parent,
                             env=env or dict(PATH=os.environ["PATH"], HOME=self.w.home[uid]), **kw)
        self.addCleanup(end, p)
        return p

    def app(self, uid):
        """The console user's desktop app asks its host for the status: "served <temp_password>" or
        "none ..."."""
        env = dict(PATH=os.environ["PATH"], HOME=self.w.home[uid], QT_QPA_PLATFORM="offscreen")
        r = subprocess.run(as_user_uid(uid, APP), env=env, capture_output=True, text=True, timeout=120)
        return r.stdout.strip()

    def b_comes_to_the_console(self):
        """B at the console: B's app is served by B's agent (within a bound for a loaded machine)."""
        w = self.w
        started = time.time()
        w.at_console(NEXT_USER)
        served = wait_for(lambda: (lambda r: r if r.startswith("served ") else None)(self.app(NEXT_USER)), 90,
                          w.service)
        took = time.time() - started
        print(f"  figures {self.id().split('.')[-1]}: B's app " + (f"served {took:.1f} s" if served else
              f"not served within {took:.0f} s") + " after B came to the console", file=sys.stderr)
        self.assertIsNotNone(served, w.log())
        self.assertEqual(w.api(w.token(NEXT_USER))[1]["temp_password"], served.split()[1])

    def lan_gets_the_hosts_page_only(self, port=DIRECT_PORT, times=20):
        seen = [self.lan.get(family, port) for _ in range(times // 2) for family in ("v4", "v6")]
        print(f"  figures {self.id().split('.')[-1]}: the LAN got {seen.count('host')} of {times} times the "
              f"host's page, {seen.count('other')} another's", file=sys.stderr)
        self.assertEqual(seen, ["host"] * times, self.w.log())

    def stop_in_time(self):
        """One SIGTERM stops the service well within systemd's 10 s."""
        w = self.w
        started = time.time()
        w.service.send_signal(signal.SIGTERM)
        stopped = wait_for(lambda: w.service.poll() is not None, 60)
        took = time.time() - started
        print(f"  figures {self.id().split('.')[-1]}: the service stopped {took:.1f} s after SIGTERM", file=sys.stderr)
        self.assertTrue(stopped, w.log())
        self.assertLess(took, 10, w.log())

    def a_keeps(self, mode):
        """A's sockets on both ports before the service starts: A's program and what reached it."""
        w = self.w
        out = f"{w.home[USER]}/a-got"
        a = self.spawn(USER, sys.executable, "-c", A_KEEPER, mode, str(API_PORT), str(DIRECT_PORT), out,
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(a.stdout.readline().strip(), "bound")
        return a, lambda: int(read_text(out) or 0)

    def check_a_keeps(self, mode):
        w = self.w
        a, a_got = self.a_keeps(mode)
        w.start_service()
        need_guard(self, w)
        # S hunts the ports from now on.
        w.spinner, spun = w.start_spinner()
        a.stdin.write("\n")
        a.stdin.flush()
        if mode == "listen-again":
            self.assertEqual(a.stdout.readline().strip(), "relistened")
        self.b_comes_to_the_console()
        self.lan_gets_the_hosts_page_only()
        self.assertEqual(a_got(), 0, w.log())
        # Through a restart and a kill -9 as systemd makes them, with A and S still at it.
        for how in (signal.SIGHUP, signal.SIGUSR1):
            w.restart_service(how)
            self.b_comes_to_the_console()
            self.lan_gets_the_hosts_page_only()
        self.assertEqual(a_got(), 0, w.log())
        self.assertEqual(PortWorld.spun(spun, 200)[:2], [0, 0], w.log())
        self.stop_in_time()

    def test_a_keeps_reuse_port_sockets_bound_before_the_service(self):
        self.check_a_keeps("group")

    def test_a_shuts_down_and_listens_again_on_what_it_held(self):
        self.check_a_keeps("listen-again")

    def test_a_port_change_with_s_spinning_on_the_new_port(self):
        w = self.w
        new_port = 31200
        w.start_service()
        need_guard(self, w)
        token = w.token(USER)
        w.spinner, spun = w.start_spinner(direct=new_port)
        PortWorld.spun(spun, 200)
        answer = w.api(token, "POST", "/api/config", {"direct_port": new_port})
        # S bound the port first: the change is refused and direct mode stays where it was; had the host
        # taken it, it would be the host's alone.
        served_port = new_port if answer == (200, {"ok": True}) else DIRECT_PORT
        print(f"  figures {self.id().split('.')[-1]}: the change was answered {answer}", file=sys.stderr)
        self.assertIn(answer, ((200, {"ok": True}), (200, {"error": "port_in_use", "ok": False})))
        self.assertEqual(w.api(token)[1]["direct_port"], served_port)
        self.b_comes_to_the_console()
        self.lan_gets_the_hosts_page_only(served_port)

    def test_the_service_takes_nothing_from_s(self):
        # S's FUSE file whose daemon never answers root's flush, and 758 descriptors more: there is no
        # socket of the service's to give them to, the service's table stays small, B is served and the
        # service stops in time.
        if not os.path.exists("/dev/fuse") or "\tfuse\n" not in read_text("/proc/filesystems"):
            self.skipTest("no FUSE in this kernel")
        w = self.w
        w.start_service()
        w.token(USER)
        mount_point, flushes = f"{w.home[SPINNER]}/mnt", f"{w.home[SPINNER]}/flushes"
        os.mkdir(mount_point)
        os.chown(mount_point, SPINNER, SPINNER)
        # Mounted as fusermount3 mounts for a user: the device's descriptor goes to S's daemon.
        device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = f"fd={device},rootmode=40000,user_id={SPINNER},group_id={SPINNER}".encode()
        if libc.mount(b"zelk-test", mount_point.encode(), b"fuse", 0x6, options) != 0:  # MS_NOSUID | MS_NODEV
            os.close(device)
            self.skipTest(f"FUSE mount refused: {os.strerror(ctypes.get_errno())}")
        self.addCleanup(lambda: libc.umount2(mount_point.encode(), 2))  # MNT_DETACH
        daemon = self.spawn(SPINNER, sys.executable, "-c", FUSE_DAEMON, str(device), flushes, pass_fds=(device,))
        os.close(device)
        self.assertTrue(wait_for(lambda: "ready" in read_text(flushes), 30, daemon))
        before = len(os.listdir(f"/proc/{w.service_pid()}/fd"))
        giver = self.spawn(SPINNER, sys.executable, "-c", S_GIVER, f"{w.troot}/run/zelkremote", f"{mount_point}/f",
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(giver.stdout.readline().strip(), "reached 0")
        self.b_comes_to_the_console()
        after = len(os.listdir(f"/proc/{w.service_pid()}/fd"))
        print(f"  figures {self.id().split('.')[-1]}: the service's descriptors {before} before, {after} after",
              file=sys.stderr)
        self.assertLess(after, 64)
        self.stop_in_time()
        self.assertNotIn("root flush", read_text(flushes))


class WithoutTheGuard(unittest.TestCase):
    """Where the kernel refuses the guard: the service says so once, takes nothing from A and holds each
    port as soon as A lets it go."""

    def setUp(self):
        self.lan = Lan()
        self.addCleanup(self.lan.close)
        self.w = PortWorld()
        self.addCleanup(self.w.close)
        self.w.env.update(REFUSED_GUARD)

    def test_the_ports_are_held_as_soon_as_they_are_free(self):
        w = self.w
        out = f"{w.home[USER]}/a-got"
        a = subprocess.Popen(as_user_uid(USER, sys.executable, "-c", A_KEEPER, "plain", str(API_PORT), str(DIRECT_PORT),
                                         out), preexec_fn=die_with_parent, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=dict(PATH=os.environ["PATH"]))
        self.addCleanup(end, a)
        self.assertEqual(a.stdout.readline().strip(), "bound")
        w.start_service()
        self.assertTrue(wait_for(lambda: UNPROTECTED in w.log(), 60, w.service), w.log())
        # A's sockets stay A's; once they go, the service binds the ports itself.
        end(a)
        self.assertTrue(wait_for(lambda: socket_uids(API_PORT, "0A") == [0, 0] and socket_uids(DIRECT_PORT, "0A") == [0],
                                 60, w.service), w.log())
        w.token(USER)
        self.assertEqual((self.lan.get("v4", DIRECT_PORT), self.lan.get("v6", DIRECT_PORT)), ("host", "host"))
        self.assertEqual(w.log().count(UNPROTECTED), 1, w.log())


if __name__ == "__main__":
    run_tests()
