// The language engine.
#include "e_uLanguage.h"

#include "e_uGlobals.h"
#include "uFunctions.h"

#include <charconv>
#include <filesystem>
#include <mutex>

// The number of entries is fixed here: Set and Clear change texts but not the size, so an index
// that is valid once stays valid. Entries are empty until a file is loaded.
TLanguageSection::TLanguageSection(const char* AName, size_t ACount) : FName(AName), FTexts(ACount) {}

// Returns a copy, so the text stays usable after the lock is released even if another thread then
// replaces the entry. Readers share the lock; Set and Clear take it alone. A negative index or one
// past the end gives an empty text instead of an error.
std::string TLanguageSection::operator[](int64_t AIndex) const
{
    try {
        std::shared_lock<std::shared_mutex> Lock(FMutex);
        if (AIndex < 0 || uint64_t(AIndex) >= FTexts.size())
            return {};
        return FTexts[static_cast<size_t>(AIndex)];
    } catch (...) {
        return {};
    }
}

void TLanguageSection::Set(size_t AIndex, std::string AText)
{
    std::unique_lock<std::shared_mutex> Lock(FMutex);
    if (AIndex < FTexts.size())
        FTexts[AIndex] = std::move(AText);
}

void TLanguageSection::Clear()
{
    std::unique_lock<std::shared_mutex> Lock(FMutex);
    for (std::string& Text : FTexts)
        Text.clear();
}

namespace Lang {

// The name is the section looked up in the language file and the number is how many keys
// LoadSection reads: 37 means keys "0" to "36". Code that uses a new index needs a larger number
// here, or operator[] answers with an empty text.
TLanguageSection e_General("e_General", 37);
TLanguageSection e_Drives("e_Drives", 45);
TLanguageSection e_Raid("e_Raid", 38);
TLanguageSection e_Files("e_Files", 17);
TLanguageSection e_Message("e_Message", 22);
TLanguageSection e_Controls("e_Controls", 45);
TLanguageSection s_About("s_About", 3);
TLanguageSection s_Community("s_Community", 8);
TLanguageSection s_ChangeFirstCluster("s_ChangeFirstCluster", 5);
TLanguageSection s_SaveAnalysisInfo("s_SaveAnalysisInfo", 15);
TLanguageSection s_MountDisk("s_MountDisk", 20);
TLanguageSection s_SaveImage("s_SaveImage", 12);
TLanguageSection s_CreateVirtual("s_CreateVirtual", 3);
TLanguageSection s_DiskSize("s_DiskSize", 10);
TLanguageSection s_DiskManager("s_DiskManager", 3);
TLanguageSection s_FindPartitions("s_FindPartitions", 8);
TLanguageSection s_HexViewer("s_HexViewer", 64);
TLanguageSection s_Goto("s_Goto", 12);
TLanguageSection s_PreviewMain("s_PreviewMain", 64);
TLanguageSection s_PreviewDetails("s_PreviewDetails", 56);
TLanguageSection s_Properties("s_Properties", 63);
TLanguageSection s_Rename("s_Rename", 7);
TLanguageSection s_FileExists("s_FileExists", 2);
TLanguageSection MasterChooseDrive("MasterChooseDrive", 3);
TLanguageSection MasterAnalyseType("MasterAnalyseType", 19);
TLanguageSection MasterFileTypes("MasterFileTypes", 13);
TLanguageSection MasterProgress("MasterProgress", 10);
TLanguageSection MasterRecoverType("MasterRecoverType", 9);
TLanguageSection MasterFinish("MasterFinish", 15);
TLanguageSection MasterSaveOptions("MasterSaveOptions", 11);
TLanguageSection MasterSaveProgress("MasterSaveProgress", 5);
TLanguageSection MasterZIPOptions("MasterZIPOptions", 15);
TLanguageSection MasterZIPProgress("MasterZIPProgress", 5);
TLanguageSection MasterFTPRecoveryOptions("MasterFTPRecoveryOptions", 5);
TLanguageSection MasterFTPOptions("MasterFTPOptions", 12);
TLanguageSection MasterFTPClient("MasterFTPClient", 64);
TLanguageSection MasterFTPFinalAction("MasterFTPFinalAction", 8);
// The captions of the long list of file types of the signature search, in list order.
TLanguageSection AllFileTypes("AllFileTypes", 154);

// These are filled by LoadInterfaceLanguage from the file under GetLanguagePath, those above by
// TLanguage::Load from the one under GetCommonLanguagePath.
TLanguageSection Main("Main", 15);
TLanguageSection Menu("Menu", 68);
TLanguageSection StatusBar("StatusBar", 43);
TLanguageSection Message("Message", 5);
TLanguageSection AnalyseProgress("AnalyseProgress", 2);
TLanguageSection Preview("Preview", 3);
TLanguageSection RecoveryList("RecoveryList", 9);
TLanguageSection FindFile("FindFile", 26);
TLanguageSection ProgramSettings("ProgramSettings", 13);
TLanguageSection WhereFiles("WhereFiles", 12);
TLanguageSection Master("Master", 1);
TLanguageSection MasterDeepAnalyse("MasterDeepAnalyse", 2);
TLanguageSection MasterWelcome("MasterWelcome", 6);
TLanguageSection MasterAnalyseFinish("MasterAnalyseFinish", 7);
TLanguageSection RaidWizard("RaidWizard", 3);
TLanguageSection RaidWelcome("RaidWelcome", 3);
TLanguageSection RaidAnalyseType("RaidAnalyseType", 10);
TLanguageSection RaidSelectDrives("RaidSelectDrives", 5);
TLanguageSection RaidVendor("RaidVendor", 2);
TLanguageSection RaidManual("RaidManual", 12);
TLanguageSection RaidProgress("RaidProgress", 10);
TLanguageSection RaidResult("RaidResult", 5);

// A section has to be in this list or in MainSections to be loaded with a language and to be
// emptied by Reset; defining it above is not enough.
const std::vector<TLanguageSection*>& CommonSections()
{
    static const std::vector<TLanguageSection*> Sections = {
        &e_General,
        &e_Drives,
        &e_Raid,
        &e_Files,
        &e_Message,
        &e_Controls,
        &s_About,
        &s_Community,
        &s_ChangeFirstCluster,
        &s_SaveAnalysisInfo,
        &s_MountDisk,
        &s_SaveImage,
        &s_CreateVirtual,
        &s_DiskSize,
        &s_DiskManager,
        &s_FindPartitions,
        &s_HexViewer,
        &s_Goto,
        &s_PreviewMain,
        &s_PreviewDetails,
        &s_Properties,
        &s_Rename,
        &s_FileExists,
        &MasterChooseDrive,
        &MasterAnalyseType,
        &MasterFileTypes,
        &MasterProgress,
        &MasterRecoverType,
        &MasterFinish,
        &MasterSaveOptions,
        &MasterSaveProgress,
        &MasterZIPOptions,
        &MasterZIPProgress,
        &MasterFTPRecoveryOptions,
        &MasterFTPOptions,
        &MasterFTPClient,
        &MasterFTPFinalAction,
        &AllFileTypes,
    };
    return Sections;
}

const std::vector<TLanguageSection*>& MainSections()
{
    static const std::vector<TLanguageSection*> Sections = {
        &Main,
        &Menu,
        &StatusBar,
        &Message,
        &AnalyseProgress,
        &Preview,
        &RecoveryList,
        &FindFile,
        &ProgramSettings,
        &WhereFiles,
        &Master,
        &MasterDeepAnalyse,
        &MasterWelcome,
        &MasterAnalyseFinish,
        &RaidWizard,
        &RaidWelcome,
        &RaidAnalyseType,
        &RaidSelectDrives,
        &RaidVendor,
        &RaidManual,
        &RaidProgress,
        &RaidResult,
    };
    return Sections;
}

} // namespace Lang

// sLanguage is compared with the language file's name without ".lng", and sCaption is what the
// menu item shows. A file with no entry here appears under its own name.
const std::array<TLanguageCaption, 12> LanguageCaptions = {{
    {"Arabic", "العربية"},
    {"Chinese", "中文"},
    {"Deutsch", "Deutsch"},
    {"Dutch", "Nederlands"},
    {"English", "English"},
    {"French", "Français"},
    {"Italian", "Italiano"},
    {"Japanese", "日本語"},
    {"Polish", "Polski"},
    {"Russian", "Русский"},
    {"Spanish", "Español"},
    {"Ukrainian", "Українська"},
}};

TLanguage Language;

namespace {

// "<br>" in any letter case becomes a line break.
std::string ReplaceLineBreaks(const std::string& AText)
{
    std::string Result;
    Result.reserve(AText.size());
    for (size_t I = 0; I < AText.size();) {
        // The length test comes before the comparison so that a "<" among the last three
        // characters is copied as it is. "a<BR>b" becomes a, CR, LF, b; "<br/>" does not match and
        // stays.
        if (AText[I] == '<' && I + 4 <= AText.size() && SameTextAscii(AText.substr(I, 4), "<br>")) {
            Result += "\r\n";
            I += 4;
        } else {
            Result += AText[I++];
        }
    }
    return Result;
}

// "@Section[n]": the whole value stands for entry n of another section of the same file.
bool ParseReference(const std::string& AText, std::string& ASection, int64_t& AIndex)
{
    if (AText.size() <= 4 || AText.front() != '@' || AText.back() != ']')
        return false;
    const size_t Open = AText.find('['); // the first "[" counts
    // Refuses empty brackets: "@AB[]" has 5 characters and Open is 3, so 4 >= 4 holds.
    if (Open == std::string::npos || Open + 1 >= AText.size() - 1)
        return false;
    // For "@Main[12]" the size is 9 and Open is 5: two characters from position 6 give "12", and
    // further down four characters from position 1 give "Main".
    std::string Number = AText.substr(Open + 1, AText.size() - 2 - Open);
    const char* First = Number.data();
    const char* Last = Number.data() + Number.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over.
    if (First != Last && *First == '+')
        ++First;
    int32_t Value = 0;
    const auto Parsed = std::from_chars(First, Last, Value);
    // The number must fill the brackets: "1x" stops before Last, and a value too large for 32 bits
    // sets ec. In both cases the caller keeps the whole value as ordinary text.
    if (Parsed.ec != std::errc() || Parsed.ptr != Last || First == Last)
        return false;
    ASection = AText.substr(1, Open - 1);
    AIndex = Value;
    return true;
}

bool LoadFile(const std::string& AFileName, TIniFile& AFile)
{
    std::error_code Error;
    if (!std::filesystem::is_regular_file(AFileName, Error))
        return false;
    // Language files are the program's own and are never written: an installed copy may be a link.
    AFile.LoadFromFile(AFileName, true); // an unreadable file reads as empty
    return true;
}

} // namespace

void TLanguage::LoadSection(const TIniFile& AFile, TLanguageSection& AArray, const std::string& AName)
{
    try {
        for (size_t I = 0; I < AArray.Count(); ++I) {
            // A missing key gives an empty text, which then replaces the old entry, so no text of
            // the previous language lingers after a switch.
            std::string Text = TrimText(AFile.ReadString(AName, std::to_string(I), ""));
            std::string Section;
            int64_t Index = 0;
            // A reference is followed one step only: a target that itself looks like a reference
            // is taken literally, so two entries that name each other cannot loop.
            if (ParseReference(Text, Section, Index))
                Text = AFile.ReadString(Section, std::to_string(Index), "");
            // Done after the reference is resolved, so that breaks in a borrowed text are
            // converted too.
            AArray.Set(I, ReplaceLineBreaks(Text));
        }
    } catch (...) {
        // The entries not reached keep their texts.
    }
}

// The sections change only once the file has been found; otherwise the result is false and the
// texts stay. True does not promise that each entry has a text.
bool TLanguage::Load(const std::string& ALanguage)
{
    try {
        TIniFile File;
        if (!LoadFile(GetCommonLanguagePath() + ALanguage + ".lng", File))
            return false;
        for (TLanguageSection* Section : Lang::CommonSections())
            LoadSection(File, *Section, Section->Name());
        return true;
    } catch (...) {
        return false;
    }
}

// The same language name picks one file in each of two folders, and both are needed for a result
// of true. A missing interface file ends the work before any text changes; the common file is
// looked for only after the interface sections are filled.
bool LoadInterfaceLanguage(const std::string& ALanguage)
{
    try {
        TIniFile File;
        if (!LoadFile(GetLanguagePath() + ALanguage + ".lng", File))
            return false;
        for (TLanguageSection* Section : Lang::MainSections())
            Language.LoadSection(File, *Section, Section->Name());
        return Language.Load(ALanguage);
    } catch (...) {
        return false;
    }
}

// Built once, on the first call, from LanguageCaptions, so a language added there gets its image
// name here. "_checked" comes after them, at index 12 with the present table.
const std::vector<std::string>& TLanguage::ImageNames()
{
    static const std::vector<std::string> Names = [] {
        std::vector<std::string> Result;
        for (const TLanguageCaption& Caption : LanguageCaptions)
            Result.push_back(Caption.sLanguage);
        Result.push_back("_checked");
        return Result;
    }();
    return Names;
}

void TLanguage::CreateItems(TOnChangeLanguage AOnChangeLanguage)
{
    try {
        FOnChangeLanguage = std::move(AOnChangeLanguage);
        FItems.clear();
        bool Matched = false;
        for (const std::string& FileName : FindFiles(GetLanguagePath(), "lng", true)) {
            // ".lng" alone is four characters, so at least one must be left for the language name:
            // "English.lng" has 11 and gives 7.
            if (FileName.size() <= 4)
                continue;
            TLanguageItem Item;
            Item.Language = FileName.substr(0, FileName.size() - 4);
            Item.Caption = Item.Language;
            for (const TLanguageCaption& Caption : LanguageCaptions) {
                if (SameTextAscii(Caption.sLanguage, Item.Language)) {
                    Item.Caption = Caption.sCaption;
                    break;
                }
            }
            FItems.push_back(std::move(Item));
            const int64_t Index = int64_t(FItems.size()) - 1;
            UpdateItemBitmap(Index);
            // The saved language is selected by the same path as a click, so the callback is
            // raised for it while the menu is still being built.
            if (FItems.back().Language == MainLanguage) {
                LanguageItemClick(Index);
                Matched = true;
            }
            ProcessMessages(false);
        }
        // No file matched MainLanguage, so the callback is asked for it directly, and for English
        // if it answers false. No item gets the check mark, and MainLanguage is not changed here.
        if (!Matched && FOnChangeLanguage) {
            if (!FOnChangeLanguage(MainLanguage))
                FOnChangeLanguage("English");
        }
    } catch (...) {
        // The menu holds the items made so far.
    }
}

void TLanguage::DestroyItems()
{
    FItems.clear();
}

void TLanguage::LanguageItemClick(int64_t AItem)
{
    try {
        // An item that is already checked is ignored, so a repeated click does not raise the
        // callback again.
        if (AItem < 0 || uint64_t(AItem) >= FItems.size() || FItems[static_cast<size_t>(AItem)].Checked)
            return;
        MainLanguage = GetItemLanguage(AItem);
        ClearFileTypesCache();
        if (FOnChangeLanguage)
            FOnChangeLanguage(MainLanguage);
        for (size_t I = 0; I < FItems.size(); ++I) {
            if (FItems[I].Checked) {
                FItems[I].Checked = false;
                UpdateItemBitmap(int64_t(I));
            }
        }
        // Has to follow the loop, which would otherwise take the mark away again.
        FItems[static_cast<size_t>(AItem)].Checked = true;
        UpdateItemBitmap(AItem);
    } catch (...) {
        // The menu stays as it was.
    }
}

void TLanguage::UpdateItemBitmap(int64_t AItem)
{
    if (AItem < 0 || uint64_t(AItem) >= FItems.size())
        return;
    TLanguageItem& Item = FItems[static_cast<size_t>(AItem)];
    if (Item.Checked) {
        Item.ImageName.clear();
        return;
    }
    for (const std::string& Name : ImageNames())
        if (Name == Item.Language)
            Item.ImageName = Name;
}

std::string TLanguage::GetItemLanguage(int64_t AItem) const
{
    if (AItem < 0 || uint64_t(AItem) >= FItems.size())
        return {};
    return FItems[static_cast<size_t>(AItem)].Language;
}

// Drops the menu, the callback and the texts. MainLanguage is left as it is, being a setting that
// ResetSettings clears.
void TLanguage::Reset()
{
    FItems.clear();
    FOnChangeLanguage = nullptr;
    for (TLanguageSection* Section : Lang::CommonSections())
        Section->Clear();
    for (TLanguageSection* Section : Lang::MainSections())
        Section->Clear();
}
