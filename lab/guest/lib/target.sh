# The LIO target of the disc lab: the shared discs as fileio backstores on tmpfs, one tcm_loop
# target (own I_T nexus) per path with every disc as a LUN, and the device node of a disc on a
# path. Sourced by lib.sh.
lab_guard || exit 1 # only after lib.sh, inside the lab VM

# Hex suffix used in the WWNs of a path or disc.
lab_id() {
    case $1 in
    A) echo a1 ;; A2) echo a2 ;; B) echo b1 ;; O) echo 0f ;;
    d1) echo 01 ;; d2) echo 02 ;; d3) echo 03 ;; d4) echo 04 ;;
    esac
}

lab_setup_target() {
    mkdir -p /var/target/pr /lab/lun "$LAB_RUN"
    : >"$LAB_RUN/devs"
    local d p n dir tpg addr blk i
    for d in $LAB_DISCS; do
        truncate -s 64M "/lab/lun/$d.img"
        dir=$CFS/core/fileio_0/$d
        mkdir -p "$dir"
        echo "fd_dev_name=/lab/lun/$d.img,fd_dev_size=67108864" >"$dir/control"
        echo "1ab0d15c$(lab_id "$d")" >"$dir/wwn/vpd_unit_serial"
        echo 1 >"$dir/enable"
    done
    for p in $LAB_PATHS; do
        tpg=$CFS/loopback/naa.50014051ab000$(lab_id "$p")/tpgt_1
        mkdir -p "$tpg"
        # The nexus must exist before the first LUN is linked.
        echo "naa.50014051ab0f0$(lab_id "$p")" >"$tpg/nexus"
        n=0
        for d in $LAB_DISCS; do
            mkdir "$tpg/lun/lun_$n"
            ln -s "$CFS/core/fileio_0/$d" "$tpg/lun/lun_$n/port_$d"
            n=$((n + 1))
        done
        addr=$(cat "$tpg/address")
        n=0
        for d in $LAB_DISCS; do
            i=0
            blk=
            while [ $i -lt 200 ]; do
                blk=$(ls "/sys/class/scsi_device/$addr:$n/device/block" 2>/dev/null)
                [ -n "$blk" ] && break
                usleep 50000
                i=$((i + 1))
            done
            if [ -z "$blk" ]; then
                echo "LAB-SETUP-FAIL no block device for path $p disc $d ($addr:$n)"
                return 1
            fi
            echo "$p $d $blk" >>"$LAB_RUN/devs"
            n=$((n + 1))
        done
    done
    # Adding LUNs leaves unit attentions behind on every nexus: consume them.
    for p in $LAB_PATHS; do
        for d in $LAB_DISCS; do
            lab_consume_ua "$(dev "$p" "$d")"
        done
    done
}

# Device node (global name) of disc $2 on path $1.
dev() {
    local blk
    blk=$(awk -v p="$1" -v d="$2" '$1 == p && $2 == d { print $3 }' "$LAB_RUN/devs")
    echo "/dev/$blk"
}

# Sends TEST UNIT READY until no unit attention is pending on the node.
lab_consume_ua() {
    local i=0
    while [ $i -lt 8 ]; do
        sg_turs "$1" >/dev/null 2>&1 && return 0
        i=$((i + 1))
    done
    echo "lab: $1 still not ready after $i tries"
    return 1
}
