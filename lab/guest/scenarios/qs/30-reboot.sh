# quickstop reboots host A's node (the VM) when host B takes its disc. The
# host driver sees the kernel reset and qemu end, and times it from the take.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
a1=$(dev A d1) b1=$(dev B d1)
on_quiet A vorl -I
rm -f /lab/hosts/A/kvn/.do_not_panic

qs_start || exit 1
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
sleep 2
qs_alive && ok "quickstop running with the disc held" || fail "quickstop ended early"
[ "$FAILS" -eq 0 ] || exit 1

narrate "host B takes the disc: host A's watchdog must reboot the node"
echo "LAB-RESET-EXPECTED $SCENARIO 2.5"
on B vorl "$b1" PGR3_TAKE
echo "LAB-RESET-ARMED $SCENARIO"
sleep 10
fail "the VM still runs 10 s after the take"
