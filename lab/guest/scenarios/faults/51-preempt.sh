# Real loss: host B registers on d2 and pre-empts host A's reservation with a
# plain PREEMPT (sg_persist). Host A's watchdog must reboot the node within
# its check interval.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/fault-watch.sh
. /lab/lib/fault-watch.sh
# shellcheck source=../../lib/fault-inject.sh
. /lab/lib/fault-inject.sh
faults_hold_discs || exit 1
hostb_register d2 && ok "host B registered on d2" || fail "host B could not register on d2"
kB=$(host_key B)
[ "$FAILS" -eq 0 ] || exit 1

narrate "host B pre-empts host A on d2 (PREEMPT)"
faults_reset_expected 2.5
in_host B sg_persist -n -o -P -T 5 -K "0x$kB" -S "0x$kA" "$(dev B d2)"
faults_reset_armed 30
