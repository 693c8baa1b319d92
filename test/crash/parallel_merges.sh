#!/bin/bash
# 32 writers at once, round after round: each releases the disc it reserved in the round before
# and reserves a new one, in one merge, as a vorl run reserving and releasing does. After every
# round the list must be exactly the kept discs and the 32 new ones. Runs inside vorl_ns.sh.
#   parallel_merges.sh RESDRV_WRITER [ROUNDS]
set -euo pipefail
writer=$1
rounds=${2:-20}
writers=32
list=/opt/ZOT/KVN-3/etc/.reserved_drives
printf '/dev/keep1\n/dev/keep2\n' >"$list"
failures=0
for round in $(seq 1 "$rounds"); do
    pids=()
    for i in $(seq 1 "$writers"); do
        "$writer" -r "/dev/r${round}w$i" -u "/dev/r$((round - 1))w$i" >"/tmp/writer$i.out" 2>&1 &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            failures=$((failures + 1))
            echo "FAIL: round $round: writer $((i + 1)) failed:" "$(cat "/tmp/writer$((i + 1)).out")" >&2
        fi
    done
    expected=$( (printf '/dev/keep1\n/dev/keep2\n'; for i in $(seq 1 "$writers"); do echo "/dev/r${round}w$i"; done) | sort)
    if [ "$(sort "$list")" != "$expected" ]; then
        failures=$((failures + 1))
        echo "FAIL: round $round: list differs:" >&2
        diff <(echo "$expected") <(sort "$list") >&2 || true
    fi
done
echo "$rounds rounds of $writers writers, $failures failures"
[ "$failures" = 0 ]
