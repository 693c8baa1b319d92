#!/bin/bash
# Kills reserved-drives merges, host key creations and kvncdb writes with SIGKILL at random points
# and checks after each kill that every file holds either its complete old or its complete new
# content, that no entry is lost, and that the next run recovers (a lock left behind is broken
# once stale, copies left behind are removed). Runs inside vorl_ns.sh (fixed paths on tmpfs).
#   crash_consistency.sh PROGRAM_DIR [RUNS]     RUNS runs of each kind (default 150)
set -euo pipefail
programs=$1
runs=${2:-150}
writer=$programs/resdrv_writer
kill_after=$programs/kill_after
etc=/opt/ZOT/KVN-3/etc
bin=/opt/ZOT/KVN-3/bin
list=$etc/.reserved_drives
lock=$etc/.reserved_drives.new
failures=0
fail() {
    failures=$((failures + 1))
    echo "FAIL: $*" >&2
}
declare -A killed
# The kill falls anywhere in a run: the window is a little longer than the slowest of a few
# complete runs (start-up included), so some runs end before the kill and the rest die in between.
window() {
    local slowest=0 t
    for _ in 1 2 3 4 5; do
        t=$("$kill_after" -m "$@")
        [ "$t" -gt "$slowest" ] && slowest=$t
    done
    echo $((slowest * 5 / 4))
}

# --- Reserved-drives merges -------------------------------------------------------------------
base=$(for i in $(seq 1 20); do echo "/dev/base$i"; done)
printf '%s\n' "$base" >"$list"
with_toggle=$(printf '%s\n/dev/toggle' "$base" | sort)
# The writer toggles for ever: its window is that of a few merges after start-up.
merge_window=$(($(window "$writer" -r /dev/toggle -u /dev/toggle) * 4))
for run in $(seq 1 "$runs"); do
    outcome=$("$kill_after" "$merge_window" "$writer" -t /dev/toggle)
    killed[merge]=$((${killed[merge]:-0} + $([ "$outcome" = killed ] && echo 1 || echo 0)))
    now=$(sort "$list")
    if [ "$now" != "$(sort <<<"$base")" ] && [ "$now" != "$with_toggle" ]; then
        fail "merge run $run: list is neither the old nor the new one:" "$(cat "$list")"
    fi
    [ -z "$(tail -c1 "$list")" ] || fail "merge run $run: last line cut"
    if [ -e "$lock" ]; then
        # Left by the killed run: honoured while young, broken once stale.
        touch -d '-20 seconds' "$lock"
    fi
    if [ $((run % 10)) = 0 ] || [ -e "$lock" ]; then
        "$writer" -r "/dev/recover$run" >/dev/null || fail "merge run $run: recovery merge failed"
        grep -qx "/dev/recover$run" "$list" || fail "merge run $run: recovered entry missing"
        "$writer" -u "/dev/recover$run" >/dev/null || fail "merge run $run: release failed"
        [ ! -e "$lock" ] || fail "merge run $run: lock left after recovery"
    fi
done

merge_seconds=$SECONDS

# --- Host key creation (vorl -I: key file, then /etc/multipath.conf) ---------------------------
printf 'defaults {\n\tuser_friendly_names yes\n}\nblacklist {\n}\n' >/etc/multipath.conf
cp /etc/multipath.conf /tmp/multipath.conf.orig
key_window=$(window "$bin/vorl" -q -I)
for run in $(seq 1 "$runs"); do
    rm -f "$etc/.scsi_key"
    cp /tmp/multipath.conf.orig /etc/multipath.conf
    outcome=$("$kill_after" "$key_window" "$bin/vorl" -q -I)
    killed[key]=$((${killed[key]:-0} + $([ "$outcome" = killed ] && echo 1 || echo 0)))
    key_before=
    if [ -e "$etc/.scsi_key" ]; then
        size=$(stat -c %s "$etc/.scsi_key")
        [ "$size" = 8 ] || fail "key run $run: key file of $size bytes"
        key_before=$(od -An -tx1 "$etc/.scsi_key" | tr -d ' \n')
    fi
    cp /etc/multipath.conf /tmp/multipath.conf.killed
    # -I clears the lists under their locks: a lock left by the killed run is honoured while
    # young and broken once stale, as after a killed merge.
    for held in "$etc/.reserved_drives.new" "$etc/.registered_drives.new"; do
        [ ! -e "$held" ] || touch -d '-20 seconds' "$held"
    done
    "$bin/vorl" -q -I >/dev/null || fail "key run $run: recovery run failed"
    for held in "$etc/.reserved_drives.new" "$etc/.registered_drives.new"; do
        [ ! -e "$held" ] || fail "key run $run: lock $held left after recovery"
    done
    key_after=$(od -An -tx1 "$etc/.scsi_key" | tr -d ' \n')
    [ -z "$key_before" ] || [ "$key_before" = "$key_after" ] ||
        fail "key run $run: complete key file replaced"
    grep -qi "$key_after" /etc/multipath.conf || fail "key run $run: key not published"
    if ! cmp -s /tmp/multipath.conf.killed /tmp/multipath.conf.orig &&
        ! cmp -s /tmp/multipath.conf.killed /etc/multipath.conf; then
        fail "key run $run: multipath.conf neither old nor new:" "$(cat /tmp/multipath.conf.killed)"
    fi
done

key_seconds=$((SECONDS - merge_seconds))

# --- kvncdb writes -----------------------------------------------------------------------------
store=$etc/kvncdb.conf
for k in a b c d e; do "$bin/kvncdb" write "key_$k" "value_$k"; done
"$bin/kvncdb" write counter 0
kvncdb_window=$(window "$bin/kvncdb" write counter 0)
previous=0
base_store=$(printf 'key_%s=value_%s\n' a a b b c c d d e e)
for run in $(seq 1 "$runs"); do
    outcome=$("$kill_after" "$kvncdb_window" "$bin/kvncdb" write counter "$run")
    killed[kvncdb]=$((${killed[kvncdb]:-0} + $([ "$outcome" = killed ] && echo 1 || echo 0)))
    # Exactly the old or the new store, whole.
    now=$(<"$store")
    if [ "$now" = "$base_store"$'\n'"counter=$run" ]; then
        previous=$run
    elif [ "$now" != "$base_store"$'\n'"counter=$previous" ]; then
        fail "kvncdb run $run: store is neither the old nor the new one:" "$now"
    fi
    if [ $((run % 10)) = 0 ]; then
        "$bin/kvncdb" write after "$run" || fail "kvncdb run $run: later write failed"
        leftovers=$(find "$etc" -name 'kvncdb.conf.new.*' | wc -l)
        [ "$leftovers" = 0 ] || fail "kvncdb run $run: $leftovers copies left after a later write"
        sed -i '/^after=/d' "$store"
    fi
done

echo "seconds: merge $merge_seconds, key $key_seconds, kvncdb $((SECONDS - merge_seconds - key_seconds))"
echo "kill windows (us): merge $merge_window, key $key_window, kvncdb $kvncdb_window"
echo "runs of each kind: $runs; killed (the rest ended first): merge ${killed[merge]}, key ${killed[key]}, kvncdb ${killed[kvncdb]}"
echo "$failures failures"
[ "$failures" = 0 ]
