# shellcheck shell=bash
# Helpers for end-to-end tests that run inside vorl_ns.sh.
# Output lines are normalised so they can be compared exactly: the log prefix
# "[Www Mmm dd hh:mm:ss] VORL(pid): " becomes "LOG: ", a debug prefix becomes "DEBUG: ".

VORL=/opt/ZOT/KVN-3/bin/vorl
passed=0
failed=0

normalise() {
    sed -E -e 's/^\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\] VORL\([0-9]+\): /LOG: /' \
        -e 's/^\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]+\] DEBUG .{20}->.{20}:.{4}: /DEBUG: /'
}

# run ARGS...: runs vorl; sets $rc, $out (normalised stdout), $err (stderr).
# shellcheck disable=SC2034 # rc, out and err are read by the tests that source this file
run() {
    local raw_out raw_err
    raw_out=$(mktemp) raw_err=$(mktemp)
    set +e
    "$VORL" "$@" >"$raw_out" 2>"$raw_err"
    rc=$?
    set -e
    out=$(normalise <"$raw_out")
    err=$(cat "$raw_err")
    rm -f "$raw_out" "$raw_err"
}

pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAIL: $1" >&2
    [ -n "${2-}" ] && printf '%s\n' "$2" | sed 's/^/    /' >&2
    return 0
}

# expect_rc NAME CODE
expect_rc() {
    if [ "$rc" -eq "$2" ]; then pass; else fail "$1: exit code $rc, expected $2" "$out"; fi
}

# expect_line NAME LINE: stdout holds LINE exactly.
expect_line() {
    if grep -qxF -- "$2" <<<"$out"; then pass; else fail "$1: missing line [$2]" "$out"; fi
}

# expect_no_line_matching NAME REGEX
expect_no_line_matching() {
    if grep -qE -- "$2" <<<"$out"; then fail "$1: unexpected line matching [$2]" "$out"; else pass; fi
}

# expect_eq NAME ACTUAL EXPECTED
expect_eq() {
    if [ "$2" == "$3" ]; then pass; else fail "$1: got [$2], expected [$3]"; fi
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
