#!/bin/bash
# The host key, the multipath configuration key and the reserved-drives file as the installed
# vorl keeps them, including many runs at once. Runs inside vorl_ns.sh (private /opt, /etc, /tmp).
set -euo pipefail
. "$(dirname "$0")/../e2e_lib.sh"

ETC=/opt/ZOT/KVN-3/etc
KEY=$ETC/.scsi_key
RESERVED=$ETC/.reserved_drives
LOCK=$ETC/.reserved_drives.new
CONF=/etc/multipath.conf
work=$(mktemp -d)
umask 022

key_hex() { od -An -tx1 "$KEY" | tr -d ' \n'; }

# Names of the entries of the directories, hidden ones too, sorted.
entries() { find "$@" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort; }

# Lists files that a run may have left beside the key file or the configuration.
leftovers() { entries "$ETC" /etc | grep -E '\.tmp\.|\.new' || true; }

# First -I: key file, configuration, and the reserved-drives files removed (a lock left by a
# process that died before the boot is stale and broken).
rm -f "$KEY" "$CONF"
echo /dev/sdq >"$RESERVED"
: >"$LOCK"
touch -d '-20 seconds' "$LOCK"
run -I
expect_rc "first -I" 0
expect_line "first -I creates the key" "LOG: failed to open key file $KEY for reading - creating."
expect_eq "key file has 8 bytes" "$(stat -c %s "$KEY")" 8
expect_eq "key file mode is 0660 less the umask" "$(stat -c %a "$KEY")" 640
key=$(key_hex)
expect_eq "configuration holds the key" "$(cat "$CONF")" "# Section added by KVN-3
defaults {
    reservation_key 0x$key
}"
expect_eq "-I removes the reserved-drives file" "$(entries "$ETC" | grep -c reserved || true)" 0

# Second -I: nothing changes, nothing is rewritten.
inode_key=$(stat -c %i "$KEY")
inode_conf=$(stat -c %i "$CONF")
run -I
expect_rc "second -I" 0
expect_eq "second -I keeps the key" "$(key_hex)" "$key"
expect_eq "second -I leaves the key file alone" "$(stat -c %i "$KEY")" "$inode_key"
expect_eq "second -I leaves the configuration alone" "$(stat -c %i "$CONF")" "$inode_conf"
expect_eq "nothing left behind" "$(leftovers)" ""
if grep -q "creating" <<<"$out"; then fail "second -I must not create a key" "$out"; else pass; fi

# -I clears the list under its lock: a merge holding it (a fresh lock) is waited for, and when it
# is not given up in time the list stays and -I fails as a merge would.
echo /dev/sdq >"$RESERVED"
: >"$LOCK"
run -I
expect_rc "-I while the lock is held" 2
expect_line "-I names the lock it could not have" \
    "LOG: Open failed for reserved drives lock [$LOCK] - cannot update reserved drives: 17:File exists"
expect_eq "-I leaves the list of a held lock" "$(cat "$RESERVED")" /dev/sdq
expect_eq "-I leaves another process's lock" "$([ -e "$LOCK" ] && echo present)" present
rm -f "$LOCK" "$RESERVED"

# A configuration with another key is corrected in place of its value.
printf 'blacklist {\n    devnode "^hd"\n}\ndefaults {\n\tuser_friendly_names yes\n\treservation_key 0x1234 # old\n}' >"$CONF"
run -I
expect_rc "-I with another key in the configuration" 0
expect_eq "key line rewritten" "$(cat "$CONF")" "blacklist {
    devnode \"^hd\"
}
defaults {
	user_friendly_names yes
	reservation_key 0x$key
}"

# Many first -I runs at once (a missing key, then a short key): one key that every run uses,
# an intact configuration, no temporary left behind.
for start in missing short; do
    rm -f "$KEY"
    [ "$start" = short ] && printf 'abc' >"$KEY"
    printf 'defaults {\n    polling_interval 5\n}\n' >"$CONF"
    pids=()
    for i in $(seq 1 24); do
        "$VORL" -D -I >"$work/init.$i" 2>&1 &
        pids+=($!)
    done
    rcs=0
    for pid in "${pids[@]}"; do wait "$pid" || rcs=$((rcs + 1)); done
    expect_eq "parallel -I ($start) all exit 0" "$rcs" 0
    expect_eq "parallel -I ($start) key has 8 bytes" "$(stat -c %s "$KEY")" 8
    key=$(key_hex)
    colon=$(sed -E 's/(..)/\1:/g; s/:$//' <<<"$key")
    used=$(cat "$work"/init.* | sed -nE 's/.*Read key \[([0-9a-f:]+)\] from file.*/\1/p' | sort -u)
    expect_eq "parallel -I ($start) every run used the file's key" "$used" "$colon"
    expect_eq "parallel -I ($start) configuration intact" "$(cat "$CONF")" "defaults {
    polling_interval 5
    # Value added by KVN-3
    reservation_key 0x$key
}"
    expect_eq "parallel -I ($start) nothing left behind" "$(leftovers)" ""
    rm -f "$work"/init.*
done

# Many runs merging the reserved-drives file at once: each releases its own disc (the release
# pre-step merges before the disc is touched). Released discs go, every other line stays.
: >"$RESERVED.want"
for i in $(seq 1 40); do
    echo "/dev/e2e-disc$i" >>"$RESERVED"
    [ $((i % 2)) -eq 0 ] && echo "/dev/e2e-disc$i" >>"$RESERVED.want"
done
pids=()
for i in $(seq 1 2 39); do
    "$VORL" -q "/dev/e2e-disc$i" PGR3_RELEASE >"$work/rel.$i" 2>&1 &
    pids+=($!)
done
lock_failures=0
for pid in "${pids[@]}"; do wait "$pid" || true; done
lock_failures=$(cat "$work"/rel.* | grep -c "Open failed for reserved drives lock" || true)
expect_eq "parallel merges all got the lock" "$lock_failures" 0
expect_eq "parallel merges lose no entry" "$(sort "$RESERVED")" "$(sort "$RESERVED.want")"
expect_eq "no lock left" "$(entries "$ETC" | grep -c '\.new' || true)" 0
rm -f "$RESERVED.want"

# A lock held by a live writer (fresh) is honoured: exit 2 after about four seconds, the list
# unchanged. Once it is older than ten seconds it is taken for a dead writer's and removed.
echo /dev/e2e-held >"$RESERVED"
: >"$LOCK"
start=$(date +%s%N)
run /dev/e2e-held PGR3_RELEASE
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
expect_rc "fresh lock ends the run" 2
expect_line "fresh lock message" "LOG: Open failed for reserved drives lock [$LOCK] - cannot update reserved drives: 17:File exists"
if [ "$elapsed_ms" -ge 3900 ] && [ "$elapsed_ms" -lt 9000 ]; then pass; else fail "waited ${elapsed_ms} ms for the lock"; fi
expect_eq "fresh lock: list unchanged" "$(cat "$RESERVED")" "/dev/e2e-held"
start=$(date +%s)
touch -d '-11 seconds' "$LOCK"
run /dev/e2e-held PGR3_RELEASE
# The age is read in whole seconds when the run gets there: 11, or one more when a second
# boundary passed, and more on a machine slow to start the run.
late=$(($(date +%s) - start + 1))
age=$(sed -n "s|^LOG: Unlinked stale reserved drives file \[$LOCK\] - age was \([0-9]*\) seconds\$|\1|p" <<<"$out")
if [ -n "$age" ] && [ "$age" -ge 11 ] && [ "$age" -le $((11 + late)) ]; then
    pass
else
    fail "stale lock removed: age [$age] not within 11..$((11 + late)) seconds" "$out"
fi
expect_eq "stale lock: release merged" "$(cat "$RESERVED")" ""
expect_eq "stale lock: no lock left" "$(entries "$ETC" | grep -c '\.new' || true)" 0

# A list that cannot be read is never replaced by this run's entries alone: exit 2, no lock
# left, the directory in its place untouched.
rm -f "$RESERVED" "$LOCK"
mkdir "$RESERVED"
run /dev/e2e-held PGR3_RELEASE
expect_rc "unreadable list ends the run" 2
expect_line "unreadable list message" "LOG: Read failed for reserved drives [$RESERVED] - cannot update reserved drives: Is a directory"
expect_eq "unreadable list stays" "$(stat -c %F "$RESERVED")" "directory"
expect_eq "unreadable list: no lock left" "$(entries "$ETC" | grep -c '\.new' || true)" 0
rmdir "$RESERVED"

# The registered-drives list beside it: -a checks every disc listed there (a disc that answers no
# reservation command is unknown within the budget, then lost; a path that no longer exists
# counts as held, as for reserved discs), and -I removes it.
REGISTERED=$ETC/.registered_drives
colon=$(key_hex | sed -E 's/(..)/\1:/g; s/:$//')
echo 'assert_budget_ms=300' >"$ETC/kvncdb.conf"
echo /dev/null >"$REGISTERED"
run -a
expect_rc "-a with a registered disc that answers nothing" 1
expect_line "registered disc unknown" \
    "LOG: *** REGISTRATION UNKNOWN: could not read registration on device [/dev/null] within 300 ms: SG_IO request failed: errno 25"
expect_line "registered disc lost" \
    "LOG: *** REGISTRATION LOST: key [$colon] no longer registered on device [/dev/null]"
expect_no_line_matching "a registrant is no reservation" 'RESERVATION CONFLICT'
echo /dev/e2e-gone >"$REGISTERED"
run -a
expect_rc "-a with a registered path that is gone" 0
run -I
expect_rc "-I with a registered list" 0
expect_eq "-I removes the registered-drives list" \
    "$(find "$ETC" -maxdepth 1 -name '.registered_drives*' | wc -l)" 0
rm -f "$ETC/kvncdb.conf"

rm -rf "$work"
finish
