# Two cluster nodes, nodeA in host A's namespaces and nodeB in host B's, each with its own
# network, UTS and IPC namespace, joined by a veth pair. Both unfence at start; then their
# link is cut. Each side would fence the other; the device that fences nodeA waits 15 s, so
# nodeA fences nodeB first: nodeB's key goes from every disc and nodeA keeps every disc.
# nodeB's own attempt then finds its key gone and fences no one.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
. /lab/cluster.sh
on_quiet A vorl -I
on_quiet B vorl -I
ka=$(host_key A) kb=$(host_key B)

# Runs a command in node $1's namespaces (mount of its host, network, UTS, IPC).
in_node() {
    local n=$1
    shift
    nsenter -t "$(cat "/lab/hosts/$n/node.pid")" -m -n -u -i -- "$@"
}
on_node() {
    local n=$1
    shift
    printf 'node%s# %s\n' "$n" "$*"
    in_node "$n" "$@" >"$OUT" 2>"$ERR"
    RC=$?
    sed 's/^/    /' "$OUT"
    [ -s "$ERR" ] && sed 's/^/    (stderr) /' "$ERR"
    printf '    => exit %s\n' "$RC"
    cp "$OUT" "$MSG"
}

# Node namespaces: a holder process per node inside its host's mount namespace, with the
# cluster's state directories and /run private to the node (corosync's lock file is there) and
# /dev/lab/dN naming its own paths. Its pid goes to /lab/hosts/N, outside /run.
for n in A B; do
    rm -f "/lab/hosts/$n/node.ready"
    in_host "$n" unshare -n -u -i /bb/sh -c "
        hostname node$n
        for d in /var/lib/pacemaker /var/lib/corosync /var/log/pacemaker /var/log/corosync /run; do
            mkdir -p \$d && mount -t tmpfs -o mode=755 node\$\$ \$d
        done
        mkdir -p /var/lib/pacemaker/cib /var/lib/pacemaker/pengine /var/lib/pacemaker/blackbox \
            /var/lib/pacemaker/cores /dev/shm /dev/lab /run/crm
        mount -t tmpfs -o mode=1777 shm /dev/shm
        $(for d in $CLUSTER_DISCS; do echo "ln -sf $(dev "$n" "$d") /dev/lab/$d;"; done)
        echo \$\$ >/lab/hosts/$n/node.pid
        touch /lab/hosts/$n/node.ready
        exec sleep 2147483647" </dev/null >/dev/null 2>&1 &
done
for n in A B; do
    i=0
    while [ ! -f "/lab/hosts/$n/node.ready" ] && [ $i -lt 100 ]; do usleep 50000; i=$((i + 1)); done
    [ -f "/lab/hosts/$n/node.ready" ] || { fail "node$n's namespaces did not come up"; exit 1; }
done
/usr/sbin/ip link add vethA type veth peer name vethB || { fail "no veth pair"; exit 1; }
/usr/sbin/ip link set vethA netns "$(cat /lab/hosts/A/node.pid)"
/usr/sbin/ip link set vethB netns "$(cat /lab/hosts/B/node.pid)"
in_node A /usr/sbin/ip addr add 10.9.0.1/24 dev vethA
in_node B /usr/sbin/ip addr add 10.9.0.2/24 dev vethB
for n in A B; do
    in_node "$n" /usr/sbin/ip link set lo up
    in_node "$n" /usr/sbin/ip link set "veth$n" up
done
in_node A ping -c 1 -W 5 10.9.0.2 >/dev/null && ok "nodeA reaches nodeB over the veth link" ||
    fail "no link between the nodes"

devs=/dev/lab/d1,/dev/lab/d2,/dev/lab/d3
# One device per target: fencing nodeA waits 15 s, so that in a split nodeA fences first.
device_xml() {
    local target=$1 delay=$2
    cat <<EOF
<primitive id="fence-$target" class="stonith" type="fence_kvn3">
  <instance_attributes id="fence-$target-ia">
    <nvpair id="fence-$target-devices" name="devices" value="$devs"/>
    <nvpair id="fence-$target-key_map" name="key_map" value="nodeA=$ka,nodeB=$kb"/>
    <nvpair id="fence-$target-hosts" name="pcmk_host_list" value="$target"/>
    <nvpair id="fence-$target-check" name="pcmk_host_check" value="static-list"/>
$([ -n "$delay" ] && echo "    <nvpair id=\"fence-$target-delay\" name=\"pcmk_delay_base\" value=\"$delay\"/>")
  </instance_attributes>
  <meta_attributes id="fence-$target-meta">
    <nvpair id="fence-$target-unfencing" name="provides" value="unfencing"/>
  </meta_attributes>
</primitive>
EOF
}
for n in A B; do
    etc=/lab/hosts/$n/etc
    mkdir -p "$etc/corosync"
    cat >"$etc/corosync/corosync.conf" <<'EOF'
totem {
    version: 2
    cluster_name: lab2
    transport: knet
    crypto_cipher: none
    crypto_hash: none
    token: 3000
}
nodelist {
    node {
        ring0_addr: 10.9.0.1
        name: nodeA
        nodeid: 1
    }
    node {
        ring0_addr: 10.9.0.2
        name: nodeB
        nodeid: 2
    }
}
quorum {
    provider: corosync_votequorum
    two_node: 1
}
logging {
    to_logfile: yes
    logfile: /var/log/corosync/corosync.log
    to_syslog: no
    to_stderr: no
    timestamp: on
}
EOF
    in_node "$n" /bb/sh -c "cat >/var/lib/pacemaker/cib/cib.xml" <<EOF
<cib crm_feature_set="3.16.1" validate-with="pacemaker-3.0" epoch="1" num_updates="0" admin_epoch="0">
  <configuration>
    <crm_config>
      <cluster_property_set id="cib-bootstrap-options">
        <nvpair id="opt-dc-deadtime" name="dc-deadtime" value="5s"/>
        <nvpair id="opt-stonith-enabled" name="stonith-enabled" value="true"/>
      </cluster_property_set>
    </crm_config>
    <nodes/>
    <resources>
$(device_xml nodeA 15s)
$(device_xml nodeB "")
    </resources>
    <constraints/>
  </configuration>
  <status/>
</cib>
EOF
    in_node "$n" /bb/sh -c 'chown -R hacluster:haclient /var/lib/pacemaker /var/log/pacemaker /run/crm &&
        chmod 750 /var/lib/pacemaker/cib'
done

narrate "corosync and pacemaker on both nodes"
t0=$(uptime_s)
for n in A B; do
    in_node "$n" corosync
done
both_quorate() {
    in_node A corosync-quorumtool -s | grep -q 'Total votes: *2' &&
        in_node B corosync-quorumtool -s | grep -q 'Total votes: *2'
}
t=$(wait_for 90 both_quorate) && ok "corosync: both nodes members after ${t}s" || {
    fail "corosync did not join the two nodes"
    in_node A corosync-quorumtool -s
    exit 1
}
for n in A B; do
    in_node "$n" /bb/sh -c 'pacemakerd -f >/var/log/pacemaker/pacemakerd.out 2>&1 &' </dev/null
done
both_online() { in_node A crm_mon -1 | grep -q 'Online: \[ nodeA nodeB \]'; }
both_unfenced() {
    in_node A stonith_admin --history nodeA | grep -q "unfencing of nodeA .*successful" &&
        in_node A stonith_admin --history nodeB | grep -q "unfencing of nodeB .*successful"
}
t=$(wait_for 180 both_online) && ok "pacemaker: both nodes online after ${t}s" || {
    fail "pacemaker did not bring both nodes online"
    in_node A crm_mon -1
    exit 1
}
t=$(wait_for 120 both_unfenced) && ok "the cluster unfenced both nodes after ${t}s more" ||
    fail "the cluster did not unfence both nodes"
echo "LAB-TIMING two-node-start $(elapsed "$t0" "$(uptime_s)")s"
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
