# The cluster fences nodeB: its key goes from every disc, nodeA takes them, and host B's
# watchdog (told not to reboot here) sees the loss at once.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../cluster.sh
. /lab/cluster.sh
cluster_start || exit 1
ka=$(host_key A) kb=$(host_key B)

touch /lab/hosts/B/kvn/.do_not_panic
qs_start_b || exit 1
b_holds_discs
on_cluster stonith_admin --unfence nodeA
expect_rc 0
sleep 2
in_host B cat "$KVN_ETC/.reserved_drives" | grep -q . && ok "host B's watchdog watches its discs" ||
    fail "host B's reserved-drives list is empty"

narrate "stonith_admin --fence nodeB"
t0=$(uptime_s)
on_cluster stonith_admin --fence nodeB
expect_rc 0
t1=$(uptime_s)
echo "LAB-TIMING fence-call $(elapsed "$t0" "$t1")s"
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$ka"
    expect_holder "$d" "$ka 5"
done
i=0
while [ ! -e "$LAB_RUN/qsb.rc" ] && [ $i -lt 50 ]; do
    usleep 100000
    i=$((i + 1))
done
if [ -e "$LAB_RUN/qsb.rc" ]; then
    ok "host B's quickstop ended $(elapsed "$t0" "$(uptime_s)")s after the fence began (status $(cat "$LAB_RUN/qsb.rc"))"
    grep -q "Should have panicked!" "$LAB_RUN/qsb.out" "$LAB_RUN/qsb.err" &&
        ok "host B's quickstop would have rebooted the node" ||
        fail "host B's quickstop did not say it should have panicked"
else
    fail "host B's quickstop still runs 5 s after the fence"
fi
on_cluster stonith_admin --history nodeB
expect_match 'off of nodeB .*successful'
on_cluster fence_kvn3 -o status -n nodeB -d "$(cluster_devices A)" -k "nodeA=$ka,nodeB=$kb"
expect_rc 2
