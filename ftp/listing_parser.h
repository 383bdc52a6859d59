// The reading of one line of a Unix long listing: pure functions over text,
// and the step of the sync pass that applies one to a file's record.
#pragma once

#include "platform/system/clock.h"
#include "platform/system/locale_format.h"
#include "report/run_log.h"
#include "tree/file_info.h"

#include <cstdint>
#include <string>
#include <vector>

// Cuts text into fields: characters with codes 1 to 32 and the delimiter
// separate fields; a field that begins with a double quote runs to the next
// undoubled double quote ("" inside stands for one). A NUL ends the text.
std::vector<std::string> splitLine(const std::string& text, char delimiter);

// 1 to 12 for "Jan" to "Dec" (exact letter case), 0 for anything else.
int monthNumber(const std::string& name);

// The date text of a listing line's fields 5 to 7: month number, "/", day,
// "/", then the current year and a blank when field 7 is a time of day, then
// field 7. Raises EListError for a missing field.
std::string listingDateText(const std::vector<std::string>& fields, int currentYear);

// The size field: a decimal number in the signed 64-bit range, else 0.
int64_t listingSize(const std::string& field);

// The field at index, or EListError "List index out of bounds (index)".
const std::string& fieldAt(const std::vector<std::string>& fields, size_t index);

// What a listing line says of its file.
struct ListingFacts {
    PackedFileTime time = 0;  // 0 for a moment outside the packed stamp's years
    int64_t size = 0;
};

// Reads the date (fields 5 to 7, built month first and read in the order of
// forms, with "/" between the date numbers) and the size (field 4) of a line.
// Raises EListError for a missing field and EConvertError for a date that
// cannot be read.
ListingFacts parseListingLine(const std::string& line, int currentYear, const LocaleFormats& forms);

// The parser as the sync pass runs it: the line is logged at level 9, the
// process-wide date separator is set to "/" (and stays so, as the date
// formatting of the rest of the run expects), and the facts are stored in
// entry, time before size. On a failure nothing is stored.
void applyListingLine(const std::string& line, TFileInfo& entry, int currentYear, RunLog& log);
