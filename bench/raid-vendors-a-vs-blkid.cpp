// bench-raid-vendors-a-vs-blkid FOLDER: the RAID metadata detection over 16 sparse member images
// of 1 GiB (an older Adaptec, an HP Smart Array, a Promise and a 3Ware array of 4 members each)
// against `blkid -p` of the same 16 files (VendorsVsBlkid.h).
#include "VendorsVsBlkid.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Sectors = "--sectors 2097152 ";
    return VendorsVsBlkid(argv[1], "raid-vendors-a",
                          {{VELMORA_ADAPTEC_WRITER, Sectors, 4},
                           {VELMORA_HP_WRITER, Sectors + "--drive 3:0:0", 4},
                           {VELMORA_PROMISE_WRITER, Sectors + "--level 4", 4},
                           {VELMORA_3WARE_WRITER, Sectors + "--level 5", 4}},
                          "Adaptec, HP, Promise, 3Ware");
}
