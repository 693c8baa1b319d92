# Registration per I_T nexus, and registrants watched. Host A's paths A and A2
# reach d1 as two nexuses: a key registered through one is listed through the
# other, which stays unregistered (its writes refused) until it registers
# itself. A take of a named key registers nothing; a host registered on a disc
# it does not hold is watched by -a.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
a1=$(dev A d1) a2=$(dev A2 d1) b1=$(dev B d1)
on_quiet A vorl -I
on_quiet B vorl -I
kA=$(host_key A) kB=$(host_key B)

# One WRITE(10) of block 0 through a node of host A; sg_raw exits 24 on
# RESERVATION CONFLICT, 0 on GOOD.
write_through() {
    on A sg_raw -s 512 -i /dev/zero "$1" 2a 00 00 00 00 00 00 00 01 00
}

narrate "host A reserves d1 through path A; through path A2 the key is listed, the nexus is not registered"
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
expect_keys d1 "$kA"
expect_holder d1 "$kA" 5
write_through "$a2"
expect_rc 24
write_through "$a1"
expect_rc 0

narrate "-a on path A2 cannot say held: the probe finds the nexus unregistered and changes nothing"
echo "$a2" >>"$(registry_file A)"
gen=$(pr_generation d1)
on A vorl -a
expect_rc 1
expect_output "*** PATH NOT REGISTERED: key [$(colon "$kA")] is listed on device [$a2] but this path holds no registration" \
    "*** RESERVATION CONFLICT: lost reservation on device [$a2]"
expect_keys d1 "$kA"
expect_holder d1 "$kA" 5
if [ "$(pr_generation d1)" = "$gen" ]; then ok "generation unchanged ($gen)"; else
    fail "generation $(pr_generation d1), was $gen"
fi

narrate "a reserve through path A2 registers that nexus; the target refuses the RESERVE (nexus A holds)"
on A vorl "$a2" PGR3_RESERVE
expect_rc 2
expect_line "$a2: PGR3 reserve failed: status 12 (Reservation Conflict)."
expect_keys d1 "$kA" "$kA"
expect_holder d1 "$kA" 5
write_through "$a2"
expect_rc 0
on A vorl -a
expect_rc 0
expect_stdout
if grep -Fxq "$a2" "$(registered_file A)"; then ok "path A2 is on A's registered list"; else
    fail "A's registered list [$(tr '\n' ' ' <"$(registered_file A)" 2>/dev/null)] lacks $a2"
fi

narrate "host B, not registered, takes nothing with -K (it registers nothing)"
on B vorl -q -K "$kA" "$b1" PGR3_TAKE
expect_rc 2
expect_line "this host's key [$(colon "$kB")] is not registered on device [$b1]: takes nothing"
expect_keys d1 "$kA" "$kA"
expect_holder d1 "$kA" 5

narrate "host B registers through a refused reserve and is watched; host A fences it"
on B vorl "$b1" PGR3_RESERVE
expect_rc 2
expect_keys d1 "$kA" "$kA" "$kB"
on B vorl -a
expect_rc 0
expect_stdout
on A vorl -q -K "$kB" "$a1" PGR3_TAKE
expect_rc 0
expect_keys d1 "$kA" "$kA"
on B vorl -a
expect_rc 1
expect_output "*** REGISTRATION LOST: key [$(colon "$kB")] no longer registered on device [$b1]"

narrate "-I clears the registered list"
on B vorl -I
expect_rc 0
if [ -e "$(registered_file B)" ]; then fail "B's registered list stays"; else ok "B has no registered list"; fi
on B vorl -a
expect_rc 0
