#!/usr/bin/python3
"""What a screen reader gets from the real app over the accessibility bus (AT-SPI), in English, German and
Turkish: the runner zelk_remote with its library, outside test mode, beside the real agent in direct mode,
on a private session bus with at-spi2-core's bus launcher and registry. For each language the app starts on
its welcome screen and goes through every page and dialog and a session with its special keys, driven only
through the bus (presses, typed fields, focus), as a screen reader's user would. On each it fails:

- a stop (focusable and shown) without a name, or one that is a bare "filler";
- a drop-down without its shown entry as text, or whose list does not have exactly that entry selected;
- a dialog that is not a modal dialog with a name;
- a tab strip without exactly one selected tab, a row of radio buttons without exactly one checked;
- a list or table cell that reads as focused while its view does not have the keyboard;
- the names, descriptions and states the app gives in the language of the run (the translation table of
  app/core/strings.cpp says which).

    screen_reader_bus_test.py <source dir> <build dir> [languages, as en,de]
                                                (inside with-netns, with-xvfb and with-pulse)

Every process it starts (the session bus, the bus launcher with the accessibility bus and the registry it
starts, the agent, the app) is stopped and waited for; it makes itself their subreaper, so what they leave
is its own to end too.
"""
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import warnings

# libatspi's older calls name the interfaces this reads; their replacements are not in Debian 12's.
warnings.filterwarnings("ignore", category=DeprecationWarning)

WAIT_S = int(os.environ.get("ZELK_READER_WAIT_S", "60"))  # long enough for a loaded 2-core machine; a dead process ends a wait at once
DIRECT_PORT, API_PORT = 21118, 21119
PASSWORD = "okuyucu-sifre-42"
LANGUAGES = ("en", "de", "tr")
LOCALES = {"en": "en_US.UTF-8", "de": "de_DE.UTF-8", "tr": "tr_TR.UTF-8"}


class Failed(Exception):
    pass


class TimedOut(Failed):
    """What was waited for never came: the process waited on is still alive."""


def translations(source_dir):
    """key -> {"en", "tr", "de"} for the table's one-line entries."""
    text = open(os.path.join(source_dir, "app/core/strings.cpp"), encoding="utf-8").read()
    s = r'"((?:[^"\\]|\\.)*)"'
    table = {}
    for m in re.finditer(r'\{"(\w+)",\s*' + s + r',\s*' + s + r',\s*' + s + r'\}', text):
        table[m.group(1)] = {lang: m.group(i).replace('\\"', '"') for lang, i in (("en", 2), ("tr", 3), ("de", 4))}
    return table


class Processes:
    """What the test starts, stopped last first and waited for; then whatever they left to this process."""

    def __init__(self):
        self.started = []

    def start(self, name, argv, env, **kw):
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, **kw)
        self.started.append((name, p))
        return p

    def stop(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        for _, p in reversed(self.started):
            self.stop(p)
        self.started = []
        # Orphans (the accessibility bus, the registry it started) are ours as the subreaper.
        deadline = time.monotonic() + WAIT_S
        signalled = set()
        while children():
            late = time.monotonic() > deadline
            for pid in children():
                if pid in signalled and not late:
                    continue
                signalled.add(pid)
                try:
                    os.kill(pid, signal.SIGKILL if late else signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                break
            time.sleep(0.05)


def children():
    me = os.getpid()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == me:
            out.append(int(entry))
    return out


def wait_for(what, cond, alive=()):
    """Waits for `cond`; a part of the screen that went while it was read (a page rebuilt) is read again."""
    deadline = time.monotonic() + WAIT_S
    while True:
        try:
            got = cond()
        except Gone:
            got = None
        if got:
            return got
        for name, p in alive:
            if p.poll() is not None:
                raise Failed(f"{name} ended (code {p.returncode}) while waiting for {what}")
        if time.monotonic() > deadline:
            raise TimedOut(f"no {what} within {WAIT_S} s")
        time.sleep(0.05)


# ---- the accessibility tree ----

Atspi = GLib = None
BusError = Failed  # GLib.Error once the bindings are loaded: a call the app did not answer


class Gone(Exception):
    """The object went away while it was read (a screen rebuilt)."""


def node(o):
    try:
        return read_node(o)
    except Exception as e:  # GLib.Error: no such object path
        raise Gone(str(e)) from e


def read_node(o):
    states = {Atspi.StateType(s).value_nick for s in o.get_state_set().get_states()}
    return {"role": o.get_role_name(), "name": o.get_name() or "", "states": states}


def description(o):
    try:
        return o.get_description() or ""
    except BusError as e:
        raise Gone(str(e)) from e


def kids(o):
    out = []
    try:
        for i in range(o.get_child_count()):
            c = o.get_child_at_index(i)
            if c is not None:
                out.append(c)
    except Exception:  # gone meanwhile
        return []
    return out


def walk(o, parents=()):
    """The subtree that is there while it is read: what goes meanwhile is left out."""
    try:
        node(o)
    except Gone:
        return
    yield o, parents
    for c in kids(o):
        yield from walk(c, parents + (o,))


def shown(o):
    try:
        return "showing" in node(o)["states"]
    except Gone:
        return False


def find(root, pred):
    out = []
    for o, _ in walk(root):
        try:
            if pred(node(o)):
                out.append(o)
        except Gone:
            pass
    return out


def find_one(root, name, role=None):
    for o, _ in walk(root):
        try:
            n = node(o)
        except Gone:
            continue
        if n["name"] == name and "showing" in n["states"] and (role is None or n["role"] == role):
            return o
    return None


def press(o):
    """Presses `o` as a screen reader does. A control that offers no press is reported and then pressed as a
    keyboard user presses it (the keyboard on it, Space), so the walk goes on to what it opens."""
    try:
        action = o.get_action_iface()
        names = [action.get_action_name(i) for i in range(action.get_n_actions())] if action is not None else []
        for wanted in ("Press", "press", "Toggle", "click"):
            if wanted in names:
                action.do_action(names.index(wanted))
                return
    except BusError as e:
        raise Gone(str(e)) from e
    n = node(o)
    unpressable.append(f"{n['role']} {n['name']!r} cannot be pressed (actions {names})")
    grab_focus(o)
    wait_for(f"{n['name']!r} to have the keyboard", lambda: "focused" in node(o)["states"])
    key(0x20)


def grab_focus(o):
    try:
        o.get_component_iface().grab_focus()
    except BusError as e:
        raise Gone(str(e)) from e


unpressable = []  # what press() found no press on, since it was last looked at


class Popups:
    """What the app says it shows. A pop-up menu is no child of the app's windows on the bus: a screen reader
    learns of it by this event, as the walk does."""

    def __init__(self):
        self.shown = []
        self.listener = Atspi.EventListener.new(self.heard)
        self.listener.register("object:state-changed:showing")

    def heard(self, event):
        if event.detail1:
            self.shown.append(event.source)

    def menu(self):
        while GLib.MainContext.default().iteration(False):
            pass
        for o in reversed(self.shown):
            try:
                if node(o)["role"] in ("popup menu", "menu") and "showing" in node(o)["states"]:
                    return o
            except Gone:
                continue
        return None


def text_of(o):
    if o is None:
        return None
    try:
        t = o.get_text_iface() if "Text" in o.get_interfaces() else None
        return t.get_text(0, t.get_character_count()) if t is not None else None
    except BusError as e:
        raise Gone(str(e)) from e


# ---- the rules every screen keeps ----

def check_tree(root, where):
    problems = []
    for o, parents in walk(root):
        try:
            n = node(o)
        except Gone:
            continue
        if "showing" not in n["states"]:
            continue
        label = f"{where}: {n['role']} {n['name']!r}"
        if "focusable" in n["states"] and "sensitive" in n["states"]:
            if not n["name"].strip():
                problems.append(f"{label}: a stop without a name")
            if n["role"] == "filler":
                problems.append(f"{label}: a stop that is a bare filler")
        if n["role"] == "combo box":
            shown_text = text_of(o)
            if not shown_text:
                problems.append(f"{label}: a drop-down without its shown entry as its value")
            lists = kids(o)
            selected = [node(i)["name"] for l in lists for i in kids(l) if "selected" in node(i)["states"]]
            if selected != [shown_text]:
                problems.append(f"{label}: its list's selected items are {selected}, not [{shown_text!r}]")
        if n["role"] in ("table cell", "list item", "tree item") and "focused" in n["states"]:
            if not any("focused" in node(p)["states"] for p in parents):
                problems.append(f"{label}: reads as focused while its view has no keyboard")
        if n["role"] == "page tab list":
            tabs = [c for c in kids(o) if node(c)["role"] == "page tab"]
            chosen = [c for c in tabs if "selected" in node(c)["states"]]
            if len(chosen) != 1:
                problems.append(f"{label}: {len(chosen)} of {len(tabs)} tabs selected")
        radios = [c for c in kids(o) if node(c)["role"] == "radio button" and shown(c)]
        if radios and len([c for c in radios if "checked" in node(c)["states"]]) != 1:
            problems.append(f"{label}: {len(radios)} radio buttons, not exactly one checked")
    return problems


class Run:
    """One language: the app from its first start to the end of a session."""

    def __init__(self, lang, table, env, procs, build_dir, agent):
        self.lang, self.table, self.env, self.procs, self.build, self.agent = lang, table, env, procs, build_dir, agent
        self.problems = []
        self.app = None

    def t(self, key):
        return self.table[key][self.lang]

    def expect(self, cond, text):
        if not cond:
            self.problems.append(f"{self.lang}: {text}")

    def window(self):
        """The app's shown window, once the bus says one shows."""
        try:
            return wait_for("window the app shows", lambda: next((c for c in kids(self.app) if shown(c)), None),
                            self.alive())
        except TimedOut:
            raise Failed("the app shows no window") from None

    def expect_soon(self, cond, text):
        """A claim about the screen, read until it holds: the bus answers late on a loaded machine and a screen
        settles in steps. Only a claim that never holds within the wait is a problem; `text` may be a function,
        to name what was read last."""
        try:
            wait_for(text if isinstance(text, str) else "a claim to hold", cond, self.alive())
        except TimedOut:
            if not isinstance(text, str):
                try:
                    text = text()
                except Gone as e:
                    text = f"a claim about a part that went ({e})"
            self.problems.append(f"{self.lang}: {text}")

    def check(self, where, root=None):
        """The rules on the screen, read again until they hold: what still breaks one at the end of the wait
        is reported."""
        found = []

        def clean():
            r = root or self.window()
            # Read afresh: the rules judge the screen as it is, not as the bus's cache last heard of it.
            r.clear_cache()
            try:
                found[:] = check_tree(r, f"{self.lang}/{where}")
            except Gone as e:  # a part went while its rule read it: the screen is read again
                found[:] = [f"{self.lang}/{where}: the screen never held still to be read ({e})"]
            return not found
        try:
            wait_for(f"{where} to keep the rules", clean, self.alive())
        except TimedOut:
            self.problems += found

    def named(self, name, role=None, root=None):
        """What finds the shown control of that name, on each look anew."""
        return lambda: find_one(root or self.window(), name, role)

    def press(self, find, what):
        """Presses what `find` finds: found again where the screen was rebuilt between the look and the press."""
        def pressed():
            o = find()
            if o is not None:
                press(o)
            return o is not None
        wait_for(what, pressed, self.alive())

    def press_node(self, name, role=None, root=None):
        self.press(self.named(name, role, root), f"{role or 'a control'} named {name!r} to press")

    def focus(self, find, what):
        """Puts the keyboard on what `find` finds, and on the new one where the screen was rebuilt meanwhile."""
        grabbed = set()

        def has_it():
            o = find()
            if o is None:
                return False
            if id_of(o) not in grabbed:
                grabbed.add(id_of(o))
                grab_focus(o)
            return "focused" in node(o)["states"]
        wait_for(what, has_it, self.alive())

    def wait_node(self, name, role=None, root=None):
        return wait_for(f"{role or 'a control'} named {name!r}",
                        lambda: find_one(root or self.window(), name, role), self.alive())

    def alive(self):
        return [("the app", self.app_process), ("the agent", self.agent)]

    def open_dialog(self, opener, where):
        """Presses `opener` and returns the dialog that opens over the window, checked as a dialog."""
        before = set(map(id_of, kids(self.window())))
        self.press(opener, f"what opens the {where} dialog")
        new = wait_for(f"the {where} dialog", lambda: [c for c in kids(self.window())
                                                       if id_of(c) not in before and shown(c)], self.alive())
        return self.check_dialog(new[-1], where)

    def open_window(self, opener, where):
        """Presses `opener` and returns the window of its own (a system dialog) that opens beside the main one."""
        before = set(map(id_of, kids(self.app)))
        self.press(opener, f"what opens the {where} window")
        new = wait_for(f"the {where} window", lambda: [c for c in kids(self.app)
                                                       if id_of(c) not in before and shown(c)], self.alive())
        return new[-1]

    def check_dialog(self, dialog, where):
        self.expect_soon(lambda: node(dialog)["role"] == "dialog",
                         lambda: f"{where}: the dialog reads as {node(dialog)['role']!r}")
        self.expect_soon(lambda: node(dialog)["name"].strip() != "", f"{where}: the dialog has no name")
        self.expect_soon(lambda: "modal" in node(dialog)["states"], f"{where}: the dialog is not modal")
        self.check(where, dialog)
        return dialog

    def confirm_and_cancel(self, opener, where, title_key):
        """A question opened by `opener`: a dialog named as its title, answered Cancel."""
        dialog = self.open_dialog(opener, where)
        self.expect_name(dialog, self.t(title_key), f"{where}: the dialog")
        self.close_dialog(dialog, "cancel")

    def expect_name(self, o, name, what):
        self.expect_soon(lambda: node(o)["name"] == name, lambda: f"{what} is named {node(o)['name']!r}")

    def close_dialog(self, dialog, button_key):
        self.press_node(self.t(button_key), "push button", dialog)
        wait_for("the dialog to close", lambda: not any(id_of(c) == id_of(dialog) and shown(c) for c in kids(self.window())),
                 self.alive())

    def start_app(self, home):
        # From the first start, in the run's language; what earlier runs kept (the computer of their session
        # in the address book) stays, so later runs read its card too.
        ini = os.path.join(home, "xdg", "ZelkRemote", "app.ini")
        kept = open(ini).read() if os.path.exists(ini) else ("[General]\nsettings_version=2\ntheme=light\n"
                                                             "autostart_asked=true\ntray_hint=true\n")
        # Not yet asked whether to start with the computer, so the first start asks that too.
        kept = re.sub(r"(?m)^(language|onboarded|autostart_asked)=.*\n", "", kept)
        with open(ini, "w") as f:
            f.write(kept.replace("[General]\n", f"[General]\nlanguage={self.lang}\nonboarded=false\n"
                                                  "autostart_asked=false\n", 1))
        env = dict(self.env, LANG=LOCALES[self.lang], LC_ALL=LOCALES[self.lang])
        self.app_process = self.procs.start("app", [os.path.join(self.build, "zelk_remote")], env,
                                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, f"app-{self.lang}.log"), "w"))
        pid = self.app_process.pid

        def registered():
            desktop = Atspi.get_desktop(0)
            for a in kids(desktop):
                try:
                    if a.get_process_id() == pid and any(shown(c) for c in kids(a)):
                        return a
                except Exception:  # an application going away meanwhile
                    continue
            return None
        self.app = wait_for("the app on the accessibility bus", registered, [("the app", self.app_process)])

    def scene(self, name, body):
        try:
            body()
        except (Failed, Gone, BusError) as e:
            self.problems.append(f"{self.lang}/{name}: {e}")
            # What the screen held instead, for the reader of the log.
            try:
                sys.stderr.write(f"---- {self.lang}/{name}: the app's windows as read ----\n")
                for o, parents in walk(self.app):
                    n = node(o)
                    if "showing" in n["states"]:
                        sys.stderr.write(f"{'  ' * len(parents)}{n['role']} {n['name']!r}\n")
            except (Failed, Gone, BusError):
                pass
        finally:
            self.problems += [f"{self.lang}/{name}: {p}" for p in unpressable]
            unpressable.clear()

    def run(self, home):
        self.start_app(home)
        try:
            self.scene("welcome", self.welcome)
            self.scene("home", self.home)
            self.scene("devices", lambda: self.page("nav_devices", "devices", "nav_devices", "label"))
            self.scene("remote access", self.remote_access)
            self.scene("settings", self.settings)
            self.scene("session", self.session)
            self.scene("device card", self.device_card)
        finally:
            self.procs.stop(self.app_process)

    def welcome(self):
        self.wait_node(self.t("welcome_continue"), "push button")
        self.check("welcome")
        names = {"tr": "Türkçe", "en": "English", "de": "Deutsch"}
        for value, label in names.items():
            tile = self.wait_node(label)
            self.expect_soon(lambda: node(tile)["role"] == "radio button",
                             lambda: f"welcome: the {label} tile reads as {node(tile)['role']!r}")
            self.expect_soon(lambda: ("checked" in node(tile)["states"]) == (value == self.lang),
                             f"welcome: the {label} tile's checked state")
        self.press_node(self.t("welcome_continue"), "push button")
        question = self.wait_node(self.t("autostart_ask_title"))
        self.check_dialog(question, "autostart")
        self.close_dialog(question, "cancel")
        self.wait_node(self.t("nav_devices"), "push button")

    def home(self):
        self.check("home")

    def page(self, nav, where, mark_key, mark_role):
        """Opens a page from the navigation, once a control of its own shows."""
        self.press_node(self.t(nav), "push button")
        self.wait_node(self.t(mark_key), mark_role)
        self.check(where)

    def remote_access(self):
        self.page("nav_remote_access", "remote access", "video_codec", "combo box")
        for key in ("default_quality", "video_codec"):
            self.wait_node(self.t(key), "combo box")
            box = self.named(self.t(key), "combo box")
            self.expect_soon(lambda: bool(text_of(box())), f"remote access: {key} has no shown entry")

        def opener():
            return find_one(self.window(), self.t("change"), "push button") \
                or find_one(self.window(), self.t("set_password"), "push button")
        dialog = self.open_dialog(self.named(self.t("server_address"), "push button"), "server address")
        self.close_dialog(dialog, "cancel")
        dialog = self.open_dialog(opener, "permanent password")
        field = self.password_field(dialog)
        self.expect_soon(lambda: description(field) == self.t("password_too_short"),
                         lambda: f"permanent password: the field's description is {description(field)!r}")
        self.close_dialog(dialog, "cancel")
        self.confirm_and_cancel(self.named(self.t("remove_password"), "push button"), "remove password",
                                "remove_password")

    def password_field(self, dialog):
        return wait_for("the password field", lambda: find_one(dialog, self.t("password"), "password text")
                        or find_one(dialog, self.t("password"), "text"), self.alive())

    def settings(self):
        self.page("tab_settings", "settings", "language", "combo box")
        group = self.wait_node(self.t("appearance"), "panel")

        def radios():
            return [c for c in kids(group) if node(c)["role"] == "radio button"]
        self.expect_soon(lambda: len(radios()) == 3,
                         lambda: f"settings: the appearance group holds {len(radios())} radio buttons")
        dialog = self.open_dialog(self.named(self.t("open_source_licenses"), "push button"), "licences")
        self.expect_name(dialog, self.t("open_source_licenses"), "licences: the dialog")
        # The keyboard on the list, then on the texts: no cell of the list reads as focused.
        self.focus(self.named(self.t("oss_components"), root=dialog), "the list to have the keyboard")
        self.focus(self.named(self.t("oss_texts"), "text", dialog), "the texts to have the keyboard")
        self.check("licences after the list", dialog)
        self.close_dialog(dialog, "close")
        # Waking this computer: Enable, or once it is set up, Apply settings again.
        self.confirm_and_cancel(lambda: find_one(self.window(), self.t("wake_enable"), "push button")
                                or find_one(self.window(), self.t("wake_reapply"), "push button"), "wake", "wake_this")

    def change_language_in_session(self):
        """The Home tab, the settings' language box moved by the arrow keys as a user moves it, back to the session:
        its names are in the new language. Then back to the run's language the same way."""
        order = ("tr", "en", "de")  # the box's entries, top to bottom
        other = order[order.index(self.lang) + 1] if self.lang != order[-1] else order[-2]
        for target in (other, self.lang):
            self.press_node(self.t("nav_home"), "page tab")
            self.press_node(self.t("tab_settings"), "push button")
            self.focus(self.named(self.t("language"), "combo box"), "the language box to have the keyboard")
            steps = order.index(target) - order.index(self.lang)
            for _ in range(abs(steps)):
                key(0xff54 if steps > 0 else 0xff52)  # Down, Up
            self.lang = target
            self.wait_node(self.t("language"), "combo box")
            self.press_node("READER-PC", "page tab")
            self.wait_node(self.t("remote_picture"))
            for k in ("key_del", "key_home", "key_ctrl", "ctrl_alt_del", "disconnect"):
                self.expect_shown(self.t(k), "push button", f"session after a change to {target}: no control named")
            self.check(f"session in {target}")

    def expect_shown(self, name, role, text):
        self.expect_soon(lambda: find_one(self.window(), name, role) is not None, f"{text} {name!r}")

    def session(self):
        self.press_node(self.t("nav_home"), "push button")
        field = self.wait_node(self.t("remote_address"), "text")
        field.get_editable_text_iface().set_text_contents(f"127.0.0.1:{DIRECT_PORT}")
        before = set(map(id_of, kids(self.window())))
        self.press_node(self.t("connect"), "push button")
        dialog = wait_for("the password dialog", lambda: [c for c in kids(self.window())
                                                        if id_of(c) not in before and shown(c)], self.alive())[-1]
        self.expect_soon(lambda: node(dialog)["role"] == "dialog",
                         lambda: f"password: the dialog reads as {node(dialog)['role']!r}")
        self.check("password", dialog)
        pw = self.password_field(dialog)
        pw.get_editable_text_iface().set_text_contents(PASSWORD)
        self.press_node(self.t("connect"), "push button", dialog)
        # The picture by the way out it describes; then what it reads as.
        hint = self.t("toolbar_keys_hint")
        picture = wait_for("the session picture", lambda: next(iter(find(self.window(), lambda n: "showing" in n["states"]
                           and n["role"] in ("canvas", "filler") and "focusable" in n["states"])), None), self.alive())
        self.expect_soon(lambda: description(picture) == hint,
                         lambda: f"session: the picture's description is {description(picture)!r}")
        self.expect_name(picture, self.t("remote_picture"), "session: the picture")
        self.expect_soon(lambda: node(picture)["role"] == "canvas",
                         lambda: f"session: the picture reads as {node(picture)['role']!r}")
        self.check("session")

        def tabs():
            return find(self.window(), lambda n: n["role"] == "page tab" and "showing" in n["states"])
        self.expect_soon(lambda: len(tabs()) == 2, lambda: f"session: {len(tabs())} tabs read as tabs")
        cad = self.wait_node(self.t("ctrl_alt_del"), "push button")
        self.expect(cad is not None, "session: no Ctrl+Alt+Del by its name")
        self.press_node(self.t("special_keys"))
        self.wait_node(self.t("key_ctrl"), "push button")
        ctrl = self.named(self.t("key_ctrl"), "push button")
        for key in ("key_del", "key_home", "key_end", "key_pgup", "key_pgdn", "key_prtsc"):
            self.expect_shown(self.t(key), "push button", "session: no key named")
        self.check("session with its keys")
        self.press(ctrl, "Ctrl to press")
        wait_for("Ctrl to read as latched", lambda: {"pressed", "checked"} <= node(ctrl())["states"], self.alive())
        self.press(ctrl, "Ctrl to press")
        wait_for("Ctrl to read as released", lambda: not ({"pressed", "checked"} & node(ctrl())["states"]), self.alive())
        self.change_language_in_session()
        self.send_file()
        # The window's close with a session open asks before it ends the app.
        dialog = self.open_dialog(self.named(self.t("win_close"), "push button"), "quit")
        self.close_dialog(dialog, "cancel")
        dialog = self.open_dialog(self.named(self.t("disconnect"), "push button"), "disconnect")
        self.press_node(self.t("disconnect"), "push button", dialog)
        wait_for("the session to end", lambda: find_one(self.window(), self.t("remote_picture")) is None, self.alive())
        wait_for("the agent to be free", lambda: agent_status(self.agent_token).get("session") is None, self.alive())


    def send_file(self):
        """The toolkit's file chooser, a window of its own over the session, closed unused."""
        chooser = self.open_window(self.named(self.t("send_file"), "push button"), "send file")
        self.expect_name(chooser, self.t("send_file"), "send file: the chooser")
        self.check_dialog(chooser, "send file")
        self.press(lambda: find_one(chooser, self.t("cancel"), "push button") or find_one(chooser, "Cancel", "push button"),
                   "the chooser's Cancel")
        wait_for("the chooser to close", lambda: not any(id_of(c) == id_of(chooser) and shown(c) for c in kids(self.app)),
                 self.alive())

    def device_card(self):
        """The session's computer on the board: its menu's Rename and Remove, both answered Cancel."""
        self.press_node(self.t("nav_devices"), "push button")
        more_name = re.compile(re.escape(self.t("more_for")).replace(re.escape("{name}"), ".+") + "$")

        def more():
            return next(iter(find(self.window(), lambda n: n["role"] == "push button" and "showing" in n["states"]
                                  and more_name.match(n["name"]))), None)
        popups = Popups()
        for item_key, where in (("rename", "rename"), ("remove_from_board", "remove from board")):
            popups.shown.clear()
            self.press(more, "the card's menu button")
            menu = wait_for("the card's menu", popups.menu, self.alive())
            dialog = self.open_dialog(self.named(self.t(item_key), "menu item", menu), where)
            self.expect_name(dialog, self.t(item_key), f"{where}: the dialog")
            if item_key == "rename":
                field = self.wait_node(self.t("rename"), "text", dialog)
                self.expect_soon(lambda: bool(text_of(field)), lambda: f"rename: the field reads {text_of(field)!r}")
            self.close_dialog(dialog, "cancel")


def key(keysym):
    Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.SYM)


def id_of(o):
    # The object's path on the bus names it for as long as it lives.
    return o.path


def agent_status(token):
    req = urllib.request.Request(f"http://127.0.0.1:{API_PORT}/api/status", headers={"x-zelk-token": token})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read())
    except Exception:
        return {}


def main(argv):
    global Atspi, BusError, GLib
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    source_dir, build_dir = map(os.path.abspath, argv[1:3])
    languages = argv[3].split(",") if len(argv) == 4 else LANGUAGES
    for tool in ("/usr/libexec/at-spi-bus-launcher", "/usr/bin/dbus-daemon"):
        if not os.path.exists(tool):
            print(f"SKIPPED: {tool} is missing (at-spi2-core, dbus-daemon)")
            return 77
    try:
        import gi
        gi.require_version("Atspi", "2.0")
    except (ImportError, ValueError):
        print("SKIPPED: python3-gi with gir1.2-atspi-2.0 is missing")
        return 77
    if "DISPLAY" not in os.environ:
        print("needs with-xvfb", file=sys.stderr)
        return 1
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    table = translations(source_dir)
    procs = Processes()
    problems = []
    with tempfile.TemporaryDirectory(prefix="zelk-reader-") as home:
        for d in ("xdg/ZelkRemote", "run", "home", "local", "downloads"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        os.chmod(os.path.join(home, "run"), 0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "ZELK_TEST_MODE",
                                                                "SESSION_MANAGER", "QT_QPA_PLATFORM", "AT_SPI_BUS_ADDRESS")}
        env.update(HOME=os.path.join(home, "home"), XDG_CONFIG_HOME=os.path.join(home, "xdg"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"), XDG_DATA_HOME=os.path.join(home, "local"),
                   LOCALAPPDATA=os.path.join(home, "local"), COMPUTERNAME="READER-PC", QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", NO_AT_BRIDGE="0")
        try:
            # A private session bus that starts nothing by itself.
            conf = open(os.path.join(source_dir, "scripts/testenv/bus-without-services.conf")).read()
            conf_path = os.path.join(home, "session.conf")
            open(conf_path, "w").write(conf.replace("@DIR@", os.path.join(home, "run")))
            bus = procs.start("the session bus", ["dbus-daemon", "--config-file=" + conf_path, "--nofork",
                                                  "--print-address=1"], env, stdout=subprocess.PIPE, text=True)
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            if not env["DBUS_SESSION_BUS_ADDRESS"]:
                raise Failed("the session bus gave no address")
            # The accessibility bus, its registry with it.
            launcher = procs.start("the bus launcher", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env,
                                   stderr=open(os.path.join(home, "launcher.log"), "w"))
            os.environ.update(DBUS_SESSION_BUS_ADDRESS=env["DBUS_SESSION_BUS_ADDRESS"])
            os.environ.pop("AT_SPI_BUS_ADDRESS", None)

            def launched():
                r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                    "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                                   env=env, capture_output=True, text=True)
                return "boolean true" in r.stdout
            wait_for("the accessibility bus", launched, [("the bus launcher", launcher)])
            from gi.repository import Atspi as atspi, GLib as glib
            Atspi, GLib = atspi, glib
            # libatspi waits 0.8 s for an answer once an application has run 15 s, and reads one that comes
            # later as an empty name or no children at all: a loaded machine answers later than that. An app
            # that ends meanwhile still ends the call at once (the bus answers for it).
            Atspi.set_timeout(WAIT_S * 1000, WAIT_S * 1000)
            BusError = GLib.Error

            # The agent: direct mode, its local API, a known permanent password, no server.
            cfg = os.path.join(home, "xdg", "ZelkRemote", "config.json")
            token = "readerTokenA1b2C3d4E5f6G7h8I9j0kLm"
            json.dump({"server_url": "", "direct_enabled": True, "direct_port": DIRECT_PORT, "api_port": API_PORT,
                       "api_token": token, "config_version": 2}, open(cfg, "w"))
            host = os.path.join(build_dir, "host/src/main/zelk-host")
            subprocess.run([host, "--set-password", PASSWORD], env=env, check=True, capture_output=True, timeout=WAIT_S)
            agent = procs.start("the agent", [host, "--user-downloads", os.path.join(home, "downloads")], env,
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, "agent.log"), "w"))
            wait_for("the agent's API", lambda: agent_status(token).get("session", 0) is None, [("the agent", agent)])

            for lang in languages:
                run = Run(lang, table, env, procs, build_dir, agent)
                run.agent_token = token
                run.run(home)
                problems += run.problems
                print(f"{lang}: {len(run.problems)} problem(s)", flush=True)
        except Failed as e:
            problems.append(str(e))
        finally:
            procs.stop_all()
        if problems:
            for name in ("app-en.log", "agent.log"):
                path = os.path.join(home, name)
                if os.path.exists(path):
                    sys.stderr.write(f"---- {name} (end) ----\n" + open(path, errors="replace").read()[-3000:])
    for p in problems:
        print("FAIL:", p)
    print(f"{len(problems)} problem(s)")
    left = children()
    if left:
        print(f"FAIL: processes left behind: {left}")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
