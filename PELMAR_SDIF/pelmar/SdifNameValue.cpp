/*
 * Stores name-value text pairs in hash tables that hang in a numbered list, one of them being
 * current. Input arrives either as text matrices or as lines between braces; both paths end in the
 * same parser, which cuts the text in place and stores copies in the current table. Output walks
 * the buckets of the current table. The list owns the tables and the tables own their pairs, so
 * the current pointer is only borrowed and must refer to a table still in the list.
 */
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFGet.h"
#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"
#include "PELMAR_SDIF/pelmar/SdifTest.h"

namespace sdif {

namespace {

// Also serves as the deleter of a pair under construction, so either text may still be null here.
void free_name_value(void* data) {
    auto* pair = static_cast<SdifNameValue*>(data);
    if (pair == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "NameValue free");
        return;
    }
    std::unique_ptr<SdifNameValue, SdifFreeDeleter> owned(pair);
    if (pair->Name != nullptr) SdifTextRelease(pair->Name);
    if (pair->Value != nullptr) SdifTextRelease(pair->Value);
}

void free_table(void* data) {
    auto* table = static_cast<SdifNameValueTable*>(data);
    if (table == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "NameValueTable free");
        return;
    }
    std::unique_ptr<SdifNameValueTable, SdifFreeDeleter> owned(table);
    // Frees the pairs too, through the callback the hash table was given when it was created.
    if (table->NVHT != nullptr) HashTableFree(table->NVHT);
}

// The key includes its terminating NUL: "amp" has length 4. Stores and lookups must both use this
// length, or a stored name would not be found.
std::uint32_t key_length(const char* name) { return static_cast<std::uint32_t>(std::strlen(name) + 1); }

// A line of any length, grown as its characters arrive.
class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { SdifFree(mData); }

    bool push(char c) {
        // Room is needed for the new character and the NUL after it. With a capacity of 256, the
        // 255th character still fits and the 256th doubles the buffer to 512.
        if (mSize + 2 > mCapacity) {
            const std::size_t capacity = mCapacity ? mCapacity * 2 : 256;
            // The result goes to a separate pointer because a failed request leaves the old block
            // valid, and the destructor still has to free it.
            auto* grown = static_cast<char*>(SdifRealloc(mData, capacity));
            if (grown == nullptr) {
                SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "NameValue line allocation");
                return false;
            }
            mData = grown;
            mCapacity = capacity;
        }
        mData[mSize++] = c;
        mData[mSize] = '\0';
        return true;
    }
    // Needs a non-empty line; with size 0 the index would wrap around. The same holds for back().
    void pop() { mData[--mSize] = '\0'; }
    std::size_t size() const { return mSize; }
    char back() const { return mData[mSize - 1]; }
    // Null until the first successful push, so callers test size() before they look at the text.
    char* data() { return mData; }

private:
    char* mData = nullptr;
    std::size_t mSize = 0;
    std::size_t mCapacity = 0;
};

// Compares characters directly, so negative char values are fine, which std::isspace does not
// accept.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The brace form after its header: "{" then lines up to "}" or the end of the input.
std::size_t read_brace_form(SdifFile* file, char selector) {
    std::FILE* stream = SdifFileSelectStream(file, selector);
    if (stream == nullptr) return 0;
    std::size_t count = 0;
    char token[SdifTokenBufferSize];
    const int c = SdifTextScanWord(stream, token, sizeof token, &count, SdifReservedChars);
    if (!SdifCheckCharRead(file, c, '{', token, true, "Begin of NameValue Table declarations")) return count;
    // The body is empty because the call itself stores the pair. End of input, a missing stream
    // and a failed allocation also come back as '}', so the loop ends in those cases too.
    while (SdifReadNameValueLine(file, selector, &count) != '}') {
    }
    return count;
}

}  // namespace

SdifNameValuesL* SdifNewNameValuesList(std::uint32_t buckets) {
    std::unique_ptr<SdifNameValuesL, SdifFreeDeleter> list(SdifNew<SdifNameValuesL>());
    if (!list) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "NameValues List allocation");
        return nullptr;
    }
    list->NVTList = ListCreate(free_table);
    if (list->NVTList == nullptr) return nullptr;
    list->HashSize = buckets;
    return list.release();
}

void SdifFreeNameValuesList(SdifNameValuesL* list) {
    if (list == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "NameValues List free");
        return;
    }
    std::unique_ptr<SdifNameValuesL, SdifFreeDeleter> owned(list);
    if (list->NVTList != nullptr) KillList(list->NVTList);
}

SdifNameValueTable* SdifNameValuesLAppendTable(SdifNameValuesL* list, std::int32_t streamID) {
    // This deleter frees the bare record only, which is why the hash table is freed separately
    // when the append fails.
    std::unique_ptr<SdifNameValueTable, void (*)(void*)> table(SdifNew<SdifNameValueTable>(), SdifFree);
    if (!table) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "NameValueTable allocation");
        return nullptr;
    }
    table->NVHT = HashTableCreate(list->HashSize, eHashChar, free_name_value);
    if (table->NVHT == nullptr) return nullptr;
    // Taken before the append, so the third table gets number 3. The search by number relies on
    // numbers rising along the list.
    table->NumTable = ListCount(list->NVTList) + 1;
    table->StreamID = streamID;
    if (ListAppend(list->NVTList, table.get()) == nullptr) {
        HashTableFree(table->NVHT);
        return nullptr;
    }
    // Set only once the list holds the table, so a failure keeps the previous current table.
    list->CurrNVT = table.release();
    return list->CurrNVT;
}

SdifNameValueTable* SdifNameValuesLSetCurrNVT(SdifNameValuesL* list, std::uint32_t number) {
    SdifList* tables = list->NVTList;
    if (number > ListCount(tables)) {
        list->CurrNVT = nullptr;
        SDIF_REPORT(nullptr, SDIF_ERR_ARRAY_POSITION, "SdifNameValuesLSetCurrNVT: name table size exeeded");
        return nullptr;
    }
    // Start at the table of the previous search when it is not beyond the one asked for.
    auto* table = static_cast<SdifNameValueTable*>(ListCurrent(tables));
    // Numbers rise along the list, so walking forward is enough. From table 3, a request for 5
    // goes on from there, while a request for 2 restarts at the first.
    if (table == nullptr || table->NumTable > number) table = static_cast<SdifNameValueTable*>(ListFirst(tables));
    while (table != nullptr && table->NumTable != number) {
        table = ListHasNext(tables) ? static_cast<SdifNameValueTable*>(ListGetNext(tables)) : nullptr;
    }
    // When the walk finds nothing, the current table stays and is what the caller gets back.
    if (table != nullptr) list->CurrNVT = table;
    return list->CurrNVT;
}

SdifNameValue* SdifNameValueTableLookup(SdifNameValueTable* table, const char* name) {
    // Accepting a null table lets callers look up without first checking that a current table
    // exists.
    if (table == nullptr || name == nullptr) return nullptr;
    return static_cast<SdifNameValue*>(HashTableGetText(table->NVHT, name, key_length(name)));
}

SdifNameValue* SdifNameValuesLLookup(SdifNameValuesL* list, const char* name) {
    return SdifNameValueTableLookup(list->CurrNVT, name);
}

SdifNameValue* SdifNameValueTableStore(SdifNameValueTable* table, const char* name, const char* value) {
    if (table == nullptr || name == nullptr) return nullptr;
    if (SdifNameValue* present = SdifNameValueTableLookup(table, name)) return present;
    // A null value is stored as empty text, so readers of a pair need no null check on Value.
    if (value == nullptr) value = "";
    // With this deleter each early return below releases the record and whichever of the two
    // copies was made.
    std::unique_ptr<SdifNameValue, void (*)(void*)> pair(SdifNew<SdifNameValue>(), free_name_value);
    if (!pair) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "NameValue allocation");
        return nullptr;
    }
    pair->Name = SdifTextDuplicate(name, key_length(name) - 1);
    pair->Value = SdifTextDuplicate(value, static_cast<std::uint32_t>(std::strlen(value)));
    if (pair->Name == nullptr || pair->Value == nullptr) return nullptr;
    // The pair is handed over only when a lookup gives back this very pair; otherwise it is freed
    // here and the failure reported.
    if (HashTablePutText(table->NVHT, name, key_length(name), pair.get()) == nullptr ||
        SdifNameValueTableLookup(table, name) != pair.get()) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "NameValue allocation");
        return nullptr;
    }
    return pair.release();
}

SdifNameValue* SdifNameValuesLStore(SdifNameValuesL* list, const char* name, const char* value) {
    return SdifNameValueTableStore(list->CurrNVT, name, value);
}

// Looks through all tables of the list, not just the current one. It walks the nodes directly and
// so leaves the list cursor used by the search by number where it was.
bool SdifNameValuesLHasEntries(SdifNameValuesL* list) {
    for (SdifListNode* node = list->NVTList ? list->NVTList->Head : nullptr; node; node = node->Next) {
        const HashTable* pairs = static_cast<const SdifNameValueTable*>(node->Data)->NVHT;
        for (std::uint32_t b = 0; b < pairs->BucketCount; ++b) {
            if (pairs->Buckets[b] != nullptr) return true;
        }
    }
    return false;
}

void SdifParseNameValueText(SdifFile* file, char* text) {
    SdifNameValueTable* table = file->NameValues ? file->NameValues->CurrNVT : nullptr;
    char* line = text;
    while (line != nullptr && *line != '\0') {
        char* tab = std::strchr(line, '\t');
        if (tab == nullptr) return;
        char* end = std::strchr(tab + 1, '\n');
        // Both separators are located before either is overwritten, so an unfinished tail stays
        // unchanged. For "a\t1\nb\t2" the pair a, 1 is stored and the parse stops at b.
        if (end == nullptr) return;
        *tab = '\0';
        *end = '\0';
        // With no current table both the lookup and the store answer null: the text is still cut
        // up, but nothing is kept.
        if (SdifNameValueTableLookup(table, line) != nullptr) {
            char message[1024];
            // A very long name is cut to fit the message buffer; the table is not affected.
            std::snprintf(message, sizeof message, "NameValue : %s ", line);
            SDIF_REPORT(file, SDIF_ERR_REDEFINED, message);
        } else {
            SdifNameValueTableStore(table, line, tab + 1);
        }
        line = end + 1;
    }
}

int SdifReadNameValueLine(SdifFile* file, char selector, std::size_t* counter) {
    std::FILE* stream = SdifFileSelectStream(file, selector);
    // Answering as for a closing line makes the caller's loop stop instead of repeating forever.
    if (stream == nullptr) return '}';
    std::size_t scratch = 0;
    if (counter == nullptr) counter = &scratch;
    LineBuffer line;
    int c;
    bool ended = false;
    while ((c = std::getc(stream)) != EOF) {
        ++*counter;
        // CR and LF both end the line and are stored as LF, since the parser accepts a pair only
        // with its LF.
        ended = c == '\r' || c == '\n';
        if (!line.push(ended ? '\n' : static_cast<char>(c))) return '}';
        if (ended) break;
    }
    // Swallows the rest of a CR LF pair and blank lines that follow. The first other character is
    // put back for the next call and is not counted.
    if (ended) {
        while ((c = std::getc(stream)) == '\r' || c == '\n') ++*counter;
        if (c != EOF) std::ungetc(c, stream);
    }
    // The size test comes first because an empty buffer has no data. A line that begins with '}'
    // closes the form, and whatever follows on it is dropped.
    if (line.size() == 0 || line.data()[0] == '}') return '}';
    // In types text "amp\t1; \n" loses its trailing blanks and LF, then one ';', and gets an LF
    // back: the parser sees "amp\t1\n". Just one ';' is removed, so a value ending in ";;" keeps
    // the first.
    if (selector == 't') {
        while (line.size() != 0 && is_space(line.back())) line.pop();
        if (line.size() != 0 && line.back() == ';') line.pop();
        if (!line.push('\n')) return '}';
    }
    SdifParseNameValueText(file, line.data());
    return '\n';
}

std::size_t SdifReadNameValueChunk(SdifFile* file) {
    const FrameHeader* frame = file->CurrFrameHeader;
    if (frame == nullptr) return 0;
    // A frame that declares no matrices carries the brace form directly after its header.
    if (frame->NbMatrix == 0) {
        if (SdifErrorStream != nullptr) {
            std::fprintf(SdifErrorStream, "*Sdif* %s\n",
                         "Warning, this file uses an intermediate format for the Name-Value Table.  Portablity with "
                         "programs not using the TAVIK SDIF library is not guaranteed.  Tip: Use 'frondel file "
                         "newfile' to convert to compliant format.");
        }
        return read_brace_form(file, 's');
    }
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < frame->NbMatrix; ++i) {
        const std::size_t head = SdifFReadMatrixHead(file);
        count += head;
        // An incomplete matrix header ends the reading, but the bytes it did consume are already
        // in the count.
        if (head < SdifMatrixHeaderSize) break;
        if (file->CurrMatrixHeader->Columns != 1) {
            SDIF_REPORT(file, SDIF_ERR_SYNTAX, "Name-Value Table text matrix must have exactly one column!");
        }
        std::uint64_t read = 0;
        std::unique_ptr<char, SdifFreeDeleter> text(SdifFReadMatrixBytes(file, &read));
        count += read;
        // Padding brings the text up to a multiple of 8 and must be consumed so that the next
        // matrix header starts in the right place: 13 bytes of text are followed by 3.
        count += SdifFSkipPadding(file, SdifFPadBytes(file, read));
        if (text) SdifParseNameValueText(file, text.get());
    }
    return count;
}

std::size_t SdifScanNameValueChunk(SdifFile* file) { return read_brace_form(file, 't'); }

void SdifAppendNameValueText(SdifFile* file, SdifString* text) {
    const SdifNameValueTable* table = file->NameValues ? file->NameValues->CurrNVT : nullptr;
    if (table == nullptr) return;
    // Pairs come out in bucket order, which need not be the order in which they were stored.
    for (std::uint32_t b = 0; b < table->NVHT->BucketCount; ++b) {
        for (const HashTableEntry* e = table->NVHT->Buckets[b]; e != nullptr; e = e->Next) {
            const auto* pair = static_cast<const SdifNameValue*>(e->Data);
            SdifStringAppendText(text, pair->Name);
            SdifStringAppendText(text, "\t");
            SdifStringAppendText(text, pair->Value);
            SdifStringAppendText(text, "\n");
        }
    }
}

}  // namespace sdif
