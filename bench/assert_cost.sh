#!/bin/bash
# Instructions of one `vorl -a` in process over N software discs (bench/assert_cost.cc), counted
# by callgrind inside the run only, and the same less what the software unit spends answering
# (the kernel's share on a real disc): the assertion's own cost, and per disc between two counts.
#   bench/assert_cost.sh [BUILD_DIR] [N...]      (default: build, 1 16 64 256)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 16 64 256)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

echo "| discs | instructions | less the software unit |"
echo "|---:|---:|---:|"
for n in "${counts[@]}"; do
    # On one processor the run checks every disc in its main thread, the thread counted here (a
    # long list is otherwise shared with a helper per processor, whose share callgrind's toggle
    # would leave out).
    taskset -c 0 valgrind --tool=callgrind --toggle-collect='vorl::run_program(int, char**)' \
        --callgrind-out-file="$out" "$build/bench/assert_cost" "$n" >/dev/null 2>&1 || true
    total=$(callgrind_annotate "$out" 2>/dev/null |
        awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    unit=$(callgrind_annotate --inclusive=yes "$out" 2>/dev/null |
        grep 'vorl::soft_scsi::(anonymous namespace)::target_request(int, unsigned long, void\*)' |
        awk '{ gsub(",", "", $1); print $1 }' | sort -n | tail -1)
    printf "| %d | %d | %d |\n" "$n" "$total" "$((total - ${unit:-0}))"
done
