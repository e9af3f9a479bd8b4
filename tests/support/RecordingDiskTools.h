// A fake of the disk tools that keeps the drive record and the offset the last viewer was opened
// with, for the tests of pages that open the hex viewer and the properties of drives.
#pragma once

#include "uServiceFakes.h"

class TRecordingDiskTools : public TFakeDiskTools
{
public:
    void ShowHexViewer(const THexViewerInfo& AInfo, int64_t AOffset) override
    {
        Drive = AInfo.DriveInfo;
        Offset = AOffset;
        TFakeDiskTools::ShowHexViewer(AInfo, AOffset);
    }
    bool ShowProperties(const TPropertiesInfo& AInfo, bool ACanEdit) override
    {
        Drive = AInfo.DriveInfo;
        return TFakeDiskTools::ShowProperties(AInfo, ACanEdit);
    }

    PDriveInfo Drive = nullptr;
    int64_t Offset = -1;
};
