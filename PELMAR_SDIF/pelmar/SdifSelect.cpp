/*
 * Turns the selection text that follows the last "::" of a file name into six lists of values and
 * ranges, then answers whether a frame, matrix, row or column is selected. Splitting the name
 * stores the file part and makes fresh empty lists; the parser fills them, and flag tables are
 * then built from the integer lists for stream, row and column. Signatures and times are looked up
 * in the lists themselves. An empty list selects everything. The flag tables are copies, so a list
 * changed later must be indexed again before lookups see the change.
 */
#include "PELMAR_SDIF/pelmar/SdifSelect.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace sdif {

namespace {

// Indexed by symbol number, so the order must agree with the eSelect constants. The parser takes
// the first entry that matches, which is why "::" must come before ":"; otherwise a double colon
// would be read as two single ones.
constexpr const char* kSymbolText[SdifSelectSymbolCount] = {"::", "#", ":", "/", ".", "_", "@", ",", "-", "+", ""};

// Written once by SdifSelectionInitSymbols, read only afterwards.
std::size_t gSymbolLength[SdifSelectSymbolCount];
// The distinct first characters of the symbols, as a zero-terminated string for strchr.
char gSymbolChars[SdifSelectSymbolCount + 1];
std::once_flag gSymbolsOnce;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Needs SdifSelectionInitSymbols to have run: with an empty table no character counts as a symbol.
// The NUL is excluded because strchr would find the terminator.
bool is_symbol_char(char c) { return c != '\0' && std::strchr(gSymbolChars, c) != nullptr; }

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

void free_element(void* element) { SdifFree(element); }

SdifList* new_element_list() { return ListCreate(free_element); }

// Stores a heap copy that the list owns from then on. A null list ignores the element, and a
// failed append frees the copy here.
void append_element(SdifList* list, const SelectionElement& element) {
    if (list == nullptr) return;
    auto* copy = static_cast<SelectionElement*>(SdifMalloc(sizeof(SelectionElement)));
    if (copy == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "SelectionElement allocation");
        return;
    }
    *copy = element;
    if (ListAppend(list, copy) == nullptr) SdifFree(copy);
}

// A range as the index sees it: both ends unsigned, low <= high; a delta that would start
// below 0 starts at 0.
SdifSelectRange element_range(const SelectionElement& e) {
    // Taken as 64 bits so that neither the sum nor the negation of the smallest 32-bit delta can
    // overflow. Value 3 with delta 5 gives -2 to 8, cut to 0 to 8.
    const std::int64_t v = e.Value.Int;
    switch (e.Kind) {
        case eSelectRange: {
            // The ends are ordered after the conversion to unsigned: 7 and 3 give 3 to 7, while -1
            // becomes 4294967295 and sorts as the high end.
            const auto a = static_cast<std::uint32_t>(e.Value.Int), b = static_cast<std::uint32_t>(e.Second.Int);
            return {std::min(a, b), std::max(a, b)};
        }
        case eSelectDelta: {
            const std::int64_t d = e.Second.Int < 0 ? -std::int64_t(e.Second.Int) : e.Second.Int;
            const std::int64_t low = std::max<std::int64_t>(v - d, 0);
            const std::int64_t high = std::max<std::int64_t>(v + d, 0);
            return {static_cast<std::uint32_t>(low),
                    static_cast<std::uint32_t>(std::min<std::int64_t>(high, UINT32_MAX))};
        }
        default: return {static_cast<std::uint32_t>(e.Value.Int), static_cast<std::uint32_t>(e.Value.Int)};
    }
}

// The flags are freed before the reset, which overwrites the one pointer to them. Flags must be
// null or owned by the index.
void release_index(SelectionIndex* index) {
    SdifFree(index->Flags);
    SdifSelectionResetIndex(index);
}

// The parse of one selection text. Messages go to standard error as they occur.
class SelectionParser {
public:
    enum class Value { Int, Column, Signature, Real };
    // How one section is read: the word for messages, the list to fill (owned by the selection),
    // the kind of value, and whether range and delta symbols are allowed.
    struct Section {
        const char* name;
        SdifList* list;
        Value value;
        bool ranges;
    };

    SelectionParser(SdifSelection* selection, const char* text) : mSelection(selection), mText(text), mPos(text) {}

    // Each pass starts with the section symbol already read, by the first call here or by the
    // read_list before it. The loop stops at the end of the text, so a section symbol directly at
    // the end is accepted and adds nothing.
    bool run() {
        next_symbol();
        bool listRead = false;
        while (*mPos != '\0') {
            if (mSymbol >= eSelectStream && mSymbol <= eSelectTime) {
                if (!read_list(section(mSymbol))) return false;
            } else if (!listRead) {
                // Text that does not begin with a section symbol is read as the frame list, so
                // "1TRC" alone selects frames by signature.
                if (!read_list(section(eSelectFrame))) return false;
            } else {
                break;  // a list ends only before a section symbol or at the end
            }
            listRead = true;
        }
        return true;
    }

private:
    Section section(int symbol) const {
        switch (symbol) {
            case eSelectStream: return {"stream", mSelection->stream, Value::Int, true};
            case eSelectMatrix: return {"matrix", mSelection->matrix, Value::Signature, false};
            case eSelectColumn: return {"column", mSelection->column, Value::Column, true};
            case eSelectRow: return {"row", mSelection->row, Value::Int, true};
            case eSelectTime: return {"time", mSelection->time, Value::Real, true};
            default: return {"frame", mSelection->frame, Value::Signature, false};
        }
    }

    // Reads the symbol at mPos, if there is one, and steps over it. eSelectNone means either the
    // end of the text or other characters, in which case mPos stays on them; callers tell the two
    // apart by looking at *mPos.
    void next_symbol() {
        mPos = skip_blanks(mPos);
        mLastItem = mPos;
        mSymbol = eSelectNone;
        if (*mPos == '\0') return;
        for (int s = 0; s < eSelectNone; ++s) {
            if (std::strncmp(mPos, kSymbolText[s], gSymbolLength[s]) == 0) {
                mSymbol = s;
                mPos += gSymbolLength[s];
                return;
            }
        }
    }

    // Reads a non-negative integer: "+3" and "-0" are accepted, "-3" is refused. The output and
    // mPos change only on success, which lets read_column look at the same text again.
    bool read_int(std::int32_t* out) {
        const char* p = skip_blanks(mPos);
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        const char* digits = p;
        std::int64_t value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + (*p - '0');
            // Tested after each digit, so a long run of digits is refused before the 64-bit value
            // can overflow.
            if (value > SdifSelectionMaxInt) return false;
        }
        if (p == digits || (negative && value != 0)) return false;
        *out = static_cast<std::int32_t>(value);
        mPos = p;
        return true;
    }

    bool read_column(std::int32_t* out) {
        if (read_int(out)) return true;
        const char* p = skip_blanks(mPos);
        if ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-') return false;
        // A column name: refused, the message shows what follows it.
        while (*p != '\0' && !is_symbol_char(*p)) ++p;
        // For "amp,3" the message shows ",3". Text that starts with a digit or a sign keeps the
        // position set by read_value, the start of the value.
        mFailAt = p;
        return false;
    }

    // Takes everything up to the next symbol character but keeps four characters at most:
    // "1TRCxyz" gives 1TRC and is consumed whole. Blanks after the start belong to the name, so
    // "AB ," keeps the blank as its third character.
    bool read_signature(SdifSignature* out) {
        const char* start = skip_blanks(mPos);
        const char* p = start;
        while (*p != '\0' && !is_symbol_char(*p)) ++p;
        if (p == start) return false;
        char name[5] = {};
        std::memcpy(name, start, std::min<std::size_t>(4, p - start));
        *out = SdifSignatureFromString(name);
        mPos = p;
        return true;
    }

    bool read_real(double* out) {
        const char* p = skip_blanks(mPos);
        bool negative = false;
        // from_chars does not accept a leading '+', so the sign is taken here.
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        double value = 0;
        // Independent of the locale, and it takes the longest number it can. The point of "0.5"
        // and the minus of "1e-2" therefore belong to the number, while the minus of "1-2" is left
        // for next_symbol.
        const auto result = std::from_chars(p, p + std::strlen(p), value, std::chars_format::general);
        if (result.ec != std::errc()) return false;
        *out = negative ? -value : value;
        mPos = result.ptr;
        return true;
    }

    bool read_value(const Section& s, SdifSelectValue* out) {
        // Default position for the message if the read fails; read_column may move it.
        mFailAt = mPos;
        switch (s.value) {
            case Value::Int: return read_int(&out->Int);
            case Value::Column: return read_column(&out->Int);
            case Value::Signature: return read_signature(&out->Signature);
            case Value::Real: return read_real(&out->Real);
        }
        return false;
    }

    // Reads values, each optionally followed by a range or delta symbol and a second value, until
    // a section symbol or the end. Elements are appended as soon as they are complete, so those
    // read before a failure stay in the list.
    bool read_list(const Section& s) {
        for (;;) {
            SelectionElement element{};
            if (!read_value(s, &element.Value)) return fail(s, "Can't read value from '%s'\n\n\n", mFailAt);
            next_symbol();
            if (mSymbol == eSelectRange || mSymbol == eSelectDelta) {
                if (!s.ranges) return fail(s, "Range only permitted with numerical values\n\n\n", "");
                element.Kind = mSymbol;
                if (!read_value(s, &element.Second)) return fail(s, "Malformed range expression\n\n\n", "");
                append_element(s.list, element);
                next_symbol();
                // A list symbol promises another value: one at the very end of the text makes the
                // next read_value fail.
                if (mSymbol == eSelectList) continue;
                if (mSymbol == eSelectRange || mSymbol == eSelectDelta) {
                    return fail(s, "Another range symbol '%s' after complete range\n\n", kSymbolText[mSymbol]);
                }
            } else {
                append_element(s.list, element);
                if (mSymbol == eSelectList) continue;
            }
            // The section symbol has been consumed and stays in mSymbol, from which run picks the
            // next list.
            if (mSymbol >= eSelectStream && mSymbol <= eSelectTime) return true;
            if (mSymbol == eSelectNone && *mPos == '\0') return true;
            // Also a "::" after a list: the parse ends here.
            return fail(s, "No separator after value '%s'\n\n\n", mLastItem);
        }
    }

    // Returns false in all cases so that callers can return its result directly. tailFormat is
    // used as a printf format: it must be a literal with one %s or with no conversion, and in the
    // second case the argument is ignored.
    bool fail(const Section& s, const char* tailFormat, const char* argument) const {
        if (SdifErrorPrintingIsOn()) {
            std::fprintf(stderr, "ERROR: SDIF selection: can't parse %s from '%s'\n(recently read: '%.*s'):\n", s.name,
                         mLastItem, static_cast<int>(mLastItem - mText), mText);
            std::fprintf(stderr, tailFormat, argument);
        }
        return false;
    }

    SdifSelection* mSelection;
    const char* mText;
    const char* mPos;
    // Start of the text last given to next_symbol. It is set before any value is read, because run
    // begins with next_symbol, and fail relies on that.
    const char* mLastItem = nullptr;
    const char* mFailAt = nullptr;
    int mSymbol = eSelectNone;
};

void build_indexes(SdifSelection* selection) {
    SdifSelectionBuildIndex(selection->stream, &selection->streamIndex);
    SdifSelectionBuildIndex(selection->row, &selection->rowIndex);
    SdifSelectionBuildIndex(selection->column, &selection->columnIndex);
}

// Selected values among 1 ... n, as the lookups answer them.
std::uint32_t count_selected(const SelectionIndex& index, std::uint32_t n) {
    // No usable flags: the default decides for all n values, either all of them or none.
    if (index.Count == 0 || index.Flags == nullptr) return index.Default ? n : 0;
    std::uint32_t count = 0;
    // The count starts at 1, so a flag for 0 adds nothing. For a list of 2 and 5 with n = 4, the
    // flags 1 to 4 are read and the result is 1.
    const std::uint32_t within = std::min(n, index.Largest);
    for (std::uint32_t v = 1; v <= within; ++v) count += index.Flags[v] ? 1 : 0;
    if (n > index.Largest && index.Default) count += n - index.Largest;
    return count;
}

// Moves the position kept in the list itself, so two walks over the same list disturb each other.
const SelectionElement* next_element(SdifList* list) {
    if (list == nullptr || !ListHasNext(list)) return nullptr;
    return static_cast<const SelectionElement*>(ListGetNext(list));
}

}  // namespace

void SdifSelectionInitSymbols() {
    std::call_once(gSymbolsOnce, [] {
        std::size_t n = 0;
        for (int s = 0; s < SdifSelectSymbolCount; ++s) {
            gSymbolLength[s] = std::strlen(kSymbolText[s]);
            // The search works while the string is still growing because the static array starts
            // as zeros. "::" and ":" share their first character and add it once.
            if (gSymbolLength[s] != 0 && std::strchr(gSymbolChars, kSymbolText[s][0]) == nullptr) {
                gSymbolChars[n++] = kSymbolText[s][0];
            }
        }
        gSymbolChars[n] = '\0';
    });
}

const char* SdifSelectionSymbolText(int symbol) {
    return symbol >= 0 && symbol < SdifSelectSymbolCount ? kSymbolText[symbol] : "";
}

// The result points into path and lives as long as it does. A path that ends in a slash gives an
// empty text.
const char* SdifPathTail(const char* path) {
    if (path == nullptr) return nullptr;
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

SdifSelection* SdifSelectionNew() {
    SdifSelection* selection = SdifNew<SdifSelection>();
    if (selection == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "Selection allocation");
        return nullptr;
    }
    // The indexes are reset, not released, as they own nothing yet. The lists are made later, by
    // SdifSelectionInitLists.
    SdifSelectionResetIndex(&selection->streamIndex);
    SdifSelectionResetIndex(&selection->rowIndex);
    SdifSelectionResetIndex(&selection->columnIndex);
    return selection;
}

// Replaces the name and drops the former selection, so it must come before the parsing. The old
// name is released before the new one is copied, so name must not point into it.
void SdifSelectionSetFileName(SdifSelection* selection, const char* name, std::uint32_t length) {
    if (selection->filename != nullptr) SdifTextRelease(selection->filename);
    selection->filename = nullptr;
    selection->basename = nullptr;
    selection->filename = SdifTextDuplicate(name ? name : "", length);
    // Points into the filename copy and must be renewed whenever that copy is replaced.
    selection->basename = SdifPathTail(selection->filename);
    SdifSelectionInitLists(selection);
}

void SdifSelectionInitLists(SdifSelection* selection) {
    // Clearing first releases any lists and flags from an earlier use, so this may be called
    // repeatedly. The result is six empty lists, which select everything.
    SdifSelectionClear(selection);
    for (SdifList** list : {&selection->stream, &selection->frame, &selection->matrix, &selection->column,
                            &selection->row, &selection->time}) {
        *list = new_element_list();
    }
}

// Leaves null lists and reset indexes, a state in which the lookups accept everything. Until
// SdifSelectionInitLists runs again, parsed elements have no list to go to and are dropped.
void SdifSelectionClear(SdifSelection* selection) {
    for (SdifList** list : {&selection->stream, &selection->frame, &selection->matrix, &selection->column,
                            &selection->row, &selection->time}) {
        SdifList* owned = *list;
        *list = nullptr;
        if (owned != nullptr) KillList(owned);
    }
    release_index(&selection->streamIndex);
    release_index(&selection->rowIndex);
    release_index(&selection->columnIndex);
}

void SdifSelectionFree(SdifSelection* selection) {
    if (selection == nullptr) return;
    // Releases the structure on both return paths, after its lists, indexes and name have been
    // dealt with.
    std::unique_ptr<SdifSelection, SdifFreeDeleter> owned(selection);
    SdifSelectionClear(selection);
    if (selection->filename == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "Selection->filename");
        return;
    }
    SdifTextRelease(selection->filename);
}

// Does not free Flags: meant for a new index or one whose flags have just been freed. A Default of
// 1 with no flags accepts every value.
void SdifSelectionResetIndex(SelectionIndex* index) {
    index->Count = 0;
    index->Largest = 0;
    index->Flags = nullptr;
    index->Default = 1;
}

const char* SdifFindSelectionMark(const char* text) {
    if (text == nullptr) return nullptr;
    const char* last = nullptr;
    // Steps over both colons after a match: "x::y::z" gives the second mark, and "a:::b" gives the
    // first two colons, leaving ":b" as the selection.
    for (const char* p = std::strstr(text, "::"); p != nullptr; p = std::strstr(p + 2, "::")) last = p;
    return last;
}

// For "dir/a.sdif::1TRC" the length is 10, the stored name is "dir/a.sdif" and "1TRC" is parsed.
// Without a mark the lists stay empty and everything is selected. The returned text belongs to the
// selection and lasts until its name is replaced or it is freed.
const char* SdifSplitSelectionName(const char* name, SdifSelection* selection) {
    if (name == nullptr) name = "";
    const char* mark = SdifFindSelectionMark(name);
    const std::size_t length = mark ? std::size_t(mark - name) : std::strlen(name);
    SdifSelectionSetFileName(selection, name,
                             static_cast<std::uint32_t>(std::min<std::size_t>(length, UINT32_MAX - 1)));
    if (mark != nullptr) SdifSelectionFromText(selection, mark + 2);
    return selection->filename ? selection->filename : "";
}

// Returns 2 for a null or empty text, 1 for a text parsed to its end and 0 for a failure. Values
// are added to the lists already there, which SdifSelectionInitLists must have made;
// SdifSelectionReplace starts from empty ones.
int SdifSelectionFromText(SdifSelection* selection, const char* text) {
    SdifSelectionInitSymbols();
    if (text == nullptr || *text == '\0') {
        build_indexes(selection);
        return 2;
    }
    SelectionParser parser(selection, text);
    const bool parsed = parser.run();
    // Done after a failed parse too, so the values read before the failure take effect.
    build_indexes(selection);
    return parsed ? 1 : 0;
}

// Keeps the file name. A null text leaves empty lists, so everything is selected.
void SdifSelectionReplace(const char* text, SdifSelection* selection) {
    SdifSelectionClear(selection);
    SdifSelectionInitLists(selection);
    if (text != nullptr) SdifSelectionFromText(selection, text);
}

// Makes one flag per value from 0 to the largest listed. The values 2 and 4 to 6 give Largest 6,
// seven flags, Count 4 and Default 0. An empty list leaves the reset index, which accepts
// everything.
void SdifSelectionBuildIndex(SdifList* list, SelectionIndex* index) {
    release_index(index);
    if (list == nullptr || ListIsEmpty(list)) return;
    // Values beyond the bound have no flag: they take the default, like values beyond the list.
    bool any = false;
    std::uint32_t largest = 0;
    for (SdifListNode* node = list->Head; node != nullptr; node = node->Next) {
        const SdifSelectRange r = element_range(*static_cast<const SelectionElement*>(node->Data));
        // A negative single value arrives here as a very large unsigned one and is skipped. A
        // range that starts within the bound is cut at it.
        if (r.Low > std::uint32_t(SdifSelectionMaxInt)) continue;
        largest = std::max(largest, std::min(r.High, std::uint32_t(SdifSelectionMaxInt)));
        any = true;
    }
    // When no element fits the bound this is a single zero flag, and the index ends with Count 0
    // and Default 0: it refuses everything, unlike the index of an empty list.
    auto* flags = static_cast<std::int32_t*>(SdifCalloc(std::size_t(largest) + 1, sizeof(std::int32_t)));
    if (flags == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "SelectionIndex allocation");
        // The index is still in its reset state here, so a failed allocation accepts every value.
        return;
    }
    std::uint32_t count = 0;
    if (any) {
        for (SdifListNode* node = list->Head; node != nullptr; node = node->Next) {
            const SdifSelectRange r = element_range(*static_cast<const SelectionElement*>(node->Data));
            if (r.Low > r.High || r.Low > largest) continue;
            for (std::uint32_t v = r.Low, high = std::min(r.High, largest);; ++v) {
                // Overlapping elements are counted once: 3 together with 2 to 4 gives a Count of
                // 3.
                if (flags[v] == 0) {
                    flags[v] = 1;
                    ++count;
                }
                if (v == high) break;
            }
        }
    }
    index->Flags = flags;
    index->Largest = largest;
    index->Count = count;
    index->Default = 0;
}

// A value above Largest, or an index without set flags, is answered by Default: 1 after a reset, 0
// after a list has been indexed.
bool SdifSelectionIndexHas(const SelectionIndex* index, std::uint32_t value) {
    if (index->Count != 0 && index->Flags != nullptr && value <= index->Largest) return index->Flags[value] != 0;
    return index->Default != 0;
}

// Stream, time and signature must all pass; a missing frame or selection accepts. A NumID of -1
// passes whatever streams are listed; as an unsigned value it would lie beyond any index.
int SdifSelectionAcceptsFrame(const FrameHeader* frame, SdifSelection* selection) {
    if (frame == nullptr || selection == nullptr) return 1;
    const bool stream =
        frame->NumID == -1 || SdifSelectionIndexHas(&selection->streamIndex, static_cast<std::uint32_t>(frame->NumID));
    return stream && SdifSelectionHasTime(selection->time, frame->Time) &&
                   SdifSelectionHasSignature(selection->frame, frame->Signature)
               ? 1
               : 0;
}

int SdifFileFrameSelected(SdifFile* file) { return SdifSelectionAcceptsFrame(file->CurrFrameHeader, file->Selection); }

bool SdifFileMatrixSelected(SdifFile* file) {
    if (file->Selection == nullptr || file->CurrMatrixHeader == nullptr) return true;
    return SdifSelectionHasSignature(file->Selection->matrix, file->CurrMatrixHeader->Signature);
}

bool SdifSelectionRowSelected(SdifFile* file, std::uint32_t row) {
    return file->Selection == nullptr || SdifSelectionIndexHas(&file->Selection->rowIndex, row);
}

bool SdifSelectionColumnSelected(SdifFile* file, std::uint32_t column) {
    return file->Selection == nullptr || SdifSelectionIndexHas(&file->Selection->columnIndex, column);
}

// The number of rows of the current matrix that pass the selection, or 0 when there is no current
// matrix header.
std::uint32_t SdifSelectionRowCount(SdifFile* file) {
    const std::uint32_t rows = file->CurrMatrixHeader ? file->CurrMatrixHeader->Rows : 0;
    return file->Selection ? count_selected(file->Selection->rowIndex, rows) : rows;
}

std::uint32_t SdifSelectionColumnCount(SdifFile* file) {
    const std::uint32_t columns = file->CurrMatrixHeader ? file->CurrMatrixHeader->Columns : 0;
    return file->Selection ? count_selected(file->Selection->columnIndex, columns) : columns;
}

// A result of 0 does not mean that no stream passes: it is also given without a selection or with
// an empty stream list, when all streams do.
std::uint32_t SdifSelectionStreamCount(SdifFile* file) {
    return file->Selection ? file->Selection->streamIndex.Count : 0;
}

bool SdifSelectionHasInt(SdifList* list, std::int32_t value) {
    if (list == nullptr || ListIsEmpty(list)) return true;
    for (SdifListNode* node = list->Head; node != nullptr; node = node->Next) {
        // Compares the first value alone and ignores Kind and Second, so a range matches here just
        // by its first value. The walk uses the nodes directly and leaves the list's position
        // alone.
        if (static_cast<const SelectionElement*>(node->Data)->Value.Int == value) return true;
    }
    return false;
}

bool SdifSelectionHasSignature(SdifList* list, SdifSignature signature) {
    // The cast keeps the 32 bits, so equal signatures stay equal as integers.
    return SdifSelectionHasInt(list, static_cast<std::int32_t>(signature));
}

// The ends of a range may come in either order and are included. Value 2.0 with delta 0.5 accepts
// 1.5 to 2.5, whatever the sign of the delta. A single time must match exactly.
bool SdifSelectionElementHasTime(const SelectionElement* element, double time) {
    const double v = element->Value.Real, w = element->Second.Real;
    switch (element->Kind) {
        case eSelectRange: return std::min(v, w) <= time && time <= std::max(v, w);
        case eSelectDelta: return std::abs(v - time) <= std::abs(w);
        default: return time == v;
    }
}

bool SdifSelectionHasTime(SdifList* list, double time) {
    if (list == nullptr || ListIsEmpty(list)) return true;
    // Tries the element where the previous search stopped before starting again from the first,
    // which saves the walk when successive times fall in the same range. The search moves the
    // list's position, so it must not be mixed with another walk over this list.
    if (const auto* last = static_cast<const SelectionElement*>(ListCurrent(list))) {
        if (SdifSelectionElementHasTime(last, time)) return true;
    }
    for (auto* e = static_cast<const SelectionElement*>(ListFirst(list)); e != nullptr; e = next_element(list)) {
        if (SdifSelectionElementHasTime(e, time)) return true;
    }
    return false;
}

// Adds to the list alone: an index built from it does not know the value until
// SdifSelectionBuildIndex runs again.
void SdifSelectionAddInt(SdifList* list, std::int32_t value) {
    SelectionElement element{};
    element.Value.Int = value;
    append_element(list, element);
}

// Also puts the list's position on the first element, so that SdifSelectionNextInt goes on with
// the second.
std::int32_t SdifSelectFirstInt(SdifList* list, std::int32_t defaultValue) {
    if (list == nullptr || ListIsEmpty(list)) return defaultValue;
    return static_cast<const SelectionElement*>(ListFirst(list))->Value.Int;
}

// Gives 0 after the last element, which a caller cannot tell from a listed 0. For a range it gives
// the first value as written.
std::int32_t SdifSelectionNextInt(SdifList* list) {
    const SelectionElement* e = next_element(list);
    return e ? e->Value.Int : 0;
}

// Gives single values, ranges and deltas alike as low and high ends. At the end of the list the
// caller's range is left unchanged.
bool SdifSelectionListNextRange(SdifList* list, SdifSelectRange* range) {
    const SelectionElement* e = next_element(list);
    if (e == nullptr) return false;
    *range = element_range(*e);
    return true;
}

}  // namespace sdif
