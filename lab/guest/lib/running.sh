# Running the scenarios named on the kernel command line, each in a subshell, with its
# LAB-BEGIN and LAB-PASS/FAIL/SKIP lines; lab_main is what /init runs.
lab_guard || exit 1 # only after lib.sh, inside the lab VM

# Runs one scenario file in a subshell and reports its result.
lab_run_one() {
    local f=$1 name t0 t1 rc
    name=${f#/lab/scenarios/}
    name=${name%.sh}
    echo "LAB-BEGIN $name"
    t0=$(cut -d' ' -f1 /proc/uptime)
    (
        # shellcheck disable=SC2034 # named by the checks (fail) that the scenario calls
        SCENARIO=$name
        FAILS=0
        cd /
        # shellcheck source=/dev/null # each scenario is checked on its own
        . "$f"
        [ "$FAILS" -eq 0 ]
    )
    rc=$?
    t1=$(cut -d' ' -f1 /proc/uptime)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
    case $rc in
    0) echo "LAB-PASS $name ${t}s" ;;
    77) echo "LAB-SKIP $name ${t}s" ;;
    *) echo "LAB-FAIL $name ${t}s" ;;
    esac
}

# Expands the lab.run= list (groups or group/scenario names) into files.
lab_scenario_files() {
    local item
    for item in $(echo "$1" | tr ',' ' '); do
        if [ -d "/lab/scenarios/$item" ]; then
            ls "/lab/scenarios/$item"/*.sh
        elif [ -f "/lab/scenarios/$item.sh" ]; then
            echo "/lab/scenarios/$item.sh"
        else
            echo "missing:$item"
        fi
    done
}

lab_main() {
    local run f
    run=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^lab\.run=//p')
    lab_setup_target || {
        echo "LAB-DONE setup-failed"
        return
    }
    lab_setup_hosts || {
        echo "LAB-DONE setup-failed"
        return
    }
    echo "LAB-READY $(cut -d' ' -f1 /proc/uptime)"
    for f in $(lab_scenario_files "$run"); do
        case $f in
        missing:*) echo "LAB-FAIL ${f#missing:} 0.00s (no such scenario)" ;;
        *) lab_reset; lab_run_one "$f" ;;
        esac
    done
    echo "LAB-DONE $(cut -d' ' -f1 /proc/uptime)"
}
