#!/usr/bin/env python3
"""The host's ports through restarts, agent changes and setting changes: a second local user (SPINNER)
spins on bind for both of the host's ports, a browser in a second network namespace ("the LAN") asks for
the direct-mode page over IPv4 and IPv6, and the console user (USER, then NEXT_USER) manages the host.
Each case runs the real service and agent."""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from attacker_harness import *  # noqa: F401,F403 (re-runs this file inside the namespaces first)


def reserved_ports():
    """This network namespace's reserved ports ("8080,9000-9010") as a set."""
    ports = set()
    for item in read_text("/proc/sys/net/ipv4/ip_local_reserved_ports").strip().split(","):
        if item:
            low, _, high = item.partition("-")
            ports.update(range(int(low), int(high or low) + 1))
    return ports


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

    def user_host_env(self):
        """The console user's own configuration folder for a user-mode host, and the host's environment."""
        w = self.w
        user_cfg = f"{w.home[USER]}/cfg"
        os.mkdir(user_cfg)
        PortWorld.write_config(user_cfg, True)
        os.chown(user_cfg, USER, USER)
        os.chown(f"{user_cfg}/config.json", USER, USER)
        run_dir = f"{w.home[USER]}/run"
        os.mkdir(run_dir, 0o700)
        os.chown(run_dir, USER, USER)
        return user_cfg, dict(w.env, ZELK_CONFIG_DIR=user_cfg, HOME=w.home[USER], XDG_RUNTIME_DIR=run_dir)

    def start_user_host(self):
        """The console user's own host, serving the ports: its configuration folder."""
        w = self.w
        user_cfg, env = self.user_host_env()
        w.user_host = subprocess.Popen(as_user_uid(USER, HOST), env=env, preexec_fn=die_with_parent,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.lan.get("v4", DIRECT_PORT) == "host", 60, w.user_host)
        return user_cfg

    def test_the_user_mode_host_gives_way_to_the_starting_service(self):
        w = self.w
        self.start_user_host()
        w.spinner, out = w.start_spinner()
        w.start_service()
        # Without the guard the ports are free for a moment between the two.
        need_guard(self, w)
        # The user-mode host sees the service within 3 s and goes, handing it nothing; the service binds
        # the ports itself, or listens elsewhere with the ports steered to it until they are free.
        self.assertIsNotNone(wait_for(lambda: w.user_host.poll() is not None, 60))
        w.token(USER)
        self.assertEqual(self.browse(), ("host", "host"))
        # Once the user's host has gone, the kernel's table names nobody but root on the ports (the
        # service's own listeners may still sit elsewhere, steered, until the next agent), and a
        # connection to the local API is taken by root, as the next console user's app reads it.
        self.assertTrue(wait_for(lambda: set(socket_uids(API_PORT, "0A") + socket_uids(DIRECT_PORT, "0A")) <= {0},
                                 60, w.service), w.log())
        with socket.create_connection(("127.0.0.1", API_PORT)):
            self.assertTrue(wait_for(lambda: socket_uids(API_PORT, "01"), 30))
            self.assertEqual(socket_uids(API_PORT, "01"), [0])
        self.assert_spinner_got_nothing(out)

    def user_mode_host_where_the_stopped_service_holds_the_ports(self, unit_kept):
        """The user-mode host's last two lines of standard error, and what it logged, where the stopped
        service's guard holds the ports, with its unit still installed or removed."""
        w = self.w
        w.start_service()
        need_guard(self, w)
        w.token(USER)
        # The local API's port on [::1] is held and never served: its callers are turned away at once.
        self.assertTrue(turned_away(API_PORT, "::1"), w.log())
        # The service stops, its guard staying in force; the user may not start it.
        w.service.kill()
        w.service.wait()
        with open(f"{w.state}/active", "w") as f:
            f.write("inactive")
        with open(f"{w.state}/fail-start", "w") as f:
            f.write("Interactive authentication required.\n")
        if not unit_kept:
            os.unlink(f"{w.troot}/etc/systemd/system/ZelkRemote.service")
        user_cfg, env = self.user_host_env()
        r = subprocess.run(as_user_uid(USER, HOST), env=env, preexec_fn=die_with_parent, capture_output=True,
                           timeout=120)
        # It ends as a host whose local API cannot be bound does, saying why and what to do.
        self.assertEqual(r.returncode, 3, r.stderr)
        with open(f"{user_cfg}/host.log", encoding="utf-8") as f:
            logged = [line.split("zelk_host::api: ", 1)[1] for line in f.read().splitlines() if " ERROR zelk_host::api: " in line]
        return r.stderr.decode().splitlines()[-2:], logged

    def test_the_user_mode_host_where_the_stopped_service_holds_the_ports(self):
        said, logged = self.user_mode_host_where_the_stopped_service_holds_the_ports(unit_kept=True)
        lines = [f"yerel API açılamadı (127.0.0.1:{API_PORT}): Operation not permitted; host kapanıyor",
                 "bu port kurulu hizmete ayrılmış ve hizmet çalışmıyor: hizmeti başlatın (sudo systemctl start "
                 'ZelkRemote) ya da kaldırın (sudo "/opt/zelk Remote/zelk-host" --uninstall-service)']
        self.assertEqual(said, lines)
        self.assertEqual(logged, lines)

    def test_the_user_mode_host_where_a_guard_holds_the_ports_and_no_unit_is_installed(self):
        said, logged = self.user_mode_host_where_the_stopped_service_holds_the_ports(unit_kept=False)
        # The removal is offered with the installed copy, or this one where the installation is gone.
        exe = "/opt/zelk Remote/zelk-host"
        if not os.path.exists(exe):
            exe = os.path.realpath(HOST)
        lines = [f"yerel API açılamadı (127.0.0.1:{API_PORT}): Operation not permitted; host kapanıyor",
                 "bu port hizmetin çekirdekteki korumasına ayrılmış ve hizmet kurulu değil: korumayı kaldırın "
                 f'(sudo "{exe}" --uninstall-service)']
        self.assertEqual(said, lines)
        self.assertEqual(logged, lines)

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
        self.assertTrue(turned_away(31119))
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
        # by root (the service, which the agent asked for it) and by nobody else.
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
        # The agent asks the service for the port on its own channel, and the service binds and holds it
        # before the setting is saved: a restart or a session change right after the change must not end
        # with the port free for a moment, while the second user spins on it (with SO_REUSEADDR, which
        # binds beside anything that does not listen).
        w = self.w
        w.start_service()
        for case, port, then, uid in (
                ("restart", 33118, w.restart_service, USER),
                ("session change", 33218, lambda: w.at_console(NEXT_USER), NEXT_USER)):
            with self.subTest(case):
                spinner, out = w.start_spinner(api=API_PORT, direct=port, reuse=True)
                self.addCleanup(end, spinner)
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

    def test_a_direct_port_in_the_automatic_range(self):
        # A port the kernel picks by itself runs no bind program and datagrams are not steered: the guarded
        # ports are on the namespace's reserved list, so a user's unbound UDP socket whose range holds
        # nothing but the direct port never gets it by sending. The port set before stays on the list (only
        # the uninstaller takes the guard's entries off: a rewrite while it runs could lose another's).
        port = 45678
        low, high = map(int, read_text("/proc/sys/net/ipv4/ip_local_port_range").split())
        if not low <= port <= high:
            self.skipTest(f"the automatic range {low}-{high} is elsewhere")
        w = self.w
        w.start_service()
        need_guard(self, w)
        token = w.token(USER)
        self.assertEqual(w.api(token, "POST", "/api/config", {"direct_port": port}), (200, {"ok": True}))
        self.assertLessEqual({port, API_PORT}, reserved_ports())
        sender = ("import errno, socket, struct, sys\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  f"s.setsockopt(socket.IPPROTO_IP, 51, struct.pack('I', {port} << 16 | {port}))\n"
                  "try:\n"
                  f"    s.sendto(b'u', ('127.0.0.1', {API_PORT}))\n"
                  "    print(s.getsockname()[1])\n"
                  "except OSError as e:\n"
                  "    print(errno.errorcode[e.errno])\n")
        r = subprocess.run(as_user_uid(SPINNER, sys.executable, "-c", sender), capture_output=True, text=True, timeout=60)
        print(f"  figures {self.id().split('.')[-1]}: the user's sendto() on {port}: {r.stdout.strip()}", file=sys.stderr)
        self.assertEqual(r.stdout.strip(), "EAGAIN", r.stderr)
        self.assertEqual(w.api(token, "POST", "/api/config", {"direct_port": DIRECT_PORT}), (200, {"ok": True}))
        self.assertLessEqual({port, DIRECT_PORT, API_PORT}, reserved_ports())

    def test_an_administrators_rewrite_of_the_reserved_list(self):
        # `sysctl --system` writes the administrator's list whole, without the guard's ports: the running
        # service puts them back at its next pass, beside the administrator's entries, with no agent change.
        w = self.w
        w.start_service()
        need_guard(self, w)
        w.token(USER)
        self.assertLessEqual({DIRECT_PORT, API_PORT}, reserved_ports())
        with open("/proc/sys/net/ipv4/ip_local_reserved_ports", "w") as f:
            f.write("8080\n")
        written = time.monotonic()
        back = wait_for(lambda: {DIRECT_PORT, API_PORT, 8080} <= reserved_ports(), 60)
        print(f"  figures {self.id().split('.')[-1]}: back on the list after {time.monotonic() - written:.2f} s",
              file=sys.stderr)
        self.assertTrue(back, w.log())
        self.assertEqual(reserved_ports() - {DIRECT_PORT, API_PORT}, {8080})

    def test_ipv6(self):
        w = self.w
        w.start_service()
        w.token(USER)
        w.spinner, out = w.start_spinner()
        PortWorld.spun(out, 300)
        self.assertEqual(self.browse(), ("host", "host"))
        self.assert_spinner_got_nothing(out)




if __name__ == "__main__":
    run_tests()
