# Transient fault: host A's nexus A goes offline for 2 s (every command of it
# fails at once with DID_TRANSPORT_DISRUPTED, which sg_persist reads as "no
# keys"), three times at different points of the check cycle. The outage is
# far shorter than the assertion's budget; the node must not be rebooted.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
faults_hold_discs || exit 1

for gap in 0.3 1.0 1.6; do
    narrate "nexus A offline for 2 s"
    t0=$(uptime_s)
    fault_transport A offline
    sleep 2
    fault_transport A online
    say "    offline $(elapsed "$t0" "$(uptime_s)") s"
    sleep "$gap"
done
faults_expect_survived transport-blip "$t0"
qs_stop
