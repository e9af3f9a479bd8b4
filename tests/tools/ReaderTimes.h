// Which readers give their files' times in local time and which in UTC. fs-listing turns local
// times back into UTC with the process's zone (TZ), as fls does with the zone it is given, and
// the stand-in reader gives its times as the reader of the file system it poses as would.
#pragma once

#include "e_uTypes.h"

struct TReaderTimeRule
{
    TFileSystem FileSystem;
    bool Local;
};

// FAT and exFAT keep local time on the disk; the readers of NTFS, ReFS, HFS+ and ZFS convert the
// UTC times of the disk to local time. The others give UTC.
inline constexpr TReaderTimeRule cReaderTimeRules[] = {
    {fsFAT12, true}, {fsFAT16, true}, {fsFAT32, true},  {fsExFAT, true},        {fsNTFS, true},
    {fsReFS, true},  {fsAPFS, false}, {fsHFS, true},    {fsExt2, false},        {fsExt3, false},
    {fsExt4, false}, {fsXFS, false},  {fsBtrfs, false}, {fsReiserFS, false},    {fsZFS, true},
    {fsUFS1, false}, {fsUFS2, false}, {fsVMFS, false},  {fsHikvisionFS, false},
};

constexpr bool ReaderGivesLocalTime(TFileSystem AFileSystem)
{
    for (const TReaderTimeRule& Rule : cReaderTimeRules) {
        if (Rule.FileSystem == AFileSystem)
            return Rule.Local;
    }
    return false;
}
