# Cluster helpers of the lab's cluster group (busybox sh), sourced by its scenarios after
# lib.sh: Corosync and Pacemaker started by hand, without systemd, as node "nodeA" in host
# A's mount namespace, with fence_kvn3 as its stonith device over discs d1 d2 d3.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM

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
    on B vorl -d $devs -c PGR3_RESERVE
    expect_rc 0
    for d in $CLUSTER_DISCS; do
        expect_holder "$d" "$(host_key B) 5"
    done
}
