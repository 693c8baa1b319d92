# Cluster helpers of the lab's cluster groups (busybox sh), sourced by their scenarios after
# lib.sh: Corosync and Pacemaker started by hand, without systemd, as node "nodeA" in host
# A's mount namespace, with fence_kvn3 as its stonith device over discs d1 d2 d3.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=lib/watchdog.sh
. /lab/lib/watchdog.sh

CLUSTER_DISCS="d1 d2 d3"

# Comma-separated paths of the cluster discs as host $1 sees them.
cluster_devices() {
    local d out=
    for d in $CLUSTER_DISCS; do
        out=$out${out:+,}$(dev "$1" "$d")
    done
    echo "$out"
}

# Runs a command in host A's namespace, where the cluster runs, as on does.
on_cluster() { on A "$@"; }

# Waits up to $1 seconds for the command after it to succeed; prints the seconds taken.
wait_for() {
    local limit=$1 t0 now
    shift
    t0=$(uptime_s)
    while :; do
        "$@" >/dev/null 2>&1 && break
        now=$(uptime_s)
        if awk -v a="$t0" -v b="$now" -v l="$limit" 'BEGIN { exit !(b - a > l) }'; then
            echo "timeout"
            return 1
        fi
        sleep 1
    done
    elapsed "$t0" "$(uptime_s)"
}

quorate() { in_host A corosync-quorumtool -s | grep -q 'Quorate: *Yes'; }
has_dc() { in_host A crm_mon -1 | grep -q 'Current DC: .* with quorum'; }
device_registered() { in_host A stonith_admin -L | grep -qw "$1"; }
unfenced() { in_host A stonith_admin --history "$1" | grep -q "unfencing of $1 .*successful"; }

# Writes corosync's configuration and the starting CIB into host A's files.
cluster_configure() {
    local etc=/lab/hosts/A/etc
    mkdir -p "$etc/corosync"
    cat >"$etc/corosync/corosync.conf" <<'EOF'
totem {
    version: 2
    cluster_name: lab
    transport: knet
    crypto_cipher: none
    crypto_hash: none
}
nodelist {
    node {
        ring0_addr: 127.0.0.1
        name: nodeA
        nodeid: 1
    }
}
quorum {
    provider: corosync_votequorum
}
logging {
    to_logfile: yes
    logfile: /var/log/corosync/corosync.log
    to_syslog: no
    to_stderr: no
    timestamp: on
}
EOF
    # dc-deadtime shortened from 20 s: a single node has no one to wait for.
    cat >/var/lib/pacemaker/cib/cib.xml <<'EOF'
<cib crm_feature_set="3.16.1" validate-with="pacemaker-3.0" epoch="1" num_updates="0" admin_epoch="0">
  <configuration>
    <crm_config>
      <cluster_property_set id="cib-bootstrap-options">
        <nvpair id="opt-dc-deadtime" name="dc-deadtime" value="2s"/>
        <nvpair id="opt-stonith-enabled" name="stonith-enabled" value="true"/>
        <nvpair id="opt-no-quorum" name="no-quorum-policy" value="ignore"/>
      </cluster_property_set>
    </crm_config>
    <nodes/>
    <resources/>
    <constraints/>
  </configuration>
  <status/>
</cib>
EOF
    chown -R hacluster:haclient /var/lib/pacemaker /var/log/pacemaker
    chmod 750 /var/lib/pacemaker/cib
}

# Starts Corosync and Pacemaker in host A's namespace once per boot; CLUSTER_QUORATE_S and
# CLUSTER_DC_S tell how long each took.
cluster_start() {
    if [ -e "$LAB_RUN/cluster.up" ]; then
        return 0
    fi
    ip link set lo up
    cluster_configure
    in_host A /bb/sh -c 'mkdir -p /dev/shm && mount -t tmpfs -o mode=1777 shm /dev/shm &&
        mkdir -p /run/crm && chown hacluster:haclient /run/crm'
    local t0
    t0=$(uptime_s)
    on_cluster corosync
    CLUSTER_QUORATE_S=$(wait_for 60 quorate) || {
        fail "corosync not quorate within 60 s"
        tail -20 /var/log/corosync/corosync.log
        return 1
    }
    ok "corosync quorate after ${CLUSTER_QUORATE_S}s"
    in_host A /bb/sh -c 'pacemakerd -f >/var/log/pacemaker/pacemakerd.out 2>&1 &' </dev/null
    CLUSTER_DC_S=$(wait_for 120 has_dc) || {
        fail "no DC within 120 s"
        in_host A crm_mon -1
        tail -40 /var/log/pacemaker/pacemaker.log
        return 1
    }
    ok "pacemaker has a DC with quorum ${CLUSTER_DC_S}s after pacemakerd started"
    echo "LAB-TIMING cluster-start $(elapsed "$t0" "$(uptime_s)")s"
    touch "$LAB_RUN/cluster.up"
}

# Registers a stonith resource for fence_kvn3 through the CIB; $1 its id, $2 its
# pcmk_host_check, $3 extra meta attributes (XML). Waits until the fencer has it.
cluster_add_device() {
    local id=$1 check=$2 meta=${3:-} ka kb
    ka=$(host_key A) kb=$(host_key B)
    on_cluster cibadmin -C -o resources -X "<primitive id=\"$id\" class=\"stonith\" type=\"fence_kvn3\">
  <instance_attributes id=\"$id-ia\">
    <nvpair id=\"$id-devices\" name=\"devices\" value=\"$(cluster_devices A)\"/>
    <nvpair id=\"$id-key_map\" name=\"key_map\" value=\"nodeA=$ka,nodeB=$kb\"/>
    <nvpair id=\"$id-check\" name=\"pcmk_host_check\" value=\"$check\"/>
  </instance_attributes>$meta
</primitive>"
    expect_rc 0
    local t
    t=$(wait_for 60 device_registered "$id") || {
        fail "the fencer did not register $id within 60 s"
        return 1
    }
    ok "fencer registered $id after ${t}s"
}

# Starts quickstop as host B's watchdog, its outputs and status in $LAB_RUN/qsb.*.
qs_start_b() {
    qs_start B qsb
}

# Host B reserves every cluster disc (it is the node that holds them).
b_holds_discs() {
    local devs
    devs=$(cluster_devices B | tr ',' ' ')
    # shellcheck disable=SC2086 # one argument per disc
    on B vorl -d $devs -c PGR3_RESERVE
    expect_rc 0
    for d in $CLUSTER_DISCS; do
        expect_holder "$d" "$(host_key B) 5"
    done
}

# --- two nodes -----------------------------------------------------------------
# nodeA in host A's namespaces and nodeB in host B's, each with its own network, UTS and IPC
# namespace, joined by a veth pair; each node's cluster state and /run are tmpfs mounts in its
# host's mount namespace, and /dev/lab/dN names the node's own path of disc dN.

CLUSTER2_DEVS=/dev/lab/d1,/dev/lab/d2,/dev/lab/d3

# Runs a command in node $1's namespaces (mount of its host, network, UTS, IPC).
in_node() {
    local n=$1
    shift
    nsenter -t "$(cat "/lab/hosts/$n/node.pid")" -m -n -u -i -- "$@"
}

# As on, in node $1's namespaces.
on_node() {
    run_shown "node$1" in_node "$@"
    cat "$OUT" "$ERR" >"$MSG"
}

# The node namespaces: a holder process per node, its pid in /lab/hosts/N/node.pid.
cluster2_namespaces() {
    local n i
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
        [ -f "/lab/hosts/$n/node.ready" ] || { fail "node$n's namespaces did not come up"; return 1; }
    done
    /usr/sbin/ip link add vethA type veth peer name vethB || { fail "no veth pair"; return 1; }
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
}

# The stonith device that fences node $1, with no key_map (the keys are the ones the nodes
# publish when they unfence); $2, when given, its pcmk_delay_base.
cluster2_device_xml() {
    local target=$1 delay=$2
    cat <<EOX
<primitive id="fence-$target" class="stonith" type="fence_kvn3">
  <instance_attributes id="fence-$target-ia">
    <nvpair id="fence-$target-devices" name="devices" value="$CLUSTER2_DEVS"/>
    <nvpair id="fence-$target-hosts" name="pcmk_host_list" value="$target"/>
    <nvpair id="fence-$target-check" name="pcmk_host_check" value="static-list"/>
$([ -n "$delay" ] && echo "    <nvpair id=\"fence-$target-delay\" name=\"pcmk_delay_base\" value=\"$delay\"/>")
  </instance_attributes>
  <meta_attributes id="fence-$target-meta">
    <nvpair id="fence-$target-unfencing" name="provides" value="unfencing"/>
  </meta_attributes>
</primitive>
EOX
}

# Corosync's configuration and the starting CIB of both nodes; $1 the delay of the device that
# fences nodeA ("" for none).
cluster2_configure() {
    local n etc
    for n in A B; do
        etc=/lab/hosts/$n/etc
        mkdir -p "$etc/corosync"
        cat >"$etc/corosync/corosync.conf" <<'EOX'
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
EOX
        in_node "$n" /bb/sh -c "cat >/var/lib/pacemaker/cib/cib.xml" <<EOX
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
$(cluster2_device_xml nodeA "$1")
$(cluster2_device_xml nodeB "")
    </resources>
    <constraints/>
  </configuration>
  <status/>
</cib>
EOX
        in_node "$n" /bb/sh -c 'chown -R hacluster:haclient /var/lib/pacemaker /var/log/pacemaker /run/crm &&
            chmod 750 /var/lib/pacemaker/cib'
    done
}

both_quorate() {
    in_node A corosync-quorumtool -s | grep -q 'Total votes: *2' &&
        in_node B corosync-quorumtool -s | grep -q 'Total votes: *2'
}
both_online() { in_node A crm_mon -1 | grep -q 'Online: \[ nodeA nodeB \]'; }
both_unfenced() {
    in_node A stonith_admin --history nodeA | grep -q "unfencing of nodeA .*successful" &&
        in_node A stonith_admin --history nodeB | grep -q "unfencing of nodeB .*successful"
}

# The two-node cluster, once per boot: namespaces, link, Corosync and Pacemaker on both nodes,
# until the cluster has unfenced both (each publishing its key); $1 the delay of the device
# that fences nodeA ("" for none).
cluster2_start() {
    [ -e /lab/cluster2.up ] && return 0
    local t t0
    cluster2_namespaces || return 1
    cluster2_configure "$1"
    t0=$(uptime_s)
    for n in A B; do
        in_node "$n" corosync
    done
    t=$(wait_for 90 both_quorate) && ok "corosync: both nodes members after ${t}s" || {
        fail "corosync did not join the two nodes"
        in_node A corosync-quorumtool -s
        return 1
    }
    for n in A B; do
        in_node "$n" /bb/sh -c 'pacemakerd -f >/var/log/pacemaker/pacemakerd.out 2>&1 &' </dev/null
    done
    t=$(wait_for 180 both_online) && ok "pacemaker: both nodes online after ${t}s" || {
        fail "pacemaker did not bring both nodes online"
        in_node A crm_mon -1
        return 1
    }
    t=$(wait_for 120 both_unfenced) && ok "the cluster unfenced both nodes after ${t}s more" || {
        fail "the cluster did not unfence both nodes"
        return 1
    }
    echo "LAB-TIMING two-node-start $(elapsed "$t0" "$(uptime_s)")s"
    touch /lab/cluster2.up
}

# The key the cluster knows for node $1 (node attribute kvn3_key), asked on nodeA.
published_key() {
    in_node A crm_attribute --type nodes --node "node$1" --name kvn3_key --query --quiet 2>/dev/null
}

# --- the watchdog of a cluster node ----------------------------------------------
# Its outputs, pid and status in /lab/hosts/H/qs.* (a node's /run is its own).

# Starts quickstop as host $1's watchdog as after a boot (its once-per-boot flag under /run and
# its boot mark beside the list removed) and waits until its vorl -I has removed the host's lists.
qs_node_start() {
    local h=$1 d=/lab/hosts/$1 i=0 etc
    in_host "$h" rm -rf /run/quickstop
    etc=$(dirname "$(registry_file "$h")")
    rm -f "$etc/.quickstop_boot" "$etc/.quickstop_failed"
    rm -f "$d/qs.rc" "$d/qs.out" "$d/qs.err" "$d/qs.pid"
    echo /dev/lab-placeholder >"$(registry_file "$h")"
    in_host "$h" /bb/sh -c "quickstop >$d/qs.out 2>$d/qs.err & echo \$! >$d/qs.pid; wait \$!; echo \$? >$d/qs.rc" \
        </dev/null >/dev/null 2>&1 &
    while [ -e "$(registry_file "$h")" ] && [ $i -lt 200 ]; do
        usleep 50000
        i=$((i + 1))
    done
    [ ! -e "$(registry_file "$h")" ] || { fail "host $h's quickstop did not initialise"; return 1; }
}

qs_node_running() { [ -s "/lab/hosts/$1/qs.pid" ] && [ ! -e "/lab/hosts/$1/qs.rc" ]; }

qs_node_stop() {
    local d=/lab/hosts/$1 i=0
    qs_node_running "$1" || return 0
    kill "$(cat "$d/qs.pid")" 2>/dev/null
    while [ ! -e "$d/qs.rc" ] && [ $i -lt 100 ]; do usleep 50000; i=$((i + 1)); done
}

# Waits up to $2 seconds for host $1's quickstop to end; true when it ended saying it would
# have rebooted the node (the marker file stands in for the reboot).
qs_node_panicked() {
    local d=/lab/hosts/$1 i=0 n=$(($2 * 10))
    while [ ! -e "$d/qs.rc" ] && [ $i -lt $n ]; do usleep 100000; i=$((i + 1)); done
    [ -e "$d/qs.rc" ] && grep -q "Should have panicked!" "$d/qs.err"
}

# Both nodes registered afresh through the agent's own unfencing (on), node $1 first (it holds
# every disc), each watchdog started before (its first run empties the lists that the
# registration fills). $2 "marker": both watchdogs run and only say that they would reboot;
# "real-B": host B's watchdog runs for real, host A has none; "none": no watchdog.
cluster2_fresh_registrations() {
    local first=$1 mode=$2 second h
    second=$([ "$first" = A ] && echo B || echo A)
    qs_node_stop A
    qs_node_stop B
    lab_clear_discs "$CLUSTER_DISCS"
    rm -f /lab/hosts/A/kvn/.do_not_panic /lab/hosts/B/kvn/.do_not_panic
    if [ "$mode" = marker ]; then
        touch /lab/hosts/A/kvn/.do_not_panic /lab/hosts/B/kvn/.do_not_panic
        qs_node_start A || return 1
    fi
    if [ "$mode" != none ]; then
        qs_node_start B || return 1
    fi
    for h in $first $second; do
        in_node "$h" fence_kvn3 -o on -n "node$h" -d "$CLUSTER2_DEVS" >/dev/null 2>"$LAB_RUN/on.err" ||
            { fail "node$h did not unfence: $(cat "$LAB_RUN/on.err")"; return 1; }
    done
}
