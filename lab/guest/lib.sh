# Disc lab guest library (busybox sh), sourced by /init and by the scenarios.
#
# Topology built by lab_setup:
#   discs d1 d2 d3 d4    fileio backstores on tmpfs, one logical unit each
#   paths A A2 B O       one tcm_loop target (own I_T nexus) per path; every
#                        path reaches every disc
#   host A               paths A and A2, own mount namespace
#   host B               path B, own mount namespace
#   observer             path O, used by sg_persist only, never reserves
# Each host has its own /etc (multipath.conf), /opt/ZOT/KVN-3/etc (key file,
# reserved-drives list) and a private /dev holding only its own paths.

LAB_DISCS="d1 d2 d3 d4"
LAB_PATHS="A A2 B O"
LAB_HOSTS="A B"
LAB_RUN=/run/lab
CFS=/sys/kernel/config/target
OBS_KEY=0x0b5e0b5e0b5e0b5e
KVN_ETC=/opt/ZOT/KVN-3/etc

# Refuses to go on anywhere but inside the lab VM.
lab_guard() {
    if ! grep -qw lab.vm=1 /proc/cmdline 2>/dev/null || [ ! -d /lab ]; then
        echo "lab: not inside the lab VM - refusing to run" >&2
        exit 1
    fi
}
lab_guard

say() { echo "$*"; }
narrate() { printf '\n### %s\n' "$*"; }

# --- the target -----------------------------------------------------------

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

# --- the hosts ------------------------------------------------------------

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

# Runs a command as an operator of host $1 would, shows command and output,
# and leaves the exit status in RC, standard output in $OUT and the output
# with the log prefixes removed in $MSG.
OUT=$LAB_RUN/out
ERR=$LAB_RUN/err
MSG=$LAB_RUN/msg
on() {
    local h=$1
    shift
    printf '%s# %s\n' "$h" "$*"
    in_host "$h" "$@" >"$OUT" 2>"$ERR"
    RC=$?
    sed 's/^/    /' "$OUT"
    [ -s "$ERR" ] && sed 's/^/    (stderr) /' "$ERR"
    printf '    => exit %s\n' "$RC"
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

# --- the independent reader -------------------------------------------------

# sg_persist through the observer path, retried over unit attentions.
obs_persist() {
    local i=0 out rc
    while :; do
        out=$(sg_persist -n "$@" 2>&1)
        rc=$?
        [ $rc -ne 6 ] || [ $i -ge 4 ] && break
        i=$((i + 1))
    done
    echo "$out"
    return $rc
}

# Registered keys of a disc, 16 digits each, sorted.
pr_keys() {
    obs_persist -k "$(dev O "$1")" | awk '/^ +0x[0-9a-f]+$/ {
        k = substr($1, 3); while (length(k) < 16) k = "0" k; print k }' | sort
}

# Registered keys of a disc in the order the device lists them.
pr_keys_listed() {
    obs_persist -k "$(dev O "$1")" | awk '/^ +0x[0-9a-f]+$/ {
        k = substr($1, 3); while (length(k) < 16) k = "0" k; print k }'
}

# Holder of a disc as "KEY TYPE" (type as SCSI code), or "none".
pr_holder() {
    obs_persist -r "$(dev O "$1")" | awk '
        /NO reservation held/ { print "none"; found = 1 }
        /Key=0x/ { k = $1; sub(/.*Key=0x/, "", k); while (length(k) < 16) k = "0" k }
        /type:/ { t = $0; sub(/.*type: */, "", t)
                  code = (t == "Write Exclusive") ? 1 : (t == "Exclusive Access") ? 3 :
                         (t == "Write Exclusive, registrants only") ? 5 :
                         (t == "Exclusive Access, registrants only") ? 6 :
                         (t == "Write Exclusive, all registrants") ? 7 :
                         (t == "Exclusive Access, all registrants") ? 8 : "?" t
                  print k, code; found = 1 }
        END { if (!found) print "unreadable" }'
}

# Persist Through Power Loss Active bit of a disc (REPORT CAPABILITIES).
pr_aptpl() {
    obs_persist -c "$(dev O "$1")" | sed -n 's/.*(PTPL_A): *\([01]\).*/\1/p'
}

# PR generation of a disc, decimal.
pr_generation() {
    obs_persist -k "$(dev O "$1")" | awk -F'[=,]' '/generation=/ { print $2; exit }' |
        while read -r g; do printf '%d\n' "$g"; done
}

# Clears every registration and reservation of the discs, then consumes the
# unit attentions that the clearing leaves on the other nexuses.
lab_clear_discs() {
    local d p
    for d in ${*:-$LAB_DISCS}; do
        # A disc without registrations holds no reservation either.
        [ -n "$(pr_keys "$d")" ] || continue
        obs_persist -o -G -S "$OBS_KEY" "$(dev O "$d")" >/dev/null
        obs_persist -o -C -K "$OBS_KEY" "$(dev O "$d")" >/dev/null
        for p in A A2 B; do
            lab_consume_ua "$(dev "$p" "$d")" >/dev/null
        done
    done
}

# Puts both hosts back to a clean state: no reservations, no lists, the
# starting multipath configuration; key files stay.
lab_reset() {
    local h
    lab_clear_discs
    for h in $LAB_HOSTS; do
        rm -f "/lab/hosts/$h/kvn/.reserved_drives" "/lab/hosts/$h/kvn/.reserved_drives.new" \
            "/lab/hosts/$h/kvn/.registered_drives" "/lab/hosts/$h/kvn/.registered_drives.new" \
            "/lab/hosts/$h/kvn/.do_not_panic"
    done
}

# --- checks ---------------------------------------------------------------

FAILS=0
fail() {
    echo "LAB-CHECK-FAIL [$SCENARIO] $*"
    FAILS=$((FAILS + 1))
}
ok() { echo "    ok: $*"; }

expect_rc() {
    if [ "$RC" = "$1" ]; then ok "exit status $1"; else fail "exit status $RC, wanted $1"; fi
}

# The output (log prefixes removed) holds this exact line.
expect_line() {
    if grep -Fxq -- "$1" "$MSG"; then ok "line: $1"; else fail "missing line: $1"; fi
}

# The output holds no such exact line.
expect_no_line() {
    if grep -Fxq -- "$1" "$MSG"; then fail "unexpected line: $1"; else ok "no line: $1"; fi
}

# Some output line matches this extended regular expression.
expect_match() {
    if grep -Eq -- "$1" "$MSG"; then ok "match: $1"; else fail "no line matches: $1"; fi
}

expect_no_match() {
    if grep -Eq -- "$1" "$MSG"; then fail "a line matches: $1"; else ok "no line matches: $1"; fi
}

# The raw standard output is exactly these lines.
expect_stdout() {
    local want=
    [ $# -gt 0 ] && want=$(printf '%s\n' "$@")
    if [ "$(cat "$OUT")" = "$want" ]; then
        ok "output is exactly: $*"
    else
        fail "output is [$(cat "$OUT")], wanted [$want]"
    fi
}

# The registered keys of a disc (sg_persist) are exactly these.
expect_keys() {
    local d=$1 got want
    shift
    got=$(pr_keys "$d" | tr '\n' ' ')
    want=$(printf '%s\n' "$@" | grep . | sort | tr '\n' ' ')
    if [ "$got" = "$want" ]; then
        ok "sg_persist: $d keys [${got% }]"
    else
        fail "sg_persist: $d keys [${got% }], wanted [${want% }]"
    fi
}

# The holder of a disc (sg_persist) is this key with this type, or "none".
expect_holder() {
    local d=$1 want got
    shift
    want=$*
    got=$(pr_holder "$d")
    if [ "$got" = "$want" ]; then
        ok "sg_persist: $d holder [$got]"
    else
        fail "sg_persist: $d holder [$got], wanted [$want]"
    fi
}

# A host's reserved-drives file holds exactly these lines ("-" for no file).
expect_registry() {
    local h=$1 f got want
    shift
    f=$(registry_file "$h")
    if [ $# -eq 0 ]; then
        if [ -e "$f" ] && [ ! -s "$f" ]; then ok "$h registry is empty"; else fail "$h registry [$(tr '\n' ' ' <"$f" 2>/dev/null)], wanted an empty file"; fi
        return
    fi
    if [ "$1" = "-" ]; then
        if [ -e "$f" ]; then fail "$h registry exists: [$(tr '\n' ' ' <"$f")]"; else ok "$h has no registry file"; fi
        return
    fi
    want=$(printf '%s\n' "$@")
    got=$(cat "$f" 2>/dev/null)
    if [ -e "$f" ] && [ "$got" = "$want" ]; then
        ok "$h registry [$(echo "$got" | tr '\n' ' ')]"
    else
        fail "$h registry [$(echo "$got" | tr '\n' ' ')], wanted [$(echo "$want" | tr '\n' ' ')]"
    fi
}

# No lock file of the registry is left behind.
expect_no_lock() {
    if [ -e "/lab/hosts/$1/kvn/.reserved_drives.new" ]; then
        fail "$1 left the reserved-drives lock file behind"
    else
        ok "$1 has no reserved-drives lock file"
    fi
}

# Field of the standard INQUIRY data of a node, read with sg_inq, as the
# status report prints it ("%.Ns": up to the width or the first zero byte).
inq_field() {
    local f=$LAB_RUN/inq.${1##*/}
    [ -s "$f" ] || sg_inq -r "$1" >"$f" 2>/dev/null
    dd if="$f" bs=1 skip="$2" count="$3" 2>/dev/null | tr '\0' '\n' | head -1
}

# The whole output of a status report (vorl PGR3_STATUS) of disc $2 as host
# $1 sees it through node $3, built from what sg_persist and sg_inq read;
# $4 is "" for a multipath node. With $5 set, the line of a key file created
# by this run is expected where the host key is first fetched.
expect_status_report() {
    local h=$1 d=$2 node=$3 mp=${4-not } created=${5-} mine k keys holder gen sgv o
    mine=$(host_key "$h")
    o=$(dev O "$d")
    sgv=$(sed -n 's/^SG driver version: \([0-9][0-9]*\)$/\1/p' "$MSG" | head -1)
    {
        echo "Status for $node [PGR3 device - ${mp}multipath]"
        echo
        echo "SG driver version: ${sgv:-N}"
        echo
        echo "Disk info:"
        echo "    Vendor   $(inq_field "$o" 8 8)"
        echo "    Product  $(inq_field "$o" 16 16) "
        echo "    Revision $(inq_field "$o" 32 4) "
        echo
        [ -n "$created" ] && echo "failed to open key file $KVN_ETC/.scsi_key for reading - creating."
        echo "Host key:"
        echo "    [$(colon "$mine")]"
        echo
        keys=$(pr_keys_listed "$d")
        if [ -z "$keys" ]; then
            echo "NO keys registered on disk."
        else
            echo "Keys registered on disk:"
            for k in $keys; do
                if [ "$k" = "$mine" ]; then
                    echo "    [$(colon "$k")] - this hosts key"
                else
                    echo "    [$(colon "$k")]"
                fi
            done
        fi
        echo
        set -- $(pr_holder "$d")
        holder=$1
        if [ "$holder" = none ]; then
            echo "Disk is NOT reserved"
        else
            [ "$holder" = "$mine" ] && mine= || mine="NOT "
            gen=$(pr_generation "$d")
            echo "Disk is reserved by key [$(colon "$holder")] - ${mine}this host"
            echo "    Generation: $gen"
            echo "    Scope:      Full logic unit"
            echo "    Type:       Write Exclusive - Registrants Only [WERO]"
        fi
    } >"$LAB_RUN/want"
    if [ -n "$sgv" ]; then ok "SG driver version: $sgv"; else fail "no SG driver version line"; fi
    compare_output "status report of $node"
}

# The output (log prefixes removed) is exactly these lines.
expect_output() {
    printf '%s\n' "$@" >"$LAB_RUN/want"
    compare_output "output"
}

compare_output() {
    if cmp -s "$LAB_RUN/want" "$MSG"; then
        ok "$1 exactly as expected ($(wc -l <"$MSG") lines)"
    else
        fail "$1 differs (- expected, + got):"
        diff -U 0 "$LAB_RUN/want" "$MSG" | grep -v '^@@' | tail -n +3 | sed 's/^/        /'
    fi
}

have_product() {
    [ -x /opt/ZOT/KVN-3/bin/vorl ]
}

# --- the watchdog ---------------------------------------------------------

# qs_start [HOST [NAME]]: starts quickstop as HOST's watchdog (default A), as
# after a boot (the once-per-boot flag under /run, which the hosts share,
# removed), and waits until its first run of vorl -I has removed HOST's
# reserved-drives list (a placeholder list is put there first to see that
# happen). Its outputs and status go to $LAB_RUN/NAME.out, .err and .rc
# (default qs); for host A, QS_PID is its pid.
qs_start() {
    local host=${1:-A} name=${2:-qs}
    # As after a boot: neither the flag under /run nor the boot mark beside the list.
    rm -rf /run/quickstop
    rm -f "$(dirname "$(registry_file "$host")")/.quickstop_boot"
    echo /dev/lab-placeholder >"$(registry_file "$host")"
    qs_launch "$host" "$name"
    local i=0
    while [ -e "$(registry_file "$host")" ] && [ $i -lt 200 ]; do
        usleep 50000
        i=$((i + 1))
    done
    if [ -e "$(registry_file "$host")" ]; then
        fail "host $host's quickstop did not initialise (the list is still there)"
        return 1
    fi
    if [ "$host" = A ]; then
        QS_PID=$(pidof quickstop)
        say "    quickstop runs as host A's watchdog (pid $QS_PID)"
    else
        say "    quickstop runs as host $host's watchdog"
    fi
}

# qs_launch [HOST [NAME]]: starts quickstop in HOST's namespace (default A),
# its outputs and status in $LAB_RUN/NAME.* (default qs).
qs_launch() {
    local host=${1:-A} name=${2:-qs}
    rm -f "$LAB_RUN/$name.rc" "$LAB_RUN/$name.out" "$LAB_RUN/$name.err"
    in_host "$host" /bb/sh -c \
        "quickstop >$LAB_RUN/$name.out 2>$LAB_RUN/$name.err; echo \$? >$LAB_RUN/$name.rc" \
        </dev/null >/dev/null 2>&1 &
}

# Starts quickstop again within the same boot (the flag kept), as the
# service manager restarts it, and waits until it runs.
qs_restart() {
    qs_launch
    local i=0
    QS_PID=
    while [ -z "$QS_PID" ] && [ $i -lt 100 ]; do
        usleep 50000
        QS_PID=$(pidof quickstop)
        i=$((i + 1))
    done
    [ -n "$QS_PID" ] || { fail "quickstop did not start again"; return 1; }
    say "    quickstop runs again as host A's watchdog (pid $QS_PID)"
}

qs_alive() {
    [ -n "$QS_PID" ] && kill -0 "$QS_PID" 2>/dev/null && [ ! -e "$LAB_RUN/qs.rc" ]
}

qs_stop() {
    [ -n "$QS_PID" ] && kill "$QS_PID" 2>/dev/null
    local i=0
    while [ ! -e "$LAB_RUN/qs.rc" ] && [ $i -lt 100 ]; do
        usleep 50000
        i=$((i + 1))
    done
    QS_PID=
}

uptime_s() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# --- running scenarios ----------------------------------------------------

# Runs one scenario file in a subshell and reports its result.
lab_run_one() {
    local f=$1 name t0 t1 rc
    name=${f#/lab/scenarios/}
    name=${name%.sh}
    echo "LAB-BEGIN $name"
    t0=$(cut -d' ' -f1 /proc/uptime)
    (
        SCENARIO=$name
        FAILS=0
        cd /
        . "$f"
        [ "$FAILS" -eq 0 ]
    )
    rc=$?
    t1=$(cut -d' ' -f1 /proc/uptime)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
    case $rc in
    0) echo "LAB-PASS $name ${t}s" ;;
    77) echo "LAB-SKIP $name ${t}s" ;;
    *) echo "LAB-FAIL $name ${t}s" ;;
    esac
}

# Expands the lab.run= list (groups or group/scenario names) into files.
lab_scenario_files() {
    local item
    for item in $(echo "$1" | tr ',' ' '); do
        if [ -d "/lab/scenarios/$item" ]; then
            ls "/lab/scenarios/$item"/*.sh
        elif [ -f "/lab/scenarios/$item.sh" ]; then
            echo "/lab/scenarios/$item.sh"
        else
            echo "missing:$item"
        fi
    done
}

lab_main() {
    local run f
    run=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^lab\.run=//p')
    lab_setup_target || {
        echo "LAB-DONE setup-failed"
        return
    }
    lab_setup_hosts || {
        echo "LAB-DONE setup-failed"
        return
    }
    echo "LAB-READY $(cut -d' ' -f1 /proc/uptime)"
    for f in $(lab_scenario_files "$run"); do
        case $f in
        missing:*) echo "LAB-FAIL ${f#missing:} 0.00s (no such scenario)" ;;
        *) lab_reset; lab_run_one "$f" ;;
        esac
    done
    echo "LAB-DONE $(cut -d' ' -f1 /proc/uptime)"
}

# --- fault injection on the target ------------------------------------------
# Used by the faults and bench groups. Every helper acts on the LIO target or
# on the device mapper from the VM's own namespace, as a storage fault would,
# and never through a host.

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
    n=$(ls -d "$(tpg_of A)"/lun/lun_* | wc -l)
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
            blk=$(dev "$p" "$d")
            in_host "$h" mknod -m 660 "$blk" b $(dev_mm "$blk" | tr ':' ' ')
        done
    done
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

# --- faults while the watchdog watches --------------------------------------

# Budget of one assertion run and the watchdog's fixed margin (seconds).
FAULT_BUDGET_S=10
FAULT_MARGIN_S=5

# Host A holds d1 and d2 through path A (SG_IO) and d4 through its multipath
# map over paths A and A2; quickstop (with the multipath build selected)
# watches the three. Sets FAULT_MAP (map name), FAULT_MAPDEV (/dev/mapper
# link), the nodes a1 a2 and the key kA.
faults_hold_discs() {
    local m
    m=$(lab_multipath_setup d4) || { fail "no multipath map for d4"; return 1; }
    set -- $m
    FAULT_MAP=$1
    FAULT_MAPDEV=/dev/mapper/$1
    a1=$(dev A d1)
    a2=$(dev A d2)
    on_quiet A kvncdb write linux_mpath_enabled true
    on_quiet A kvncdb write prop_linux_mpath_enabled TRUE
    on_quiet A kvncdb write assert_budget_ms $((FAULT_BUDGET_S * 1000))
    on_quiet A vorl -I
    kA=$(host_key A)
    qs_start || return 1
    on A vorl-mp "$a1" PGR3_RESERVE
    expect_rc 0
    on A vorl-mp "$a2" PGR3_RESERVE
    expect_rc 0
    on A vorl-mp "$FAULT_MAPDEV" PGR3_RESERVE
    expect_rc 0
    if [ "$(sort "$(registry_file A)" | tr '\n' ' ')" = "$(printf '%s\n' "$a1" "$a2" "$FAULT_MAPDEV" | sort | tr '\n' ' ')" ]; then
        ok "A registry lists $a1, $a2 and $FAULT_MAPDEV"
    else
        fail "A registry [$(tr '\n' ' ' <"$(registry_file A)")]"
    fi
    expect_holder d1 "$kA" 5
    expect_holder d2 "$kA" 5
    expect_holder d4 "$kA" 5
    sleep 2
    qs_alive && ok "quickstop watches d1, d2 and $FAULT_MAP" || fail "quickstop ended early"
    [ "$FAILS" -eq 0 ]
}

# The node must still run with quickstop watching, $1 seconds after a fault
# began (budget and margin included, so that a check that met the fault has
# answered); then host A still holds its discs.
faults_expect_survived() {
    local kind=$1 since=$2 left
    left=$(awk -v s="$since" -v t="$(uptime_s)" -v w=$((FAULT_BUDGET_S + 3)) \
        'BEGIN { l = s + w - t; print (l > 0) ? l : 0 }')
    sleep "$left"
    if qs_alive; then
        ok "$kind: the node runs and quickstop watches $(elapsed "$since" "$(uptime_s)") s after the fault began"
        echo "LAB-FAULT-SURVIVED $SCENARIO $kind"
    else
        fail "$kind: quickstop ended (status $(cat "$LAB_RUN/qs.rc" 2>/dev/null)): $(cat "$LAB_RUN/qs.err" 2>/dev/null)"
    fi
    expect_holder d1 "$kA" 5
    expect_holder d2 "$kA" 5
    expect_holder d4 "$kA" 5
}

# Announces an action after which the node must reset within $1 seconds.
faults_reset_expected() {
    echo "LAB-RESET-EXPECTED $SCENARIO $1"
}
faults_reset_armed() {
    echo "LAB-RESET-ARMED $SCENARIO"
    sleep "$1"
    fail "the VM still runs $1 s after the fault"
}
