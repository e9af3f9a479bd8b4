// Machine description files: size-capped XML loading and date-time forms.
#include "e_uVMXML.h"

#include "e_uVM.h"
#include "uFunctions.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

namespace {

// Reads ACount digits at APos of AText into AValue.
bool ReadDigits(const std::string& AText, size_t& APos, size_t ACount, int32_t& AValue)
{
    // A field that runs past the end of the text fails before a character is read. APos stays
    // where it was on every failure, while AValue may already hold the digits read so far.
    if (APos + ACount > AText.size())
        return false;
    AValue = 0;
    for (size_t I = 0; I < ACount; ++I) {
        const char C = AText[APos + I];
        // The cast matters for bytes above 0x7F, since isdigit is undefined for the negative
        // values a signed char would give.
        if (!std::isdigit(static_cast<unsigned char>(C)))
            return false;
        AValue = AValue * 10 + (C - '0');
    }
    APos += ACount;
    return true;
}

bool Expect(const std::string& AText, size_t& APos, char AChar)
{
    if (APos >= AText.size() || AText[APos] != AChar)
        return false;
    ++APos;
    return true;
}

// Lower bounds for the time fields are not tested because ReadDigits can only produce values from
// 0 up. A leap second, written as 60, is refused.
bool ValidDateTime(int32_t AYear, int32_t AMonth, int32_t ADay, int32_t AHour, int32_t AMinute, int32_t ASecond)
{
    // February has 29 here, and the last line takes that day back outside leap years: 2000-02-29
    // passes, 1900-02-29 does not.
    static const int32_t cDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (AYear < 1 || AMonth < 1 || AMonth > 12 || ADay < 1 || ADay > cDays[AMonth - 1] || AHour > 23 || AMinute > 59 ||
        ASecond > 59)
        return false;
    const bool Leap = (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0;
    return !(AMonth == 2 && ADay == 29 && !Leap);
}

} // namespace

bool LoadVMXMLFile(const std::string& APath, pugi::xml_document& ADocument)
try {
    // Emptied first, so that a refused file cannot leave the tree of an earlier load behind.
    ADocument.reset();
    struct stat Status
    {};
    if (VM == nullptr || stat(APath.c_str(), &Status) != 0 || !S_ISREG(Status.st_mode) || Status.st_size <= 0 ||
        Status.st_size > cMaxVMXMLBytes)
        return false;
    const TBytes Data = VM->LoadHostFile(APath, cMaxVMXMLBytes);
    if (Data.empty() || static_cast<int64_t>(Data.size()) > cMaxVMXMLBytes)
        return false;
    // The default parse reads no document type declaration; entities other than the five built-in
    // ones stay unexpanded.
    const pugi::xml_parse_result Result =
        ADocument.load_buffer(Data.data(), Data.size(), pugi::parse_default, pugi::encoding_auto);
    // The parse result converts to true only for a complete parse. After an error the document may
    // hold part of a tree, so callers go by the return value.
    return static_cast<bool>(Result);
} catch (...) {
    ADocument.reset();
    return false;
}

bool XMLSchemaToLocalTime(const std::string& AText, TDateTime& AResult)
try {
    const std::string Text = TrimText(AText);
    size_t Pos = 0;
    int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    if (!ReadDigits(Text, Pos, 4, Year) || !Expect(Text, Pos, '-') || !ReadDigits(Text, Pos, 2, Month) ||
        !Expect(Text, Pos, '-') || !ReadDigits(Text, Pos, 2, Day))
        return false;
    int32_t Millisecond = 0;
    // The time is optional: a bare date means midnight, and a zone may follow the date directly.
    if (Pos < Text.size() && Text[Pos] == 'T') {
        ++Pos;
        if (!ReadDigits(Text, Pos, 2, Hour) || !Expect(Text, Pos, ':') || !ReadDigits(Text, Pos, 2, Minute) ||
            !Expect(Text, Pos, ':') || !ReadDigits(Text, Pos, 2, Second))
            return false;
        if (Pos < Text.size() && Text[Pos] == '.') {
            ++Pos;
            // Each digit is worth a tenth of the one before: ".5" gives 500 and ".1234" gives 123,
            // since Scale is 0 from the fourth digit on.
            int32_t Scale = 100;
            const size_t Start = Pos;
            while (Pos < Text.size() && std::isdigit(static_cast<unsigned char>(Text[Pos]))) {
                Millisecond += (Text[Pos] - '0') * Scale;
                Scale /= 10;
                ++Pos;
            }
            if (Pos == Start)
                return false;
        }
    }
    if (!ValidDateTime(Year, Month, Day, Hour, Minute, Second))
        return false;
    TDateTime Value = EncodeDateTime(Year, Month, Day, Hour, Minute, Second, Millisecond);
    if (Pos == Text.size()) {
        AResult = Value;
        return true;
    }
    int32_t OffsetMinutes = 0;
    if (Text[Pos] == 'Z') {
        ++Pos;
    } else if (Text[Pos] == '+' || Text[Pos] == '-') {
        const int32_t Sign = Text[Pos] == '-' ? -1 : 1;
        ++Pos;
        int32_t ZoneHour = 0, ZoneMinute = 0;
        if (!ReadDigits(Text, Pos, 2, ZoneHour) || !Expect(Text, Pos, ':') || !ReadDigits(Text, Pos, 2, ZoneMinute) ||
            ZoneHour > 14 || ZoneMinute > 59)
            return false;
        // "+02:00" gives 120 and "-05:30" gives -330.
        OffsetMinutes = Sign * (ZoneHour * 60 + ZoneMinute);
    }
    // Catches text after the zone, and also an unknown zone character, because neither branch
    // above moves Pos past it.
    if (Pos != Text.size())
        return false;
    // A TDateTime counts days of 1440 minutes. Subtracting the offset leads to UTC: 14:05 at
    // "+02:00" becomes 12:05, which is then turned into local time.
    Value -= OffsetMinutes / 1440.0;
    AResult = ToLocalTime(Value);
    return true;
} catch (...) {
    return false;
}

bool FixedFormToDateTime(const std::string& AText, TDateTime& AResult)
try {
    const std::string Text = TrimText(AText);
    size_t Pos = 0;
    int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    // The final comparison makes the form exact: a fraction or a zone after the seconds is
    // refused.
    if (!ReadDigits(Text, Pos, 4, Year) || !Expect(Text, Pos, '-') || !ReadDigits(Text, Pos, 2, Month) ||
        !Expect(Text, Pos, '-') || !ReadDigits(Text, Pos, 2, Day) || !Expect(Text, Pos, ' ') ||
        !ReadDigits(Text, Pos, 2, Hour) || !Expect(Text, Pos, ':') || !ReadDigits(Text, Pos, 2, Minute) ||
        !Expect(Text, Pos, ':') || !ReadDigits(Text, Pos, 2, Second) || Pos != Text.size())
        return false;
    if (!ValidDateTime(Year, Month, Day, Hour, Minute, Second))
        return false;
    AResult = EncodeDateTime(Year, Month, Day, Hour, Minute, Second);
    return true;
} catch (...) {
    return false;
}

std::string VMXMLChildText(const pugi::xml_node& ANode, const char* AName)
{
    const pugi::xml_node Child = ANode.child(AName);
    // An empty element and a missing one both give an empty string, so a caller cannot tell them
    // apart here.
    return Child ? std::string(Child.child_value()) : std::string();
}
