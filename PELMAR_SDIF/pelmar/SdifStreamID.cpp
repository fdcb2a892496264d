/*
 * Reads, stores and writes the entries that give a numeric stream ID its source and tree-way
 * texts. The chunk reader, the text-matrix parser and the two single-entry functions all go
 * through read_entry, which differs only in whether its input is a stream or a string. A complete
 * entry goes into the file's hash table through SdifStreamIDTableAdd, which owns copies of both
 * texts. SdifAppendStreamIDText walks the same table and writes text that read_entry can take in
 * again.
 */
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFGet.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"
#include "PELMAR_SDIF/pelmar/SdifTest.h"

namespace sdif {

namespace {

// A number or a source ends at white space or at one of these.
constexpr const char* kEntryDelimiters = " \t\n\v\f\r{},;:";

// Serves both as the hash table's release function and as the deleter of a half-built entry in
// SdifStreamIDTableAdd. In the second case a text may still be null, which SdifTextRelease would
// report as an error, hence the two tests. The record itself goes last, when owned leaves scope.
void free_stream_id(void* data) {
    auto* id = static_cast<SdifStreamID*>(data);
    if (id == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "StreamID free");
        return;
    }
    std::unique_ptr<SdifStreamID, SdifFreeDeleter> owned(id);
    if (id->Source != nullptr) SdifTextRelease(id->Source);
    if (id->TreeWay != nullptr) SdifTextRelease(id->TreeWay);
}

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The leading digits of the token, an optional sign allowed; 0 without digits.
std::uint32_t leading_number(const char* token) {
    bool negative = false;
    if (*token == '+' || *token == '-') negative = *token++ == '-';
    std::uint32_t value = 0;
    // Unsigned arithmetic wraps modulo 2 to the 32nd, so "-1" becomes 4294967295, while "12ab"
    // stops at the letter and gives 12.
    for (; *token >= '0' && *token <= '9'; ++token) value = value * 10 + std::uint32_t(*token - '0');
    return negative ? 0u - value : value;
}

// Up to the next ";", which must be there.
void skip_entry(SdifFile* file, SdifTextInput& in) {
    const int c = in.SkipTo(";");
    SdifCheckCharRead(file, c, ';', "", false, "end of Stream ID skiped missing");
}

// For " 3 src:a/b;" the number scan yields "3" and stops at the space, the source scan yields
// "src" and stops at the colon, and the tree-way scan yields "a/b" and stops at the semicolon,
// which is returned. A malformed or repeated entry is reported and skipped up to its semicolon, so
// that the next call starts on a fresh entry.
int read_entry(SdifFile* file, SdifTextInput& in) {
    char number[SdifTokenBufferSize];
    in.SkipSpace();
    const int c = in.ScanUpTo(number, sizeof number, kEntryDelimiters);
    if (c == SdifTextEndOfFile) return c;
    // A closing brace with no number before it ends the brace form of a chunk. Text from a matrix
    // has no closing brace, so there the same character falls through to the syntax error below.
    if (in.Stream != nullptr && c == '}' && number[0] == '\0') return c;
    if (is_space(c)) {
        const std::uint32_t id = leading_number(number);
        if (SdifStreamIDTableFind(file->StreamIDsTable, id) != nullptr) {
            char text[1024];
            std::snprintf(text, sizeof text, "StreamID : %u ", id);
            SDIF_REPORT(file, SDIF_ERR_REDEFINED, text);
        } else {
            char source[SdifTokenBufferSize];
            in.SkipSpace();
            const int s = in.ScanUpTo(source, sizeof source, kEntryDelimiters);
            if (SdifCheckCharRead(file, s, ':', source, false, "Stream ID Source")) {
                char treeWay[SdifTokenBufferSize];
                // Only a semicolon ends the tree-way text, so it may hold spaces, colons and
                // braces, which would end a source.
                const int t = in.ScanUpTo(treeWay, sizeof treeWay, ";");
                if (SdifCheckCharRead(file, t, ';', treeWay, false, "end of Stream ID TreeWay")) {
                    SdifStreamIDTableAdd(file->StreamIDsTable, id, source, treeWay);
                }
                return t;
            }
            // If the scan already stopped at the semicolon, the entry is over; skipping again
            // would swallow the following one.
            if (s != ';') skip_entry(file, in);
            return s;
        }
    } else {
        char text[SdifTokenBufferSize + 64];
        std::snprintf(text, sizeof text, "Wait a space_char after NumId '%s', read char: (%d) '%c'", number, c, c);
        SDIF_REPORT(file, SDIF_ERR_SYNTAX, text);
    }
    // Reached after a repeated number or a missing space. For a repeated number c is the space
    // behind it, so the source and tree-way still have to be skipped.
    if (c != ';') skip_entry(file, in);
    return c;
}

}  // namespace

SdifStreamIDTable* SdifNewStreamIDTable(std::uint32_t buckets) {
    std::unique_ptr<SdifStreamIDTable, SdifFreeDeleter> table(SdifNew<SdifStreamIDTable>());
    if (!table) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "StreamIDTable allocation");
        return nullptr;
    }
    table->SIDHT = HashTableCreate(buckets, eHashInt4, free_stream_id);
    if (table->SIDHT == nullptr) return nullptr;
    table->HashSize = buckets;
    return table.release();
}

void SdifFreeStreamIDTable(SdifStreamIDTable* table) {
    if (table == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "StreamIDTable free");
        return;
    }
    std::unique_ptr<SdifStreamIDTable, SdifFreeDeleter> owned(table);
    if (table->SIDHT != nullptr) HashTableFree(table->SIDHT);
}

SdifStreamID* SdifStreamIDTableAdd(SdifStreamIDTable* table, std::uint32_t number, const char* source,
                                   const char* treeWay) {
    if (table == nullptr) return nullptr;
    if (SdifStreamID* present = SdifStreamIDTableFind(table, number)) return present;
    // Until the final release the new record belongs to this pointer, so each early return below
    // also frees whatever texts were already copied.
    std::unique_ptr<SdifStreamID, void (*)(void*)> id(SdifNew<SdifStreamID>(), free_stream_id);
    if (!id) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "StreamID allocation");
        return nullptr;
    }
    id->NumID = number;
    id->Source = SdifTextDuplicate(source ? source : "", static_cast<std::uint32_t>(std::strlen(source ? source : "")));
    id->TreeWay =
        SdifTextDuplicate(treeWay ? treeWay : "", static_cast<std::uint32_t>(std::strlen(treeWay ? treeWay : "")));
    if (id->Source == nullptr || id->TreeWay == nullptr) return nullptr;
    HashTablePutInt(table->SIDHT, number, id.get());
    // The insertion's outcome is checked by looking the number up again. If the table does not
    // hold this very record, it is still owned here and gets freed.
    if (SdifStreamIDTableFind(table, number) != id.get()) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "StreamID allocation");
        return nullptr;
    }
    return id.release();
}

SdifStreamID* SdifStreamIDTableFind(SdifStreamIDTable* table, std::uint32_t number) {
    return table ? static_cast<SdifStreamID*>(HashTableGetInt(table->SIDHT, number)) : nullptr;
}

// The table keeps no count of its own, so every call walks all bucket chains; a null table counts
// as empty.
std::uint32_t SdifStreamIDTableSize(SdifStreamIDTable* table) {
    std::uint32_t n = 0;
    for (std::uint32_t b = 0; table != nullptr && b < table->SIDHT->BucketCount; ++b) {
        for (const HashTableEntry* e = table->SIDHT->Buckets[b]; e != nullptr; e = e->Next) ++n;
    }
    return n;
}

int SdifReadStreamIDEntry(SdifFile* file, char selector, std::size_t* counter) {
    std::FILE* stream = SdifFileSelectStream(file, selector);
    if (stream == nullptr) return SdifTextEndOfFile;
    SdifTextInput in{stream};
    const int c = read_entry(file, in);
    if (counter != nullptr) *counter += in.Count;
    return c;
}

int SdifParseStreamIDEntry(SdifFile* file, SdifString* text) {
    SdifTextInput in{nullptr, text};
    return read_entry(file, in);
}

std::size_t SdifReadStreamIDChunk(SdifFile* file, char selector) {
    std::FILE* stream = SdifFileSelectStream(file, selector);
    if (stream == nullptr) return 0;
    if (selector == 's' && SdifErrorStream != nullptr) {
        std::fprintf(SdifErrorStream, "*Sdif* %s\n",
                     "Warning, this file uses an intermediate format for the stream ID table.  Portablity with "
                     "programs not using the TAVIK SDIF library is not guaranteed.");
    }
    // A second chunk is reported but still read: its new numbers are added, and numbers already in
    // the table are reported as redefined.
    if (file->StreamChunkRead) SDIF_REPORT(file, SDIF_ERR_CHUNK_NOT_UNIQUE, "1IDS");
    SdifTextInput in{stream};
    char token[SdifTokenBufferSize];
    const int c = in.ScanWord(token, sizeof token, SdifReservedChars);
    if (!SdifCheckCharRead(file, c, '{', token, true, "Begin of StreamID declarations")) return in.Count;
    // Starting from 0 makes the loop try at least one entry; an empty chunk "{}" ends there, since
    // read_entry returns the brace at once.
    for (int e = 0; e != '}' && e != SdifTextEndOfFile;) e = read_entry(file, in);
    file->StreamChunkRead = 1;
    return in.Count;
}

std::size_t SdifParseStreamIDText(SdifFile* file, SdifString* text) {
    // The text written by SdifAppendStreamIDText ends in a newline, so after the last entry the
    // string is not yet at its end. One more call skips that newline, meets the end of input and
    // returns without a report.
    SdifTextInput in{nullptr, text};
    while (!SdifStringAtEnd(text)) read_entry(file, in);
    file->StreamChunkRead = 1;
    return 0;
}

void SdifAppendStreamIDText(SdifFile* file, SdifString* text) {
    SdifStreamIDTable* table = file->StreamIDsTable;
    for (std::uint32_t b = 0; table != nullptr && b < table->SIDHT->BucketCount; ++b) {
        for (const HashTableEntry* e = table->SIDHT->Buckets[b]; e != nullptr; e = e->Next) {
            const auto* id = static_cast<const SdifStreamID*>(e->Data);
            // The longest number takes ten digits, so with two spaces and the terminating zero 13
            // bytes are needed. The space after the number is required: read_entry rejects an
            // entry without it.
            char number[16];
            std::snprintf(number, sizeof number, " %u ", id->NumID);
            SdifStringAppendText(text, number);
            SdifStringAppendText(text, id->Source);
            SdifStringAppendText(text, ":");
            SdifStringAppendText(text, id->TreeWay);
            SdifStringAppendText(text, ";\n");
        }
    }
}

}  // namespace sdif
