#!/usr/bin/env bash
# The tray icon on the session bus, read by the test tray host: registration with and without
# a watcher, properties, icon and tooltip per status with their signals, Activate, the menu.
# Usage: tray_sni_test.sh TRAY_PROBE   (inside headless-session)
set -euo pipefail
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
host="/usr/bin/python3 $here/../support/tray_host.py"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_line() {  # FILE TEXT [TENTHS]
  local n=${3:-50}
  while [ "$n" -gt 0 ]; do
    grep -qxF -- "$2" "$1" && return 0
    sleep 0.1; n=$((n - 1))
  done
  echo "--- $1:" >&2; cat "$1" >&2
  fail "no line '$2' in $1"
}
json_get() { /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(json.dumps(eval(sys.argv[1], {"d": d}), ensure_ascii=False))' "$1"; }

start_watcher() {
  rm -f "$work/ready"
  $host watcher --ready-file "$work/ready" &
  watcher=$!
  pids+=("$watcher")
  for _ in $(seq 50); do [ -f "$work/ready" ] && return 0; sleep 0.1; done
  fail "watcher did not start"
}

# 1. No tray host yet: the program says so once and keeps running.
mkfifo "$work/in"
"$probe" <"$work/in" >"$work/out" 2>"$work/err" &
probe_pid=$!
pids+=("$probe_pid")
exec 3>"$work/in"
expect_line "$work/out" ready
sleep 0.5
kill -0 "$probe_pid" || fail "probe ended without a tray host"
[ "$(grep -c 'no tray host is running' "$work/err")" = 1 ] || { cat "$work/err" >&2; fail "expected one no-host line"; }

# 2. A watcher appears: the item registers with it.
start_watcher
$host items --wait 5 >"$work/items" || fail "item did not register with the new watcher"

# 3. Properties.
props=$($host props)
[ "$(json_get 'd["Id"]' <<<"$props")" = '"quillmote-tray"' ] || fail "Id: $props"
[ "$(json_get 'd["ItemIsMenu"]' <<<"$props")" = false ] || fail "ItemIsMenu: $props"
[ "$(json_get 'd["ToolTip"]["title"]' <<<"$props")" = '"Quillmote — idle (press the hotkey to record)"' ] || fail "tooltip: $props"
[ "$(json_get '[d["IconPixmap"][0][k] for k in ("width","height","bytes","opaque")]' <<<"$props")" = '[32, 32, 4096, 740]' ] || fail "pixmap: $props"
[ "$(json_get 'd["IconPixmap"][0]["center_argb"]' <<<"$props")" = '[255, 60, 180, 75]' ] || fail "argb: $props"
[ "$(json_get 'd["IconPixmap"][0]["corner_argb"]' <<<"$props")" = '[0, 0, 0, 0]' ] || fail "corner: $props"

# 4. Menu.
menu=$($host menu)
[ "$(json_get '[m["label"] for m in d]' <<<"$menu")" = '["Show window", "Quit"]' ] || fail "menu: $menu"
[ "$(json_get 'all(m["enabled"] for m in d)' <<<"$menu")" = true ] || fail "menu enabled: $menu"

# 5. A status change: NewIcon and NewToolTip, each after the new look is in place.
$host signals 2 >"$work/signals" &
sig_pid=$!
expect_line "$work/signals" subscribed
echo "status listening" >&3
wait "$sig_pid" || { cat "$work/signals" >&2; fail "signals missing"; }
grep -qxF "NewIcon 255,235,180,40" "$work/signals" || { cat "$work/signals" >&2; fail "NewIcon"; }
grep -qxF "NewToolTip Quillmote — listening…" "$work/signals" || { cat "$work/signals" >&2; fail "NewToolTip"; }

# 6. Every status word.
for pair in "transcribing|Quillmote — transcribing…" "error|Quillmote — error" \
            "Error|Quillmote — idle (press the hotkey to record)" \
            "listening|Quillmote — listening…" "idle|Quillmote — idle (press the hotkey to record)"; do
  echo "status ${pair%%|*}" >&3
  $host wait-tooltip "${pair#*|}" --timeout 5 || fail "status ${pair%%|*}"
done
echo "status error" >&3
$host wait-tooltip "Quillmote — error" --timeout 5
[ "$(json_get 'd["IconPixmap"][0]["center_argb"]' <<<"$($host props)")" = '[255, 220, 50, 50]' ] || fail "error colour"

# 7. Left click shows and focuses the window; the context menu request and a middle click do not.
: >"$work/out"
$host context
$host secondary
sleep 0.3
grep -q window "$work/out" && fail "context/secondary showed the window"
$host activate
expect_line "$work/out" "window show"
expect_line "$work/out" "window focus"

# 8. The menu's "Show window".
: >"$work/out"
$host click "Show window"
expect_line "$work/out" "window show"

# 9. The watcher goes and comes back: the item registers again.
kill "$watcher"; wait "$watcher" 2>/dev/null || true
start_watcher
$host items --wait 5 >/dev/null || fail "item did not register again"

# 10. "Quit" ends the program with status 0.
$host click "Quit"
expect_line "$work/out" "exit 0"
status=0
wait "$probe_pid" || status=$?
[ "$status" = 0 ] || fail "probe exit status $status"
echo "tray_sni_test: ok"
