#!/usr/bin/env bash
# make demo beside a running Quillmote (inside headless-session): the demo must start an
# instance of its own (a second window, both programs running) instead of handing its command
# line to the first one, and say so.
# Usage: demo_beside_test.sh BUILD
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
[ -n "${QM_SESSION_DIR:-}" ] || { echo "run inside headless-session" >&2; exit 2; }
. "$here/tests/support/checks.sh"
windows() { xdotool search --onlyvisible --class dev.quillmote.desktop 2>/dev/null | wc -l; }
wait_windows() {  # COUNT [exact]
  local n
  for _ in $(seq 200); do
    n=$(windows)
    if [ "${2:-}" = exact ]; then [ "$n" = "$1" ] && return 0; else [ "$n" -ge "$1" ] && return 0; fi
    sleep 0.1
  done
  return 1
}

"$build/quillmote" >"$QM_SESSION_DIR/first.log" 2>&1 &
first=$!
check "the user's own instance shows its window" "wait_windows 1"

QM_DEMO_PROFILE="$QM_SESSION_DIR/demo-profile" "$here/scripts/demo" "$build" \
  >"$QM_SESSION_DIR/demo.log" 2>&1 &
demo=$!
check "the demo shows a second window" "wait_windows 2"
check "the demo is still running" "kill -0 $demo 2>/dev/null"
check "the first instance is still running" "kill -0 $first 2>/dev/null"
check "the demo says it runs an instance of its own" \
  "grep -q 'instance of its own' '$QM_SESSION_DIR/demo.log'"
check "the demo takes other hotkeys beside the running one" \
  "grep -q 'records with' '$QM_SESSION_DIR/demo.log' && grep -q '\"hotkey\": \"F10\"' \
     '$QM_SESSION_DIR/demo-profile/data/dev.quillmote.desktop/settings.json'"
check "the first instance's data folder has no demo settings" \
  "! grep -qs 127.0.0.1 '$XDG_DATA_HOME/dev.quillmote.desktop/settings.json'"

kill "$demo" 2>/dev/null; wait "$demo" 2>/dev/null
check "stopping the demo leaves the first instance running" "kill -0 $first 2>/dev/null"
check "stopping the demo stops its program" "wait_windows 1 exact"
kill "$first" 2>/dev/null; wait "$first" 2>/dev/null
if [ "$fail" != 0 ]; then
  echo "--- demo log"; cat "$QM_SESSION_DIR/demo.log"
  echo "--- first instance log"; tail -n 20 "$QM_SESSION_DIR/first.log"
fi
exit $fail
