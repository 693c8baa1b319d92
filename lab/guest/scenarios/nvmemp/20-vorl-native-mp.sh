# vorl on the namespace device of native NVMe multipath: a registration made through one
# controller covers the host's other controller (same host identifier); the assertion passes
# through whichever path is left.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
nvme_begin native-mp || return 1
h=$(nvme_dev A 1)
on A vorl -I
expect_rc 0
kA=$(host_key A)

narrate "host A reserves while the TCP controller is the only path"
nvme_disconnect A2
on A vorl "$h" PGR3_RESERVE
expect_rc 0
expect_nvme_holder 1 "A:$kA 3"

narrate "the loop controller comes, the TCP one goes: the reservation holds through it"
nvme_connect A2 || fail "host A's loop connection failed"
nvme_host_devices A
nvme_disconnect A
on A vorl -a
expect_rc 0
expect_stdout
on A vorl "$h" PGR3_STATUS
expect_rc 0
expect_line "Status for $h [NVMe namespace 1]"
expect_line "Disk is reserved by key [$(colon "$kA")] - this host"
expect_nvme_write_ok A "$h"

narrate "both controllers again; the release goes through either"
nvme_connect A || fail "host A's TCP connection failed"
nvme_host_devices A
on A vorl -I
expect_rc 0
on A vorl "$h" PGR3_RESERVE
expect_rc 0
on A vorl "$h" PGR3_RELEASE
expect_rc 0
expect_nvme_holder 1 none
expect_nvme_registrants 1
