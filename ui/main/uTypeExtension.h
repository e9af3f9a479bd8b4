// The part of a file name that the file-type lookup reads, for lists that look each type up once.
#pragma once

#include <string>
#include <string_view>

// The extension part of a name as GetFileTypeName takes it: from the last dot after the last
// slash, empty when there is none.
inline std::string_view TypeExtensionOf(const std::string& AName)
{
    const size_t Dot = AName.rfind('.');
    if (Dot == std::string::npos)
        return {};
    const size_t Slash = AName.rfind('/');
    if (Slash != std::string::npos && Slash > Dot)
        return {};
    return std::string_view(AName).substr(Dot);
}
