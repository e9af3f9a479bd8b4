// The natural order's byte keys written into a buffer the caller keeps, so that the keys of many
// names share one allocation (NaturalSortKey in uFunctions.h gives one key as its own string).
#pragma once

#include <string>
#include <string_view>

// Appends NaturalSortKey of the name to AKey; False, with AKey as it was, when it cannot be made.
bool AppendNaturalSortKey(std::string_view AName, std::string& AKey);
