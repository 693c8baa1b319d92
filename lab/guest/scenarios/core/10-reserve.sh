# Registration and reserve: a free disc, a disc held by this host, a disc
# held by the other host; the key file created on first use.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
a1=$(dev A d1) b1=$(dev B d1)
rm -f /lab/hosts/A/kvn/.scsi_key /lab/hosts/B/kvn/.scsi_key

narrate "host A looks at a free disc; it has no key yet"
on A vorl "$a1" PGR3_STATUS
expect_rc 0
kA=$(host_key A)
[ ${#kA} = 16 ] && ok "A's key file holds 8 bytes: $kA" || fail "A's key file holds [$kA]"
mode=$(stat -c %a /lab/hosts/A/kvn/.scsi_key)
[ "$mode" = 640 ] && ok "key file mode 0660 less umask 022" || fail "key file mode $mode"
expect_status_report A d1 "$a1" "not " created
expect_keys d1
expect_holder d1 none
grep -qx "    reservation_key 0x$kA" /lab/hosts/A/etc/multipath.conf &&
    ok "A's multipath.conf carries the key" || fail "A's multipath.conf lacks reservation_key 0x$kA"
expect_registry A -

narrate "host A reserves the free disc"
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
expect_output "About to reserve disk $a1..." \
    "Registering PGR3 key [$(colon "$kA")] on disk" \
    "$a1: successfully reserved." \
    "Disk is reserved."
expect_keys d1 "$kA"
expect_holder d1 "$kA" 5
expect_registry A "$a1"
expect_no_lock A

narrate "host A reserves it again: it holds it already"
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
expect_output "About to reserve disk $a1..." \
    "$a1: successfully reserved." \
    "Disk is reserved."
expect_keys d1 "$kA"
expect_holder d1 "$kA" 5
expect_registry A "$a1"

narrate "host B tries to reserve the disc that host A holds"
on B vorl "$b1" PGR3_RESERVE
expect_rc 2
kB=$(host_key B)
[ ${#kB} = 16 ] && [ "$kB" != "$kA" ] && ok "B has its own key $kB" || fail "B's key [$kB]"
expect_output "About to reserve disk $b1..." \
    "failed to open key file /opt/ZOT/KVN-3/etc/.scsi_key for reading - creating." \
    "Found key from other node [$(colon "$kA")] != my key [$(colon "$kB")]" \
    "Registering PGR3 key [$(colon "$kB")] on disk" \
    "$b1: PGR3 reserve failed: status 12 (Reservation Conflict)." \
    "ioctl($b1, MHIOCPGR3_RESERVE, 0) - Reservation Conflict"
expect_keys d1 "$kA" "$kB"
expect_holder d1 "$kA" 5
expect_registry B -

narrate "host B tries again with two retries (-P 2)"
on B vorl -P 2 "$b1" PGR3_RESERVE
expect_rc 2
expect_output "About to reserve disk $b1..." \
    "Found key from other node [$(colon "$kA")] != my key [$(colon "$kB")]" \
    "$b1: PGR3 reserve failed: status 12 (Reservation Conflict)." \
    "$b1: PGR3 reserve failed: status 12 (Reservation Conflict)." \
    "$b1: PGR3 reserve failed: status 12 (Reservation Conflict)." \
    "ioctl($b1, MHIOCPGR3_RESERVE, 0) - Reservation Conflict"
expect_holder d1 "$kA" 5
expect_registry B -

narrate "verbose (-v): timing and result lines, and the success file (-W)"
on A vorl -v -W /tmp/ok.list "$a1" PGR3_RESERVE
expect_rc 0
expect_match "^About to ioctl\(\"$a1\", 2=MHIOCPGR3_RESERVE\)$"
expect_match "^Finished ioctl\($a1, 2=MHIOCPGR3_RESERVE\) in [0-9]+\.[0-9]{6}s$"
expect_line "ioctl($a1, MHIOCPGR3_RESERVE, 0) = 0: OK"
[ "$(in_host A cat /tmp/ok.list)" = "$a1" ] && ok "success file lists $a1" || fail "success file [$(in_host A cat /tmp/ok.list)]"

narrate "debug level 2 (-D -D) dumps the reply header of the refused RESERVE"
on B vorl -D -D "$b1" PGR3_RESERVE
expect_rc 2
expect_match 'DEBUG .*: SG_IO\[o\]: scsi status        \[18\] - scsi status$'
expect_match 'DEBUG .*: SG_IO\[o\]: masked status      \[0c\] Reservation Conflict - shifted, masked scsi status$'
# The kernel flags every reply with a status other than GOOD in info.
expect_match 'DEBUG .*: SG_IO\[o\]: info               \[1\] - auxiliary information$'
expect_match 'DEBUG .*: SG_IO\[o\]: info->OK           \[CHECK\] - auxiliary information$'

narrate "the persist-through-power-loss option (-p) is not sent through SG_IO"
on A vorl -p "$a1" PGR3_RESERVE
expect_rc 0
[ "$(pr_aptpl d1)" = 0 ] && ok "sg_persist: PTPL_A 0" || fail "sg_persist: PTPL_A [$(pr_aptpl d1)], wanted 0"
