# quickstop, killed with SIGKILL and started again within the same boot (as
# the service manager restarts it), keeps host A's list and still reboots
# host A's node (the VM) when host B takes its disc. The host driver sees the
# kernel reset and qemu end, and times it from the take.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
a1=$(dev A d1) b1=$(dev B d1)
on_quiet A vorl -I
rm -f /lab/hosts/A/kvn/.do_not_panic

qs_start A || exit 1
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
sleep 2
qs_alive && ok "quickstop running with the disc held" || fail "quickstop ended early"

narrate "quickstop is killed with SIGKILL and started again"
kill -KILL "$QS_PID"
i=0
while [ ! -e "$LAB_RUN/qs.rc" ] && [ $i -lt 100 ]; do
    usleep 50000
    i=$((i + 1))
done
[ -e /run/quickstop/initialised ] && ok "the once-per-boot flag is set" || fail "no once-per-boot flag"
qs_restart || exit 1
sleep 2
qs_alive && ok "the restarted quickstop runs" || fail "the restarted quickstop ended"
# vorl -I would have emptied the list: the restart went straight to checking.
expect_registry A "$a1"
expect_holder d1 "$(host_key A)" 5
[ "$FAILS" -eq 0 ] || exit 1

narrate "host B takes the disc: the restarted watchdog must reboot the node"
echo "LAB-RESET-EXPECTED $SCENARIO 2.5"
on B vorl "$b1" PGR3_TAKE
echo "LAB-RESET-ARMED $SCENARIO"
sleep 10
fail "the VM still runs 10 s after the take"
