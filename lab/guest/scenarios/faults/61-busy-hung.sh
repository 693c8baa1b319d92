# A disc that stops answering: a fifth disc whose unit attentions are
# interlocked is added and reserved by host A; a LUN reset from host A's
# nexus then leaves a unit attention that LIO never clears, and every command
# gets BUSY until it times out. The watchdog must reboot the node within the
# budget, the margin and one check interval.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/extra-discs.sh
. /lab/lib/extra-discs.sh
# shellcheck source=../../lib/fault-watch.sh
. /lab/lib/fault-watch.sh
lab_add_disc hung busy || { fail "cannot add the interlocked disc"; exit 1; }
faults_hold_discs || exit 1
ah=$(dev A hung)
on A vorl-mp "$ah" PGR3_RESERVE
expect_rc 0
expect_holder hung "$kA" 5
sleep 2
qs_alive && ok "quickstop watches the fourth disc too" || fail "quickstop ended early"
[ "$FAILS" -eq 0 ] || exit 1

narrate "LUN reset from host A's nexus: the disc answers BUSY from now on"
faults_reset_expected $((FAULT_BUDGET_S + FAULT_MARGIN_S + 1))
sg_reset -d "$ah" >/dev/null 2>&1
faults_reset_armed 90
