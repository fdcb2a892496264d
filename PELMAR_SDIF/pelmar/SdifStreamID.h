// Stream IDs: for each numeric stream ID of a file, a source and a tree-way text, carried by the
// 1IDS chunk. One entry per line of its text: " <number> <source>:<tree-way>;".
#pragma once

#include <cstddef>
#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifHash.h"

namespace sdif {

struct SdifFile;
struct SdifString;

struct SdifStreamID {
    std::uint32_t NumID;
    char* Source;   // owned
    char* TreeWay;  // owned
};

struct SdifStreamIDTable {
    HashTable* SIDHT;  // integer keys; one bucket, so that entries run in ascending order
    std::uint32_t HashSize;
};

SdifStreamIDTable* SdifNewStreamIDTable(std::uint32_t buckets);
void SdifFreeStreamIDTable(SdifStreamIDTable* table);
// Stores copies; a number already present keeps its entry (the result is then the present one).
SdifStreamID* SdifStreamIDTableAdd(SdifStreamIDTable* table, std::uint32_t number, const char* source,
                                   const char* treeWay);
SdifStreamID* SdifStreamIDTableFind(SdifStreamIDTable* table, std::uint32_t number);
std::uint32_t SdifStreamIDTableSize(SdifStreamIDTable* table);

// One entry from the stream of the selector; returns the character that ended it ('}' ends a
// chunk, 4 the input) and adds the characters consumed to the counter.
int SdifReadStreamIDEntry(SdifFile* file, char selector, std::size_t* counter);
int SdifParseStreamIDEntry(SdifFile* file, SdifString* text);
// The brace form of a 1IDS chunk; the characters consumed.
std::size_t SdifReadStreamIDChunk(SdifFile* file, char selector);
// The entries of a 1IDS text matrix. Returns 0 (the matrix bytes are counted by its reader).
std::size_t SdifParseStreamIDText(SdifFile* file, SdifString* text);
// " <number> <source>:<tree-way>;\n" for every entry, in ascending number order.
void SdifAppendStreamIDText(SdifFile* file, SdifString* text);

}  // namespace sdif
