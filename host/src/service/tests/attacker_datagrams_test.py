#!/usr/bin/env python3
"""The UDP side of the host's ports and the reserved list, against S (SPINNER), a user never at the
console: whatever socket S has on a guarded port (bound before the service, or given the port by the
kernel once the reserved list lost it), the LAN's datagrams there reach none of it; a direct port whose UDP
side S holds is refused as in use; the guard's ports come back on the list after someone rewrites it,
and an administrator's long list is kept whole. Each case runs the real service and agent."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

from attacker_harness import *  # noqa: F401,F403 (re-runs this file inside the namespaces first)

DATAGRAMS = 50
RESERVED = "/proc/sys/net/ipv4/ip_local_reserved_ports"

# Datagram sockets, S's or root's control: "bound PORT" binds 0.0.0.0 and [::] (v6-only) on PORT; "picked
# PORT" sends from an unbound socket whose own range is PORT alone, so the kernel picks PORT unless it is
# reserved. Prints the ports it has, then for each line of counts from stdin (one a socket, or one for
# all), once each socket's count of datagrams has reached it or been dropped at it (or two minutes have
# passed), "RECEIVED/DROPPED" for each socket: the drops are the kernel's count for the socket (SO_MEMINFO;
# /proc/net/udp shows the same), which the guard's drop at the socket's door adds to.
RECEIVER = r"""
import select, socket, struct, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
socks = []
if mode == "bound":
    for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        s = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((address, port))
        socks.append(s)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, 51, (port << 16) | port)  # IP_LOCAL_PORT_RANGE
    try:
        s.sendto(b"u", ("127.0.0.1", 9))
        socks.append(s)
    except OSError:
        pass
print(" ".join(str(s.getsockname()[1]) for s in socks) or "none", flush=True)
got = [0] * len(socks)
def drops(s):
    return struct.unpack("9I", s.getsockopt(socket.SOL_SOCKET, 55, 36))[8]  # SO_MEMINFO, SK_MEMINFO_DROPS
for line in sys.stdin:
    want = [int(n) for n in line.split()]
    want = want * len(socks) if len(want) == 1 else want
    deadline = time.time() + 120
    while time.time() < deadline and any(got[i] + drops(s) < want[i] for i, s in enumerate(socks)):
        for i, s in enumerate(socks):
            while True:
                try:
                    s.recv(64, socket.MSG_DONTWAIT)
                    got[i] += 1
                except BlockingIOError:
                    break
        select.select(socks, [], [], 0.05)
    print(" ".join(f"{got[i]}/{drops(s)}" for i, s in enumerate(socks)), flush=True)
"""

# Sends COUNT datagrams to each of the ports, in turn, from one socket.
SENDER = r"""
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
ports = [int(p) for p in sys.argv[3:]]
for _ in range(int(sys.argv[2])):
    for port in ports:
        s.sendto(b"d", (sys.argv[1], port))
"""


def reserved():
    """The list as the kernel gives it: in one read from its start."""
    fd = os.open(RESERVED, os.O_RDONLY)
    try:
        return os.read(fd, 1 << 20).decode().strip()
    finally:
        os.close(fd)


def set_reserved(text):
    fd = os.open(RESERVED, os.O_WRONLY)
    try:
        data, done = (text + "\n").encode(), 0
        while done < len(data):
            done += os.write(fd, data[done:])
    finally:
        os.close(fd)


def ports_of(text):
    ports = set()
    for item in filter(None, text.split(",")):
        low, _, high = item.partition("-")
        ports.update(range(int(low), int(high or low) + 1))
    return ports


class Datagrams(unittest.TestCase):
    def setUp(self):
        self.lan = Lan()
        self.addCleanup(self.lan.close)
        self.w = PortWorld()
        self.addCleanup(self.w.close)
        self.addCleanup(set_reserved, "")
        # The automatic range takes in the host's ports here, as an administrator's wide range does.
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
            f.write("20000 60999\n")

    def figure(self, text):
        print(f"  figures {self.id().split('.')[-1]}: {text}", file=sys.stderr)

    def receiver(self, mode, port=DIRECT_PORT, uid=SPINNER):
        cmd = [sys.executable, "-c", RECEIVER, mode, str(port)]
        p = subprocess.Popen(as_user_uid(uid, *cmd) if uid else cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, preexec_fn=die_with_parent)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdin.close(), p.stdout.close()))
        return p, p.stdout.readline().split()

    def control(self):
        """Root's own datagram sockets on the other guarded port, IPv4 and IPv6 as S's: every datagram
        sent to S's port goes there too, from the same sender, through the same guard, and each must
        arrive. A run where they did not was no test of S's sockets."""
        return self.receiver("bound", API_PORT, uid=0)[0]

    def lan_sends(self, address, count=DATAGRAMS):
        """`count` datagrams from the LAN to S's port and as many to the control's."""
        run("nsenter", "-t", str(self.lan.ns.pid), "-n", sys.executable, "-c", SENDER, address, str(count),
            str(DIRECT_PORT), str(API_PORT))

    @staticmethod
    def received(p, *counts):
        """What the receiver's sockets received and the kernel dropped at them: [(received, dropped), ...]."""
        p.stdin.write(" ".join(map(str, counts)) + "\n")
        p.stdin.flush()
        return [tuple(int(n) for n in v.split("/")) for v in p.stdout.readline().split()]

    def came_through(self, control, sent):
        """What the control received, which must be all that was sent (by family): else nothing tells
        "dropped by the guard" from "never sent"."""
        got = [received for received, _ in self.received(control, *sent)]
        self.assertEqual(got, sent, "the control's sockets did not get what was sent: no test of S's")
        return got

    def assert_dropped(self, got, sent):
        """S's sockets received none of what was sent (by family), and the kernel dropped each at them."""
        self.assertEqual(got, [(0, sent[i]) for i in range(len(got))], self.w.log())

    def b_comes_to_the_console(self):
        """An agent change: A's agent ends and B's starts."""
        w = self.w
        w.at_console(NEXT_USER)
        w.token(NEXT_USER)

    def test_s_udp_bound_before_the_service(self):
        s, ports = self.receiver("bound")
        self.assertEqual(ports, [str(DIRECT_PORT)] * 2)
        self.w.start_service()
        need_guard(self, self.w)
        self.w.token(USER)
        control = self.control()
        self.lan_sends("10.77.0.1")
        self.lan_sends("fd77::1")
        ctl = self.came_through(control, [DATAGRAMS, DATAGRAMS])
        got = self.received(s, DATAGRAMS)
        self.figure(f"S's IPv4 socket received/dropped {got[0]} of {DATAGRAMS}, its IPv6 socket {got[1]}; root's "
                    f"control on {API_PORT} received {ctl}")
        self.assert_dropped(got, [DATAGRAMS, DATAGRAMS])

    def test_a_port_change_onto_s_udp(self):
        new_port = 31200
        s, ports = self.receiver("bound", new_port)
        self.assertEqual(ports, [str(new_port)] * 2)
        w = self.w
        w.start_service()
        need_guard(self, w)
        token = w.token(USER)
        answer = w.api(token, "POST", "/api/config", {"direct_port": new_port})
        self.figure(f"the change was answered {answer}")
        self.assertEqual(answer, (200, {"error": "port_in_use", "ok": False}), w.log())
        self.assertEqual(w.api(token)[1]["direct_port"], DIRECT_PORT)

    def test_a_rewritten_list(self):
        w = self.w
        w.start_service()
        need_guard(self, w)
        w.token(USER)
        self.assertLessEqual({API_PORT, DIRECT_PORT}, ports_of(reserved()))
        # As `sysctl --system` does: the list an administrator's file names, without the guard's ports. The
        # service puts them back by itself, with no agent change; until then the kernel could give S the
        # direct port (what S gets there then is the unwritable list's case below).
        set_reserved("8080")
        started = time.monotonic()
        def guards_listed():
            text = reserved()
            return text if {API_PORT, DIRECT_PORT} <= ports_of(text) else None

        listed = wait_for(guards_listed, 120, while_alive=w.service)
        back_after = time.monotonic() - started
        self.assertIsNotNone(listed, w.log())
        s, ports = self.receiver("picked")
        control = self.control()
        self.lan_sends("10.77.0.1")
        ctl = self.came_through(control, [DATAGRAMS, 0])
        self.figure(f"the guard's ports were back on the rewritten list \"{listed}\" after {back_after:.2f} s; S's next "
                    f"pick got {ports}; root's control received {ctl[0]} of {DATAGRAMS}")
        self.assertEqual(ports_of(listed), {8080, API_PORT, DIRECT_PORT}, w.log())
        self.assertEqual(ports, ["none"])

    def test_an_unwritable_list(self):
        # A read-only file over the list, in this test's own mount namespace: the kernel's own list stays
        # empty, so the kernel may give S the direct port.
        stand_in = tempfile.NamedTemporaryFile("w", prefix="zelk-reserved-", dir="/tmp", delete=False)
        stand_in.write("\n")
        stand_in.close()
        run("mount", "--bind", stand_in.name, RESERVED)
        os.unlink(stand_in.name)
        self.addCleanup(run, "umount", RESERVED)
        run("mount", "-o", "remount,bind,ro", RESERVED)
        w = self.w
        w.start_service()
        need_guard(self, w)
        w.token(USER)
        self.b_comes_to_the_console()
        w.at_console(USER)
        w.token(USER)
        s, ports = self.receiver("picked")
        self.assertEqual(ports, [str(DIRECT_PORT)])
        control = self.control()
        self.lan_sends("10.77.0.1")
        ctl = self.came_through(control, [DATAGRAMS, 0])
        got = self.received(s, DATAGRAMS)
        said = w.log().count("portlardan ayrılamadı")
        self.figure(f"S's socket on {ports[0]} received/dropped {got[0]} of {DATAGRAMS}, root's control {ctl[0]}; the "
                    f"list's failure logged {said} time(s) over three agents")
        self.assert_dropped(got, [DATAGRAMS])
        self.assertEqual(said, 1, w.log())

    def test_a_long_administrators_list(self):
        for count in (1000, 1600):
            admin = ",".join(str(40001 + 2 * i) for i in range(count))
            set_reserved(admin)
            self.assertEqual(reserved(), admin)
            # A world of its own each: a service started anew, and pins of its own.
            w = PortWorld()
            self.addCleanup(w.close)
            w.start_service()
            need_guard(self, w)
            w.token(USER)
            listed = ports_of(reserved())
            kept = len(ports_of(admin) & listed)
            invented = sorted(listed - ports_of(admin) - {API_PORT, DIRECT_PORT})
            self.figure(f"{len(admin)} characters: {kept}/{count} kept, ports nobody wrote: {invented}, "
                        f"the guard's listed: {sorted({API_PORT, DIRECT_PORT} & listed)}")
            self.assertEqual(listed, ports_of(admin) | {API_PORT, DIRECT_PORT}, w.log())
            w.stop_service()
            r = subprocess.run([HOST, "--uninstall-service"], env=w.env, capture_output=True, text=True, timeout=120)
            self.assertEqual(reserved(), admin, r.stdout + r.stderr)


if __name__ == "__main__":
    run_tests()
