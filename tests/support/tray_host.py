#!/usr/bin/python3
"""A tray host for tests: a StatusNotifierWatcher plus host on the session bus, and a client
that reads an item's properties, calls Activate and works its dbusmenu menu.

  tray_host.py watcher [--ready-file F]   serve org.kde.StatusNotifierWatcher until killed
  tray_host.py items [--wait S]           the registered items, one per line
  tray_host.py props [--item I] [--wait S]  the item's properties as JSON
  tray_host.py activate|secondary|context [--item I]
  tray_host.py menu [--item I]            the menu items as JSON [{id, label, enabled, visible}]
  tray_host.py click LABEL [--item I]     clicks the menu item with that label
  tray_host.py wait-tooltip TEXT [--item I] [--timeout S]
  tray_host.py signals COUNT [--item I] [--timeout S]
        prints, for each NewIcon / NewToolTip, the signal and what the item shows after it

An item is "BUSNAME/OBJECT/PATH"; without --item the first registered item is used.
"""
import argparse
import json
import os
import sys
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


# ---- the watcher ---------------------------------------------------------------------------

def serve_watcher(args):
    conn = bus()
    items = []  # "busname/path"
    owners = {}  # item -> unique name of its owner

    def owner_gone(_c, _sender, _path, _iface, _signal, params):
        name, _old, new = params.unpack()
        if new:
            return
        for item in [i for i in items if owners.get(i) == name or i.startswith(name + "/")]:
            items.remove(item)
            owners.pop(item, None)
            conn.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemUnregistered",
                             GLib.Variant("(s)", (item,)))

    conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                          "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, owner_gone)

    def on_call(_c, sender, _path, _iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            if service.startswith("/"):
                item = sender + service
            else:
                item = service + "/StatusNotifierItem"
            if item not in items:
                items.append(item)
                owners[item] = sender
            inv.return_value(None)
            conn.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item,)))
        elif method == "RegisterStatusNotifierHost":
            inv.return_value(None)
        else:
            inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get(_c, _sender, _path, _iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    conn.register_object(WATCHER_PATH, node.interfaces[0], on_call, on_get, None)
    loop = GLib.MainLoop()

    def acquired(*_a):
        if args.ready_file:
            with open(args.ready_file, "w") as f:
                f.write("ready\n")

    def lost(*_a):
        print("tray_host: cannot own " + WATCHER, file=sys.stderr)
        loop.quit()

    Gio.bus_own_name_on_connection(conn, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    # A host of our own, so that items see a complete tray.
    Gio.bus_own_name_on_connection(conn, "org.kde.StatusNotifierHost-%d" % os.getpid(),
                                   Gio.BusNameOwnerFlags.NONE, None, None)
    loop.run()
    return 1


# ---- the client ----------------------------------------------------------------------------

def registered_items(conn):
    try:
        r = conn.call_sync(WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                           GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 2000, None)
        return list(r.unpack()[0])
    except GLib.Error:
        return []


def pick_item(conn, args, wait=0.0):
    deadline = time.monotonic() + wait
    while True:
        items = registered_items(conn)
        if args.item:
            if args.item in items or wait == 0:
                return split_item(args.item)
        elif items:
            return split_item(items[0])
        if time.monotonic() >= deadline:
            sys.exit("tray_host: no tray item registered (watcher lists %r)" % items)
        time.sleep(0.05)


def split_item(item):
    slash = item.index("/")
    return item[:slash], item[slash:]


def unique_name(conn, name):
    if name.startswith(":"):
        return name
    r = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetNameOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(s)"),
                       Gio.DBusCallFlags.NONE, 2000, None)
    return r.unpack()[0]


def get_all(conn, name, path):
    r = conn.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                       GLib.Variant("(s)", (ITEM_IFACE,)), GLib.VariantType("(a{sv})"),
                       Gio.DBusCallFlags.NONE, 2000, None)
    return r.unpack()[0]


def describe_pixmap(width, height, data):
    data = bytes(data)
    opaque = sum(1 for i in range(0, len(data), 4) if data[i] == 255)
    cx, cy = width // 2 - 1, height // 2 - 1
    off = (cy * width + cx) * 4
    return {"width": width, "height": height, "bytes": len(data), "opaque": opaque,
            "center_argb": list(data[off:off + 4]), "corner_argb": list(data[0:4])}


def props(conn, name, path):
    p = get_all(conn, name, path)
    tip = p.get("ToolTip", ("", [], "", ""))
    return {
        "Id": p.get("Id"), "Title": p.get("Title"), "Status": p.get("Status"),
        "Category": p.get("Category"), "ItemIsMenu": p.get("ItemIsMenu"), "Menu": p.get("Menu"),
        "ToolTip": {"title": tip[2], "description": tip[3]},
        "IconPixmap": [describe_pixmap(w, h, d) for (w, h, d) in p.get("IconPixmap", [])],
    }


def menu_layout(conn, name, path):
    menu_path = get_all(conn, name, path)["Menu"]
    r = conn.call_sync(name, menu_path, MENU_IFACE, "GetLayout",
                       GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 2000,
                       None)
    _rev, (_id, _props, children) = r.unpack()
    out = []
    for (cid, cprops, _grand) in children:
        out.append({"id": cid, "label": cprops.get("label", ""),
                    "enabled": cprops.get("enabled", True), "visible": cprops.get("visible", True)})
    return menu_path, out


def call_item(conn, name, path, method):
    conn.call_sync(name, path, ITEM_IFACE, method, GLib.Variant("(ii)", (0, 0)), None,
                   Gio.DBusCallFlags.NONE, 2000, None)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("watcher")
    w.add_argument("--ready-file")
    i = sub.add_parser("items")
    i.add_argument("--wait", type=float, default=0)
    for name in ("props", "activate", "secondary", "context", "menu"):
        s = sub.add_parser(name)
        s.add_argument("--item")
        s.add_argument("--wait", type=float, default=5)
    c = sub.add_parser("click")
    c.add_argument("label")
    c.add_argument("--item")
    c.add_argument("--wait", type=float, default=5)
    t = sub.add_parser("wait-tooltip")
    t.add_argument("text")
    t.add_argument("--item")
    t.add_argument("--timeout", type=float, default=10)
    g = sub.add_parser("signals")
    g.add_argument("count", type=int)
    g.add_argument("--item")
    g.add_argument("--timeout", type=float, default=10)
    args = ap.parse_args()

    if args.cmd == "watcher":
        return serve_watcher(args)
    conn = bus()
    if args.cmd == "items":
        deadline = time.monotonic() + args.wait
        while True:
            items = registered_items(conn)
            if items or time.monotonic() >= deadline:
                break
            time.sleep(0.05)
        for it in items:
            print(it)
        return 0 if items else 1
    if args.cmd == "props":
        name, path = pick_item(conn, args, args.wait)
        print(json.dumps(props(conn, name, path), ensure_ascii=False))
        return 0
    if args.cmd in ("activate", "secondary", "context"):
        name, path = pick_item(conn, args, args.wait)
        call_item(conn, name, path, {"activate": "Activate", "secondary": "SecondaryActivate",
                                     "context": "ContextMenu"}[args.cmd])
        return 0
    if args.cmd == "menu":
        name, path = pick_item(conn, args, args.wait)
        print(json.dumps(menu_layout(conn, name, path)[1], ensure_ascii=False))
        return 0
    if args.cmd == "click":
        name, path = pick_item(conn, args, args.wait)
        menu_path, items = menu_layout(conn, name, path)
        ids = [m["id"] for m in items if m["label"] == args.label]
        if not ids:
            sys.exit("tray_host: no menu item labelled %r" % args.label)
        conn.call_sync(name, menu_path, MENU_IFACE, "Event",
                       GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0),
                                               int(time.time()) & 0xFFFFFFFF)),
                       None, Gio.DBusCallFlags.NONE, 2000, None)
        return 0
    if args.cmd == "wait-tooltip":
        args.wait = args.timeout
        name, path = pick_item(conn, args, args.timeout)
        deadline = time.monotonic() + args.timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = props(conn, name, path)["ToolTip"]["title"]
            except GLib.Error:
                last = None
            if last == args.text:
                return 0
            time.sleep(0.05)
        print("tray_host: tooltip is %r, not %r" % (last, args.text), file=sys.stderr)
        return 1
    if args.cmd == "signals":
        args.wait = args.timeout
        name, path = pick_item(conn, args, args.timeout)
        loop = GLib.MainLoop()
        seen = []

        def on_signal(_c, _sender, _path, _iface, signal, _params):
            p = props(conn, name, path)
            if signal == "NewToolTip":
                print("NewToolTip " + p["ToolTip"]["title"], flush=True)
            else:
                print("NewIcon " + ",".join(str(b) for b in p["IconPixmap"][0]["center_argb"]),
                      flush=True)
            seen.append(signal)
            if len(seen) >= args.count:
                loop.quit()

        sender = unique_name(conn, name)
        for sig in ("NewIcon", "NewToolTip"):
            conn.signal_subscribe(sender, ITEM_IFACE, sig, path, None, Gio.DBusSignalFlags.NONE,
                                  on_signal)
        GLib.timeout_add(int(args.timeout * 1000), loop.quit)
        # Tell the driving script that the subscription stands.
        print("subscribed", flush=True)
        loop.run()
        return 0 if len(seen) >= args.count else 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
