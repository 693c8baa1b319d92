# A trigger whose write takes no effect: in host A's namespace a harmless
# procfs file (the domain name) is bind-mounted over /proc/sysrq-trigger, so
# quickstop's start check (a regular file on procfs) passes and its "b" only
# renames the domain. Two seconds later quickstop must reboot the node with
# reboot(2); the host driver requires the kernel's "reboot: Restarting
# system" line, no SysRq reset, and times both from the take and from the
# moment the "b" arrived.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
a1=$(dev A d1) b1=$(dev B d1)
on_quiet A vorl -I
echo lab >/proc/sys/kernel/domainname
in_host A mount -o bind /proc/sys/kernel/domainname /proc/sysrq-trigger
if [ "$(in_host A stat -f -c %t /proc/sysrq-trigger)" = 9fa0 ] &&
    [ "$(in_host A cat /proc/sysrq-trigger)" = lab ]; then
    ok "host A's /proc/sysrq-trigger is the domain name, on procfs"
else
    fail "the bind mount over host A's trigger did not take"
    exit 1
fi

qs_start A || exit 1
on A vorl "$a1" PGR3_RESERVE
expect_rc 0
sleep 2
qs_alive && ok "quickstop accepted the trigger and runs with the disc held" ||
    fail "quickstop ended: $(cat "$LAB_RUN/qs.err")"
[ "$FAILS" -eq 0 ] || exit 1

# Reports on the console when the "b" arrives.
(
    while [ "$(cat /proc/sys/kernel/domainname)" != b ]; do usleep 20000; done
    echo "LAB-TRIGGER-WRITTEN $SCENARIO"
) &

narrate "host B takes the disc: the trigger does nothing, reboot(2) must follow"
echo "LAB-RESET-EXPECTED $SCENARIO 4.5 reboot"
on B vorl "$b1" PGR3_TAKE
echo "LAB-RESET-ARMED $SCENARIO"
sleep 10
fail "the VM still runs 10 s after the take"
