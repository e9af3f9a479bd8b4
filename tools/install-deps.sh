#!/usr/bin/env bash
# The one list of Debian 12 packages the project needs: build tools, libraries, and the tools
# that make and check test fixtures. Idempotent; runs apt-get update once per run at most.
set -euo pipefail

Packages=(
    # build, with a compiler cache and a faster linker that the build takes when they are there
    build-essential cmake ninja-build pkg-config git clang-format ccache mold
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    python3
    # the user interface: Qt 6 Widgets and SVG, and a virtual display for screenshots
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev xvfb xauth
    # interface helpers: the desktop icon theme and MIME database behind the icon cache, a font
    # for offscreen tests, and the X connection through which the progress dialog asks whether
    # windows are composited
    adwaita-icon-theme hicolor-icon-theme shared-mime-info fonts-dejavu-core libxcb1-dev libgl-dev
    # time zones and locales used by the formatting tests
    tzdata locales
    # reader test kit: fixture makers (FAT through mtools, exFAT through a loop device and
    # FUSE, a pinned clock, partition tables, losetup and setpriv) and the sleuthkit oracle
    dosfstools mtools exfatprogs exfat-fuse fuse3 faketime fdisk util-linux sleuthkit
    # sector access and NTFS compression fixtures: mkntfs and ntfs-3g over FUSE, setfattr for
    # the compression flag, sleuthkit (fls, icat) and dd as independent readers, losetup
    ntfs-3g fuse3 attr sleuthkit coreutils mount
    # the NTFS partition search disk: its old data from a fixed openssl stream, its table by sgdisk
    openssl gdisk
    # texts, settings and languages: protection of remembered connection values
    libsodium-dev
    # the program's start-up: device arrival through udev, file-type names from the shared MIME
    # database, links opened by the desktop's handler, the Qt platform plugins (X11 and
    # offscreen) with a font, and screenshots of the program under Xvfb
    libudev-dev shared-mime-info xdg-utils qt6-qpa-plugins fonts-dejavu-core imagemagick
    # partition tables and the machine's disks and volumes: labels and file-system names through
    # libblkid; sfdisk (fdisk), sgdisk (gdisk) and parted make the partitioned fixtures, mmls and
    # lsblk check them
    libblkid-dev fdisk gdisk parted sleuthkit util-linux
    # the signature search: the carving image's pictures (ImageMagick), sound (sox with its MP3
    # writer), PDF (ghostscript) and archives (zip, unzip), and the carvers its benchmark is
    # measured against (photorec from testdisk, foremost)
    imagemagick sox libsox-fmt-mp3 ghostscript zip unzip testdisk foremost
    # the main window: an ext4 image made with mkfs.ext4 -d to mount through a forwarded command,
    # Python's INI reader as the independent reader of the settings file, and Xvfb for the window
    # states as a window system reports them
    e2fsprogs python3 xvfb xauth
    # the folder tree: natsort as the oracle of the natural order of folder names, and
    # util-linux (losetup, findmnt) for the mounted ext4 image a forwarded path reaches
    python3-natsort util-linux
    # the analysis-state file: its thumbnails are stored as PNG through libpng
    libpng-dev
    # RAID reads: the split GPT disk (ext4 by mke2fs -d, FAT32 by mkfs.vfat and mtools, sgdisk),
    # the X-RAID set, sleuthkit on the arrays, and ISA-L's pq_gen as the check of RAID 6 parity
    e2fsprogs dosfstools mtools gdisk faketime sleuthkit python3 libisal2
    # the ext2/3/4 reader: volumes made by mke2fs -d and debugfs under a pinned clock, checked
    # with dumpe2fs and debugfs, icat from sleuthkit, and sha256sum
    e2fsprogs faketime sleuthkit coreutils python3
    # ext directories and the journal pass: one image written on a loop mount (mount, losetup),
    # and libfsext's fsextinfo as a second peer of the listing benchmark
    mount util-linux libfsext-utils
    # RAID metadata detection: mdadm --examine checks the md, DDF and Intel metadata the tests
    # write, ldmtool the Windows dynamic-disk databases
    mdadm ldmtool
    # the older Adaptec and the Promise metadata the tests write: blkid and wipefs place it
    util-linux
    # the ReFS reader: nothing makes ReFS, so blkid, file and testdisk check the headers that its
    # test writer puts down, and sfdisk its disk
    util-linux file testdisk fdisk
    # LVM2 volume groups: lvm2 writes the physical volumes and their metadata on loop devices,
    # thin-provisioning-tools the thin pools' metadata
    lvm2 thin-provisioning-tools
    # reader test kit: SHA-256 of the file data that fs-listing reads through the engine, and
    # sleuthkit's library under the system's python, through which fls2listing hashes every file
    # of an image in one process
    nettle-dev python3-tsk
    # the FAT reader: images by mkfs.fat and mtools, checked with fsck.fat, mdir and sleuthkit
    # (fls, icat, tsk_recover), partitioned by sfdisk
    dosfstools mtools sleuthkit fdisk tzdata
    # the exFAT reader: images through a loop device and exfat-fuse, fsck.exfat and dump.exfat to
    # check them, sleuthkit (fls, icat, tsk_recover) and sfdisk as the oracles and the disk
    # images, SHA-256 of file data in the tests (nettle)
    exfatprogs exfat-fuse fuse3 util-linux sleuthkit fdisk nettle-dev
    # the HFS+ reader: xorriso makes the HFS+ volumes (sleuthkit's fls, icat, istat, fsstat and
    # mmls check them), python3 edits them
    xorriso sleuthkit python3
    # XFS reader: mkfs.xfs with protofiles, xfs_db and xfs_io (fixtures and the oracle), fsxfsinfo
    # (the second lister), a loop mount for the kernel-written fixture
    xfsprogs libfsxfs-utils util-linux mount
    # virtual disks: zlib inflates compressed grains; qemu-img and qemu-io make the VMDK fixtures
    # and are the oracle of their sectors and maps, vmdkmount (libvmdk) a second reader
    zlib1g-dev qemu-utils libvmdk-utils
    # VirtualBox, Hyper-V, Parallels and QEMU disks: zstd frames of compressed QCOW2 clusters,
    # pugixml for the machine files (.vbox, DiskDescriptor.xml, Snapshots.xml); vhdimount
    # (libvhdi) and qcowmount (libqcow) are second readers of the fixtures
    libzstd-dev libpugixml-dev libvhdi-utils libqcow-utils
    # Btrfs reader: mkfs.btrfs makes the volumes, btrfs inspect-internal (dump-super, dump-tree)
    # and btrfs-map-logical check them; losetup and mount let the kernel write files into sets
    btrfs-progs util-linux mount
    # the batched reads of array members and volume stripes: liburing's submission rings
    liburing-dev
    # compressed Btrfs extents and ZFS blocks: lz4 blocks by liblz4; the LZO tests compress their
    # pages with liblzo2
    liblz4-dev liblzo2-dev
    # ZFS blocks: zfs-fuse (its daemon over FUSE, zpool, zfs and zdb) writes the lzjb, gzip and zle
    # pools and lists their block pointers
    zfs-fuse
    # the UFS reader: makefs makes UFS1 and UFS2 volumes in both byte orders, sleuthkit (fls,
    # icat, istat, fsstat, tsk_recover) checks them, python3 edits them, fallocate makes them sparse
    makefs sleuthkit python3 util-linux
    # the ReiserFS reader: mkreiserfs and debugreiserfs (reiserfsprogs) make and show the volumes,
    # guestfish fills them in a libguestfs appliance (the host kernel has no ReiserFS), sgdisk and
    # sfdisk put them on disks
    reiserfsprogs libguestfs-tools libguestfs-reiserfs linux-image-amd64 qemu-system-x86 supermin gdisk fdisk
    # the APFS reader: mkapfs (apfsprogs) makes the containers, sleuthkit's pstat and libfsapfs's
    # fsapfsinfo are the independent readers, python3 edits the checkpoint superblocks
    apfsprogs libfsapfs-utils sleuthkit python3
    # the partition-search benchmarks: the disk's noise by openssl, its volumes by sfdisk, mkfs.fat
    # and mtools, mkfs.exfat and exfat-fuse on a loop device, mke2fs -d, its tables wiped by sgdisk;
    # testdisk as the peer of the lost-partition search
    openssl fdisk gdisk dosfstools mtools exfatprogs exfat-fuse fuse3 util-linux e2fsprogs faketime testdisk
    # the hex and text view control: Liberation Mono as its drawing font; xxd and ICU's uconv as
    # the independent readers of its dump lines and code-page tables
    fonts-liberation xxd icu-devtools
    # the text previewer: uchardet beside file(1) as the independent judges of a text's encoding
    uchardet
    # the code pages that glibc's iconv lacks (DOS-720, MacGreek, MacTurkish, IBM838) through ICU
    libicu-dev
    # the recovery wizard's ZIP target: libarchive's zip writer (AES through its crypto), and 7-Zip,
    # unzip/zipinfo and zip as the independent readers and the benchmark's peer
    libarchive-dev 7zip unzip zip
    # the recovery wizard's FTP target: libcurl for the client; the tests' servers on the loopback
    # (pyftpdlib, and proftpd run as nobody with mod_tls and mod_proxy for FTPS and the proxy; not
    # vsftpd, which conflicts with proftpd), curl as their peer and openssl for the certificates
    libcurl4-openssl-dev python3-pyftpdlib proftpd-basic proftpd-mod-proxy curl openssl
    # the fuzz targets (fuzz/run): clang with its sanitizer runtimes and libFuzzer; their LZO seeds
    # are compressed with liblzo2
    clang libclang-rt-14-dev libfuzzer-14-dev liblzo2-dev
)

if [ "$(id -u)" -ne 0 ]; then
    Sudo=sudo
else
    Sudo=
fi

Missing=()
for Package in "${Packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$Package" 2>/dev/null | grep -q 'install ok installed'; then
        Missing+=("$Package")
    fi
done

if [ ${#Missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $Sudo apt-get update
    $Sudo apt-get install -y --no-install-recommends "${Missing[@]}"
fi

# The formatting tests run under the C, English and German locales; generate the two once.
for Locale in de_DE en_US; do
    if ! locale -a 2>/dev/null | grep -qi "^$Locale\.utf-\?8\$"; then
        if [ -f /etc/locale.gen ] && grep -q "^# *$Locale.UTF-8 UTF-8" /etc/locale.gen; then
            $Sudo sed -i "s/^# *\($Locale.UTF-8 UTF-8\)/\1/" /etc/locale.gen
        elif ! grep -q "^$Locale.UTF-8 UTF-8" /etc/locale.gen 2>/dev/null; then
            echo "$Locale.UTF-8 UTF-8" | $Sudo tee -a /etc/locale.gen >/dev/null
        fi
        $Sudo locale-gen
    fi
done
