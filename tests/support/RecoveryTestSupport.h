// Support of the recovery tests: an image's volume mounted and analysed, its found files as the
// forest the recovery list hands to the recovery wizard, the paths of found files, and the
// SHA-256 sums of what landed in a folder (sha256sum, one run per folder).
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// The volume of the image with a file system, mounted and analysed; its drive number, -1 when none.
int32_t MountAndAnalyse(const std::filesystem::path& AImage);
// Every folder and file below the drive's root, as a forest of recovery entries (deleted ones when
// asked).
TRecoveryFiles FoundForest(int32_t ADrive, bool AWithDeleted);
// The path of a found entry below its drive's root ("docs/r.bin"), empty for none.
std::string FoundPath(int64_t AIndex);
// The entry at a path below the drive's root (letter case ignored), -1 for none.
int32_t FindFound(int32_t ADrive, const std::string& APath);
// The entry of the forest for a found entry, with the children given.
TRecoveryFile RecoveryEntry(int32_t AIndex, TRecoveryFiles AChildren = {});
// The SHA-256 of every regular file below the folder, by its path relative to it.
std::map<std::string, std::string> Sha256Below(const std::filesystem::path& AFolder);
