# A fenced registrant is rebooted by its own watchdog: nodeA holds every disc, nodeB only
# registered its key (unfencing), host B's quickstop runs for real. nodeA's agent fences nodeB:
# the VM resets within the bound (the host driver times it from the fence request).
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../cluster.sh
. /lab/cluster.sh
cluster2_start "" || exit 1
kb=$(host_key B)

cluster2_fresh_registrations A real-B || exit 1
for d in $CLUSTER_DISCS; do
    expect_holder "$d" "$(host_key A) 5"
done
sleep 2
qs_node_running B && ok "host B's watchdog watches its registrations" || fail "host B's watchdog ended early"
[ "$FAILS" -eq 0 ] || exit 1

narrate "nodeA fences nodeB, a registrant: host B's watchdog must reboot the node"
echo "LAB-RESET-EXPECTED $SCENARIO 6"
in_node A fence_kvn3 -o off -n nodeB -d "$CLUSTER2_DEVS"
echo "LAB-RESET-ARMED $SCENARIO"
sleep 10
fail "the VM still runs 10 s after the fence of registrant $kb"
