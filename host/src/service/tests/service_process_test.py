#!/usr/bin/env python3
"""The real zelk-host as the system service, without systemd as PID 1: a supervisor provides the
notification socket and the stop signal, a file names the console session (rewritten to switch users),
and a stub agent reports how it was started. Arguments: zelk-host, the fixtures folder."""
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HOST = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
sys.path.insert(0, os.path.dirname(FIXTURES))
from ports import free_ports  # noqa: E402

AGENT = """#!/usr/bin/env python3
import fcntl, json, os, signal, sys, time
out = os.path.join(os.environ["ZELK_TEST_AGENTS"], str(os.getpid()))
# The real agent's instance lock, in the service's run folder.
lock = os.open(os.path.join(os.environ["ZELK_TEST_ROOT"], "run/zelkremote/ZelkRemoteHostService.lock"),
               os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
with open(out + ".tmp", "w") as f:
    json.dump({"argv": sys.argv[1:], "env": dict(os.environ), "uid": os.getuid(), "t": time.time()}, f)
os.rename(out + ".tmp", out + ".json")
def term(*_):
    open(out + ".term", "w").close()
    if not os.path.exists(os.path.join(os.environ["ZELK_TEST_AGENTS"], "stubborn")):
        sys.exit(0)
signal.signal(signal.SIGTERM, term)
while True:
    time.sleep(0.05)
"""


def die_with_parent():
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def wait_for(pred, timeout=30.0, proc=None):
    """Polls until pred() holds; fails at once when `proc` (the awaited service) ends first."""
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"the service ended with {proc.returncode} while waited for")
        time.sleep(0.05)
    raise AssertionError("timed out")


def api_status(port, token):
    """The local API's answer to the status request as the desktop app makes it: the HTTP status."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/status", headers={"x-zelk-token": token})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def can_bind(address, port):
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((address, port))
            sock.listen(1)
            return True
        except OSError:
            return False


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone as far as the tests care only once it is reaped by its parent.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(")")[1].split()[0] != "Z"


class Service:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        self.cfg, self.agents = os.path.join(t, "cfg"), os.path.join(t, "agents")
        self.session_file, self.notes = os.path.join(t, "session"), os.path.join(t, "notes")
        os.mkdir(self.agents)
        agent = os.path.join(t, "agent")
        with open(agent, "w") as f:
            f.write(AGENT)
        os.chmod(agent, 0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ZELK_")}
        self.env.update(ZELK_CONFIG_DIR=self.cfg, ZELK_TEST_ROOT=os.path.join(t, "root"),
                        ZELK_TEST_SESSION_FILE=self.session_file, ZELK_TEST_AGENT=agent, ZELK_TEST_AGENTS=self.agents,
                        NO_COLOR="1", ZELK_LOG="debug")
        self.proc = None
        # Ports of their own, so that no service of another test run or of the machine meets this one's.
        self.api_port, self.direct_port = free_ports(2)
        os.mkdir(self.cfg)
        with open(os.path.join(self.cfg, "config.json"), "w") as f:
            json.dump({"api_port": self.api_port, "direct_port": self.direct_port, "server_url": ""}, f)

    def set_session(self, **fields):
        with open(self.session_file + ".tmp", "w") as f:
            f.write("".join(f"{k}={v}\n" for k, v in fields.items()))
        os.rename(self.session_file + ".tmp", self.session_file)

    def start(self):
        # Its own process group, so the clean-up reaches every process of the run; and it dies with the test.
        self.proc = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "notify_supervisor.py"), self.notes, "--",
                                      HOST, "--service"], env=self.env, start_new_session=True,
                                     preexec_fn=die_with_parent)
        wait_for(lambda: "READY=1" in self.notifications(), proc=self.proc)

    def notifications(self):
        try:
            with open(self.notes) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        try:
            with open(os.path.join(self.cfg, "service.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_logged(self, text, read=None):
        """Waits for `text` in the service's log (or what `read` returns): a line may trail the event that
        the test saw, as the service's threads write it."""
        read = read or self.log
        try:
            wait_for(lambda: text in read(), proc=self.proc if self.proc and self.proc.poll() is None else None)
        except AssertionError:
            raise AssertionError(f"{text!r} not found in {read()!r}") from None

    def started(self):
        out = []
        for name in sorted(os.listdir(self.agents)):
            if name.endswith(".json"):
                with open(os.path.join(self.agents, name)) as f:
                    out.append(dict(json.load(f), pid=int(name[:-5])))
        return sorted(out, key=lambda a: a["t"])

    def run_left(self):
        """What is left of the service's run folder (the test's /run)."""
        run = os.path.join(self.env["ZELK_TEST_ROOT"], "run")
        return sorted(os.path.relpath(os.path.join(top, n), run) for top, dirs, files in os.walk(run) for n in dirs + files)

    def terminated(self, pid):
        return os.path.exists(os.path.join(self.agents, f"{pid}.term"))

    def stop(self):
        t0 = time.time()
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=20)
        return code, time.time() - t0

    def close(self):
        if self.proc:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.tmp.cleanup()


class ServiceProcess(unittest.TestCase):
    def setUp(self):
        self.s = Service()
        self.addCleanup(self.s.close)

    def test_agent_lifecycle_in_the_console_session(self):
        s = self.s
        s.set_session(id="c1", uid=65534, display=":42", xauthority="/nonexistent/.Xauthority",
                      runtime_dir="/run/user/65534")
        s.start()
        first = wait_for(lambda: s.started())[0]
        self.assertEqual(first["argv"], ["--service-mode", "--user-downloads", "/nonexistent/Downloads",
                                         "--panel-dir", "/nonexistent/.local/share/ZelkRemote"])
        env = first["env"]
        # Root's own copy of the user's authority file (empty here, as the user has none).
        xauth = os.path.join(s.env["ZELK_TEST_ROOT"], "run/zelkremote/agent.Xauthority")
        for k, v in dict(DISPLAY=":42", XAUTHORITY=xauth, XDG_RUNTIME_DIR="/run/user/65534",
                         XDG_SESSION_ID="c1", ZELK_CONFIG_DIR=s.cfg).items():
            self.assertEqual(env.get(k), v, k)
        self.assertEqual(os.path.getsize(xauth), 0)
        self.assertEqual(env.get("DBUS_SESSION_BUS_ADDRESS"), "disabled:")
        self.assertNotIn("NOTIFY_SOCKET", env)  # only the service speaks to the service manager
        self.assertEqual(first["uid"], 0)  # the service's own identity, as the agent serves the whole machine
        s.wait_logged(f"yardımcı başlatıldı (oturum c1, pid {first['pid']})")

        # An agent that dies is started again a second later.
        os.kill(first["pid"], signal.SIGKILL)
        second = wait_for(lambda: len(s.started()) == 2 and s.started()[1])
        s.wait_logged("yardımcı süreç bitti (çıkış kodu 137)")
        self.assertGreaterEqual(second["t"] - first["t"], 0.9)

        # A user switch: the old agent is ended and one starts in the new session in the same pass.
        s.set_session(id="c2", display=":43")
        third = wait_for(lambda: len(s.started()) == 3 and s.started()[2])
        self.assertTrue(s.terminated(second["pid"]))
        self.assertFalse(alive(second["pid"]))
        self.assertEqual(third["argv"], ["--service-mode"])  # no user: the login screen
        self.assertEqual(third["env"]["DISPLAY"], ":43")
        s.wait_logged("konsol oturumu değişti (c1 → c2)")

        code, took = s.stop()
        self.assertEqual(code, 0)
        self.assertLess(took, 3)
        self.assertTrue(s.terminated(third["pid"]))
        self.assertFalse(alive(third["pid"]))
        notes = s.notifications()
        self.assertLess(notes.index("READY=1"), notes.index("STOPPING=1"))
        log = s.log()
        self.assertLess(log.index("hizmet başladı"), log.index("hizmet durdu"))
        # Both agents ended on their SIGTERM, and the service says so.
        self.assertEqual(log.count("yardımcı süreç durdu (çıkış kodu 0)"), 2, log)
        self.assertNotIn("SIGKILL", log)
        # The request FIFO, the update event, root's authority copy and the agent's lock went with it.
        self.assertEqual(s.run_left(), [])

    def test_a_console_users_token_and_the_ports_end_with_that_users_agent(self):
        # The real host as the agent. Users A and B at the console in turn, each with a home of their own.
        s = self.s
        del s.env["ZELK_TEST_AGENT"]
        home = {u: os.path.join(s.tmp.name, f"home-{u}") for u in "ab"}
        panel = {u: os.path.join(home[u], ".local/share/ZelkRemote/panel.json") for u in "ab"}
        for h in home.values():
            os.mkdir(h)

        def token(user):
            with open(panel[user]) as f:
                text = json.load(f)
            self.assertEqual(text["api_port"], s.api_port)
            return text["api_token"]

        def agent_pid(session, n=1):
            found = re.findall(rf"yardımcı başlatıldı \(oturum {session}, pid (\d+)\)", s.log())
            return int(found[n - 1]) if len(found) >= n else None

        s.set_session(id="c1", uid=65534, home=home["a"])
        s.start()
        wait_for(lambda: os.path.exists(panel["a"]), proc=s.proc)
        first = token("a")
        with open(os.path.join(s.cfg, "config.json")) as f:
            self.assertNotEqual(first, json.load(f)["api_token"], "the machine-wide token is never handed out")
        self.assertEqual(api_status(s.api_port, first), 200)

        # An agent killed outright cannot clean up: the service removes its file when it reaps it, and
        # holds both ports until the next agent serves them; nobody else can bind them meanwhile.
        os.kill(agent_pid("c1"), signal.SIGKILL)
        wait_for(lambda: not os.path.exists(panel["a"]), proc=s.proc)
        tries = 0
        while not os.path.exists(panel["a"]):
            self.assertFalse(can_bind("127.0.0.1", s.api_port), "the local API's port was free between two agents")
            self.assertFalse(can_bind("0.0.0.0", s.direct_port), "the direct-mode port was free between two agents")
            tries += 1
            self.assertIsNone(s.proc.poll())
            time.sleep(0.02)
        self.assertGreater(tries, 0)
        wait_for(lambda: agent_pid("c1", 2), proc=s.proc)
        again = token("a")
        self.assertNotEqual(again, first)
        self.assertEqual(api_status(s.api_port, first), 401)
        self.assertEqual(api_status(s.api_port, again), 200)
        s.wait_logged("doğrudan bağlantı dinleniyor", lambda: s.log() + self.agent_log())
        self.assertNotIn("hizmetin verdiği dinleyici kullanılmadı", self.agent_log())

        # B comes to the console: A's file goes with A's agent and A's token opens nothing any more.
        s.set_session(id="c2", uid=65534, home=home["b"])
        wait_for(lambda: os.path.exists(panel["b"]), proc=s.proc)
        self.assertFalse(os.path.exists(panel["a"]))
        self.assertEqual(api_status(s.api_port, again), 401)
        self.assertEqual(api_status(s.api_port, token("b")), 200)

        self.assertEqual(s.stop()[0], 0)
        self.assertFalse(os.path.exists(panel["b"]))
        self.assertEqual(s.run_left(), [])

    def test_a_port_taken_before_the_service_names_no_listener_to_the_user(self):
        # Another program listens on the local API's port before the service starts: every agent ends
        # with code 3 before it writes its file, so the user's app is never sent to that listener. Once
        # the port is free, the service takes it at the next start and the agent serves.
        s = self.s
        del s.env["ZELK_TEST_AGENT"]
        home = os.path.join(s.tmp.name, "home")
        os.mkdir(home)
        panel = os.path.join(home, ".local/share/ZelkRemote/panel.json")
        other = socket.socket()
        self.addCleanup(other.close)
        other.bind(("127.0.0.1", s.api_port))
        other.listen(1)
        s.set_session(id="c1", uid=65534, home=home)
        s.start()
        wait_for(lambda: s.log().count("yardımcı süreç bitti (çıkış kodu 3)") >= 2, proc=s.proc)
        s.wait_logged(f"yerel API portu hizmette tutulamadı (127.0.0.1:{s.api_port})")
        self.assertIn(f"yerel API açılamadı (127.0.0.1:{s.api_port})", self.agent_log())
        self.assertFalse(os.path.exists(panel))
        other.close()
        wait_for(lambda: os.path.exists(panel), proc=s.proc)
        with open(panel) as f:
            self.assertEqual(api_status(s.api_port, json.load(f)["api_token"]), 200)
        self.assertEqual(s.stop()[0], 0)

    def agent_log(self):
        try:
            with open(os.path.join(self.s.cfg, "host.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_an_agent_that_ignores_the_stop_is_killed_and_none_outlives_the_service(self):
        s = self.s
        s.set_session(id="c1", display=":42")
        open(os.path.join(s.agents, "stubborn"), "w").close()
        s.start()
        agent = wait_for(lambda: s.started())[0]
        code, took = s.stop()
        self.assertEqual(code, 0)
        self.assertTrue(s.terminated(agent["pid"]))
        # The agent gets 3 s after its SIGTERM. A stop that waited on for a stubborn agent (say, until the
        # service manager's own limit) shows above the bound; the rest is room for a loaded machine.
        self.assertGreaterEqual(took, 2.9)
        self.assertLess(took, 10)
        self.assertFalse(alive(agent["pid"]))
        self.assertIn("yardımcı süreç 3000 ms içinde durmadı; SIGKILL ile sonlandırıldı", s.log())
        self.assertEqual(s.run_left(), [])

        # A service killed outright takes its agent along.
        s.proc = None
        s.start()
        agent = wait_for(lambda: [a for a in s.started() if a["pid"] != agent["pid"]])[0]
        with open(f"/proc/{s.proc.pid}/task/{s.proc.pid}/children") as f:
            host = int(f.read().split()[0])
        os.kill(host, signal.SIGKILL)
        s.proc.wait(timeout=10)
        wait_for(lambda: not alive(agent["pid"]))

    def test_a_panel_file_left_by_a_killed_service_goes_at_its_next_start(self):
        # The service killed outright cannot reap its agent, and so cannot remove the file the agent
        # wrote for its user; it does so when it starts again, whoever is at the console then.
        s = self.s
        home = os.path.join(s.tmp.name, "home")
        os.mkdir(home)
        panel = os.path.join(home, ".local/share/ZelkRemote/panel.json")
        s.set_session(id="c1", uid=65534, home=home)
        s.start()
        wait_for(lambda: s.started(), proc=s.proc)
        # The service notes whose panel file its agent may write once the agent runs, which the stub agent
        # reports at once: on a loaded machine the kill could come between the two.
        wait_for(lambda: os.path.exists(os.path.join(s.cfg, "agent-panel")), proc=s.proc)
        os.makedirs(os.path.dirname(panel))
        with open(panel, "w") as f:
            f.write('{"api_port":1,"api_token":"x","service":true}')  # as the agent writes it
        with open(f"/proc/{s.proc.pid}/task/{s.proc.pid}/children") as f:
            host = int(f.read().split()[0])
        os.kill(host, signal.SIGKILL)
        s.proc.wait(timeout=10)
        self.assertTrue(os.path.exists(panel))
        s.set_session()
        s.proc = None
        s.start()
        wait_for(lambda: not os.path.exists(panel), proc=s.proc)
        self.assertEqual(s.stop()[0], 0)

    def test_the_agent_has_no_route_to_the_users_session_bus(self):
        # The user's runtime folder with a bus socket the user controls, and a display that could name
        # another: a GLib client in the agent's environment must reach neither.
        s = self.s
        runtime = os.path.join(s.tmp.name, "runtime")
        os.mkdir(runtime, 0o700)
        bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(bus.close)
        bus.bind(os.path.join(runtime, "bus"))
        bus.listen(4)
        callers = []

        def answer():  # hangs up on every caller, so a client that came fails at once
            while True:
                try:
                    conn, _ = bus.accept()
                except OSError:
                    return
                callers.append(1)
                conn.close()
        threading.Thread(target=answer, daemon=True).start()
        s.set_session(id="c1", uid=65534, display=":42", runtime_dir=runtime)
        s.start()
        env = wait_for(lambda: s.started(), proc=s.proc)[0]["env"]
        self.assertEqual(env.get("XDG_RUNTIME_DIR"), runtime)  # still there for the sound client
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"],
                           env=env, capture_output=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(callers, [], "the agent's environment led to the user's bus")
        self.assertEqual(s.stop()[0], 0)

    def test_an_agent_that_cannot_start_is_retried_with_the_back_off(self):
        s = self.s
        s.env["ZELK_TEST_AGENT"] = "/nonexistent/agent"
        s.set_session(id="c1", display=":42")
        s.start()
        line = "yardımcı başlatılamadı: /nonexistent/agent başlatılamadı"
        wait_for(lambda: s.log().count(line) >= 3)  # at 0, 1 and 3 s
        time.sleep(0.5)
        self.assertEqual(s.log().count(line), 3)
        self.assertEqual(s.stop()[0], 0)

    def test_no_session_no_agent_and_the_request_channel(self):
        s = self.s
        s.set_session()
        s.start()
        time.sleep(1.2)
        self.assertEqual(s.started(), [])
        fifo = os.path.join(s.env["ZELK_TEST_ROOT"], "run/zelkremote/ZelkRemoteSAS")
        wait_for(lambda: os.path.exists(fifo), proc=s.proc)  # made after the service reports ready
        st = os.lstat(fifo)
        self.assertEqual((oct(st.st_mode & 0o170777), st.st_uid), (oct(0o010600), 0))
        with open(fifo, "w") as f:
            f.write("1")
        wait_for(lambda: "Ctrl+Alt+Del gönderilemedi: oturumun ekranı yok" in s.log())
        s.stop()

    def test_update_now_event_checks_at_once(self):
        # The build-folder copy is not the installed one: the check ends before any request.
        s = self.s
        s.set_session()
        s.start()
        fifo = os.path.join(s.env["ZELK_TEST_ROOT"], "run/zelkremote/ZelkRemoteUpdateNow")
        wait_for(lambda: os.path.exists(fifo))
        self.assertNotIn("uygulama güncelleme denetimi istedi", s.log())
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"1")
        os.close(fd)
        wait_for(lambda: "hizmet Program Files kopyasından çalışmıyor; kendi güncellemesi atlandı" in s.log())
        s.wait_logged("INFO zelk_host::updater: uygulama güncelleme denetimi istedi", lambda: s.log().replace("  ", " "))
        self.assertEqual(s.stop()[0], 0)
        # Without the service nobody reads the event: the local API's open fails.
        if os.path.exists(fifo):
            with self.assertRaises(OSError):
                os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)


if __name__ == "__main__":
    unittest.main(verbosity=2)
