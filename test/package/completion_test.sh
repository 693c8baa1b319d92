#!/bin/bash
# The bash completion of vorl: what it offers for the word being typed, after a few command lines.
# usage: completion_test.sh COMPLETION_FILE
set -u
# shellcheck source=../../packaging/bash-completion/vorl
. "$1" || exit 1
# The discs of this test, not of the machine.
_vorl_devices() { printf '%s\n' /dev/sda /dev/sdb /dev/mapper/mpatha; }

failed=0
# check "COMMAND LINE WITH CURSOR AT ITS END" "EXPECTED WORDS (sorted, blank-separated)"
check() {
    local line=$1 want=$2 got
    read -r -a COMP_WORDS <<<"$line"
    # A line that ends in a blank is completing a new, empty word.
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _vorl vorl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    if [ "$got" != "$want" ]; then
        echo "FAIL: [$line] offers [$got], expected [$want]" >&2
        failed=1
    fi
}

check "vorl " "/dev/mapper/mpatha /dev/sda /dev/sdb"
check "vorl /dev/m" "/dev/mapper/mpatha"
check "vorl -d /dev/sda /dev/sd" "/dev/sda /dev/sdb"
check "vorl -d /dev/sda -" "$(printf '%s\n' -a -c -C -d -D -f -F -h -i -I -k -K -M -n -N -p -P -q -r -R -s -t -v -V -w -W -X -z | sort | xargs)"
check "vorl -t " "EA EAAR EARO WE WEAR WERO"
check "vorl -t we" "WE WEAR WERO"
check "vorl /dev/sdb PGR3_R" "PGR3_RELEASE PGR3_RESERVE"
check "vorl /dev/sdb pgr3_st" "pgr3_status"
check "vorl /dev/sdb MHIOCPGR3_T" "MHIOCPGR3_TAKE MHIOCPGR3_TEST"
check "vorl /dev/sdb mhiocscsi_ch" "mhiocscsi_chassis mhiocscsi_check"
check "vorl -d /dev/sda /dev/sdb -c SCSI_T" "SCSI_TUR"
check "vorl -v -d /dev/sda -c PGR3_RESERVE pgr3" "pgr3_release pgr3_reserve pgr3_status pgr3_take pgr3_test"
check "vorl /dev/sda PGR3_STATUS EN" "ENQUICKSTOP"
check "vorl /dev/sda ENQUICKSTOP " ""
# Values of options are not taken for devices: after them a device is still to come.
check "vorl -w 100 /dev/sd" "/dev/sda /dev/sdb"
check "vorl -P 3 /dev/sdb SCSI_B" "SCSI_BLK4K"
check "vorl -P3 /dev/sdb SCSI_B" "SCSI_BLK4K"
check "vorl -K 0123456789abcdef /dev/sdb PGR3_TA" "PGR3_TAKE"
check "vorl -Dw 5 /dev/sd" "/dev/sda /dev/sdb"
# Nothing is read after -a, -h, -V and -I.
check "vorl -a " ""
check "vorl -D -I " ""
complete -p vorl vorl-mp >/dev/null || { echo "FAIL: not registered for vorl and vorl-mp" >&2; failed=1; }
[ $failed = 0 ] && echo PASS
exit $failed
