# Benchmark: the CPU time of the watchdog as a whole (quickstop and every
# child it reaps: vorl -a, kvncdb) while host A holds 16 discs, over 30 s,
# next to the same quickstop whose check program is a dynamically linked
# program that does nothing (bench/noop_floor.cc bound over vorl in host A's
# namespace): the floor of a one-second check cycle. From quickstop's
# /proc/PID/stat (utime + stime + cutime + cstime, 100 ticks a second), as
# "LAB-BENCH watchdog-cpu what=W discs=16 seconds=S ticks=T percent=P" lines.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
[ -x /lab/bin/noop_floor ] && [ -s "$LAB_RUN/bench.devs" ] || {
    say "needs /lab/bin/noop_floor and the discs of bench/10-assert-scale"
    exit 77
}
WINDOW=30
list=$(registry_file A)

# CPU ticks quickstop and its reaped children have used so far.
qs_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$QS_PID/stat"; }

# Measures $WINDOW seconds of the running quickstop as $1.
measure() {
    local t0 c0 t1 c1
    sleep 2
    t0=$(uptime_s)
    c0=$(qs_ticks)
    sleep "$WINDOW"
    t1=$(uptime_s)
    c1=$(qs_ticks)
    qs_alive || { fail "$1: quickstop ended while measured"; return 1; }
    echo "LAB-BENCH watchdog-cpu what=$1 discs=16 seconds=$(elapsed "$t0" "$t1") ticks=$((c1 - c0))" \
        "percent=$(awk -v t="$((c1 - c0))" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", t / (b - a) }')"
    ok "$1 measured"
}

narrate "quickstop checking 16 held discs every second"
qs_start A || exit 1
head -n 16 "$LAB_RUN/bench.devs" >"$list"
measure vorl
qs_stop

narrate "the same quickstop with a check that does nothing"
in_host A mount --bind /lab/bin/noop_floor /opt/ZOT/KVN-3/bin/vorl || { fail "cannot bind the floor"; exit 1; }
qs_launch
qs_wait_running || { fail "quickstop did not start"; exit 1; }
measure floor
qs_stop
in_host A umount /opt/ZOT/KVN-3/bin/vorl
rm -f "$list"
