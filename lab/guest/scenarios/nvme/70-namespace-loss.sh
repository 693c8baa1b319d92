# A lost reservation that must fence: namespace 1 disabled briefly on nvmet, which drops its
# reservation state. The assertion fails, and quickstop (with the marker file, so that it says
# so instead of rebooting) ends with "Should have panicked!".
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
nvme_begin two-hosts || return 1
touch /lab/hosts/A/kvn/.do_not_panic
nvme_qs_watches_two_namespaces || exit 1

narrate "namespace 1 disabled for a second: its reservation is gone"
t0=$(uptime_s)
nvme_fault_ns 1 off
sleep 1
nvme_fault_ns 1 on || fail "namespace 1 did not come back"
i=0
while [ ! -e "$LAB_RUN/qs.rc" ] && [ $i -lt 300 ]; do
    usleep 50000
    i=$((i + 1))
done
if [ -e "$LAB_RUN/qs.rc" ]; then
    ok "quickstop ended $(elapsed "$t0" "$(uptime_s)") s after the namespace was disabled"
    [ "$(cat "$LAB_RUN/qs.rc")" = 1 ] && ok "quickstop exit status 1" || fail "quickstop exit status $(cat "$LAB_RUN/qs.rc")"
    grep -q "Should have panicked!$" "$LAB_RUN/qs.err" && ok "\"Should have panicked!\"" ||
        fail "quickstop stderr [$(cat "$LAB_RUN/qs.err")]"
else
    fail "quickstop still running 15 s after"
    qs_stop
fi
rm -f /lab/hosts/A/kvn/.do_not_panic
expect_nvme_registrants 1
expect_nvme_holder 2 "A:$kA 3"
# The namespace may have come back under another device name; a listed path that names no
# device any more is one nothing writes through ("Cannot open device ... continuing to next"):
# the list names the namespaces' devices as they are now.
a1=$(nvme_dev A 1) a2=$(nvme_dev A 2)
printf '%s\n' "$a2" "$a1" >"$(registry_file A)"
on A vorl -a
expect_rc 1
expect_match "$a1"
