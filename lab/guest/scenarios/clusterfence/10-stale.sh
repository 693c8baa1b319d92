# Stale keys never pass for a fence. A key_map entry that differs from the key nodeB published
# fails off before anything is sent. A key file made anew on nodeB: unfencing refuses before it
# registers anything; once nodeB's new key is registered by hand anyway (in place of the old
# one), off fails, naming the new key that belongs to no known node, and status says neither ON
# nor OFF.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../cluster.sh
. /lab/cluster.sh
on_quiet A vorl -I
on_quiet B vorl -I
ka=$(host_key A) kb=$(host_key B)

narrate "two nodes, one device per target, no fencing delay"
cluster2_start "" || exit 1
cluster2_fresh_registrations A none || exit 1
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka" "$kb"
done

narrate "a stale key_map: off fails and sends nothing"
on_node A fence_kvn3 -o off -n nodeB -d "$CLUSTER2_DEVS" -k nodeB=0123456789abcdef
expect_rc 1
expect_match "key_map gives nodeB key 0123456789abcdef, but the cluster knows key $kb for it"
expect_no_match 'fenced:'
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka" "$kb"
done

narrate "nodeB's key file made anew: unfencing refuses before it registers anything"
knew=5ca1ab1e0000b0b2
set_host_key B "$knew"
on_node B fence_kvn3 -o on -n nodeB -d "$CLUSTER2_DEVS"
expect_rc 1
expect_match "the cluster knows key $kb for nodeB \\(node attribute kvn3_key\\), but this node's /opt/ZOT/KVN-3/etc/.scsi_key holds key $knew"
expect_match 'nothing was registered'
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka" "$kb"
done
[ "$(published_key B)" = "$kb" ] && ok "the published key of nodeB is still $kb" ||
    fail "the published key of nodeB is [$(published_key B)]"

narrate "the new key registered by hand: off fails, naming the key of no known node"
# vorl registers the new key in place of the old one of its own nexus (REGISTER with the old
# key as the reservation key): the key the cluster knows is gone, the new one is unknown.
on B vorl -d "$(dev B d1)" "$(dev B d2)" "$(dev B d3)" -c PGR3_RESERVE
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka" "$knew"
done
on_node A fence_kvn3 -o off -n nodeB -d "$CLUSTER2_DEVS"
expect_rc 1
expect_match "key $knew on /dev/lab/d[123] belongs to no known node"
expect_match 'nodeB is not fenced'
expect_no_match 'fenced:'
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka" "$knew"
done
on_node A fence_kvn3 -o status -n nodeB -d "$CLUSTER2_DEVS"
expect_rc 1
expect_no_match 'Status: OFF'

set_host_key B "$kb"
