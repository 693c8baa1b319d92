# The reserved-drives list over several discs, the assertion (-a) with one
# disc lost (it stops at the first loss), and -I.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
a1=$(dev A d1) a2=$(dev A d2) a3=$(dev A d3) b2=$(dev B d2)
on_quiet A vorl -I
kA=$(host_key A)

narrate "host A has no list: the assertion passes without reading its key"
on A vorl -a
expect_rc 0
expect_stdout

narrate "host A reserves three discs in one run"
on A vorl -d "$a1" "$a2" "$a3" -c PGR3_RESERVE
expect_rc 0
expect_registry A "$a3" "$a2" "$a1"
expect_holder d1 "$kA" 5
expect_holder d2 "$kA" 5
expect_holder d3 "$kA" 5
on A vorl -a
expect_rc 0
expect_stdout

narrate "host B takes the middle disc; host A's assertion stops there"
on B vorl "$b2" PGR3_TAKE
expect_rc 0
on A vorl -a
expect_rc 1
expect_output "*** RESERVATION TAKEN: device [$a2] is reserved under key [$(colon "$(host_key B)")], not this host's" \
    "*** RESERVATION CONFLICT: lost reservation on device [$a2]"
on A vorl -D -a
expect_rc 1
expect_line "*** RESERVATION CONFLICT: lost reservation on device [$a2]"
expect_match "Checking device \[$a1\] still has our reservation key"
expect_match "Checking device \[$a2\] still has our reservation key"
expect_no_match "Checking device \[$a3\]"

narrate "a listed disc that does not exist counts as held"
echo /dev/sdzz >>"$(registry_file A)"
on B vorl "$b2" PGR3_RELEASE
on A vorl "$a2" PGR3_TAKE
expect_rc 0
expect_registry A /dev/sdzz "$a1" "$a2" "$a3"
on A vorl -a
expect_rc 0
expect_output "Can't open /dev/sdzz: No such file or directory" \
    "Cannot open device [/dev/sdzz] continuing to next"

narrate "host A releases one disc; the list keeps the others"
on A vorl "$a1" PGR3_RELEASE
expect_rc 0
expect_registry A /dev/sdzz "$a2" "$a3"
expect_holder d1 none

narrate "-I keeps the key and removes the list under its lock (a stale lock is broken)"
touch -d "@$(($(date +%s) - 20))" /lab/hosts/A/kvn/.reserved_drives.new
on A vorl -I
expect_rc 0
expect_registry A -
expect_no_lock A
[ "$(host_key A)" = "$kA" ] && ok "key unchanged" || fail "key changed to $(host_key A)"
