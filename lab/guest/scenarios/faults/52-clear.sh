# Real loss: host B registers on d4 and CLEARs it (sg_persist): no keys and no
# reservation are left on the disc that host A holds through its multipath
# map. Host A's watchdog must reboot the node within its check interval.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/fault-watch.sh
. /lab/lib/fault-watch.sh
# shellcheck source=../../lib/fault-inject.sh
. /lab/lib/fault-inject.sh
faults_hold_discs || exit 1
hostb_register d4 && ok "host B registered on d4" || fail "host B could not register on d4"
kB=$(host_key B)
[ "$FAILS" -eq 0 ] || exit 1

narrate "host B clears d4 (CLEAR)"
faults_reset_expected 2.5
in_host B sg_persist -n -o -C -K "0x$kB" "$(dev B d4)"
faults_reset_armed 30
