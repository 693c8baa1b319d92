# Both nodes' agents fence each other at once, over and over: each trial registers both nodes
# afresh (one of them, at random, holding every disc), starts nodeA's off of nodeB and nodeB's
# off of nodeA 0-100 ms apart (random offset, random order, each node listing the discs in its
# own order), and then wants exactly one winner: its key alone on every disc and holding each,
# its agent reporting the fence, the loser's agent failing, the loser's watchdog ending with
# "Should have panicked!" (the marker file stands in for the reboot) and the winner's running on.
# Trials: lab.trials=N on the kernel command line (default 3).
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../cluster.sh
. /lab/cluster.sh
on_quiet A vorl -I
on_quiet B vorl -I
ka=$(host_key A) kb=$(host_key B)
trials=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^lab\.trials=\([0-9][0-9]*\)$/\1/p')
trials=${trials:-3}

narrate "two nodes, one device per target, no fencing delay"
cluster2_start "" || exit 1
[ "$(published_key A)" = "$ka" ] && ok "nodeA published its key $ka" || fail "nodeA's published key [$(published_key A)]"
[ "$(published_key B)" = "$kb" ] && ok "nodeB published its key $kb" || fail "nodeB's published key [$(published_key B)]"

random_below() { echo $(($(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % $1)); }

# Runs node $1's off of node $2 in the background; its output and status in /lab/hosts/$1/off.*,
# its pid added to OFF_PIDS (the watchdogs run in the background too: no bare wait).
start_off() {
    local n=$1 victim=$2 devs=$3 d=/lab/hosts/$1
    rm -f "$d/off.rc"
    (in_node "$n" fence_kvn3 -o off -n "node$victim" -d "$devs" >"$d/off.out" 2>"$d/off.err"
        echo $? >"$d/off.rc") &
    OFF_PIDS="$OFF_PIDS $!"
}

wins_a=0 wins_b=0 splits=0 bad=0
i=1
while [ $i -le "$trials" ]; do
    holder=$([ "$(random_below 2)" = 0 ] && echo A || echo B)
    first=$([ "$(random_below 2)" = 0 ] && echo A || echo B)
    offset=$(random_below 101)
    cluster2_fresh_registrations "$holder" marker || { bad=$((bad + 1)); i=$((i + 1)); continue; }
    sleep 1
    t0=$(uptime_s)
    OFF_PIDS=
    if [ "$first" = A ]; then
        start_off A B /dev/lab/d1,/dev/lab/d2,/dev/lab/d3
        usleep $((offset * 1000))
        start_off B A /dev/lab/d3,/dev/lab/d1,/dev/lab/d2
    else
        start_off B A /dev/lab/d3,/dev/lab/d1,/dev/lab/d2
        usleep $((offset * 1000))
        start_off A B /dev/lab/d1,/dev/lab/d2,/dev/lab/d3
    fi
    for p in $OFF_PIDS; do wait "$p"; done
    t1=$(uptime_s)
    rca=$(cat /lab/hosts/A/off.rc) rcb=$(cat /lab/hosts/B/off.rc)
    sets=
    for d in $CLUSTER_DISCS; do
        sets="$sets $d:[$(pr_keys "$d" | tr '\n' ' ' | sed 's/ $//')]/$(pr_holder "$d" | cut -d' ' -f1)"
    done
    winner=none
    [ "$sets" = " d1:[$ka]/$ka d2:[$ka]/$ka d3:[$ka]/$ka" ] && winner=A
    [ "$sets" = " d1:[$kb]/$kb d2:[$kb]/$kb d3:[$kb]/$kb" ] && winner=B
    verdict=ok
    if [ $winner = none ]; then
        verdict="no single winner"
        # A split: each node's key alone on some disc.
        echo "$sets" | grep -q "\[$ka\]" && echo "$sets" | grep -q "\[$kb\]" && splits=$((splits + 1))
    else
        loser=$([ $winner = A ] && echo B || echo A)
        rcw=$([ $winner = A ] && echo "$rca" || echo "$rcb")
        rcl=$([ $winner = A ] && echo "$rcb" || echo "$rca")
        [ "$rcw" = 0 ] && grep -q "fenced: key" "/lab/hosts/$winner/off.err" ||
            verdict="the winner's agent ended with $rcw"
        [ "$rcl" = 1 ] && ! grep -q "fenced: key" "/lab/hosts/$loser/off.err" ||
            verdict="the loser's agent ended with $rcl"
        qs_node_panicked "$loser" 5 || verdict="the loser's watchdog did not end saying it would reboot"
        qs_node_running "$winner" || verdict="the winner's watchdog ended: $(cat "/lab/hosts/$winner/qs.err")"
    fi
    echo "LAB-RACE trial=$i holder=$holder first=$first offset=${offset}ms winner=$winner agentA=$rca agentB=$rcb took=$(elapsed "$t0" "$t1")s discs=$sets verdict=$verdict"
    if [ "$verdict" = ok ]; then
        [ $winner = A ] && wins_a=$((wins_a + 1)) || wins_b=$((wins_b + 1))
    else
        fail "trial $i: $verdict ($sets)"
        for n in A B; do sed "s/^/    (node$n off) /" "/lab/hosts/$n/off.err"; done
        bad=$((bad + 1))
    fi
    i=$((i + 1))
done
qs_node_stop A
qs_node_stop B
echo "LAB-RACE-SUMMARY trials=$trials nodeA-won=$wins_a nodeB-won=$wins_b splits=$splits failed=$bad"
[ $bad -eq 0 ] && ok "$trials trials: one winner each time (nodeA $wins_a, nodeB $wins_b), no split"
