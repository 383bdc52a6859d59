// The reading of one line of a Unix long listing: pure functions over text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Cuts text into fields: characters with codes 1 to 32 and the delimiter
// separate fields; a field that begins with a double quote runs to the next
// undoubled double quote ("" inside stands for one). A NUL ends the text.
std::vector<std::string> splitFields(const std::string& text, char delimiter);

// 1 to 12 for "Jan" to "Dec" (exact letter case), 0 for anything else.
int monthNumberOf(const std::string& name);

// The date text of a listing line's fields 5 to 7: month number, "/", day,
// "/", then the current year and a blank when field 7 is a time of day, then
// field 7. Raises EListError for a missing field.
std::string listingDateText(const std::vector<std::string>& fields, int currentYear);

// The size field: a decimal number in the signed 64-bit range, else 0.
int64_t listingSize(const std::string& field);

// The field at index, or EListError "List index out of bounds (index)".
const std::string& fieldAt(const std::vector<std::string>& fields, size_t index);
