# Take: from the other host (its key gone, unit attention on its nexus), of
# a free disc, of a disc this host holds.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
a1=$(dev A d1) b1=$(dev B d1) a2=$(dev A d2) b2=$(dev B d2) a3=$(dev A d3)
on_quiet A vorl -I
on_quiet B vorl -I
kA=$(host_key A) kB=$(host_key B)

narrate "host A holds a disc, host B takes it"
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
expect_registry A "$a1"
on B vorl "$b1" PGR3_TAKE
expect_rc 0
expect_take_output "$b1" "$kA" "$kB"
expect_keys d1 "$kB"
expect_holder d1 "$kB" 5
expect_registry B "$b1"
expect_registry A "$a1"

narrate "the loser's next command meets a unit attention"
on A sg_turs "$a1"
expect_rc 6
expect_match 'Unit attention'

narrate "host A's view after the take"
on A vorl "$a1" PGR3_STATUS
expect_rc 0
expect_status_report A d1 "$a1"
expect_line "Disk is reserved by key [$(colon "$kB")] - NOT this host"
on A vorl -a
expect_rc 1
expect_output "*** RESERVATION TAKEN: device [$a1] is reserved under key [$(colon "$kB")], not this host's" \
    "*** RESERVATION CONFLICT: lost reservation on device [$a1]"

narrate "the loser asks at once, with the unit attention still pending"
on A vorl "$a2" PGR3_RESERVE
expect_rc 0
on B vorl "$b2" PGR3_TAKE
expect_rc 0
expect_keys d2 "$kB"
on A vorl -D "$a2" PGR3_STATUS
expect_rc 0
# The READ KEYS meets the unit attention of the pre-emption and is sent again.
expect_match 'DEBUG .*Unit attention'
expect_line "Keys registered on disk:"
expect_line "    [$(colon "$kB")]"
expect_no_line "NO keys registered on disk."
expect_line "Disk is reserved by key [$(colon "$kB")] - NOT this host"

narrate "host A takes a free disc"
on A vorl "$a3" PGR3_TAKE
expect_rc 0
expect_output "About to take reservation on $a3..." \
    "Registering PGR3 key [$(colon "$kA")] on disk" \
    "Disk not currently reserved so nothing to preempt, running reserve command instead..." \
    "$a3: successfully reserved." \
    "Disk is reserved by this node."
expect_keys d3 "$kA"
expect_holder d3 "$kA" 5
expect_registry A "$a2" "$a1" "$a3"

narrate "host A takes a disc it already holds: no pre-empt, only its path registered again"
g0=$(pr_generation d3)
on A vorl "$a3" PGR3_TAKE
expect_rc 0
expect_output "About to take reservation on $a3..." \
    "Disk is already reserved by this server." \
    "Disk is reserved by this node."
g1=$(pr_generation d3)
# REGISTER AND IGNORE EXISTING KEY with the same key counts one generation and changes nothing
# else.
[ "$((g0 + 1))" = "$g1" ] && ok "PR generation $g0 -> $g1" || fail "PR generation $g0 -> $g1, wanted $((g0 + 1))"
expect_holder d3 "$kA" 5
