# Sourced by scripts/demo and by the administrator's guide's test: turns
# the mount namespace a script runs in (made by unshare --mount --net --pid
# --fork --mount-proc --propagation private) into a private node.  /run is a
# tmpfs; each directory named after the work directory is an overlay whose
# changes go below that directory; the console is /dev/null (the root daemon
# opens it when it detaches); loopback is up.  Nothing of the machine
# changes; the namespace's end takes every mount with it.
#
#   vud_private_node WORKDIR DIR...     e.g. vud_private_node "$D" /etc /opt /usr
vud_private_node() {
    local work=$1 dir n
    shift
    mount --make-rprivate /
    mount -t tmpfs -o mode=0755 vud-run /run
    for dir in "$@"; do
        n=${dir#/}
        n=${n//\//_}
        mkdir -p "$work/overlay/$n/up" "$work/overlay/$n/work"
        mount -t overlay "vud-$n" -o "lowerdir=$dir,upperdir=$work/overlay/$n/up,workdir=$work/overlay/$n/work" "$dir"
    done
    if [ -e /dev/console ]; then mount --bind /dev/null /dev/console; fi
    ip link set lo up
}
