# Two cluster nodes, nodeA in host A's namespaces and nodeB in host B's, each with its own
# network, UTS and IPC namespace, joined by a veth pair. Both unfence at start; then their
# link is cut. Each side would fence the other; the device that fences nodeA waits 15 s, so
# nodeA fences nodeB first: nodeB's key goes from every disc and nodeA keeps every disc.
# nodeB's own attempt then finds its key gone and fences no one.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../cluster.sh
. /lab/cluster.sh
on_quiet A vorl -I
on_quiet B vorl -I
ka=$(host_key A) kb=$(host_key B)

narrate "two nodes, one device per target (fencing nodeA waits 15 s)"
cluster2_start 15s || exit 1
on_node A crm_mon -1
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka" "$kb"
done
holder=$(pr_holder d1)
say "    d1 held by ${holder%% *} before the split"

narrate "the link between the nodes is cut"
t0=$(uptime_s)
in_node A /usr/sbin/ip link set vethA down
# The cluster's fencing action is reboot (stonith-action default), which the agent runs as off.
# (--history shows the last successful event only; --verbose shows them all.)
b_fenced() { in_node A stonith_admin --history '*' --verbose | grep -Eq "(off|reboot) of nodeB .*successful"; }
t=$(wait_for 120 b_fenced) && ok "nodeA fenced nodeB ${t}s after the cut" || {
    fail "nodeB was not fenced within 120 s of the cut"
    on_node A crm_mon -1
    in_node A grep -iE 'fence|stonith' /var/log/pacemaker/pacemaker.log | tail -60
}
echo "LAB-TIMING split-to-fence $(elapsed "$t0" "$(uptime_s)")s"
on_node A stonith_admin --history '*' --verbose
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka"
    expect_holder "$d" "$ka 5"
done

narrate "nodeB's delayed attempt on nodeA finds its own key gone and fences no one"
sleep 20
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka"
    expect_holder "$d" "$ka 5"
done
on_node B stonith_admin --history '*' --verbose
expect_no_match '(off|reboot) of nodeA .*successful'
