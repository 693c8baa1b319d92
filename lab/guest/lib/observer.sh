# The independent reader: sg_persist through the observer's path (never registered), and the
# clearing of every disc between scenarios. Sourced by lib.sh.
lab_guard || exit 1 # only after lib.sh, inside the lab VM

# sg_persist through the observer path, retried over unit attentions.
obs_persist() {
    local i=0 out rc
    while :; do
        out=$(sg_persist -n "$@" 2>&1)
        rc=$?
        [ $rc -ne 6 ] || [ $i -ge 4 ] && break
        i=$((i + 1))
    done
    echo "$out"
    return $rc
}

# Registered keys of a disc, 16 digits each, sorted.
pr_keys() {
    obs_persist -k "$(dev O "$1")" | awk '/^ +0x[0-9a-f]+$/ {
        k = substr($1, 3); while (length(k) < 16) k = "0" k; print k }' | sort
}

# Registered keys of a disc in the order the device lists them.
pr_keys_listed() {
    obs_persist -k "$(dev O "$1")" | awk '/^ +0x[0-9a-f]+$/ {
        k = substr($1, 3); while (length(k) < 16) k = "0" k; print k }'
}

# Holder of a disc as "KEY TYPE" (type as SCSI code), or "none".
pr_holder() {
    obs_persist -r "$(dev O "$1")" | awk '
        /NO reservation held/ { print "none"; found = 1 }
        /Key=0x/ { k = $1; sub(/.*Key=0x/, "", k); while (length(k) < 16) k = "0" k }
        /type:/ { t = $0; sub(/.*type: */, "", t)
                  code = (t == "Write Exclusive") ? 1 : (t == "Exclusive Access") ? 3 :
                         (t == "Write Exclusive, registrants only") ? 5 :
                         (t == "Exclusive Access, registrants only") ? 6 :
                         (t == "Write Exclusive, all registrants") ? 7 :
                         (t == "Exclusive Access, all registrants") ? 8 : "?" t
                  print k, code; found = 1 }
        END { if (!found) print "unreadable" }'
}

# Persist Through Power Loss Active bit of a disc (REPORT CAPABILITIES).
pr_aptpl() {
    obs_persist -c "$(dev O "$1")" | sed -n 's/.*(PTPL_A): *\([01]\).*/\1/p'
}

# PR generation of a disc, decimal.
pr_generation() {
    obs_persist -k "$(dev O "$1")" | awk -F'[=,]' '/generation=/ { print $2; exit }' |
        while read -r g; do printf '%d\n' "$g"; done
}

# Clears every registration and reservation of the discs listed in $1, then
# consumes the unit attentions that the clearing leaves on the other nexuses.
lab_clear_discs() {
    local d p
    for d in $1; do
        # A disc without registrations holds no reservation either.
        [ -n "$(pr_keys "$d")" ] || continue
        obs_persist -o -G -S "$OBS_KEY" "$(dev O "$d")" >/dev/null
        obs_persist -o -C -K "$OBS_KEY" "$(dev O "$d")" >/dev/null
        for p in A A2 B; do
            lab_consume_ua "$(dev "$p" "$d")" >/dev/null
        done
    done
}

# Puts both hosts back to a clean state: no reservations, no lists, the
# starting multipath configuration; key files stay.
lab_reset() {
    local h
    lab_clear_discs "$LAB_DISCS"
    for h in $LAB_HOSTS; do
        rm -f "/lab/hosts/$h/kvn/.reserved_drives" "/lab/hosts/$h/kvn/.reserved_drives.new" \
            "/lab/hosts/$h/kvn/.registered_drives" "/lab/hosts/$h/kvn/.registered_drives.new" \
            "/lab/hosts/$h/kvn/.do_not_panic"
    done
}
