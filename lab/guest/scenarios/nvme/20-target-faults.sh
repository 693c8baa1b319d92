# The lab's faults on nvmet, read with nvme-cli: host A's TCP port removed for a second and
# restored, its ANA group inaccessible for a while (both transient: the reservation stays), and
# a namespace disabled briefly (a real loss on nvmet: the reservation state is gone, that of the
# other namespaces stays).
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
nvme_begin two-hosts || return 1
KA=a1a1a1a1a1a1a1a1
a=$(nvme_dev A 1)
on A nvme resv-register "$a" -n 1 --nrkey=0x$KA --rrega=0
expect_rc 0
on A nvme resv-acquire "$a" -n 1 --crkey=0x$KA --rtype=3 --racqa=0
expect_rc 0
expect_nvme_holder 1 "A:$KA 3"
on A nvme resv-register "$(nvme_dev A 2)" -n 2 --nrkey=0x$KA --rrega=0
expect_rc 0
on A nvme resv-acquire "$(nvme_dev A 2)" -n 2 --crkey=0x$KA --rtype=3 --racqa=0
expect_rc 0
expect_nvme_holder 2 "A:$KA 3"

narrate "Host A's port removed: A's controller reconnects, B and the observer go on"
t0=$(uptime_s)
nvme_fault_port 2 off
nvme_wait_not_live A 5 && ok "A's controller is $(nvme_ctrl_state A)" || fail "A's controller is still live"
# A command sent now meets a controller that is not live: host path error (one that was under
# way when the transport went would end as aborted by the host, 0x371).
on A nvme resv-report "$a" -n 1 -e
expect_nvme_status 0x370
expect_nvme_holder 1 "A:$KA 3"
on B nvme resv-report "$(nvme_dev B 1)" -n 1 -e
expect_rc 0
expect_line "  rkey       : $KA"
expect_nvme_write_refused B "$(nvme_dev B 1)"
sleep "$(awk -v a="$t0" -v b="$(uptime_s)" 'BEGIN { l = a + 1.5 - b; print (l > 0) ? l : 0 }')"
t0=$(uptime_s)
nvme_fault_port 2 on
nvme_wait_live A 10 && ok "A's controller live again $(elapsed "$t0" "$(uptime_s)") s after the port returned" || fail "A's controller is $(nvme_ctrl_state A) 10 s after the port returned"
[ "$(nvme_dev A 1)" = "$a" ] && ok "A's namespace 1 is $a again" || fail "A's namespace 1 is now $(nvme_dev A 1)"
on A nvme resv-report "$a" -n 1 -e
expect_rc 0
expect_line "  rkey       : $KA"
expect_nvme_holder 1 "A:$KA 3"

narrate "Host A's port's ANA group inaccessible, then optimized again"
nvme_fault_ana 2 inaccessible
on A nvme resv-report "$a" -n 1 -e
expect_nvme_status 0x2302
on A nvme resv-report "$(nvme_dev A2 1)" -n 1 -e
expect_rc 0
expect_line "  rcsts      : 1"
nvme_fault_ana 2 optimized
on A nvme resv-report "$a" -n 1 -e
expect_rc 0
expect_nvme_holder 1 "A:$KA 3"

narrate "Namespace 1 disabled for a second: its reservation state is gone"
nvme_fault_ns 1 off
# The hosts drop the namespace's devices when they learn of the change (an asynchronous event).
i=0
while [ -e "/sys/block/${a#/dev/}" ] && [ $i -lt 100 ]; do
    usleep 50000
    i=$((i + 1))
done
[ -e "/sys/block/${a#/dev/}" ] && fail "$a is still there 5 s after" || ok "$a is gone"
sleep 1
nvme_fault_ns 1 on || fail "namespace 1 did not come back on every connection"
on A nvme resv-report "$a" -n 1 -e
expect_rc 0
expect_line "gen       : 0"
expect_line "regctl    : 0"
expect_nvme_holder 1 none
expect_nvme_registrants 1
expect_nvme_write_ok B "$(nvme_dev B 1)"
expect_nvme_holder 2 "A:$KA 3"

narrate "The lab's reset: the observer clears namespace 2, which host A holds"
nvme_clear
expect_nvme_registrants 2
expect_nvme_holder 2 none
