#!/usr/bin/env python3
"""Command-line behaviour of the real zelk-host binary against a temporary configuration folder."""
import json
import os
import re
import select
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "fixtures"))
from ports import free_ports, turned_away  # noqa: E402

HOST = sys.argv.pop(1)
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [\w:]+: .*$")


class Host:
    """A configuration folder, a runtime folder for the instance lock and a fake systemctl."""

    def __init__(self, test, service_state="not-found"):
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = []
        # Runs on every path, failed assertions included: no host outlives its test.
        test.addCleanup(self.close)
        self.dir = os.path.join(self.tmp.name, "cfg")
        self.run_dir = os.path.join(self.tmp.name, "run")
        os.mkdir(self.run_dir)
        self.systemctl = os.path.join(self.tmp.name, "systemctl")
        self.set_service(service_state)

    def set_service(self, load_active):
        load, _, active = load_active.partition("/")
        # Written beside and renamed over: a running host may be executing the old script, and writing
        # into a file that is being executed fails with "Text file busy".
        fresh = self.systemctl + ".new"
        with open(fresh, "w") as f:
            f.write("#!/bin/sh\n")
            f.write('if [ "$1" = start ]; then echo start >> "$(dirname "$0")/starts"; exit 0; fi\n')
            f.write(f'echo "LoadState={load}"; echo "ActiveState={active or "inactive"}"\n')
        os.chmod(fresh, 0o755)
        os.replace(fresh, self.systemctl)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("ZELK_LOG", "NO_COLOR")}
        env.update(ZELK_CONFIG_DIR=self.dir, XDG_RUNTIME_DIR=self.run_dir, ZELK_TEST_SYSTEMCTL=self.systemctl,
                   NO_COLOR="1", COMPUTERNAME="test-pc")
        env.update(extra)
        # None removes a variable.
        return {k: v for k, v in env.items() if v is not None}

    def run(self, *args, **env):
        return subprocess.run([HOST, *args], capture_output=True, env=self.env(**env), timeout=60)

    def start(self, *args, wrap=(), **env):
        p = subprocess.Popen([*wrap, HOST, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(**env))
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()
        self.tmp.cleanup()

    def api_up(self):
        """The host holds its lock and serves: the local API's line is in the log."""
        return os.path.exists(os.path.join(self.dir, "host.log")) and "yerel API" in self.log()

    def config(self):
        with open(os.path.join(self.dir, "config.json"), "rb") as f:
            return f.read()

    def write_config(self, data):
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "config.json"), "wb") as f:
            f.write(data if isinstance(data, bytes) else json.dumps(data).encode())

    def log(self):
        with open(os.path.join(self.dir, "host.log"), encoding="utf-8") as f:
            return f.read()


def api_get(port, token, path="/api/status"):
    """A request as the desktop app makes it: the token in its header."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers={"x-zelk-token": token})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def with_host_name(name):
    """Runs the program in a UTS namespace of its own whose host name is `name` (a user namespace too
    when not root), so the machine's own name is left alone. The program keeps the pid unshare had."""
    user = [] if os.geteuid() == 0 else ["-r"]
    return ["unshare", *user, "-u", "--", "sh", "-c", 'hostname "$0" && exec "$@"', name]


# Every wait ends as soon as what it waits for happens; the limit is only for a host that never gets
# there, sized for a machine with several busy processes per core.
def wait_for(pred, timeout=60, proc=None):
    """True once pred holds; False after `timeout` s, or at once when `proc` has ended without it."""
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        if proc is not None and proc.poll() is not None:
            return pred()
        time.sleep(0.05)
    return False


def ended_with(proc):
    """What a host that should still run left behind: its exit code and standard error."""
    if proc.poll() is None:
        return "still running"
    return f"exit {proc.returncode}: {proc.stderr.read().decode(errors='replace')}"


class OneShot(unittest.TestCase):
    def test_service_commands_are_dispatched_in_order(self):
        # Only commands that change nothing while the service is not installed run here; the service
        # tests install into a temporary root.
        h = Host(self)
        for args in (["--uninstall-service"], ["--restart-service"], ["--restart-service", "--uninstall-service"]):
            r = h.run(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stderr.decode(), "Hata: ZelkRemote.service kurulu değil\n")
            self.assertEqual(r.stdout, b"")
        # The application-update prefix wins over every other switch; the build folder is no installation.
        r = h.run("--app-update-check", "--service")
        self.assertEqual((r.returncode, r.stdout), (0, b'{"installed":false}\n'))
        self.assertFalse(os.path.exists(h.dir), "one-shot commands touch no configuration")
        r = h.run("--installer-uninstall", "--install-service")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_service_process_outside_a_service_manager(self):
        h = Host(self)
        r = h.run("--service", "--service-mode")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("Error: hizmet dağıtıcısı: "), r.stderr)


class Options(unittest.TestCase):
    def test_print_id_on_first_start_creates_the_file(self):
        h = Host(self)
        r = h.run("--print-id")
        self.assertEqual((r.returncode, r.stdout), (0, b"-\n"))
        cfg = json.loads(h.config())
        self.assertEqual(len(cfg["api_token"]), 32)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(h.dir, "config.json")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(h.dir).st_mode), 0o700)
        self.assertTrue(h.config().endswith(b"}"))
        self.assertTrue(h.config().startswith(b'{\n  "device_secret": '))

    def test_settings_are_saved_and_the_host_does_not_start(self):
        h = Host(self)
        r = h.run("--server", "x", "--print-id", "--direct-port", "9000")
        self.assertEqual((r.returncode, r.stdout), (0, b"-\n"))
        cfg = json.loads(h.config())
        self.assertEqual((cfg["server_url"], cfg["direct_port"]), ("x", 9000))
        h.run("--print-id", "--server")
        self.assertEqual(json.loads(h.config())["server_url"], "")

    def test_direct_port_values(self):
        h = Host(self)
        for value in ("70000", "-1", "+", "8o"):
            h.run("--print-id", "--direct-port", value)
            self.assertEqual(json.loads(h.config())["direct_port"], 21118, value)
        h.run("--print-id", "--direct-port", "+0080")
        self.assertEqual(json.loads(h.config())["direct_port"], 80)

    def test_set_password(self):
        h = Host(self)
        r = h.run("--set-password", "geheim", "--server", "ignored")
        self.assertEqual((r.returncode, r.stdout), (0, "Kalıcı şifre ayarlandı.\n".encode()))
        cfg = json.loads(h.config())
        self.assertEqual(len(cfg["permanent_key"]), 44)
        self.assertNotEqual(cfg["server_url"], "ignored")
        self.assertNotIn("geheim", h.log() + h.config().decode())
        r = h.run("--set-password")
        self.assertEqual(r.stdout, "Kalıcı şifre ayarlandı.\n".encode())
        self.assertIsNone(json.loads(h.config())["permanent_key"])


class Loading(unittest.TestCase):
    def test_broken_files(self):
        h = Host(self)
        h.write_config(b"{")
        r = h.run("--print-id")
        self.assertEqual(r.returncode, 1)
        err = r.stderr.decode()
        self.assertTrue(err.startswith("Error: ayar dosyası bozuk\n\nCaused by:\n    "), err)
        self.assertIn("ERROR zelk_host: ayarlar yüklenemedi, host kapanıyor: ayar dosyası bozuk: ", h.log())
        h.write_config(b'{"language":"\xff"}')
        r = h.run("--print-id")
        self.assertEqual(r.returncode, 1)
        path = os.path.join(h.dir, "config.json")
        self.assertTrue(r.stderr.decode().startswith(f"Error: ayar dosyası okunamadı: {path}\n"), r.stderr)

    def test_a_folder_in_place_of_the_file(self):
        h = Host(self)
        path = os.path.join(h.dir, "config.json")
        os.makedirs(path)
        r = h.run("--print-id")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), f"Error: ayar dosyası okunamadı: {path}\n\nCaused by:\n    Is a directory (os error 21)\n")

    def test_version_one_migration(self):
        h = Host(self)
        for url, replaced in (("ws://192.168.1.20:8080/ws", True), ("ws://172.32.0.1/ws", False),
                              ("wss://192.168.1.20/ws", False)):
            h.write_config({"config_version": 1, "server_url": url, "device_id": "77"})
            r = h.run("--print-id")
            cfg = json.loads(h.config())
            self.assertEqual(cfg["config_version"], 2)
            self.assertEqual(r.stdout, b"-\n" if replaced else b"77\n", url)
            self.assertEqual(cfg["server_url"] != url, replaced, url)
        h.write_config({"config_version": 2, "server_url": "ws://localhost/ws"})
        h.run("--print-id")
        self.assertEqual(json.loads(h.config())["server_url"], "ws://localhost/ws")


class HostRun(unittest.TestCase):
    def test_banner_panel_file_and_ctrl_c(self):
        h = Host(self)
        panel = os.path.join(h.tmp.name, "p", "q")
        p = h.start("--panel-dir", panel)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(panel, "panel.json")), proc=p), ended_with(p))
        self.assertTrue(wait_for(h.api_up, proc=p), ended_with(p))
        # The user-mode host hands on its own file's token.
        cfg = json.loads(h.config())
        with open(os.path.join(panel, "panel.json"), "rb") as f:
            self.assertEqual(f.read(), b'{"api_port":%d,"api_token":"%s","service":true}' % (
                cfg["api_port"], cfg["api_token"].encode()))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(panel, "panel.json")).st_mode), 0o600)
        # The local API is served on 127.0.0.1 alone; its port on [::1] is held so that nobody else listens
        # where the app might look, and a caller there is turned away.
        self.assertTrue(turned_away(cfg["api_port"], "::1"))
        with socket.socket(socket.AF_INET6) as other:
            self.assertRaises(OSError, other.bind, ("::1", cfg["api_port"]))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        lines = out.decode().splitlines()
        self.assertEqual(lines[0], "zelk Remote ana makine 1.0.3")
        for line in lines[1:]:
            self.assertRegex(line, LINE)
        self.assertIn(" INFO zelk_host: kapanıyor", out.decode())
        # The file names a running host: it goes with the host.
        self.assertFalse(os.path.exists(os.path.join(panel, "panel.json")))
        self.assertNotIn(cfg["api_token"], h.log())

    def test_ports_taken_by_another_program(self):
        # The local API's port taken: the host says so where it was started, ends with code 3 and never
        # names the other program's listener as its own.
        h = Host(self)
        api, direct = free_ports(2)
        h.write_config({"api_port": api, "direct_port": direct, "server_url": ""})
        panel = os.path.join(h.tmp.name, "panel")
        with socket.socket() as other:
            other.bind(("127.0.0.1", api))
            other.listen(1)
            r = h.run("--panel-dir", panel)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(f"yerel API açılamadı (127.0.0.1:{api})", r.stderr.decode())
        self.assertIn(f"ERROR zelk_host::api: yerel API açılamadı (127.0.0.1:{api})", h.log().replace("  ", " "))
        # Another program's port is nothing the service holds.
        self.assertNotIn("hizmete ayrılmış", r.stderr.decode())
        self.assertFalse(os.path.exists(os.path.join(panel, "panel.json")))

        # The direct-mode port taken: said as clearly; the host runs on without direct mode.
        with socket.socket() as other:
            other.bind(("0.0.0.0", direct))
            other.listen(1)
            p = h.start("--panel-dir", panel)
            self.assertTrue(wait_for(lambda: "yerel API: http" in h.log(), proc=p), ended_with(p))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn(f"doğrudan bağlantı portu açılamadı ({direct})", err.decode())
        self.assertNotIn("doğrudan bağlantı dinleniyor", h.log())

    def test_a_direct_viewer_that_never_offers_does_not_hold_up_the_stop(self):
        # Anyone on the network may open the WebSocket and say nothing: the stop ends that session through
        # the host's close at once, within its budget, not at the offer's deadline or the stop's own limit.
        h = Host(self)
        api, direct = free_ports(2)
        h.write_config({"api_port": api, "direct_port": direct, "server_url": ""})
        p = h.start()
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(h.dir, "host.log"))
                                 and "doğrudan bağlantı dinleniyor" in h.log(), proc=p), ended_with(p))
        with socket.create_connection(("127.0.0.1", direct), timeout=30) as ws:
            ws.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{direct}\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n").encode())
            self.assertIn(b" 101 ", ws.recv(4096))
            self.assertTrue(wait_for(lambda: "yeni oturum" in h.log(), proc=p), ended_with(p))
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        log = h.log()
        stop = log.index("kapanıyor")
        self.assertIn("oturum host tarafından kapatıldı", log[stop:])
        self.assertIn("oturum bitti", log[stop:])
        self.assertNotIn("ms'yi aştı", log)
        self.assertNotIn("içinde bitmedi", log)

    def test_colours_and_the_log_file_across_runs(self):
        h = Host(self)
        for no_color, coloured in (("", True), ("1", False)):
            p = h.start(NO_COLOR=no_color)
            # Once the local API is up, the host waits for Ctrl+C.
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(h.dir, "host.log"))
                                     and h.log().count("yerel API") > (0 if coloured else 1)))
            p.send_signal(signal.SIGINT)
            out, _ = p.communicate(timeout=60)
            self.assertEqual(b"\x1b[" in out, coloured, out)
        log = h.log()
        self.assertNotIn("\x1b[", log)
        self.assertEqual(log.count("kapanıyor"), 2, log)  # both runs, appended

    def test_unwritable_panel_folder_is_only_a_warning(self):
        h = Host(self)
        blocker = os.path.join(h.tmp.name, "file")
        open(blocker, "w").close()
        p = h.start("--panel-dir", os.path.join(blocker, "sub"))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(h.dir, "host.log")) and "panel dosyası" in h.log(),
                                 proc=p), ended_with(p))
        self.assertIn(" WARN zelk_host: panel dosyası yazılamadı: ", h.log())
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=60), 0)

    def test_second_host_gives_way(self):
        h = Host(self)
        p = h.start()
        self.assertTrue(wait_for(h.api_up, proc=p), ended_with(p))
        r = h.run()
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^\S+  INFO zelk_host: başka bir host kopyası zaten çalışıyor; çıkılıyor\n$")
        self.assertIn("başka bir host kopyası zaten çalışıyor; çıkılıyor", h.log())
        # A setting the running host would never see (and would overwrite on its next save) is refused.
        before = h.config()
        for args in (["--set-password", "x"], ["--server", "ws://x/ws"], ["--direct-port", "80"]):
            r = h.run(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stderr.decode(), "Error: başka bir host kopyası zaten çalışıyor; ayarlar değiştirilemedi\n")
            self.assertNotIn("ayarlandı".encode(), r.stdout)
        self.assertEqual(h.config(), before)
        self.assertIsNone(json.loads(h.config())["permanent_key"])
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=60), 0)

    def test_closed_standard_output_loses_only_console_lines(self):
        h = Host(self)
        p = h.start()
        p.stdout.close()
        self.assertTrue(wait_for(h.api_up, proc=p), ended_with(p))
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertIn(" INFO zelk_host: kapanıyor", h.log())

    def test_ctrl_c_lets_the_service_check_under_way_end_first(self):
        # The watch for the service asks systemctl every 3 s. A stop that comes while it asks must let that
        # check end before the process exits, not run the exit handlers under it. This systemctl holds
        # its answer, once the host is up, until the host has begun its stop; then until the host has
        # ended (a zombie, as nothing reaps it yet) or has waited a second or two for the answer, by the
        # clock rather than by a count of looks, which a loaded machine makes last a minute.
        h = Host(self)
        hold, asked, answered = (os.path.join(h.tmp.name, n) for n in ("hold", "asked", "answered"))
        log = os.path.join(h.dir, "host.log")
        with open(h.systemctl + ".new", "w") as f:
            f.write(f"""#!/bin/bash
if [ "$1" = show ] && [ -e {hold} ]; then
  echo >> {asked}
  until grep -q kapanıyor {log} || [ ! -e /proc/$PPID ]; do sleep 0.01; done
  end=$((SECONDS + 2))
  while [ $SECONDS -lt $end ]; do grep -q '^State:.*Z' /proc/$PPID/status 2>/dev/null && break; sleep 0.01; done
  if grep -q '^State:.*Z' /proc/$PPID/status 2>/dev/null || [ ! -e /proc/$PPID ]; then
    echo gone > {answered}
  else
    echo alive > {answered}
  fi
fi
echo LoadState=not-found; echo ActiveState=inactive
""")
        os.chmod(h.systemctl + ".new", 0o755)
        os.replace(h.systemctl + ".new", h.systemctl)
        p = h.start()
        self.assertTrue(wait_for(h.api_up, proc=p), ended_with(p))
        open(hold, "w").close()
        self.assertTrue(wait_for(lambda: os.path.exists(asked), proc=p), ended_with(p))
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertTrue(wait_for(lambda: os.path.exists(answered), timeout=60))
        with open(answered) as f:
            self.assertEqual(f.read().strip(), "alive", "the host exited while its service check ran")

    def test_the_user_mode_host_gives_way_to_the_service(self):
        h = Host(self, "loaded/active")
        r = h.run()
        self.assertEqual(r.returncode, 0)
        self.assertIn("hizmet çalışıyor; kullanıcı modu host kapanıyor", r.stdout.decode())
        # Installed but stopped: the host asks for a start and gives way once the service is starting.
        h.set_service("loaded/inactive")
        p = h.start()
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(h.tmp.name, "starts")), proc=p), ended_with(p))
        h.set_service("loaded/activating")
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertIn("durmuş hizmet başlatıldı; kullanıcı modu host kapanıyor", h.log())
        # No service: the host runs on, and ends once somebody starts the service, handing it nothing.
        h.set_service("not-found")
        p = h.start()
        # The banner comes after the start-up check, so only then may the service appear.
        self.assertTrue(wait_for(lambda: select.select([p.stdout], [], [], 0)[0]))
        self.assertIn(b"1.0.3", p.stdout.readline())
        self.assertIsNone(p.poll())
        h.set_service("loaded/active")
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertIn("hizmet başladı; kullanıcı modu host kapanıyor", h.log())


class HandWrittenConfiguration(unittest.TestCase):
    def test_missing_secrets_are_saved_once_keeping_what_the_user_wrote(self):
        h = Host(self)
        api, direct = free_ports(2)
        written = {"api_port": api, "direct_port": direct, "language": "de", "server_url": "",
                   "eigene_notiz": {"b": [1, {"c": None}], "a": "x"}}
        h.write_config(written)
        # A one-shot command still leaves the file as it is.
        self.assertEqual(h.run("--print-id").stdout, b"-\n")
        self.assertEqual(json.loads(h.config()), written)
        saved = None
        for start in (1, 2):
            p = h.start(wrap=with_host_name("calisma-odasi"), COMPUTERNAME=None)
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(h.dir, "host.log"))
                                     and h.log().count("yerel API") >= start, proc=p), ended_with(p))
            self.assertIsNone(p.poll(), ended_with(p))
            cfg = json.loads(h.config())
            # The app reads the token from the file and the host takes it.
            status = api_get(api, cfg["api_token"])
            self.assertEqual(status["host"], "calisma-odasi")
            self.assertEqual(status["direct_port"], direct)
            self.assertEqual({k: cfg[k] for k in written}, written)
            self.assertEqual((len(cfg["device_secret"]), len(cfg["salt"]), len(cfg["api_token"])), (44, 24, 32))
            if saved is None:
                saved = h.config()
            else:
                self.assertEqual(h.config(), saved, "the second start keeps the secrets and writes nothing")
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.wait(timeout=60), 0)
        self.assertEqual(h.log().count("eksik gizli değerler oluşturulup kaydedildi"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
