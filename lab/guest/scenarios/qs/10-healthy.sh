# quickstop as host A's watchdog keeps a healthy node running: with no disc
# listed, and with a disc that host A holds.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
a1=$(dev A d1)
on_quiet A vorl -I
kA=$(host_key A)

narrate "quickstop starts on host A with nothing reserved, writing its metrics"
metrics=$LAB_RUN/metrics
mkdir -p "$metrics"
on A kvncdb write quickstop_metrics_dir "$metrics"
expect_rc 0
qs_start A || exit 1
sleep 3
qs_alive && ok "quickstop running after 3 s with an empty list" || fail "quickstop ended"

narrate "host A reserves a disc; its watchdog checks it every second"
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
expect_registry A "$a1"
sleep 12
qs_alive && ok "quickstop still running 12 s later" || fail "quickstop ended (status $(cat "$LAB_RUN/qs.rc" 2>/dev/null))"
expect_holder d1 "$kA" 5
expect_registry A "$a1"
prom=$metrics/quickstop.prom
# The reserve registered the key too: the registered-drives list names the disc as well. Every
# check hands back its counters: the one disc it checked (once, though listed twice) and the
# answers it had to ask again (a whole number, 0 on a quiet target).
grep -q -x 'quickstop_discs_watched{list="reserved"} 1' "$prom" &&
    grep -q -x 'quickstop_discs_watched{list="registered"} 1' "$prom" &&
    grep -q -x 'quickstop_last_check_discs 1' "$prom" &&
    grep -q -x 'quickstop_transient_answers_reissued_total [0-9][0-9]*' "$prom" &&
    grep -q -x 'quickstop_check_failures_total 0' "$prom" &&
    [ "$(sed -n 's/^quickstop_checks_total //p' "$prom")" -ge 5 ] &&
    ok "the metrics show one disc watched and $(sed -n 's/^quickstop_checks_total //p' "$prom") good checks" ||
    fail "metrics: $(cat "$prom" 2>&1)"
on_quiet A kvncdb write quickstop_metrics_dir ""
[ ! -s "$LAB_RUN/qs.out" ] && [ ! -s "$LAB_RUN/qs.err" ] && ok "quickstop printed nothing" ||
    fail "quickstop printed [$(cat "$LAB_RUN/qs.out" "$LAB_RUN/qs.err")]"
qs_stop
