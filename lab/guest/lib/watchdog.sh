# quickstop as a host's watchdog: started as after a boot, restarted within the boot, alive,
# stopped. Sourced by the scenarios that run it, by cluster.sh and by fault-watch.sh.
lab_guard || exit 1 # only after lib.sh, inside the lab VM

# qs_start [HOST [NAME]]: starts quickstop as HOST's watchdog (default A), as
# after a boot (the once-per-boot flag under /run, which the hosts share,
# removed), and waits until its first run of vorl -I has removed HOST's
# reserved-drives list (a placeholder list is put there first to see that
# happen). Its outputs and status go to $LAB_RUN/NAME.out, .err and .rc
# (default qs); for host A, QS_PID is its pid.
qs_start() {
    local host=${1:-A} name=${2:-qs}
    # As after a boot: neither the flags under /run nor the marks beside the list.
    rm -rf /run/quickstop
    local etc
    etc=$(dirname "$(registry_file "$host")")
    rm -f "$etc/.quickstop_boot" "$etc/.quickstop_failed"
    echo /dev/lab-placeholder >"$(registry_file "$host")"
    qs_launch "$host" "$name"
    local i=0
    while [ -e "$(registry_file "$host")" ] && [ $i -lt 200 ]; do
        usleep 50000
        i=$((i + 1))
    done
    if [ -e "$(registry_file "$host")" ]; then
        fail "host $host's quickstop did not initialise (the list is still there)"
        return 1
    fi
    if [ "$host" = A ]; then
        QS_PID=$(pidof quickstop)
        say "    quickstop runs as host A's watchdog (pid $QS_PID)"
    else
        say "    quickstop runs as host $host's watchdog"
    fi
}

# qs_launch [HOST [NAME]]: starts quickstop in HOST's namespace (default A),
# its outputs and status in $LAB_RUN/NAME.* (default qs).
qs_launch() {
    local host=${1:-A} name=${2:-qs}
    rm -f "$LAB_RUN/$name.rc" "$LAB_RUN/$name.out" "$LAB_RUN/$name.err"
    in_host "$host" /bb/sh -c \
        "quickstop >$LAB_RUN/$name.out 2>$LAB_RUN/$name.err; echo \$? >$LAB_RUN/$name.rc" \
        </dev/null >/dev/null 2>&1 &
}

# Waits up to 5 s for the quickstop just launched to run: its pid in QS_PID, or 1.
qs_wait_running() {
    local i=0
    QS_PID=
    while [ -z "$QS_PID" ] && [ $i -lt 100 ]; do
        usleep 50000
        QS_PID=$(pidof quickstop)
        i=$((i + 1))
    done
    [ -n "$QS_PID" ]
}

# Starts quickstop again within the same boot (the flag kept), as the
# service manager restarts it, and waits until it runs.
qs_restart() {
    qs_launch
    qs_wait_running || { fail "quickstop did not start again"; return 1; }
    say "    quickstop runs again as host A's watchdog (pid $QS_PID)"
}

qs_alive() {
    [ -n "$QS_PID" ] && kill -0 "$QS_PID" 2>/dev/null && [ ! -e "$LAB_RUN/qs.rc" ]
}

qs_stop() {
    [ -n "$QS_PID" ] && kill "$QS_PID" 2>/dev/null
    local i=0
    while [ ! -e "$LAB_RUN/qs.rc" ] && [ $i -lt 100 ]; do
        usleep 50000
        i=$((i + 1))
    done
    QS_PID=
}
