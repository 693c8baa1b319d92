# Transient fault: host A's nexus A goes offline for 2 s (every command of it
# fails at once with DID_TRANSPORT_DISRUPTED, which sg_persist reads as "no
# keys"), three times at different points of the check cycle. The outage is
# far shorter than the assertion's budget; the node must not be rebooted. The
# watchdog's metrics are read during the outage: the discs watched, no failed
# check, and more checks counted afterwards.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/fault-watch.sh
. /lab/lib/fault-watch.sh
# shellcheck source=../../lib/fault-inject.sh
. /lab/lib/fault-inject.sh
metrics=$LAB_RUN/metrics
mkdir -p "$metrics"
on_quiet A kvncdb write quickstop_metrics_dir "$metrics"
faults_hold_discs || exit 1
prom=$metrics/quickstop.prom
metric() { sed -n "s/^$1 //p" "$prom" 2>/dev/null; }
# Written at most every 5 s: wait for the file that counts the three discs.
i=0
while [ "$(metric 'quickstop_discs_watched{list="reserved"}')" != 3 ] && [ $i -lt 80 ]; do
    usleep 100000
    i=$((i + 1))
done

for gap in 0.3 1.0 1.6; do
    narrate "nexus A offline for 2 s"
    t0=$(uptime_s)
    fault_transport A offline
    sleep 1
    during=$(metric quickstop_checks_total)
    if [ "$(metric 'quickstop_discs_watched{list="reserved"}')" = 3 ] &&
        [ "$(metric quickstop_check_failures_total)" = 0 ] && [ "${during:-0}" -ge 1 ]; then
        ok "metrics during the outage: 3 discs watched, $during checks, none failed"
    else
        fail "metrics during the outage: $(cat "$prom" 2>&1)"
    fi
    sleep 1
    fault_transport A online
    say "    offline $(elapsed "$t0" "$(uptime_s)") s"
    sleep "$gap"
done
faults_expect_survived transport-blip "$t0"
after=$(metric quickstop_checks_total)
[ "${after:-0}" -gt "${during:-0}" ] && [ "$(metric quickstop_check_failures_total)" = 0 ] &&
    ok "metrics after the outages: $after checks, none failed" ||
    fail "metrics after the outages: $(cat "$prom" 2>&1)"
qs_stop
on_quiet A kvncdb write quickstop_metrics_dir ""
