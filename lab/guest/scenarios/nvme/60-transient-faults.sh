# Transient faults that must not fence: host A's TCP port removed for 1.5 s and its ANA group
# inaccessible for 1.5 s while quickstop watches namespaces 1 and 2 through that controller.
# The node keeps running, the reservations stay and the assertion passes afterwards.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
nvme_begin two-hosts || return 1
nvme_qs_watches_two_namespaces || exit 1

narrate "host A's TCP port gone for 1.5 s"
t0=$(uptime_s)
nvme_fault_port_blip 2 1.5
nvme_wait_live A 10 && ok "A's controller live again $(elapsed "$t0" "$(uptime_s)") s after the port went" ||
    fail "A's controller is $(nvme_ctrl_state A)"
sleep 3
qs_alive && ok "quickstop still running" || fail "quickstop ended: [$(cat "$LAB_RUN/qs.err" 2>/dev/null)]"

narrate "host A's ANA group inaccessible for 1.5 s"
nvme_fault_ana 2 inaccessible
sleep 1.5
nvme_fault_ana 2 optimized
sleep 3
qs_alive && ok "quickstop still running" || fail "quickstop ended: [$(cat "$LAB_RUN/qs.err" 2>/dev/null)]"

narrate "the reservations stayed; the assertion passes"
expect_nvme_holder 1 "A:$kA 3"
expect_nvme_holder 2 "A:$kA 3"
on A vorl -a
expect_rc 0
expect_stdout
[ ! -s "$LAB_RUN/qs.out" ] && [ ! -s "$LAB_RUN/qs.err" ] && ok "quickstop printed nothing" ||
    fail "quickstop printed [$(cat "$LAB_RUN/qs.out" "$LAB_RUN/qs.err")]"
qs_stop
