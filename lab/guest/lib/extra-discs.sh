# Discs and LUNs added to the target after set-up: a backstore (optionally answering BUSY while a
# unit attention is pending), a LUN exported on or withdrawn from a path's target portal group,
# a whole disc on every path. Acts on the target from the VM's own namespace, never through a
# host. Sourced by the bench scenarios that use it and by fault-inject.sh.
lab_guard || exit 1 # only after lib.sh, inside the lab VM

# Target portal group of a path.
tpg_of() { echo "$CFS/loopback/naa.50014051ab000$(lab_id "$1")/tpgt_1"; }

# LUN number of a lab disc on every path (the order of LAB_DISCS).
lun_of() {
    local d n=0
    for d in $LAB_DISCS; do
        [ "$d" = "$1" ] && { echo $n; return 0; }
        n=$((n + 1))
    done
    return 1
}

# Major:minor of a device node.
dev_mm() { cat "/sys/block/${1#/dev/}/dev"; }

# Gives host $1's private /dev the block device node $2.
host_mknod() {
    local mm
    mm=$(dev_mm "$2")
    in_host "$1" mknod -m 660 "$2" b "${mm%:*}" "${mm#*:}"
}

# Makes a fileio backstore NAME ($3 MB, default 64, sparse, on tmpfs) unless
# it exists; with $2 = busy its unit attentions are interlocked: the disc
# answers BUSY while one is pending and never clears it by itself.
lab_make_backstore() {
    local d=$1 dir=$CFS/core/fileio_0/$1 mb=${3:-64}
    [ -d "$dir" ] && return 0
    truncate -s "${mb}M" "/lab/lun/$d.img"
    mkdir -p "$dir"
    echo "fd_dev_name=/lab/lun/$d.img,fd_dev_size=$((mb * 1048576))" >"$dir/control"
    echo "1ab0d15c$(printf %s "$d" | md5sum | cut -c1-12)" >"$dir/wwn/vpd_unit_serial"
    [ "${2:-}" = busy ] && echo 1 >"$dir/attrib/emulate_ua_intlck_ctrl"
    echo 1 >"$dir/enable"
}

# Exports backstore $2 as LUN $3 of the target portal group $1 (a path's:
# $(tpg_of PATH)) and waits for its SCSI disc; prints the disc's block
# device name.
lab_export_lun() {
    local tpg=$1 d=$2 n=$3 addr i=0 blk=
    mkdir "$tpg/lun/lun_$n" || return 1
    ln -s "$CFS/core/fileio_0/$d" "$tpg/lun/lun_$n/port_$d" || return 1
    addr=$(cat "$tpg/address")
    while [ $i -lt 400 ]; do
        blk=$(ls "/sys/class/scsi_device/$addr:$n/device/block" 2>/dev/null)
        [ -n "$blk" ] && break
        usleep 25000
        i=$((i + 1))
    done
    [ -n "$blk" ] || return 1
    echo "$blk"
}

# Withdraws LUN $2 of the target portal group $1; its SCSI disc goes away.
lab_unexport_lun() {
    rm -f "$1/lun/lun_$2"/port_*
    rmdir "$1/lun/lun_$2"
}

# Adds a disc to the lab after set-up: backstore $1 (mode $2: "" or busy)
# exported on every path as the next free LUN, listed in the devices file
# and given to the hosts' private /dev. The new LUN raises a unit attention
# on the other LUNs of each nexus; those are consumed, the new disc's own
# nexuses are left untouched.
lab_add_disc() {
    local d=$1 p n blk h
    lab_make_backstore "$d" "${2:-}" || return 1
    n=0
    for blk in "$(tpg_of A)"/lun/lun_*; do
        [ -e "$blk" ] && n=$((n + 1))
    done
    # Host A's paths last: no later export can raise a unit attention on the
    # new disc as host A sees it.
    for p in O B A2 A; do
        blk=$(lab_export_lun "$(tpg_of "$p")" "$d" "$n") || {
            echo "lab: cannot export $d on path $p"
            return 1
        }
        echo "$p $d $blk" >>"$LAB_RUN/devs"
    done
    for p in $LAB_PATHS; do
        for blk in $LAB_DISCS; do
            lab_consume_ua "$(dev "$p" "$blk")" >/dev/null
        done
    done
    for h in $LAB_HOSTS; do
        for p in $(host_paths "$h"); do
            host_mknod "$h" "$(dev "$p" "$d")"
        done
    done
}
