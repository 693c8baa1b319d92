# Body of a host's mount namespace: private /etc, /opt/ZOT/KVN-3/etc and /dev,
# then it sleeps so that commands can join the namespace with nsenter.
# shellcheck source=lib.sh
. /lab/lib.sh
h=$1
mount -o bind "/lab/hosts/$h/etc" /etc
mount -o bind "/lab/hosts/$h/kvn" "$KVN_ETC"
mount -t tmpfs -o mode=755 labdev /dev
lab_dev_populate "$h"
touch "$LAB_RUN/$h.ready"
exec sleep 2147483647
