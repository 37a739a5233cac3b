#!/usr/bin/env python3
"""zelk_remote under Xvfb with openbox: installer hooks, one instance per session, the window's place
kept between runs, starting hidden, and a missing display. Usage: runner_test.py <zelk_remote>."""
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import ctypes
import ctypes.util

RUNNER = os.path.abspath(sys.argv.pop(1))
DEFAULT = (10, 10, 1280, 720)


def wait_for(check, timeout=90.0, what="condition"):
    """The check's first true value; the limit is for a machine with several busy processes per core."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def x(*args):
    return subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True).stdout.strip()


def geometry(wid):
    """The client area's absolute position and size."""
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
            int(values["Height"]))


def viewable(wid):
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    return "Map State: IsViewable" in out


def net_state(wid):
    return subprocess.run(["xprop", "-id", str(wid), "_NET_WM_STATE"], capture_output=True, text=True).stdout


def wm_state(wid):
    """ICCCM's WM_STATE: "Iconic" for a minimised window, "Normal" for a shown one, "" for one never shown."""
    out = subprocess.run(["xprop", "-id", str(wid), "WM_STATE"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "window state:" in line:
            return line.split(":", 1)[1].strip()
    return ""


def record(left, top, right, bottom, maximized=0):
    return struct.pack("<iiiiI", left, top, right, bottom, maximized)


class Home:
    """A temporary home with its own runtime folder: one user session as the runner sees it."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="zelk-runner-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        self.test = test

    @property
    def placement(self):
        return os.path.join(self.dir, ".config", "ZelkRemote", "PencereYeri")

    def read_placement(self):
        try:
            with open(self.placement, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def write_placement(self, data):
        os.makedirs(os.path.dirname(self.placement), exist_ok=True)
        with open(self.placement, "wb") as f:
            f.write(data)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k not in ("LOCALAPPDATA", "APPDATA")}
        env.update(HOME=self.dir, XDG_RUNTIME_DIR=self.runtime, ZELK_TEST_MODE="1", LANG="C.UTF-8")
        env.pop("QT_QPA_PLATFORM", None)
        env.update(extra)
        return env

    def start(self, *args, program=RUNNER, **extra):
        p = subprocess.Popen([program, *args], env=self.env(**extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def stop():
            if p.poll() is None:
                p.kill()
            p.communicate()

        self.test.addCleanup(stop)
        return p

    # A second start that only hands over to the first still loads Qt: on a loaded machine that takes
    # seconds, and the limit ends nothing early when it does end.
    def run(self, *args, timeout=60, **extra):
        return subprocess.run([RUNNER, *args], env=self.env(**extra), capture_output=True, text=True, timeout=timeout)

    def window(self, p, visible=True):
        """The runner's main window once it is there (and shown, unless visible is False)."""

        def find():
            if p.poll() is not None:
                raise AssertionError(f"the runner ended with {p.returncode} before its window showed")
            # --all: xdotool's default is any of the conditions, which takes another runner's window of
            # the same title for this one's.
            ids = x("search", "--all", "--pid", p.pid, "--name", "^zelk Remote$").split()
            ids = [i for i in ids if not visible or viewable(i)]
            return ids[0] if ids else None

        return wait_for(find, what="the runner's window")


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close(p, wid):
    """Asks the window to close as the window manager's close button does (WM_DELETE_WINDOW)."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = xlib.XOpenDisplay(None)
    ev = ClientMessage(type=33, window=int(wid), message_type=xlib.XInternAtom(d, b"WM_PROTOCOLS", 0), format=32)
    ev.data[0] = xlib.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    xlib.XSendEvent(d, int(wid), 0, 0, ctypes.byref(ev))
    xlib.XFlush(d)
    xlib.XCloseDisplay(d)
    assert p.wait(timeout=60) == 0


class NotificationArea:
    """Holds the X selection by which a notification area announces itself on screen 0 (it draws no icons),
    for as long as the `with` block runs."""

    def __enter__(self):
        xlib = self.xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
        xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                             ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        xlib.XGetSelectionOwner.restype = ctypes.c_ulong
        xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = xlib.XOpenDisplay(None)
        window = xlib.XCreateSimpleWindow(self.display, xlib.XDefaultRootWindow(self.display), 0, 0, 1, 1, 0, 0, 0)
        atom = xlib.XInternAtom(self.display, b"_NET_SYSTEM_TRAY_S0", 0)
        xlib.XSetSelectionOwner(self.display, atom, window, 0)
        xlib.XSync(self.display, 0)
        assert xlib.XGetSelectionOwner(self.display, atom) == window
        return self

    def __exit__(self, *exc):
        self.xlib.XCloseDisplay(self.display)  # gives the selection up


class NoDisplay(unittest.TestCase):
    def test_no_display_ends_with_1_and_says_why(self):
        home = Home(self)
        for display in (None, ":9876"):
            env = {"DISPLAY": display} if display else {}
            e = home.env(**env)
            if not display:
                e.pop("DISPLAY", None)
            e.pop("WAYLAND_DISPLAY", None)
            r = subprocess.run([RUNNER], env=e, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("no display", r.stderr)


class Hooks(unittest.TestCase):
    def setUp(self):
        self.home = Home(self)
        # The runner looks for the host agent beside itself, so it runs from a folder with a stand-in.
        folder = os.path.join(self.home.dir, "app dir")
        os.mkdir(folder)
        self.runner = os.path.join(folder, "zelk_remote")
        shutil.copy(RUNNER, self.runner)
        self.calls = os.path.join(self.home.dir, "calls")
        host = os.path.join(folder, "zelk-host")
        with open(host, "w") as f:
            f.write('#!/bin/sh\nsleep "${FAKE_SLEEP:-0}"\nfor a in "$@"; do printf "%s\\n" "$a"; done >> '
                    f'"{self.calls}"\necho done >> "{self.calls}"\n')
        os.chmod(host, stat.S_IRWXU)

    def hook(self, *args, **extra):
        # No display at all: a hook must end before anything would need one.
        env = self.home.env(**extra)
        env.pop("DISPLAY", None)
        start = time.monotonic()
        r = subprocess.run([self.runner, *args], env=env, capture_output=True, text=True, timeout=60)
        return r, time.monotonic() - start

    def calls_made(self):
        try:
            with open(self.calls) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_hooks_end_at_once_and_the_uninstall_hook_runs_the_host(self):
        for args in (["--zelk-installer-install"], ["--zelk-installer-updated", "1.0.3"],
                     ["/home/a/--zelk-installer-x/file"]):
            r, _ = self.hook(*args)
            self.assertEqual(r.returncode, 0, args)
        self.assertEqual(self.calls_made(), [])

        # Waits for the host agent, which is given exactly its one switch.
        r, _ = self.hook("--zelk-installer-uninstall", FAKE_SLEEP="0.5")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.calls_made(), ["--installer-uninstall", "done"])

        # The host's own switch is no hook: the runner goes on and, without a display, fails.
        r, _ = self.hook("--installer-uninstall")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.calls_made(), ["--installer-uninstall", "done"])

    def test_uninstall_hook_waits_at_most_its_limit(self):
        # The agent takes far longer than the hook's limit and than the runner's own start on a loaded
        # machine: a hook that waited for it would take all of it.
        r, took = self.hook("--zelk-installer-uninstall", FAKE_SLEEP="15", ZELK_TEST_HOOK_WAIT_MS="300")
        self.assertEqual(r.returncode, 0)
        self.assertLess(took, 10)
        self.assertEqual(self.calls_made(), [], "the host agent still runs")
        wait_for(lambda: self.calls_made(), timeout=40, what="the host agent going on by itself")

    def test_uninstall_hook_beside_a_running_app(self):
        first = self.home.start()
        self.home.window(first)
        r, _ = self.hook("--zelk-installer-uninstall")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.calls_made(), ["--installer-uninstall", "done"])
        self.assertIsNone(first.poll())


class SingleInstance(unittest.TestCase):
    def test_second_start_brings_the_first_window_forward(self):
        home = Home(self)
        first = home.start()
        wid = home.window(first)

        # Minimised: restored and activated.
        x("windowminimize", "--sync", wid)
        wait_for(lambda: not viewable(wid), what="minimised")
        r = home.run()
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: viewable(wid), what="restored")
        wait_for(lambda: x("getactivewindow") == wid, what="active")

        # Visible behind another window: brought to the front.
        other_home = Home(self)
        other = other_home.start()
        other_wid = other_home.window(other)
        x("windowactivate", "--sync", other_wid)
        self.assertEqual(home.run().returncode, 0)
        wait_for(lambda: x("getactivewindow") == wid, what="active again")
        self.assertIsNone(first.poll())

    def test_minimised_start_stays_hidden_until_a_second_start(self):
        # With a notification area the window starts hidden: the app's tray icon brings it back, as does a
        # second start.
        home = Home(self)
        with NotificationArea():
            first = home.start("--minimized")
            wid = home.window(first, visible=False)
            self.assertFalse(viewable(wid), "not shown at the start")
            self.assertEqual(wm_state(wid), "", "never mapped")
            self.assertEqual(home.run().returncode, 0)
            wait_for(lambda: viewable(wid), what="shown")

    def test_minimised_start_without_a_notification_area_shows_the_window(self):
        # Xvfb with openbox has neither a notification area nor a task bar: hidden or minimised, the window
        # could not be found again, so it opens as at any start.
        home = Home(self)
        first = home.start("--minimized")
        wid = home.window(first)
        self.assertEqual(wm_state(wid), "Normal")

    def test_minimized_anywhere_in_the_command_line_starts_hidden(self):
        home = Home(self)
        folder = os.path.join(home.dir, "x--minimized")
        os.mkdir(folder)
        os.symlink(os.path.dirname(RUNNER) + "/data", os.path.join(folder, "data"))
        program = os.path.join(folder, "zelk_remote")
        shutil.copy(RUNNER, program)
        with NotificationArea():
            p = home.start(program=program)
            wid = home.window(p, visible=False)
            self.assertFalse(viewable(wid))
            self.assertEqual(wm_state(wid), "")

    def test_the_window_carries_the_apps_icon(self):
        home = Home(self)
        p = home.start()
        wid = home.window(p)

        def sizes():
            out = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_ICON"], capture_output=True, text=True).stdout
            return {(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", out)}

        # Qt hands the window manager the sizes below 256.
        got = wait_for(sizes, what="_NET_WM_ICON")
        self.assertTrue({(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128)} <= got, got)

    def test_no_first_instance_to_answer(self):
        # The lock is taken but nobody listens (the first one is still starting): the second ends.
        home = Home(self)
        holder = subprocess.Popen(["flock", os.path.join(home.runtime, "ZelkRemoteViewerSingleInstance.lock"),
                                   "sleep", "30"])
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        lock = os.path.join(home.runtime, "ZelkRemoteViewerSingleInstance.lock")
        # Held, not only made: flock creates the file before it takes the lock.
        wait_for(lambda: os.path.exists(lock) and subprocess.run(["flock", "-n", lock, "true"]).returncode != 0,
                 what="the lock held")
        r = home.run()
        self.assertEqual(r.returncode, 0)


class Ending(unittest.TestCase):
    def test_sigterm_and_sigint_end_the_app_as_its_quit_does(self):
        # A logout or `kill` sends SIGTERM, a terminal's Ctrl+C SIGINT: the app's own end runs (the open
        # sessions say goodbye), where the default action killed the process on the spot.
        for sig in (signal.SIGTERM, signal.SIGINT):
            home = Home(self)
            p = home.start()
            home.window(p)
            p.send_signal(sig)
            self.assertEqual(p.wait(timeout=60), 0, sig)


class Placement(unittest.TestCase):
    def test_place_kept_after_a_move_and_restored(self):
        home = Home(self)
        p = home.start()
        wid = home.window(p)
        self.assertEqual(geometry(wid)[2:], DEFAULT[2:])
        # No smaller than a place that would be restored.
        hints = subprocess.run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
        self.assertIn("minimum size: 320 by 240", hints)
        x("windowsize", "--sync", wid, 700, 500)
        x("windowmove", "--sync", wid, 230, 140)
        wait_for(lambda: geometry(wid)[2:] == (700, 500), what="resized")

        # The move may land after the resize: the saved place is the window's, wherever it ended.
        def saved():
            g = geometry(wid)
            return g if home.read_placement() == record(g[0], g[1], g[0] + g[2], g[1] + g[3]) else None

        moved = wait_for(saved, what="the saved place")
        close(p, wid)
        again = home.start()
        wid = home.window(again)
        self.assertEqual(geometry(wid), moved)

        # Closed at once after a move (usually before the delay has run out): kept on the way out. The move
        # has landed once the window has left its place, which may come after xdotool's return.
        before = geometry(wid)
        x("windowmove", "--sync", wid, 260, 170)
        moved = wait_for(lambda: (g := geometry(wid)) != before and g, what="the move to land")
        close(again, wid)
        self.assertEqual(home.read_placement(), record(moved[0], moved[1], moved[0] + moved[2], moved[1] + moved[3]))

    def test_stored_place_used_only_when_sound(self):
        home = Home(self)
        cases = [
            (record(100, 120, 900, 720)[:16], None),
            (record(100, 120, 900, 720) + b"\0\0\0\0", None),
            (record(100, 120, 419, 720), None),  # 319 wide
            (record(100, 120, 900, 359), None),  # 239 high
            (record(5000, 120, 5800, 720), None),  # on no screen
            (record(300, 1070, 900, 1400), None),  # probe point below the screen
            (record(100, 120, 420, 360), (100, 120, 320, 240)),
            (record(-200, 100, 600, 700), (-200, 100, 800, 600)),
        ]
        for data, expected in cases:
            with self.subTest(data=data.hex()):
                home.write_placement(data)
                p = home.start()
                wid = home.window(p)
                got = geometry(wid)
                if expected is None:
                    self.assertEqual(got[2:], DEFAULT[2:])
                    self.assertNotEqual(got[:2], (100, 120))
                else:
                    self.assertEqual(got, expected)
                p.kill()
                p.wait()

    def test_maximised_place(self):
        home = Home(self)
        home.write_placement(record(150, 100, 950, 700, 1))
        p = home.start()
        wid = home.window(p)
        wait_for(lambda: "MAXIMIZED_HORZ" in net_state(wid), what="maximised")
        close(p, wid)
        self.assertEqual(home.read_placement(), record(150, 100, 950, 700, 1), "the normal rectangle stays")

        # Started minimised, it opens maximised the first time something shows it.
        p = home.start("--minimized")
        wid = home.window(p, visible=False)
        self.assertEqual(home.run().returncode, 0)
        wait_for(lambda: viewable(wid), what="shown")
        wait_for(lambda: "MAXIMIZED_HORZ" in net_state(wid), what="maximised")


if __name__ == "__main__":
    unittest.main(verbosity=2)
