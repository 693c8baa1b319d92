# shellcheck shell=bash
# The process over time and what it says: no leaks, the journal's priorities, the dry run.
# Sourced by e2e.sh inside the namespace; each case_NAME runs the case NAME.
# The conditions given to wait_for and the behaviours given to the stubs are shell code run
# later, single-quoted by design; "A && B || fail" fails when either A or B does, as meant.
# shellcheck disable=SC2016,SC2015

case_no_leaks() {
    # Good checks, then a hanging check killed at its limit, then the failure action repeated
    # cycle after cycle (the test build does not reset), while e2e_watch.sh samples the
    # watchdog's descriptors and children from outside.
    mkdir -p "$PREFIX"/etc
    behave vorl '[ "$1" = -a ] || exit 0
n=$(grep -c "vorl -a" '"$W"'/calls)
[ "$n" -ge 4 ] && exec sleep 1000
sleep 0.1'
    echo assert_budget_ms=1000 > "$PREFIX"/etc/kvncdb.conf
    start_watchdog
    wait_for 100 '[ -e "$W/stop" ]' || fail "watcher did not finish"
    kill -0 "$QS_PID" || fail "watchdog ended"
    stop_watchdog
}

case_journal_priorities() {
    # Under the service manager (standard error is the stream JOURNAL_STREAM names) every line
    # carries its priority; interactive use (the other cases) gets none.
    mkdir -p "$PREFIX"/etc
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
    echo quickstop_hw_watchdog_timeout=abc > "$PREFIX"/etc/kvncdb.conf
    behave vorl '[ "$1" = -a ] && exit 1'
    : > "$W/stderr"
    verify_sandbox
    rm -rf /run/quickstop
    # stat reads the inode of the file, not what is written to it.
    # shellcheck disable=SC2094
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
}

case_dry_run() {
    # quickstop --check: one cycle as the watchdog runs it, without any of its actions.
    mkdir -p "$PREFIX"/etc
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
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
    [ "$(grep -c -- ' -I' "$W/calls")" = 0 ] || fail "-I run: $(cat "$W"/calls)"
    [ -z "$(trigger)" ] && [ ! -s /proc/qs-e2e-kmsg ] || fail "trigger or kernel log written"
    [ "$(cat "$PREFIX"/etc/.reserved_drives)" = /dev/sda ] || fail "list touched"
    [ ! -e /run/quickstop ] && [ ! -e "$PREFIX"/etc/.quickstop_boot ] || fail "records made"
}
