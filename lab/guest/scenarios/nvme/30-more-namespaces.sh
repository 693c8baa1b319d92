# Namespaces added to the running target (as a benchmark over many needs them): every
# connection gets their devices, found by namespace id, and they take reservations; the lab's
# reset covers them.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
nvme_begin two-hosts || return 1
KA=a1a1a1a1a1a1a1a1
t0=$(uptime_s)
nvme_add_namespaces 4 16 || { fail "namespaces 4 to 16 were not added"; return 1; }
say "    namespaces 4 to 16 added and seen on every connection in $(elapsed "$t0" "$(uptime_s)") s"
[ "$(nvme_nsids | wc -w)" = 16 ] && ok "16 namespaces" || fail "namespaces: $(nvme_nsids)"
n=0
for c in A A2 B O; do
    for ns in $(nvme_nsids); do
        d=$(nvme_dev "$c" "$ns")
        [ -b "$d" ] && [ "$(cat "/sys/class/block/${d#/dev/}/nsid")" = "$ns" ] && n=$((n + 1))
    done
done
[ "$n" = 64 ] && ok "64 devices (4 connections, 16 namespaces), each of its namespace id" ||
    fail "$n of 64 devices with their namespace id"
a16=$(nvme_dev A 16)
on A nvme resv-register "$a16" -n 16 --nrkey=0x$KA --rrega=0
expect_rc 0
on A nvme resv-acquire "$a16" -n 16 --crkey=0x$KA --rtype=3 --racqa=0
expect_rc 0
expect_nvme_holder 16 "A:$KA 3"
expect_nvme_write_refused B "$(nvme_dev B 16)"
nvme_clear
expect_nvme_holder 16 none
