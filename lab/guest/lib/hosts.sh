# The two hosts of the disc lab: their mount namespaces with private /etc, key directory and
# /dev, running commands as an operator of a host (on, in_host), their key and list files, and
# host A's dm-multipath map. Sourced by lib.sh.
lab_guard || exit 1 # only after lib.sh, inside the lab VM

# Paths of a host.
host_paths() {
    case $1 in A) echo "A A2" ;; B) echo "B" ;; esac
}

# Writes a host's starting multipath configuration.
lab_write_multipath_conf() {
    cat >"$1" <<'EOF'
defaults {
    find_multipaths no
    user_friendly_names yes
    enable_foreign "^$"
}
blacklist {
    devnode "^(ram|loop|fd|md|sr|scd|st|nvme)[0-9]*"
}
EOF
}

lab_setup_hosts() {
    local h
    mkdir -p "$KVN_ETC"
    for h in $LAB_HOSTS; do
        mkdir -p "/lab/hosts/$h/etc" "/lab/hosts/$h/kvn"
        cp -a /etc/. "/lab/hosts/$h/etc/"
        mkdir -p "/lab/hosts/$h/etc/multipath"
        lab_write_multipath_conf "/lab/hosts/$h/etc/multipath.conf"
        rm -f "$LAB_RUN/$h.ready"
        unshare -m --propagation private /bb/sh /lab/hostns.sh "$h" </dev/null >/dev/null 2>&1 &
        echo $! >"$LAB_RUN/$h.pid"
    done
    for h in $LAB_HOSTS; do
        local i=0
        while [ ! -f "$LAB_RUN/$h.ready" ] && [ $i -lt 100 ]; do
            usleep 50000
            i=$((i + 1))
        done
        [ -f "$LAB_RUN/$h.ready" ] || {
            echo "LAB-SETUP-FAIL host $h did not come up"
            return 1
        }
    done
}

# Fills the private /dev of the host whose namespace this runs in: the basic
# character devices, the host's own paths under their kernel names, every
# device-mapper node, and /dev/mapper/NAME links to ../dm-N as udev makes them.
lab_dev_populate() {
    local h=$1 p d blk mm b name
    [ -c /dev/null ] || mknod -m 666 /dev/null c 1 3
    [ -c /dev/zero ] || mknod -m 666 /dev/zero c 1 5
    [ -c /dev/random ] || mknod -m 666 /dev/random c 1 8
    [ -c /dev/urandom ] || mknod -m 666 /dev/urandom c 1 9
    [ -c /dev/tty ] || mknod -m 666 /dev/tty c 5 0
    # The kernel log, as devtmpfs has it: quickstop writes the reason of a reset there.
    [ -c /dev/kmsg ] || mknod -m 644 /dev/kmsg c 1 11
    [ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
    mkdir -p /dev/mapper
    [ -c /dev/mapper/control ] || mknod -m 600 /dev/mapper/control c 10 236
    for p in $(host_paths "$h"); do
        for d in $LAB_DISCS; do
            blk=$(dev "$p" "$d")
            blk=${blk#/dev/}
            mm=$(cat "/sys/block/$blk/dev")
            [ -b "/dev/$blk" ] || mknod -m 660 "/dev/$blk" b "${mm%:*}" "${mm#*:}"
        done
    done
    for b in /sys/block/dm-*; do
        [ -e "$b" ] || continue
        blk=${b##*/}
        mm=$(cat "$b/dev")
        [ -b "/dev/$blk" ] || mknod -m 660 "/dev/$blk" b "${mm%:*}" "${mm#*:}"
        name=$(cat "$b/dm/name")
        if [ ! -L "/dev/mapper/$name" ]; then
            rm -f "/dev/mapper/$name"
            ln -s "../$blk" "/dev/mapper/$name"
        fi
    done
}

# Runs a command in a host's namespace without showing it.
in_host() {
    local h=$1
    shift
    nsenter -t "$(cat "$LAB_RUN/$h.pid")" -m -- "$@"
}

OUT=$LAB_RUN/out
ERR=$LAB_RUN/err
MSG=$LAB_RUN/msg

# Shows "$1# COMMAND..." and runs it as `$2 $3 COMMAND...` (a runner such as in_host and its
# host): output in $OUT and $ERR, shown indented, exit status in RC.
run_shown() {
    local prompt=$1 runner=$2 where=$3
    shift 3
    printf '%s# %s\n' "$prompt" "$*"
    "$runner" "$where" "$@" >"$OUT" 2>"$ERR"
    RC=$?
    sed 's/^/    /' "$OUT"
    [ -s "$ERR" ] && sed 's/^/    (stderr) /' "$ERR"
    printf '    => exit %s\n' "$RC"
}

# Runs a command as an operator of host $1 would, shows command and output,
# and leaves the exit status in RC, standard output in $OUT and the output
# with the log prefixes removed in $MSG.
on() {
    run_shown "$1" in_host "$@"
    sed -E 's/^\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\] VORL\([0-9]+\): //' \
        "$OUT" >"$MSG"
}

# Same as on, but the output is not shown (for repetitive set-up steps).
on_quiet() {
    on "$@" >/dev/null
}

# Host's key in the 16-digit form, empty when it has no key file.
host_key() {
    in_host "$1" hexdump -v -e '8/1 "%02x"' -n 8 "$KVN_ETC/.scsi_key" 2>/dev/null
}

# Colon text form of a 16-digit key.
colon() {
    echo "$1" | sed -E 's/(..)(..)(..)(..)(..)(..)(..)(..)/\1:\2:\3:\4:\5:\6:\7:\8/'
}

# Writes a 16-digit key into a host's key file.
set_host_key() {
    local h=$1 k=$2 esc
    esc=$(echo "$k" | sed -E 's/(..)/\\x\1/g')
    # shellcheck disable=SC2059 # the format is the key itself, as \xNN escapes
    printf "$esc" >"/lab/hosts/$h/kvn/.scsi_key"
}

# Contents of a host's reserved-drives file (the file as the host sees it).
registry_file() { echo "/lab/hosts/$1/kvn/.reserved_drives"; }
# A host's registered-drives file (discs it registered on, watched by -a).
registered_file() { echo "/lab/hosts/$1/kvn/.registered_drives"; }

# Writes the udev database record that libudev needs to see a SCSI disc.
lab_udev_record() {
    local blk=$1 mm wwid naa
    mm=$(cat "/sys/block/$blk/dev")
    wwid=$(cat "/sys/block/$blk/device/wwid")
    naa=${wwid#naa.}
    cat >"/run/udev/data/b$mm" <<EOF
E:ID_SERIAL=3$naa
E:ID_SERIAL_SHORT=$naa
E:ID_WWN=0x$(echo "$naa" | cut -c1-16)
E:ID_WWN_WITH_EXTENSION=0x$naa
E:SCSI_IDENT_LUN_NAA_REGEXT=$naa
E:ID_BUS=scsi
E:ID_TYPE=disk
E:DEVTYPE=disk
EOF
}

# Groups host A's two paths (A and A2) of disc $1 into a dm-multipath map,
# as multipath would at boot, and gives host A its /dev/dm-N node and the
# /dev/mapper/NAME link. Prints the map's name and its dm-N node name.
lab_multipath_setup() {
    local d=${1:-d4} p blk name b
    for p in A A2; do
        blk=$(dev "$p" "$d")
        lab_udev_record "${blk#/dev/}"
    done
    in_host A env DM_DISABLE_UDEV=1 multipath -v0 >/dev/null 2>&1
    in_host A /bb/sh -c ". /lab/lib.sh; lab_dev_populate A"
    for b in /sys/block/dm-*; do
        [ -e "$b" ] || continue
        for p in A A2; do
            blk=$(dev "$p" "$d")
            [ -e "$b/slaves/${blk#/dev/}" ] || continue 2
        done
        name=$(cat "$b/dm/name")
        echo "$name ${b##*/}"
        return 0
    done
    return 1
}
