# Native NVMe multipath (nvme_core multipath=Y): host A connected twice (TCP and loop) has one
# namespace device over two controllers. A registration made through one controller is the
# host's: seen and used through the other, and it outlives the controller it was made through.
# A command goes through one chosen controller when that controller is the only path left
# (6.17 has no per-path device to send it through).
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
nvme_begin native-mp || return 1
KA=a1a1a1a1a1a1a1a1
ida=$(nvme_hostid A | tr -d -)
h=$(nvme_dev A 1)
mp=/sys/block/${h#/dev/}/multipath

# The controllers that are paths of the namespace device now.
paths() {
    local e
    for e in "$mp"/nvme*c*n*; do
        [ -e "$e" ] && echo "${e##*/}"
    done | sed -E 's/^nvme[0-9]+c([0-9]+)n[0-9]+$/nvme\1/' | sort | tr '\n' ' ' | sed 's/ $//'
}
# The paths are these controllers (the links follow a connection's namespaces: waits up to 5 s).
expect_paths() {
    local i=0
    while [ "$(paths)" != "$1" ] && [ $i -lt 100 ]; do
        usleep 50000
        i=$((i + 1))
    done
    if [ "$(paths)" = "$1" ]; then ok "$h paths [$1]"; else fail "$h paths [$(paths)], wanted [$1]"; fi
}

narrate "One namespace device, two controllers"
[ "$(nvme_dev A2 1)" = "$h" ] && ok "namespace 1 is $h through both controllers" ||
    fail "namespace 1: $h through A, $(nvme_dev A2 1) through A2"
tcp=$(nvme_ctrl A)
loop=$(nvme_ctrl A2)
expect_paths "$(printf '%s\n' "$tcp" "$loop" | sort | tr '\n' ' ' | sed 's/ $//')"

narrate "Host A registers while the TCP controller ($tcp) is the only path"
nvme_disconnect A2
expect_paths "$tcp"
on A nvme resv-register "$h" -n 1 --nrkey=0x$KA --rrega=0
expect_rc 0

narrate "The loop controller comes, the TCP one goes: the registration is there, and usable"
nvme_connect A2 || fail "host A's loop connection failed"
loop=$(nvme_ctrl A2)
nvme_disconnect A
expect_paths "$loop"
on A nvme resv-report "$h" -n 1 -e
expect_rc 0
expect_line "regctl    : 1"
expect_line "  rkey       : $KA"
expect_line "  hostid     : $ida"
on A nvme resv-acquire "$h" -n 1 --crkey=0x$KA --rtype=3 --racqa=0
expect_rc 0
expect_nvme_write_ok A "$h"

narrate "Both controllers again: the reservation is the host's through either"
nvme_connect A || fail "host A's TCP connection failed"
nvme_host_devices A
tcp=$(nvme_ctrl A)
expect_paths "$(printf '%s\n' "$tcp" "$loop" | sort | tr '\n' ' ' | sed 's/ $//')"
on A nvme resv-report "$(nvme_ng A 1)" -n 1 -e
expect_rc 0
expect_line "rtype     : 3"
expect_line "regctl    : 1"
expect_line "  rcsts      : 1"
expect_line "  rkey       : $KA"
expect_nvme_write_ok A "$h"
nvme_disconnect A2
expect_paths "$tcp"
expect_nvme_write_ok A "$h"
on A nvme resv-release "$h" -n 1 --crkey=0x$KA --rtype=3 --rrela=0
expect_rc 0
nvme_connect A2 || fail "host A's loop connection failed"
nvme_host_devices A
