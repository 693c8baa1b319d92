# shellcheck shell=bash
# The checks: a missing check program, a check ended by a signal, a hanging check, the pause
# between runs.
# Sourced by e2e.sh inside the namespace; each case_NAME runs the case NAME.
# The conditions given to wait_for and the behaviours given to the stubs are shell code run
# later, single-quoted by design; "A && B || fail" fails when either A or B does, as meant.
# shellcheck disable=SC2016,SC2015

case_missing_check() {
    # No check program: the list goes, "b" is written and reboot(2) requested twice per cycle,
    # and the checks go on.
    mkdir -p "$PREFIX"/etc
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
    rm "$PREFIX"/bin/vorl
    start_watchdog
    wait_for 20 '[ "$(reboots)" -ge 2 ]' || fail "no reboot requested"
    [ ! -e "$PREFIX"/etc/.reserved_drives ] || fail "reserved-drives file not removed"
    wait_for 20 '[ "$(reboots)" -ge 4 ]' || fail "checks did not go on"
    kill -0 "$QS_PID" || fail "watchdog ended"
    # A stop waits until an action under way is over: each action wrote "b", then asked for
    # reboot(2). (The two actions of the first cycle are counted by the unit tests, which do not
    # depend on when this shell looks.)
    stop_watchdog
    [ "$(trigger)" = "$(printf 'b%.0s' $(seq "$(reboots)"))" ] ||
        fail "trigger holds '$(trigger)' after $(reboots) reboot(2) requests"
}

case_check_signal() {
    # A check ended by a signal is a failure. The node does not reset here (the test build only
    # records reboot(2)): no check runs any more, as the list is gone and would pass; the action
    # is repeated every cycle, also by a restart within the boot.
    mkdir -p "$PREFIX"/etc
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
    behave vorl '[ "$1" = -a ] && kill -KILL $$'
    start_watchdog
    wait_for 10 '[ -n "$(trigger)" ]' || fail "trigger not written"
    [ ! -e "$PREFIX"/etc/.reserved_drives ] || fail "reserved-drives file not removed"
    wait_for 15 '[ "$(trigger)" = bb ]' || fail "action not repeated: trigger holds '$(trigger)'"
    [ "$(count_calls "vorl -a")" = 1 ] || fail "checks went on: $(cat "$W"/calls)"
    kill -0 "$QS_PID" || fail "watchdog ended"
    [ -f /run/quickstop/failed ] || fail "no failed flag"
    # The reason went to the kernel log before each "b": what the check saw, and the reset.
    grep -q -x "<2>quickstop: RESET: check $PREFIX/bin/vorl -a was killed by signal 9 (Killed); resetting this node now" \
        /proc/qs-e2e-kmsg || fail "kernel log: $(cat /proc/qs-e2e-kmsg)"
    kill -KILL "$QS_PID"
    wait "$QS_PID" 2>/dev/null
    : > /proc/qs-e2e-trigger
    start_watchdog_again
    wait_for 10 '[ -n "$(trigger)" ]' || fail "restart did not repeat the action"
    stop_watchdog
    [ ! -e "$W/calls" ] || fail "restart ran programs: $(cat "$W"/calls)"
    grep -q 'a failure action ran earlier in this boot' "$W/stderr" || fail "stderr: $(cat "$W/stderr")"
    # The restart repeats the reason the flag recorded.
    grep -q "^<2>quickstop: RESET: failure action repeated, the node did not reset after: check $PREFIX/bin/vorl -a was killed by signal 9" \
        /proc/qs-e2e-kmsg || fail "kernel log after the restart: $(cat /proc/qs-e2e-kmsg)"
}

case_hanging_check() {
    # The store's budget of 1 s plus the test build's margin of 1 s: the hanging check is killed
    # and the node reboots.
    mkdir -p "$PREFIX"/etc
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
    echo assert_budget_ms=1000 > "$PREFIX"/etc/kvncdb.conf
    behave vorl '[ "$1" = -a ] && { echo $$ > '"$W"'/hung.pid; exec sleep 1000; }'
    start_watchdog
    wait_for 20 '[ -n "$(trigger)" ]' || fail "trigger not written"
    [ ! -e "$PREFIX"/etc/.reserved_drives ] || fail "reserved-drives file not removed"
    hung=$(cat "$W/hung.pid")
    # Killed, and reaped by the watchdog (a zombie would still answer kill -0).
    wait_for 10 '! kill -0 $hung 2>/dev/null' || fail "hanging check $hung still there"
    grep -q "end vorl -a" "$W/times" && fail "the check was not killed"
    kill -0 "$QS_PID" || fail "watchdog ended"
    # With the marker present the same failure ends the watchdog with status 1.
    stop_watchdog
    : > /proc/qs-e2e-trigger
    : > "$PREFIX"/etc/.do_not_panic
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
    start_watchdog
    await_watchdog_end 20 "watchdog did not end"
    status=$?
    [ $status = 1 ] || fail "exit status $status with the marker"
    grep -q 'Should have panicked!$' "$W/stderr" || fail "stderr: $(cat "$W/stderr")"
    [ -z "$(trigger)" ] || fail "trigger written with the marker"
}

case_pause_between_runs() {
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
}
