// The analysis-state file: its frame, the stored form of every drive, file, container and
// file-system record, the save and load jobs, and the merging of loaded drives and files.
#include "uSaveAnalysisInfo.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>
#include <type_traits>
#include <utility>

// Stores the analysed drives and found files in one framed binary file and merges such a file back
// into the live lists. A single set of Fields templates describes the records, and a TWriter or a
// TReader walks it, so both directions share one layout. SaveJob writes header, drives, files and
// end marker, and only then commits. LoadJob first reads the whole file into a TLoadedState, then
// runs MergeDrives, TranslateNumbers and MergeFiles in that order, because each needs the number
// pairs left by the one before. Messages are pumped between records, so the lists may change while
// a job runs; FBusy keeps a second job out.
TSaveAnalysisInfo* SaveAnalysisInfo = nullptr;

namespace {

using namespace AnalysisState;

// The header bytes after the thumbnail flag, which the writer leaves zero and ReadState skips. The
// version stands at index 7 and the flag at index 8, so these bytes run from 9 up to 32. The sum
// has to equal cHeaderSize, or the reader would look for the first block marker in the wrong
// place.
constexpr size_t cReservedSize = 23;
// The date-time form: the day counted from 1 January of year 1 (day 1) and the milliseconds of the
// day; the date-time value 0 (30 December 1899) is day 693594.
constexpr int64_t cDateDelta = 693594;
constexpr int64_t cMSecsPerDay = 86400000;
// The smallest stored file record: every number, the empty texts and arrays, the empty thumbnail.
constexpr int64_t cMinFileRecord = 121;
// A picture of the loaded thumbnails may take this many bytes of pixels for every byte of PNG
// read so far, beyond a start allowance; so a file of tiny pictures that unpack to huge ones
// cannot claim more memory than its size warrants.
constexpr int64_t cThumbnailAllowance = int64_t(64) << 20;
constexpr int64_t cThumbnailPixelsPerPNGByte = 64;
// Sector sizes a loaded drive record may state (0: not known).
constexpr int64_t cMinSectorSize = 128;
constexpr int64_t cMaxSectorSize = 65536;

// ---------------------------------------------------------------------------------------------
// Writing and reading the primitive encodings
// ---------------------------------------------------------------------------------------------

void StampFromDateTime(TDateTime AValue, int32_t& ADate, int32_t& ATime)
{
    // Both results are set before any check, so the early return below leaves the stamp of value
    // 0: day 693594, time 0.
    ADate = static_cast<int32_t>(cDateDelta);
    ATime = 0;
    // The value counts days, so the product is in milliseconds. The limit of 9.0e15 in the next
    // check lies below 2^53, where a double still holds every whole number exactly, and it comes
    // to about 104 million days, so the day number also fits its 32 bits.
    const double Milliseconds = AValue * double(cMSecsPerDay);
    // A value that is no date at all (or lies beyond any calendar) is stored as the value 0.
    if (!std::isfinite(Milliseconds) || std::fabs(Milliseconds) > 9.0e15)
        return;
    // Rounded half to even, as the floating-point unit rounds by default.
    const int64_t Total = static_cast<int64_t>(std::nearbyint(Milliseconds));
    // The division truncates toward zero, and the time of day is taken from the absolute value.
    // For -1.25 the total is -108,000,000 ms, which gives -1 whole day (693593) and a time of
    // 21,600,000 ms, that is 06:00 on the day before day 0.
    const int64_t Days = cDateDelta + Total / cMSecsPerDay;
    ADate = static_cast<int32_t>(Days);
    ATime = static_cast<int32_t>((Total < 0 ? -Total : Total) % cMSecsPerDay);
}

// The inverse of StampFromDateTime. A stamp with a day below 1 or a time outside one day comes
// back as 0 and is not treated as a read error, so one odd date does not stop a load.
TDateTime DateTimeFromStamp(int32_t ADate, int32_t ATime)
{
    if (ADate <= 0 || ATime < 0 || ATime >= cMSecsPerDay)
        return 0;
    // Before day 0 the time of day still counts forward from midnight.
    int64_t Total = (int64_t(ADate) - cDateDelta) * cMSecsPerDay;
    // Day 693593 with 21,600,000 ms gives -86,400,000 - 21,600,000 = -108,000,000, which is -1.25
    // again. Adding the time for negative days would give -0.75 instead. A value of -0.25 is
    // stored as day 693594 at 06:00 and so returns as 0.25.
    Total = Total >= 0 ? Total + ATime : Total - ATime;
    return double(Total) / double(cMSecsPerDay);
}

// The text as UTF-16, cut to at most ALimit code units. The cut is silent, so a caller for whom a
// shortened text would be wrong has to measure it first with UnitsOf, as WriteDrivesBlock does for
// paths.
std::u16string StoredText(const std::string& AText, size_t ALimit)
{
    std::u16string Units = Utf8ToUtf16(AText);
    if (Units.size() > ALimit) {
        // Shortened, never between the two halves of a surrogate pair.
        size_t Cut = ALimit;
        // With a limit of 10 and the first half of a pair at index 9, the cut moves to 9 and the
        // whole character is dropped. Without this the stored text would end in half a character.
        if (Cut > 0 && Units[Cut - 1] >= 0xD800 && Units[Cut - 1] <= 0xDBFF)
            --Cut;
        Units.resize(Cut);
    }
    return Units;
}

// Counts in the same unit as the text limits, UTF-16 code units. The byte length of the UTF-8
// string would be the wrong measure for that comparison.
size_t UnitsOf(const std::string& AText)
{
    return Utf8ToUtf16(AText).size();
}

// Where the writer puts its bytes, and when the buffer is written out.
class TWriter
{
public:
    // The writer takes records by const reference and the reader by plain reference. The Fields
    // templates name their parameter through this alias, so one body compiles for saving a const
    // record and for filling a fresh one.
    template <typename T>
    using TRef = const T&;

    // The writer appends to the caller's buffer and keeps only a reference to it, so the buffer
    // must outlive the writer. While saving, this is FBuf, which WriteBytes also appends to; both
    // therefore have to run strictly one after the other.
    TWriter(TBytes& ABuffer, bool AThumbnails) : FBuffer(ABuffer), FThumbnails(AThumbnails) {}

    // Called when the buffer holds more than a buffer's worth; False fails the writer.
    std::function<bool()> OnFlush;
    // Called before each embedded record and after each array item; False stops the writer.
    std::function<bool()> OnTick;

    bool Failed() const { return FFailed; }

    // Every stored byte passes through here. Once FFailed is set nothing more is appended, so a
    // long chain of fields needs no clean-up at the point where it broke.
    bool Raw(const void* AData, size_t ALength)
    {
        if (FFailed)
            return false;
        const uint8_t* Bytes = static_cast<const uint8_t*>(AData);
        FBuffer.insert(FBuffer.end(), Bytes, Bytes + ALength);
        // The size is tested after the bytes were added, so the buffer may exceed cBufferSize by
        // the length of one piece. OnFlush is expected to empty it. Without OnFlush, as when a
        // single record is encoded, the buffer simply grows and holds the complete result.
        if (OnFlush && FBuffer.size() > cBufferSize && !OnFlush())
            FFailed = true;
        return !FFailed;
    }
    // Stores the low ACount bytes, lowest first, whatever the machine's own byte order: 0x1234 in
    // two bytes becomes 34 12. ACount must not exceed 8, the size of the local array.
    bool Fixed(uint64_t ABits, size_t ACount)
    {
        uint8_t Bytes[8] = {};
        for (size_t I = 0; I < ACount && I < 8; ++I)
            Bytes[I] = static_cast<uint8_t>(ABits >> (8 * I));
        return Raw(Bytes, ACount);
    }
    template <typename T>
    bool I1(const T& AValue)
    {
        static_assert(sizeof(T) == 1);
        return Fixed(static_cast<uint64_t>(AValue), 1);
    }
    template <typename T>
    bool I2(const T& AValue)
    {
        static_assert(sizeof(T) == 2);
        return Fixed(static_cast<uint64_t>(AValue), 2);
    }
    template <typename T>
    bool I4(const T& AValue)
    {
        static_assert(sizeof(T) == 4);
        return Fixed(static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(AValue)), 4);
    }
    template <typename T>
    bool I8(const T& AValue)
    {
        static_assert(sizeof(T) == 8);
        return Fixed(static_cast<uint64_t>(AValue), 8);
    }
    bool Bool(const bool& AValue) { return Fixed(AValue ? 1 : 0, 1); }
    // The unnamed second parameter is the enumeration's last member. The writer has no use for it;
    // it stands here so that the same call in a Fields template also compiles for the reader,
    // which checks against it. The assertion keeps the stored ordinal at one byte.
    template <typename E>
    bool Enum(const E& AValue, E)
    {
        static_assert(sizeof(E) == 1);
        return Fixed(static_cast<uint64_t>(AValue), 1);
    }
    // As with Enum, the mask of valid bits matters only to the reader. The set is stored as its
    // two bytes of bits.
    template <typename S>
    bool Set(const S& AValue, uint16_t)
    {
        static_assert(sizeof(AValue.Bits) == 2);
        return Fixed(AValue.Bits, 2);
    }
    bool DateTime(const TDateTime& AValue)
    {
        int32_t Date = 0;
        int32_t Time = 0;
        StampFromDateTime(AValue, Date, Time);
        return I4(Date) && I4(Time);
    }
    // The prefix counts bytes, not characters: "AB" with a one-byte prefix is stored as 04 41 00
    // 42 00. The two limits must therefore stay at or below 127 units for one byte and 32,767 for
    // two, or the doubled length would lose its high part.
    bool Text(const std::string& AText, int32_t APrefixBytes)
    {
        const std::u16string Units = StoredText(AText, APrefixBytes == 1 ? cMaxShortTextUnits : cMaxLongTextUnits);
        if (!Fixed(Units.size() * 2, static_cast<size_t>(APrefixBytes)))
            return false;
        for (char16_t Unit : Units) {
            if (!Fixed(Unit, 2))
                return false;
        }
        return true;
    }
    bool Text1(const std::string& AText) { return Text(AText, 1); }
    bool Text2(const std::string& AText) { return Text(AText, 2); }
    bool Uuid(const TUUID& AValue) { return Raw(AValue.data(), AValue.size()); }
    // The reader takes counts as signed 32-bit numbers and refuses negative ones, so a larger list
    // fails here and does not produce a file that cannot be loaded.
    bool Count(size_t ACount)
    {
        if (ACount > size_t(INT32_MAX)) {
            FFailed = true;
            return false;
        }
        return I4(static_cast<int32_t>(ACount));
    }
    // A count followed by the elements in their own width. Single bytes go out in one piece; wider
    // elements pass through Fixed one by one, so that their byte order does not depend on the
    // machine.
    template <typename T>
    bool Numbers(const std::vector<T>& AValues)
    {
        static_assert(std::is_integral_v<T>);
        if (!Count(AValues.size()))
            return false;
        if constexpr (sizeof(T) == 1) {
            return Raw(AValues.data(), AValues.size());
        } else {
            for (const T& Value : AValues) {
                if (!Fixed(static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(Value)), sizeof(T)))
                    return false;
            }
            return true;
        }
    }
    // Its body stands after the Fields templates, since it calls the one that matches the item
    // type.
    template <typename T>
    bool Records(const std::vector<T>& AItems);
    bool Thumbnail(const TThumbnail& AValue)
    {
        // Seven zero bytes are exactly an empty thumbnail: three flags of one byte, a two-byte
        // picture length and a two-byte text length. The record keeps its shape, so the reader
        // does not need to know whether thumbnails were saved.
        if (!FThumbnails)
            return Fixed(0, 7);
        if (!Bool(AValue.Received) || !Bool(AValue.Broken) || !Bool(AValue.PasswordProtected))
            return false;
        // The picture stays empty, with a stored length of 0, unless it was received, is not
        // broken and has a bitmap. A bitmap that EncodePNG cannot encode also gives no bytes, and
        // the flags and the text are stored all the same.
        TBytes Image;
        if (AValue.Received && !AValue.Broken && AValue.Image != nullptr)
            Image = EncodePNG(*AValue.Image);
        // The length field holds at most 65,535 bytes: a larger picture is stored without it.
        if (Image.size() > cMaxThumbnailImage)
            Image.clear();
        return I2(static_cast<uint16_t>(Image.size())) && Raw(Image.data(), Image.size()) && Text2(AValue.Text);
    }
    // Gives the owner a chance to pump messages and to stop. A stop becomes an ordinary failure,
    // so the callers need no separate way out for it.
    bool Tick()
    {
        if (FFailed)
            return false;
        if (OnTick && !OnTick())
            FFailed = true;
        return !FFailed;
    }

private:
    TBytes& FBuffer;
    bool FThumbnails;
    bool FFailed = false;
};

// Where the reader takes its bytes from.
class TSource
{
public:
    virtual ~TSource() = default;
    virtual bool Read(uint8_t* AData, size_t ALength) = 0;
    // The bytes left after the current position.
    virtual int64_t Remaining() const = 0;
};

class TMemorySource : public TSource
{
public:
    explicit TMemorySource(const TBytes& ABytes) : FBytes(ABytes) {}
    bool Read(uint8_t* AData, size_t ALength) override
    {
        // FPosition never passes the end, so the subtraction cannot wrap. Comparing the sum of
        // position and length instead could overflow for a huge length. A refused read leaves the
        // position where it was.
        if (ALength > FBytes.size() - FPosition)
            return false;
        if (ALength > 0)
            std::memcpy(AData, FBytes.data() + FPosition, ALength);
        FPosition += ALength;
        return true;
    }
    int64_t Remaining() const override { return static_cast<int64_t>(FBytes.size() - FPosition); }

private:
    // Only a reference, so the bytes must outlive the source.
    const TBytes& FBytes;
    size_t FPosition = 0;
};

// Lets a TReader draw on the buffered file: ReadState passes it two functions that lead to
// ReadBytes and Remaining. The functions are copied in, but whatever they capture has to stay
// alive as long as the source.
class TFunctionSource : public TSource
{
public:
    TFunctionSource(std::function<bool(uint8_t*, size_t)> ARead, std::function<int64_t()> ARemaining)
        : FRead(std::move(ARead)), FRemaining(std::move(ARemaining))
    {}
    bool Read(uint8_t* AData, size_t ALength) override { return FRead(AData, ALength); }
    int64_t Remaining() const override { return FRemaining(); }

private:
    std::function<bool(uint8_t*, size_t)> FRead;
    std::function<int64_t()> FRemaining;
};

// What the pictures of one load may still take once decoded.
struct TThumbnailBudget
{
    // Grows by the size of each non-empty picture handed to the decoder, even one that then fails
    // to decode, while PixelBytes grows only by those that were unpacked. One budget serves a
    // whole load, which makes the limit a sum over all its pictures.
    int64_t PNGBytes = 0;
    int64_t PixelBytes = 0;

    bool Allows(int64_t ABytes) const
    {
        // After 1 MiB of PNG data the limit is 64 MiB + 1 MiB × 64 = 128 MiB, or
        // cMaxThumbnailPixelBytes if that is lower. The picture must fit into what earlier ones
        // have left of it.
        const int64_t Limit =
            std::min(cMaxThumbnailPixelBytes, cThumbnailAllowance + PNGBytes * cThumbnailPixelsPerPNGByte);
        return ABytes <= Limit - PixelBytes;
    }
};

// Declared ahead because TReader::Thumbnail calls it. The body follows in the second unnamed
// namespace below, which within one source file is the same namespace as this one.
std::shared_ptr<TBitmap> DecodePNGWithin(const uint8_t* AData, size_t ALength, TThumbnailBudget& ABudget);

// A reader fails for good at the first field that cannot be read or holds a value outside its
// type; every later field then reads as nothing.
class TReader
{
public:
    // The counterpart of the writer's alias: the reader needs to change the record it walks.
    template <typename T>
    using TRef = T&;

    TReader(TSource& ASource, TThumbnailBudget& ABudget) : FSource(ASource), FBudget(ABudget) {}

    std::function<bool()> OnTick;

    bool Failed() const { return FFailed; }
    // Returns False so that a check can set the failure and leave in one statement.
    bool Fail()
    {
        FFailed = true;
        return false;
    }
    // True when ACount items of at least AItemSize bytes each can still follow.
    bool Fits(int64_t ACount, int64_t AItemSize) const
    {
        // The remaining bytes are divided, not the count multiplied, so a huge count cannot
        // overflow. With 100 bytes left and items of at least 24 bytes, 100 / 24 = 4, and a stated
        // count of 5 is refused before anything is allocated. A negative count is refused as well.
        return ACount >= 0 && AItemSize > 0 && ACount <= FSource.Remaining() / AItemSize;
    }

    bool Raw(void* AData, size_t ALength)
    {
        if (FFailed)
            return false;
        if (!FSource.Read(static_cast<uint8_t*>(AData), ALength))
            return Fail();
        return true;
    }
    // Reads into a scratch buffer, so that skipped bytes pass through the same end-of-data check
    // and failure flag as read ones.
    bool Skip(size_t ALength)
    {
        TBytes Scratch(ALength);
        return Raw(Scratch.data(), ALength);
    }
    // ABits is 0 after a failed read. I1 to I8 assign their field before they return the result,
    // so a field that could not be read ends up as zero and not as leftover bits. ACount must not
    // exceed 8.
    bool Fixed(uint64_t& ABits, size_t ACount)
    {
        uint8_t Bytes[8] = {};
        ABits = 0;
        if (!Raw(Bytes, ACount))
            return false;
        ABits = GetUIntFromBytes(Bytes, 8, 0, static_cast<int64_t>(ACount));
        return true;
    }
    template <typename T>
    bool I1(T& AValue)
    {
        static_assert(sizeof(T) == 1 && std::is_integral_v<T>);
        uint64_t Bits = 0;
        const bool Result = Fixed(Bits, 1);
        AValue = static_cast<T>(Bits);
        return Result;
    }
    template <typename T>
    bool I2(T& AValue)
    {
        static_assert(sizeof(T) == 2 && std::is_integral_v<T>);
        uint64_t Bits = 0;
        const bool Result = Fixed(Bits, 2);
        AValue = static_cast<T>(Bits);
        return Result;
    }
    // Four bytes read as a signed 32-bit number and kept in the field's own 32 bits, so that
    // signed and unsigned fields come back alike.
    template <typename T>
    bool I4(T& AValue)
    {
        static_assert(sizeof(T) == 4 && std::is_integral_v<T>);
        uint64_t Bits = 0;
        const bool Result = Fixed(Bits, 4);
        AValue = static_cast<T>(static_cast<uint32_t>(Bits));
        return Result;
    }
    template <typename T>
    bool I8(T& AValue)
    {
        static_assert(sizeof(T) == 8 && std::is_integral_v<T>);
        uint64_t Bits = 0;
        const bool Result = Fixed(Bits, 8);
        AValue = static_cast<T>(Bits);
        return Result;
    }
    // Any nonzero byte counts as true, although the writer stores only 0 and 1.
    bool Bool(bool& AValue)
    {
        uint64_t Bits = 0;
        const bool Result = Fixed(Bits, 1);
        AValue = Bits != 0;
        return Result;
    }
    // An ordinal beyond the enumeration's last member is no value of it.
    template <typename E>
    bool Enum(E& AValue, E ALast)
    {
        static_assert(sizeof(E) == 1);
        uint64_t Bits = 0;
        if (!Fixed(Bits, 1))
            return false;
        if (Bits > static_cast<uint64_t>(ALast))
            return Fail();
        AValue = static_cast<E>(Bits);
        return true;
    }
    template <typename S>
    bool Set(S& AValue, uint16_t AValidBits)
    {
        uint64_t Bits = 0;
        if (!Fixed(Bits, 2))
            return false;
        // A bit outside the mask stands for no known member, so it fails the record and is not
        // silently dropped.
        if ((Bits & ~uint64_t(AValidBits)) != 0)
            return Fail();
        AValue = S::FromBits(static_cast<uint16_t>(Bits));
        return true;
    }
    bool DateTime(TDateTime& AValue)
    {
        int32_t Date = 0;
        int32_t Time = 0;
        const bool Result = I4(Date) && I4(Time);
        AValue = Result ? DateTimeFromStamp(Date, Time) : 0;
        return Result;
    }
    // Reads the byte length, then the bytes. An odd length does not fail the record. The global
    // DecodeText is named with its leading colons because the AnalysisState function of the same
    // name is visible here too.
    bool Text(std::string& AText, int32_t APrefixBytes)
    {
        AText.clear();
        uint64_t Length = 0;
        if (!Fixed(Length, static_cast<size_t>(APrefixBytes)))
            return false;
        // Checked before the buffer is made, so a length that runs past the end of the data costs
        // no allocation.
        if (!Fits(static_cast<int64_t>(Length), 1))
            return Fail();
        TBytes Bytes(static_cast<size_t>(Length));
        if (!Raw(Bytes.data(), Bytes.size()))
            return false;
        // Each pair of bytes is one UTF-16 code unit; a last odd byte is dropped.
        AText = ::DecodeText(teUTF16LE, Bytes.data(), Bytes.size());
        return true;
    }
    bool Text1(std::string& AText) { return Text(AText, 1); }
    bool Text2(std::string& AText) { return Text(AText, 2); }
    bool Uuid(TUUID& AValue) { return Raw(AValue.data(), AValue.size()); }
    // AItemSize is the least number of bytes one item can take. If it is set higher than that,
    // valid files are refused; if lower, the check lets larger false counts through. It must also
    // be above zero, or Fits refuses every count.
    bool Count(int32_t& ACount, int64_t AItemSize)
    {
        ACount = 0;
        if (!I4(ACount))
            return false;
        if (!Fits(ACount, AItemSize))
            return Fail();
        return true;
    }
    template <typename T>
    bool Numbers(std::vector<T>& AValues)
    {
        static_assert(std::is_integral_v<T>);
        AValues.clear();
        int32_t Items = 0;
        if (!Count(Items, sizeof(T)))
            return false;
        if constexpr (sizeof(T) == 1) {
            // The full size may be taken at once, because Count has just established that this
            // many bytes remain.
            AValues.resize(static_cast<size_t>(Items));
            return Raw(AValues.data(), AValues.size());
        } else {
            // Space for at most 65,536 elements is reserved up front; beyond that the array grows
            // with the elements that were really read.
            AValues.reserve(static_cast<size_t>(std::min(Items, 65536)));
            for (int32_t I = 0; I < Items; ++I) {
                uint64_t Bits = 0;
                if (!Fixed(Bits, sizeof(T)))
                    return false;
                AValues.push_back(static_cast<T>(static_cast<std::make_unsigned_t<T>>(Bits)));
            }
            return true;
        }
    }
    template <typename T>
    bool Records(std::vector<T>& AItems);
    // Mirrors TWriter::Thumbnail field by field. A length of 0 leaves the image pointer as the
    // caller set it, which is why the records are reset before they are read.
    bool Thumbnail(TThumbnail& AValue)
    {
        uint16_t Length = 0;
        if (!Bool(AValue.Received) || !Bool(AValue.Broken) || !Bool(AValue.PasswordProtected) || !I2(Length))
            return false;
        if (Length > 0) {
            TBytes Image(Length);
            if (!Raw(Image.data(), Image.size()))
                return false;
            // A picture that cannot be decoded leaves an empty bitmap.
            AValue.Image = DecodePNGWithin(Image.data(), Image.size(), FBudget);
            // A picture that is damaged, too large or beyond the budget does not fail the reader.
            // Its bytes have been consumed in full, so the text that follows is still read from
            // the right place.
            if (AValue.Image == nullptr)
                AValue.Image = std::make_shared<TBitmap>();
        }
        return Text2(AValue.Text);
    }
    bool Tick()
    {
        if (FFailed)
            return false;
        if (OnTick && !OnTick())
            FFailed = true;
        return !FFailed;
    }

private:
    TSource& FSource;
    TThumbnailBudget& FBudget;
    bool FFailed = false;
};

// Shortens the parameter types below. C is deduced from the reader or writer passed first, and the
// record's type then picks the overload.
template <typename C, typename T>
using TRefOf = typename C::template TRef<T>;

// ---------------------------------------------------------------------------------------------
// The records, field by field: one walk per record serves the writer and the reader alike
// ---------------------------------------------------------------------------------------------

template <typename C>
bool Fields(C& A, TRefOf<C, TRaidDisk> R)
{
    // In all these templates the order of the calls is the file's layout, and the chain stops at
    // the first field that fails. Moving, adding or resizing a field changes the format, so files
    // with the present cVersion would no longer be read correctly. This record takes 4 + 8 + 8 =
    // 20 bytes.
    return A.I4(R.DriveNumber) && A.I8(R.Offset) && A.I8(R.Size);
}

// The second argument of each Enum call is the highest ordinal the reader accepts. A member added
// after it to one of these enumerations needs the bound moved here, or files that hold the new
// value are refused. The RAID type has a second bound in the Btrfs chunk record.
template <typename C>
bool Fields(C& A, TRefOf<C, TRaidInfo> R)
{
    return A.Enum(R.Manufacturer, rmZFS) && A.Enum(R.Status, rsBroken) && A.Enum(R.RaidType, rtJbod) &&
           A.Enum(R.BlockOrder, rboAreca) && A.I4(R.BlockSize) && A.I4(R.DisksInGroup) && A.Bool(R.ParityGroupOffset) &&
           A.I4(R.RotateParity) && A.I4(R.RotateFirstParity) && A.Bool(R.ParityQAbsoluteDiskNumbers) &&
           A.I4(R.BytesPerSector) && A.Enum(R.ByteOrder, rbo4ByteReverse) && A.Text2(R.Name) && A.I8(R.Size) &&
           A.Records(R.Disks);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TDiskGeometry> R)
{
    return A.I8(R.Cylinders) && A.I4(R.MediaType) && A.I4(R.TracksPerCylinder) && A.I4(R.SectorsPerTrack) &&
           A.I4(R.BytesPerSector);
}

// Gives the thumbnail a stored form of its own for EncodeRecord and DecodeRecord; the file record
// calls A.Thumbnail directly.
template <typename C>
bool Fields(C& A, TRefOf<C, TThumbnail> R)
{
    return A.Thumbnail(R);
}

// Storage Spaces, LVM and virtual machines.

template <typename C>
bool Fields(C& A, TRefOf<C, TWSSSegment> R)
{
    return A.I8(R.Offset) && A.I8(R.Size) && Fields(A, R.Raid);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TWSSInfo> R)
{
    // The embedded records of a drive begin with a Tick, which stores nothing. It lets messages be
    // pumped and a stop be noticed between the parts of a large drive record, and its place does
    // not affect the layout.
    return A.Tick() && A.Records(R.Segments);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TLVMThinItem> R)
{
    return A.I8(R.OffsetSector) && A.I8(R.FirstSector) && A.I8(R.SectorCount);
}

// A segment carries three possible sources at once: a stripe on one drive, a RAID set, and a thin
// volume with its own drive. All three are stored whichever is in use, and ForEachMember visits
// the drive numbers of each when links are translated.
template <typename C>
bool Fields(C& A, TRefOf<C, TLVMSegment> R)
{
    return A.I8(R.Offset) && A.I8(R.Size) && A.I4(R.Stripe.DriveNumber) && A.I8(R.Stripe.StartingSector) &&
           Fields(A, R.Raid) && A.I4(R.Thin.DriveNumber) && A.Records(R.Thin.Items);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TLVMInfo> R)
{
    return A.Tick() && A.Text2(R.Name) && A.Text2(R.ID) && A.Records(R.Segments);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TVMGrain> R)
{
    return A.I8(R.FirstSector) && A.I8(R.OffsetSector) && A.I8(R.SectorCount);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TVMFile> R)
{
    return A.Text2(R.Path) && A.I8(R.FirstSector) && A.I8(R.SectorCount) && A.Records(R.Grains);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TVMSnapshot> R)
{
    // The parent is stored as an index into the same snapshot list. The reader accepts any number
    // here; IsSnapshotChain checks it once the whole drive has been read.
    return A.I4(R.ParentSnapshot) && A.Records(R.Files);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TVMInfo> R)
{
    return A.Tick() && A.Records(R.Snapshots);
}

// FAT, exFAT, NTFS and ReFS.

template <typename C>
bool Fields(C& A, TRefOf<C, TFATInfo> R)
{
    return A.Tick() && A.I4(R.SectorsPerCluster) && A.I4(R.FATCount) && A.I4(R.FATFirstSector) && A.I4(R.FATSize) &&
           A.I4(R.RootDirFirstSector) && A.I4(R.RootDirFirstCluster) && A.I4(R.RootDirMaxFiles) &&
           A.I4(R.DataFirstSector) && A.Numbers(R.FATTable) && A.I4(R.LastSector) && A.I4(R.LastCluster) &&
           A.Numbers(R.WaitingSectors);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TexFATInfo> R)
{
    return A.Tick() && A.I4(R.SectorsPerCluster) && A.I4(R.FATCount) && A.I4(R.FATFirstSector) && A.I4(R.FATSize) &&
           A.I4(R.DataFirstSector) && A.I4(R.ClusterCount) && A.I4(R.RootDirFirstCluster) &&
           A.I4(R.RootDirFirstSector) && A.I4(R.LastSector) && A.I4(R.LastCluster) && A.Numbers(R.WaitingSectors);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TMFTRecord> R)
{
    return A.I8(R.Sector) && A.I4(R.Offset);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TPartRecMFT> R)
{
    return A.I8(R.MFTNumber) && A.I8(R.SectorNumber);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TNTFSInfo> R)
{
    return A.Tick() && A.I4(R.SectorsPerCluster) && A.I4(R.MFTRecordSize) && A.I8(R.MFTFirstSector) &&
           A.Records(R.MFTStructure) && A.Records(R.PartRecMFTStructure) && A.Numbers(R.MFTUsage) &&
           A.Bool(R.IsMFTStructureFilled) && A.Bool(R.IsClustersUsageFilled) && A.Bool(R.SystemDataFolderAdded) &&
           A.Bool(R.CanBeTruncated) && A.I8(R.LastMFTNumber);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TReFSContainerValue> R)
{
    return A.I8(R.BandID) && A.I8(R.Offset);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TReFSObjectIDValue> R)
{
    return A.Bool(R.Deleted) && A.I8(R.ID) && A.I8(R.Block);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TReFSInfo> R)
{
    if (!A.Tick() || !A.Bool(R.IsVolumeHeaderCopy) || !A.I4(R.SectorsPerCluster) || !A.I1(R.FSMajorVersion) ||
        !A.I1(R.FSMinorVersion))
        return false;
    // The array has a fixed length and is stored without a count, so a change to its length in the
    // type changes the file layout.
    for (auto& Pointer : R.Checkpoint.Pointers) {
        if (!A.I8(Pointer))
            return false;
    }
    return A.I8(R.ContainerTable.BandSize) && A.Records(R.ContainerTable.Values) && A.Records(R.ObjectIDTable) &&
           A.Records(R.ObjectIDTableDeleted);
}

// APFS, HFS+, ext and XFS.

template <typename C>
bool Fields(C& A, TRefOf<C, TAPFSID> R)
{
    return A.I8(R.ObjectID) && A.I8(R.NewID);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TAPFSVolume> R)
{
    // A UUID is stored as its raw bytes, without a length and without any byte swapping.
    return A.I8(R.SuperBlockSector) && A.I8(R.ID) && A.Uuid(R.UUID) && A.I8(R.AllocBlockCount) && A.I8(R.MapID) &&
           A.I8(R.RootID) && A.I8(R.FilesCount) && A.I8(R.FoldersCount) && A.Text2(R.VolumeName) && A.Records(R.IDs);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TAPFSInfo> R)
{
    return A.Tick() && A.Bool(R.IsContainerBroken) && A.I4(R.BlockSize) && A.I8(R.TotalBlockCount) && A.I8(R.MapID) &&
           A.Uuid(R.UUID) && A.Records(R.Volumes);
}

template <typename C>
bool Fields(C& A, TRefOf<C, THFSFileExtent> R)
{
    return A.I4(R.Start) && A.I4(R.Count);
}

template <typename C>
bool Fields(C& A, TRefOf<C, THFSInfo> R)
{
    // The five system files follow each other as separate extent lists, each with its own count,
    // so an empty one takes just 4 bytes.
    return A.Tick() && A.Bool(R.IsVolumeHeaderCopy) && A.I4(R.BlockSize) && A.I4(R.TotalBlocks) && A.I4(R.FilesCount) &&
           A.I4(R.FoldersCount) && A.DateTime(R.CreateDate) && A.I4(R.Journal.Info) && A.I8(R.Journal.Start) &&
           A.I8(R.Journal.Size) && A.Records(R.SystemFiles.Extents) && A.Records(R.SystemFiles.Catalog) &&
           A.Records(R.SystemFiles.Allocation) && A.Records(R.SystemFiles.Startup) &&
           A.Records(R.SystemFiles.Attributes);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TExtXGroup> R)
{
    return A.Bool(R.HasSuperBlockCopy) && A.I8(R.BlockBitmapLocation) && A.I8(R.InodeBitmapLocation) &&
           A.I8(R.InodesLocation) && A.I8(R.DataLocation) && A.Numbers(R.InodeBitmap) && A.Numbers(R.DataBitmap);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TExtXInfo> R)
{
    return A.Tick() && A.I8(R.SuperBlockSector) && A.I4(R.TotalInodeCount) && A.I8(R.TotalBlockCount) &&
           A.I8(R.FreeBlockCount) && A.I4(R.BlockSize) && A.I4(R.BlocksPerGroup) && A.I4(R.InodesPerGroup) &&
           A.DateTime(R.LastMountTime) && A.Text2(R.LastMountPath) && A.I2(R.InodeSize) &&
           A.I4(R.FlexibleBlockGroupsSize) && A.I2(R.GroupDescriptorsRecordSize) &&
           A.Bool(R.InodesExtendedAttributes) && A.I4(R.Journal.Inode) && A.I8(R.Journal.Size) &&
           A.I4(R.Journal.BlockSize) && A.I4(R.Journal.BlocksCount) && A.Bool(R.Journal.JBD2_FEATURE_INCOMPAT_64BIT) &&
           A.Bool(R.Journal.JBD2_FEATURE_INCOMPAT_CSUM_V2) && A.Bool(R.Journal.JBD2_FEATURE_INCOMPAT_CSUM_V3) &&
           A.Records(R.Groups);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TXFSInfo> R)
{
    return A.Tick() && A.I8(R.SuperBlockSector) && A.I1(R.Version) && A.I8(R.TotalBlockCount) &&
           A.I8(R.FreeBlockCount) && A.I8(R.AllocatedInodes) && A.I4(R.BlockSize) && A.I4(R.AGSize) &&
           A.I4(R.AGCount) && A.I2(R.InodeSize) && A.I2(R.InodesPerBlock) && A.I8(R.RootInode) &&
           A.I4(R.DirectoryBlocks) && A.I1(R.BlockRelativePart) && A.I1(R.InodeRelativePart) && A.I8(R.JournalBlock) &&
           A.I4(R.JournalSize) && A.Uuid(R.MetaUUID) && A.Bool(R.FlagInodeTypeInDir);
}

// Btrfs, ReiserFS, ZFS, UFS, VMFS and DVR.

template <typename C>
bool Fields(C& A, TRefOf<C, TBtrfsChunkItem> R)
{
    return A.I8(R.DeviceID) && A.I8(R.Offset) && A.Uuid(R.DeviceUUID);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TBtrfsChunk> R)
{
    // The upper bound of the RAID type has to match the one in the TRaidInfo record, because both
    // fields share the enumeration.
    return A.I8(R.AddressVirtual) && A.I8(R.Size) && A.Bool(R.HasMetadata) && A.I4(R.MinimalIO) &&
           A.Enum(R.RaidType, rtJbod) && A.I4(R.BlockSize) && A.I4(R.DisksInGroup) && A.Records(R.Items);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TBtrfsID> R)
{
    return A.I8(R.SubVolumeID) && A.I8(R.ObjectID) && A.I8(R.NewID);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TBtrfsInfo> R)
{
    return A.Tick() && A.Uuid(R.UUID) && A.I8(R.Root) && A.I8(R.Chunck) && A.I8(R.TotalBytes) && A.I8(R.BytesUsed) &&
           A.I4(R.SectorSize) && A.I4(R.NodeSize) && A.I8(R.DevCount) && A.I8(R.DevItem.ID) &&
           A.I8(R.DevItem.TotalBytes) && A.I8(R.DevItem.BytesUsed) && A.Uuid(R.DevItem.UUID) &&
           A.Uuid(R.DevItem.FSUUID) && A.Bool(R.ChunksFilled) && A.Records(R.Chunks) && A.Records(R.IDs);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TReiserFSInfo> R)
{
    return A.Tick() && A.I8(R.SuperBlockSector) && A.I4(R.TotalBlockCount) && A.I4(R.FreeBlockCount) &&
           A.I4(R.RootBlock) && A.I4(R.JournalBlock) && A.I4(R.JournalSize) && A.I2(R.BlockSize) &&
           A.I2(R.TreeHeight) && A.I2(R.BitmapNumber) && A.I2(R.Version);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TZFSVdevChild> R)
{
    return A.I4(R.DriveNumber) && A.Enum(R.aType, zvRaidz3) && A.I4(R.Id) && A.I8(R.Guid) && A.Text2(R.Path);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TZFSVdev> R)
{
    return A.I4(R.DriveNumber) && A.Enum(R.aType, zvRaidz3) && A.I4(R.Id) && A.I8(R.Guid) && A.I4(R.BlockSize) &&
           A.I8(R.Size) && A.Text2(R.Path) && A.Records(R.Children);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TZFSDVA> R)
{
    return A.I4(R.ASize) && A.I1(R.Grid) && A.I4(R.Vdev) && A.I8(R.Offset) && A.Bool(R.Gang);
}

// The embedded data of a block pointer is not stored: a loaded one has none.
template <typename C>
bool Fields(C& A, TRefOf<C, TZFSDirectBlkPtr> R)
{
    if (!A.I8(R.ItemNumber) || !A.I8(R.ItemCount))
        return false;
    // The block addresses are a fixed array and carry no count. Each is walked by its own Fields
    // template, without a Tick.
    for (auto& Address : R.BlkPtr.DVA) {
        if (!Fields(A, Address))
            return false;
    }
    return A.I4(R.BlkPtr.LSize) && A.I4(R.BlkPtr.PSize) && A.I1(R.BlkPtr.Compression) && A.Bool(R.BlkPtr.IsEmbeded) &&
           A.I1(R.BlkPtr.eType) && A.I1(R.BlkPtr.aType) && A.I1(R.BlkPtr.Level) &&
           A.Enum(R.BlkPtr.ByteOrder, boLittleEndian) && A.I8(R.BlkPtr.Birth) && A.I8(R.BlkPtr.Fill);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TZFSDataSet> R)
{
    return A.I8(R.Obj) && A.I8(R.ParentObj) && A.I8(R.RootObj) && A.I8(R.FirstCluster) && A.Text2(R.Name) &&
           A.Records(R.BlkPtrs);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TZFSInfo> R)
{
    return A.Tick() && A.I8(R.Pool.PoolGuid) && A.I8(R.Pool.TopGuid) && A.I8(R.Pool.Guid) && A.Text2(R.Pool.Name) &&
           A.I4(R.Pool.VdevChildren) && A.Records(R.Pool.Vdevs) && A.Records(R.DataSets);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TUFSInfo> R)
{
    return A.Tick() && A.I8(R.SuperBlockSector) && A.Enum(R.ByteOrder, boLittleEndian) && A.I4(R.BaseOffsetDelta) &&
           A.I4(R.BaseOffsetCycle) && A.I4(R.OffsetSuperblock) && A.I4(R.OffsetGroupDescriptor) &&
           A.I4(R.OffsetInodes) && A.I8(R.TotalBlocks) && A.I4(R.BlockSize) && A.I4(R.FragCount) &&
           A.I4(R.TotalGroups) && A.I4(R.InodesPerGroup) && A.I4(R.BlocksPerGroup);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TVMFSID> R)
{
    return A.I8(R.ObjectID) && A.I8(R.NewID);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TVMFSInode> R)
{
    return A.Bool(R.Added) && A.I8(R.Id) && A.I8(R.Pos) && A.I4(R.iType) && A.I8(R.Size) && A.I8(R.BlockSize) &&
           A.I8(R.BlockCount) && A.DateTime(R.MTime) && A.DateTime(R.CTime) && A.DateTime(R.ATime) && A.I4(R.ZLA) &&
           A.Numbers(R.Blocks) && A.Numbers(R.Data);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TVMFSSystemFile> R)
{
    // The inode comes first, as a whole record of variable length, and the header numbers follow
    // it. The three system files of an extent are stored one after another in this form.
    return Fields(A, R.Item) && A.I4(R.Header.ItemsPerBitmapEntry) && A.I4(R.Header.BmpEntriesPerArea) &&
           A.I4(R.Header.HdrSize) && A.I4(R.Header.DataSize) && A.I4(R.Header.AreaSize) && A.I4(R.Header.TotalItems) &&
           A.I4(R.Header.AreaCount);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TVMFSExtent> R)
{
    return Fields(A, R.RootId) && A.I8(R.VMFSBaseSector) && A.I8(R.DataBaseSector) && A.Uuid(R.UUID) &&
           A.Text2(R.Name) && A.I4(R.DevBlockSize) && A.I8(R.BlockSize) && A.DateTime(R.CTime) && A.Uuid(R.LvmUUID) &&
           A.I4(R.FDCHeaderSize) && A.I4(R.FDCBitmapCount) && A.I4(R.SubblockSize) && Fields(A, R.sbcFile) &&
           Fields(A, R.pbcFile) && Fields(A, R.pb2File) && A.Records(R.Inodes) && A.Records(R.IDs);
}

template <typename C>
bool Fields(C& A, TRefOf<C, TVMFSInfo> R)
{
    return A.Tick() && A.I4(R.Version) && A.Uuid(R.VolUUID) && A.Uuid(R.LvmUUID) && A.Records(R.Extents);
}

template <typename C>
bool Fields(C& A, TRefOf<C, THikvisionInfo> R)
{
    return A.Tick() && A.Bool(R.MasterSectorCopy) && A.I8(R.SystemLogsOffset) && A.I8(R.SystemLogsSize) &&
           A.I8(R.DataAreaOffset) && A.I8(R.DataBlockSize) && A.I4(R.DataBlockCount) && A.I8(R.HikBtree1Offset) &&
           A.I4(R.HikBtree1Size) && A.I8(R.HikBtree2Offset) && A.I4(R.HikBtree2Size);
}

// The drive record after its stored number; the per-drive index of found files is not stored.
constexpr uint16_t cDriveTypeBits = (1u << (dtHidden + 1)) - 1;
// A bit for each ordinal from 0 up to the named member: if its ordinal were 9, the mask would be
// (1 << 10) - 1 = 0x3FF. A member added after it needs the mask extended, and no ordinal may
// exceed 15, since the stored set has 16 bits.
constexpr uint16_t cPartitionTypeBits = (1u << (ptAppleRaid + 1)) - 1;

// The record of every file system and container is stored for each drive, whichever one it uses;
// the unused ones take their reset size. Drive and DriveLetter have a one-byte length prefix, so
// only short texts fit, which is why WriteDrivesBlock measures them first.
template <typename C>
bool Fields(C& A, TRefOf<C, TDriveInfo> R)
{
    return A.Text2(R.VolumeName) && A.Text2(R.Caption) && A.Text1(R.Drive) && A.Text1(R.DriveLetter) &&
           A.Text2(R.Serial) && A.Set(R.DriveTypes, cDriveTypeBits) && A.Set(R.PartitionType, cPartitionTypeBits) &&
           A.Enum(R.ReceivedType, rtAutodetected) && A.Enum(R.FileSystem, fsHikvisionFS) && A.I4(R.DriveIcon) &&
           Fields(A, R.WSSInfo) && Fields(A, R.LVMInfo) && Fields(A, R.VMInfo) && Fields(A, R.RaidInfo) &&
           Fields(A, R.FATInfo) && Fields(A, R.exFATInfo) && Fields(A, R.NTFSInfo) && Fields(A, R.ReFSInfo) &&
           Fields(A, R.APFSInfo) && Fields(A, R.HFSInfo) && Fields(A, R.ExtXInfo) && Fields(A, R.XFSInfo) &&
           Fields(A, R.BtrfsInfo) && Fields(A, R.ReiserFSInfo) && Fields(A, R.ZFSInfo) && Fields(A, R.UFSInfo) &&
           Fields(A, R.VMFSInfo) && Fields(A, R.HikvisionInfo) && A.I8(R.FirstSector) && A.I4(R.BytesPerSector) &&
           A.I8(R.SectorsCount) && A.I8(R.aFreeSize) && A.Enum(R.Analysed, aiFull) && A.Enum(R.FullAnalysed, aiFull) &&
           Fields(A, R.DiskGeometry) && A.Enum(R.DefaultSystem, fsHikvisionFS) && Fields(A, R.DefaultRaidInfo) &&
           A.I8(R.DefaultFirstSector) && A.I8(R.DefaultBytesPerSector) && A.I8(R.DefaultSectorsCount) &&
           A.I8(R.DefaultSectorsPerCluster) && A.Numbers(R.FileFirstClusters) && A.Numbers(R.Volumes) &&
           A.Numbers(R.SubDrives) && A.Bool(R.CanBeAnalysed) && A.Bool(R.IsSubDrive);
}

// The file record: the entry's parent, then its information; the time its metadata changed is
// not stored.
template <typename C>
bool Fields(C& A, TRefOf<C, TFile> R)
{
    // The least size adds up to cMinFileRecord: 8 for the parent, 9 flags, 8 for two drive
    // numbers, 16 + 4 for the position, 16 for two sizes, 2 for an empty name, 1 + 4 + 1 for the
    // cluster fields, 16 + 1 + 4, 7 for an empty thumbnail and 24 for three dates, 121 in all. A
    // change to the fields must change that constant too.
    auto& I = R.FileInfo;
    return A.I8(R.ParentCluster) && A.Bool(I.blnFolder) && A.Bool(I.blnDeleted) && A.Bool(I.Atributes.blnReadOnly) &&
           A.Bool(I.Atributes.blnHidden) && A.Bool(I.Atributes.blnSystem) && A.Bool(I.Atributes.blnArchive) &&
           A.Bool(I.Atributes.blnCompressed) && A.Bool(I.Atributes.blnEncrypted) && A.Bool(I.aDeepAnalyse) &&
           A.I4(I.aDriveNumber) && A.I4(I.InnerDriveNumber) && A.I8(I.FirstCluster) && A.I8(I.FirstSector) &&
           A.I4(I.OffsetInSector) && A.I8(I.aSize) && A.I8(I.DefaultSize) && A.Text2(I.strName) &&
           A.Enum(I.FirstClusterInfo, fciSector) && A.Numbers(I.FirstClusters) && A.Bool(I.FirstClustersChanged) &&
           A.I8(I.DataStartingSector) && A.I8(I.JournalPosition) && A.Bool(I.blnFragmented) && A.I4(I.IconIndex) &&
           A.Thumbnail(I.Thumbnail) && A.DateTime(I.TimeStamp.dtCreated) && A.DateTime(I.TimeStamp.dtModified) &&
           A.DateTime(I.TimeStamp.dtAccessed);
}

// The bytes of the record's reset value: the least the record takes in a file.
template <typename T>
int64_t MinSize()
{
    // Found by encoding a reset record once and keeping the result; a TRaidDisk gives 20. This
    // relies on the reset value having empty texts and arrays. If a default held items, the size
    // would be too high and Count would refuse valid lists.
    static const int64_t Size = [] {
        TBytes Bytes;
        TWriter Writer(Bytes, false);
        const T Item{};
        Fields(Writer, Item);
        return static_cast<int64_t>(Bytes.size());
    }();
    return Size;
}

template <typename T>
bool TWriter::Records(const std::vector<T>& AItems)
{
    if (!Count(AItems.size()))
        return false;
    // Tick runs after each item, so a long list can be stopped part of the way through. The count
    // is already stored by then, which means a stopped writer leaves an incomplete record that
    // must be thrown away.
    for (const T& Item : AItems) {
        if (!Fields(*this, Item) || !Tick())
            return false;
    }
    return true;
}

template <typename T>
bool TReader::Records(std::vector<T>& AItems)
{
    AItems.clear();
    int32_t Items = 0;
    if (!Count(Items, MinSize<T>()))
        return false;
    // Grown as items are read, so that memory follows the bytes that were really there.
    AItems.reserve(static_cast<size_t>(std::min(Items, 1024)));
    for (int32_t I = 0; I < Items; ++I) {
        // The item is added in its reset state and then filled in place. On failure the half-read
        // item stays in the list, so callers must not use a record when the reader returns False.
        AItems.emplace_back();
        if (!Fields(*this, AItems.back()) || !Tick())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Checks of loaded records beyond their types
// ---------------------------------------------------------------------------------------------

bool IsSectorSize(int64_t ASize)
{
    // The value need not be a power of two: 0, 512 and 4096 pass, and so does 520, while 100 is
    // refused.
    return ASize == 0 || (ASize >= cMinSectorSize && ASize <= cMaxSectorSize);
}

// Every snapshot's parent is another snapshot of the chain or none, and the chain has no loop.
bool IsSnapshotChain(const std::vector<TVMSnapshot>& ASnapshots)
{
    // Each snapshot names at most one parent, so following the parents from every start finds all
    // loops. Snapshots finished by an earlier walk are not walked again, which keeps the work
    // proportional to their number.
    const int64_t Count = static_cast<int64_t>(ASnapshots.size());
    std::vector<uint8_t> State(ASnapshots.size(), 0); // 0 new, 1 on the current walk, 2 done
    for (int64_t Start = 0; Start < Count; ++Start) {
        std::vector<int64_t> Walk;
        int64_t Current = Start;
        while (Current >= 0 && State[static_cast<size_t>(Current)] == 0) {
            State[static_cast<size_t>(Current)] = 1;
            Walk.push_back(Current);
            const int64_t Parent = ASnapshots[static_cast<size_t>(Current)].ParentSnapshot;
            // Only -1 means no parent. The check comes before the number is used as an index in
            // the next round.
            if (Parent < -1 || Parent >= Count)
                return false;
            Current = Parent;
        }
        // Reaching a snapshot of the present walk closes a loop. With parents {1, 0} the walk goes
        // 0, 1 and back to 0, which is still in state 1. With parents {-1, 0} the walk from 1 ends
        // at 0, already in state 2, and the chain is accepted.
        if (Current >= 0 && State[static_cast<size_t>(Current)] == 1)
            return false;
        for (int64_t Index : Walk)
            State[static_cast<size_t>(Index)] = 2;
    }
    return true;
}

// Runs right after a drive record is read, both for single records and for a whole file, so a
// record with an unusable sector size or a looping snapshot chain never reaches the drive list.
bool IsSoundDrive(const TDriveInfo& ADrive)
{
    return IsSectorSize(ADrive.BytesPerSector) && IsSectorSize(ADrive.DefaultBytesPerSector) &&
           IsSnapshotChain(ADrive.VMInfo.Snapshots);
}

// ---------------------------------------------------------------------------------------------
// The drive numbers inside a drive record
// ---------------------------------------------------------------------------------------------

// Every stored number of another drive whose sectors the drive reads (members of arrays and
// volume-manager volumes, vdevs of a pool), in a fixed order. AWithKept False leaves out the RAID
// members and the LVM record, which a replaced drive keeps from the list.
template <typename D, typename F>
void ForEachMember(D& ADrive, bool AWithKept, F AVisit)
{
    // Works on const and non-const drives alike: the visitor receives a reference to the number
    // itself and may change it. TranslateNumbers pairs two drives by position, so the order of the
    // visits here must not depend on the values.
    auto Raid = [&](auto& ARaid) {
        for (auto& Disk : ARaid.Disks)
            AVisit(Disk.DriveNumber);
    };
    if (AWithKept) {
        Raid(ADrive.RaidInfo);
        for (auto& Segment : ADrive.LVMInfo.Segments) {
            AVisit(Segment.Stripe.DriveNumber);
            Raid(Segment.Raid);
            AVisit(Segment.Thin.DriveNumber);
        }
    }
    Raid(ADrive.DefaultRaidInfo);
    for (auto& Segment : ADrive.WSSInfo.Segments)
        Raid(Segment.Raid);
    for (auto& Vdev : ADrive.ZFSInfo.Pool.Vdevs) {
        AVisit(Vdev.DriveNumber);
        for (auto& Child : Vdev.Children)
            AVisit(Child.DriveNumber);
    }
}

// One link between two drives of the list: from a drive to a drive it reads or holds. ALoaded
// marks the links that a load brought, the only ones the cycle check may cut.
struct TDriveLink
{
    // The number of the target drive, with -1 for none. Reference points at that number inside the
    // drive record, so neither the drive list nor the arrays that hold the numbers may be resized
    // between building the links and cutting them.
    int32_t Target = -1;
    int32_t* Reference = nullptr;
    bool Loaded = false;
};

// Cuts (sets to -1) every loaded link that lies on a cycle: within a strongly connected set of
// drives, or from a drive to itself. Links of the list itself are left alone; without the loaded
// links they form no cycle, so the graph has none after the cut.
void CutLoadedCycles(std::vector<std::vector<TDriveLink>>& AGraph)
{
    // Index holds the order in which a node was first met, or -1 if it has not been. Low holds the
    // smallest such order found from it within the nodes still on the stack. Nodes that end with
    // the same Component number can all reach one another.
    const int32_t Count = static_cast<int32_t>(AGraph.size());
    std::vector<int32_t> Index(AGraph.size(), -1);
    std::vector<int32_t> Low(AGraph.size(), 0);
    std::vector<int32_t> Component(AGraph.size(), -1);
    std::vector<bool> OnStack(AGraph.size(), false);
    std::vector<int32_t> Stack;
    int32_t Next = 0;
    int32_t Components = 0;
    // Tarjan's algorithm without recursion: each frame is a node and the next link to look at.
    std::vector<std::pair<int32_t, size_t>> Frames;
    for (int32_t Root = 0; Root < Count; ++Root) {
        if (Index[static_cast<size_t>(Root)] >= 0)
            continue;
        Frames.push_back({Root, 0});
        Index[static_cast<size_t>(Root)] = Low[static_cast<size_t>(Root)] = Next++;
        Stack.push_back(Root);
        OnStack[static_cast<size_t>(Root)] = true;
        while (!Frames.empty()) {
            // These are references into the last frame, and adding or removing a frame may make
            // them invalid. After the push below the loop therefore continues at once, and on the
            // way out the node is copied before its frame goes. Position is advanced before the
            // push, so a node resumes with its next link.
            auto& [Node, Position] = Frames.back();
            const auto& Links = AGraph[static_cast<size_t>(Node)];
            if (Position < Links.size()) {
                const int32_t Target = Links[Position++].Target;
                if (Target < 0 || Target >= Count)
                    continue;
                if (Index[static_cast<size_t>(Target)] < 0) {
                    Index[static_cast<size_t>(Target)] = Low[static_cast<size_t>(Target)] = Next++;
                    Stack.push_back(Target);
                    OnStack[static_cast<size_t>(Target)] = true;
                    Frames.push_back({Target, 0});
                } else if (OnStack[static_cast<size_t>(Target)]) {
                    Low[static_cast<size_t>(Node)] =
                        std::min(Low[static_cast<size_t>(Node)], Index[static_cast<size_t>(Target)]);
                }
                continue;
            }
            const int32_t Done = Node;
            Frames.pop_back();
            if (!Frames.empty()) {
                const int32_t Parent = Frames.back().first;
                Low[static_cast<size_t>(Parent)] =
                    std::min(Low[static_cast<size_t>(Parent)], Low[static_cast<size_t>(Done)]);
            }
            // No node reached from this one leads back above it, so it and everything over it on
            // the stack form one complete component.
            if (Low[static_cast<size_t>(Done)] == Index[static_cast<size_t>(Done)]) {
                int32_t Member = -1;
                do {
                    Member = Stack.back();
                    Stack.pop_back();
                    OnStack[static_cast<size_t>(Member)] = false;
                    Component[static_cast<size_t>(Member)] = Components;
                } while (Member != Done);
                ++Components;
            }
        }
    }
    // The cut waits until every component is known. If loaded drives 3 and 5 read each other, both
    // share a component and both links become -1. A drive that names itself is covered too, since
    // its component equals its own.
    for (int32_t Node = 0; Node < Count; ++Node) {
        for (TDriveLink& Link : AGraph[static_cast<size_t>(Node)]) {
            if (!Link.Loaded || Link.Target < 0 || Link.Target >= Count)
                continue;
            if (Component[static_cast<size_t>(Link.Target)] == Component[static_cast<size_t>(Node)])
                *Link.Reference = -1;
        }
    }
}

// The entries of the found-file list already added by a load, by owner, parent, kind and name and
// by either their first cluster or their data's first sector: an equal entry under the same parent
// is not added twice, as during a full partition search.
class TAddedFiles
{
public:
    // Returns the lowest index of an equal entry, or -1. The first cluster is tried, then the
    // data's first sector, and a match by either is enough. A negative sector is not used for
    // matching, so two files without one are not taken as equal for that reason.
    int32_t Find(const TFile& AFile) const
    {
        int32_t Result = -1;
        const TFileInfo& Info = AFile.FileInfo;
        Look(FByCluster, Key(AFile, 0, Info.FirstCluster), AFile, Result,
             [&](const TFileInfo& AListed) { return AListed.FirstCluster == Info.FirstCluster; });
        if (Info.DataStartingSector >= 0)
            Look(FBySector, Key(AFile, 1, Info.DataStartingSector), AFile, Result,
                 [&](const TFileInfo& AListed) { return AListed.DataStartingSector == Info.DataStartingSector; });
        return Result;
    }
    // The file must already carry its new drive number, because Look compares it with the entry in
    // the list. The stored indices are those of Files->List, so they are useful only while no
    // entry in it moves.
    void Insert(const TFile& AFile, int32_t AIndex)
    {
        const TFileInfo& Info = AFile.FileInfo;
        FByCluster.emplace(Key(AFile, 0, Info.FirstCluster), AIndex);
        if (Info.DataStartingSector >= 0)
            FBySector.emplace(Key(AFile, 1, Info.DataStartingSector), AIndex);
    }

private:
    using TIndex = std::unordered_multimap<uint64_t, int32_t>;

    static uint64_t Mix(uint64_t AHash, uint64_t AValue)
    {
        return AHash ^ (AValue + 0x9E3779B97F4A7C15ull + (AHash << 6) + (AHash >> 2));
    }
    // The key only narrows the search, and different files may share one. Look therefore compares
    // the real fields before it accepts an entry. Every field that takes part here must also be
    // compared there.
    static uint64_t Key(const TFile& AFile, uint64_t AKind, int64_t AData)
    {
        uint64_t Hash = std::hash<std::string>()(AFile.FileInfo.strName);
        Hash = Mix(Hash, AKind);
        Hash = Mix(Hash, static_cast<uint64_t>(static_cast<int64_t>(AFile.FileInfo.aDriveNumber)));
        Hash = Mix(Hash, static_cast<uint64_t>(AFile.ParentCluster));
        Hash = Mix(Hash, AFile.FileInfo.blnFolder ? 1 : 0);
        return Mix(Hash, static_cast<uint64_t>(AData));
    }
    // The lowest index among the entries under the key that are really equal to the file.
    template <typename F>
    static void Look(const TIndex& AIndex, uint64_t AKey, const TFile& AFile, int32_t& AResult, F ASameData)
    {
        const auto [First, Last] = AIndex.equal_range(AKey);
        for (auto It = First; It != Last; ++It) {
            // An entry that could not lower the result is skipped without comparing names. The
            // index is checked as well, since the list may have changed while messages were
            // pumped.
            if ((AResult >= 0 && It->second >= AResult) || Files->IsWrongNumber(It->second))
                continue;
            const TFile& Listed = Files->List[static_cast<size_t>(It->second)];
            if (Listed.ParentCluster == AFile.ParentCluster &&
                Listed.FileInfo.aDriveNumber == AFile.FileInfo.aDriveNumber &&
                Listed.FileInfo.blnFolder == AFile.FileInfo.blnFolder &&
                Listed.FileInfo.strName == AFile.FileInfo.strName && ASameData(Listed.FileInfo))
                AResult = It->second;
        }
    }

    TIndex FByCluster;
    TIndex FBySector;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The stored forms of single records
// ---------------------------------------------------------------------------------------------

namespace AnalysisState {

// The drive's number comes before its fields, as in the drives block. An empty result means
// failure, as a stored drive always takes some bytes.
TBytes EncodeDriveRecord(const TDriveInfo& ADrive, int32_t ANumber)
try {
    TBytes Result;
    TWriter Writer(Result, false);
    if (!Writer.I4(ANumber) || !Fields(Writer, ADrive))
        return {};
    return Result;
} catch (...) {
    return {};
}

bool DecodeDriveRecord(const TBytes& ABytes, TDriveInfo& ADrive, int32_t& ANumber)
try {
    TMemorySource Source(ABytes);
    TThumbnailBudget Budget;
    TReader Reader(Source, Budget);
    ADrive = TDriveInfo();
    // Success needs the record to fill the bytes exactly, so trailing data is an error. When the
    // result is False, ADrive may be partly filled and should not be used.
    return Reader.I4(ANumber) && Fields(Reader, ADrive) && Source.Remaining() == 0 && IsSoundDrive(ADrive);
} catch (...) {
    return false;
}

TBytes EncodeFileRecord(const TFile& AFile, bool AWithThumbnails)
try {
    TBytes Result;
    TWriter Writer(Result, AWithThumbnails);
    if (!Fields(Writer, AFile))
        return {};
    return Result;
} catch (...) {
    return {};
}

// Bytes left over after the record are an error here too. The picture budget is made anew for each
// call, so it limits a single record and not a series of them.
bool DecodeFileRecord(const TBytes& ABytes, TFile& AFile)
try {
    TMemorySource Source(ABytes);
    TThumbnailBudget Budget;
    TReader Reader(Source, Budget);
    AFile = TFile();
    return Fields(Reader, AFile) && Source.Remaining() == 0;
} catch (...) {
    return false;
}

template <typename TRecord>
TBytes EncodeRecord(const TRecord& ARecord)
try {
    TBytes Result;
    TWriter Writer(Result, true);
    if (!Fields(Writer, ARecord))
        return {};
    return Result;
} catch (...) {
    return {};
}

// Unlike the drive records, these are checked only field by field: a TVMInfo with a looping
// snapshot chain decodes without an error here.
template <typename TRecord>
bool DecodeRecord(const TBytes& ABytes, TRecord& ARecord)
try {
    TMemorySource Source(ABytes);
    TThumbnailBudget Budget;
    TReader Reader(Source, Budget);
    ARecord = TRecord();
    return Fields(Reader, ARecord) && Source.Remaining() == 0;
} catch (...) {
    return false;
}

// The two templates are defined in this source file, so other files can link only to the types
// listed below. A new stored record needs both its Fields template and a line in this list.
#define VELMORA_STORED_RECORD(T)                                                                                       \
    template TBytes EncodeRecord<T>(const T&);                                                                         \
    template bool DecodeRecord<T>(const TBytes&, T&);
VELMORA_STORED_RECORD(TRaidInfo)
VELMORA_STORED_RECORD(TDiskGeometry)
VELMORA_STORED_RECORD(TThumbnail)
VELMORA_STORED_RECORD(TWSSInfo)
VELMORA_STORED_RECORD(TLVMInfo)
VELMORA_STORED_RECORD(TVMInfo)
VELMORA_STORED_RECORD(TFATInfo)
VELMORA_STORED_RECORD(TexFATInfo)
VELMORA_STORED_RECORD(TNTFSInfo)
VELMORA_STORED_RECORD(TReFSInfo)
VELMORA_STORED_RECORD(TAPFSInfo)
VELMORA_STORED_RECORD(THFSInfo)
VELMORA_STORED_RECORD(TExtXInfo)
VELMORA_STORED_RECORD(TXFSInfo)
VELMORA_STORED_RECORD(TBtrfsInfo)
VELMORA_STORED_RECORD(TReiserFSInfo)
VELMORA_STORED_RECORD(TZFSInfo)
VELMORA_STORED_RECORD(TUFSInfo)
VELMORA_STORED_RECORD(TVMFSInfo)
VELMORA_STORED_RECORD(THikvisionInfo)
#undef VELMORA_STORED_RECORD

TBytes EncodeText(const std::string& AText, int32_t APrefixBytes)
try {
    if (APrefixBytes != 1 && APrefixBytes != 2)
        return {};
    TBytes Result;
    TWriter Writer(Result, false);
    // A text over the limit for its prefix is shortened and not refused, so decoding the result
    // may give back less than went in.
    Writer.Text(AText, APrefixBytes);
    return Result;
} catch (...) {
    return {};
}

bool DecodeText(const TBytes& ABytes, int32_t APrefixBytes, std::string& AText)
try {
    AText.clear();
    if (APrefixBytes != 1 && APrefixBytes != 2)
        return false;
    TMemorySource Source(ABytes);
    TThumbnailBudget Budget;
    TReader Reader(Source, Budget);
    return Reader.Text(AText, APrefixBytes) && Source.Remaining() == 0;
} catch (...) {
    return false;
}

// Always 8 bytes, the day and then the milliseconds. The value 0 gives day 693594, or 0xA955A,
// stored as 5A 95 0A 00 and followed by four zero bytes.
TBytes EncodeDateTime(TDateTime AValue)
try {
    TBytes Result;
    TWriter Writer(Result, false);
    Writer.DateTime(AValue);
    return Result;
} catch (...) {
    return {};
}

// Fewer than 8 bytes give 0. Further bytes are ignored here, in contrast to the record decoders,
// which require an exact length.
TDateTime DecodeDateTime(const TBytes& ABytes)
try {
    TMemorySource Source(ABytes);
    TThumbnailBudget Budget;
    TReader Reader(Source, Budget);
    TDateTime Result = 0;
    return Reader.DateTime(Result) ? Result : 0;
} catch (...) {
    return 0;
}

TBytes EncodePNG(const TBitmap& ABitmap)
try {
    // The library is told the width and height and reads four bytes for each pixel, so a pixel
    // array of any other length has to be refused before it is handed over.
    if (ABitmap.Width <= 0 || ABitmap.Height <= 0 ||
        ABitmap.Pixels.size() != size_t(ABitmap.Width) * size_t(ABitmap.Height) * 4)
        return {};
    png_image Image;
    std::memset(&Image, 0, sizeof(Image));
    Image.version = PNG_IMAGE_VERSION;
    Image.width = static_cast<png_uint_32>(ABitmap.Width);
    Image.height = static_cast<png_uint_32>(ABitmap.Height);
    Image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t Size = 0;
    // The first call has no output buffer and only determines the size; the second writes into a
    // buffer of that size. The row stride of 0 means rows without padding. The final resize keeps
    // just the bytes that were written.
    if (!png_image_write_to_memory(&Image, nullptr, &Size, 0, ABitmap.Pixels.data(), 0, nullptr) || Size == 0) {
        png_image_free(&Image);
        return {};
    }
    TBytes Result;
    if (!SetBytesLength(Result, static_cast<int64_t>(Size)))
        return {};
    if (!png_image_write_to_memory(&Image, Result.data(), &Size, 0, ABitmap.Pixels.data(), 0, nullptr)) {
        png_image_free(&Image);
        return {};
    }
    Result.resize(Size);
    return Result;
} catch (...) {
    return {};
}

// For a picture outside a load. With its own budget it is limited by the start allowance plus what
// its own length adds, and it takes nothing from any other picture.
std::shared_ptr<TBitmap> DecodePNG(const uint8_t* AData, size_t ALength)
{
    TThumbnailBudget Budget;
    return DecodePNGWithin(AData, ALength, Budget);
}

} // namespace AnalysisState

namespace {

std::shared_ptr<TBitmap> DecodePNGWithin(const uint8_t* AData, size_t ALength, TThumbnailBudget& ABudget)
try {
    if (AData == nullptr || ALength == 0)
        return nullptr;
    // Counted before the picture is parsed: the allowance follows the bytes read from the file,
    // whether or not they turn out to be a usable picture.
    ABudget.PNGBytes += static_cast<int64_t>(ALength);
    png_image Image;
    std::memset(&Image, 0, sizeof(Image));
    Image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&Image, AData, ALength))
        return nullptr;
    // The header states the size: checked before anything is unpacked.
    if (Image.width == 0 || Image.height == 0 || Image.width > cMaxThumbnailSide || Image.height > cMaxThumbnailSide) {
        png_image_free(&Image);
        return nullptr;
    }
    Image.format = PNG_FORMAT_RGBA;
    // Four bytes per pixel, so 256 × 256 pixels take 262,144 bytes. The sides were limited just
    // before and the product is formed in 64 bits. The budget is asked before the memory is taken.
    const int64_t Bytes = int64_t(Image.width) * int64_t(Image.height) * 4;
    if (!ABudget.Allows(Bytes)) {
        png_image_free(&Image);
        return nullptr;
    }
    auto Result = std::make_shared<TBitmap>();
    if (!SetBytesLength(Result->Pixels, Bytes)) {
        png_image_free(&Image);
        return nullptr;
    }
    if (!png_image_finish_read(&Image, nullptr, Result->Pixels.data(), 0, nullptr)) {
        png_image_free(&Image);
        return nullptr;
    }
    // Charged only once the picture is unpacked. A picture that fails above releases its memory on
    // return and costs nothing of the budget.
    ABudget.PixelBytes += Bytes;
    Result->Width = static_cast<int32_t>(Image.width);
    Result->Height = static_cast<int32_t>(Image.height);
    return Result;
} catch (...) {
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TSaveAnalysisInfo
// ---------------------------------------------------------------------------------------------

bool TSaveAnalysisInfo::Pump()
{
    // Any message handler may run inside this call, including one that changes the drive or file
    // list, so indices and references taken before it must be checked or taken again. It returns
    // False once the cancel function given to ShowProgress has set FCanAbort.
    ProcessMessages(false);
    return !FCanAbort;
}

std::string TSaveAnalysisInfo::GetInfo() const
{
    if (FFilesShown <= 0)
        return {};
    return FormatText(Lang::s_SaveAnalysisInfo[12], {FormatNumber(FFilesShown)});
}

// Used for the frame: the header, the block markers and the end marker. It shares FBuf with the
// writers of the two blocks, so the bytes reach the file in the order of the calls.
bool TSaveAnalysisInfo::WriteBytes(const uint8_t* AData, size_t ALength)
try {
    FBuf.insert(FBuf.end(), AData, AData + ALength);
    return FBuf.size() <= cBufferSize || FlushBuffer();
} catch (...) {
    return false;
}

bool TSaveAnalysisInfo::FlushBuffer()
{
    if (FBuf.empty())
        return true;
    const bool Result = FFileHandle.Write(FBuf.data(), FBuf.size());
    // Emptied even when the write failed, so those bytes are lost. That is acceptable because the
    // failure ends SaveJob, which then discards the new file.
    FBuf.clear();
    return Result;
}

// ---- Saving

bool TSaveAnalysisInfo::Save(const std::string& FileName, bool CanSaveThumbnails)
{
    // ShowProgress pumps messages while the job runs, so the user interface could call Save or
    // Load again. Both use the same buffer, file and lists of this object, and the flag refuses
    // the second call.
    if (FBusy)
        return false;
    FBusy = true;
    bool Result = false;
    try {
        FDrivesAdded.clear();
        FMerged.clear();
        FSkipped.clear();
        FFilesAdded = 0;
        FFilesShown = 0;
        FFileName = FileName;
        FCanSaveThumbnails = CanSaveThumbnails;
        FOperationResult = false;
        FIncorrectVersion = false;
        FCanAbort = false;
        ShowProgress(
            Lang::s_SaveAnalysisInfo[4], [this] { SaveJob(); }, [this] { FCanAbort = true; },
            [this] { return GetInfo(); });
        // Read right after ShowProgress, so this relies on the call returning only when the job
        // has ended. The job reports through the field because it is passed on as a function
        // without a result.
        Result = FOperationResult;
    } catch (...) {
        Result = false;
    }
    // The message needs the list of drives and the skipped ones, so the lists are emptied only
    // afterwards. FBusy also stays set while the message is shown.
    try {
        ShowResult(false);
    } catch (...) {
    }
    FDrivesAdded.clear();
    FMerged.clear();
    FFilesAdded = 0;
    FFilesShown = 0;
    FBusy = false;
    return Result;
}

void TSaveAnalysisInfo::SaveJob()
{
    FOperationResult = false;
    FCanAbort = false;
    bool Done = false;
    try {
        FBuf.clear();
        FFileStart = 0;
        FBufStart = 0;
        if (Drives == nullptr || Files == nullptr || !FFileHandle.Create(FFileName))
            return;
        // Owner and permissions are set on the temporary file, so they are already in place when
        // Commit gives it the final name.
        UpdateFileOwner(FFileHandle.TempName());
        UpdateFilePermissions(FFileHandle.TempName());
        uint8_t Header[cHeaderSize] = {};
        std::memcpy(Header, cSignature, sizeof(cSignature));
        Header[7] = cVersion;
        Header[8] = FCanSaveThumbnails ? 1 : 0;
        // Commit stands last, after the end marker has been flushed, so the target is replaced
        // only by a complete file. Any step that returns False, including a stop by the user in
        // Pump, skips the rest and leads to Discard.
        Done = WriteBytes(Header, sizeof(Header)) && Pump() && WriteDrivesBlock() && WriteFilesBlock() &&
               WriteBytes(cEndMarker, sizeof(cEndMarker)) && FlushBuffer() && FFileHandle.Commit();
    } catch (...) {
        Done = false;
    }
    // A save that did not run to its end leaves no file behind, and the previous one as it was.
    if (!Done)
        FFileHandle.Discard();
    FBuf.clear();
    FOperationResult = Done;
}

bool TSaveAnalysisInfo::WriteDrivesBlock()
{
    if (!WriteBytes(cBlockMarker, sizeof(cBlockMarker)))
        return false;
    // The count is stored ahead of the records, so the drives to save are chosen in a first pass.
    // A drive with neither kind of analysis is left out.
    std::vector<int32_t> Numbers;
    for (int32_t D = 0; D < Drives->Count(); ++D) {
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(D)];
        if (Drive.Analysed == aiNone && Drive.FullAnalysed == aiNone)
            continue;
        // A path is never shortened: a drive whose image path or key the file cannot hold is left
        // out, and the user is told.
        bool Storable = UnitsOf(Drive.Drive) <= cMaxShortTextUnits && UnitsOf(Drive.DriveLetter) <= cMaxShortTextUnits;
        for (const TVMSnapshot& Snapshot : Drive.VMInfo.Snapshots)
            for (const TVMFile& File : Snapshot.Files)
                Storable = Storable && UnitsOf(File.Path) <= cMaxLongTextUnits;
        if (Storable)
            Numbers.push_back(D);
        else
            FSkipped.push_back(FormatText(Lang::s_SaveAnalysisInfo[13], {Drive.Caption}));
    }
    TWriter Writer(FBuf, FCanSaveThumbnails);
    Writer.OnFlush = [this] { return FlushBuffer(); };
    Writer.OnTick = [this] { return Pump(); };
    if (!Writer.Count(Numbers.size()))
        return false;
    for (const int32_t D : Numbers) {
        // A copy: the list may change while messages are pumped between the record's parts.
        if (Drives->IsWrongNumber(D))
            return false;
        const TDriveInfo Drive = Drives->List[static_cast<size_t>(D)];
        if (!Writer.I4(D) || !Fields(Writer, Drive))
            return false;
        // Old and new number are the same when saving; the entry serves to list the drive's
        // caption in the result message.
        FDrivesAdded.push_back({D, D, false});
        if (!Pump())
            return false;
    }
    return !Writer.Failed();
}

bool TSaveAnalysisInfo::WriteFilesBlock()
{
    if (!WriteBytes(cBlockMarker, sizeof(cBlockMarker)))
        return false;
    // The count is fixed here and written before the files. Entries added while messages are
    // pumped are not saved, and if the list becomes shorter the loop fails, since the stored count
    // could no longer be met.
    const size_t Count = Files->List.size();
    TWriter Writer(FBuf, FCanSaveThumbnails);
    Writer.OnFlush = [this] { return FlushBuffer(); };
    if (!Writer.Count(Count))
        return false;
    for (size_t I = 0; I < Count; ++I) {
        if (I >= Files->List.size())
            return false;
        // A copy, so that the record being written does not depend on the list's own storage. No
        // OnTick is set for this writer; messages are pumped once per file at the end of the loop.
        const TFile File = Files->List[I];
        if (!Fields(Writer, File))
            return false;
        ++FFilesAdded;
        FFilesShown = FFilesAdded;
        SetProgress(double(I) / double(Count));
        if (!Pump())
            return false;
    }
    return !Writer.Failed();
}

// ---- Loading

bool TSaveAnalysisInfo::Load(const std::string& FileName, bool WithThumbnailsOnly)
{
    if (FBusy)
        return false;
    FBusy = true;
    bool Result = false;
    try {
        FDrivesAdded.clear();
        FMerged.clear();
        FSkipped.clear();
        FFilesAdded = 0;
        FFilesShown = 0;
        FFileName = FileName;
        // When set, ReadState refuses a file that was saved without thumbnails and reports it like
        // a file of another version.
        FWithThumbnailsOnly = WithThumbnailsOnly;
        FOperationResult = false;
        FIncorrectVersion = false;
        FCanAbort = false;
        ShowProgress(
            Lang::s_SaveAnalysisInfo[5], [this] { LoadJob(); }, [this] { FCanAbort = true; },
            [this] { return GetInfo(); });
        Result = FOperationResult;
    } catch (...) {
        Result = false;
    }
    try {
        ShowResult(true);
    } catch (...) {
    }
    FDrivesAdded.clear();
    FMerged.clear();
    // These maps hold drive numbers that are valid for one load only, so none may be left over for
    // the next.
    FNewNumbers.clear();
    FSubDriveParents.clear();
    FNumberMap.clear();
    FFilesAdded = 0;
    FFilesShown = 0;
    FBusy = false;
    return Result;
}

bool TSaveAnalysisInfo::ReadBytes(uint8_t* AData, size_t ACount)
try {
    if (ACount == 0)
        return true;
    const int64_t Count = static_cast<int64_t>(ACount);
    // The buffer is refilled when the wanted bytes are not all in it. The new block starts at
    // FFileStart, so an unread rest of the old buffer is simply read again from the file.
    if (FFileStart + Count > FBufStart + static_cast<int64_t>(FBuf.size())) {
        const int64_t Size = FFileHandle.Size();
        if (Size < 0)
            return false;
        FFileSize = Size;
        // At least the bytes asked for, normally a whole buffer, but never past the end of the
        // file. With 100 bytes left, a request for 4 reads all 100, and a request for 200 gets a
        // Want of 100 and fails.
        const int64_t Want = std::min<int64_t>(std::max<int64_t>(Count, cBufferSize), Size - FFileStart);
        if (Want < Count)
            return false;
        TBytes Block;
        if (!SetBytesLength(Block, Want) || FFileHandle.Read(FFileStart, Block.data(), Block.size()) != Want)
            return false;
        // The old buffer is replaced only after the block was read in full, so FBuf and FBufStart
        // always describe the same part of the file.
        FBuf = std::move(Block);
        FBufStart = FFileStart;
    }
    const int64_t Offset = FFileStart - FBufStart;
    if (static_cast<int64_t>(FBuf.size()) - Offset < Count)
        return false;
    std::memcpy(AData, FBuf.data() + Offset, ACount);
    FFileStart += Count;
    return true;
} catch (...) {
    return false;
}

// FFileSize is 0 until ReadBytes has filled the buffer for the first time. A check with Fits
// before any read would therefore refuse everything; ReadState reads the signature first.
int64_t TSaveAnalysisInfo::Remaining() const
{
    return std::max<int64_t>(0, FFileSize - FFileStart);
}

// Fills AState from the file and touches neither the drive list nor the file list. False can mean
// damage, another version or a stop by the user, and AState may then be partly filled.
bool TSaveAnalysisInfo::ReadState(TLoadedState& AState)
{
    TFunctionSource Source([this](uint8_t* AData, size_t ALength) { return ReadBytes(AData, ALength); },
                           [this] { return Remaining(); });
    TThumbnailBudget Budget;
    TReader Reader(Source, Budget);
    Reader.OnTick = [this] { return Pump(); };

    uint8_t Signature[sizeof(cSignature)] = {};
    if (!Reader.Raw(Signature, sizeof(Signature)) || std::memcmp(Signature, cSignature, sizeof(cSignature)) != 0)
        return false;
    uint8_t Version = 0;
    if (!Reader.I1(Version))
        return false;
    // Checked before any record is read, because the layout that follows depends on the version.
    // The flag makes the result message add its line about the version.
    if (Version != cVersion) {
        FIncorrectVersion = true;
        return false;
    }
    bool Thumbnails = false;
    if (!Reader.Bool(Thumbnails))
        return false;
    if (FWithThumbnailsOnly && !Thumbnails) {
        FIncorrectVersion = true;
        return false;
    }
    if (!Reader.Skip(cReservedSize) || !Pump())
        return false;

    uint8_t Marker[sizeof(cBlockMarker)] = {};
    if (!Reader.Raw(Marker, sizeof(Marker)) || std::memcmp(Marker, cBlockMarker, sizeof(cBlockMarker)) != 0)
        return false;
    int32_t DriveCount = 0;
    // Each drive takes its 4-byte number and at least the reset record. A count that the rest of
    // the file could not hold is refused before the loop starts.
    if (!Reader.Count(DriveCount, 4 + MinSize<TDriveInfo>()) || DriveCount > cMaxDriveRecords)
        return false;
    std::set<int32_t> OldNumbers;
    for (int32_t I = 0; I < DriveCount; ++I) {
        TLoadedDrive Loaded;
        if (!Reader.I4(Loaded.OldNumber) || !Fields(Reader, Loaded.Info) || !IsSoundDrive(Loaded.Info))
            return false;
        // Two records under one number would make the drive numbers of the file ambiguous.
        if (!OldNumbers.insert(Loaded.OldNumber).second)
            return false;
        AState.Drives.push_back(std::move(Loaded));
        if (!Pump())
            return false;
    }

    if (!Reader.Raw(Marker, sizeof(Marker)) || std::memcmp(Marker, cBlockMarker, sizeof(cBlockMarker)) != 0)
        return false;
    int32_t FileCount = 0;
    if (!Reader.Count(FileCount, cMinFileRecord))
        return false;
    for (int32_t I = 0; I < FileCount; ++I) {
        AState.Files.emplace_back();
        if (!Fields(Reader, AState.Files.back()))
            return false;
        FFilesShown = I + 1;
        // Reading fills the first half of the progress bar, merging the second. FileCount is above
        // zero inside the loop, so the division is sound.
        SetProgress(0.5 * double(I) / double(FileCount));
        if (!Pump())
            return false;
    }
    // The end marker must follow the last file directly. This catches a file whose counts and
    // contents do not agree, before anything has been merged.
    uint8_t End[sizeof(cEndMarker)] = {};
    return Reader.Raw(End, sizeof(End)) && std::memcmp(End, cEndMarker, sizeof(cEndMarker)) == 0;
}

void TSaveAnalysisInfo::LoadJob()
{
    FOperationResult = false;
    FIncorrectVersion = false;
    FCanAbort = false;
    // The merged drives' numbers follow every deletion that the merge causes (the sub-drives of a
    // replaced drive go first).
    struct TDeletionFollower
    {
        TSaveAnalysisInfo& Owner;
        TDriveEvent Saved;
        bool Installed = false;
        explicit TDeletionFollower(TSaveAnalysisInfo& AOwner) : Owner(AOwner) {}
        void Install()
        {
            // The earlier handler is kept and still called first, so other parts of the program go
            // on hearing of deletions. The installed function captures this object, which must
            // therefore stay where it is until its destructor has run.
            Saved = Drives->OnBeforeDeleted;
            Drives->OnBeforeDeleted = [this](int32_t ANumber) {
                if (Saved)
                    Saved(ANumber);
                Owner.DriveDeleted(ANumber);
            };
            Installed = true;
        }
        // Puts the earlier handler back on every way out of LoadJob, exceptions included.
        // Otherwise the drive list would call into an object that no longer exists.
        ~TDeletionFollower()
        {
            if (Installed && Drives != nullptr)
                Drives->OnBeforeDeleted = Saved;
        }
    };
    try {
        FFileStart = 0;
        FBufStart = 0;
        FFileSize = 0;
        FBuf.clear();
        if (Drives == nullptr || Files == nullptr || !FFileHandle.Open(FFileName))
            return;
        // Loaded files are added as during a full partition search, once each; the setting stays.
        PartRecAnalyseInfo.FullAnalyse = true;
        TLoadedState State;
        const bool Read = ReadState(State);
        FFileHandle.Close();
        FBuf.clear();
        FBuf.shrink_to_fit();
        // Nothing changes unless the whole file was read and found sound.
        if (!Read)
            return;
        FFilesShown = 0;
        TDeletionFollower Follower(*this);
        Follower.Install();
        bool Complete = MergeDrives(State);
        // The translation stands on the left so that it runs even when MergeDrives was stopped.
        // The drives merged up to then have had their links set to -1 and still need the real
        // numbers. The files are added only if both steps succeeded.
        Complete = TranslateNumbers(State) && Complete;
        if (Complete)
            Complete = MergeFiles(State);
        // Done after an incomplete merge as well, because the drives merged so far stay in the
        // list and the views have to show them.
        AnnounceDrives(State);
        {
            // The folders' first clusters come back as they were saved, not once more per load.
            TEngineWriteLock Lock;
            for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
                if (!FMerged[E].Gone && !Drives->IsWrongNumber(FDrivesAdded[E].NewNumber))
                    Drives->List[static_cast<size_t>(FDrivesAdded[E].NewNumber)].FileFirstClusters =
                        State.Drives[FMerged[E].Loaded].Info.FileFirstClusters;
            }
        }
        // Entries of drives deleted meanwhile are dropped. FDrivesAdded and FMerged are matched by
        // index, so FMerged is emptied as soon as the first list is compacted.
        TDrivesAdded Merged;
        for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
            if (!FMerged[E].Gone)
                Merged.push_back(FDrivesAdded[E]);
        }
        FDrivesAdded = std::move(Merged);
        FMerged.clear();
        if (!Complete)
            return;
        if (OnLoaded) {
            std::vector<int32_t> Numbers;
            for (const TDriveAdded& Entry : FDrivesAdded)
                Numbers.push_back(Entry.NewNumber);
            OnLoaded(Numbers);
        }
        FOperationResult = true;
    } catch (...) {
        FFileHandle.Close();
    }
}

// Runs before the drive is removed and brings the numbers to what they will be afterwards. With
// merged drives 2, 5 and 7, deleting 5 marks its entry as gone, turns 7 into 6 and leaves 2.
// Entries are marked and not erased, because FSubDriveParents refers to them by index.
void TSaveAnalysisInfo::DriveDeleted(int32_t ANumber)
{
    for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
        if (FMerged[E].Gone)
            continue;
        if (FDrivesAdded[E].NewNumber == ANumber)
            FMerged[E].Gone = true;
        else if (FDrivesAdded[E].NewNumber > ANumber)
            --FDrivesAdded[E].NewNumber;
    }
    // FTracked is the drive that MergeDrives is replacing at this moment; -1 tells it that the
    // drive itself has gone.
    if (FTracked == ANumber)
        FTracked = -1;
    else if (FTracked > ANumber)
        --FTracked;
    FNewNumbers.clear();
    for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
        if (!FMerged[E].Gone)
            FNewNumbers.insert(FDrivesAdded[E].NewNumber);
    }
}

// Looks for the drive of the list that a loaded record describes, by its identity and its default
// geometry, and returns -1 if there is none. Values that an analysis or the user may have changed
// since, such as the caption, are not compared.
int32_t TSaveAnalysisInfo::FindDrive(const TDriveInfo& ALoaded, int32_t AOldNumber) const
{
    auto Matches = [&ALoaded](const TDriveInfo& ADrive) {
        return ADrive.VolumeName == ALoaded.VolumeName && ADrive.Serial == ALoaded.Serial &&
               ADrive.DriveTypes == ALoaded.DriveTypes && ADrive.PartitionType == ALoaded.PartitionType &&
               ADrive.DefaultSystem == ALoaded.DefaultSystem &&
               ADrive.DefaultFirstSector == ALoaded.DefaultFirstSector &&
               ADrive.DefaultBytesPerSector == ALoaded.DefaultBytesPerSector &&
               ADrive.DefaultSectorsCount == ALoaded.DefaultSectorsCount &&
               ADrive.DefaultSectorsPerCluster == ALoaded.DefaultSectorsPerCluster;
    };
    // The old number is tried first, so among drives that look alike the one in the same place
    // wins. Numbers in FNewNumbers were already taken by this load; skipping them keeps two equal
    // records from being merged into one drive.
    if (!Drives->IsWrongNumber(AOldNumber) && FNewNumbers.count(AOldNumber) == 0 &&
        Matches(Drives->List[static_cast<size_t>(AOldNumber)]))
        return AOldNumber;
    for (int32_t I = 0; I < Drives->Count(); ++I) {
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(I)];
        if (I != AOldNumber && FNewNumbers.count(I) == 0 && Drive.IsSubDrive == ALoaded.IsSubDrive && Matches(Drive))
            return I;
    }
    return -1;
}

// Registers every image file the drive would open and returns False at the first one refused. The
// drive is then not added, and a line with its caption and the path goes to FSkipped for the
// result message.
bool TSaveAnalysisInfo::CheckImagePaths(const TDriveInfo& ADrive)
{
    // A drive that reads its own key (no array or volume manager between) opens the file its key
    // names; shorter keys are the machine's disks and volumes.
    const TDriveTypes Containers{dtXRaid, dtWSS, dtLVM, dtRaid, dtVM};
    std::vector<std::string> Paths;
    if (!ADrive.DriveTypes.Intersects(Containers) && ADrive.Drive.size() >= 4)
        Paths.push_back(ADrive.Drive);
    if (ADrive.DriveTypes.Contains(dtVM)) {
        for (const TVMSnapshot& Snapshot : ADrive.VMInfo.Snapshots)
            for (const TVMFile& File : Snapshot.Files)
                Paths.push_back(File.Path);
    }
    for (const std::string& Path : Paths) {
        if (!Drives->RegisterImagePath(Path)) {
            FSkipped.push_back(FormatText(Lang::s_SaveAnalysisInfo[14], {ADrive.Caption, Path}));
            return false;
        }
    }
    return true;
}

void TSaveAnalysisInfo::AddEntry(const TLoadedState& AState, size_t ALoaded, int32_t ANewNumber, bool AReplaced)
{
    // FDrivesAdded and FMerged grow together here and share this index. The sub-drives are noted
    // under their old numbers, so that a sub-drive later in the file can find the entry of its
    // parent. If two drives claim the same one, the first keeps it.
    const size_t Entry = FDrivesAdded.size();
    FDrivesAdded.push_back({AState.Drives[ALoaded].OldNumber, ANewNumber, AReplaced});
    FMerged.push_back({ALoaded, false});
    FNewNumbers.insert(ANewNumber);
    for (const int32_t SubDrive : AState.Drives[ALoaded].Info.SubDrives)
        FSubDriveParents.emplace(SubDrive, Entry);
}

// Each loaded drive either replaces its match in the list, is added as new, or is dropped. A stop
// by the user leaves the drives merged so far in place and returns False.
bool TSaveAnalysisInfo::MergeDrives(const TLoadedState& AState)
{
    for (size_t L = 0; L < AState.Drives.size(); ++L) {
        const TLoadedDrive& Loaded = AState.Drives[L];
        const int32_t Found = FindDrive(Loaded.Info, Loaded.OldNumber);
        if (Found >= 0) {
            if (Folders != nullptr && Folders->FolderTreeView != nullptr) {
                if (TTreeViewItem* Root = Folders->GetDriveRootItem(Found))
                    Folders->FolderTreeView->SetExpanded(Root, false);
            }
            // Deleting the sub-drives can shift the drive itself: if it is number 5 and its
            // sub-drive is number 3, it becomes 4. DriveDeleted keeps FTracked up to date
            // meanwhile, so the number has to be taken from there and not from Found.
            FTracked = Found;
            Drives->DeleteSubdrives(FTracked);
            if (FTracked >= 0)
                Files->Clear(FTracked, false);
            const int32_t N = FTracked;
            FTracked = -1;
            if (Drives->IsWrongNumber(N))
                continue;
            {
                TEngineWriteLock Lock;
                // The new record is put together in a copy under the write lock and moved over the
                // old one in one step. The number is used only after the deletions above, since
                // they may have moved the list's contents.
                TDriveInfo& Current = Drives->List[static_cast<size_t>(N)];
                TDriveInfo Merged = Loaded.Info;
                // The stored links to other drives are filled in once every drive is merged.
                ForEachMember(Merged, false, [](int32_t& ANumber) { ANumber = -1; });
                Merged.SubDrives.clear();
                // What says where the drive is now stays as the list has it.
                Merged.Drive = Current.Drive;
                Merged.DriveLetter = Current.DriveLetter;
                Merged.LVMInfo = Current.LVMInfo;
                Merged.RaidInfo.Disks = Current.RaidInfo.Disks;
                Merged.Volumes = Current.Volumes;
                Merged.ParentClusters = Current.ParentClusters;
                if (Current.DriveTypes.Contains(dtVM))
                    Merged.VMInfo = Current.VMInfo;
                Current = std::move(Merged);
            }
            AddEntry(AState, L, N, true);
        } else {
            // A sub-drive finds its parent only if the parent came earlier in the file and was
            // merged. WriteDrivesBlock stores drives by ascending number, so this holds whenever
            // the parent has the lower number.
            const auto Parent =
                Loaded.Info.IsSubDrive ? FSubDriveParents.find(Loaded.OldNumber) : FSubDriveParents.end();
            const bool ParentMerged = Parent != FSubDriveParents.end() && !FMerged[Parent->second].Gone;
            const bool Kept = Loaded.Info.DriveTypes.Intersects(TDriveTypes{dtFound, dtMounted, dtVirtual});
            if (ParentMerged || Kept) {
                TDriveInfo Added = Loaded.Info;
                // A partition found inside a drive reads where that drive reads now.
                if (ParentMerged) {
                    const int32_t Holder = FDrivesAdded[Parent->second].NewNumber;
                    if (!Drives->IsWrongNumber(Holder)) {
                        Added.Drive = Drives->List[static_cast<size_t>(Holder)].Drive;
                        Added.DriveLetter = Drives->List[static_cast<size_t>(Holder)].DriveLetter;
                    }
                }
                if (CheckImagePaths(Added)) {
                    // A new drive has no members in the list to keep, so all its links are
                    // cleared, RAID and LVM members included. Until TranslateNumbers runs they
                    // would otherwise be old numbers that point at unrelated drives.
                    ForEachMember(Added, true, [](int32_t& ANumber) { ANumber = -1; });
                    Added.SubDrives.clear();
                    Added.Volumes.clear();
                    const int32_t New = Drives->Add(Added, false);
                    if (New >= 0)
                        AddEntry(AState, L, New, false);
                }
            }
            // Any other drive (a disk, volume or array that is not here now) is dropped with its
            // files.
        }
        if (!Pump())
            return false;
    }
    return true;
}

bool TSaveAnalysisInfo::TranslateNumbers(const TLoadedState& AState)
try {
    FNumberMap.clear();
    // Maps the numbers used in the file to those of the list. TranslateNumbers uses it for links
    // between drives and MergeFiles for the inner drive of a file.
    for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
        if (!FMerged[E].Gone)
            FNumberMap.emplace(FDrivesAdded[E].OldNumber, FDrivesAdded[E].NewNumber);
    }
    TEngineWriteLock Lock;
    // A replaced drive keeps the list's members in the order of its stored ones: the stored
    // numbers of members that were not in the file follow from the pairs.
    for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
        if (FMerged[E].Gone || !FDrivesAdded[E].Replaced || Drives->IsWrongNumber(FDrivesAdded[E].NewNumber))
            continue;
        const TDriveInfo& Stored = AState.Drives[FMerged[E].Loaded].Info;
        const TDriveInfo& Current = Drives->List[static_cast<size_t>(FDrivesAdded[E].NewNumber)];
        std::vector<int32_t> StoredKept;
        std::vector<int32_t> CurrentKept;
        auto Kept = [](const TDriveInfo& ADrive, std::vector<int32_t>& AResult) {
            for (const TRaidDisk& Disk : ADrive.RaidInfo.Disks)
                AResult.push_back(Disk.DriveNumber);
            for (const TLVMSegment& Segment : ADrive.LVMInfo.Segments) {
                AResult.push_back(Segment.Stripe.DriveNumber);
                for (const TRaidDisk& Disk : Segment.Raid.Disks)
                    AResult.push_back(Disk.DriveNumber);
                AResult.push_back(Segment.Thin.DriveNumber);
            }
        };
        Kept(Stored, StoredKept);
        Kept(Current, CurrentKept);
        // Pairing by position makes sense only if both lists have the same shape. If they differ,
        // nothing is learned from this drive.
        if (StoredKept.size() != CurrentKept.size() ||
            Stored.LVMInfo.Segments.size() != Current.LVMInfo.Segments.size())
            continue;
        // If the file had members {3, 4} and the list now has {1, 2}, old 3 becomes 1 and old 4
        // becomes 2. A pair already in the map is not replaced, so the numbers of drives really
        // merged take precedence over these inferred ones.
        for (size_t I = 0; I < StoredKept.size(); ++I) {
            if (StoredKept[I] >= 0 && CurrentKept[I] >= 0)
                FNumberMap.emplace(StoredKept[I], CurrentKept[I]);
        }
    }
    // -1 for a number with no counterpart in the list, so an unknown member turns into no member
    // and not into a wrong one.
    auto Translate = [this](int32_t AOld) {
        const auto Found = FNumberMap.find(AOld);
        return Found == FNumberMap.end() ? -1 : Found->second;
    };
    for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
        const int32_t N = FDrivesAdded[E].NewNumber;
        if (FMerged[E].Gone || Drives->IsWrongNumber(N))
            continue;
        // For a replaced drive the RAID and LVM members are the list's own numbers already, and
        // translating them again would corrupt them. An added drive takes all its members from the
        // file.
        const bool WithKept = !FDrivesAdded[E].Replaced;
        const TDriveInfo& Stored = AState.Drives[FMerged[E].Loaded].Info;
        TDriveInfo& Current = Drives->List[static_cast<size_t>(N)];
        std::vector<int32_t> StoredMembers;
        std::vector<int32_t*> CurrentMembers;
        ForEachMember(Stored, WithKept, [&](const int32_t& ANumber) { StoredMembers.push_back(ANumber); });
        ForEachMember(Current, WithKept, [&](int32_t& ANumber) { CurrentMembers.push_back(&ANumber); });
        // Both walks visit the members in the same order, so equal positions belong together. The
        // collected pointers lead into the live record, whose arrays are not resized before they
        // are used.
        if (StoredMembers.size() == CurrentMembers.size()) {
            for (size_t I = 0; I < StoredMembers.size(); ++I)
                *CurrentMembers[I] = Translate(StoredMembers[I]);
        }
        // Lists of drives keep only the drives that are here, each once, never the drive itself.
        auto TranslateList = [&](const std::vector<int32_t>& AStored, std::vector<int32_t>& AResult) {
            for (const int32_t Old : AStored) {
                const int32_t New = Translate(Old);
                if (New >= 0 && New != N && std::find(AResult.begin(), AResult.end(), New) == AResult.end())
                    AResult.push_back(New);
            }
        };
        // The sub-drives are built anew, but the volumes are appended to what is there: a replaced
        // drive kept the list's volumes, while those of an added drive were cleared on merging.
        Current.SubDrives.clear();
        TranslateList(Stored.SubDrives, Current.SubDrives);
        TranslateList(Stored.Volumes, Current.Volumes);
    }

    // No drive may end up reading itself through its members, or holding itself among its
    // sub-drives and volumes, however many drives lie between.
    // Merged drives by number: True for those that replaced a drive of the list.
    std::map<int32_t, bool> Merged;
    for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
        if (!FMerged[E].Gone)
            Merged.emplace(FDrivesAdded[E].NewNumber, FDrivesAdded[E].Replaced);
    }
    // Two graphs, because a drive may hold a volume that in turn reads that drive. Joined in one
    // graph the pair would look like a cycle, though neither reading nor holding goes in a circle.
    std::vector<std::vector<TDriveLink>> Reads(static_cast<size_t>(Drives->Count()));
    std::vector<std::vector<TDriveLink>> Holds(static_cast<size_t>(Drives->Count()));
    for (int32_t D = 0; D < Drives->Count(); ++D) {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(D)];
        const auto Entry = Merged.find(D);
        const bool IsMerged = Entry != Merged.end();
        const bool Replaced = IsMerged && Entry->second;
        // The addresses of the members that came from the file. In a replaced drive the RAID and
        // LVM members are not among them, so the cut leaves those links alone.
        std::set<const int32_t*> LoadedMembers;
        if (IsMerged)
            ForEachMember(Drive, !Replaced, [&](int32_t& ANumber) { LoadedMembers.insert(&ANumber); });
        ForEachMember(Drive, true, [&](int32_t& ANumber) {
            Reads[static_cast<size_t>(D)].push_back({ANumber, &ANumber, LoadedMembers.count(&ANumber) != 0});
        });
        for (int32_t& SubDrive : Drive.SubDrives)
            Holds[static_cast<size_t>(D)].push_back({SubDrive, &SubDrive, IsMerged});
        for (int32_t& Volume : Drive.Volumes)
            Holds[static_cast<size_t>(D)].push_back({Volume, &Volume, IsMerged});
    }
    CutLoadedCycles(Reads);
    CutLoadedCycles(Holds);
    // The cut only sets numbers to -1, and here these are taken out of the lists. This must come
    // after both cuts, since erasing moves the numbers that the links point at.
    for (TDriveInfo& Drive : Drives->List) {
        Drive.SubDrives.erase(std::remove(Drive.SubDrives.begin(), Drive.SubDrives.end(), -1), Drive.SubDrives.end());
        Drive.Volumes.erase(std::remove(Drive.Volumes.begin(), Drive.Volumes.end(), -1), Drive.Volumes.end());
    }
    return true;
} catch (...) {
    // The loaded drives may still name members and volumes by their numbers in the file.
    return false;
}

bool TSaveAnalysisInfo::MergeFiles(TLoadedState& AState)
{
    // Only drives really merged may own files. FNumberMap would be too wide here, as it also holds
    // members inferred by position, whose files must stay as they are.
    std::unordered_map<int32_t, int32_t> Owners;
    for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
        if (!FMerged[E].Gone)
            Owners.emplace(FDrivesAdded[E].OldNumber, FDrivesAdded[E].NewNumber);
    }
    // The list's own search for equal entries looks through all files of a parent for each new
    // one; the loaded files are matched through an index of their own instead.
    struct TRestore
    {
        // Restores the setting made in LoadJob on every way out, including a stop by the user and
        // an exception.
        ~TRestore() { PartRecAnalyseInfo.FullAnalyse = true; }
    } Restore;
    PartRecAnalyseInfo.FullAnalyse = false;
    TAddedFiles Added;
    const size_t Count = AState.Files.size();
    for (size_t I = 0; I < Count; ++I) {
        // Each file is moved out and removed from the front, so the memory of the loaded state
        // shrinks while the list grows. The total was taken beforehand for the progress.
        TFile File = std::move(AState.Files.front());
        AState.Files.pop_front();
        TFileInfo& Info = File.FileInfo;
        const auto Owner = Owners.find(Info.aDriveNumber);
        // The root folders are the list's own; files of drives that were not merged go.
        if (!Files->IsRootDir(File) && Owner != Owners.end()) {
            // Changed before the search, because the index and the entries of the list use the new
            // numbers. An inner drive without a counterpart becomes -1, but the file is still
            // added.
            Info.aDriveNumber = Owner->second;
            if (Info.InnerDriveNumber >= 0) {
                const auto Inner = FNumberMap.find(Info.InnerDriveNumber);
                Info.InnerDriveNumber = Inner == FNumberMap.end() ? -1 : Inner->second;
            }
            // An equal entry added earlier in this load is used again; a new one is added and then
            // indexed. If Files->Add returns a negative number, the file is not counted and the
            // loop goes on.
            int32_t K = Added.Find(File);
            if (K < 0) {
                K = Files->Add(Info, File.ParentCluster, true);
                if (K >= 0) {
                    Added.Insert(File, K);
                    TFileInfo& Listed = Files->List[static_cast<size_t>(K)].FileInfo;
                    if (Listed.DefaultSize != Info.DefaultSize) {
                        TEngineWriteLock Lock;
                        Listed.DefaultSize = Info.DefaultSize;
                    }
                }
            }
            if (K >= 0) {
                // A drive's folder of the signature search gets its placeholder, so that it can
                // be opened.
                if (Files->IsDeepAnalyse(K) && !Drives->IsWrongNumber(Info.aDriveNumber) &&
                    Drives->List[static_cast<size_t>(Info.aDriveNumber)].FullAnalysed == aiNone && Folders != nullptr &&
                    !Folders->List.empty() && Folders->List.back().Id == K)
                    Folders->AddNil(Folders->List.back().Item);
                // Counts every file that found its place, including those that met an equal entry,
                // so the number shown can be higher than the number of new entries.
                ++FFilesAdded;
                FFilesShown = FFilesAdded;
            }
        }
        SetProgress(0.5 + 0.5 * double(I) / double(Count));
        if (!Pump())
            return false;
    }
    SetProgress(1);
    return true;
}

void TSaveAnalysisInfo::AnnounceDrives(const TLoadedState& AState)
{
    (void)AState;
    // The handlers called here may delete drives. DriveDeleted then marks entries as gone but
    // keeps their positions, so the loop can go on safely by index.
    for (size_t E = 0; E < FDrivesAdded.size(); ++E) {
        if (FMerged[E].Gone)
            continue;
        try {
            // Only new drives are announced; a replaced one is known to the views already and just
            // gets its folder nodes filled again. The entry is checked once more afterwards,
            // because the handler may have removed the drive.
            if (!FDrivesAdded[E].Replaced && Drives->OnAdded)
                Drives->OnAdded(FDrivesAdded[E].NewNumber);
            if (!FMerged[E].Gone && Folders != nullptr)
                Folders->FillDriveNodes(Folders->GetDriveRootItem(FDrivesAdded[E].NewNumber));
        } catch (...) {
            // The drive stands in the list; only the views were not told of it.
        }
        // Messages are processed without asking for a stop: every merged drive gets announced,
        // even after the user cancelled.
        ProcessMessages(false);
    }
}

// ---- The result message

void TSaveAnalysisInfo::ShowResult(bool ALoad)
{
    std::string Text;
    int32_t DialogType = cDialogWarning;
    // Success with at least one drive comes first, so a stop requested after the work was done
    // still gives the confirmation. In the other cases a stop by the user ends without a message,
    // and anything else is shown as a warning.
    if (FOperationResult && !FDrivesAdded.empty()) {
        Text = ALoad ? Lang::s_SaveAnalysisInfo[8] + "\r\n" + Lang::s_SaveAnalysisInfo[9] : Lang::s_SaveAnalysisInfo[6];
        Text += "\r\n";
        for (const TDriveAdded& Entry : FDrivesAdded) {
            Text += "\r\n";
            if (Drives != nullptr && !Drives->IsWrongNumber(Entry.NewNumber))
                Text += Drives->List[static_cast<size_t>(Entry.NewNumber)].Caption;
        }
        DialogType = cDialogConfirmation;
    } else if (FCanAbort) {
        // The user stopped the job: nothing to say.
        return;
    } else if (ALoad) {
        Text = Lang::s_SaveAnalysisInfo[10];
        if (FIncorrectVersion)
            Text += "\r\n" + Lang::s_SaveAnalysisInfo[11];
    } else {
        Text = Lang::s_SaveAnalysisInfo[7];
    }
    // The drives that were left out are listed under a success as well as under a failure, each
    // with its own line.
    if (!FSkipped.empty()) {
        Text += "\r\n";
        for (const std::string& Line : FSkipped)
            Text += "\r\n" + Line;
    }
    ShowEngineMessage(Text, DialogType, cButtonsOK);
}

// ---- The proposed name

std::string TSaveAnalysisInfo::GetDefaultFileName(const std::string& FileExt) const
try {
    return GetDefaultFileName(FileExt, ToLocalTime(UnixTimeToDateTime(static_cast<double>(std::time(nullptr)))));
} catch (...) {
    return {};
}

std::string TSaveAnalysisInfo::GetDefaultFileName(const std::string& FileExt, TDateTime AToday) const
try {
    // A date written with slashes would otherwise turn parts of the name into folders.
    const std::string Date = ReplaceWrongSymbols(DateTimeToCaption(AToday, "ddddd"), '_');
    return FormatText("%s (%s).%s", {std::string(cProductName), Date, FileExt});
} catch (...) {
    return {};
}
