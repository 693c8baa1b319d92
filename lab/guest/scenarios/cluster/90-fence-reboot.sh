# The cluster fences nodeB while host B's watchdog runs for real: the VM resets. The host
# driver times the reset from the fence request.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../cluster.sh
. /lab/cluster.sh
cluster_start || exit 1

rm -f /lab/hosts/B/kvn/.do_not_panic
qs_start_b || exit 1
b_holds_discs
on_cluster stonith_admin --unfence nodeA
expect_rc 0
sleep 2
[ "$FAILS" -eq 0 ] || exit 1

narrate "stonith_admin --fence nodeB: host B's watchdog must reboot the node"
echo "LAB-RESET-EXPECTED $SCENARIO 6"
on_cluster stonith_admin --fence nodeB
echo "LAB-RESET-ARMED $SCENARIO"
sleep 10
fail "the VM still runs 10 s after the fence"
