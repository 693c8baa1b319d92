# shellcheck shell=bash
# The start of the watchdog: the trigger it accepts, the queries that choose its programs, a
# restart within the boot, and the real kvncdb.
# Sourced by e2e.sh inside the namespace; each case_NAME runs the case NAME.
# The conditions given to wait_for and the behaviours given to the stubs are shell code run
# later, single-quoted by design; "A && B || fail" fails when either A or B does, as meant.
# shellcheck disable=SC2016,SC2015

case_trigger_refused() {
    # The installed program accepts only the kernel's trigger: an ordinary file, or none, and it
    # refuses to start before it runs anything.
    for row in "regular|/proc/sysrq-trigger is not the kernel's reboot trigger (not on procfs); not started" \
               "missing|cannot open the reboot trigger /proc/sysrq-trigger: No such file or directory; not started"; do
        what=${row%%|*} line=${row#*|}
        [ "$what" = missing ] && rm /proc/sysrq-trigger
        start_watchdog "$QS_REAL"
        await_watchdog_end 10 "$what: watchdog still running"
        status=$?
        [ $status = 2 ] || fail "$what: exit status $status"
        grep -q -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$W/stderr" &&
            [ "$(cut -d' ' -f3- "$W/stderr")" = "quickstop: $line" ] ||
            fail "$what: stderr: $(cat "$W/stderr")"
        [ "$(wc -l < "$W/stderr")" = 1 ] || fail "$what: more than one line: $(cat "$W/stderr")"
        [ ! -e "$W/calls" ] || fail "$what: programs run: $(cat "$W/calls")"
    done
    [ ! -e /proc/sysrq-trigger ] || fail "the missing trigger was created"
}

case_query_choice() {
    # The check query decides the check program: case-insensitive "true" after exit status 0.
    for row in 'echo TRUE|vorl-mp' 'echo "value is True"|vorl-mp' 'echo false|vorl' \
               'exit 0|vorl' 'echo true; exit 3|vorl' 'echo; echo tRuE|vorl-mp'; do
        query=${row%|*} want=${row##*|}
        behave kvncdb "if [ \"\$2\" = prop_linux_mpath_enabled ]; then $query; exit 0; fi; exit 1"
        start_watchdog
        wait_for 10 '[ "$(count_calls "$want -a")" -ge 1 ]' ||
            fail "query '$query': no '$want -a' run; calls: $(cat "$W"/calls)"
        stop_watchdog
        [ "$(grep -c -- ' -a$' "$W/calls")" = "$(count_calls "$want -a")" ] ||
            fail "query '$query': other check program run: $(cat "$W"/calls)"
        grep -q -x 'vorl -I' "$W/calls" || fail "query '$query': initialisation not with vorl"
    done
    [ -z "$(trigger)" ] || fail "trigger written"
}

case_split_choice() {
    # Initialisation with one program, checks with the other, in both directions.
    for row in 'linux_mpath_enabled|vorl-mp|vorl' 'prop_linux_mpath_enabled|vorl|vorl-mp'; do
        IFS='|' read -r key init check <<< "$row"
        behave kvncdb "[ \"\$2\" = $key ] && echo true; exit 0"
        rm -rf "${PREFIX:?}/etc"
        start_watchdog
        wait_for 10 '[ "$(count_calls "$check -a")" -ge 2 ]' || fail "no checks: $(cat "$W"/calls)"
        stop_watchdog
        expected="mkdir -p $PREFIX/etc
kvncdb read linux_mpath_enabled
$init -I
kvncdb read prop_linux_mpath_enabled
$check -a
$check -a"
        [ "$(head -n 6 "$W/calls")" = "$expected" ] ||
            fail "calls for $key: $(cat "$W"/calls)"
        [ -d "$PREFIX"/etc ] || fail "configuration directory not made"
        [ ! -s "$W/stderr" ] || fail "output in normal operation: $(cat "$W"/stderr)"
    done
    [ -z "$(trigger)" ] || fail "trigger written"
}

case_restart_keeps_list() {
    # The key is initialised once per boot: a watchdog started again (after a kill) keeps the
    # list and goes straight to checking it.
    mkdir -p "$PREFIX"/etc
    behave vorl '[ "$1" = -I ] && rm -f '"$PREFIX"'/etc/.reserved_drives; exit 0'
    start_watchdog
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 1 ]' || fail "no checks: $(cat "$W"/calls)"
    [ "$(count_calls "vorl -I")" = 1 ] || fail "first start did not initialise: $(cat "$W"/calls)"
    [ -f /run/quickstop/initialised ] || fail "no once-per-boot flag"
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
    kill -KILL "$QS_PID"
    wait "$QS_PID" 2>/dev/null
    start_watchdog_again
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 2 ]' || fail "no checks after the restart: $(cat "$W"/calls)"
    stop_watchdog
    [ "$(count_calls "vorl -I")" = 0 ] || fail "restart initialised again: $(cat "$W"/calls)"
    [ "$(cat "$PREFIX"/etc/.reserved_drives)" = /dev/sda ] || fail "list lost in the restart"
    # The flag under /run lost (or never made): the mark beside the list still holds this boot.
    [ "$(cat "$PREFIX"/etc/.quickstop_boot)" = "$(cat /proc/sys/kernel/random/boot_id)" ] ||
        fail "boot mark: $(cat "$PREFIX"/etc/.quickstop_boot)"
    rm -rf /run/quickstop
    start_watchdog_again
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 1 ]' || fail "no checks after the restart: $(cat "$W"/calls)"
    stop_watchdog
    [ "$(count_calls "vorl -I")" = 0 ] || fail "restart without the flag initialised: $(cat "$W"/calls)"
    [ "$(cat "$PREFIX"/etc/.reserved_drives)" = /dev/sda ] || fail "list lost without the flag"
    # /run cannot take the flag at the first start of a boot: the mark alone records it.
    echo 0d5e6f70-0000-4000-8000-000000000000 > /proc/sys/kernel/random/boot_id
    rm -rf /run/quickstop
    : > /run/quickstop
    start_watchdog_again
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 1 ]' || fail "no checks: $(cat "$W"/calls)"
    stop_watchdog
    [ "$(count_calls "vorl -I")" = 1 ] || fail "new boot did not initialise: $(cat "$W"/calls)"
    grep -q "alone records the initialisation of this boot" "$W/stderr" || fail "stderr: $(cat "$W/stderr")"
    echo /dev/sda > "$PREFIX"/etc/.reserved_drives
    start_watchdog_again
    wait_for 10 '[ "$(count_calls "vorl -a")" -ge 1 ]' || fail "no checks: $(cat "$W"/calls)"
    stop_watchdog
    rm -f /run/quickstop
    [ "$(count_calls "vorl -I")" = 0 ] || fail "second start of the boot initialised: $(cat "$W"/calls)"
    [ "$(cat "$PREFIX"/etc/.reserved_drives)" = /dev/sda ] || fail "list lost"
    [ -z "$(trigger)" ] || fail "trigger written"
}

case_real_kvncdb() {
    # The configuration tool itself: its answers steer the watchdog.
    cp "$W/prog/kvncdb" "$PREFIX"/bin/kvncdb
    K=$PREFIX/bin/kvncdb
    out=$($K read prop_linux_mpath_enabled); rc=$?
    [ $rc = 1 ] && [ -z "$out" ] || fail "unset key: status $rc, output '$out'"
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
    [ "$(cat "$PREFIX"/etc/kvncdb.conf)" = "prop_linux_mpath_enabled=True" ] || fail "store: $(cat "$PREFIX"/etc/kvncdb.conf)"
    start_watchdog
    wait_for 10 '[ "$(count_calls "vorl-mp -a")" -ge 1 ]' || fail "no vorl-mp check: $(cat "$W"/calls)"
    stop_watchdog
    grep -q -x 'vorl -I' "$W/calls" || fail "initialisation not with vorl: $(cat "$W"/calls)"
}
