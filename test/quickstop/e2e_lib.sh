# shellcheck shell=bash
# The private namespace of the end-to-end tests of the watchdog: its mounts and their proof, the
# stub programs, starting and stopping the watchdog, and waiting for a condition. Sourced by e2e.sh
# inside the namespace.
# The conditions given to wait_for and the behaviours given to the stubs are shell code run
# later, single-quoted by design; "A && B || fail" fails when either A or B does, as meant.
# shellcheck disable=SC2016,SC2015

W=${QS_WORK:-}
# shellcheck disable=SC2034  # the installed program, run by case_trigger_refused
QS_REAL=$W/prog/quickstop
QS=$W/prog/quickstop_e2e
NONCE=$(basename "$W")

setup_sandbox() {
    # Never mount over the machine's own /opt and /proc.
    [ -n "${W:-}" ] && [ -d "$W" ] || fail "no work directory"
    # This shell must have been started by unshare straight from the outside part, and so sit
    # in a mount namespace other than its parent's.
    local mine parents
    mine=$(readlink /proc/self/ns/mnt)
    parents=$(readlink /proc/$PPID/ns/mnt)
    [ -n "$mine" ] && [ -n "$parents" ] && [ "$mine" != "$parents" ] ||
        fail "not in a private mount namespace"
    mount -t tmpfs -o mode=755 qs-e2e-opt /opt || fail "cannot mount /opt"
    mkdir -p "$PREFIX" || fail "mkdir $PREFIX"
    mount -t tmpfs -o mode=755 qs-e2e-kvn3 "$PREFIX" || fail "cannot mount $PREFIX"
    mkdir "$PREFIX"/bin
    echo "$NONCE" > "$PREFIX"/.e2e_nonce
    # The once-per-boot flag goes under /run.
    mount -t tmpfs -o mode=755 qs-e2e-run /run || fail "cannot mount /run"
    echo "$NONCE" > /run/.e2e_nonce
    # Last, as nothing below needs the real /proc.
    mount -t tmpfs -o mode=755 qs-e2e-proc /proc || fail "cannot mount /proc"
    echo "$NONCE" > /proc/.e2e_nonce
    : > /proc/sysrq-trigger
    : > /proc/qs-e2e-trigger
    : > /proc/qs-e2e-kmsg
    # The boot id the once-per-boot mark records; start_watchdog gives each start a new one.
    mkdir -p /proc/sys/kernel/random
}

# Refuses to go on unless /proc and the installation are the tmpfs made above: the real kernel
# trigger must never be written.
verify_sandbox() {
    [ "$(stat -f -c %T /proc)" = tmpfs ] || fail "/proc is not a tmpfs"
    [ "$(cat /proc/.e2e_nonce 2>/dev/null)" = "$NONCE" ] || fail "/proc is not this test's tmpfs"
    [ -f /proc/qs-e2e-trigger ] && [ ! -L /proc/qs-e2e-trigger ] ||
        fail "/proc/qs-e2e-trigger is not a regular file"
    [ "$(stat -f -c %T /run)" = tmpfs ] || fail "/run is not a tmpfs"
    [ "$(cat /run/.e2e_nonce 2>/dev/null)" = "$NONCE" ] || fail "/run is not this test's tmpfs"
    [ "$(stat -f -c %T "$PREFIX")" = tmpfs ] || fail "$PREFIX is not a tmpfs"
    [ "$(cat "$PREFIX"/.e2e_nonce 2>/dev/null)" = "$NONCE" ] || fail "$PREFIX is not this test's tmpfs"
}

# A stub program: logs "NAME ARGS" to $W/calls and its start and end times to $W/times, then
# runs the behaviour file $W/behaviour/NAME (shell code) if there is one, else exits 0.
make_stub() {
    cat > "$PREFIX"/bin/"$1" <<STUB
#!/bin/sh
echo "\${0##*/} \$*" >> $W/calls
echo "\$\$" >> $W/pids
echo "\$PPID" > $W/parent.pid
echo "\$(date +%s.%N) start \${0##*/} \$*" >> $W/times
[ -f $W/behaviour/\${0##*/} ] && . $W/behaviour/\${0##*/}
echo "\$(date +%s.%N) end \${0##*/} \$*" >> $W/times
exit 0
STUB
    chmod 755 "$PREFIX"/bin/"$1"
}

# Sets the behaviour of stub NAME to the shell code TEXT.
behave() {
    printf '%s\n' "$2" > "$W/behaviour/$1"
}

setup_stubs() {
    mkdir -p "$W/behaviour" "$W/pathbin"
    for p in vorl vorl-mp kvncdb; do make_stub $p; done
    # Unset keys: kvncdb exits 1 with no output.
    behave kvncdb 'exit 1'
    # The directory command is found through PATH; this one logs and hands over.
    cat > "$W/pathbin/mkdir" <<STUB
#!/bin/sh
echo "mkdir \$*" >> $W/calls
exec /bin/mkdir "\$@"
STUB
    chmod 755 "$W/pathbin/mkdir"
    export PATH="$W/pathbin:$PATH"
}

QS_PID=
# Starts the watchdog (the test build unless another program is given) as after a boot: without
# the once-per-boot flag, with a new boot id. start_watchdog_again keeps both, as a restart
# within the boot does.
start_watchdog() {
    rm -rf /run/quickstop
    echo "$(date +%s%N)-$RANDOM" > /proc/sys/kernel/random/boot_id
    start_watchdog_again "$@"
}
start_watchdog_again() {
    verify_sandbox
    rm -f "$W/calls" "$W/times" "$W/stderr" "$W/exit"
    "${1:-$QS}" 2> "$W/stderr" &
    QS_PID=$!
    echo $QS_PID > "$W/qs.pid"
}

stop_watchdog() {
    if [ -n "$QS_PID" ] && kill -0 "$QS_PID" 2>/dev/null; then
        # Under strace the watchdog is the tracer's child; it is the parent of the stubs.
        [ -s "$W/parent.pid" ] && kill "$(cat "$W/parent.pid")" 2>/dev/null
        kill "$QS_PID" 2>/dev/null
        wait "$QS_PID" 2>/dev/null
    fi
    rm -f "$W/parent.pid"
    QS_PID=
}

# Kills the stubs left running by a killed watchdog (they have process groups of their own).
cleanup() {
    stop_watchdog
    if [ -f "$W/pids" ]; then
        while read -r pid; do kill -KILL "$pid" 2>/dev/null; done < "$W/pids"
    fi
}
trap cleanup EXIT

# Waits up to SECONDS for the shell condition CODE.
wait_for() {
    local limit=$(( $1 * 10 )) i=0
    while ! eval "$2"; do
        i=$((i + 1))
        [ $i -ge $limit ] && return 1
        sleep 0.1
    done
}

# Waits up to SECONDS for the watchdog to end (fails with MESSAGE when it runs on); returns its
# exit status.
await_watchdog_end() {
    local pid=$QS_PID
    wait_for "$1" '! kill -0 $QS_PID 2>/dev/null' || fail "$2"
    QS_PID=
    wait "$pid"
}

count_calls() {
    local n
    n=$(grep -c -x -- "$1" "$W/calls" 2>/dev/null)
    echo "${n:-0}"
}
trigger() { cat /proc/qs-e2e-trigger; }
reboots() { grep -c -x reboot /proc/qs-e2e-reboots 2>/dev/null || echo 0; }
