// Name-value tables: free-form text pairs carried by 1NVT chunks before the data frames. A file
// holds a list of tables; lookups and stores address the current one.
//
// Text of a table: one pair per line, "name\tvalue\n". The brace form (types files, and 1NVT
// frames without matrices) puts the lines between "{" and "}", in a types file each ended by ";".
#pragma once

#include <cstddef>
#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifHash.h"

namespace sdif {

struct SdifFile;
struct SdifList;
struct SdifString;

constexpr std::uint32_t SdifNameValueBuckets = 31;

struct SdifNameValue {
    char* Name;   // owned
    char* Value;  // owned
};

struct SdifNameValueTable {
    HashTable* NVHT;         // text keys, owns its SdifNameValue*
    std::uint32_t NumTable;  // 1-based position in its list
    std::int32_t StreamID;   // of the 1NVT frame that carries the table when written
};

struct SdifNameValuesL {
    SdifList* NVTList;            // SdifNameValueTable*, in creation order, owned
    SdifNameValueTable* CurrNVT;  // null when there is none
    std::uint32_t HashSize;       // buckets of new tables
};

SdifNameValuesL* SdifNewNameValuesList(std::uint32_t buckets);
void SdifFreeNameValuesList(SdifNameValuesL* list);
// A new empty table, numbered after the others, which becomes the current one. Null after
// reporting an allocation error.
SdifNameValueTable* SdifNameValuesLAppendTable(SdifNameValuesL* list, std::int32_t streamID);
// The table of that number becomes current. A number beyond the tables is error 23 and leaves no
// current table; a number no table has (0) leaves the current table as it is.
SdifNameValueTable* SdifNameValuesLSetCurrNVT(SdifNameValuesL* list, std::uint32_t number);
SdifNameValue* SdifNameValuesLLookup(SdifNameValuesL* list, const char* name);
// Stores copies; a name already present keeps its pair (the result is then the present one).
SdifNameValue* SdifNameValuesLStore(SdifNameValuesL* list, const char* name, const char* value);
SdifNameValue* SdifNameValueTableStore(SdifNameValueTable* table, const char* name, const char* value);
SdifNameValue* SdifNameValueTableLookup(SdifNameValueTable* table, const char* name);
bool SdifNameValuesLHasEntries(SdifNameValuesL* list);

// Pairs of a NUL-terminated text into the current table, in place (each TAB and LF becomes a NUL).
// The parse ends at a line without TAB or a pair without its LF. A name already present is
// error 5 and keeps its value.
void SdifParseNameValueText(SdifFile* file, char* text);
// One line of the brace form from the stream of the selector ('t' types text: a final ";" ends
// the value; 's' binary stream: the line as read). Returns '}' for a closing line or the end of
// the input, else '\n'. Adds the characters consumed to the counter.
int SdifReadNameValueLine(SdifFile* file, char selector, std::size_t* counter);
// The body of a 1NVT frame whose header has been read, into the current table; the bytes consumed.
std::size_t SdifReadNameValueChunk(SdifFile* file);
// The brace form of a 1NVT chunk of a types file, into the current table; the characters consumed.
std::size_t SdifScanNameValueChunk(SdifFile* file);
// "name\tvalue\n" for every pair of the current table, in table order.
void SdifAppendNameValueText(SdifFile* file, SdifString* text);

}  // namespace sdif
