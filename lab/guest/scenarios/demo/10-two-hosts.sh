# The narrated demonstration: two hosts sharing discs, a reservation, a
# refusal, a take, and the loser's watchdog rebooting its node.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
a1=$(dev A d1) b1=$(dev B d1)

# Names a key by the host it belongs to.
owner() {
    case $1 in
    "$kA") echo "$1 (host A)" ;;
    "$kB") echo "$1 (host B)" ;;
    *) echo "$1" ;;
    esac
}

# What an independent reader (sg_persist, through a third connection that
# never registers) sees on a disc.
show_disc() {
    local k list='' h
    for k in $(pr_keys_listed "$1"); do
        list="$list${list:+, }$(owner "$k")"
    done
    h=$(pr_holder "$1")
    if [ "$h" = none ]; then
        h="none"
    else
        h="$(owner "${h%% *}"), type ${h#* } (Write Exclusive - Registrants Only)"
    fi
    echo "    [sg_persist] registered keys: ${list:-none}"
    echo "    [sg_persist] reservation:     $h"
}

narrate "Two hosts share four discs of the kernel's SCSI target (LIO)"
for d in $LAB_DISCS; do
    echo "    disc $d: host A sees $(dev A "$d") (and $(dev A2 "$d")), host B sees $(dev B "$d")"
done
echo "    Each host has its own key file, reserved-drives list and /etc/multipath.conf."

kA='' kB=''
narrate "Both hosts initialise their reservation keys (quickstop does this at boot)"
on A vorl -I
expect_rc 0
on B vorl -I
expect_rc 0
kA=$(host_key A) kB=$(host_key B)
echo "    host A's key: $kA    host B's key: $kB"

narrate "Operator on host A: status of a free disc"
on A vorl "$a1" PGR3_STATUS
expect_rc 0
expect_line "Disk is NOT reserved"

narrate "Host A reserves the disc"
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
expect_line "$a1: successfully reserved."
show_disc d1
expect_holder d1 "$kA" 5
echo "    host A's reserved-drives list: $(cat "$(registry_file A)")"

narrate "Host B tries to reserve the same disc: refused"
on B vorl "$b1" PGR3_RESERVE
expect_rc 2
expect_line "$b1: PGR3 reserve failed: status 12 (Reservation Conflict)."
show_disc d1
expect_holder d1 "$kA" 5

narrate "Operator on host B: who holds it?"
on B vorl "$b1" PGR3_STATUS
expect_rc 0
expect_line "Disk is reserved by key [$(colon "$kA")] - NOT this host"
on B vorl -k "$b1" PGR3_STATUS
expect_stdout "$kA"

narrate "Host A also reaches disc d4 through two paths, grouped by dm-multipath"
m=$(lab_multipath_setup d4)
mapper=/dev/mapper/${m%% *}
on A env DM_DISABLE_UDEV=1 multipath -ll
on A vorl-mp "$mapper" PGR3_RESERVE
expect_rc 0
show_disc d4
expect_keys d4 "$kA" "$kA"
on A vorl-mp "$mapper" PGR3_STATUS
expect_rc 0

narrate "Host A's watchdog starts: it asserts host A's reservations every second"
qs_start A || exit 1
echo "    (its start ran vorl -I, which empties the list: host A reserves its disc again to have it watched)"
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
on A cat /opt/ZOT/KVN-3/etc/.reserved_drives
on A vorl -a
expect_rc 0
sleep 3
qs_alive && echo "    quickstop is still running: host A holds its disc" || fail "quickstop ended"

narrate "Host B takes the disc from host A"
echo "LAB-RESET-EXPECTED $SCENARIO 2.5"
on B vorl "$b1" PGR3_TAKE
echo "LAB-RESET-ARMED $SCENARIO"
expect_rc 0
show_disc d1
narrate "Host A's watchdog finds the reservation lost and reboots host A's node at once..."
sleep 10
fail "the VM still runs 10 s after the take"
