# When does vorl -a answer, and when does its process end, with one disc
# among 16 that answers BUSY until its commands time out? A command blocked
# in the kernel keeps its thread, and with it the process, from ending until
# the command returns: the answer (the error lines on the output) and the
# exit status the watchdog waits for can come apart. Times from
# /proc/uptime (10 ms), as "LAB-BENCH hung-answer discs=N answer_s=.. exit_s=..
# status=S" lines, three runs.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/extra-discs.sh
. /lab/lib/extra-discs.sh
tpg=$CFS/loopback/naa.50014051ab000c2/tpgt_1
list=$(registry_file A)
mkdir -p "$tpg"
echo naa.50014051ab0f0c2 >"$tpg/nexus"
: >"$LAB_RUN/hung.devs"
i=0
while [ $i -lt 15 ]; do
    d=$(printf 'h%03d' $i)
    lab_make_backstore "$d" "" 1 || break
    blk=$(lab_export_lun "$tpg" "$d" $i) || break
    echo "/dev/$blk" >>"$LAB_RUN/hung.devs"
    i=$((i + 1))
done
lab_make_backstore hung2 busy 1
hung=/dev/$(lab_export_lun "$tpg" hung2 15) || { fail "no interlocked disc"; exit 1; }
on_quiet A vorl -I
devs=$(cat "$LAB_RUN/hung.devs")
for b in $devs $hung; do
    lab_consume_ua "$b" >/dev/null
    host_mknod A "$b"
    in_host A vorl "$b" PGR3_RESERVE >/dev/null 2>&1 || fail "host A could not reserve $b"
done
cp "$LAB_RUN/hung.devs" "$list"
echo "$hung" >>"$list"
sg_reset -d "$hung" >/dev/null 2>&1
for _ in 1 2 3; do
    rm -f "$LAB_RUN/a.out" "$LAB_RUN/a.rc"
    t0=$(uptime_s)
    in_host A /bb/sh -c "vorl -a >$LAB_RUN/a.out 2>&1; echo \$? >$LAB_RUN/a.rc" &
    ta=
    i=0
    while [ ! -e "$LAB_RUN/a.rc" ] && [ $i -lt 9000 ]; do
        [ -z "$ta" ] && grep -q RESERVATION "$LAB_RUN/a.out" 2>/dev/null && ta=$(uptime_s)
        usleep 10000
        i=$((i + 1))
    done
    te=$(uptime_s)
    wait
    [ -z "$ta" ] && ta=$te
    echo "LAB-BENCH hung-answer discs=16 answer_s=$(elapsed "$t0" "$ta") exit_s=$(elapsed "$t0" "$te") status=$(cat "$LAB_RUN/a.rc" 2>/dev/null)"
    sed 's/^/    /' "$LAB_RUN/a.out"
done
rm -f "$list"
