#!/usr/bin/python3
"""A GTK 3 window with one focused entry. Prints "READY" once it has the keyboard focus, then
"TEXT <json>" whenever the entry's text changes."""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

win = Gtk.Window(title="paste target")
entry = Gtk.Entry()
win.add(entry)
win.set_default_size(400, 60)


def changed(e):
    print("TEXT " + json.dumps(e.get_text()), flush=True)


def focused(*_):
    if entry.has_focus() and win.is_active():
        print("READY", flush=True)
        return False
    win.present()
    return True


entry.connect("changed", changed)
win.connect("destroy", Gtk.main_quit)
win.show_all()
entry.grab_focus()
GLib.timeout_add(50, focused)
GLib.timeout_add_seconds(int(sys.argv[1]) if len(sys.argv) > 1 else 60, Gtk.main_quit)
Gtk.main()
