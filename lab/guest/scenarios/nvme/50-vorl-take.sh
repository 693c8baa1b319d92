# Two hosts with different host identifiers fence each other with vorl: a take of a namespace the
# other host holds, the loser's view and assertion, a take of one named key (-K), read back with
# nvme-cli.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
nvme_begin two-hosts || return 1
a1=$(nvme_dev A 1) b1=$(nvme_dev B 1) a2=$(nvme_dev A 2) b2=$(nvme_dev B 2)
on_quiet A vorl -I
on_quiet B vorl -I
kA=$(host_key A) kB=$(host_key B)

narrate "host A holds namespace 1, host B takes it"
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
on B vorl "$b1" PGR3_TAKE
expect_rc 0
expect_take_output "$b1" "$kA" "$kB"
expect_nvme_registrants 1 "B:$kB"
expect_nvme_holder 1 "B:$kB 3"
expect_registry B "$b1"
expect_nvme_write_refused A "$a1"
expect_nvme_write_refused A "$(nvme_dev A2 1)"
expect_nvme_write_ok B "$b1"

narrate "host A's view and assertion after the take"
on A vorl "$a1" PGR3_STATUS
expect_rc 0
expect_line "Disk is reserved by key [$(colon "$kB")] - NOT this host"
on A vorl -a
expect_rc 1
expect_output "*** RESERVATION TAKEN: device [$a1] is reserved under key [$(colon "$kB")], not this host's" \
    "*** RESERVATION CONFLICT: lost reservation on device [$a1]"
on B vorl -a
expect_rc 0
expect_stdout

narrate "-K by the holder of namespace 2: nvmet 6.17 keeps host B's key, and vorl says so"
# The kernel's target up to 6.17 answers the holder's pre-empt of another key as a change of
# the reservation type (success, the key stays); vorl checks the key list and reports no fence.
on A vorl "$a2" PGR3_RESERVE
expect_rc 0
on B vorl "$b2" PGR3_RESERVE
expect_rc 2
expect_nvme_registrants 2 "A:$kA" "B:$kB"
on A vorl -q -K "$kB" "$a2" PGR3_TAKE
expect_rc 2
expect_line "device [$a2] accepted the removal of key [$(colon "$kB")] but the key is still registered: nothing was fenced"
expect_nvme_registrants 2 "A:$kA" "B:$kB"
expect_nvme_holder 2 "A:$kA 3"

narrate "-K of the holder's key: host B removes host A from namespace 2 and holds it"
on B vorl -q -K "$kA" "$b2" PGR3_TAKE
expect_rc 0
expect_nvme_registrants 2 "B:$kB"
expect_nvme_holder 2 "B:$kB 3"
on A vorl -a
expect_rc 1
expect_match "RESERVATION CONFLICT: lost reservation on device"

narrate "host A's key holding namespace 3 under host B's identifier: not host A's path"
# Reservations belong to the host identifier: host A's key, registered and holding through host
# B's controller, leaves host A's own controllers unregistered, and -a says so from the report it
# read the holder from.
a3=$(nvme_dev A 3) b3=$(nvme_dev B 3)
on B nvme resv-register "$b3" -n 3 --nrkey=0x"$kA" --rrega=0
expect_rc 0
on B nvme resv-acquire "$b3" -n 3 --crkey=0x"$kA" --rtype=3 --racqa=0
expect_rc 0
expect_nvme_holder 3 "B:$kA 3"
printf '%s\n' "$a3" >"$(registry_file A)"
printf '%s\n' "$a3" >"$(registered_file A)"
on A vorl -a
expect_rc 1
expect_output "*** PATH NOT REGISTERED: key [$(colon "$kA")] is listed on device [$a3] but this path holds no registration" \
    "*** RESERVATION CONFLICT: lost reservation on device [$a3]"
expect_nvme_holder 3 "B:$kA 3"
