# Transient fault: one path of host A's multipath map of d4 is failed in the
# map (dmsetup fail_path) for 4 s and reinstated, first path A, then path
# A2. The disc stays reachable; the node must not be rebooted.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/fault-watch.sh
. /lab/lib/fault-watch.sh
# shellcheck source=../../lib/fault-inject.sh
. /lab/lib/fault-inject.sh
faults_hold_discs || exit 1

for p in A A2; do
    narrate "path $p of $FAULT_MAP failed for 4 s"
    t0=$(uptime_s)
    fault_mp_path "$FAULT_MAP" "$(dev "$p" d4)" fail_path && ok "path $p failed in the map" ||
        fail "dmsetup could not fail path $p"
    dmsetup status "$FAULT_MAP" | sed 's/^/    /'
    sleep 4
    fault_mp_path "$FAULT_MAP" "$(dev "$p" d4)" reinstate_path && ok "path $p reinstated" ||
        fail "dmsetup could not reinstate path $p"
done
faults_expect_survived path-fail "$t0"
qs_stop
