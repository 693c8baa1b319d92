# The frame of the faults group: host A holding discs under quickstop's watch, then the node
# expected to survive a transient fault or to reset after a real loss.
lab_guard || exit 1 # only after lib.sh, inside the lab VM
# shellcheck source=watchdog.sh
. /lab/lib/watchdog.sh

# Budget of one assertion run and the watchdog's fixed margin (seconds).
FAULT_BUDGET_S=10
# shellcheck disable=SC2034 # the scenarios of a hung disc add it to their reset limit
FAULT_MARGIN_S=5

# Host A holds d1 and d2 through path A (SG_IO) and d4 through its multipath
# map over paths A and A2; quickstop (with the multipath build selected)
# watches the three. Sets FAULT_MAP (map name), FAULT_MAPDEV (/dev/mapper
# link), the nodes a1 a2 and the key kA.
faults_hold_discs() {
    local m
    m=$(lab_multipath_setup d4) || { fail "no multipath map for d4"; return 1; }
    FAULT_MAP=${m%% *}
    FAULT_MAPDEV=/dev/mapper/$FAULT_MAP
    a1=$(dev A d1)
    a2=$(dev A d2)
    on_quiet A kvncdb write linux_mpath_enabled true
    on_quiet A kvncdb write prop_linux_mpath_enabled TRUE
    on_quiet A kvncdb write assert_budget_ms $((FAULT_BUDGET_S * 1000))
    on_quiet A vorl -I
    kA=$(host_key A)
    qs_start A || return 1
    on A vorl-mp "$a1" PGR3_RESERVE
    expect_rc 0
    on A vorl-mp "$a2" PGR3_RESERVE
    expect_rc 0
    on A vorl-mp "$FAULT_MAPDEV" PGR3_RESERVE
    expect_rc 0
    if [ "$(sort "$(registry_file A)" | tr '\n' ' ')" = "$(printf '%s\n' "$a1" "$a2" "$FAULT_MAPDEV" | sort | tr '\n' ' ')" ]; then
        ok "A registry lists $a1, $a2 and $FAULT_MAPDEV"
    else
        fail "A registry [$(tr '\n' ' ' <"$(registry_file A)")]"
    fi
    expect_holder d1 "$kA" 5
    expect_holder d2 "$kA" 5
    expect_holder d4 "$kA" 5
    sleep 2
    qs_alive && ok "quickstop watches d1, d2 and $FAULT_MAP" || fail "quickstop ended early"
    [ "$FAILS" -eq 0 ]
}

# The node must still run with quickstop watching, $1 seconds after a fault
# began (budget and margin included, so that a check that met the fault has
# answered); then host A still holds its discs.
faults_expect_survived() {
    local kind=$1 since=$2 left
    left=$(awk -v s="$since" -v t="$(uptime_s)" -v w=$((FAULT_BUDGET_S + 3)) \
        'BEGIN { l = s + w - t; print (l > 0) ? l : 0 }')
    sleep "$left"
    if qs_alive; then
        ok "$kind: the node runs and quickstop watches $(elapsed "$since" "$(uptime_s)") s after the fault began"
        echo "LAB-FAULT-SURVIVED $SCENARIO $kind"
    else
        fail "$kind: quickstop ended (status $(cat "$LAB_RUN/qs.rc" 2>/dev/null)): $(cat "$LAB_RUN/qs.err" 2>/dev/null)"
    fi
    expect_holder d1 "$kA" 5
    expect_holder d2 "$kA" 5
    expect_holder d4 "$kA" 5
}

# Announces an action after which the node must reset within $1 seconds.
faults_reset_expected() {
    echo "LAB-RESET-EXPECTED $SCENARIO $1"
}
faults_reset_armed() {
    echo "LAB-RESET-ARMED $SCENARIO"
    sleep "$1"
    fail "the VM still runs $1 s after the fault"
}
