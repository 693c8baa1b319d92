# Release: by the holder, of a disc held by the other host, of a disc only
# registered, and with another reservation type than the one placed.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
a1=$(dev A d1) a2=$(dev A d2) b2=$(dev B d2) a3=$(dev A d3)
on_quiet A vorl -I
on_quiet B vorl -I
kA=$(host_key A) kB=$(host_key B)

narrate "host A releases the disc it holds"
on A vorl "$a1" PGR3_RESERVE
expect_registry A "$a1"
on A vorl "$a1" PGR3_RELEASE
expect_rc 0
expect_output "About to release disk $a1..." \
    "$a1: successfully released." \
    "Unregistering PGR3 key [$(colon "$kA")] from disk" \
    "Disk is not reserved."
expect_keys d1
expect_holder d1 none
expect_registry A
expect_no_lock A

narrate "host A releases a disc that host B has taken from it"
on A vorl "$a2" PGR3_RESERVE
on B vorl "$b2" PGR3_TAKE
expect_registry A "$a2"
on A vorl "$a2" PGR3_RELEASE
expect_rc 0
expect_output "About to release disk $a2..." \
    "*** Reservation conflict: reservation is held by a different key [$(colon "$kB")]!" \
    "Disk is reserved."
expect_keys d2 "$kB"
expect_holder d2 "$kB" 5
expect_registry A

narrate "host A releases a disc it is only registered on"
on A sg_persist -n -o -G -S "0x$kA" "$a3" >/dev/null
on A vorl "$a3" PGR3_RELEASE
expect_rc 0
expect_output "About to release disk $a3..." \
    "Disk is not reserved."
expect_keys d3 "$kA"
expect_holder d3 none

narrate "host A releases with another type (-t EA) than it reserved with"
on A vorl "$a3" PGR3_RESERVE
expect_rc 0
on A vorl -t EA "$a3" PGR3_RELEASE
expect_rc 2
# The target answers RESERVATION CONFLICT here (CHECK CONDITION in the standard).
expect_output "About to release disk $a3..." \
    "$a3: release failed - Reservation Conflict" \
    "Disk is reserved." \
    "ioctl($a3, MHIOCPGR3_RELEASE, 0) - Good"
expect_keys d3 "$kA"
expect_holder d3 "$kA" 5
expect_registry A "$a3"

narrate "quiet (-q): the release lines are left out"
on A vorl -q "$a3" PGR3_RELEASE
expect_rc 0
expect_output "Unregistering PGR3 key [$(colon "$kA")] from disk"
expect_keys d3
expect_holder d3 none
expect_registry A
