# Benchmark: one vorl -a over 1, 16 and 64 NVMe namespaces that host A holds (through its TCP
# controller), next to the floor: one static process that opens each namespace, asks its
# namespace id and sends one Reservation Report with extended data through NVME_IOCTL_IO_CMD
# (pr_floor -n). Same boot, 21 runs each, timed with lab_timeit (wall clock inside the VM:
# TCG, so compare ratios, not the absolute figures). Results as "LAB-BENCH what discs=N
# runs=.. min=.. median=.. max=.. ms status=S" lines.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
[ -x /lab/bin/pr_floor ] && [ -x /lab/bin/lab_timeit ] || {
    say "the image has no /lab/bin/pr_floor or lab_timeit (the build's lab component)"
    exit 77
}
nvme_begin two-hosts || return 1
REPEATS=21
list=$(registry_file A)

narrate "64 namespaces"
t0=$(uptime_s)
nvme_add_namespaces 4 64 || { fail "namespaces 4 to 64 were not added"; return 1; }
say "    namespaces 4 to 64 added and seen on every connection in $(elapsed "$t0" "$(uptime_s)") s"
: >"$LAB_RUN/bench.devs"
for n in $(nvme_nsids); do
    nvme_dev A "$n" >>"$LAB_RUN/bench.devs"
done
[ "$(wc -l <"$LAB_RUN/bench.devs")" = 64 ] && ok "64 namespace devices of host A" ||
    fail "$(wc -l <"$LAB_RUN/bench.devs") namespace devices"

on_quiet A vorl -I
t0=$(uptime_s)
held=0
while read -r d; do
    in_host A vorl "$d" PGR3_RESERVE >/dev/null 2>&1 && held=$((held + 1))
done <"$LAB_RUN/bench.devs"
say "    host A reserved $held namespaces in $(elapsed "$t0" "$(uptime_s)") s"
[ "$held" = 64 ] && ok "host A holds all 64 namespaces" || fail "host A holds $held of 64"

narrate "vorl -a and the floor, every namespace held"
if [ -x /lab/bin/noop_floor ]; then
    r=$(in_host A /lab/bin/lab_timeit "$REPEATS" /lab/bin/noop_floor 2>/dev/null | tail -1)
    echo "LAB-BENCH process-floor discs=0 $r"
fi
# shellcheck disable=SC2086 # $devs is a list of device nodes, one argument each
for n in 1 16 64; do
    devs=$(head -n "$n" "$LAB_RUN/bench.devs")
    printf '%s\n' $devs >"$list"
    printf '%s\n' $devs >"$(registered_file A)"
    r=$(in_host A /lab/bin/lab_timeit "$REPEATS" vorl -a 2>/dev/null | tail -1)
    echo "LAB-BENCH nvme-assert discs=$n $r"
    case $r in *status=0) ok "vorl -a over $n: $r" ;; *) fail "vorl -a over $n: $r" ;; esac
    r=$(in_host A /lab/bin/lab_timeit "$REPEATS" /lab/bin/pr_floor -n $devs 2>/dev/null | tail -1)
    echo "LAB-BENCH nvme-floor discs=$n $r"
    case $r in *status=0) ok "floor over $n: $r" ;; *) fail "floor over $n: $r" ;; esac
done
rm -f "$list" "$(registered_file A)"
nvme_clear
