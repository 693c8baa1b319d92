# Real loss: host B takes d1 with PREEMPT AND ABORT (vorl PGR3_TAKE). Host
# A's watchdog must reboot the node within its check interval.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/fault-watch.sh
. /lab/lib/fault-watch.sh
faults_hold_discs || exit 1

narrate "host B takes d1 (PREEMPT AND ABORT)"
faults_reset_expected 2.5
on B vorl "$(dev B d1)" PGR3_TAKE
faults_reset_armed 30
