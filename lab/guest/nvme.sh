# NVMe part of the disc lab (busybox sh), sourced by the NVMe groups' scenarios after lib.sh.
# Needs the NVMe image (build-initramfs OUT STAGE nvme) on the 6.17 kernel.
#
# Target (nvmet, configfs): one subsystem $NVME_SUB, any host allowed, namespaces 1 2 3 backed
# by files on tmpfs, reservations enabled on each (resv_enable is written before enable: after it
# the kernel refuses the write).
#   port 1  nvme-loop                     (no network; removing it ends its controllers for good)
#   port 2  TCP 127.0.0.1:4420, host A's  (a port removed for a second or two comes back: the
#   port 3  TCP 127.0.0.1:4421, host B's   hosts reconnect every second, reconnect_delay=1)
#
# Connections, named as the SCSI paths are (one controller each, written to /dev/nvme-fabrics
# with duplicate_connect, because nvme-cli refuses a second controller to one subsystem):
#   A   host A over port 2     A2  host A over port 1
#   B   host B over port 3     O   the observer over port 1: reads reports, never registers
#                                  (except for the clearing between scenarios)
# A host is its host NQN and its host identifier; NVMe reservations belong to the host
# identifier, so A's registration covers A2 as well.
#
# Two modes, fixed for a VM by nvme_core's multipath parameter (nvmet depends on nvme-core, so
# it cannot be reloaded under a configured target): "two-hosts" (multipath=N: every controller
# has its own namespace devices, hosts A, B and the observer) and "native-mp" (multipath=Y: the
# controllers of a subsystem share one namespace device per namespace, even another host's, so
# only host A is connected, through A and A2).

NVMET=/sys/kernel/config/nvmet
NVME_SUB=nqn.2026-12.lab.disc:shared
# The namespaces of the subsystem (1 2 3 at set-up, more with nvme_add_namespaces), kept for
# the VM: each scenario runs in a shell of its own.
NVME_NSIDS_FILE=$LAB_RUN/nvme.nsids
nvme_nsids() { cat "$NVME_NSIDS_FILE" 2>/dev/null || echo "1 2 3"; }
NVME_CONNS=$LAB_RUN/nvme.conns
OBS_NVME_KEY=0x0b5e0b5e0b5e0b5e

# Host identifier of a host (A, B, O): a UUID; its host NQN is derived from it.
nvme_hostid() {
    case $1 in
    A | A2) echo 1ab0000a-0000-4000-8000-00000000000a ;;
    B) echo 1ab0000b-0000-4000-8000-00000000000b ;;
    O) echo 1ab0000f-0000-4000-8000-00000000000f ;;
    esac
}
nvme_hostnqn() { echo "nqn.2014-08.org.nvmexpress:uuid:$(nvme_hostid "$1")"; }
# The host of a connection.
nvme_host_of() { case $1 in A2) echo A ;; *) echo "$1" ;; esac; }

# Target port of a connection.
nvme_port_of() { case $1 in A) echo 2 ;; B) echo 3 ;; *) echo 1 ;; esac; }

# --- the target ---------------------------------------------------------------------------

nvme_load_modules() {
    local mode=$1 mod
    while read -r mod; do
        case $mod in
        */nvme-core.ko) insmod "$mod" multipath="$mode" ;;
        *) insmod "$mod" ;;
        esac || { echo "LAB-SETUP-FAIL insmod $mod"; return 1; }
    done </lab/nvme-modules.list
}

# Namespace $1 of the subsystem: a 64 MB file on tmpfs, reservations on.
nvme_make_ns() {
    local n=$1 dir=$NVMET/subsystems/$NVME_SUB/namespaces/$1
    mkdir -p /lab/nvme
    truncate -s 64M "/lab/nvme/ns$n.img"
    mkdir "$dir" || return 1
    printf %s "/lab/nvme/ns$n.img" >"$dir/device_path"
    echo 1 >"$dir/resv_enable" || return 1
    echo 1 >"$dir/enable"
}

# Port $1 of transport $2 (loop, or tcp with service $3 on 127.0.0.1), linked to the subsystem.
nvme_make_port() {
    local p=$NVMET/ports/$1
    mkdir "$p" || return 1
    echo "$2" >"$p/addr_trtype"
    if [ "$2" = tcp ]; then
        echo ipv4 >"$p/addr_adrfam"
        echo 127.0.0.1 >"$p/addr_traddr"
        echo "$3" >"$p/addr_trsvcid"
    fi
    ln -s "$NVMET/subsystems/$NVME_SUB" "$p/subsystems/$NVME_SUB"
}

nvme_setup_target() {
    local n
    ip link set lo up
    mkdir "$NVMET/subsystems/$NVME_SUB" || return 1
    echo 1 >"$NVMET/subsystems/$NVME_SUB/attr_allow_any_host"
    for n in $(nvme_nsids); do
        nvme_make_ns "$n" || return 1
    done
    nvme_make_port 1 loop && nvme_make_port 2 tcp 4420 && nvme_make_port 3 tcp 4421
}

# Adds namespaces $1 to $2 (reservations on) and waits until every connection has their
# devices; the hosts get their nodes.
nvme_add_namespaces() {
    local n=$1
    while [ "$n" -le "$2" ]; do
        nvme_make_ns "$n" || return 1
        echo "$(nvme_nsids) $n" >"$NVME_NSIDS_FILE.new" && mv "$NVME_NSIDS_FILE.new" "$NVME_NSIDS_FILE"
        n=$((n + 1))
    done
    nvme_renew_host_devices
}

# Waits until every connection has a device for each namespace, then renews the hosts' nodes.
nvme_renew_host_devices() {
    local c h
    while read -r c _; do
        nvme_wait_namespaces "$c" || return 1
    done <"$NVME_CONNS"
    for h in A B; do
        nvme_host_devices "$h"
    done
}

# --- connections --------------------------------------------------------------------------

# Connects connection $1 (A, A2, B, O) and records its controller: one write of the options to
# /dev/nvme-fabrics, which answers "instance=N,cntlid=M".
nvme_connect() {
    local c=$1 h opts ans
    h=$(nvme_host_of "$c")
    case $(nvme_port_of "$c") in
    1) opts="transport=loop" ;;
    2) opts="transport=tcp,traddr=127.0.0.1,trsvcid=4420,reconnect_delay=1" ;;
    3) opts="transport=tcp,traddr=127.0.0.1,trsvcid=4421,reconnect_delay=1" ;;
    esac
    opts="$opts,nqn=$NVME_SUB,hostnqn=$(nvme_hostnqn "$h"),hostid=$(nvme_hostid "$h"),duplicate_connect"
    exec 3<>/dev/nvme-fabrics || return 1
    printf %s "$opts" >&3 && read -r ans <&3
    exec 3>&-
    case $ans in
    instance=*) ;;
    *) echo "LAB-SETUP-FAIL connect $c: [$ans]"; return 1 ;;
    esac
    ans=${ans#instance=}
    echo "$c nvme${ans%%,*}" >>"$NVME_CONNS"
    nvme_wait_namespaces "$c"
}

# Controller (nvmeN) of a connection.
nvme_ctrl() { awk -v c="$1" '$1 == c { print $2; exit }' "$NVME_CONNS"; }

# Waits until the namespaces of connection $1 have their devices (20 s at most).
nvme_wait_namespaces() {
    local c=$1 n i=0
    for n in $(nvme_nsids); do
        while [ -z "$(nvme_ns_of_ctrl "$(nvme_ctrl "$c")" "$n")" ] && [ $i -lt 400 ]; do
            usleep 50000
            i=$((i + 1))
        done
        [ -n "$(nvme_ns_of_ctrl "$(nvme_ctrl "$c")" "$n")" ] || {
            echo "LAB-SETUP-FAIL connection $c has no namespace $n"
            return 1
        }
    done
}

# Deletes the controller of connection $1.
nvme_disconnect() {
    local ctrl
    ctrl=$(nvme_ctrl "$1")
    [ -n "$ctrl" ] && echo 1 >"/sys/class/nvme/$ctrl/delete_controller"
    sed -i "/^$1 /d" "$NVME_CONNS"
}

# --- namespace devices, found through sysfs -------------------------------------------------
# Device names are not stable and their suffix is not the namespace id: the namespace id is
# read from sysfs. With multipath=N a controller nvmeK has the disc nvmeKnH and the generic
# character device ngKnH; with multipath=Y it has a hidden path disc nvmeScKnH of the shared
# disc nvmeSnH, whose generic device ngSnH is shared too (6.17 has no generic device of one
# path: a command reaches one controller only when it is the sole path left).

# The sysfs entry (under the controller) of namespace $2 of controller $1.
nvme_ns_of_ctrl() {
    local f
    f=$(grep -lx "$2" /sys/class/nvme/"$1"/nvme*n*/nsid 2>/dev/null | head -1)
    [ -n "$f" ] || return 1
    f=${f%/nsid}
    echo "${f##*/}"
}

# Block device of namespace $2 as controller $1 reaches it (the shared disc with multipath=Y).
nvme_blk_of_ctrl() {
    local e
    e=$(nvme_ns_of_ctrl "$1" "$2") || return 1
    case $e in
    nvme*c*n*) echo "/dev/${e%%c*}n${e##*n}" ;;
    *) echo "/dev/$e" ;;
    esac
}

# Generic character device of namespace $2 as controller $1 reaches it.
nvme_ng_of_ctrl() {
    local e
    e=$(nvme_ns_of_ctrl "$1" "$2") || return 1
    case $e in
    nvme*c*n*) e=${e%%c*}n${e##*n} ;;
    esac
    echo "/dev/ng${e#nvme}"
}

# Block device of namespace $2 of the controller of host NQN $1 (the first such controller; with
# $3, the one of that transport: loop or tcp).
nvme_dev_by_hostnqn() {
    local c
    for c in /sys/class/nvme/nvme*; do
        [ "$(cat "$c/hostnqn" 2>/dev/null)" = "$1" ] || continue
        [ -z "${3:-}" ] || [ "$(cat "$c/transport")" = "$3" ] || continue
        nvme_blk_of_ctrl "${c##*/}" "$2" && return 0
    done
    return 1
}

# Block device of namespace $2 through connection $1; nvme_ng: its generic device.
nvme_dev() { nvme_blk_of_ctrl "$(nvme_ctrl "$1")" "$2"; }
nvme_ng() { nvme_ng_of_ctrl "$(nvme_ctrl "$1")" "$2"; }

# Writes host $1's NVMe identity where a host keeps it, /etc/nvme/hostnqn and /etc/nvme/hostid
# of its private /etc.
nvme_host_identity() {
    mkdir -p "/lab/hosts/$1/etc/nvme"
    nvme_hostnqn "$1" >"/lab/hosts/$1/etc/nvme/hostnqn"
    nvme_hostid "$1" >"/lab/hosts/$1/etc/nvme/hostid"
}

# Gives host $1's private /dev the devices of its connections: controllers, namespace discs
# and their generic devices (ngKnH of the disc nvmeKnH, ngSnH of the shared nvmeSnH), made
# anew, all in one visit of the host's namespace.
nvme_host_devices() {
    local h=$1 c ctrl e name mm script=
    while read -r c ctrl; do
        [ "$c" = "$h" ] || [ "$c" = "${h}2" ] || continue
        read -r mm <"/sys/class/nvme/$ctrl/dev" || continue
        script="$script rm -f /dev/$ctrl; mknod -m 660 /dev/$ctrl c ${mm%:*} ${mm#*:};"
        for e in /sys/class/nvme/"$ctrl"/nvme*n*; do
            [ -f "$e/nsid" ] || continue
            name=${e##*/}
            case $name in nvme*c*n*) name=${name%%c*}n${name##*n} ;; esac
            read -r mm <"/sys/class/block/$name/dev" || continue
            script="$script rm -f /dev/$name; mknod -m 660 /dev/$name b ${mm%:*} ${mm#*:};"
            read -r mm <"/sys/class/nvme-generic/ng${name#nvme}/dev" || continue
            script="$script rm -f /dev/ng${name#nvme}; mknod -m 660 /dev/ng${name#nvme} c ${mm%:*} ${mm#*:};"
        done
    done <"$NVME_CONNS"
    in_host "$h" /bb/sh -c "$script"
}

# --- set-up, once per VM, and the reset before each scenario -------------------------------

# nvme_begin two-hosts|native-mp: sets the target and the connections up on the first call
# of the VM, then clears every reservation and registration.
nvme_begin() {
    local mode=$1 mp c h t0
    case $mode in two-hosts) mp=N ;; native-mp) mp=Y ;; *) fail "unknown NVMe mode $mode"; return 1 ;; esac
    if [ -f "$LAB_RUN/nvme.mode" ]; then
        [ "$(cat "$LAB_RUN/nvme.mode")" = "$mode" ] || {
            fail "this VM's NVMe mode is $(cat "$LAB_RUN/nvme.mode"), not $mode"
            return 1
        }
    else
        t0=$(uptime_s)
        : >"$NVME_CONNS"
        nvme_load_modules "$mp" && nvme_setup_target || { fail "NVMe target set-up failed"; return 1; }
        if [ "$mode" = two-hosts ]; then
            for c in A A2 B O; do
                nvme_connect "$c" || { fail "NVMe connection $c failed"; return 1; }
            done
        else
            for c in A A2; do
                nvme_connect "$c" || { fail "NVMe connection $c failed"; return 1; }
            done
        fi
        for h in A B; do
            nvme_host_identity "$h"
            nvme_host_devices "$h"
        done
        echo "$mode" >"$LAB_RUN/nvme.mode"
        say "    NVMe target and connections ($mode) ready in $(elapsed "$t0" "$(uptime_s)") s:"
        while read -r c ctrl; do
            say "      $c: $ctrl $(cat "/sys/class/nvme/$ctrl/transport") $(cat "/sys/class/nvme/$ctrl/hostnqn") -> $(for n in $(nvme_nsids); do printf '%s ' "$(nvme_dev "$c" "$n")"; done)"
        done <"$NVME_CONNS"
    fi
    nvme_clear
}

# Clears every namespace that has registrations: the observer (host A where there is none)
# registers and clears.
nvme_clear() {
    local n c=O key=$OBS_NVME_KEY dev
    [ -n "$(nvme_ctrl O)" ] || c=A
    for n in $(nvme_nsids); do
        dev=$(nvme_ng "$c" "$n")
        [ -n "$(nvme_registrants "$n" "$c")" ] || continue
        nvme resv-register "$dev" -n "$n" --nrkey="$key" --rrega=2 --iekey >/dev/null 2>&1 ||
            nvme resv-register "$dev" -n "$n" --nrkey="$key" --rrega=0 >/dev/null 2>&1
        nvme resv-release "$dev" -n "$n" --crkey="$key" --rrela=1 >/dev/null 2>&1
        [ -z "$(nvme_registrants "$n" "$c")" ] || fail "namespace $n could not be cleared"
    done
}

# --- the independent reader (nvme-cli) ------------------------------------------------------

# Reservation report of namespace $1 through connection $2 (default O; A where there is no
# observer), extended data (128-bit host ids; without -e the fabrics target refuses it).
nvme_report() {
    local c=${2:-O}
    [ -n "$(nvme_ctrl "$c")" ] || c=A
    nvme resv-report "$(nvme_ng "$c" "$1")" -n "$1" -e 2>&1
}

# Host label (A, B, O, or the id itself) of a host identifier in a report (32 hex digits).
nvme_host_label() {
    local h
    for h in A B O; do
        [ "$(nvme_hostid "$h" | tr -d -)" = "$1" ] && { echo "$h"; return; }
    done
    echo "$1"
}

# Report as lines "HOSTID KEY HOLDS" (key in 16 digits, HOLDS 1 when that registrant holds the
# reservation), then "rtype N" and "gen N"; "unreadable" when the report failed.
nvme_report_parsed() {
    nvme_report "$@" | awk '
        /^gen *:/ { gen = $3 }
        /^rtype *:/ { rtype = $3 }
        /^regctlext\[/ { n++ }
        /^ *rcsts *:/ { rc[n] = $3 }
        /^ *hostid *:/ { hid[n] = $3 }
        /^ *rkey *:/ { k = $3; sub(/^0x/, "", k); while (length(k) < 16) k = "0" k; key[n] = k }
        END {
            if (gen == "") { print "unreadable"; exit }
            for (i = 1; i <= n; i++) print hid[i], key[i], (rc[i] % 2)
            print "rtype", rtype; print "gen", gen
        }'
}

# Registrants of namespace $1 as "HOST:KEY", sorted (HOST from the host identifier).
nvme_registrants() {
    nvme_report_parsed "$@" | while read -r a b c; do
        case $a in rtype | gen | unreadable) continue ;; esac
        echo "$(nvme_host_label "$a"):$b"
    done | sort | tr '\n' ' ' | sed 's/ $//'
}

# Holder of namespace $1 as "HOST:KEY TYPE" (NVMe type numbering), "none", or "unreadable".
nvme_holder() {
    local out holder
    out=$(nvme_report_parsed "$@")
    [ "$out" = unreadable ] && { echo unreadable; return; }
    holder=$(echo "$out" | awk '$3 == 1 { print $1; exit }')
    if [ -z "$holder" ]; then
        echo none
    else
        echo "$(nvme_host_label "$holder"):$(echo "$out" | awk '$3 == 1 { print $2; exit }') $(echo "$out" | awk '$1 == "rtype" { print $2 }')"
    fi
}

# Reservation generation of namespace $1.
nvme_generation() { nvme_report_parsed "$@" | awk '$1 == "gen" { print $2 }'; }

expect_nvme_registrants() {
    local n=$1 got want
    shift
    got=$(nvme_registrants "$n")
    want=$(printf '%s\n' "$@" | grep . | sort | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" = "$want" ]; then ok "nvme: ns$n registrants [$got]"; else fail "nvme: ns$n registrants [$got], wanted [$want]"; fi
}

expect_nvme_holder() {
    local n=$1 got
    shift
    got=$(nvme_holder "$n")
    if [ "$got" = "$*" ]; then ok "nvme: ns$n holder [$got]"; else fail "nvme: ns$n holder [$got], wanted [$*]"; fi
}

# One O_DIRECT write of 4 KiB with fdatasync (GNU dd, /lab/bin/dd: busybox dd cannot write
# direct) to the start of block device $2 as host $1 sees it; RC and the output as with on.
# A reservation conflict fails it with EBADE ("Invalid exchange").
nvme_write() {
    on "$1" /lab/bin/dd if=/dev/zero of="$2" bs=4096 count=1 oflag=direct conv=fdatasync,notrunc status=none
}

# Host $1 can write to block device $2.
expect_nvme_write_ok() {
    nvme_write "$1" "$2"
    expect_rc 0
}

# Host $1's write to block device $2 is refused for a reservation conflict.
expect_nvme_write_refused() {
    nvme_write "$1" "$2"
    if [ "$RC" != 0 ] && grep -q "error writing '$2': Invalid exchange" "$ERR"; then
        ok "the write is refused with EBADE (reservation conflict)"
    else
        fail "the write to $2 was not refused with EBADE (exit $RC)"
    fi
}

# The last command (on) failed with this NVMe status, as nvme-cli prints it: "(0x4083)".
expect_nvme_status() {
    if [ "$RC" != 0 ] && grep -Fq "($1)" "$ERR"; then ok "NVMe status $1"; else fail "no NVMe status $1 (exit $RC)"; fi
}

# --- faults on the target -------------------------------------------------------------------
# Made on nvmet in configfs from the VM's own namespace, as a storage fault would, never
# through a host.

# Removes (off) or restores (on) the subsystem on target port $1: the port's controllers go;
# over TCP the hosts' controllers show "connecting" and reconnect about half a second after the
# port returns, with the same devices, registrations and reservation (over loop they never come
# back). Passthrough commands fail fast meanwhile (host path error); block I/O waits.
nvme_fault_port() {
    local link=$NVMET/ports/$1/subsystems/$NVME_SUB
    case $2 in
    off) rm "$link" ;;
    on) ln -s "$NVMET/subsystems/$NVME_SUB" "$link" ;;
    esac
}

# Port $1 removed for $2 seconds, then restored.
nvme_fault_port_blip() {
    nvme_fault_port "$1" off || return 1
    sleep "$2"
    nvme_fault_port "$1" on
}

# ANA state of target port $1's group (optimized, non-optimized, inaccessible, change): with
# inaccessible, commands through that port fail with ANA inaccessible; the reservation stays.
nvme_fault_ana() {
    echo "$2" >"$NVMET/ports/$1/ana_groups/1/ana_state"
}

# Disables (off) or enables (on) namespace $1 on the target. On nvmet disabling drops the
# namespace's reservation state (generation 0, no registrants): a real loss, not a transient.
# The hosts lose the namespace's devices meanwhile; "on" waits until every connection has its
# device again and renews the hosts' nodes.
nvme_fault_ns() {
    local f=$NVMET/subsystems/$NVME_SUB/namespaces/$1/enable
    case $2 in
    off) echo 0 >"$f" ;;
    on)
        echo 1 >"$f" || return 1
        nvme_renew_host_devices
        ;;
    esac
}

# State of the controller of connection $1 (live, connecting, ...).
nvme_ctrl_state() { cat "/sys/class/nvme/$(nvme_ctrl "$1")/state"; }

# Waits up to $2 seconds for connection $1's controller to have left the live state (the host
# has seen the transport go).
nvme_wait_not_live() {
    local i=0 n=$(($2 * 20))
    while [ "$(nvme_ctrl_state "$1")" = live ] && [ $i -lt $n ]; do
        usleep 50000
        i=$((i + 1))
    done
    [ "$(nvme_ctrl_state "$1")" != live ]
}

# Waits up to $2 seconds for connection $1's controller to be live again.
nvme_wait_live() {
    local i=0 n=$(($2 * 20))
    while [ "$(nvme_ctrl_state "$1")" != live ] && [ $i -lt $n ]; do
        usleep 50000
        i=$((i + 1))
    done
    [ "$(nvme_ctrl_state "$1")" = live ]
}

# Host A holds namespaces 1 and 2 while quickstop runs as its watchdog (lib/watchdog.sh sourced):
# their nodes in a1 and a2, its key in kA; 1 when quickstop does not start.
nvme_qs_watches_two_namespaces() {
    a1=$(nvme_dev A 1) a2=$(nvme_dev A 2)
    on_quiet A vorl -I
    # shellcheck disable=SC2034 # read by the scenarios
    kA=$(host_key A)
    qs_start A || return 1
    on A vorl "$a1" PGR3_RESERVE
    expect_rc 0
    on A vorl "$a2" PGR3_RESERVE
    expect_rc 0
    sleep 2
    qs_alive && ok "quickstop watches $a1 and $a2" || fail "quickstop ended early"
    return 0
}
