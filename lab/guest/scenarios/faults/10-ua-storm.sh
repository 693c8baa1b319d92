# Transient fault: a storm of unit attentions on host A's nexus A while
# quickstop watches d1, d2 (SG_IO through path A) and d4 (multipath over A
# and A2). A spare LUN is added to and withdrawn from the nexus for 8 s;
# every change raises REPORTED LUNS DATA HAS CHANGED on the other LUNs. The
# node is healthy throughout and must not be rebooted.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/fault-watch.sh
. /lab/lib/fault-watch.sh
# shellcheck source=../../lib/fault-inject.sh
. /lab/lib/fault-inject.sh
faults_hold_discs || exit 1

narrate "LUNs added to and removed from host A's nexus for 8 s"
t0=$(uptime_s)
n=$(fault_ua_storm A 8)
say "    $n LUN changes on path A in $(elapsed "$t0" "$(uptime_s)") s"
[ "$n" -ge 4 ] && ok "the storm made $n LUN changes" || fail "the storm made only $n LUN changes"
t1=$(uptime_s)
faults_expect_survived ua-storm "$t1"
qs_stop
