# quickstop as host A's watchdog reboots the node (the VM) when host B takes the namespace host
# A holds; the host driver sees the kernel reset and times it from the take.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
nvme_begin two-hosts || return 1
a1=$(nvme_dev A 1) b1=$(nvme_dev B 1)
on_quiet A vorl -I
on_quiet B vorl -I
rm -f /lab/hosts/A/kvn/.do_not_panic
qs_start A || exit 1
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
sleep 2
qs_alive && ok "quickstop running with the namespace held" || fail "quickstop ended early"
[ "$FAILS" -eq 0 ] || exit 1

narrate "host B takes namespace 1: host A's watchdog must reboot the node"
echo "LAB-RESET-EXPECTED $SCENARIO 2.5"
on B vorl "$b1" PGR3_TAKE
echo "LAB-RESET-ARMED $SCENARIO"
sleep 10
fail "the VM still runs 10 s after the take"
