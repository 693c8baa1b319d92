# The commands that need no reservation logic, on a real disc and on a path
# that does not exist.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
a1=$(dev A d1)
on_quiet A vorl -I

on A vorl "$a1" PGR3_TEST
expect_rc 0
expect_stdout
on A vorl /dev/sdzz PGR3_TEST
expect_rc 95
expect_output "Can't open /dev/sdzz: No such file or directory"
for c in SCSI_INQUIRY SCSI_TUR SCSI_SENSE SCSI_CHASSIS; do
    on A vorl "$a1" "$c"
    expect_rc 0
done
on A vorl "$a1" SCSI_BLK4K
expect_rc 255
on A vorl -d "$a1" /dev/sdzz -c PGR3_TEST
expect_rc 0
on A vorl -d /dev/sdzz "$a1" -c PGR3_TEST
expect_rc 0
expect_keys d1
expect_holder d1 none
