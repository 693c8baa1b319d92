# A disc that stops answering: host A's nexus A goes offline and stays so.
# Host A can no longer prove that it holds d1 and d2; its watchdog must
# reboot the node within the budget, the margin and one check interval.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/fault-watch.sh
. /lab/lib/fault-watch.sh
# shellcheck source=../../lib/fault-inject.sh
. /lab/lib/fault-inject.sh
faults_hold_discs || exit 1

narrate "nexus A offline for good"
faults_reset_expected $((FAULT_BUDGET_S + FAULT_MARGIN_S + 1))
fault_transport A offline
faults_reset_armed 90
