// What the RAID pages share: texts of the language tables with their built-in English stand-ins,
// the hex viewer and the properties of a drive record (one of the drive list, or a RAID and its
// volumes that are not in it yet) through the disk-tools service, and the tree items of a RAID's
// volumes with their root entries.
#pragma once

#include "e_uTypes.h"
#include "uRaidConfigs.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TLanguageSection;
class TTreeView;
class TTreeViewItem;

// Entry AIndex of the section, or ADefault while no language is loaded.
QString LangText(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault);
std::string LangPattern(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault);

// The sort of the RAID pages' drive lists: by serial (column 1), size (2) or partition style (3),
// then, and always for column 0, by the captions the list shows, times the direction (1 or -1);
// equal when either number names no drive.
int32_t CompareDrives(int32_t A, int32_t B, int32_t AColumn, int32_t ADirection,
                      const std::function<std::string(int32_t ADriveNumber)>& ACaption);
// A click on a header column: the same column turns the direction round, another one sorts by it
// upwards.
void ClickSortColumn(int32_t AColumn, int32_t& ASortColumn, int32_t& ASortDirection);

// The note of a search that could not try every order of the members.
QString IncompleteSearchText();

// Open the tools on the record; nothing while the disk tools are not bound or ADrive is nil.
void ShowDriveHexViewer(PDriveInfo ADrive, int64_t AOffset);
void ShowDriveProperties(PDriveInfo ADrive, bool ACanEdit);

// The items of root entries below AParent: the entries' names and icons, an empty item for a
// placeholder.
void AddRootEntryItems(TTreeView* ATree, TTreeViewItem* AParent, const std::vector<TRootEntryNode>& ANodes);
// The RAID and the volume (-1 for the RAID item itself) a tree item stands for; root entries hold
// none.
void SetItemTarget(TTreeViewItem* AItem, int32_t ARaid, int32_t AVolume);
bool ItemTarget(const TTreeViewItem* AItem, int32_t& ARaid, int32_t& AVolume);
