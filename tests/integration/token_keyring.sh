#!/usr/bin/env bash
# The session-token store against the real gnome-keyring of the test session.
#   token_keyring.sh TOOL full     unlocked keyring
#   token_keyring.sh TOOL nokey    no Secret Service (or no bus at all)
#   token_keyring.sh TOOL locked   the keyring is locked
#   token_keyring.sh TOOL prompt   the keyring is locked, and its own unlock prompt shows
set -euo pipefail
tool=$1 mode=$2
dir=$XDG_DATA_HOME/dev.quillmote.desktop
file=$dir/secure.json
fail() { echo "token test ($mode): $*" >&2; exit 1; }
hex() { printf %s "$1" | od -An -v -tx1 | tr -d ' \n'; }
expect() {  # expect WANT CMD...: the tool's one line of output
  local want=$1 got; shift
  got=$("$tool" "$@" 2>&1 || true)
  [ "$got" = "$want" ] || fail "$* gave '$got', expected '$want'"
}
expect_error() {  # expect_error PATTERN CMD...
  local pat=$1 got; shift
  if got=$("$tool" "$@" 2>&1); then fail "$* succeeded: $got"; fi
  [[ "$got" == error:* ]] || fail "$* gave '$got'"
  [[ "$got" =~ $pat ]] || fail "$* gave '$got', expected /$pat/"
  echo "  $* -> $got"
}
expect_signin() {  # expect_signin WANT LINK: what a sign-in link announces; its messages name
  local want=$1 link=$2 got err  # no part of the token
  err=$("$tool" "$dir" signin "$link" 2>&1 >"$QM_SESSION_DIR/signin.out") || true
  got=$(cat "$QM_SESSION_DIR/signin.out")
  [ "$got" = "$want" ] || fail "sign-in link $link gave '$got' ($err), expected '$want'"
  no_token_in "$err"
  echo "  signin -> $got ${err:+($err)}"
}
protected_value() {
  /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["session_token"]["protected"])' "$file"
}
no_token_in() { [[ "$1" != *tok3n* && "$1" != *"Tiếng Việt"* ]] || fail "the token shows in: $1"; }
put() { mkdir -p "$dir"; printf %s "$1" >"$file"; }

token='Tiếng Việt có dấu  ơ ư đ — tok3n/+= '
token_hex=$(hex "$token")
random_b64=$(head -c 64 /dev/urandom | base64 -w0)

case "$mode" in
full)
  expect none "$dir" read
  [ ! -e "$file" ] || fail "a read created the file"

  # A sign-in link after the sign-in button stores its token and announces it.
  expect_signin "auth $(hex 'link tok3n')" "quillmote://auth?token=link%20tok3n"
  expect "token $(hex 'link tok3n')" "$dir" read

  expect ok "$dir" write "$token_hex"
  expect "token $token_hex" "$dir" read
  # The file holds one member with one Base64 text, and no part of the token.
  /usr/bin/python3 - "$file" <<'PY' || fail "file is not the protected form: $(cat "$file")"
import base64, json, re, sys
d = json.load(open(sys.argv[1]))
assert list(d) == ["session_token"] and list(d["session_token"]) == ["protected"], d
b = d["session_token"]["protected"]
assert re.fullmatch(r"[A-Za-z0-9+/]+={0,2}", b) and len(b) % 4 == 0, b
assert len(base64.b64decode(b)) == 24 + len("Tiếng Việt có dấu  ơ ư đ — tok3n/+= ".encode()) + 16
PY
  ! grep -q -F -e 'tok3n' -e 'Tiếng Việt' "$file" || fail "the token shows in the file"
  [ "$(stat -c %a "$file")" = 600 ] || fail "secure.json is not 0600"
  [ "$(stat -c %a "$dir")" = 700 ] || fail "the data folder is not 0700"
  expect "unlocked 1 locked 0" keys

  # A second write seals afresh with the same key.
  first=$(protected_value)
  expect ok "$dir" write "$token_hex"
  [ "$(protected_value)" != "$first" ] || fail "two writes gave the same sealed text"
  expect "unlocked 1 locked 0" keys

  # The plain form is read; the next write protects it.
  put '{"session_token": "plain token ơ", "other": [1]}'
  expect "token $(hex 'plain token ơ')" "$dir" read
  expect ok "$dir" write "$(hex 'next')"
  expect "token $(hex next)" "$dir" read
  ! grep -q 'plain token' "$file" || fail "the plain token stayed in the file"
  grep -q '"other"' "$file" || fail "other members were not kept"

  # Values that give no token.
  for v in '""' 'null' '5' '{}' '{"protected": 5}' '{"protected": "!!!"}' \
           "{\"protected\": \"$random_b64\"}" '{"protected": ""}'; do
    put "{\"session_token\": $v}"
    expect none "$dir" read
  done
  put 'garbage'
  expect none "$dir" read
  expect ok "$dir" write ""
  expect none "$dir" read
  expect ok "$dir" remove
  /usr/bin/python3 -c 'import json,sys; assert json.load(open(sys.argv[1])) == {}' "$file" ||
    fail "after remove the file is $(cat "$file")"
  expect ok "$dir" remove

  # A locked keyring: no token is read, no write is taken, and no second key is made.
  expect ok "$dir" write "$token_hex"
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null
  expect none "$dir" read
  expect_error 'locked' "$dir" write "$(hex other)"
  no_token_in "$("$tool" "$dir" write "$token_hex" 2>&1 || true)"
  expect "unlocked 0 locked 1" keys
  # Unlocked again, the token written before is still there.
  /usr/bin/python3 - <<'PY' || fail "cannot unlock the test keyring"
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name, path = "org.freedesktop.secrets", "/org/freedesktop/secrets"
r = bus.call_sync(name, path, "org.freedesktop.Secret.Service", "OpenSession",
                  GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), None, 0, 5000, None)
session = r.unpack()[1]
bus.call_sync(name, path, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
              "UnlockWithMasterPassword",
              GLib.Variant("(o(oayays))", ("/org/freedesktop/secrets/collection/login",
                                           (session, b"", b"qm-test-password", "text/plain"))),
              None, 0, 5000, None)
PY
  expect "unlocked 1 locked 0" keys
  expect "token $token_hex" "$dir" read
  ;;
nokey|locked)
  # A plain token needs no keyring.
  put '{"session_token": "plain"}'
  expect "token $(hex plain)" "$dir" read
  before=$(cat "$file")
  if [ "$mode" = locked ]; then pat='locked'; else pat='Secret Service'; fi
  start=$(date +%s)
  expect_error "$pat" "$dir" write "$token_hex"
  [ $(( $(date +%s) - start )) -le 8 ] || fail "the failed write took too long"
  [ "$(cat "$file")" = "$before" ] || fail "a failed write changed the file"
  no_token_in "$("$tool" "$dir" write "$token_hex" 2>&1 || true)"
  # A sign-in link: the window hears why, and nothing is stored.
  if [ "$mode" = locked ]; then code=keyring_locked; else code=keyring_unavailable; fi
  start=$(date +%s)
  expect_signin "auth-error $code" "quillmote://auth?token=tok3n"
  [ $(( $(date +%s) - start )) -le 8 ] || fail "the refused sign-in link took too long"
  [ "$(cat "$file")" = "$before" ] || fail "a refused sign-in link changed the file"
  put "{\"session_token\": {\"protected\": \"$random_b64\"}}"
  expect none "$dir" read
  expect ok "$dir" remove
  if [ "$mode" = locked ]; then expect "unlocked 0 locked 0" keys; fi
  ;;
prompt)
  # The keyring's own prompter on this display; the user first dismisses it, then unlocks.
  unset QUILLMOTE_NO_KEYRING_PROMPT
  /usr/libexec/gcr-prompter >"$QM_SESSION_DIR/prompter.log" 2>&1 &
  prompter=$!
  trap 'kill $prompter 2>/dev/null || true' EXIT
  prompter_up() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.gnome.keyring.SystemPrompter | grep -q true
  }
  for _ in $(seq 100); do prompter_up && break; sleep 0.1; done
  prompter_up || fail "the prompter did not start: $(cat "$QM_SESSION_DIR/prompter.log")"
  out=$QM_SESSION_DIR/signin.out
  link="quillmote://auth?token=tok3n%20prompt"
  dismiss() { xdotool key Escape; }
  unlock() { xdotool type --delay 20 qm-test-password; xdotool key Return; }
  signin_answering() {  # signin_answering ANSWER: the link, and ANSWER given to its prompt
    "$tool" "$dir" signin "$link" >"$out" 2>"$out.err" &
    local run=$! id="" n=0
    while [ -z "$id" ] && [ $n -lt 150 ]; do
      id=$(xdotool search --onlyvisible --name 'Unlock' 2>/dev/null | head -1 || true)
      sleep 0.1; n=$((n + 1))
    done
    [ -n "$id" ] || fail "no unlock prompt showed"
    sleep 0.5  # the prompt takes keys once it is drawn and has the focus
    xdotool windowactivate --sync "$id" >/dev/null 2>&1 || xdotool windowfocus --sync "$id"
    "$1"
    wait $run || true
    no_token_in "$(cat "$out.err")"
    cat "$out"
  }
  got=$(signin_answering dismiss)
  [ "$got" = "auth-error keyring_locked" ] || fail "a dismissed prompt gave '$got'"
  [ ! -e "$file" ] || fail "a dismissed prompt wrote the file"
  got=$(signin_answering unlock)
  [ "$got" = "auth $(hex 'tok3n prompt')" ] || fail "the unlocked sign-in gave '$got'"
  expect "token $(hex 'tok3n prompt')" "$dir" read
  expect "unlocked 1 locked 0" keys
  ;;
*) fail "unknown mode" ;;
esac
echo "token test $mode: ok"
