# The hardware backstop: with quickstop_hw_watchdog_timeout set to 5 in host
# A's store and a budget of 1 s, quickstop raises the timeout to the longest gap
# between two good checks (1 s budget + 5 s margin + 1 s pause + 2 s = 9 s),
# arms the VM's i6300esb with it and pets it after every good check. A deliberate stop (SIGTERM) disarms it: the VM runs on. A quickstop
# stopped with SIGSTOP pets it no more: the device must reset the VM within
# its timeout (the host driver requires qemu to end without a kernel reset
# and times it from the stop).
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
a1=$(dev A d1)
if [ ! -c /dev/watchdog ]; then
    fail "the VM has no /dev/watchdog (i6300esb device or module missing)"
    exit 1
fi
in_host A mknod -m 600 /dev/watchdog c 10 130
on_quiet A vorl -I
on A kvncdb write quickstop_hw_watchdog_timeout 5
expect_rc 0
on A kvncdb write assert_budget_ms 1000
expect_rc 0

qs_start A || exit 1
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
# Longer than the timeout: only the pets keep the VM running.
sleep 12
qs_alive && ok "quickstop running 12 s with the hardware watchdog armed at 9 s" ||
    fail "quickstop ended: $(cat "$LAB_RUN/qs.err")"
grep -q "the hardware watchdog is set to 9 s" "$LAB_RUN/qs.err" &&
    ok "quickstop says it raised the timeout from 5 s to 9 s" ||
    fail "no line about the raised timeout: $(cat "$LAB_RUN/qs.err")"
[ "$FAILS" -eq 0 ] || exit 1

narrate "a deliberate stop (SIGTERM) disarms the hardware watchdog with the magic close"
qs_stop
rc=$(cat "$LAB_RUN/qs.rc" 2>/dev/null)
[ "$rc" = 0 ] && ok "quickstop ended with status 0" || fail "quickstop ended with status $rc"
sleep 11
ok "the VM still runs 11 s after the stop"

narrate "quickstop runs again and is stopped with SIGSTOP: the hardware watchdog must reset the node"
qs_start A || exit 1
sleep 2
qs_alive && ok "quickstop running again" || fail "quickstop ended: $(cat "$LAB_RUN/qs.err")"
[ "$FAILS" -eq 0 ] || exit 1
echo "LAB-RESET-EXPECTED $SCENARIO 11 hardware"
kill -STOP "$QS_PID"
echo "LAB-RESET-ARMED $SCENARIO"
sleep 20
fail "the VM still runs 20 s after quickstop was stopped"
