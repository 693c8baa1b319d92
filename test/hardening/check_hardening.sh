#!/bin/bash
# Checks with readelf that each program is a position-independent executable with full RELRO
# (BIND_NOW and a GNU_RELRO segment), a non-executable stack and stack protection, and, when
# FORTIFIED is 1, fortified libc calls in vorl (the others may make no call that can be checked).
#   check_hardening.sh FORTIFIED PROGRAM...
set -uo pipefail
fortified=$1
shift
failed=0
fail() {
    echo "FAIL: $1" >&2
    failed=1
}
for program in "$@"; do
    name=$(basename "$program")
    dynamic=$(readelf -d -W "$program") || { fail "$name: readelf -d failed"; continue; }
    segments=$(readelf -l -W "$program")
    symbols=$(readelf --dyn-syms -W "$program")
    grep -q 'Type:.*DYN' <(readelf -h "$program") || fail "$name: not a position-independent executable"
    grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "$name: no PIE flag"
    grep -qE '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
        fail "$name: no BIND_NOW (lazy binding)"
    grep -q 'GNU_RELRO' <<<"$segments" || fail "$name: no GNU_RELRO segment"
    grep -E 'GNU_STACK' <<<"$segments" | grep -q 'RWE' && fail "$name: executable stack"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name: no stack protector"
    if [ "$fortified" = 1 ] && [ "$name" = vorl ]; then
        grep -qE '__[a-z_]+_chk@' <<<"$symbols" || fail "$name: no fortified libc call"
    fi
    [ "$failed" = 0 ] && echo "$name: PIE, full RELRO, stack protector"
done
exit "$failed"
