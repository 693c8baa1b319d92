# A two-node cluster whose link is cut, with no fencing delay: each side fences the other at
# once. Exactly one node survives: its key alone on every disc, holding each; the other's
# watchdog ends saying it would reboot (the marker file stands in for the reboot), and the
# survivor's runs on. The loser's later attempts fence no one.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../cluster.sh
. /lab/cluster.sh
cluster2_start "" || exit 1

cluster2_fresh_registrations A marker || exit 1
# Read once both nodes have unfenced: a node's key file may be made by its first unfencing.
ka=$(host_key A) kb=$(host_key B)
sleep 2
qs_node_running A && qs_node_running B && ok "both watchdogs run" || fail "a watchdog ended early"
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka" "$kb"
done

narrate "the link between the nodes is cut"
t0=$(uptime_s)
in_node A /usr/sbin/ip link set vethA down
fenced() {
    in_node "$1" stonith_admin --history '*' --verbose 2>/dev/null |
        grep -Eq "(off|reboot) of node$2 .*successful"
}
one_fenced() { fenced A B || fenced B A; }
t=$(wait_for 120 one_fenced) && ok "a node was fenced ${t}s after the cut" || {
    fail "no node was fenced within 120 s of the cut"
    in_node A grep -iE 'fence|stonith' /var/log/pacemaker/pacemaker.log | tail -40
}
echo "LAB-TIMING split-to-fence $(elapsed "$t0" "$(uptime_s)")s"
winner=none
fenced A B && winner=A
fenced B A && winner=${winner%none}B
say "    survivor: node$winner"
case $winner in
A | B)
    loser=$([ "$winner" = A ] && echo B || echo A)
    kw=$([ "$winner" = A ] && echo "$ka" || echo "$kb")
    for d in $CLUSTER_DISCS; do
        expect_keys "$d" "$kw"
        expect_holder "$d" "$kw 5"
    done
    qs_node_panicked "$loser" 5 && ok "node$loser's watchdog would have rebooted it" ||
        fail "node$loser's watchdog did not end saying it would reboot"
    qs_node_running "$winner" && ok "node$winner's watchdog runs on" ||
        fail "node$winner's watchdog ended: $(cat "/lab/hosts/$winner/qs.err")"
    ;;
*) fail "survivors: [$winner] (both nodes report the other fenced, or neither)" ;;
esac
echo "LAB-SPLIT winner=$winner cut-to-fence=$(elapsed "$t0" "$(uptime_s)")s"

narrate "10 s later: the loser fenced no one, the survivor still holds every disc"
sleep 10
[ "$winner" = A ] || [ "$winner" = B ] && for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$kw"
done
fenced "$loser" "$winner" && fail "node$loser reports node$winner fenced too" ||
    ok "node$loser fenced no one"
qs_node_stop "$winner"
