#!/usr/bin/env python3
"""The system service as root against a console user who plants links, FIFOs and odd values in their own
home. The user is nobody (65534) with a temporary home, runtime folder and PulseAudio server of their own;
root's "victim" files live in a root-only folder of the same temporary tree.

Each case asserts: root's files are unchanged and nothing new appears among them or root-owned in the
user's home, the service still starts its agent, its memory stays bounded, and the display and the sound
server see only what the user could give them."""
import os
import unittest

from attacker_harness import *  # noqa: F401,F403 (re-runs this file inside the namespaces first)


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



if __name__ == "__main__":
    run_tests()
