// Selections appended to SDIF file names after "::": which streams, frame and matrix signatures,
// columns, rows and times of a file are wanted. Parsed when the file opens; frames, matrices, rows
// and columns read are tested against it.
//
//   selection := section...        the first section may omit its symbol (a frame list)
//   section   := symbol list       "#" streams, ":" frames, "/" matrices, "." columns, "_" rows, "@" times
//   list      := item { "," item }
//   item      := value | value "-" value | value "+" value   (ranges and deltas: numbers only)
//
// Stream, row and column values lie in 0 ... SdifSelectionMaxInt; others cannot be read.
#pragma once

#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"

namespace sdif {

struct SdifFile;
struct SdifList;
struct FrameHeader;

// The largest stream ID, row or column number a selection can name. Larger values (or negative
// ones) would make the flag tables wrap or take gigabytes.
constexpr std::int32_t SdifSelectionMaxInt = 1048575;

// Symbols by number; eSelectNone stands for "no symbol here" (length 0).
enum SdifSelectSymbolET : std::int32_t {
    eSelectName = 0,    // "::"
    eSelectStream = 1,  // "#"
    eSelectFrame = 2,   // ":"
    eSelectMatrix = 3,  // "/"
    eSelectColumn = 4,  // "."
    eSelectRow = 5,     // "_"
    eSelectTime = 6,    // "@"
    eSelectList = 7,    // ","
    eSelectRange = 8,   // "-"
    eSelectDelta = 9,   // "+"
    eSelectNone = 10,
};
constexpr int SdifSelectSymbolCount = 11;

union SdifSelectValue {
    std::int32_t Int;
    SdifSignature Signature;
    double Real;
};

// One value, range or delta of a list; Kind is 0, eSelectRange or eSelectDelta.
struct SelectionElement {
    SdifSelectValue Value;
    SdifSelectValue Second;
    std::int32_t Kind;
};

// Flags for the integer lists, so that a test is one lookup. Without a list every value is
// selected (Count 0, Default 1).
struct SelectionIndex {
    std::uint32_t Count;    // distinct values selected
    std::uint32_t Largest;  // highest upper end of the list
    std::int32_t* Flags;    // Largest + 1 flags, 1 where selected; null when there is no list
    std::int32_t Default;   // the answer for values beyond the flags
};

struct SdifSelection {
    char* filename;        // owned: the name without its selection
    const char* basename;  // into filename: the part after its last '/'
    SdifList* stream;      // lists of SelectionElement*, owned
    SdifList* frame;
    SdifList* matrix;
    SdifList* column;
    SdifList* row;
    SdifList* time;
    SelectionIndex streamIndex;
    SelectionIndex rowIndex;
    SelectionIndex columnIndex;
};
using Selection = SdifSelection;

// A range as two unsigned ends (low <= high for ranges and deltas).
struct SdifSelectRange {
    std::uint32_t Low;
    std::uint32_t High;
};

// The symbol texts and their characters; parsing calls it too, so order does not matter.
void SdifSelectionInitSymbols();
const char* SdifSelectionSymbolText(int symbol);

// The part after the last '/', or the whole text.
const char* SdifPathTail(const char* path);

// Records. SdifSelectionNew gives a zeroed record (null after reporting); SetFileName copies the
// first length characters of the name and starts empty lists.
SdifSelection* SdifSelectionNew();
void SdifSelectionSetFileName(SdifSelection* selection, const char* name, std::uint32_t length);
void SdifSelectionInitLists(SdifSelection* selection);
void SdifSelectionClear(SdifSelection* selection);
void SdifSelectionFree(SdifSelection* selection);
void SdifSelectionResetIndex(SelectionIndex* index);

// Position of the last "::" in the text, or null.
const char* SdifFindSelectionMark(const char* text);
// Cuts the name at its last "::", stores the part before it and parses the rest. Returns the
// stored file name ("" when the name is null).
const char* SdifSplitSelectionName(const char* name, SdifSelection* selection);
// 2 for no text, 1 when parsed, 0 after a parse error (printed on standard error while the core's
// printing is on). The values read before an error are kept; the indexes are built in all cases.
int SdifSelectionFromText(SdifSelection* selection, const char* text);
// New lists from the text (none: everything selected); the file name stays.
void SdifSelectionReplace(const char* text, SdifSelection* selection);

// Rebuilds an index from an integer list (an empty or null list selects everything).
void SdifSelectionBuildIndex(SdifList* list, SelectionIndex* index);
bool SdifSelectionIndexHas(const SelectionIndex* index, std::uint32_t value);

// Tests against a frame header, the file's current headers, 1-based rows and columns.
int SdifSelectionAcceptsFrame(const FrameHeader* frame, SdifSelection* selection);
int SdifFileFrameSelected(SdifFile* file);
bool SdifFileMatrixSelected(SdifFile* file);
bool SdifSelectionRowSelected(SdifFile* file, std::uint32_t row);
bool SdifSelectionColumnSelected(SdifFile* file, std::uint32_t column);
// Selected rows (columns) that exist in the current matrix, 1 ... Rows (Columns); Rows (Columns)
// when there is no row (column) selection.
std::uint32_t SdifSelectionRowCount(SdifFile* file);
std::uint32_t SdifSelectionColumnCount(SdifFile* file);
std::uint32_t SdifSelectionStreamCount(SdifFile* file);

// True for an empty list or when an element's value equals the value (ranges are not looked at).
bool SdifSelectionHasInt(SdifList* list, std::int32_t value);
bool SdifSelectionHasSignature(SdifList* list, SdifSignature signature);
// The element where the previous test stopped is tried first.
bool SdifSelectionHasTime(SdifList* list, double time);
bool SdifSelectionElementHasTime(const SelectionElement* element, double time);

// List operations for callers outside the core.
void SdifSelectionAddInt(SdifList* list, std::int32_t value);
// The first value (the walk restarts there), or the default for an empty list.
std::int32_t SdifSelectFirstInt(SdifList* list, std::int32_t defaultValue);
// The next value of the walk, 0 at its end.
std::int32_t SdifSelectionNextInt(SdifList* list);
// The next element of the walk as a range; false at its end.
bool SdifSelectionListNextRange(SdifList* list, SdifSelectRange* range);

}  // namespace sdif
