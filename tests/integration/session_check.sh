#!/usr/bin/env bash
# Checks that the desktop session the integration tests run in has what it promises.
set -euo pipefail
fail() { echo "session check: $*" >&2; exit 1; }
case "${1:-full}" in
  full)
    xdpyinfo >/dev/null 2>&1 || fail "no X display at $DISPLAY"
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window || fail "no window manager"
    [ "$(pactl get-default-source)" = feed.monitor ] || fail "default source is not feed.monitor"
    printf %s "v" | secret-tool store --label=probe qm probe || fail "keyring refuses a store"
    [ "$(secret-tool lookup qm probe)" = v ] || fail "keyring lookup"
    for d in "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"; do
      [ "$(stat -c %a "$d")" = 700 ] || fail "$d is not 0700"
    done
    ;;
  bare)
    [ -z "${DISPLAY:-}" ] || fail "DISPLAY is set"
    ! pactl info >/dev/null 2>&1 || fail "a sound server answers"
    ! secret-tool lookup qm probe >/dev/null 2>&1 || fail "a Secret Service answers"
    ;;
  locked)
    ! printf %s v | secret-tool store --label=probe qm probe 2>/dev/null || fail "locked keyring took a store"
    ;;
esac
echo "session check $1: ok"
