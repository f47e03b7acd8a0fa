#!/usr/bin/env bash
# make install / make uninstall [PURGE=1] into a temporary prefix (inside headless-session):
# the menu entry passes desktop-file-validate and names the installed program, the icons are in
# the hicolor theme at their sizes (the 32 × 32 one is the window icon's disc), the installed
# program starts from there and registers the installed entry as the link handler, uninstall
# leaves the prefix empty, also when staged with DESTDIR (and keeps its list when it cannot), and
# the purge (PURGE=1 only) removes what the program wrote and nothing else, saying what it did.
# Usage: install_test.sh BUILD
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
[ -n "${QM_SESSION_DIR:-}" ] || { echo "run inside headless-session" >&2; exit 2; }
. "$here/tests/support/checks.sh"
id=dev.quillmote.desktop
prefix="$QM_SESSION_DIR/prefix with space"
entry="$prefix/share/applications/$id.desktop"

"$here/scripts/install" install "$build" "$prefix" || { echo "FAIL: install"; exit 1; }
check "the program is installed" "[ -x '$prefix/bin/quillmote' ]"
check "desktop-file-validate accepts the menu entry" "desktop-file-validate '$entry'"
check "the entry runs the installed program with the link" \
  "grep -qxF 'Exec=\"$prefix/bin/quillmote\" %u' '$entry'"
check "the entry has the link scheme, icon and category" \
  "grep -qx 'MimeType=x-scheme-handler/quillmote;' '$entry' && grep -qx 'Icon=$id' '$entry' &&
   grep -q '^Categories=' '$entry' && grep -q '^Comment=' '$entry'"
check "the icons are PNGs of their sizes in hicolor, and an SVG" "/usr/bin/python3 - '$prefix' <<'PY'
import struct, sys
root = sys.argv[1] + '/share/icons/hicolor'
for n in (16, 22, 24, 32, 48, 64, 128, 256, 512):
    with open(f'{root}/{n}x{n}/apps/$id.png', 'rb') as f:
        head = f.read(24)
    assert head[:8] == b'\x89PNG\r\n\x1a\n', n
    assert struct.unpack('>II', head[16:24]) == (n, n), n
assert open(f'{root}/scalable/apps/$id.svg').read().startswith('<svg')
PY"
check "the 32 x 32 icon is the window icon's disc (740 opaque pixels, clear corners)" \
  "/usr/bin/python3 - '$prefix/share/icons/hicolor/32x32/apps/$id.png' <<'PY'
import sys, gi
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import GdkPixbuf
pb = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
px, stride = pb.get_pixels(), pb.get_rowstride()
alpha = [px[y * stride + x * 4 + 3] for y in range(32) for x in range(32)]
assert sum(a == 255 for a in alpha) == 740 and set(alpha) == {0, 255}, sum(a == 255 for a in alpha)
assert px[0:4] == bytes(4) and tuple(px[16 * stride + 64:16 * stride + 68]) == (194, 101, 42, 255)
PY"

# The installed program, with the prefix among the desktop's data folders as an installation
# in it would be: it starts, and the installed entry serves as the link handler as it is.
XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share" "$prefix/bin/quillmote" \
  >"$QM_SESSION_DIR/app.log" 2>&1 &
app=$!
started=1
for _ in $(seq 200); do
  xdotool search --onlyvisible --class "$id" >/dev/null 2>&1 && { started=0; break; }
  sleep 0.1
done
check "the installed program starts and shows its window" "[ $started = 0 ] && kill -0 $app"
for _ in $(seq 50); do [ -f "$XDG_CONFIG_HOME/mimeapps.list" ] && break; sleep 0.1; done
check "it makes the installed entry the link handler" \
  "grep -qx 'x-scheme-handler/quillmote=$id.desktop;\?' '$XDG_CONFIG_HOME/mimeapps.list'"
check "it writes no second entry of its own" "[ ! -e '$XDG_DATA_HOME/applications/$id.desktop' ]"
kill "$app" 2>/dev/null; wait "$app" 2>/dev/null

# Uninstall: the prefix is left as empty as it was.
"$here/scripts/install" uninstall "$build" "$prefix"
check "uninstall leaves nothing under the prefix" "[ -z \"\$(find '$prefix' -mindepth 1)\" ]"
check "uninstall forgets the installed list" "! ls '$build/installed/' 2>/dev/null | grep -q prefix_with_space"

# The tool that makes the icons and the entry leaves no temporary file beside one it cannot
# write (here a folder stands where an icon goes).
icons="$QM_SESSION_DIR/icons"
mkdir -p "$icons/16x16/apps/$id.png/x" "$icons/entry.desktop/x"
"$build/qm_install_files" icons "$icons" 2>"$QM_SESSION_DIR/out"
rc_icons=$?
"$build/qm_install_files" desktop-entry /usr/bin/quillmote "$icons/entry.desktop" 2>>"$QM_SESSION_DIR/out"
rc_entry=$?
check "the install tool fails cleanly where it cannot write" \
  "[ $rc_icons = 1 ] && [ $rc_entry = 1 ] && [ \$(grep -c 'cannot write' '$QM_SESSION_DIR/out') = 2 ] &&
   [ -z \"\$(find '$icons' -name '*tmp*')\" ]"

# Staged with DESTDIR under the system prefix, as a package build does: uninstall with the same
# DESTDIR and PREFIX removes every staged file; one it cannot remove (a folder now stands where
# the program was) is named, and the list stays for another try.
stage="$QM_SESSION_DIR/stage"
DESTDIR="$stage" "$here/scripts/install" install "$build" /usr >/dev/null || { echo "FAIL: DESTDIR install"; exit 1; }
check "DESTDIR install stages the program under DESTDIR/PREFIX" "[ -x '$stage/usr/bin/quillmote' ]"
DESTDIR="$stage" "$here/scripts/install" uninstall "$build" /usr >"$QM_SESSION_DIR/out" 2>&1
check "DESTDIR uninstall removes every staged file" \
  "[ -z \"\$(find '$stage' -type f)\" ] && grep -q '^Removed the 1[0-9] installed files under $stage/usr\.$' '$QM_SESSION_DIR/out'"
DESTDIR="$stage" "$here/scripts/install" install "$build" /usr >/dev/null
rm "$stage/usr/bin/quillmote" && mkdir "$stage/usr/bin/quillmote" && touch "$stage/usr/bin/quillmote/x"
DESTDIR="$stage" "$here/scripts/install" uninstall "$build" /usr >"$QM_SESSION_DIR/out" 2>&1
rc=$?
check "an uninstall that cannot remove a file says so, exits non-zero and keeps its list" \
  "[ $rc != 0 ] && grep -q 'could not remove' '$QM_SESSION_DIR/out' && grep -qi 'quillmote.*Is a directory' '$QM_SESSION_DIR/out' &&
   ls '$build/installed/' | grep -q '_stage_usr\.txt$' && [ -z \"\$(find '$stage/usr/share' -type f)\" ]"
rm -rf "$stage/usr/bin/quillmote"
DESTDIR="$stage" "$here/scripts/install" uninstall "$build" /usr >/dev/null 2>&1
check "once it can, the kept list finishes the uninstall" "! ls '$build/installed/' | grep -q '_stage_usr\.txt$'"

# The purge, through make's PURGE: 0 keeps what the program wrote, 1 removes the data folder,
# the link registration, our mimeapps.list line and the keyring item, and says so for each.
mkdir -p "$XDG_DATA_HOME/$id" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME/$id"
echo '{}' >"$XDG_DATA_HOME/$id/settings.json"
echo '[Desktop Entry]' >"$XDG_DATA_HOME/applications/$id.desktop"
printf '[Default Applications]\ntext/plain=other.desktop\nx-scheme-handler/quillmote=%s.desktop\n' \
  "$id" >"$XDG_CONFIG_HOME/mimeapps.list"
printf 'key' | secret-tool store --label=test application "$id" purpose data-protection-key
printf 'other' | secret-tool store --label=other application other-app purpose data-protection-key
uninstall() { make -s -C "$here" uninstall BUILD="$build" PREFIX="$prefix" "$@" >"$QM_SESSION_DIR/out" 2>&1; }
uninstall PURGE=0
check "PURGE=0 keeps the data, the link registration and the keyring item" \
  "[ -f '$XDG_DATA_HOME/$id/settings.json' ] && [ -f '$XDG_DATA_HOME/applications/$id.desktop' ] &&
   grep -q quillmote '$XDG_CONFIG_HOME/mimeapps.list' &&
   [ \"\$(secret-tool lookup application '$id' purpose data-protection-key)\" = key ] &&
   ! grep -q purge '$QM_SESSION_DIR/out'"
uninstall PURGE=1
rc=$?
check "purge removes the data and cache folders and the link registration" \
  "[ $rc = 0 ] && [ ! -e '$XDG_DATA_HOME/$id' ] && [ ! -e '$XDG_CACHE_HOME/$id' ] &&
   [ ! -e '$XDG_DATA_HOME/applications/$id.desktop' ]"
check "purge removes our mimeapps.list line only" \
  "! grep -q quillmote '$XDG_CONFIG_HOME/mimeapps.list' &&
   grep -qx 'text/plain=other.desktop' '$XDG_CONFIG_HOME/mimeapps.list'"
check "purge removes our keyring item only" \
  "! secret-tool lookup application '$id' purpose data-protection-key >/dev/null 2>&1 &&
   [ \"\$(secret-tool lookup application other-app purpose data-protection-key)\" = other ]"
check "purge says what it removed" \
  "grep -qx 'purge: removed data folder $XDG_DATA_HOME/$id' '$QM_SESSION_DIR/out' &&
   grep -qx 'purge: removed the keyring item' '$QM_SESSION_DIR/out'"
uninstall PURGE=1
rc=$?
check "a purge with nothing left says there was nothing, and succeeds" \
  "[ $rc = 0 ] && grep -qx 'purge: no keyring item to remove' '$QM_SESSION_DIR/out' &&
   grep -qx 'purge: no data folder ($XDG_DATA_HOME/$id)' '$QM_SESSION_DIR/out' && ! grep -q removed '$QM_SESSION_DIR/out'"
# A locked keyring keeps its item: the purge says it could not remove it and fails.
printf 'key' | secret-tool store --label=test application "$id" purpose data-protection-key
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock "[objectpath '/org/freedesktop/secrets/collection/login']" >/dev/null
uninstall PURGE=1
rc=$?
check "a purge that cannot remove the keyring item says so and exits non-zero" \
  "[ $rc != 0 ] && grep -q '^purge: could not remove the keyring item' '$QM_SESSION_DIR/out' &&
   ! grep -q 'removed the keyring item' '$QM_SESSION_DIR/out'"
[ "$fail" = 0 ] || { echo "--- program log"; tail -n 20 "$QM_SESSION_DIR/app.log"; }
exit $fail
