// The language engine: the texts of one interface language in fixed-size tables, one per section
// of the two language files, and the data of the language menu.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

class TIniFile;

// The table of one section: a fixed number of texts, empty until a language is loaded. Reading an
// entry outside the table gives an empty text. Reads may come from any thread; loads replace the
// texts under the table's lock.
class TLanguageSection
{
public:
    TLanguageSection(const char* AName, size_t ACount);
    TLanguageSection(const TLanguageSection&) = delete;
    TLanguageSection& operator=(const TLanguageSection&) = delete;

    std::string operator[](int64_t AIndex) const;
    const char* Name() const { return FName; }
    size_t Count() const { return FTexts.size(); }
    void Set(size_t AIndex, std::string AText);
    void Clear();

private:
    const char* FName;
    mutable std::shared_mutex FMutex;
    std::vector<std::string> FTexts;
};

// The tables, named as the sections of the language files: Lang::e_General[0] is entry 0 of the
// section "e_General".
namespace Lang {

// The Common file: engine, dialogs, viewers, previews, analysis and recovery wizards.
extern TLanguageSection e_General;
extern TLanguageSection e_Drives;
extern TLanguageSection e_Raid;
extern TLanguageSection e_Files;
extern TLanguageSection e_Message;
extern TLanguageSection e_Controls;
extern TLanguageSection s_About;
extern TLanguageSection s_Community;
extern TLanguageSection s_ChangeFirstCluster;
extern TLanguageSection s_SaveAnalysisInfo;
extern TLanguageSection s_MountDisk;
extern TLanguageSection s_SaveImage;
extern TLanguageSection s_CreateVirtual;
extern TLanguageSection s_DiskSize;
extern TLanguageSection s_DiskManager;
extern TLanguageSection s_FindPartitions;
extern TLanguageSection s_HexViewer;
extern TLanguageSection s_Goto;
extern TLanguageSection s_PreviewMain;
extern TLanguageSection s_PreviewDetails;
extern TLanguageSection s_Properties;
extern TLanguageSection s_Rename;
extern TLanguageSection s_FileExists;
extern TLanguageSection MasterChooseDrive;
extern TLanguageSection MasterAnalyseType;
extern TLanguageSection MasterFileTypes;
extern TLanguageSection MasterProgress;
extern TLanguageSection MasterRecoverType;
extern TLanguageSection MasterFinish;
extern TLanguageSection MasterSaveOptions;
extern TLanguageSection MasterSaveProgress;
extern TLanguageSection MasterZIPOptions;
extern TLanguageSection MasterZIPProgress;
extern TLanguageSection MasterFTPRecoveryOptions;
extern TLanguageSection MasterFTPOptions;
extern TLanguageSection MasterFTPClient;
extern TLanguageSection MasterFTPFinalAction;
extern TLanguageSection AllFileTypes;

// The main file: main window, its panels, the analysis-wizard frame and the RAID wizard.
extern TLanguageSection Main;
extern TLanguageSection Menu;
extern TLanguageSection StatusBar;
extern TLanguageSection Message;
extern TLanguageSection AnalyseProgress;
extern TLanguageSection Preview;
extern TLanguageSection RecoveryList;
extern TLanguageSection FindFile;
extern TLanguageSection ProgramSettings;
extern TLanguageSection WhereFiles;
extern TLanguageSection Master;
extern TLanguageSection MasterDeepAnalyse;
extern TLanguageSection MasterWelcome;
extern TLanguageSection MasterAnalyseFinish;
extern TLanguageSection RaidWizard;
extern TLanguageSection RaidWelcome;
extern TLanguageSection RaidAnalyseType;
extern TLanguageSection RaidSelectDrives;
extern TLanguageSection RaidVendor;
extern TLanguageSection RaidManual;
extern TLanguageSection RaidProgress;
extern TLanguageSection RaidResult;

// The sections of each file in the order in which they are read.
const std::vector<TLanguageSection*>& CommonSections();
const std::vector<TLanguageSection*>& MainSections();

} // namespace Lang

// True when the texts of the language were loaded.
using TOnChangeLanguage = std::function<bool(const std::string& ALanguage)>;

struct TLanguageCaption
{
    std::string sLanguage; // the English name, as in the file names
    std::string sCaption;  // the name in the language itself
};

// The languages the program knows by name, with a flag image each.
extern const std::array<TLanguageCaption, 12> LanguageCaptions;

// One item of the language menu. ImageName names the flag image the item shows (the language's
// name), empty while the item is checked or when there is no flag of that name.
struct TLanguageItem
{
    std::string Language;
    std::string Caption;
    bool Checked = false;
    std::string ImageName;
};

class TLanguage
{
public:
    // Reads the Common file of the language; False, with no table changed, when it is missing.
    bool Load(const std::string& ALanguage);
    // Fills every entry of the table from the section AName of an open language file.
    void LoadSection(const TIniFile& AFile, TLanguageSection& AArray, const std::string& AName);

    // Builds the items of the language menu from the main language files and loads the current
    // interface language through the handler. The menu widget shows Items().
    void CreateItems(TOnChangeLanguage AOnChangeLanguage);
    void DestroyItems();
    // The click on an item: an item that is not checked becomes the interface language.
    void LanguageItemClick(int64_t AItem);
    void UpdateItemBitmap(int64_t AItem);
    // Empty for an index outside the menu.
    std::string GetItemLanguage(int64_t AItem) const;
    const std::vector<TLanguageItem>& Items() const { return FItems; }
    // The names of the flag images ("Arabic" .. "Ukrainian" and "_checked").
    static const std::vector<std::string>& ImageNames();

    // Empties every table and forgets the menu (program start, and between tests).
    void Reset();

private:
    std::vector<TLanguageItem> FItems;
    TOnChangeLanguage FOnChangeLanguage;
};

extern TLanguage Language;

// Loads both files of a language: False, with neither read, when the main file is missing; else
// the result of TLanguage::Load for the Common file.
bool LoadInterfaceLanguage(const std::string& ALanguage);
