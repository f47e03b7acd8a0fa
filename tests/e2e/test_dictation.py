#!/usr/bin/python3
"""Dictation as the user does it: the record hotkey, speech into the microphone, the hotkey
again; the text on the clipboard and in the focused field; the tray following along. And the
same from the page's button, with the quota check, and with a service that refuses; a long
dictation over a slow uplink, a service that takes the upload in a trickle, and proxy settings
that must not carry a request to this machine."""

import json
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402
from e2e_case import E2ECase, TOKEN, captured_from_played, find_aligned, main, wav_samples  # noqa: E402,F401

SPOKEN = "The quick brown fox jumps over the lazy dog"
IDLE = "Quillmote — idle (press the hotkey to record)"


class Dictation(E2ECase):
    def record_from_page(self, seconds):
        """Signs in, records for the given time with the page's button and presses it again."""
        d = self.start_program().driver
        self.sign_in_through_page(d)
        d.click("button[aria-label='Bắt đầu ghi âm']")
        self.wait_tooltip("Quillmote — listening…")
        time.sleep(seconds)
        d.click("button[aria-label='Dừng ghi âm']")
        return d

    def test_hotkey_dictation_lands_on_clipboard_and_in_focused_field(self):
        text = "Xin chào — dictated text ✓"
        self.svc.script(text=text)
        p = self.start_program()
        d = p.driver
        self.sign_in_through_page(d)
        self.wait_tooltip("Quillmote — idle (press the hotkey to record)")

        # A focused GTK entry elsewhere on the desktop receives the paste.
        entry = subprocess.Popen(
            ["/usr/bin/python3", str(h.ROOT / "tests/integration/gtk_entry.py"), "120"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(entry.terminate)
        self.assertEqual(entry.stdout.readline().strip(), "READY")

        speech = h.make_speech(SPOKEN)
        h.key("F9")
        self.wait_tooltip("Quillmote — listening…")
        time.sleep(0.3)
        h.play_into_microphone(speech)
        time.sleep(0.3)
        h.key("F9")
        self.wait_tooltip("Quillmote — idle (press the hotkey to record)", timeout=30)

        ups = self.requests("/v1/transcribe", "POST")
        self.assertEqual(len(ups), 1)
        auth = dict((k.lower(), v) for k, v in ups[0]["headers"])["authorization"]
        self.assertEqual(auth, "Bearer " + TOKEN)
        rate, channels, bits, captured = wav_samples(self.uploaded_wav(ups[0]))
        self.assertEqual((rate, channels, bits), (48000, 1, 16))
        _, _, _, played = wav_samples(speech.read_bytes())
        offset = find_aligned(played, captured)
        self.assertIsNotNone(offset, "the played speech is not in the uploaded WAV")
        expect = [captured_from_played(s) for s in played]
        got = captured[offset:offset + len(expect)]
        self.assertEqual(len(got), len(expect), "the recording was cut short")
        self.assertEqual(got, expect)

        self.assertEqual(h.clipboard_text(), text)
        pasted = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = entry.stdout.readline()
            if line.startswith("TEXT "):
                pasted = json.loads(line[5:])
                if pasted == text:
                    break
        self.assertEqual(pasted, text)
        self.assertIn("Pasted: ", d.body_text())
        h.screenshot_screen(h.artifacts_dir() / "dictation-after-paste.png")

    def test_page_button_with_no_time_left_cancels_and_uploads_nothing(self):
        self.svc.script(account={"freeRemainingSeconds": 0.0, "walletBalanceVnd": 0.0,
                                 "subscription": {"active": False, "renewsAt": None}})
        d = self.record_from_page(1.5)
        d.wait_text("vượt quá thời lượng còn lại (0 giây)")
        self.shot(d, "recorder-quota-cancelled")
        ok, recording = self.invoke(d, "is_recording")
        self.assertTrue(ok)
        self.assertFalse(recording)
        self.assertEqual(self.requests("/v1/transcribe"), [])

    def test_refused_transcription_shows_api_error(self):
        self.svc.script(faults=[{"path": "/v1/transcribe", "status": 503, "body": "busy"}])
        d = self.record_from_page(0.5)
        d.wait_text("api error 503: busy")
        self.wait_tooltip("Quillmote — error")
        self.shot(d, "recorder-api-error")

    def record_with_hotkey(self, seconds):
        """Records for the given time with the record hotkey, once the program is idle."""
        self.wait_tooltip(IDLE)
        h.key("F9")
        self.wait_tooltip("Quillmote — listening…")
        time.sleep(seconds)
        h.key("F9")

    def hotkey_dictation(self, seconds):
        """Signs in through the page, then records for the given time with the record hotkey."""
        d = self.start_program().driver
        self.sign_in_through_page(d)
        self.record_with_hotkey(seconds)
        return d

    def test_trickling_service_ends_the_dictation_within_two_minutes(self):
        # A service that takes 8 KiB every 29 s: never quite still, far below the least pace.
        self.svc.script(faults=[{"path": "/v1/transcribe", "readStep": 8192, "readEveryMs": 29000}])
        d = self.hotkey_dictation(3)
        t0 = time.monotonic()
        self.wait_tooltip("Quillmote — transcribing…")
        self.wait_tooltip("Quillmote — error", timeout=120)
        took = time.monotonic() - t0
        self.assertLess(took, 120)
        d.wait_text("Error: error sending request for url (" + self.svc.url + "/v1/transcribe)")
        self.assertEqual(self.requests("/v1/transcribe"), [], "the service had it all")
        # The keys are the user's again.
        h.key("F9")
        self.wait_tooltip("Quillmote — listening…")
        h.key("F8")
        self.wait_tooltip(IDLE)

    def test_long_dictation_over_a_slow_uplink_is_transcribed(self):
        # 2621 bytes every 20 ms: at most 128 KiB/s, a 1 Mbit/s uplink; 50 s of recording are
        # 4.8 MB, more than 30 s to send.
        text = "Một bản ghi dài qua đường truyền chậm"
        self.svc.script(text=text, faults=[{"path": "/v1/transcribe", "readStep": 2621,
                                            "readEveryMs": 20}])
        self.hotkey_dictation(50)
        self.wait_tooltip(IDLE, timeout=120)
        ups = self.requests("/v1/transcribe", "POST")
        self.assertEqual(len(ups), 1)
        self.assertGreater(ups[0]["bodyLength"], 50 * 48000 * 2)
        self.assertEqual(h.clipboard_text(), text)


    def test_with_proxy_settings_the_loopback_service_is_reached_directly(self):
        # A listener that stands for a proxy on another machine: it notes the first line of
        # what it is asked and closes.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(0.2)
        asked = []
        done = threading.Event()

        def serve():
            while not done.is_set():
                try:
                    conn, _ = listener.accept()
                except OSError:
                    continue
                with conn:
                    conn.settimeout(2)
                    try:
                        asked.append(conn.recv(4096).split(b"\r\n")[0].decode(errors="replace"))
                    except OSError:
                        asked.append("")
        threading.Thread(target=serve, daemon=True).start()
        self.addCleanup(listener.close)
        self.addCleanup(done.set)

        proxy = f"http://127.0.0.1:{listener.getsockname()[1]}"
        env = {name: proxy for name in ("http_proxy", "HTTP_PROXY", "https_proxy",
                                        "HTTPS_PROXY", "ALL_PROXY", "all_proxy")}
        env.update(no_proxy="", NO_PROXY="")
        # WebKit's remote inspector would take the proxy too, so the page is not driven: the
        # session file holds the token in its plain form, and the hotkey records.
        (h.data_dir() / "secure.json").write_text(json.dumps({"session_token": TOKEN}))
        text = "Thẳng tới dịch vụ trên máy này"
        self.svc.script(text=text)
        self.start_program(connect=False, automation=False, env=env)
        self.record_with_hotkey(0.5)
        self.wait_tooltip(IDLE, timeout=30)
        self.assertEqual(len(self.requests("/v1/transcribe", "POST")), 1)
        self.assertEqual(h.clipboard_text(), text)
        # The page's web fonts may ask the proxy; nothing for the service does.
        service = self.svc.url.split("//", 1)[1]
        self.assertEqual([a for a in asked if service in a], [])


if __name__ == "__main__":
    main()
