# Fault injection on the target, for the faults group: a nexus offline, a disc NOT READY on one
# path (ALUA), a unit-attention storm, a path failed in host A's multipath map, host B's
# registration behind the hosts' backs. Every helper acts on the LIO target or on the device
# mapper from the VM's own namespace, as a storage fault would, and never through a host.
lab_guard || exit 1 # only after lib.sh, inside the lab VM
# shellcheck source=extra-discs.sh
. /lab/lib/extra-discs.sh

# Sets the transport status of a path's nexus: offline makes every command
# of that nexus fail at once with DID_TRANSPORT_DISRUPTED, online brings it
# back (the first command then meets a unit attention).
fault_transport() {
    echo "$2" >"$(tpg_of "$1")/transport_status"
}

# Puts disc $2 as seen through path $1 into an ALUA port group of its own,
# so that its access state can change on that path only.
fault_alua_prepare() {
    local gp=$CFS/core/fileio_0/$2/alua/lab_$1
    if [ ! -d "$gp" ]; then
        mkdir "$gp" || return 1
        echo "$(( $(lab_id "$1" | sed 's/^/0x/') & 0xff ))" >"$gp/tg_pt_gp_id"
    fi
    echo "lab_$1" >"$(tpg_of "$1")/lun/lun_$(lun_of "$2")/alua_tg_pt_gp"
}

# ALUA access state of disc $2 on path $1: 0 active/optimised, 15
# transitioning (NOT READY 04/0A), 3 standby (04/0C).
fault_alua_state() {
    echo "$3" >"$CFS/core/fileio_0/$2/alua/lab_$1/alua_access_state"
}

# Back to the default port group.
fault_alua_restore() {
    echo 0 >"$CFS/core/fileio_0/$2/alua/lab_$1/alua_access_state" 2>/dev/null
    echo default_tg_pt_gp >"$(tpg_of "$1")/lun/lun_$(lun_of "$2")/alua_tg_pt_gp"
}

# Unit-attention storm on path $1 for $2 seconds: a spare LUN is added to
# and withdrawn from the nexus again and again (each change raises REPORTED
# LUNS DATA HAS CHANGED on the nexus's other LUNs). Prints the number of
# changes made.
fault_ua_storm() {
    local p=$1 until n tpg changes=0
    lab_make_backstore storm || return 1
    tpg=$(tpg_of "$p")
    n=60
    until=$(awk -v t="$(uptime_s)" -v d="$2" 'BEGIN { print t + d }')
    while [ "$(awk -v t="$(uptime_s)" -v u="$until" 'BEGIN { print (t < u) }')" = 1 ]; do
        lab_export_lun "$tpg" storm "$n" >/dev/null || break
        lab_unexport_lun "$tpg" "$n"
        changes=$((changes + 2))
    done
    echo "$changes"
}

# Fails or reinstates ($3 = fail_path | reinstate_path) host A's path $2 in
# the multipath map $1.
fault_mp_path() {
    dmsetup message "$1" 0 "$3 $(dev_mm "$2")"
}

# Registers host B's key on disc $1 through path B (sg_persist, no vorl);
# host B gets a key file first when it has none.
hostb_register() {
    [ -n "$(host_key B)" ] || set_host_key B 0b0b0b0b0b0b0b01
    in_host B sg_persist -n -o -G -S "0x$(host_key B)" "$(dev B "$1")" >/dev/null 2>&1 ||
        in_host B sg_persist -n -o -G -S "0x$(host_key B)" "$(dev B "$1")" >/dev/null 2>&1
}
