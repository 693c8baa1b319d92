# Transient fault: d1 as host A sees it through path A becomes NOT READY
# (ALUA state transitioning, sense 04/0A) for 3 s, twice. No other nexus is
# touched; the node must not be rebooted.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/fault-watch.sh
. /lab/lib/fault-watch.sh
# shellcheck source=../../lib/fault-inject.sh
. /lab/lib/fault-inject.sh
faults_hold_discs || exit 1

fault_alua_prepare A d1 && ok "d1 on path A in an ALUA group of its own" ||
    fail "cannot give d1 on path A its own ALUA group"
lab_consume_ua "$(dev A d1)" >/dev/null
for gap in 0.5 1.4; do
    narrate "d1 transitioning (NOT READY) on path A for 3 s"
    t0=$(uptime_s)
    fault_alua_state A d1 15 || fail "cannot set the ALUA state"
    sleep 3
    fault_alua_state A d1 0
    sleep "$gap"
done
faults_expect_survived not-ready "$t0"
fault_alua_restore A d1
qs_stop
