# Status report and key-only status (-k) for each state of a disc, seen from
# both hosts. Each report is compared whole with what sg_persist reads.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
a2=$(dev A d2) b2=$(dev B d2)
on_quiet A vorl -I
on_quiet B vorl -I
kA=$(host_key A) kB=$(host_key B)

narrate "a disc nobody registered on"
on A vorl "$a2" PGR3_STATUS
expect_rc 0
expect_status_report A d2 "$a2"
expect_line "NO keys registered on disk."
on A vorl -k "$a2" PGR3_STATUS
expect_rc 0
expect_stdout

narrate "a disc host A is registered on but does not hold"
on A sg_persist -n -o -G -S "0x$kA" "$a2"
on A vorl "$a2" PGR3_STATUS
expect_rc 0
expect_status_report A d2 "$a2"
expect_line "    [$(colon "$kA")] - this hosts key"
expect_line "Disk is NOT reserved"
on B vorl "$b2" PGR3_STATUS
expect_rc 0
expect_status_report B d2 "$b2"
expect_line "    [$(colon "$kA")]"
on B vorl -k "$b2" PGR3_STATUS
expect_rc 0
expect_stdout

narrate "a disc host A holds"
on A vorl "$a2" PGR3_RESERVE
expect_rc 0
on A vorl "$a2" PGR3_STATUS
expect_rc 0
expect_status_report A d2 "$a2"
expect_line "Disk is reserved by key [$(colon "$kA")] - this host"
on A vorl -k "$a2" PGR3_STATUS
expect_rc 0
expect_stdout "$kA"
on B vorl "$b2" PGR3_STATUS
expect_rc 0
expect_status_report B d2 "$b2"
expect_line "Disk is reserved by key [$(colon "$kA")] - NOT this host"
on B vorl -k "$b2" PGR3_STATUS
expect_rc 0
expect_stdout "$kA"

narrate "both hosts registered, host B holds"
on B vorl "$b2" PGR3_TAKE
expect_rc 0
lab_consume_ua "$a2"
on A sg_persist -n -o -G -S "0x$kA" "$a2" >/dev/null
expect_keys d2 "$kA" "$kB"
on A vorl "$a2" PGR3_STATUS
expect_rc 0
expect_status_report A d2 "$a2"
expect_line "Disk is reserved by key [$(colon "$kB")] - NOT this host"
on B vorl "$b2" PGR3_STATUS
expect_status_report B d2 "$b2"
expect_line "    [$(colon "$kB")] - this hosts key"
expect_line "Disk is reserved by key [$(colon "$kB")] - this host"
on A vorl -k "$a2" PGR3_STATUS
expect_rc 0
expect_stdout "$kB"
on B vorl -k "$b2" PGR3_STATUS
expect_rc 0
expect_stdout "$kB"
