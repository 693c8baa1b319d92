#!/bin/bash
# The vorl command line as an operator sees it: exit codes and exact output lines of the
# installed program. Runs inside vorl_ns.sh (private /opt, /etc and /tmp).
set -euo pipefail
. "$(dirname "$0")/e2e_lib.sh"

# Help.
run -h
expect_rc "help" 0
commands=$(sed -n '/^Commands:$/,/^$/p' <<<"$out" | grep -c '^  ' || true)
expect_eq "help lists the commands" "$commands" 11
expect_no_line_matching "help names commands without MHIOC" '^  MHIOC'
exit_lines=$(grep -cE '^ [ 0-9][0-9] - ' <<<"$out" || true)
expect_eq "help lists the exit codes" "$exit_lines" 9
expect_eq "last exit code is 95" "$(grep -E '^ [ 0-9][0-9] - ' <<<"$out" | tail -1)" \
    " 95 - PGR_TEST command used and no drives support PGR3 reservations."
expect_line "help names the toxic table" " /opt/ZOT/KVN-3/etc/.PGR3_toxic - blacklist table for drives that do not correctly implement PGR3 whatsoever."
run -h -Q
expect_rc "options after -h are never read" 0

# Version.
run -V
expect_rc "version" 0
expect_eq "-V writes four lines" "$(grep -c '^LOG: ' <<<"$out")" 4
expect_line "version line 2" "LOG: Built on linux using gcc with multi-path support (new API)"
expect_line "default type" "LOG: Configured to use Write Exclusive - Registrants Only [WERO] when issuing PGR3 reservations."
if grep -qE '^LOG: Build VCS ID [0-9a-f]{40}$' <<<"$out"; then pass; else fail "VCS ID is 40 hex digits" "$out"; fi
if grep -qE '^LOG: VORL version 1\.6\.0 built .+ \(Marrowgate\)$' <<<"$out"; then pass; else fail "version line" "$out"; fi
run -D -V
expect_eq "-D -V writes five lines" "$(grep -c '^LOG: ' <<<"$out")" 5
if grep -q '^LOG: Build with command: ' <<<"$out"; then pass; else fail "build command line" "$out"; fi
run -V -D
expect_eq "-V -D writes four lines" "$(grep -c '^LOG: ' <<<"$out")" 4
run -t EA -V
expect_line "-t EA -V" "LOG: Configured to use Exclusive Access [EA] when issuing PGR3 reservations."
run -t wero -V
expect_line "-t wero selects WERO" "LOG: Configured to use Write Exclusive - Registrants Only [WERO] when issuing PGR3 reservations."

# Time stamps are 19 characters and every line goes to standard output.
run /nonexistent/disc MHIOCPGR3_TEST
expect_rc "TEST on a device that cannot be opened" 95
expect_line "can't open line" "LOG: Can't open /nonexistent/disc: No such file or directory"
expect_eq "error lines are not on standard error" "$err" ""
raw=$("$VORL" /nonexistent/disc MHIOCPGR3_TEST || true)
if grep -qE '^\[.{19}\] VORL\([0-9]+\): ' <<<"$raw"; then pass; else fail "19-character time stamp" "$raw"; fi

# Commands on a device that needs no SCSI reply.
cases=(
    "0|/dev/null MHIOCPGR3_TEST"
    "0|-d /dev/null -c MHIOCPGR3_TEST"
    "0|/dev/null SCSI_INQUIRY"
    "0|/dev/null scsi_tur"
    "0|/dev/null mhiocscsi_sense"
    "0|/dev/null SCSI_CHECK"
    "0|/dev/null SCSI_CHASSIS"
    "255|/dev/null MHIOCSCSI_BLK4K"
    "0|-d /dev/null /dev/null"
    "96|-d -c MHIOCPGR3_STATUS"
    "0|-d /nonexistent /dev/null -c SCSI_TUR"
    "2|-d /dev/null /nonexistent -c SCSI_TUR"
    "0|/dev/null FOO SCSI_TUR"
    "2|/dev/null SCSI_TUR FOO"
    "0|/dev/null SCSI_T"
    "0|/dev/null SCSI_TUR ENQUICKSTOP 500"
    "2|/dev/null SCSI_TUR ENQUICKSTOP x"
    "2|/dev/null SCSI_TUR ENQUICKSTOP"
    "96|/nonexistent SCSI_TUR SCSI_INQUIRY"
    "0|-C abc /dev/null SCSI_TUR"
    "0|-C 0 /dev/null SCSI_TUR"
    "0|-P3v /dev/null SCSI_TUR"
    "0|-P 3 /dev/null SCSI_TUR"
    "2|-P x /dev/null SCSI_TUR"
    "2|/dev/null SCSI_TUR -P"
    "2|-w 10x"
    "2|-w -5"
    "2|-s abc"
    "2|-t XX"
    "2|-K"
    "2|-K 0123456789abcde"
    "2|-K 0000000000000000"
    "0|-K 0x0123456789ABCDEF /dev/null SCSI_TUR"
    "0|-K 01:23:45:67:89:ab:cd:ef /dev/null SCSI_TUR"
    "2|-t"
    "2|-Q"
    "2|/dev/null pgr3_t"
    "1|-n"
    "0|-w 0 /dev/null SCSI_TUR"
)
for row in "${cases[@]}"; do
    code=${row%%|*}
    read -r -a args <<<"${row#*|}"
    run "${args[@]}"
    expect_rc "vorl ${row#*|}" "$code"
done

run -d /nonexistent /dev/null -c SCSI_TUR -d /dev/null -c SCSI_INQUIRY
expect_line "device words after the first command are ignored" "LOG: Skipping MHIOCSCSI_INQUIRY on /nonexistent because previous operation failed"
run /nonexistent SCSI_TUR SCSI_INQUIRY
expect_line "skipping line" "LOG: Skipping MHIOCSCSI_INQUIRY on /nonexistent because previous operation failed"
run /dev/null FOO SCSI_TUR
expect_line "bad command line" 'LOG: Bad command ignored: "FOO"'
run /dev/null pgr3_t
expect_line "ambiguous TAKE/TEST" "LOG: Ambiguous - pgr3_t matches both MHIOCPGR3_TEST and MHIOCPGR3_TAKE"
expect_line "ambiguous word is a bad command" 'LOG: Bad command ignored: "pgr3_t"'
run /dev/null PGR3_RE
expect_line "ambiguous RELEASE/RESERVE" "LOG: Ambiguous - PGR3_RE matches both MHIOCPGR3_RELEASE and MHIOCPGR3_RESERVE"
run /dev/null status
expect_line "status without PGR3_ matches nothing" 'LOG: Bad command ignored: "status"'
run /dev/null SCSI_TUR ENQUICKSTOP x
expect_line "bad ENQUICKSTOP value" 'LOG: Bad time value given for ENQUICKSTOP"x"'
run /dev/null SCSI_TUR ENQUICKSTOP
expect_line "missing ENQUICKSTOP value" "LOG: Missing time value for ENQUICKSTOP"
run -C abc /dev/null SCSI_TUR
expect_line "bad -C" "LOG: Bad integer value for -C: abc - setting to default of 1"
run -P x
expect_line "bad -P" "LOG: Missing sub-process count for -P"
run -R
expect_line "missing -R" "LOG: Missing sub-process count for -R"
run -D -P3v /dev/null SCSI_TUR
expect_line "-P3v count and rest" "DEBUG: Option -P=3, option=3v"
run -D -P 12v -q
expect_line "-P 12v count" "DEBUG: Option -P=12, option=2v"
run -w 10x
expect_line "bad -w" "LOG: Bad milliseconds value for -w: 10x"
run -s
expect_line "missing -s" "LOG: Missing milliseconds value for -s"
run -Q
expect_line "unknown option" "LOG: Unknown option 'Q'"
run -K
expect_line "missing -K" "LOG: Missing key value for -K"
run -K 01:23:45:67:89:ab:cd
expect_line "bad -K" "LOG: Bad reservation key for -K: 01:23:45:67:89:ab:cd"
run -D -K 0123456789abcdef /dev/null SCSI_TUR
expect_line "-K key read" "DEBUG: Take pre-empts key [01:23:45:67:89:ab:cd:ef]"
# A take of a named key registers nothing: without the keys it takes nothing, quiet or not.
run -q -K 0123456789abcdef /dev/null PGR3_TAKE
expect_rc "-K take that cannot read the keys" 2
expect_line "-K take takes nothing" \
    "LOG: cannot read the registered keys on device [/dev/null]: SG_IO request failed: errno 25: takes nothing"
run -t XX
expect_line "invalid type" "Invalid value (XX) for reservation type, valid types are:"
expect_eq "type list has six lines" "$(grep -c '^           [A-Z]* - ' <<<"$out")" 6
expect_eq "type list starts with WE" "$(grep '^           [A-Z]* - ' <<<"$out" | head -1)" "           WE - Write Exclusive [WE]"
run -t
expect_line "missing type" "LOG: Missing code value for -t; valid types are:"
# NVMe namespaces are recognised from the device: -n is refused only without the NVMe driver.
if [ -d /sys/module/nvme_core ]; then
    run -n -h
    expect_eq "-n without effect" "$rc:$err" "0:"
else
    run -n
    expect_eq "-n on standard error" "$err" "NVMe support is not enabled"
fi
run -w 30 /dev/null SCSI_TUR
expect_line "sleep line" "LOG: Sleeping for 30 ms"
run -w 0 /dev/null SCSI_TUR
expect_no_line_matching "-w 0 does not sleep" "Sleeping"
run -q -w 30 /dev/null SCSI_TUR
expect_no_line_matching "-q hides the sleep line" "Sleeping"

# Verbose reporting and the success and fail files.
run -v -W /tmp/ok -X /tmp/bad /dev/null SCSI_TUR
expect_rc "verbose TUR" 0
expect_line "about to ioctl" 'LOG: About to ioctl("/dev/null", 8=MHIOCSCSI_TUR)'
if grep -qE '^LOG: Finished ioctl\(/dev/null, 8=MHIOCSCSI_TUR\) in [0-9]+\.[0-9]{6}s$' <<<"$out"; then pass; else fail "finished line" "$out"; fi
expect_line "result line" "LOG: ioctl(/dev/null, MHIOCSCSI_TUR, 0) = 0: OK"
expect_eq "success file" "$(cat /tmp/ok)" "/dev/null"
expect_eq "fail file stays empty" "$(stat -c %s /tmp/bad)" 0
run -W /tmp/ok2 /dev/null SCSI_TUR
expect_eq "success file only fills on verbose runs" "$(stat -c %s /tmp/ok2)" 0
run -d /dev/null -v -c SCSI_TUR
expect_no_line_matching "-v ending a device list is stepped over" "About to ioctl"
run -W /nonexistent/dir/ok /dev/null SCSI_TUR
expect_rc "unopenable success file is left out" 0
expect_line "open failed line" "LOG: Open failed on success file /nonexistent/dir/ok: No such file or directory"

# The debug switch file.
touch /tmp/vorl_debug_on
run /dev/null SCSI_TUR
expect_eq "switch file announces level 3 first" "$(head -1 <<<"$out")" "DEBUG: [/tmp/vorl_debug_on]: found - debug set to level 3."
rm -f /tmp/vorl_debug_on
run /dev/null SCSI_TUR
expect_no_line_matching "no debug lines without the switch" "^DEBUG: "
run -D -d /dev/null
expect_line "one -D shows level 1" "DEBUG: Command for no device found: '/dev/null'"

# Firmware tables.
etc=/opt/ZOT/KVN-3/etc
printf '# comment\n\nABCD:DISK123:0006\nLONGVENDORNAME:P:REVISION\n::::\nNOSEPARATOR\nONE:SEP\nABC::0001\n:ABC:X:1\n%0250d\nLAST:LINE:NOLF' 0 >"$etc/.PGR3_blacklist"
printf 'TOX:IC:1\n' >/etc/PGR3.toxic
run -F
expect_rc "-F" 0
expect_line "blacklist title" "LOG: Unsupported  firmware  for  PGR3 - triggers reservation  conflict panic  on multipath"
expect_line "blacklist row at fixed widths" "LOG:    [ABCD    ] [DISK123         ] [0006] - from '$etc/.PGR3_blacklist'"
expect_line "long fields cut" "LOG:    [LONGVEND] [P               ] [REVI] - from '$etc/.PGR3_blacklist'"
expect_line "leading separator skipped" "LOG:    [ABC     ] [X               ] [1   ] - from '$etc/.PGR3_blacklist'"
expect_line "last line without a line feed" "LOG:    [LAST    ] [LINE            ] [NOLF] - from '$etc/.PGR3_blacklist'"
expect_line "vendor error" "LOG: Missing separator ':' after vendor in firmware table line 5"
expect_line "product error" "LOG: Missing separator ':' after product in firmware table line 6"
expect_line "revision error" "LOG: Missing revision after product in firmware table line 7"
expect_line "empty field skipped" "LOG: Missing revision after product in firmware table line 8"
expect_line "long line warning" "LOG: Warning - ridiculously long line in blacklist file '$etc/.PGR3_blacklist' at line 10, character 199"
expect_line "long line cut to 199 characters, then split" "LOG: Missing separator ':' after product in firmware table line 10"
expect_line "load count" "LOG: Quickstop blacklist loaded 0 in-built and 4 from '$etc/.PGR3_blacklist'."
expect_line "toxic row" "LOG:    [TOX     ] [IC              ] [1   ] - from '/etc/PGR3.toxic'"
expect_line "toxic title" "LOG: Toxic firmware for PGR3  (cannot release PGR3 reserve - power cycle needed to clear),"

finish
