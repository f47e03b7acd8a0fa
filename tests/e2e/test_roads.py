#!/usr/bin/python3
"""The other roads a user takes: signing in through the browser and a sign-in link, settings
that take effect after a restart, the window and the tray, and a hang-up with and without
`nohup`."""

import json
import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402
from e2e_case import E2ECase, TOKEN, main  # noqa: E402


def install_url_recorder():
    """Makes a recorder the desktop's web browser; returns the file it appends URLs to."""
    log = Path(os.environ["QM_SESSION_DIR"]) / "opened-urls.txt"
    script = Path(os.environ["QM_SESSION_DIR"]) / "record-url.sh"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{log}"\n')
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    apps = Path(os.environ["XDG_DATA_HOME"]) / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "url-recorder.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=URL recorder\nNoDisplay=true\n"
        f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    for scheme in ("http", "https"):
        subprocess.run(["xdg-mime", "default", "url-recorder.desktop",
                        f"x-scheme-handler/{scheme}"], check=True)
    return log


class SignIn(E2ECase):
    def test_browser_sign_in_and_link_from_second_launch(self):
        opened = install_url_recorder()
        p = self.start_program()
        d = p.driver
        d.wait_text("Đăng nhập với Google")
        self.shot(d, "signin")
        self.assertEqual(self.requests("/v1/account"), [])
        d.click_text("Đăng nhập với Google")
        d.wait_text("Đang chờ đăng nhập…")
        h.wait_until(lambda: opened.exists() and opened.read_text().strip(), 15,
                     what="the browser to open")
        self.assertEqual(opened.read_text().split(), [self.svc.url + "/auth/google/start"])

        # The service's sign-in ends in a link that the desktop hands to a second launch.
        second = subprocess.run([str(h.program_path()), f"quillmote://auth?token={TOKEN}"],
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        d.wait_text("Ghi âm", timeout=20)
        h.wait_until(lambda: self.requests("/v1/account", "GET"), 15, what="the account read")
        self.shot(d, "recorder-after-sign-in")
        ok, token = self.invoke(d, "get_token")
        self.assertEqual((ok, token), (True, TOKEN))

    def test_token_link_without_sign_in_is_refused(self):
        p = self.start_program()
        d = p.driver
        d.wait_text("Đăng nhập với Google")
        # A link that some page or program hands over, with no sign-in started here.
        second = subprocess.run([str(h.program_path()), f"quillmote://auth?token={TOKEN}"],
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        d.wait_text("Liên kết đăng nhập này không bắt đầu từ cửa sổ này.")
        self.shot(d, "signin-not-started")
        ok, token = self.invoke(d, "get_token")
        self.assertEqual((ok, token), (True, None))
        self.assertEqual(self.requests("/v1/account"), [])

    def sign_in_link_shows_the_cause(self, text, shot):
        """A sign-in from the button whose link's token cannot be kept: the page names why, the
        button may be pressed again, and no token is kept."""
        opened = install_url_recorder()
        p = self.start_program()
        d = p.driver
        d.wait_text("Đăng nhập với Google")
        d.click_text("Đăng nhập với Google")
        h.wait_until(lambda: opened.exists() and opened.read_text().strip(), 15,
                     what="the browser to open")
        second = subprocess.run([str(h.program_path()), f"quillmote://auth?token={TOKEN}"],
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        d.wait_text(text)
        self.assertEqual(d.js("return document.querySelector('button').disabled"), False)
        self.shot(d, shot)
        ok, token = self.invoke(d, "get_token")
        self.assertEqual((ok, token), (True, None))

    def test_sign_in_link_without_keyring_shows_the_cause(self):
        # This case runs in a session without a Secret Service.
        self.sign_in_link_shows_the_cause(
            "Không lưu được phiên đăng nhập: máy này không có kho khóa (Secret Service).",
            "signin-no-keyring")

    def test_sign_in_link_with_a_locked_keyring_shows_the_cause(self):
        # This case runs in a session whose keyring is locked, with nobody to unlock it.
        self.sign_in_link_shows_the_cause(
            "Không lưu được phiên đăng nhập: kho khóa đang bị khóa. Hãy mở khóa rồi đăng nhập lại.",
            "signin-locked-keyring")

    def test_sign_in_error_link_shows_error(self):
        p = self.start_program()
        d = p.driver
        second = subprocess.run([str(h.program_path()), "quillmote://auth?error=access_denied"],
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        h.wait_until(lambda: "Đăng nhập với Google" in d.body_text(), 10, what="sign-in view")
        ok, token = self.invoke(d, "get_token")
        self.assertEqual((ok, token), (True, None))


def open_settings(case):
    """Starts the program, signs in and opens the settings view once its form is filled."""
    p = case.start_program()
    d = p.driver
    case.sign_in_through_page(d)
    d.click("button[aria-label='Cài đặt']")
    # The form holds the stored settings once the version line has its version (it is asked
    # for after the settings); typing earlier would be overwritten by their arrival.
    d.wait_text("0.1.11")
    return p, d


class SettingsAndRestart(E2ECase):
    def test_saved_hotkey_takes_effect_after_restart(self):
        p, d = open_settings(self)
        field = "input[placeholder='F9 hoặc Ctrl+Alt+R']"
        d.type_into(field, "F7")
        self.assertEqual(d.js("return document.querySelector(arguments[0]).value", field), "F7")
        d.click_text("Lưu")
        d.wait_text("Đã lưu")
        self.shot(d, "settings-saved")

        # Quit from the tray and start again: the new hotkey records, the old one does not.
        rc, out = self.tray_cmd("click", "Quit")
        self.assertEqual(rc, 0, out)
        self.assertEqual(p.wait_exit(), 0)
        p2 = self.start_program()
        self.wait_tooltip("Quillmote — idle (press the hotkey to record)")
        h.key("F9")
        time.sleep(0.8)
        ok, recording = self.invoke(p2.driver, "is_recording")
        self.assertEqual((ok, recording), (True, False))
        h.key("F7")
        self.wait_tooltip("Quillmote — listening…")
        h.key("F8")
        self.wait_tooltip("Quillmote — idle (press the hotkey to record)")
        self.assertEqual(self.requests("/v1/transcribe"), [])


class LongPrompt(E2ECase):
    def test_pasted_long_prompt_is_saved_whole(self):
        _, d = open_settings(self)
        # Pasted as the user pastes: through the clipboard, with Control+V in the field.
        prompt = "Quillmote, webhook, Stripe, VND; " * 4545 + "x" * 15
        self.assertEqual(len(prompt), 150_000)
        xclip = subprocess.Popen(["xclip", "-quiet", "-i", "-selection", "clipboard"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(xclip.kill)
        xclip.stdin.write(prompt.encode())
        xclip.stdin.close()
        h.wait_until(lambda: h.clipboard_text() == prompt, 10, what="the prompt on the clipboard")
        d.click("textarea")
        h.key("ctrl+v")
        h.wait_until(lambda: d.js("return document.querySelector('textarea').value.length") > 0,
                     15, what="the paste")
        self.assertEqual(d.js("return document.querySelector('textarea').value.length"), 150_000)
        d.click_text("Lưu")
        d.wait_text("Đã lưu")
        saved = json.loads((h.data_dir() / "settings.json").read_text())
        self.assertEqual(saved["initialPrompt"], prompt)


class HotkeyTaken(E2ECase):
    def test_record_hotkey_held_elsewhere_is_told_in_window_and_tray(self):
        holder = subprocess.Popen([str(h.build_dir() / "hotkey_holder"), "F9"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        p = self.start_program()
        # Told once the tries of the first 5 seconds have ended, and on standard error still.
        self.wait_tooltip("Quillmote — error")
        line = "failed to register record hotkey F9: HotKey already registered: "
        self.assertIn(line, p.stderr())
        # A page that loads afterwards (here the signed-in view) shows it too.
        d = p.driver
        self.sign_in_through_page(d)
        d.wait_text(line)
        self.assertIn("Lỗi", d.body_text())
        self.shot(d, "record-hotkey-taken")
        # The next dictation's status replaces it.
        d.click("button[aria-label='Bắt đầu ghi âm']")
        self.wait_tooltip("Quillmote — listening…")
        d.wait_text("Đang Nghe")  # the label is shown capitalised
        self.assertNotIn(line, d.body_text())
        d.click("button[aria-label='Huỷ ghi âm']")
        self.wait_tooltip("Quillmote — idle (press the hotkey to record)")


class WindowAndTray(E2ECase):
    def test_minimise_hides_activate_and_hotkey_show_quit_ends(self):
        p = self.start_program()
        h.wait_until(lambda: h.window_ids(), 10, what="the window")
        for _ in range(2):
            wid = h.window_ids()[0]
            subprocess.run(["xdotool", "windowminimize", wid], check=True)
            h.wait_until(lambda: not h.window_ids(), 10, what="the window to hide")
            rc, out = self.tray_cmd("activate")
            self.assertEqual(rc, 0, out)
            h.wait_until(lambda: h.window_ids(), 10, what="the window to come back")
        subprocess.run(["xdotool", "windowminimize", h.window_ids()[0]], check=True)
        h.wait_until(lambda: not h.window_ids(), 10, what="the window to hide")
        h.key("ctrl+alt+s")
        h.wait_until(lambda: h.window_ids(), 10, what="the show-window hotkey")
        active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True)
        self.assertIn(active.stdout.strip(), h.window_ids())
        h.screenshot_screen(h.artifacts_dir() / "window-shown-again.png")
        rc, out = self.tray_cmd("click", "Quit")
        self.assertEqual(rc, 0, out)
        self.assertEqual(p.wait_exit(), 0)

    def test_hangup_leaves_a_nohup_copy_running_and_otherwise_ends_it_as_quit_does(self):
        # Started as `nohup` starts it: SIGHUP ignored from the start.
        old = signal.signal(signal.SIGHUP, signal.SIG_IGN)
        try:
            p = self.start_program(connect=False)
        finally:
            signal.signal(signal.SIGHUP, old)
        h.wait_until(lambda: h.window_ids(), 20, what="the window")
        p.proc.send_signal(signal.SIGHUP)
        time.sleep(2)
        self.assertIsNone(p.proc.poll(), "a HUP ended the nohup copy")
        self.assertTrue(h.window_ids())
        rc, out = self.tray_cmd("click", "Quit")
        self.assertEqual(rc, 0, out)
        self.assertEqual(p.wait_exit(), 0)

        p = self.start_program(connect=False)
        h.wait_until(lambda: h.window_ids(), 20, what="the window")
        p.proc.send_signal(signal.SIGHUP)
        self.assertEqual(p.wait_exit(), 0)
        self.assertIn(f"ending on signal {int(signal.SIGHUP)}", p.stderr())


if __name__ == "__main__":
    main()
