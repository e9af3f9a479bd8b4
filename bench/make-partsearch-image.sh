#!/usr/bin/env bash
# make-partsearch-image.sh IMAGE: the partition-search benchmark disk. 2 GiB, every byte written:
# first seeded pseudo-random bytes over the whole disk (old data everywhere), then a GPT (sfdisk)
# with three partitions, each holding one source tree of 10,000 small files of varied sizes in 20
# folders (a fixed seed):
#   FAT32 at 2048, 1,228,800 sectors  (mkfs.fat -s 8 --offset, mcopy)
#   exFAT at 1230848, 1,228,800 sectors (mkfs.exfat -c 32K over the disk's own bytes there, filled
#         through exfat-fuse on a loop device)
#   ext4  at 2459648, 1,732,608 sectors (mkfs.ext4 -d -E offset=,nodiscard)
# and last the partition tables wiped (sgdisk -Z), so that the volumes are lost partitions.
# Without a loop device or FUSE the exFAT partition keeps its random bytes and IMAGE.no-exfat
# says why. The manifest numbers the partitions 1, 2, 3.
. "$(dirname "$0")/../tests/fixtures/lib.sh"
fixture_begin "$@"
need sfdisk sgdisk mkfs.fat mcopy mkfs.ext4 openssl python3 dd
FATStart=2048
ExFATStart=1230848
ExtStart=2459648
PartitionSectors=1228800
ExtSectors=1732608
NoExFAT=$FixtureFinal.no-exfat
rm -f "$NoExFAT"

Src=$WORK/src
python3 - "$Src" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(27)
blob = rng.randbytes(4 << 20)
number = 0
for top in range(4):
    for sub in range(5):
        path = os.path.join(root, "Folder %d" % top, "Sub folder %02d" % sub)
        os.makedirs(path)
        for index in range(500):
            # Mostly small files, a few of some tens of KiB.
            size = rng.randint(0, 16000) if rng.random() < 0.95 else rng.randint(16000, 64000)
            start = rng.randint(0, len(blob) - size)
            with open(os.path.join(path, "f%05d data.bin" % number), "wb") as handle:
                handle.write(blob[start:start + size])
            number += 1
PY
fixed_mtimes "$Src"

# AES-CTR of zeros under a fixed key: the same 2 GiB of noise on every run, fast.
# openssl ends on the broken pipe; the size check below catches a short fill.
{ openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:velmora-partsearch </dev/zero 2>/dev/null || true; } |
    head -c 2G >"$IMAGE"
[ "$(stat -c %s "$IMAGE")" -eq $((2 << 30)) ] || fail "the noise fill came out short"
printf '%s\n' 'label: gpt' 'unit: sectors' \
    "start=$FATStart, size=$PartitionSectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" \
    "start=$ExFATStart, size=$PartitionSectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" \
    "start=$ExtStart, size=$ExtSectors, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4" | sfdisk -q "$IMAGE"

pinned_clock mkfs.fat -F 32 -s 8 -n BENCHFAT -i 27272727 --offset $FATStart "$IMAGE" $((PartitionSectors / 2)) \
    >/dev/null 2>&1
(cd "$Src" && LC_ALL=C.UTF-8 mcopy -i "$IMAGE@@$((FATStart * 512))" -s -m ./* ::)
manifest_tree "$Src" 1

# exFAT has no offline writer: the partition's bytes are copied out, formatted and filled through
# the kernel, and copied back.
exfat_left_out()
{
    printf '%s\n' "$*" >"$NoExFAT"
    echo "make-partsearch-image: exFAT left out: $*" >&2
}
Ex=$WORK/exfat.img
if ! command -v mkfs.exfat >/dev/null || ! command -v mount.exfat-fuse >/dev/null || ! command -v losetup >/dev/null; then
    exfat_left_out "mkfs.exfat, mount.exfat-fuse or losetup is missing"
elif [ ! -c /dev/fuse ]; then
    exfat_left_out "no /dev/fuse"
else
    dd if="$IMAGE" of="$Ex" bs=1M skip=$((ExFATStart / 2048)) count=$((PartitionSectors / 2048)) status=none
    pinned_clock mkfs.exfat -c 32K -L BENCHEX "$Ex" >/dev/null
    FixtureBackings+=("$Ex")
    if ! Loop=$(losetup -f --show "$Ex" 2>&1); then
        exfat_left_out "loop device refused: $Loop"
    else
        Mount=$WORK/mnt
        mkdir -p "$Mount"
        FixtureMounts+=("$Mount")
        if mount.exfat-fuse "$Loop" "$Mount" >"$WORK/mount.log" 2>&1; then
            cp -r --preserve=timestamps "$Src/." "$Mount/"
            sync
            fuse_unmount "$Mount"
            loop_detach "$Loop"
            dd if="$Ex" of="$IMAGE" bs=1M seek=$((ExFATStart / 2048)) conv=notrunc status=none
            manifest_tree "$Src" 2
        else
            loop_detach "$Loop"
            exfat_left_out "FUSE mount refused: $(cat "$WORK/mount.log")"
        fi
    fi
    rm -f "$Ex"
fi

# nodiscard: mke2fs would otherwise punch holes into the image file.
E2FSPROGS_FAKE_TIME=1678000000 mkfs.ext4 -q -F -t ext4 -b 4096 -L BENCHEXT -U 27272727-0000-4000-8000-000000000003 \
    -E "offset=$((ExtStart * 512)),nodiscard" -d "$Src" "$IMAGE" $((ExtSectors / 8))
manifest_tree "$Src" 3

sgdisk -Z "$IMAGE" >/dev/null 2>&1
[ "$(stat -c %b "$IMAGE")" -ge $((4 << 20)) ] || fail "the image has holes"
fixture_done
