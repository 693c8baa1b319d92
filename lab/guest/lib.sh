# Disc lab guest library (busybox sh), sourced by /init and by a host's namespace (hostns.sh);
# the scenarios run in subshells of /init and inherit it.
#
# It holds the topology's names, the guard and the helpers every part uses, and sources the
# common parts under /lab/lib: the target, the hosts, the observer and the checks. The runner of
# the scenarios (running.sh) is sourced by /init; the watchdog, the discs added after set-up and
# the fault injection by the scenarios that use them.
#
# Topology built by lab_setup:
#   discs d1 d2 d3 d4    fileio backstores on tmpfs, one logical unit each
#   paths A A2 B O       one tcm_loop target (own I_T nexus) per path; every
#                        path reaches every disc
#   host A               paths A and A2, own mount namespace
#   host B               path B, own mount namespace
#   observer             path O, used by sg_persist only, never reserves
# Each host has its own /etc (multipath.conf), /opt/ZOT/KVN-3/etc (key file,
# reserved-drives list) and a private /dev holding only its own paths.

LAB_DISCS="d1 d2 d3 d4"
LAB_PATHS="A A2 B O"
LAB_HOSTS="A B"
LAB_RUN=/run/lab
CFS=/sys/kernel/config/target
OBS_KEY=0x0b5e0b5e0b5e0b5e
KVN_ETC=/opt/ZOT/KVN-3/etc

# Refuses to go on anywhere but inside the lab VM.
lab_guard() {
    if ! grep -qw lab.vm=1 /proc/cmdline 2>/dev/null || [ ! -d /lab ]; then
        echo "lab: not inside the lab VM - refusing to run" >&2
        exit 1
    fi
}
lab_guard

say() { echo "$*"; }
narrate() { printf '\n### %s\n' "$*"; }

# Seconds since boot, and the seconds from $1 to $2 with two decimals.
uptime_s() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# shellcheck source=lib/target.sh
. /lab/lib/target.sh
# shellcheck source=lib/hosts.sh
. /lab/lib/hosts.sh
# shellcheck source=lib/observer.sh
. /lab/lib/observer.sh
# shellcheck source=lib/checks.sh
. /lab/lib/checks.sh
