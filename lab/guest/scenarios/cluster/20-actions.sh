# Unfencing, monitor, list and status through the cluster, while host B holds the discs:
# unfencing registers nodeA's key and never takes a disc from its holder.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../cluster.sh
. /lab/cluster.sh
cluster_start || exit 1
ka=$(host_key A) kb=$(host_key B)

b_holds_discs

narrate "unfencing nodeA through the cluster"
on_cluster stonith_admin --unfence nodeA
expect_rc 0
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka" "$kb"
    expect_holder "$d" "$kb 5"
done

narrate "monitor: the device's discs can be read"
on_cluster stonith_admin --query kvn3
expect_rc 0

narrate "list: the targets the device can fence"
on_cluster stonith_admin --list-targets kvn3
expect_rc 0
expect_match 'nodeA'
expect_match 'nodeB'

narrate "status: a second device that asks the agent for the node's status"
device_registered kvn3-status || cluster_add_device kvn3-status status || exit 1
on_cluster stonith_admin --list nodeB
expect_rc 0
expect_match 'kvn3-status'
on_cluster fence_kvn3 -o status -n nodeB -d "$(cluster_devices A)" -k "nodeA=$ka,nodeB=$kb"
expect_rc 0
expect_stdout "Status: ON"
on_cluster fence_kvn3 -o status -n nodeC -d "$(cluster_devices A)" -k "nodeA=$ka,nodeB=$kb,nodeC=0123456789abcdef"
expect_rc 2
expect_stdout "Status: OFF"
