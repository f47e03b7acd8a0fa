#!/usr/bin/env bash
# The Debian package as `make package` builds it (here into a temporary folder): lintian finds
# no error and no warning; the manual page is in it, compressed as Debian wants; the program is
# hardened and carries no compiler notes. Exits 77 (skipped) only when lintian is missing.
# Usage: package_lintian_test.sh BUILD
set -uo pipefail
build=$1
command -v lintian >/dev/null 2>&1 || {
  echo "SKIP: lintian is not installed (scripts/apt-packages.txt lists it: run scripts/bootstrap)"
  exit 77
}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
. "$(dirname "$0")/../support/checks.sh"

if ! (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
  cat "$out/cpack.log"; echo "FAIL: cpack could not build the package"; exit 1
fi
deb=$(ls "$out"/quillmote_*.deb)
dpkg-deb -x "$deb" "$out/root"

# Info tags are shown too, so that the log lists the ones that stay.
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>&1
rc=$?
cat "$out/lintian.log"
check "lintian reports no error and no warning" "[ $rc = 0 ] && ! grep -q '^[EW]: ' '$out/lintian.log'"
check "the manual page is in the package, gzip-compressed" \
  "gzip -t '$out/root/usr/share/man/man1/quillmote.1.gz' &&
   zcat '$out/root/usr/share/man/man1/quillmote.1.gz' | grep -q '^\.SH FILES'"
check "the program has no .comment section and binds now" \
  "! readelf -S -W '$out/root/usr/bin/quillmote' | grep -q ' \.comment ' &&
   readelf -d '$out/root/usr/bin/quillmote' | grep -q 'BIND_NOW'"
exit $fail
