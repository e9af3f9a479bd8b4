// The icon cache's bridge to the desktop: icons of the freedesktop icon theme (the theme's
// index.theme, its directories by size, and the themes it inherits, hicolor last), found by the
// names of the shared MIME database and of the standard places and devices, and drawn into
// images on any thread.
#include "uSystemIcons.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QSet>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTextStream>

#include <cstdlib>
#include <set>

// Turns a file name, folder path or device node into the index of a named icon, and that index
// into images of several sizes. The constructor reads the themes into a list which the lookups
// only read. A key becomes candidate names, the first name with a picture gets a number, and
// drawing that number looks the name up again for the wanted sizes. The numbering and the record
// of which cache slot holds which icon are shared between threads under one lock; the directory
// listings have a lock of their own. Drawn images leave through a callback, so nothing here
// touches the receiving list.
struct TSystemIconsOS::TThemeDirectory
{
    enum TType : uint8_t
    {
        dtFixed,
        dtScalable,
        dtThreshold
    };
    QString Path;
    int32_t Size = 0;
    int32_t Scale = 1;
    // The bounds count only for scalable directories and Threshold only for threshold ones; the
    // size tests ignore them for the other types.
    int32_t MinSize = 0;
    int32_t MaxSize = 0;
    int32_t Threshold = 2;
    TType Type = dtThreshold;

    // Tests for an exact fit in unscaled sizes. A directory of another scale fails here and can
    // win only by distance. With Size 48 and Threshold 2, a threshold directory matches 46 to 50.
    bool MatchesSize(int32_t ASize) const
    {
        if (Scale != 1)
            return false;
        switch (Type) {
        case dtFixed:
            return Size == ASize;
        case dtScalable:
            return MinSize <= ASize && ASize <= MaxSize;
        default:
            return Size - Threshold <= ASize && ASize <= Size + Threshold;
        }
    }

    // Counts how many pixels the request lies outside the directory's range, with the scale
    // multiplied in; 0 means inside. Size 32 with Threshold 2 reaches up to 34, so a request for
    // 48 is 14 away. A fixed directory of Size 24 and Scale 2 is 0 away from 48, yet still ranks
    // behind a real match.
    int32_t SizeDistance(int32_t ASize) const
    {
        switch (Type) {
        case dtFixed:
            return std::abs(Size * Scale - ASize);
        case dtScalable:
            if (ASize < MinSize * Scale)
                return MinSize * Scale - ASize;
            if (ASize > MaxSize * Scale)
                return ASize - MaxSize * Scale;
            return 0;
        default:
            if (ASize < (Size - Threshold) * Scale)
                return (Size - Threshold) * Scale - ASize;
            if (ASize > (Size + Threshold) * Scale)
                return ASize - (Size + Threshold) * Scale;
            return 0;
        }
    }

    // True when a picture of this directory can be drawn at the size without enlarging it.
    bool CoversSize(int32_t ASize) const { return Type == dtScalable || Size * Scale >= ASize; }
};

// One loaded theme. Roots keep the order of the search paths, so an earlier path's picture hides a
// later one of the same directory.
struct TSystemIconsOS::TTheme
{
    QString Name;
    QStringList Roots; // <search path>/<name> of every search path that has it
    // Kept in the order of index.theme, which settles ties: of two directories equally near, the
    // first listed wins.
    std::vector<TThemeDirectory> Directories;
    QStringList Inherits;
};

namespace {

// Once this many themes are loaded, no further theme's parents are followed. The count is tested
// between themes, so the parents of the one in hand are still tried and the list can end a little
// longer.
constexpr int32_t cMaxInheritedThemes = 16;

// Directory listings of the themes, read once each: lookups then test names in memory.
class TDirectoryCache
{
public:
    // Answers from memory after the first question about a directory. The lock is held while the
    // disk is read, so two threads never list the same directory twice.
    bool Contains(const QString& ADirectory, const QString& AFileName)
    {
        std::lock_guard<std::mutex> Lock(FLock);
        auto Found = FEntries.find(ADirectory);
        if (Found == FEntries.end()) {
            QSet<QString> Names;
            const QDir Directory(ADirectory);
            if (Directory.exists())
                for (const QString& Name : Directory.entryList(QDir::Files | QDir::NoDotAndDotDot))
                    Names.insert(Name);
            // A missing directory is stored as an empty set, so it too is looked for only once.
            // Files added to a directory after its listing are not seen.
            Found = FEntries.emplace(ADirectory, std::move(Names)).first;
        }
        return Found->second.contains(AFileName);
    }

private:
    std::mutex FLock;
    std::map<QString, QSet<QString>> FEntries;
};

// One cache for the whole process, shared by the bridge objects. Its first use may come from any
// thread, as C++ guards the initialisation of local statics.
TDirectoryCache& DirectoryCache()
{
    static TDirectoryCache Cache;
    return Cache;
}

// In order of preference: when a folder holds the same icon in several formats, the first
// extension here is taken.
const char* const cIconExtensions[] = {".png", ".svg", ".xpm"};

// Lists the places in order of precedence, the user's own before the system's. An unset variable
// and an empty one are treated alike, and empty parts are dropped: "/a::/b" gives /a/icons and
// /b/icons.
QStringList DefaultSearchPaths()
{
    QStringList Paths;
    const QString Home = QDir::homePath();
    const QByteArray DataHome = qgetenv("XDG_DATA_HOME");
    Paths << (DataHome.isEmpty() ? Home + QStringLiteral("/.local/share") : QString::fromLocal8Bit(DataHome)) +
                 QStringLiteral("/icons");
    Paths << Home + QStringLiteral("/.icons");
    QByteArray DataDirs = qgetenv("XDG_DATA_DIRS");
    if (DataDirs.isEmpty())
        DataDirs = "/usr/local/share:/usr/share";
    for (const QByteArray& Dir : DataDirs.split(':'))
        if (!Dir.isEmpty())
            Paths << QString::fromLocal8Bit(Dir) + QStringLiteral("/icons");
    Paths << QStringLiteral("/usr/share/pixmaps");
    return Paths;
}

// Returns a square image of the asked size with the picture centred and its proportions kept, or a
// null image if the file name is empty or the file can't be read. It works with QImage alone,
// because a pixmap may not be made on a worker thread.
QImage LoadIconImage(const QString& AFile, int32_t ASize)
{
    if (AFile.isEmpty())
        return {};
    QImage Result(ASize, ASize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the margins beside a picture that isn't square are
    // never painted.
    Result.fill(Qt::transparent);
    if (AFile.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QSvgRenderer Renderer(AFile);
        if (!Renderer.isValid())
            return {};
        QPainter Painter(&Result);
        Painter.setRenderHint(QPainter::Antialiasing);
        QSizeF Size = Renderer.defaultSize();
        // A drawing that states no size of its own is taken as square.
        if (Size.isEmpty())
            Size = QSizeF(ASize, ASize);
        // A drawing of 20 by 10 asked for at 48 becomes 48 by 24 and starts 12 pixels down.
        Size.scale(ASize, ASize, Qt::KeepAspectRatio);
        Renderer.render(&Painter,
                        QRectF((ASize - Size.width()) / 2, (ASize - Size.height()) / 2, Size.width(), Size.height()));
        return Result;
    }
    QImage Source(AFile);
    if (Source.isNull())
        return {};
    Source = Source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // A picture of the right size is passed on untouched, which spares it the blur of resampling.
    if (Source.size() == QSize(ASize, ASize))
        return Source;
    // Scaling goes both ways, so a small picture would be enlarged here; the caller decides for
    // which sizes that is acceptable.
    const QImage Scaled = Source.scaled(ASize, ASize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter Painter(&Result);
    Painter.drawImage(QPoint((ASize - Scaled.width()) / 2, (ASize - Scaled.height()) / 2), Scaled);
    return Result;
}

// The removable or optical look of a block device given by its node, from sysfs.
QString DeviceIconName(const std::string& APath)
{
    // Only device nodes can be answered. Any other path gives an empty name, and the caller goes
    // on with its general drive icons.
    const QString Path = QString::fromStdString(APath);
    if (!Path.startsWith(QLatin1String("/dev/")))
        return {};
    QString Name = QFileInfo(Path).fileName();
    if (Name.startsWith(QLatin1String("sr")))
        return QStringLiteral("drive-optical");
    // The entries of this directory are links. That of sdb1 resolves to a directory inside sdb's,
    // so one step up from the resolved path is the disk.
    QString SysPath = QStringLiteral("/sys/class/block/%1").arg(Name);
    // A partition's removable flag is its disk's.
    if (QFile::exists(SysPath + QStringLiteral("/partition")))
        SysPath = QFileInfo(SysPath).canonicalFilePath() + QStringLiteral("/..");
    QFile Removable(SysPath + QStringLiteral("/removable"));
    // The flag file ends with a line break, hence the trimming before the comparison.
    if (Removable.open(QIODevice::ReadOnly) && Removable.readAll().trimmed() == "1")
        return QStringLiteral("drive-removable-media");
    return {};
}

} // namespace

// Loads the theme to use, the themes it inherits and hicolor, in the order in which FindIconFile
// will search them. If no theme can be loaded, the list stays empty and only pictures lying
// directly in the search paths are found. An exception leaves whatever was loaded up to then.
TSystemIconsOS::TSystemIconsOS(const QStringList& ASearchPaths, const QString& AThemeName)
    : FSearchPaths(ASearchPaths.isEmpty() ? DefaultSearchPaths() : ASearchPaths)
{
    try {
        QStringList Candidates;
        // A theme asked for by name falls back straight to hicolor, without trying the desktop's
        // theme or Adwaita.
        if (!AThemeName.isEmpty()) {
            Candidates << AThemeName;
        } else {
            const QString Desktop = QIcon::themeName();
            // hicolor as the desktop's answer is passed over here, so that Adwaita gets its turn
            // first; it still stands last in the list.
            if (!Desktop.isEmpty() && Desktop != QLatin1String("hicolor"))
                Candidates << Desktop;
            Candidates << QStringLiteral("Adwaita");
        }
        Candidates << QStringLiteral("hicolor");
        const TTheme* Theme = nullptr;
        // LoadTheme adds a theme to the list only on success, so failed candidates leave no trace
        // and the winner is the first element.
        for (const QString& Name : Candidates)
            if ((Theme = LoadTheme(Name)) != nullptr)
                break;
        if (!Theme)
            return;
        FThemeName = Theme->Name;
        // What the theme inherits, breadth first, and hicolor at the end.
        for (size_t I = 0; I < FThemes.size() && FThemes.size() < cMaxInheritedThemes; ++I) {
            const QStringList Parents = FThemes[I]->Inherits;
            for (const QString& Parent : Parents) {
                // Comparing with the names already loaded keeps a theme from entering twice and
                // ends circles: if A inherits B and B inherits A, the second A is skipped.
                bool Known = false;
                for (const auto& Loaded : FThemes)
                    Known = Known || Loaded->Name == Parent;
                // hicolor is held back even when a theme names it early, since its general icons
                // would otherwise come before those of themes still to be loaded.
                if (!Known && Parent != QLatin1String("hicolor"))
                    LoadTheme(Parent);
            }
        }
        // hicolor is already present when it was itself the chosen candidate.
        bool HasHicolor = false;
        for (const auto& Loaded : FThemes)
            HasHicolor = HasHicolor || Loaded->Name == QLatin1String("hicolor");
        if (!HasHicolor)
            LoadTheme(QStringLiteral("hicolor"));
    } catch (...) {
    }
}

// Defined here and not in the class, because destroying the owned themes needs the complete
// TTheme.
TSystemIconsOS::~TSystemIconsOS() = default;

// Reads one theme and appends it to FThemes. The roots come from the search paths, but the
// directory list comes only from the first index.theme found. The returned pointer belongs to
// FThemes and stays valid as the list grows, as the list owns pointers and not the themes
// themselves. Null means there was no usable index.
const TSystemIconsOS::TTheme* TSystemIconsOS::LoadTheme(const QString& AName)
{
    auto Theme = std::make_unique<TTheme>();
    Theme->Name = AName;
    QString IndexFile;
    for (const QString& Path : FSearchPaths) {
        const QString Root = Path + QLatin1Char('/') + AName;
        if (QFile::exists(Root + QStringLiteral("/index.theme"))) {
            Theme->Roots << Root;
            if (IndexFile.isEmpty())
                IndexFile = Root + QStringLiteral("/index.theme");
        }
    }
    if (IndexFile.isEmpty())
        return nullptr;
    QFile File(IndexFile);
    // An index larger than 4 MiB is treated like a missing one, which bounds the memory the parsed
    // text can take.
    if (!File.open(QIODevice::ReadOnly | QIODevice::Text) || File.size() > 4 * 1024 * 1024)
        return nullptr;
    // Section name to its keys. A key repeated within a section keeps the last value, and lines
    // before the first heading land under an empty section name.
    std::map<QString, std::map<QString, QString>> Sections;
    QString Section;
    QTextStream Stream(&File);
    while (!Stream.atEnd()) {
        const QString Line = Stream.readLine().trimmed();
        if (Line.isEmpty() || Line.startsWith(QLatin1Char('#')))
            continue;
        if (Line.startsWith(QLatin1Char('[')) && Line.endsWith(QLatin1Char(']'))) {
            Section = Line.mid(1, Line.size() - 2);
            continue;
        }
        const qsizetype Equals = Line.indexOf(QLatin1Char('='));
        // Lines with no key before the sign are dropped. "Size = 48" is stored as Size with the
        // value 48, since both sides are trimmed.
        if (Equals > 0)
            Sections[Section][Line.left(Equals).trimmed()] = Line.mid(Equals + 1).trimmed();
    }
    // Without this section an empty one is created, so the theme still loads but has no
    // directories and no parents.
    const auto& Header = Sections[QStringLiteral("Icon Theme")];
    // A missing key reads as an empty string, which the defaults below test for.
    auto Value = [](const std::map<QString, QString>& AKeys, const char* AKey) {
        const auto Found = AKeys.find(QLatin1String(AKey));
        return Found == AKeys.end() ? QString() : Found->second;
    };
    Theme->Inherits = Value(Header, "Inherits").split(QLatin1Char(','), Qt::SkipEmptyParts);
    QStringList Directories = Value(Header, "Directories").split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Scaled directories follow the ordinary ones, so at equal distance an ordinary directory
    // wins.
    Directories += Value(Header, "ScaledDirectories").split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& Name : Directories) {
        // A directory that is listed but not described is left out, as its size isn't known.
        const auto Found = Sections.find(Name.trimmed());
        if (Found == Sections.end())
            continue;
        TThemeDirectory Directory;
        Directory.Path = Name.trimmed();
        Directory.Size = Value(Found->second, "Size").toInt();
        // toInt gives 0 for a missing or unreadable number, so this also drops directories without
        // a proper Size.
        if (Directory.Size <= 0)
            continue;
        const QString Scale = Value(Found->second, "Scale");
        // An unreadable scale gives 0 and is raised to 1; a zero scale would reduce the distances
        // to nonsense.
        Directory.Scale = Scale.isEmpty() ? 1 : std::max(1, Scale.toInt());
        const QString Type = Value(Found->second, "Type");
        // A missing or unknown type counts as threshold, the default of the icon theme
        // specification.
        Directory.Type = Type == QLatin1String("Fixed")      ? TThemeDirectory::dtFixed
                         : Type == QLatin1String("Scalable") ? TThemeDirectory::dtScalable
                                                             : TThemeDirectory::dtThreshold;
        const QString MinSize = Value(Found->second, "MinSize");
        const QString MaxSize = Value(Found->second, "MaxSize");
        const QString Threshold = Value(Found->second, "Threshold");
        // Absent bounds shrink to Size itself: a scalable directory with only Size=48 matches 48
        // and nothing else.
        Directory.MinSize = MinSize.isEmpty() ? Directory.Size : MinSize.toInt();
        Directory.MaxSize = MaxSize.isEmpty() ? Directory.Size : MaxSize.toInt();
        Directory.Threshold = Threshold.isEmpty() ? 2 : Threshold.toInt();
        Theme->Directories.push_back(Directory);
    }
    FThemes.push_back(std::move(Theme));
    return FThemes.back().get();
}

// Searches theme by theme and settles for the first theme that has the icon at any size, so a poor
// size in the main theme beats a perfect one in an inherited theme. The optional flag tells
// whether the picture can serve the size without enlarging; it stays false for pictures outside
// the themes and when nothing is found.
QString TSystemIconsOS::FindIconFile(const QString& AIconName, int32_t ASize, bool* AExactOrLarger) const
{
    if (AExactOrLarger)
        *AExactOrLarger = false;
    // Names are bare file names without extension; one with a slash would point to some other
    // directory.
    if (AIconName.isEmpty() || AIconName.contains(QLatin1Char('/')))
        return {};
    for (const auto& Theme : FThemes) {
        // A directory made for the size first, then the nearest size in the same theme.
        const TThemeDirectory* Best = nullptr;
        QString BestFile;
        int32_t BestDistance = INT32_MAX;
        for (const TThemeDirectory& Directory : Theme->Directories) {
            const bool Matches = Directory.MatchesSize(ASize);
            // A match ranks as -1, below the smallest distance of 0. Once one is found, the rest
            // are skipped, as -1 is not less than -1. For a request of 48, threshold directories
            // of 32 and 64 are both 14 away, and the one listed first is kept.
            const int32_t Distance = Matches ? -1 : Directory.SizeDistance(ASize);
            if (Distance >= BestDistance)
                continue;
            for (const QString& Root : Theme->Roots) {
                const QString Folder = Root + QLatin1Char('/') + Directory.Path;
                QString File;
                for (const char* Extension : cIconExtensions)
                    if (DirectoryCache().Contains(Folder, AIconName + QLatin1String(Extension))) {
                        File = Folder + QLatin1Char('/') + AIconName + QLatin1String(Extension);
                        break;
                    }
                if (!File.isEmpty()) {
                    // The distance is noted only when the icon was really found there, so a nearer
                    // directory that lacks it doesn't shut out a farther one that has it.
                    Best = &Directory;
                    BestFile = File;
                    BestDistance = Distance;
                    break;
                }
            }
        }
        if (Best) {
            if (AExactOrLarger)
                *AExactOrLarger = Best->CoversSize(ASize);
            return BestFile;
        }
    }
    // Pictures that belong to no theme.
    for (const QString& Path : FSearchPaths)
        for (const char* Extension : cIconExtensions)
            if (DirectoryCache().Contains(Path, AIconName + QLatin1String(Extension)))
                return Path + QLatin1Char('/') + AIconName + QLatin1String(Extension);
    return {};
}

// Lists candidate names from the most particular to the most general. The caller takes the first
// that has a picture, so the order is the whole policy and the general names must stay last.
QStringList TSystemIconsOS::IconNamesForKey(const std::string& AKey, TIconType AIconType, bool AFullPath) const
{
    QStringList Names;
    if (AIconType == itFolder) {
        // Both sides are cleaned before comparing, so a trailing slash or a ".." in the key makes
        // no difference.
        const QString Path = QDir::cleanPath(QString::fromStdString(AKey));
        // The first place with the same path wins. The home directory comes last, so a special
        // place that is set to the home directory itself decides the icon.
        const std::pair<QStandardPaths::StandardLocation, const char*> Places[] = {
            {QStandardPaths::DesktopLocation, "user-desktop"},
            {QStandardPaths::DocumentsLocation, "folder-documents"},
            {QStandardPaths::DownloadLocation, "folder-download"},
            {QStandardPaths::MusicLocation, "folder-music"},
            {QStandardPaths::PicturesLocation, "folder-pictures"},
            {QStandardPaths::MoviesLocation, "folder-videos"},
            {QStandardPaths::HomeLocation, "user-home"}};
        for (const auto& Place : Places) {
            const QString Location = QStandardPaths::writableLocation(Place.first);
            if (!Location.isEmpty() && QDir::cleanPath(Location) == Path) {
                Names << QLatin1String(Place.second);
                break;
            }
        }
        Names << QStringLiteral("folder") << QStringLiteral("inode-directory");
        return Names;
    }
    if (AIconType == itDrive || AIconType == itDriveRemovable) {
        const QString Device = DeviceIconName(AKey);
        if (!Device.isEmpty())
            Names << Device;
        // The name may already stand in the list from the device check; a repeat is harmless,
        // because the search stops at the first name found.
        if (AIconType == itDriveRemovable)
            Names << QStringLiteral("drive-removable-media");
        Names << QStringLiteral("drive-harddisk");
        return Names;
    }
    // A file: by its extension only; the file need not exist.
    const QString Name = AFullPath ? QFileInfo(QString::fromStdString(AKey)).fileName()
                                   : QStringLiteral("x") + QString::fromStdString(AKey);
    // An extension key such as ".zip" was given a stem above and is looked up as "x.zip", an
    // ordinary file name.
    const QMimeDatabase Database;
    const QMimeType Type = Database.mimeTypeForFile(Name, QMimeDatabase::MatchExtension);
    // The default type means that the extension is unknown; its icon is skipped in favour of the
    // general names at the end.
    if (Type.isValid() && !Type.isDefault()) {
        Names << Type.iconName() << Type.genericIconName();
        // Direct parents only: a type without an icon of its own can borrow that of the type it is
        // derived from.
        for (const QString& Parent : Type.parentMimeTypes()) {
            const QMimeType ParentType = Database.mimeTypeForName(Parent);
            if (ParentType.isValid() && !ParentType.isDefault())
                Names << ParentType.iconName();
        }
    }
    Names << QStringLiteral("application-x-generic") << QStringLiteral("text-x-generic");
    return Names;
}

// Gives a name its lasting number, or -1 if no picture exists. Both outcomes are remembered, so
// the search runs once per name unless two threads ask at the same moment.
int32_t TSystemIconsOS::GetNamedIconIndex(const QString& AIconName)
{
    try {
        if (AIconName.isEmpty())
            return -1;
        {
            std::lock_guard<std::mutex> Lock(FLock);
            const auto Known = FIndexByName.find(AIconName);
            if (Known != FIndexByName.end())
                return Known->second;
            const auto Tested = FNameExists.find(AIconName);
            if (Tested != FNameExists.end() && !Tested->second)
                return -1;
        }
        // The lock is released during the search, which may read directories from disk. The size
        // is only a probe: the search falls back to the nearest size, so any picture of that name
        // proves it exists.
        const bool Exists = !FindIconFile(AIconName, 48).isEmpty();
        std::lock_guard<std::mutex> Lock(FLock);
        FNameExists[AIconName] = Exists;
        if (!Exists)
            return -1;
        // Another thread may have numbered the same name while the lock was free; a second entry
        // would split one icon over two indexes.
        const auto Known = FIndexByName.find(AIconName);
        if (Known != FIndexByName.end())
            return Known->second;
        const int32_t Index = static_cast<int32_t>(FNames.size());
        FNames.push_back(AIconName);
        FIndexByName[AIconName] = Index;
        // Both lists grow together with FNames, so one index fits all three. -1 means that no
        // picture has been drawn for the icon yet.
        FConformitiesNormal.push_back(-1);
        FConformitiesDeleted.push_back(-1);
        return Index;
    } catch (...) {
        return -1;
    }
}

// Different keys that end at the same name get the same index, which lets them share one picture.
int32_t TSystemIconsOS::GetSystemIconIndex(const std::string& AKey, TIconType AIconType, bool AFullPath)
{
    try {
        for (const QString& Name : IconNamesForKey(AKey, AIconType, AFullPath)) {
            const int32_t Index = GetNamedIconIndex(Name);
            if (Index >= 0)
                return Index;
        }
    } catch (...) {
    }
    return -1;
}

// Answers two questions. AIconIndex receives the theme icon for the key even when the result is
// false, so the caller knows what to fetch. True means that this icon was already drawn, and
// AIndex is then the cache's own slot; otherwise AIndex is left alone.
bool TSystemIconsOS::GetConformity(int32_t& AIndex, const std::string& AExt, bool ADeleted, TIconType AIconType,
                                   bool AFullPath, int32_t& AIconIndex)
{
    AIconIndex = GetSystemIconIndex(AExt, AIconType, AFullPath);
    if (AIconIndex < 0)
        return false;
    std::lock_guard<std::mutex> Lock(FLock);
    const auto& Conformities = ADeleted ? FConformitiesDeleted : FConformitiesNormal;
    if (static_cast<size_t>(AIconIndex) >= Conformities.size() || Conformities[AIconIndex] < 0)
        return false;
    AIndex = Conformities[AIconIndex];
    return true;
}

// The name is copied out under the lock, because another thread may add a name and move the list's
// storage.
QString TSystemIconsOS::IconName(int32_t AIconIndex) const
{
    std::lock_guard<std::mutex> Lock(FLock);
    if (AIconIndex < 0 || static_cast<size_t>(AIconIndex) >= FNames.size())
        return {};
    return FNames[AIconIndex];
}

int32_t TSystemIconsOS::IconCount() const
{
    std::lock_guard<std::mutex> Lock(FLock);
    return static_cast<int32_t>(FNames.size());
}

// Fills the sizes from small to large, since a size without a usable picture borrows the one
// before it. Fails only if the smallest can't be drawn or the index has no name.
bool TSystemIconsOS::RenderIcon(int32_t AIconIndex, TIconBitmaps& ABitmaps) const
{
    try {
        const QString Name = IconName(AIconIndex);
        if (Name.isEmpty())
            return false;
        for (size_t I = 0; I < cIconSizes.size(); ++I) {
            bool Covers = false;
            const QString File = FindIconFile(Name, cIconSizes[I], &Covers);
            // A theme without a large picture shows the next smaller one, never an enlarged one.
            if (I >= 2 && !Covers) {
                // The first two sizes accept an enlarged picture. From the third on the previous
                // image is copied, and copies chain: if neither of the last two is covered, both
                // show the second.
                ABitmaps[I] = ABitmaps[I - 1];
                continue;
            }
            ABitmaps[I] = LoadIconImage(File, cIconSizes[I]);
            if (ABitmaps[I].isNull()) {
                // The smallest size has no predecessor to borrow from.
                if (I == 0)
                    return false;
                ABitmaps[I] = ABitmaps[I - 1];
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Draws an icon and hands it over for the given slot. If drawing fails, nothing is recorded and
// the slot keeps the picture it had. It may run on a worker thread, and the callback then runs
// there too.
void TSystemIconsOS::GetFileIcon(int32_t AIconIndex, int32_t AReplaceIndex, bool ADeleted)
{
    try {
        if (AIconIndex < 0 || AIconIndex >= IconCount())
            return;
        TIconBitmaps Bitmaps;
        if (!RenderIcon(AIconIndex, Bitmaps))
            return;
        if (OnAddImagesToImageList)
            OnAddImagesToImageList(Bitmaps, AReplaceIndex, ADeleted, AIconIndex);
        // The receiver may apply the images later, so the slot can be on record before it shows
        // them; until then it shows its earlier picture.
        SetConformity(AIconIndex, ADeleted, AReplaceIndex);
    } catch (...) {
    }
}

void TSystemIconsOS::SetConformity(int32_t AIconIndex, bool ADeleted, int32_t AOwnIndex)
{
    std::lock_guard<std::mutex> Lock(FLock);
    auto& Conformities = ADeleted ? FConformitiesDeleted : FConformitiesNormal;
    if (AIconIndex >= 0 && static_cast<size_t>(AIconIndex) < Conformities.size())
        Conformities[AIconIndex] = AOwnIndex;
}

// Expects the slot numbers already filled in and replaces the pictures behind them. A name the
// theme lacks leaves the slot's present picture. The slots also go on record, so a later key that
// resolves to "folder" is answered with the standard folder slot.
void TSystemIconsOS::GetStandardIcons(TStandardIcons& AValue)
{
    try {
        struct TEntry
        {
            // A pointer to a member lets the table name the field whose slot is to be filled.
            int32_t TStandardIcons::*Field;
            const char* IconName;
            bool Deleted;
        };
        const TEntry Entries[] = {
            {&TStandardIcons::Desktop, "user-desktop", false},
            {&TStandardIcons::MyComputer, "computer", false},
            {&TStandardIcons::RecycleBin, "user-trash", false},
            {&TStandardIcons::Search, "system-search", false},
            {&TStandardIcons::FileNormal, "application-x-generic", false},
            {&TStandardIcons::FileDeleted, "application-x-generic", true},
            {&TStandardIcons::FolderNormal, "folder", false},
            {&TStandardIcons::FolderDeleted, "folder", true},
            {&TStandardIcons::DiskNormal, "drive-harddisk", false},
            {&TStandardIcons::DiskDeleted, "drive-harddisk", true},
            {&TStandardIcons::DiskRemovable, "drive-removable-media", false},
            {&TStandardIcons::DiskRemovableDeleted, "drive-removable-media", true},
        };
        for (const TEntry& Entry : Entries) {
            const int32_t IconIndex = GetNamedIconIndex(QLatin1String(Entry.IconName));
            // A negative slot must not be passed on, as the receiver would take it as a request
            // for a new one.
            if (IconIndex >= 0 && AValue.*Entry.Field >= 0)
                GetFileIcon(IconIndex, AValue.*Entry.Field, Entry.Deleted);
        }
        // A mounted disk has no picture of its own and shares the slot of the normal disk.
        AValue.DiskMounted = AValue.DiskNormal;
    } catch (...) {
    }
}
