# NVMe reservations between two hosts with nvme-cli alone, read back by the observer: the lab's
# NVMe set-up itself (nvmet with reservations, two host identities, host A's two controllers).
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
nvme_begin two-hosts || return 1
KA=a1a1a1a1a1a1a1a1
KB=b2b2b2b2b2b2b2b2
a=$(nvme_dev A 1)
a2=$(nvme_dev A2 1)
b=$(nvme_dev B 1)
ida=$(nvme_hostid A | tr -d -)
idb=$(nvme_hostid B | tr -d -)

narrate "Each connection has its own namespace devices, found by host NQN and namespace id"
if [ "$(nvme_dev_by_hostnqn "$(nvme_hostnqn A)" 1 tcp)" = "$a" ] &&
    [ "$(nvme_dev_by_hostnqn "$(nvme_hostnqn A)" 1 loop)" = "$a2" ] &&
    [ "$(nvme_dev_by_hostnqn "$(nvme_hostnqn B)" 1)" = "$b" ] &&
    [ "$(printf '%s\n' "$a" "$a2" "$b" "$(nvme_dev O 1)" | sort -u | wc -l)" = 4 ]; then
    ok "namespace 1: A $a, A2 $a2, B $b, observer $(nvme_dev O 1)"
else
    fail "namespace 1 devices: A $a, A2 $a2, B $b, observer $(nvme_dev O 1)"
fi
expect_nvme_registrants 1
expect_nvme_holder 1 none
on A cat /etc/nvme/hostnqn /etc/nvme/hostid
expect_stdout "$(nvme_hostnqn A)" "$(nvme_hostid A)"

narrate "Host A registers and reserves (Write Exclusive, registrants only)"
on A nvme resv-register "$a" -n 1 --nrkey=0x$KA --rrega=0
expect_rc 0
expect_nvme_registrants 1 "A:$KA"
on A nvme resv-acquire "$a" -n 1 --crkey=0x$KA --rtype=3 --racqa=0
expect_rc 0
expect_nvme_holder 1 "A:$KA 3"

narrate "Host B's own report shows host A holding"
on B nvme resv-report "$b" -n 1 -e
expect_rc 0
expect_line "rtype     : 3"
expect_line "regctl    : 1"
expect_line "  rcsts      : 1"
expect_line "  rkey       : $KA"
expect_line "  hostid     : $ida"

narrate "Host A writes through both its controllers; host B, unregistered, cannot write"
expect_nvme_write_ok A "$a"
expect_nvme_write_ok A "$a2"
expect_nvme_write_refused B "$b"
expect_nvme_write_ok B "$(nvme_dev B 2)"

narrate "Host B registers; its reserve is refused, its pre-empt and abort takes the namespace"
on B nvme resv-register "$b" -n 1 --nrkey=0x$KB --rrega=0
expect_rc 0
expect_nvme_registrants 1 "A:$KA" "B:$KB"
on B nvme resv-acquire "$b" -n 1 --crkey=0x$KB --rtype=3 --racqa=0
expect_nvme_status 0x4083
expect_nvme_holder 1 "A:$KA 3"
on B nvme resv-acquire "$b" -n 1 --crkey=0x$KB --prkey=0x$KA --rtype=3 --racqa=2
expect_rc 0
expect_nvme_registrants 1 "B:$KB"
expect_nvme_holder 1 "B:$KB 3"

narrate "Host A lost it on both controllers: its writes fail, its report shows host B"
expect_nvme_write_refused A "$a"
expect_nvme_write_refused A "$a2"
on A nvme resv-report "$a2" -n 1 -e
expect_rc 0
expect_line "  rkey       : $KB"
expect_line "  hostid     : $idb"
expect_no_line "  hostid     : $ida"
on A nvme resv-acquire "$a" -n 1 --crkey=0x$KA --rtype=3 --racqa=0
expect_nvme_status 0x4083
expect_nvme_write_ok B "$b"

narrate "Host B releases and unregisters"
on B nvme resv-release "$b" -n 1 --crkey=0x$KB --rtype=3 --rrela=0
expect_rc 0
expect_nvme_holder 1 none
expect_nvme_registrants 1 "B:$KB"
on B nvme resv-register "$b" -n 1 --crkey=0x$KB --rrega=1
expect_rc 0
expect_nvme_registrants 1
