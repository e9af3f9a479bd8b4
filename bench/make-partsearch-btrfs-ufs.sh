#!/usr/bin/env bash
# make-partsearch-btrfs-ufs.sh IMAGE: the disk of bench-partition-search-btrfs-ufs: 2 GiB of
# seeded random bytes, a Btrfs volume (mkfs.btrfs --rootdir) of 10,000 files in 100 folders at
# sector 2048 and a UFS2 volume (makefs, 64 KiB blocks, 8 KiB fragments) of the same files at
# sector 1050624, written over the random bytes (no table).
set -euo pipefail
Image=$1
for Tool in mkfs.btrfs makefs python3; do
    command -v "$Tool" >/dev/null || { echo "missing tool: $Tool" >&2; exit 1; }
done
Work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench.XXXXXX")
trap 'rm -rf "$Work"' EXIT
python3 - "$Work/src" "$Image.part" <<'PY'
import os, random, sys
root, disk = sys.argv[1], sys.argv[2]
rng = random.Random(53)
blob = rng.randbytes(1 << 20)
for d in range(100):
    folder = os.path.join(root, "d%03d" % d)
    os.makedirs(folder)
    for i in range(100):
        size = (d * 100 + i) * 37 % 9000
        start = (d * 7919 + i * 104729) % (len(blob) - size)
        with open(os.path.join(folder, "file_%03d.dat" % i), "wb") as handle:
            handle.write(blob[start:start + size])
with open(disk, "wb") as handle:
    for _ in range(2048):
        handle.write(rng.randbytes(1 << 20))
PY
find "$Work/src" -depth -exec touch -h -d "2021-05-06 07:08:10" {} +
truncate -s 400M "$Work/bt.img"
mkfs.btrfs -q -f -U 5b1e0c2a-0000-4000-8000-000000000653 --rootdir "$Work/src" \
    "$Work/bt.img" >/dev/null
makefs -t ffs -o version=2,bsize=65536,fsize=8192 -B le -s 400m "$Work/u2.img" \
    "$Work/src" >/dev/null
dd if="$Work/bt.img" of="$Image.part" bs=1M seek=1 conv=notrunc status=none
dd if="$Work/u2.img" of="$Image.part" bs=512 seek=1050624 conv=notrunc status=none
mv "$Image.part" "$Image"
