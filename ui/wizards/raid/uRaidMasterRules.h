// The layout rows the RAID constructor wizard hands to the layout search, apart from any widget:
// for the fully automatic run, for the run over the vendors' layouts and for the manual run, and
// the group width the manual run searches with.
#pragma once

#include "e_uRaidAutodetect.h"
#include "e_uTypes.h"

#include <cstdint>

class TRaidMasterRules
{
public:
    // Every level the members allow, each with all its block orders, its usual block sizes (-1
    // alone for a level without them), all parity-group offsets, 512- and 4096-byte sectors and the
    // standard byte order.
    static TRaidVendorTypes AutomaticRows(const TRaidDisks& ADisks);
    // The ticked vendor layouts less those that need more members than there are; every row gets
    // the sector sizes and the byte order the automatic run tries, and -1 as its block size when
    // the level has none, so that every row yields variants.
    static TRaidVendorTypes VendorRows(TRaidVendorTypes ARows, const TRaidDisks& ADisks);
    // The rows of the manual editor's layouts: the decided values alone, every value the search
    // knows for an undecided one.
    static TRaidVendorTypes ManualRows(const TRaidsInfo& ALayouts, bool ADetectParityGroupOffset);
    // The group width of the manual search: the first layout's, 0 (every candidate width) when it
    // is undecided.
    static int32_t ManualDisksInGroup(const TRaidsInfo& ALayouts);

private:
    static TRaidVendorType LevelRow(TRaidType ALevel, int32_t ABytesPerSector, TRaidByteOrder AByteOrder);
};
