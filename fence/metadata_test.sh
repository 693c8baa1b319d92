#!/bin/bash
# The agent's metadata as the fencer reads it: well-formed XML naming the agent, with the
# parameters and actions the fencer uses, and "on" marked for unfencing on the target.
# Usage: metadata_test.sh FENCE_KVN3 XMLLINT
set -u
agent=$1 xmllint=$2
fail=0
xml=$(printf 'action=metadata\n' | "$agent") || { echo "FAIL: metadata exits non-zero"; exit 1; }
cli=$("$agent" -o metadata) || { echo "FAIL: -o metadata exits non-zero"; exit 1; }
[ "$xml" = "$cli" ] || { echo "FAIL: stdin and command-line metadata differ"; fail=1; }
"$xmllint" --noout - <<<"$xml" || { echo "FAIL: metadata is not well-formed XML"; exit 1; }
query() { "$xmllint" --xpath "$1" - <<<"$xml" 2>/dev/null; }
expect() {
    local what=$1 got=$2 want=$3
    if [ "$got" != "$want" ]; then
        echo "FAIL: $what: got '$got', want '$want'"
        fail=1
    fi
}
expect "agent name" "$(query 'string(/resource-agent/@name)')" fence_kvn3
expect "short description" "$(query 'boolean(/resource-agent/@shortdesc != "")')" true
for p in action devices key_map plug port nodename vorl_path vorl_timeout verbose; do
    expect "parameter $p" "$(query "count(/resource-agent/parameters/parameter[@name='$p']/content)")" 1
    expect "parameter $p described" \
        "$(query "count(/resource-agent/parameters/parameter[@name='$p']/shortdesc[@lang='en'])")" 1
done
for a in on off reboot status list monitor metadata validate-all; do
    expect "action $a" "$(query "count(/resource-agent/actions/action[@name='$a'])")" 1
done
expect "unfencing runs on the target" \
    "$(query "string(/resource-agent/actions/action[@name='on']/@on_target)")" 1
expect "unfencing is automatic" \
    "$(query "string(/resource-agent/actions/action[@name='on']/@automatic)")" 1
expect "default vorl" \
    "$(query "string(/resource-agent/parameters/parameter[@name='vorl_path']/content/@default)")" \
    /opt/ZOT/KVN-3/bin/vorl
[ $fail = 0 ] && echo "metadata: all checks passed"
exit $fail
