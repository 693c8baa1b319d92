#!/bin/bash
# Watches the watchdog of the no_leaks case of e2e.sh from outside its namespace (where /proc is
# the real one): its descriptors must not grow, it may have at most one child at a time, and no
# child may stay a zombie for longer than a failure action takes (a hanging check is killed and
# reaped after the action, which waits two seconds before its reboot(2)). Touches WORK/stop when enough cycles have passed.
# usage: e2e_watch.sh WORK
W=$1
CYCLES=12

fail() {
    echo "FAIL [no_leaks]: $*" >&2
    touch "$W/stop"
    exit 1
}
# Cycles: checks run, and failure actions (one "b" each) once no check runs any more.
checks() {
    local a b
    a=$(grep -c 'vorl -a' "$W/calls" 2>/dev/null)
    b=$(tr -cd b < "/proc/$pid/root/proc/qs-e2e-trigger" 2>/dev/null | wc -c)
    echo $(( ${a:-0} + ${b:-0} ))
}

for _ in $(seq 100); do [ -s "$W/qs.pid" ] && break; sleep 0.1; done
pid=$(cat "$W/qs.pid" 2>/dev/null) || fail "watchdog not started"
for _ in $(seq 100); do [ "$(checks)" -ge 2 ] && break; sleep 0.1; done

min_fds=1000 max_fds=0 max_children=0 samples=0
declare -A zombie_since
deadline=$((SECONDS + 95))
while [ "$(checks)" -lt "$CYCLES" ]; do
    [ $SECONDS -lt $deadline ] || fail "only $(checks) checks"
    [ -d "/proc/$pid" ] || fail "watchdog ended"
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    [ "$fds" -lt "$min_fds" ] && min_fds=$fds
    [ "$fds" -gt "$max_fds" ] && max_fds=$fds
    # Its main thread starts every child: that thread's list holds them all, zombies included.
    children=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null)
    n=$(wc -w <<< "$children")
    [ "$n" -gt "$max_children" ] && max_children=$n
    for c in $children; do
        stat=$(cat "/proc/$c/stat" 2>/dev/null) || continue
        state=${stat##*) }
        if [ "${state%% *}" = Z ]; then
            : "${zombie_since[$c]:=$SECONDS}"
            [ $((SECONDS - zombie_since[$c])) -le 5 ] || fail "child $c left a zombie"
        fi
    done
    samples=$((samples + 1))
    sleep 0.25
done
# A check in progress holds two descriptors (its process and the pipe of its output); nothing
# else may come and go.
[ $((max_fds - min_fds)) -le 2 ] || fail "descriptors between $min_fds and $max_fds"
[ "$max_children" -le 1 ] || fail "$max_children children at once"
[ $samples -ge 5 ] || fail "only $samples samples"
echo "watched $samples samples: descriptors $min_fds..$max_fds, children at most $max_children"
touch "$W/stop"
