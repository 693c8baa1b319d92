# shellcheck shell=bash
# The failure action: the marker that keeps the node up, and the reboot(2) fallback.
# Sourced by e2e.sh inside the namespace; each case_NAME runs the case NAME.
# The conditions given to wait_for and the behaviours given to the stubs are shell code run
# later, single-quoted by design; "A && B || fail" fails when either A or B does, as meant.
# shellcheck disable=SC2016,SC2015

case_marker_exit() {
    # A failed check with the marker present: one time-stamped line and exit status 1.
    mkdir -p "$PREFIX"/etc
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
    : > "$PREFIX"/etc/.do_not_panic
    behave vorl '[ "$1" = -a ] && exit 1'
    start_watchdog
    await_watchdog_end 15 "watchdog still running"
    status=$?
    [ $status = 1 ] || fail "exit status $status"
    grep -q -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Should have panicked!$' \
        "$W/stderr" || fail "stderr: $(cat "$W/stderr")"
    [ "$(wc -l < "$W/stderr")" = 1 ] || fail "stderr has more than one line: $(cat "$W/stderr")"
    [ "$(cat "$PREFIX"/etc/.reserved_drives)" = /dev/sda ] || fail "reserved-drives file touched"
    [ -z "$(trigger)" ] || fail "trigger written"
}

case_reboot_fallback() {
    # The trigger takes "b" and nothing happens: two seconds later reboot(2) is requested. The
    # gap is read from the times the kernel gave the two writes (the files' modification times),
    # not from when this shell saw them, so that a busy machine cannot move it.
    mkdir -p "$PREFIX"/etc
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
    behave vorl '[ "$1" = -a ] && exit 1'
    start_watchdog
    wait_for 10 '[ -n "$(trigger)" ]' || fail "trigger not written"
    wait_for 10 '[ "$(reboots)" -ge 1 ]' || fail "no reboot(2) after the trigger"
    # A stop waits until an action under way is over: both files then hold its last writes.
    stop_watchdog
    written=$(stat -c %.9Y /proc/qs-e2e-trigger)
    requested=$(stat -c %.9Y /proc/qs-e2e-reboots)
    gap=$(awk -v a="$written" -v b="$requested" 'BEGIN { print b - a }')
    # Never with the trigger write: at least the two seconds of the fallback (the kernel's
    # coarse clock may stamp a few milliseconds early), and not without bound.
    awk -v d="$gap" 'BEGIN { exit !(d > 1.9 && d < 10.0) }' ||
        fail "reboot(2) came $gap s after the trigger"
}
