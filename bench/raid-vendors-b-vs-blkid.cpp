// bench-raid-vendors-b-vs-blkid FOLDER: the RAID metadata detection over 16 sparse images of
// 1 GiB (an Areca, a Dawicontrol, an Apple software RAID and a GEOM Vinum array of 4 members
// each; the Apple members on four GPT disks) against `blkid -p` of the same 16 files
// (VendorsVsBlkid.h).
#include "VendorsVsBlkid.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Sectors = "--sectors 2097152 ";
    return VendorsVsBlkid(argv[1], "raid-vendors-b",
                          {{VELMORA_ARECA_WRITER, Sectors + "--volume 3:128:0:r5", 4},
                           {VELMORA_DAWICONTROL_WRITER, Sectors + "--level 1", 4},
                           {VELMORA_APPLE_WRITER, Sectors + "--disks 4", 4},
                           {VELMORA_VINUM_WRITER, Sectors, 4}},
                          "Areca, Dawicontrol, Apple, GEOM Vinum");
}
