# Host A reaches disc d4 through two paths grouped into a dm-multipath map
# and works on it with vorl-mp, by /dev/dm-N and by its /dev/mapper name.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
b4=$(dev B d4)
m=$(lab_multipath_setup d4)
map=${m%% *} dm=/dev/${m#* }
mapper=/dev/mapper/$map
[ -n "${m#* }" ] && ok "map $map is $dm" || { fail "no multipath map"; exit 1; }
on A readlink "$mapper"
expect_stdout "../${dm#/dev/}"
on_quiet A vorl-mp -I
on_quiet B vorl -I
kA=$(host_key A) kB=$(host_key B)

narrate "host A reserves the disc through $dm"
on A vorl-mp "$dm" PGR3_RESERVE
expect_rc 0
expect_output "About to reserve disk $dm..." \
    "Registering PGR3 key [$(colon "$kA")] on disk" \
    "$dm: successfully reserved." \
    "Disk is reserved."
expect_keys d4 "$kA" "$kA"
expect_holder d4 "$kA" 5
expect_registry A "$dm"
grep -qx "    reservation_key 0x$kA" /lab/hosts/A/etc/multipath.conf &&
    ok "A's multipath.conf carries the key" || fail "A's multipath.conf lacks the key"

narrate "status through the map"
on A vorl-mp "$dm" PGR3_STATUS
expect_rc 0
expect_status_report A d4 "$dm" ""
on A vorl-mp -k "$mapper" PGR3_STATUS
expect_rc 0
expect_stdout "$kA"
on A vorl-mp -a
expect_rc 0
expect_stdout

narrate "host A releases through $dm"
on A vorl-mp "$dm" PGR3_RELEASE
expect_rc 0
expect_output "About to release disk $dm..." \
    "$dm: successfully released." \
    "Unregistering PGR3 key [$(colon "$kA")] from disk" \
    "Disk is not reserved."
expect_keys d4
expect_holder d4 none
expect_registry A

narrate "host A reserves through $mapper, persisting through power loss (-p)"
[ "$(pr_aptpl d4)" = 0 ] && ok "sg_persist: PTPL_A 0 before" || fail "sg_persist: PTPL_A [$(pr_aptpl d4)] before"
on A vorl-mp -p "$mapper" PGR3_RESERVE
expect_rc 0
[ "$(pr_aptpl d4)" = 1 ] && ok "sg_persist: PTPL_A 1" || fail "sg_persist: PTPL_A [$(pr_aptpl d4)], wanted 1"
expect_output "About to reserve disk $mapper..." \
    "Registering PGR3 key [$(colon "$kA")] on disk" \
    "$mapper: successfully reserved." \
    "Disk is reserved."
expect_keys d4 "$kA" "$kA"
expect_holder d4 "$kA" 5
expect_registry A "$mapper"
on A vorl-mp "$mapper" PGR3_STATUS
expect_rc 0
expect_status_report A d4 "$mapper" ""
on A vorl-mp -a
expect_rc 0

narrate "host B takes the disc from host A"
on B vorl "$b4" PGR3_TAKE
expect_rc 0
expect_output "About to take reservation on $b4..." \
    "Found key from other node [$(colon "$kA")] != my key [$(colon "$kB")]" \
    "Found key from other node [$(colon "$kA")] != my key [$(colon "$kB")]" \
    "Registering PGR3 key [$(colon "$kB")] on disk" \
    "Disk reserved by a different key [$(colon "$kA")] - continuing with preempt..." \
    "PREEMPT_CLEAR successfully took reservation." \
    "Disk is reserved by this node."
expect_keys d4 "$kB"
expect_holder d4 "$kB" 5
on A vorl-mp -a
expect_rc 1
expect_output "*** RESERVATION TAKEN: device [$mapper] is reserved under key [$(colon "$kB")], not this host's" \
    "*** RESERVATION CONFLICT: lost reservation on device [$mapper]"
on A vorl-mp "$mapper" PGR3_STATUS
expect_rc 0
expect_status_report A d4 "$mapper" ""
expect_line "Disk is reserved by key [$(colon "$kB")] - NOT this host"

narrate "host A tries to reserve through the map: refused"
on A vorl-mp "$mapper" PGR3_RESERVE
expect_rc 2
expect_output "About to reserve disk $mapper..." \
    "Found key from other node [$(colon "$kB")] != my key [$(colon "$kA")]" \
    "Registering PGR3 key [$(colon "$kA")] on disk" \
    "$mapper: PGR3 reserve failed: status 11 (MP: Reservation Conflict)." \
    "ioctl($mapper, MHIOCPGR3_RESERVE, 0) - MP: Reservation Conflict"
expect_keys d4 "$kB" "$kA" "$kA"
expect_holder d4 "$kB" 5
expect_registry A "$mapper"

narrate "host A takes it back through the map"
on A vorl-mp "$mapper" PGR3_TAKE
expect_rc 0
expect_output "About to take reservation on $mapper..." \
    "Found key from other node [$(colon "$kB")] != my key [$(colon "$kA")]" \
    "Disk reserved by a different key [$(colon "$kB")] - continuing with preempt..." \
    "PREEMPT_CLEAR successfully took reservation." \
    "Disk is reserved by this node."
expect_keys d4 "$kA" "$kA"
expect_holder d4 "$kA" 5
on A vorl-mp -a
expect_rc 0

narrate "host A releases through the map with another type (-t EA)"
# Unlike a plain disc, the reservation goes: the multipath library answers
# success for the RELEASE that the target refuses (the infra group shows it
# with mpathpersist alone), so vorl goes on to remove its registration, and
# removing the holder's registration ends the reservation.
on A vorl-mp -t EA "$mapper" PGR3_RELEASE
expect_rc 0
expect_output "About to release disk $mapper..." \
    "$mapper: successfully released." \
    "Unregistering PGR3 key [$(colon "$kA")] from disk" \
    "Disk is not reserved."
expect_keys d4
expect_holder d4 none
expect_registry A
