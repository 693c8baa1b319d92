#!/bin/bash
# End-to-end tests of the watchdog in a private mount namespace in which /proc and /run are fresh
# tmpfs mounts and /opt/ZOT/KVN-3 a tmpfs holding stub vorl, vorl-mp and kvncdb programs that log
# their calls. The installed program is run only to see it refuse the ordinary file named
# sysrq-trigger there; the other cases run the test build quickstop_e2e, whose trigger is the
# file /proc/qs-e2e-trigger and which records each reboot(2) in /proc/qs-e2e-reboots instead of
# making it. Needs root.
#
# usage: e2e.sh CASE QUICKSTOP QUICKSTOP_E2E KVNCDB
# Exit status 0 pass, 1 fail, 77 skipped (not root, or no mount namespaces).
# shellcheck disable=SC2016 # wait_for and behave take shell code, expanded only when it runs
set -u

CASE=$1
PREFIX=/opt/ZOT/KVN-3

fail() {
    echo "FAIL [$CASE]: $*" >&2
    exit 1
}

# --- Outside the namespace: copy the programs, start the inside, watch from the real /proc. ---
if [ "${QS_E2E_INSIDE:-}" != yes ]; then
    [ "$(id -u)" = 0 ] || { echo "SKIP: needs root" >&2; exit 77; }
    unshare --mount --propagation private true 2>/dev/null ||
        { echo "SKIP: no mount namespaces" >&2; exit 77; }
    # A sanitizer runtime reads its options and its own name from /proc, which is a plain tmpfs
    # in here; sanitized builds are covered by the unit tests instead.
    if grep -a -q -E '__asan_init|__ubsan_handle_' "$2" "$4"; then
        echo "SKIP: sanitizer build" >&2
        exit 77
    fi
    WORK=$(mktemp -d /tmp/quickstop_e2e.XXXXXX) || exit 1
    trap 'rm -rf "$WORK"' EXIT
    # The programs may live under /opt, which the inside hides.
    mkdir "$WORK/prog"
    cp "$2" "$WORK/prog/quickstop" && cp "$3" "$WORK/prog/quickstop_e2e" &&
        cp "$4" "$WORK/prog/kvncdb" || exit 1
    QS_E2E_INSIDE=yes QS_WORK=$WORK unshare --mount --propagation private bash "$0" "$CASE" &
    inside=$!
    if [ "$CASE" = no_leaks ]; then
        bash "$(dirname "$0")/e2e_watch.sh" "$WORK" || { kill "$inside"; wait "$inside"; exit 1; }
    fi
    wait "$inside"
    exit $?
fi

# --- Inside the namespace. ---
W=${QS_WORK:-}
QS_REAL=$W/prog/quickstop
QS=$W/prog/quickstop_e2e
NONCE=$(basename "$W")

setup_sandbox() {
    # Never mount over the machine's own /opt and /proc.
    { [ -n "${W:-}" ] && [ -d "$W" ]; } || fail "no work directory"
    # This shell must have been started by unshare straight from the outside part, and so sit
    # in a mount namespace other than its parent's.
    local mine parents
    mine=$(readlink /proc/self/ns/mnt)
    parents=$(readlink /proc/$PPID/ns/mnt)
    { [ -n "$mine" ] && [ -n "$parents" ] && [ "$mine" != "$parents" ]; } ||
        fail "not in a private mount namespace"
    mount -t tmpfs -o mode=755 qs-e2e-opt /opt || fail "cannot mount /opt"
    mkdir -p $PREFIX || fail "mkdir $PREFIX"
    mount -t tmpfs -o mode=755 qs-e2e-kvn3 $PREFIX || fail "cannot mount $PREFIX"
    mkdir $PREFIX/bin
    echo "$NONCE" > $PREFIX/.e2e_nonce
    # The once-per-boot flag goes under /run.
    mount -t tmpfs -o mode=755 qs-e2e-run /run || fail "cannot mount /run"
    echo "$NONCE" > /run/.e2e_nonce
    # Last, as nothing below needs the real /proc.
    mount -t tmpfs -o mode=755 qs-e2e-proc /proc || fail "cannot mount /proc"
    echo "$NONCE" > /proc/.e2e_nonce
    : > /proc/sysrq-trigger
    : > /proc/qs-e2e-trigger
    : > /proc/qs-e2e-kmsg
    # The boot id the once-per-boot mark records; start_watchdog gives each start a new one.
    mkdir -p /proc/sys/kernel/random
}

# Refuses to go on unless /proc and the installation are the tmpfs made above: the real kernel
# trigger must never be written.
verify_sandbox() {
    [ "$(stat -f -c %T /proc)" = tmpfs ] || fail "/proc is not a tmpfs"
    [ "$(cat /proc/.e2e_nonce 2>/dev/null)" = "$NONCE" ] || fail "/proc is not this test's tmpfs"
    { [ -f /proc/qs-e2e-trigger ] && [ ! -L /proc/qs-e2e-trigger ]; } ||
        fail "/proc/qs-e2e-trigger is not a regular file"
    [ "$(stat -f -c %T /run)" = tmpfs ] || fail "/run is not a tmpfs"
    [ "$(cat /run/.e2e_nonce 2>/dev/null)" = "$NONCE" ] || fail "/run is not this test's tmpfs"
    [ "$(stat -f -c %T $PREFIX)" = tmpfs ] || fail "$PREFIX is not a tmpfs"
    [ "$(cat $PREFIX/.e2e_nonce 2>/dev/null)" = "$NONCE" ] || fail "$PREFIX is not this test's tmpfs"
}

# A stub program: logs "NAME ARGS" to $W/calls and its start and end times to $W/times, then
# runs the behaviour file $W/behaviour/NAME (shell code) if there is one, else exits 0.
make_stub() {
    cat > "$PREFIX/bin/$1" <<STUB
#!/bin/sh
echo "\${0##*/} \$*" >> $W/calls
echo "\$\$" >> $W/pids
echo "\$PPID" > $W/parent.pid
echo "\$(date +%s.%N) start \${0##*/} \$*" >> $W/times
[ -f $W/behaviour/\${0##*/} ] && . $W/behaviour/\${0##*/}
echo "\$(date +%s.%N) end \${0##*/} \$*" >> $W/times
exit 0
STUB
    chmod 755 "$PREFIX/bin/$1"
}

# Sets the behaviour of stub NAME to the shell code TEXT.
behave() {
    printf '%s\n' "$2" > "$W/behaviour/$1"
}

setup_stubs() {
    mkdir -p "$W/behaviour" "$W/pathbin"
    for p in vorl vorl-mp kvncdb; do make_stub $p; done
    # Unset keys: kvncdb exits 1 with no output.
    behave kvncdb 'exit 1'
    # The directory command is found through PATH; this one logs and hands over.
    cat > "$W/pathbin/mkdir" <<STUB
#!/bin/sh
echo "mkdir \$*" >> $W/calls
exec /bin/mkdir "\$@"
STUB
    chmod 755 "$W/pathbin/mkdir"
    export PATH="$W/pathbin:$PATH"
}

QS_PID=
# Starts the watchdog (the test build unless another program is given) as after a boot: without
# the once-per-boot flag, with a new boot id. start_watchdog_again keeps both, as a restart
# within the boot does.
start_watchdog() {
    rm -rf /run/quickstop
    echo "$(date +%s%N)-$RANDOM" > /proc/sys/kernel/random/boot_id
    start_watchdog_again "$@"
}
start_watchdog_again() {
    verify_sandbox
    rm -f "$W/calls" "$W/times" "$W/stderr" "$W/exit"
    "${1:-$QS}" 2> "$W/stderr" &
    QS_PID=$!
    echo $QS_PID > "$W/qs.pid"
}

stop_watchdog() {
    if [ -n "$QS_PID" ] && kill -0 $QS_PID 2>/dev/null; then
        # Under strace the watchdog is the tracer's child; it is the parent of the stubs.
        [ -s "$W/parent.pid" ] && kill "$(cat "$W/parent.pid")" 2>/dev/null
        kill $QS_PID 2>/dev/null
        wait $QS_PID 2>/dev/null
    fi
    rm -f "$W/parent.pid"
    QS_PID=
}

# Kills the stubs left running by a killed watchdog (they have process groups of their own).
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    stop_watchdog
    if [ -f "$W/pids" ]; then
        while read -r pid; do kill -KILL "$pid" 2>/dev/null; done < "$W/pids"
    fi
}
trap cleanup EXIT

# Waits up to SECONDS for the shell condition CODE.
wait_for() {
    local limit=$(( $1 * 10 )) i=0
    while ! eval "$2"; do
        i=$((i + 1))
        [ $i -ge $limit ] && return 1
        sleep 0.1
    done
}

count_calls() {
    local n
    n=$(grep -c -x -- "$1" "$W/calls" 2>/dev/null)
    echo "${n:-0}"
}
trigger() { cat /proc/qs-e2e-trigger; }
reboots() { grep -c -x reboot /proc/qs-e2e-reboots 2>/dev/null || echo 0; }

setup_sandbox
verify_sandbox
setup_stubs

case $CASE in
query_choice)
    # The check query decides the check program: case-insensitive "true" after exit status 0.
    for row in 'echo TRUE|vorl-mp' 'echo "value is True"|vorl-mp' 'echo false|vorl' \
               'exit 0|vorl' 'echo true; exit 3|vorl' 'echo; echo tRuE|vorl-mp'; do
        query=${row%|*} want=${row##*|}
        behave kvncdb "if [ \"\$2\" = prop_linux_mpath_enabled ]; then $query; exit 0; fi; exit 1"
        start_watchdog
        wait_for 10 '[ "$(count_calls "$want -a")" -ge 1 ]' ||
            fail "query '$query': no '$want -a' run; calls: $(cat "$W/calls")"
        stop_watchdog
        [ "$(grep -c -- ' -a$' "$W/calls")" = "$(count_calls "$want -a")" ] ||
            fail "query '$query': other check program run: $(cat "$W/calls")"
        grep -q -x 'vorl -I' "$W/calls" || fail "query '$query': initialisation not with vorl"
    done
    [ -z "$(trigger)" ] || fail "trigger written"
    ;;
split_choice)
    # Initialisation with one program, checks with the other, in both directions.
    for row in 'linux_mpath_enabled|vorl-mp|vorl' 'prop_linux_mpath_enabled|vorl|vorl-mp'; do
        IFS='|' read -r key init check <<< "$row"
        behave kvncdb "[ \"\$2\" = $key ] && echo true; exit 0"
        rm -rf "${PREFIX:?}/etc"
        start_watchdog
        wait_for 10 '[ "$(count_calls "$check -a")" -ge 2 ]' || fail "no checks: $(cat "$W/calls")"
        stop_watchdog
        expected="mkdir -p $PREFIX/etc
kvncdb read linux_mpath_enabled
$init -I
kvncdb read prop_linux_mpath_enabled
$check -a
$check -a"
        [ "$(head -n 6 "$W/calls")" = "$expected" ] ||
            fail "calls for $key: $(cat "$W/calls")"
        [ -d $PREFIX/etc ] || fail "configuration directory not made"
        [ ! -s "$W/stderr" ] || fail "output in normal operation: $(cat "$W/stderr")"
    done
    [ -z "$(trigger)" ] || fail "trigger written"
    ;;
missing_check)
    # No check program: the list goes, "b" is written and reboot(2) requested twice per cycle,
    # and the checks go on.
    mkdir -p $PREFIX/etc
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    rm $PREFIX/bin/vorl
    start_watchdog
    wait_for 20 '[ "$(reboots)" -ge 2 ]' || fail "no reboot requested"
    [ ! -e $PREFIX/etc/.reserved_drives ] || fail "reserved-drives file not removed"
    [ "$(trigger)" = bb ] || fail "trigger holds '$(trigger)' after one cycle"
    wait_for 20 '[ "$(reboots)" -ge 4 ]' || fail "checks did not go on"
    kill -0 $QS_PID || fail "watchdog ended"
    stop_watchdog
    ;;
trigger_refused)
    # The installed program accepts only the kernel's trigger: an ordinary file, or none, and it
    # refuses to start before it runs anything.
    for row in "regular|/proc/sysrq-trigger is not the kernel's reboot trigger (not on procfs); not started" \
               "missing|cannot open the reboot trigger /proc/sysrq-trigger: No such file or directory; not started"; do
        what=${row%%|*} line=${row#*|}
        [ "$what" = missing ] && rm /proc/sysrq-trigger
        start_watchdog "$QS_REAL"
        wait_for 10 '! kill -0 $QS_PID 2>/dev/null' || fail "$what: watchdog still running"
        wait $QS_PID
        status=$?
        QS_PID=
        [ $status = 2 ] || fail "$what: exit status $status"
        { grep -q -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$W/stderr" &&
            [ "$(cut -d' ' -f3- "$W/stderr")" = "quickstop: $line" ]; } ||
            fail "$what: stderr: $(cat "$W/stderr")"
        [ "$(wc -l < "$W/stderr")" = 1 ] || fail "$what: more than one line: $(cat "$W/stderr")"
        [ ! -e "$W/calls" ] || fail "$what: programs run: $(cat "$W/calls")"
    done
    [ ! -e /proc/sysrq-trigger ] || fail "the missing trigger was created"
    ;;
marker_exit)
    # A failed check with the marker present: one time-stamped line and exit status 1.
    mkdir -p $PREFIX/etc
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    : > $PREFIX/etc/.do_not_panic
    behave vorl '[ "$1" = -a ] && exit 1'
    start_watchdog
    wait_for 15 '! kill -0 $QS_PID 2>/dev/null' || fail "watchdog still running"
    wait $QS_PID
    status=$?
    QS_PID=
    [ $status = 1 ] || fail "exit status $status"
    grep -q -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Should have panicked!$' \
        "$W/stderr" || fail "stderr: $(cat "$W/stderr")"
    [ "$(wc -l < "$W/stderr")" = 1 ] || fail "stderr has more than one line: $(cat "$W/stderr")"
    [ "$(cat $PREFIX/etc/.reserved_drives)" = /dev/sda ] || fail "reserved-drives file touched"
    [ -z "$(trigger)" ] || fail "trigger written"
    ;;
check_signal)
    # A check ended by a signal is a failure. The node does not reset here (the test build only
    # records reboot(2)): no check runs any more, as the list is gone and would pass; the action
    # is repeated every cycle, also by a restart within the boot.
    mkdir -p $PREFIX/etc
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    behave vorl '[ "$1" = -a ] && kill -KILL $$'
    start_watchdog
    wait_for 10 '[ -n "$(trigger)" ]' || fail "trigger not written"
    [ ! -e $PREFIX/etc/.reserved_drives ] || fail "reserved-drives file not removed"
    wait_for 15 '[ "$(trigger)" = bb ]' || fail "action not repeated: trigger holds '$(trigger)'"
    [ "$(count_calls "vorl -a")" = 1 ] || fail "checks went on: $(cat "$W/calls")"
    kill -0 $QS_PID || fail "watchdog ended"
    [ -f /run/quickstop/failed ] || fail "no failed flag"
    # The reason went to the kernel log before each "b": what the check saw, and the reset.
    grep -q -x "<2>quickstop: RESET: check $PREFIX/bin/vorl -a was killed by signal 9 (Killed); resetting this node now" \
        /proc/qs-e2e-kmsg || fail "kernel log: $(cat /proc/qs-e2e-kmsg)"
    kill -KILL $QS_PID
    wait $QS_PID 2>/dev/null
    : > /proc/qs-e2e-trigger
    start_watchdog_again
    wait_for 10 '[ -n "$(trigger)" ]' || fail "restart did not repeat the action"
    stop_watchdog
    [ ! -e "$W/calls" ] || fail "restart ran programs: $(cat "$W/calls")"
    grep -q 'a failure action ran earlier in this boot' "$W/stderr" || fail "stderr: $(cat "$W/stderr")"
    # The restart repeats the reason the flag recorded.
    grep -q "^<2>quickstop: RESET: failure action repeated, the node did not reset after: check $PREFIX/bin/vorl -a was killed by signal 9" \
        /proc/qs-e2e-kmsg || fail "kernel log after the restart: $(cat /proc/qs-e2e-kmsg)"
    ;;
journal_priorities)
    # Under the service manager (standard error is the stream JOURNAL_STREAM names) every line
    # carries its priority; interactive use (the other cases) gets none.
    mkdir -p $PREFIX/etc
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    echo quickstop_hw_watchdog_timeout=abc > $PREFIX/etc/kvncdb.conf
    behave vorl '[ "$1" = -a ] && exit 1'
    : > "$W/stderr"
    verify_sandbox
    rm -rf /run/quickstop
    # shellcheck disable=SC2094 # stat reads the inode of the file the watchdog appends to
    JOURNAL_STREAM=$(stat -c '%d:%i' "$W/stderr") "$QS" 2>> "$W/stderr" &
    QS_PID=$!
    echo $QS_PID > "$W/qs.pid"
    wait_for 10 '[ -n "$(trigger)" ]' || fail "trigger not written"
    wait_for 10 'grep -q "the node did not reset" "$W/stderr"' || fail "stderr: $(cat "$W/stderr")"
    stop_watchdog
    grep -q -E '^<3>[0-9/]{10} [0-9:]{8} quickstop: quickstop_hw_watchdog_timeout is not a number' "$W/stderr" ||
        fail "no error line: $(cat "$W/stderr")"
    grep -q -E '^<2>[0-9/]{10} [0-9:]{8} quickstop: RESET: check .* exited with status 1$' "$W/stderr" ||
        fail "no critical reason line: $(cat "$W/stderr")"
    ! grep -q -v -E '^<[0-7]>' "$W/stderr" || fail "a line without priority: $(cat "$W/stderr")"
    ;;
dry_run)
    # quickstop --check: one cycle as the watchdog runs it, without any of its actions.
    mkdir -p $PREFIX/etc
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    rm -rf /run/quickstop
    verify_sandbox
    "$QS" --check > "$W/out" 2> "$W/stderr"; rc=$?
    [ $rc = 0 ] || fail "passing check: status $rc: $(cat "$W/out")"
    grep -q -x 'verdict: all well; the watchdog would go on watching' "$W/out" || fail "out: $(cat "$W/out")"
    behave vorl '[ "$1" = -a ] && { echo "*** RESERVATION GONE: device [/dev/sda] has no reservation holder"; exit 1; }'
    "$QS" --check > "$W/out" 2> "$W/stderr"; rc=$?
    [ $rc = 1 ] || fail "failing check: status $rc: $(cat "$W/out")"
    grep -q "^verdict: the watchdog would have reset this node: check $PREFIX/bin/vorl -a exited with status 1: RESERVATION GONE" "$W/out" ||
        fail "out: $(cat "$W/out")"
    [ "$(grep -c -- ' -I' "$W/calls")" = 0 ] || fail "-I run: $(cat "$W/calls")"
    { [ -z "$(trigger)" ] && [ ! -s /proc/qs-e2e-kmsg ]; } || fail "trigger or kernel log written"
    [ "$(cat $PREFIX/etc/.reserved_drives)" = /dev/sda ] || fail "list touched"
    { [ ! -e /run/quickstop ] && [ ! -e $PREFIX/etc/.quickstop_boot ]; } || fail "records made"
    ;;
hanging_check)
    # The store's budget of 1 s plus the test build's margin of 1 s: the hanging check is killed
    # and the node reboots.
    mkdir -p $PREFIX/etc
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    echo assert_budget_ms=1000 > $PREFIX/etc/kvncdb.conf
    behave vorl '[ "$1" = -a ] && { echo $$ > '"$W"'/hung.pid; exec sleep 1000; }'
    start_watchdog
    wait_for 20 '[ -n "$(trigger)" ]' || fail "trigger not written"
    [ ! -e $PREFIX/etc/.reserved_drives ] || fail "reserved-drives file not removed"
    hung=$(cat "$W/hung.pid")
    # Killed, and reaped by the watchdog (a zombie would still answer kill -0).
    wait_for 10 '! kill -0 $hung 2>/dev/null' || fail "hanging check $hung still there"
    grep -q "end vorl -a" "$W/times" && fail "the check was not killed"
    kill -0 $QS_PID || fail "watchdog ended"
    # With the marker present the same failure ends the watchdog with status 1.
    stop_watchdog
    : > /proc/qs-e2e-trigger
    : > $PREFIX/etc/.do_not_panic
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    start_watchdog
    wait_for 20 '! kill -0 $QS_PID 2>/dev/null' || fail "watchdog did not end"
    wait $QS_PID
    status=$?
    QS_PID=
    [ $status = 1 ] || fail "exit status $status with the marker"
    grep -q 'Should have panicked!$' "$W/stderr" || fail "stderr: $(cat "$W/stderr")"
    [ -z "$(trigger)" ] || fail "trigger written with the marker"
    ;;
reboot_fallback)
    # The trigger takes "b" and nothing happens: two seconds later reboot(2) is requested.
    mkdir -p $PREFIX/etc
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    behave vorl '[ "$1" = -a ] && exit 1'
    start_watchdog
    wait_for 10 '[ -n "$(trigger)" ]' || fail "trigger not written"
    written=$(date +%s.%N)
    [ "$(reboots)" = 0 ] || fail "reboot(2) requested with the trigger write"
    wait_for 10 '[ "$(reboots)" -ge 1 ]' || fail "no reboot(2) after the trigger"
    requested=$(date +%s.%N)
    stop_watchdog
    awk -v a="$written" -v b="$requested" 'BEGIN { d = b - a; exit !(d > 1.5 && d < 4.0) }' ||
        fail "reboot(2) came $(awk -v a="$written" -v b="$requested" 'BEGIN { print b - a }') s after the trigger"
    ;;
restart_keeps_list)
    # The key is initialised once per boot: a watchdog started again (after a kill) keeps the
    # list and goes straight to checking it.
    mkdir -p $PREFIX/etc
    behave vorl '[ "$1" = -I ] && rm -f '$PREFIX'/etc/.reserved_drives; exit 0'
    start_watchdog
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 1 ]' || fail "no checks: $(cat "$W/calls")"
    [ "$(count_calls "vorl -I")" = 1 ] || fail "first start did not initialise: $(cat "$W/calls")"
    [ -f /run/quickstop/initialised ] || fail "no once-per-boot flag"
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    kill -KILL $QS_PID
    wait $QS_PID 2>/dev/null
    start_watchdog_again
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 2 ]' || fail "no checks after the restart: $(cat "$W/calls")"
    stop_watchdog
    [ "$(count_calls "vorl -I")" = 0 ] || fail "restart initialised again: $(cat "$W/calls")"
    [ "$(cat $PREFIX/etc/.reserved_drives)" = /dev/sda ] || fail "list lost in the restart"
    # The flag under /run lost (or never made): the mark beside the list still holds this boot.
    [ "$(cat $PREFIX/etc/.quickstop_boot)" = "$(cat /proc/sys/kernel/random/boot_id)" ] ||
        fail "boot mark: $(cat $PREFIX/etc/.quickstop_boot)"
    rm -rf /run/quickstop
    start_watchdog_again
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 1 ]' || fail "no checks after the restart: $(cat "$W/calls")"
    stop_watchdog
    [ "$(count_calls "vorl -I")" = 0 ] || fail "restart without the flag initialised: $(cat "$W/calls")"
    [ "$(cat $PREFIX/etc/.reserved_drives)" = /dev/sda ] || fail "list lost without the flag"
    # /run cannot take the flag at the first start of a boot: the mark alone records it.
    echo 0d5e6f70-0000-4000-8000-000000000000 > /proc/sys/kernel/random/boot_id
    rm -rf /run/quickstop
    : > /run/quickstop
    start_watchdog_again
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 1 ]' || fail "no checks: $(cat "$W/calls")"
    stop_watchdog
    [ "$(count_calls "vorl -I")" = 1 ] || fail "new boot did not initialise: $(cat "$W/calls")"
    grep -q "alone records the initialisation of this boot" "$W/stderr" || fail "stderr: $(cat "$W/stderr")"
    echo /dev/sda > $PREFIX/etc/.reserved_drives
    start_watchdog_again
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 1 ]' || fail "no checks: $(cat "$W/calls")"
    stop_watchdog
    rm -f /run/quickstop
    [ "$(count_calls "vorl -I")" = 0 ] || fail "second start of the boot initialised: $(cat "$W/calls")"
    [ "$(cat $PREFIX/etc/.reserved_drives)" = /dev/sda ] || fail "list lost"
    [ -z "$(trigger)" ] || fail "trigger written"
    ;;
pause_between_runs)
    # Each check starts one second after the previous one ended, not on a fixed beat.
    behave vorl '[ "$1" = -a ] && sleep 0.3'
    start_watchdog
    wait_for 20 '[ "$(grep -c "end vorl -a" "$W/times" 2>/dev/null)" -ge 4 ]' || fail "too few checks"
    stop_watchdog
    grep ' vorl -a$' "$W/times" | awk '
        $2 == "start" && have_end { gap = $1 - end; if (gap < 1.0 || gap > 5.0) bad = bad " " gap }
        $2 == "start" { if (have_start && $1 - start < 1.3) bad = bad " period " ($1 - start); start = $1; have_start = 1 }
        $2 == "end" { end = $1; have_end = 1 }
        END { if (bad != "") { print "gaps:" bad; exit 1 } }' || fail "pause not kept: $(cat "$W/times")"
    ;;
no_leaks)
    # Good checks, then a hanging check killed at its limit, then the failure action repeated
    # cycle after cycle (the test build does not reset), while e2e_watch.sh samples the
    # watchdog's descriptors and children from outside.
    mkdir -p $PREFIX/etc
    behave vorl '[ "$1" = -a ] || exit 0
n=$(grep -c "vorl -a" '"$W"'/calls)
[ "$n" -ge 4 ] && exec sleep 1000
sleep 0.1'
    echo assert_budget_ms=1000 > $PREFIX/etc/kvncdb.conf
    start_watchdog
    wait_for 100 '[ -e "$W/stop" ]' || fail "watcher did not finish"
    kill -0 $QS_PID || fail "watchdog ended"
    stop_watchdog
    ;;
real_kvncdb)
    # The configuration tool itself: its answers steer the watchdog.
    cp "$W/prog/kvncdb" $PREFIX/bin/kvncdb
    K=$PREFIX/bin/kvncdb
    out=$($K read prop_linux_mpath_enabled); rc=$?
    { [ $rc = 1 ] && [ -z "$out" ]; } || fail "unset key: status $rc, output '$out'"
    $K write prop_linux_mpath_enabled True || fail "write"
    [ "$($K read prop_linux_mpath_enabled)" = True ] || fail "read back"
    $K write 'bad=key' x 2> /dev/null; [ $? = 2 ] || fail "invalid key accepted"
    $K write prop_linux_mpath_enabled "$(printf 'a\nb')" 2> /dev/null; [ $? = 2 ] || fail "line break accepted"
    $K read 2> /dev/null; [ $? = 2 ] || fail "usage error not reported"
    # A number its reader would not take is refused, with the reason.
    msg=$($K write assert_budget_ms 10s 2>&1); [ $? = 2 ] || fail "budget 10s accepted"
    [ "$msg" = "kvncdb: invalid value '10s': assert_budget_ms takes a decimal number from 1 to 86400000 (digits only)" ] ||
        fail "message: $msg"
    $K write assert_budget_ms 86400001 2> /dev/null; [ $? = 2 ] || fail "budget beyond a day accepted"
    $K write quickstop_hw_watchdog_timeout 70000 2> /dev/null; [ $? = 2 ] || fail "hw timeout accepted"
    [ "$(cat $PREFIX/etc/kvncdb.conf)" = "prop_linux_mpath_enabled=True" ] || fail "store: $(cat $PREFIX/etc/kvncdb.conf)"
    start_watchdog
    wait_for 10 '[ "$(count_calls "vorl-mp -a")" -ge 1 ]' || fail "no vorl-mp check: $(cat "$W/calls")"
    stop_watchdog
    grep -q -x 'vorl -I' "$W/calls" || fail "initialisation not with vorl: $(cat "$W/calls")"
    ;;
*)
    fail "unknown case"
    ;;
esac
echo "PASS [$CASE]"
exit 0
