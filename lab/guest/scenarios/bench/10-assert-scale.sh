# Benchmark: one vorl -a over 1, 16, 64 and 256 discs that host A holds, and
# with one disc among them that stops answering (BUSY until the command
# times out), next to the floor: one static process that opens each disc,
# sends one READ RESERVATION through SG_IO and closes it (pr_floor), and the
# same with the nexus probe after it (pr_floor -p: the two commands the check
# sends a held disc). The discs sit behind a nexus of their own that only
# host A uses. Timed with
# lab_timeit (wall clock, inside the VM: TCG, so compare ratios, not the
# absolute figures). Results as "LAB-BENCH what discs=N runs=.. min=..
# median=.. max=.. ms status=S" lines. The runs with every disc held go round
# $ROUNDS times, each program in turn, so that a slow phase of the machine
# weighs on all of them; a "LAB-BENCH-BEST what discs=N rounds=R min=..
# median=.. cpu_min=.. ms" line then gives the least minimum and the median
# of the rounds' medians.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/extra-discs.sh
. /lab/lib/extra-discs.sh
[ -x /lab/bin/pr_floor ] && [ -x /lab/bin/lab_timeit ] || {
    say "the image has no /lab/bin/pr_floor or lab_timeit (the build's lab component)"
    exit 77
}
BENCH_MAX=${BENCH_MAX:-256}
REPEATS=21
ROUNDS=${BENCH_ROUNDS:-5}
times=$LAB_RUN/bench-times.txt
: >"$times"
tpg=$CFS/loopback/naa.50014051ab000c1/tpgt_1
list=$(registry_file A)

# Where the clock comes from: without a clock source the vDSO can read (tsc), every clock
# reading of a process is a system call, which the figures then include.
clocks=/sys/devices/system/clocksource/clocksource0
echo "LAB-BENCH clocksource current=$(cat "$clocks/current_clocksource")" \
    "available=\"$(cat "$clocks/available_clocksource")\""

mem_mb() { awk -v k="$1:" '$1 == k { printf "%d", $2 / 1024 }' /proc/meminfo; }
free0=$(mem_mb MemAvailable)

narrate "$BENCH_MAX discs behind host A's bench nexus"
t0=$(uptime_s)
mkdir -p "$tpg"
echo naa.50014051ab0f0c1 >"$tpg/nexus"
: >"$LAB_RUN/bench.devs"
i=0
while [ $i -lt "$BENCH_MAX" ]; do
    d=$(printf 'b%03d' $i)
    lab_make_backstore "$d" "" 1 || break
    blk=$(lab_export_lun "$tpg" "$d" $i) || break
    echo "/dev/$blk" >>"$LAB_RUN/bench.devs"
    i=$((i + 1))
done
t1=$(uptime_s)
made=$(wc -l <"$LAB_RUN/bench.devs")
say "    $made LUNs made in $(elapsed "$t0" "$t1") s; MemAvailable $free0 MB before, $(mem_mb MemAvailable) MB after"
echo "LAB-BENCH luns made=$made seconds=$(elapsed "$t0" "$t1") mem_before_mb=$free0 mem_after_mb=$(mem_mb MemAvailable)"
[ "$made" = "$BENCH_MAX" ] && ok "$made LUNs" || fail "only $made of $BENCH_MAX LUNs could be made"
devs=$(cat "$LAB_RUN/bench.devs")
for b in $devs; do
    lab_consume_ua "$b" >/dev/null
    host_mknod A "$b"
done

on_quiet A vorl -I
t0=$(uptime_s)
held=0
for b in $devs; do
    in_host A vorl "$b" PGR3_RESERVE >/dev/null 2>&1 && held=$((held + 1))
done
say "    host A reserved $held discs in $(elapsed "$t0" "$(uptime_s)") s"
[ "$held" = "$made" ] && ok "host A holds all $held discs" || fail "host A holds $held of $made discs"

# One timing line of lab_timeit ($3) for program $1 over $2 discs: shown, and kept for the
# summary.
emit() {
    echo "LAB-BENCH $1 discs=$2 $3"
    echo "$1 $2 $3" >>"$times"
}

# Times vorl -a and pr_floor over the first $1 discs (plus the disc $2 when
# given, checked first); $3 runs each.
# shellcheck disable=SC2086 # $devs is a list of device nodes, one argument each
bench_pair() {
    local n=$1 extra=$2 runs=$3 devs r
    devs=$(head -n "$n" "$LAB_RUN/bench.devs")
    [ -n "$extra" ] && devs="$devs $extra"
    printf '%s\n' $devs >"$list"
    # Each reserve also listed its disc as registered: the timed run checks exactly the discs
    # it holds, each once (a disc on both lists is checked for its reservation only).
    printf '%s\n' $devs >"$(registered_file A)"
    n=$(printf '%s\n' $devs | wc -l)
    r=$(in_host A /lab/bin/lab_timeit "$runs" vorl -a 2>/dev/null | tail -1)
    emit "assert${extra:+-hung}" "$n" "$r"
    # Other builds of vorl put into the image by hand (a staging root given to run-lab with
    # --stage), timed in the same boot: /lab/bin/vorl-* -a.
    for other in /lab/bin/vorl-*; do
        [ -x "$other" ] || continue
        r=$(in_host A /lab/bin/lab_timeit "$runs" "$other" -a 2>/dev/null | tail -1)
        emit "assert-${other#/lab/bin/vorl-}${extra:+-hung}" "$n" "$r"
    done
    r=$(in_host A /lab/bin/lab_timeit "$runs" /lab/bin/pr_floor $devs 2>/dev/null | tail -1)
    emit "floor${extra:+-hung}" "$n" "$r"
    r=$(in_host A /lab/bin/lab_timeit "$runs" /lab/bin/pr_floor -p $devs 2>/dev/null | tail -1)
    emit "floor-probe${extra:+-hung}" "$n" "$r"
}

narrate "vorl -a and the floor, all discs held, $ROUNDS rounds"
round=1
while [ "$round" -le "$ROUNDS" ]; do
    if [ -x /lab/bin/noop_floor ]; then
        r=$(in_host A /lab/bin/lab_timeit "$REPEATS" /lab/bin/noop_floor 2>/dev/null | tail -1)
        emit process-floor 0 "$r"
    fi
    for n in 1 16 64 256; do
        [ "$n" -le "$made" ] || continue
        bench_pair "$n" "" "$REPEATS"
    done
    round=$((round + 1))
done
# The least minimum of the rounds and the median of their medians, per program and disc count.
awk '
    function field(name,   i) {
        for (i = 3; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2)
        return ""
    }
    {
        k = $1 " " $2; n[k]++
        m = field("min") + 0; c = field("cpu_min") + 0
        if (n[k] == 1 || m < best[k]) best[k] = m
        if (n[k] == 1 || c < cpu[k]) cpu[k] = c
        med[k, n[k]] = field("median") + 0
    }
    END {
        for (k in n) {
            r = n[k]
            for (i = 1; i <= r; i++) for (j = i + 1; j <= r; j++)
                if (med[k, j] < med[k, i]) { t = med[k, i]; med[k, i] = med[k, j]; med[k, j] = t }
            mm = r % 2 ? med[k, (r + 1) / 2] : (med[k, r / 2] + med[k, r / 2 + 1]) / 2
            split(k, w, " ")
            printf "LAB-BENCH-BEST what=%s discs=%s rounds=%d min=%.1f median=%.1f cpu_min=%.1f ms\n", w[1], w[2], r, best[k], mm, cpu[k]
        }
    }' "$times" | sort -t= -k3,3n

narrate "one disc that answers BUSY until its commands time out"
lab_make_backstore hung busy 1
hung=/dev/$(lab_export_lun "$tpg" hung "$made") || { fail "no interlocked disc"; exit 1; }
for b in $devs; do
    lab_consume_ua "$b" >/dev/null
done
host_mknod A "$hung"
on_quiet A vorl "$hung" PGR3_RESERVE
[ "$RC" = 0 ] && ok "host A holds the interlocked disc" || fail "reserve of $hung: exit $RC"
sg_reset -d "$hung" >/dev/null 2>&1
for n in 15 255; do
    [ "$n" -le "$made" ] || continue
    bench_pair "$n" "$hung" 1
done
rm -f "$list" "$(registered_file A)"
