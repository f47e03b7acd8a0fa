# The checks of the shell test scripts, sourced by them: `check WHAT CONDITION` evaluates
# CONDITION and prints "ok: WHAT" or "FAIL: WHAT"; the script ends with `exit $fail`.
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }
