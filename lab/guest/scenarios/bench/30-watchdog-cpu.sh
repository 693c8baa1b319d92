# Benchmark: the CPU time of the watchdog as a whole (quickstop and every
# child it reaps: vorl -a, kvncdb) while host A holds 16 discs, next to the
# same quickstop whose check program is a dynamically linked program that
# does nothing (bench/noop_floor.cc bound over vorl in host A's namespace):
# the floor of a one-second check cycle. Other builds put into the image as
# /lab/bin/vorl-NAME are bound over vorl in turn as well. One quickstop runs
# throughout; the programs take turns, window after window, for $ROUNDS
# rounds, so that a slow phase of the machine weighs on every one of them.
# From the CPU time of a control group that holds quickstop (cgroup2
# cpu.stat usage_usec, microseconds; it keeps what reaped children used), and
# from quickstop's /proc/PID/stat (utime + stime + cutime + cstime, 100 ticks
# a second: a window holds only a few dozen, the figure that is used when the
# kernel has no cgroup2), as "LAB-BENCH watchdog-cpu what=W discs=16
# seconds=S ticks=T usec=U percent=P" lines, one a window, and a "LAB-BENCH
# watchdog-cpu-median what=W windows=N percent=P least=L" line for each
# program.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
[ -x /lab/bin/noop_floor ] && [ -s "$LAB_RUN/bench.devs" ] || {
    say "needs /lab/bin/noop_floor and the discs of bench/10-assert-scale"
    exit 77
}
WINDOW=15
ROUNDS=5
VORL=/opt/ZOT/KVN-3/bin/vorl
list=$(registry_file A)
results=$LAB_RUN/watchdog-cpu.txt
: >"$results"

# CPU ticks quickstop and its reaped children have used so far.
qs_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$QS_PID/stat"; }

# A control group of quickstop's own (its children inherit it); empty without cgroup2.
CG=''
cg_make() {
    local root=/sys/fs/cgroup
    grep -qw cgroup2 /proc/filesystems || return 0
    [ -e "$root/cgroup.procs" ] || mount -t cgroup2 none "$root" 2>/dev/null || return 0
    mkdir -p "$root/qsbench" && echo "$QS_PID" >"$root/qsbench/cgroup.procs" || return 0
    CG=$root/qsbench
}
# Microseconds of CPU the group has used so far (0 without one).
cg_usec() {
    if [ -n "$CG" ]; then awk '$1 == "usage_usec" { print $2 }' "$CG/cpu.stat"; else echo 0; fi
}

# Measures $WINDOW seconds of the running quickstop as $1.
measure() {
    local t0 c0 u0 t1 c1 u1 percent
    sleep 2
    t0=$(uptime_s)
    c0=$(qs_ticks)
    u0=$(cg_usec)
    sleep "$WINDOW"
    t1=$(uptime_s)
    c1=$(qs_ticks)
    u1=$(cg_usec)
    qs_alive || { fail "$1: quickstop ended while measured"; return 1; }
    if [ -n "$CG" ]; then
        percent=$(awk -v u="$((u1 - u0))" -v a="$t0" -v b="$t1" \
            'BEGIN { printf "%.2f", u / 10000 / (b - a) }')
    else
        percent=$(awk -v t="$((c1 - c0))" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", t / (b - a) }')
    fi
    echo "LAB-BENCH watchdog-cpu what=$1 discs=16 seconds=$(elapsed "$t0" "$t1") ticks=$((c1 - c0))" \
        "usec=$((u1 - u0)) percent=$percent"
    echo "$1 $percent" >>"$results"
}

# Measures the check program $2 (bound over vorl; none: vorl itself) as $1.
measure_bound() {
    if [ "$2" != none ]; then
        in_host A mount --bind "$2" "$VORL" || { fail "cannot bind $2 over vorl"; return 1; }
    fi
    measure "$1" || return 1
    # Lazily: the program may be running just now, and keeps the one it started with.
    if [ "$2" != none ]; then
        in_host A umount -l "$VORL" || { fail "cannot unbind $2"; return 1; }
    fi
}

narrate "quickstop checking 16 held discs every second: vorl, the floor and other builds in turn"
qs_start A || exit 1
cg_make
[ -n "$CG" ] || say "no cgroup2: CPU time from quickstop's ticks"
head -n 16 "$LAB_RUN/bench.devs" >"$list"
round=1
while [ $round -le "$ROUNDS" ]; do
    measure_bound vorl none || break
    measure_bound floor /lab/bin/noop_floor || break
    for other in /lab/bin/vorl-*; do
        [ -x "$other" ] || continue
        measure_bound "${other#/lab/bin/}" "$other" || break 2
    done
    round=$((round + 1))
done
qs_stop
[ -z "$CG" ] || rmdir "$CG" 2>/dev/null
rm -f "$list"
ok "watchdog windows measured"
# The median and the least window of each program (the guest charges the time the host takes its
# virtual processor away to whatever runs: the least window is the least disturbed).
sort -k1,1 -k2,2n "$results" | awk '
    { v[$1, ++n[$1]] = $2 }
    END {
        for (w in n) {
            k = n[w]
            m = k % 2 ? v[w, (k + 1) / 2] : (v[w, k / 2] + v[w, k / 2 + 1]) / 2
            printf "LAB-BENCH watchdog-cpu-median what=%s windows=%d percent=%.2f least=%.2f\n", w, k, m, v[w, 1]
        }
    }'
