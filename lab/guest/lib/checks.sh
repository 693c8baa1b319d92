# Checks of the scenarios: exit status, output lines, keys and holder read by the observer, a
# host's reserved-drives list, the whole status report. A failed check prints LAB-CHECK-FAIL and
# counts in FAILS. Sourced by lib.sh.
lab_guard || exit 1 # only after lib.sh, inside the lab VM

FAILS=0
fail() {
    echo "LAB-CHECK-FAIL [$SCENARIO] $*"
    FAILS=$((FAILS + 1))
}
ok() { echo "    ok: $*"; }

expect_rc() {
    if [ "$RC" = "$1" ]; then ok "exit status $1"; else fail "exit status $RC, wanted $1"; fi
}

# The output (log prefixes removed) holds this exact line.
expect_line() {
    if grep -Fxq -- "$1" "$MSG"; then ok "line: $1"; else fail "missing line: $1"; fi
}

# The output holds no such exact line.
expect_no_line() {
    if grep -Fxq -- "$1" "$MSG"; then fail "unexpected line: $1"; else ok "no line: $1"; fi
}

# Some output line matches this extended regular expression.
expect_match() {
    if grep -Eq -- "$1" "$MSG"; then ok "match: $1"; else fail "no line matches: $1"; fi
}

expect_no_match() {
    if grep -Eq -- "$1" "$MSG"; then fail "a line matches: $1"; else ok "no line matches: $1"; fi
}

# The raw standard output is exactly these lines.
expect_stdout() {
    local want=
    [ $# -gt 0 ] && want=$(printf '%s\n' "$@")
    if [ "$(cat "$OUT")" = "$want" ]; then
        ok "output is exactly: $*"
    else
        fail "output is [$(cat "$OUT")], wanted [$want]"
    fi
}

# The registered keys of a disc (sg_persist) are exactly these.
expect_keys() {
    local d=$1 got want
    shift
    got=$(pr_keys "$d" | tr '\n' ' ')
    want=$(printf '%s\n' "$@" | grep . | sort | tr '\n' ' ')
    if [ "$got" = "$want" ]; then
        ok "sg_persist: $d keys [${got% }]"
    else
        fail "sg_persist: $d keys [${got% }], wanted [${want% }]"
    fi
}

# The holder of a disc (sg_persist) is this key with this type, or "none".
expect_holder() {
    local d=$1 want got
    shift
    want=$*
    got=$(pr_holder "$d")
    if [ "$got" = "$want" ]; then
        ok "sg_persist: $d holder [$got]"
    else
        fail "sg_persist: $d holder [$got], wanted [$want]"
    fi
}

# A host's reserved-drives file holds exactly these lines ("-" for no file).
expect_registry() {
    local h=$1 f got want
    shift
    f=$(registry_file "$h")
    if [ $# -eq 0 ]; then
        if [ -e "$f" ] && [ ! -s "$f" ]; then ok "$h registry is empty"; else fail "$h registry [$(tr '\n' ' ' <"$f" 2>/dev/null)], wanted an empty file"; fi
        return
    fi
    if [ "$1" = "-" ]; then
        if [ -e "$f" ]; then fail "$h registry exists: [$(tr '\n' ' ' <"$f")]"; else ok "$h has no registry file"; fi
        return
    fi
    want=$(printf '%s\n' "$@")
    got=$(cat "$f" 2>/dev/null)
    if [ -e "$f" ] && [ "$got" = "$want" ]; then
        ok "$h registry [$(echo "$got" | tr '\n' ' ')]"
    else
        fail "$h registry [$(echo "$got" | tr '\n' ' ')], wanted [$(echo "$want" | tr '\n' ' ')]"
    fi
}

# No lock file of the registry is left behind.
expect_no_lock() {
    if [ -e "/lab/hosts/$1/kvn/.reserved_drives.new" ]; then
        fail "$1 left the reserved-drives lock file behind"
    else
        ok "$1 has no reserved-drives lock file"
    fi
}

# Field of the standard INQUIRY data of a node, read with sg_inq, as the
# status report prints it ("%.Ns": up to the width or the first zero byte).
inq_field() {
    local f=$LAB_RUN/inq.${1##*/}
    [ -s "$f" ] || sg_inq -r "$1" >"$f" 2>/dev/null
    dd if="$f" bs=1 skip="$2" count="$3" 2>/dev/null | tr '\0' '\n' | head -1
}

# The whole output of a status report (vorl PGR3_STATUS) of disc $2 as host
# $1 sees it through node $3, built from what sg_persist and sg_inq read;
# $4 is "" for a multipath node. With $5 set, the line of a key file created
# by this run is expected where the host key is first fetched.
expect_status_report() {
    local h=$1 d=$2 node=$3 mp=${4-not } created=${5-} mine k keys holder gen sgv o
    mine=$(host_key "$h")
    o=$(dev O "$d")
    sgv=$(sed -n 's/^SG driver version: \([0-9][0-9]*\)$/\1/p' "$MSG" | head -1)
    {
        echo "Status for $node [PGR3 device - ${mp}multipath]"
        echo
        echo "SG driver version: ${sgv:-N}"
        echo
        echo "Disk info:"
        echo "    Vendor   $(inq_field "$o" 8 8)"
        echo "    Product  $(inq_field "$o" 16 16) "
        echo "    Revision $(inq_field "$o" 32 4) "
        echo
        [ -n "$created" ] && echo "failed to open key file $KVN_ETC/.scsi_key for reading - creating."
        echo "Host key:"
        echo "    [$(colon "$mine")]"
        echo
        keys=$(pr_keys_listed "$d")
        if [ -z "$keys" ]; then
            echo "NO keys registered on disk."
        else
            echo "Keys registered on disk:"
            for k in $keys; do
                if [ "$k" = "$mine" ]; then
                    echo "    [$(colon "$k")] - this hosts key"
                else
                    echo "    [$(colon "$k")]"
                fi
            done
        fi
        echo
        holder=$(pr_holder "$d")
        holder=${holder%% *}
        if [ "$holder" = none ]; then
            echo "Disk is NOT reserved"
        else
            [ "$holder" = "$mine" ] && mine= || mine="NOT "
            gen=$(pr_generation "$d")
            echo "Disk is reserved by key [$(colon "$holder")] - ${mine}this host"
            echo "    Generation: $gen"
            echo "    Scope:      Full logic unit"
            echo "    Type:       Write Exclusive - Registrants Only [WERO]"
        fi
    } >"$LAB_RUN/want"
    if [ -n "$sgv" ]; then ok "SG driver version: $sgv"; else fail "no SG driver version line"; fi
    compare_output "status report of $node"
}

# The output (log prefixes removed) is exactly these lines.
expect_output() {
    printf '%s\n' "$@" >"$LAB_RUN/want"
    compare_output "output"
}

# The output of a take through device $1 of a disc that key $2 holds and registered alone, by
# the host of key $3.
expect_take_output() {
    expect_output "About to take reservation on $1..." \
        "Found key from other node [$(colon "$2")] != my key [$(colon "$3")]" \
        "Registering PGR3 key [$(colon "$3")] on disk" \
        "Disk reserved by a different key [$(colon "$2")] - continuing with preempt..." \
        "PREEMPT_CLEAR successfully took reservation." \
        "Disk is reserved by this node."
}

compare_output() {
    if cmp -s "$LAB_RUN/want" "$MSG"; then
        ok "$1 exactly as expected ($(wc -l <"$MSG") lines)"
    else
        fail "$1 differs (- expected, + got):"
        diff -U 0 "$LAB_RUN/want" "$MSG" | grep -v '^@@' | tail -n +3 | sed 's/^/        /'
    fi
}

have_product() {
    [ -x /opt/ZOT/KVN-3/bin/vorl ]
}
