# vorl on NVMe namespaces, read back with nvme-cli: both hosts' keys (vorl -I checks each host's
# NVMe identity), reserve, a reserve refused, status, release.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
nvme_begin two-hosts || return 1
a=$(nvme_dev A 1)
b=$(nvme_dev B 1)

narrate "vorl -I on each host: its own NVMe identity, a key of its own"
on A vorl -I
expect_rc 0
on B vorl -I
expect_rc 0
kA=$(host_key A) kB=$(host_key B)
[ -n "$kA" ] && [ -n "$kB" ] && [ "$kA" != "$kB" ] && ok "keys A $kA, B $kB" || fail "keys A [$kA], B [$kB]"

narrate "host A reserves namespace 1"
on A vorl "$a" PGR3_RESERVE
expect_rc 0
expect_nvme_registrants 1 "A:$kA"
expect_nvme_holder 1 "A:$kA 3"
expect_registry A "$a"
expect_nvme_write_ok A "$a"
expect_nvme_write_refused B "$b"

narrate "host B's reserve is refused; it is registered"
on B vorl "$b" PGR3_RESERVE
expect_rc 2
expect_output "About to reserve disk $b..." \
    "Found key from other node [$(colon "$kA")] != my key [$(colon "$kB")]" \
    "Registering PGR3 key [$(colon "$kB")] on disk" \
    "$b: PGR3 reserve failed: status 12 (Reservation Conflict)." \
    "ioctl($b, MHIOCPGR3_RESERVE, 0) - Reservation Conflict"
expect_nvme_registrants 1 "A:$kA" "B:$kB"
expect_nvme_holder 1 "A:$kA 3"

narrate "status from each host"
on A vorl "$a" PGR3_STATUS
expect_rc 0
expect_line "Status for $a [NVMe namespace 1]"
expect_no_line "SG driver version unavailable (other calls may fail)!"
expect_line "    Vendor   NVMe    "
expect_line "    [$(colon "$kA")] - this hosts key"
expect_line "    [$(colon "$kB")]"
expect_line "Disk is reserved by key [$(colon "$kA")] - this host"
expect_line "    Type:       Write Exclusive - Registrants Only [WERO]"
on B vorl "$b" PGR3_STATUS
expect_rc 0
expect_line "Status for $b [NVMe namespace 1]"
expect_line "    [$(colon "$kB")] - this hosts key"
expect_line "Disk is reserved by key [$(colon "$kA")] - NOT this host"
on B vorl -k "$b" PGR3_STATUS
expect_rc 0
expect_stdout "$kA"

narrate "host A releases"
on A vorl "$a" PGR3_RELEASE
expect_rc 0
expect_nvme_holder 1 none
expect_nvme_registrants 1 "B:$kB"
expect_registry A
expect_nvme_write_ok B "$b"
