// Error reporting of the SDIF core. Every problem the core finds goes through SdifReportError with
// an error tag; the tag's level picks the handler. The core never throws, but an installed handler
// may: everything a core function holds while it reports is owned, so unwinding leaks nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sdif {

struct SdifFile;
struct SdifList;

enum SdifErrorTagET : std::int32_t {
    SDIF_ERR_WARNING_UNKNOWN = 0,
    SDIF_ERR_NONE = 1,
    SDIF_ERR_DATA_TYPE_UNSUPPORTED = 2,
    SDIF_ERR_BAD_STRING = 3,
    SDIF_ERR_END_OF_FILE = 4,
    SDIF_ERR_REDEFINED = 5,
    SDIF_ERR_UNDEFINED = 6,
    SDIF_ERR_SYNTAX = 7,
    SDIF_ERR_NOT_TYPES_FILE = 8,
    SDIF_ERR_BAD_TYPE = 9,
    SDIF_ERR_BAD_HEADER = 10,
    SDIF_ERR_RECURSIVE_DECLARATION = 11,
    SDIF_ERR_INTERPRET_FAILED = 12,
    SDIF_ERR_CHUNK_NOT_UNIQUE = 13,
    SDIF_ERR_ALREADY_COMPLETED = 14,
    SDIF_ERR_BAD_MODE = 15,
    SDIF_ERR_BAD_STD_FILE = 16,
    SDIF_ERR_SAME_FILE = 17,
    SDIF_ERR_FORMAT_VERSION = 18,
    SDIF_ERR_MATRIX_USED = 19,
    SDIF_ERR_MATRIX_NOT_IN_FRAME = 20,
    SDIF_ERR_FREE_NULL = 21,
    SDIF_ERR_ALLOCATION = 22,
    SDIF_ERR_ARRAY_POSITION = 23,
    SDIF_ERR_FILE_NOT_FOUND = 24,
    SDIF_ERR_INVALID_PREDEFINED_TYPE = 25,
    SDIF_ERR_ASSIGNMENT_ORDER = 26,
    SDIF_ERR_TYPE_DEFINED = 27,
    SDIF_ERR_DATA_TYPE_UNION = 28,
    SDIF_ERR_NOT_FOUND = 29,
    SDIF_ERR_EXISTS = 30,
    SDIF_ERR_WORD_CUT = 31,
    SDIF_ERR_TOKEN_TOO_LONG = 32,
};
constexpr int SdifErrorTagCount = 33;

enum SdifErrorLevelET : std::int32_t {
    eFatal = 0,    // error handler, then the fatal-exit handler
    eError = 1,    // error handler
    eWarning = 2,  // warning handler
    eRemark = 3,   // printed when printing is on
    eMessage = 4,  // printed when printing is on
};

struct SdifErrorTableRow {
    std::int32_t Tag;
    std::int32_t Level;
    const char* Format;  // one %s for the reported text; tags 15 and 16 take the open mode first
};
// One row per tag; the row index is the tag.
extern const SdifErrorTableRow SdifErrorTable[SdifErrorTagCount];

// "Fatal Error", "Error", "Warning", "Remark", "Message".
const char* SdifErrorLevelText(std::int32_t level);

// One report against a file: its tag, level and an owned copy of the reported text (not of the
// formatted message); the text is null when it could not be copied.
struct SdifErrorRecord {
    std::int32_t Tag;
    std::int32_t Level;
    char* Text;
};

// The reports against one file, oldest first.
struct SdifErrorList {
    SdifList* Records;  // data: SdifErrorRecord*, released by SdifErrorRecordFree
    SdifFile* File;
};

// The arguments: tag, level, formatted text, file or null, the file's newest record or null,
// the reporting source file and line. The result is ignored.
using SdifErrorHandler = int (*)(std::int32_t tag, std::int32_t level, const char* text, SdifFile* file,
                                 SdifErrorRecord* record, const char* sourceFile, int line);
using SdifExitHandler = void (*)();

// Reports one error: records it against the file, formats it and hands it to the handler of its
// level. Returns the file's new count of errors of that level, 0 without a file.
int SdifReportError(SdifFile* file, std::int32_t tag, const char* text, const char* sourceFile, int line);

// Builds the report text into out (at most size - 1 characters and a terminating zero).
// Reads the stream position of the file's binary stream into its ErrorPosition.
void SdifFormatErrorMessage(char* out, std::size_t size, SdifFile* file, std::int32_t tag, const char* text);

// Replace the handler of levels 0 and 1, or of level 2; return the one replaced.
SdifErrorHandler SdifInstallErrorHandler(SdifErrorHandler handler);
SdifErrorHandler SdifInstallWarningHandler(SdifErrorHandler handler);

// Per thread: silences the default printer and the printing of levels 3 and 4 on the calling
// thread only; installed handlers are still called.
void SdifErrorPrintingOff();
void SdifErrorPrintingOn();
bool SdifErrorPrintingIsOn();

// Writes the text unchanged to SdifErrorStream and flushes it, when printing is on.
int SdifDefaultErrorPrinter(std::int32_t tag, std::int32_t level, const char* text, SdifFile* file,
                            SdifErrorRecord* record, const char* sourceFile, int line);
// Ends the process with exit code 1.
[[noreturn]] void SdifDefaultExit();

SdifErrorList* SdifErrorListNew(SdifFile* file);
void SdifErrorListFree(SdifErrorList* list);
// Counts the report in counts[level], records it and returns the new count of its level.
int SdifErrorListAppend(SdifErrorList* list, std::uint32_t* counts, std::int32_t tag, const char* text);
// The newest record, or null.
SdifErrorRecord* SdifErrorListLast(SdifErrorList* list);

SdifErrorRecord* SdifErrorRecordNew(std::int32_t tag, std::int32_t level, const char* text);
void SdifErrorRecordFree(SdifErrorRecord* record);

namespace testing {

// Replaces the fatal-exit handler so that tests can follow what happens after a fatal report
// that returns. The program never calls this.
SdifExitHandler SdifReplaceExitHandler(SdifExitHandler handler);

}  // namespace testing

}  // namespace sdif

// Reports from inside the core, naming the reporting source file and line.
#define SDIF_REPORT(file, tag, text) ::sdif::SdifReportError((file), (tag), (text), __FILE_NAME__, __LINE__)
