# With the marker file present, a lost reservation makes quickstop say
# "Should have panicked!" and exit 1 instead of rebooting.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
a1=$(dev A d1) b1=$(dev B d1)
on_quiet A vorl -I
touch /lab/hosts/A/kvn/.do_not_panic

qs_start A || exit 1
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
sleep 2
qs_alive && ok "quickstop running with the disc held" || fail "quickstop ended early"

narrate "host B takes the disc from host A"
t0=$(uptime_s)
on B vorl "$b1" PGR3_TAKE
expect_rc 0
i=0
while [ ! -e "$LAB_RUN/qs.rc" ] && [ $i -lt 120 ]; do
    usleep 50000
    i=$((i + 1))
done
t1=$(uptime_s)
if [ -e "$LAB_RUN/qs.rc" ]; then
    ok "quickstop ended $(elapsed "$t0" "$t1") s after the take began"
    [ "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a <= 2.5) }')" = 1 ] &&
        ok "within 2.5 s" || fail "quickstop took $(elapsed "$t0" "$t1") s"
    rc=$(cat "$LAB_RUN/qs.rc")
    [ "$rc" = 1 ] && ok "quickstop exit status 1" || fail "quickstop exit status $rc"
    sed 's/^/    (quickstop stderr) /' "$LAB_RUN/qs.err"
    if [ "$(wc -l <"$LAB_RUN/qs.err")" = 1 ] &&
        grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Should have panicked!$' "$LAB_RUN/qs.err"; then
        ok "one line: date, time and \"Should have panicked!\""
    else
        fail "quickstop stderr [$(cat "$LAB_RUN/qs.err")]"
    fi
    expect_registry A "$a1"
else
    fail "quickstop still running 6 s after the take"
    qs_stop
fi
rm -f /lab/hosts/A/kvn/.do_not_panic
