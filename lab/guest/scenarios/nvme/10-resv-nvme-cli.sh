type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
. /lab/nvme.sh
nvme_begin two-hosts || return 1
a=$(nvme_dev A 1); b=$(nvme_dev B 1)
on A ls -l /dev
on A nvme resv-report "$a" -n 1 -e
on A nvme resv-register "$a" -n 1 --nrkey=0xa1a1a1a1a1a1a1a1 --rrega=0
on A nvme resv-acquire "$a" -n 1 --crkey=0xa1a1a1a1a1a1a1a1 --rtype=3 --racqa=0
on B nvme resv-report "$b" -n 1 -e
nvme_report 1
nvme_report_parsed 1
nvme_registrants 1
nvme_holder 1
nvme_write A "$a"
nvme_write B "$b"
on B nvme write "$b" -s 0 -c 0 -z 512 -d /dev/zero
on B nvme resv-register "$b" -n 1 --nrkey=0xb2b2b2b2b2b2b2b2 --rrega=0
on B nvme resv-acquire "$b" -n 1 --crkey=0xb2b2b2b2b2b2b2b2 --rtype=3 --racqa=0
on B nvme resv-acquire "$b" -n 1 --crkey=0xb2b2b2b2b2b2b2b2 --prkey=0xa1a1a1a1a1a1a1a1 --rtype=3 --racqa=2
nvme_write A "$a"
nvme_report 1
