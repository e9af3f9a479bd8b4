#!/usr/bin/env bash
# make-zfs-raidz-pool.sh FOLDER: a raidz1 pool over three 512 MiB sparse members FOLDER/b1..b3
# (zfs-fuse, compression off) holding one 600 MiB file of random bytes, exported; FOLDER/big.zdb
# is zdb's listing of the pool's objects. The daemon runs under the zfs-fuse lock file, started
# with its own pid file and stopped by it.
set -euo pipefail
D=$(cd "$1" && pwd)
exec 9>/run/lock/velmora-zfs-fuse.lock
flock -w 600 9
Started=
stop()
{
    [ -n "$Started" ] || return 0
    zpool export -f tb >/dev/null 2>&1 || true
    local Pid
    Pid=$(cat "$D/zfs.pid" 2>/dev/null) || return 0
    kill "$Pid" 2>/dev/null || return 0
    for _ in $(seq 1 300); do
        kill -0 "$Pid" 2>/dev/null || return 0
        sleep 0.1
    done
}
trap stop EXIT
zfs-fuse --pidfile "$D/zfs.pid" --no-kstat-mount
Started=1
for _ in $(seq 1 100); do
    zpool list >/dev/null 2>&1 && break
    sleep 0.1
done
rm -f "$D"/b1 "$D"/b2 "$D"/b3
truncate -s 512M "$D/b1" "$D/b2" "$D/b3"
zpool create -O compression=off -m "$D/mnt/tb" tb raidz1 "$D/b1" "$D/b2" "$D/b3"
head -c 600M /dev/urandom >"$D/mnt/tb/big.bin"
sync
zpool export tb
zdb -e -p "$D" -ddddd tb >"$D/big.zdb"
