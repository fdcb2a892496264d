/*
 * Turns an error tag and a text into a count, a record, a formatted report and a call to a
 * replaceable handler. SdifReportError drives this in a fixed order: it takes the level from
 * SdifErrorTable, adds the report to the file's counts and list, builds the text in a local
 * buffer, then calls the handler of that level. The handlers are atomics shared by the whole
 * process, while the printing switch belongs to each thread. The allocation and free functions
 * below report their own failures through the same path with a null file, so such a report never
 * touches a file's list.
 */
#include "PELMAR_SDIF/pelmar/SdifErrMess.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace sdif {

// Rows must stay in the order of the tag constants, because row_of indexes the table without
// looking at Tag. Format is handed to snprintf as a format string, so a new row that takes
// anything but one %s also needs its own case in SdifFormatErrorMessage.
const SdifErrorTableRow SdifErrorTable[SdifErrorTagCount] = {
    {SDIF_ERR_WARNING_UNKNOWN, eMessage, "Warning unknown"},
    {SDIF_ERR_NONE, eMessage, "No Error"},
    {SDIF_ERR_DATA_TYPE_UNSUPPORTED, eWarning, "Type of data not actualy supported : %s\n"},
    {SDIF_ERR_BAD_STRING, eWarning, "Badly formatted string : '%s'\n"},
    {SDIF_ERR_END_OF_FILE, eFatal, "End of file : %s\n"},
    {SDIF_ERR_REDEFINED, eError, "%s redefined\n"},
    {SDIF_ERR_UNDEFINED, eError, "%s undefined\n"},
    {SDIF_ERR_SYNTAX, eWarning, "Syntax error: %s\n"},
    {SDIF_ERR_NOT_TYPES_FILE, eWarning, "%s is not a Types Definitions file\n"},
    {SDIF_ERR_BAD_TYPE, eWarning, "Bad Type used : %s\n"},
    {SDIF_ERR_BAD_HEADER, eError, "Bad Sdif Header : %s\n"},
    {SDIF_ERR_RECURSIVE_DECLARATION, eWarning, "Recursive declaration detected : %s\n"},
    {SDIF_ERR_INTERPRET_FAILED, eWarning, "Attempt to interpret %s failed\n"},
    {SDIF_ERR_CHUNK_NOT_UNIQUE, eWarning, "There can be only 0 or 1 '%s' chunk.\n"},
    {SDIF_ERR_ALREADY_COMPLETED, eWarning, "%s has been completed in this file yet\n"},
    {SDIF_ERR_BAD_MODE, eError, "Bad mode at sdif file opening (%d), %s\n"},
    {SDIF_ERR_BAD_STD_FILE, eError, "Bad standart file or bad mode (%d), %s\n"},
    {SDIF_ERR_SAME_FILE, eError, "Read file and Write file are the same file : %s"},
    {SDIF_ERR_FORMAT_VERSION, eError, "Bad Format Version : %s"},
    {SDIF_ERR_MATRIX_USED, eWarning, "Matrix has been used in this frame yet : %s\n"},
    {SDIF_ERR_MATRIX_NOT_IN_FRAME, eWarning, "Matrix is not in frames components : %s\n"},
    {SDIF_ERR_FREE_NULL, eFatal, "Attempt to free a NULL pointer : '%s'\n"},
    {SDIF_ERR_ALLOCATION, eFatal, "Attempt to allocate memory : '%s'\n"},
    {SDIF_ERR_ARRAY_POSITION, eFatal, "Attempt to access to a non-existing square in an array : '%s'\n"},
    {SDIF_ERR_FILE_NOT_FOUND, eWarning, "File not found or permission denied: \"%s\"\n"},
    {SDIF_ERR_INVALID_PREDEFINED_TYPE, eWarning, "Invalid Predefined Type : %s\n"},
    {SDIF_ERR_ASSIGNMENT_ORDER, eWarning, "Affectation must be in order : '%s'\n"},
    {SDIF_ERR_TYPE_DEFINED, eWarning, "Type has been defined yet: '%s'\n"},
    {SDIF_ERR_DATA_TYPE_UNION, eFatal, "Type of data Not in DataTypeUnion  : '%s'\n"},
    {SDIF_ERR_NOT_FOUND, eWarning, "Not Find : '%s'\n"},
    {SDIF_ERR_EXISTS, eWarning, "Object Exists Yet : '%s'\n"},
    {SDIF_ERR_WORD_CUT, eWarning, "Word cut read : '%s'\n"},
    {SDIF_ERR_TOKEN_TOO_LONG, eFatal, "Token too long : '%s'\n"},
};

namespace {

// Large enough for all the pieces below at their fullest: 511 + 63 + 3 * 511 + 1023 characters,
// with the arrow and the last newline, make 3135. A long file name or text is therefore cut in its
// own piece and cannot push out the message.
constexpr std::size_t kReportSize = 4096;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kPositionSize = 64;
constexpr std::size_t kLineSize = 512;
constexpr std::size_t kMessageSize = 1024;

// Atomic because one thread may install a handler while another reports. Each report loads the
// pointer once and calls it without a null check, so whatever is installed must be callable.
std::atomic<SdifErrorHandler> gErrorHandler{SdifDefaultErrorPrinter};
std::atomic<SdifErrorHandler> gWarningHandler{SdifDefaultErrorPrinter};
std::atomic<SdifExitHandler> gExitHandler{SdifDefaultExit};
// Per thread, so that a probe that silences the core on one thread does not silence another.
thread_local bool tPrinting = true;

// The index is checked here so that no caller has to: tag 33 or -1 gives row 0, whose level
// eMessage makes it a printed message and not a handler call.
const SdifErrorTableRow& row_of(std::int32_t tag) {
    // Only the constants 0 to 32 are ever reported; anything else is taken as an unknown warning.
    return SdifErrorTable[tag >= 0 && tag < SdifErrorTagCount ? tag : SDIF_ERR_WARNING_UNKNOWN];
}

// "%g" in the "C" locale, whatever the process locale.
void format_g(double value, char (&out)[32]) {
    // to_chars writes no terminating zero, so one byte is held back for it. Six significant digits
    // turn 1234567.0 into 1.23457e+06, well within 32 bytes.
    const auto result = std::to_chars(out, out + sizeof out - 1, value, std::chars_format::general, 6);
    *result.ptr = '\0';
}

// Refreshes ErrorPosition only while a binary stream is open. Without one, the value stored
// earlier is returned, so a report can still name the last known place.
std::uint64_t report_position(SdifFile* file) {
    if (std::FILE* stream = file->BinaryStream) {
        const std::int64_t told = SdifIsStdStream(stream) ? 0 : SdifFTell(stream);
        file->ErrorPosition = told > 0 ? static_cast<std::uint64_t>(told) : 0;  // a pipe cannot tell: 0
    }
    return file->ErrorPosition;
}

// Gives the list a callback of the void pointer type it expects; the list then frees a record
// together with its text.
void free_record_data(void* record) { SdifErrorRecordFree(static_cast<SdifErrorRecord*>(record)); }

}  // namespace

// A level outside the table of names gives an empty string, so the result can be passed straight
// to a %s.
const char* SdifErrorLevelText(std::int32_t level) {
    static const char* const texts[] = {"Fatal Error", "Error", "Warning", "Remark", "Message"};
    return level >= 0 && level < SdifErrorLevelCount ? texts[level] : "";
}

// Each part of the report is built in its own buffer and the parts are joined at the end. Without
// a file only the header and the message have content. The current frame and matrix headers are
// read as they stand, so the report shows how far reading had come.
void SdifFormatErrorMessage(char* out, std::size_t size, SdifFile* file, std::int32_t tag, const char* text) {
    if (out == nullptr || size == 0) return;
    const SdifErrorTableRow& row = row_of(tag);
    if (text == nullptr) text = "";
    char header[kHeaderSize];
    // The optional parts start empty because the final join prints all of them, whether or not
    // they were filled.
    char position[kPositionSize] = "";
    char typesLine[kLineSize] = "";
    char frameLine[kLineSize] = "";
    char matrixLine[kLineSize] = "";
    char message[kMessageSize];

    const char* fileName = file == nullptr ? "(no sdiffile)" : (file->FileName ? file->FileName : "");
    std::snprintf(header, sizeof header, "*Sdif* %s %d:\n  SdifFile: %s", SdifErrorLevelText(row.Level), tag,
                  fileName);
    if (file != nullptr) {
        // Position 0 also stands for a stream that cannot tell where it is, so it is not printed.
        // Position 100 appears in decimal, hexadecimal and octal as "(byte:
        // 100=0x0064=0000144)".
        const auto at = static_cast<unsigned long long>(report_position(file));
        // The piece is cut at 64 bytes, which only positions beyond a petabyte would reach.
        if (at != 0 && std::snprintf(position, sizeof position, " (byte:%6llu=0x%04llx=0%06llo)", at, at, at) < 0) {
            position[0] = '\0';
        }
        // Both branches supply the newline that ends the SdifFile line; without it the frame line
        // would run on behind the file name.
        if (file->TypesTextStream != nullptr) {
            std::snprintf(typesLine, sizeof typesLine, ", TextFile: %s\n",
                          file->TypesTextName ? file->TypesTextName : "");
        } else {
            std::snprintf(typesLine, sizeof typesLine, "\n");
        }
        if (const FrameHeader* frame = file->CurrFrameHeader) {
            char time[32];
            format_g(frame->Time, time);
            std::snprintf(frameLine, sizeof frameLine,
                          "  FramH : %s   Size: 0x%04x   NbMatrix: %u   NumID: %u   Time: %s\n",
                          SdifSignatureAsText(frame->Signature), frame->Size, frame->NbMatrix,
                          static_cast<unsigned>(frame->NumID), time);
        }
        // A matrix header may exist before its signature is set; signature 0 means there is
        // nothing to show yet.
        if (const MatrixHeader* matrix = file->CurrMatrixHeader; matrix != nullptr && matrix->Signature != 0) {
            std::snprintf(matrixLine, sizeof matrixLine, "  MtrxH :   %s   DataWidth: %04x   Rows: %d   Columns: %d\n",
                          SdifSignatureAsText(matrix->Signature), matrix->DataWidth, static_cast<int>(matrix->Rows),
                          static_cast<int>(matrix->Columns));
        }
    }
    // The arguments must match the row's format: the first two rows take none and the two mode
    // rows take an integer before the text. An out-of-range tag reaches the default case with row
    // 0's format, which has no %s, so the extra argument is ignored.
    switch (tag) {
        case SDIF_ERR_WARNING_UNKNOWN:
        case SDIF_ERR_NONE: std::snprintf(message, sizeof message, "%s", row.Format); break;
        case SDIF_ERR_BAD_MODE:
        case SDIF_ERR_BAD_STD_FILE:
            std::snprintf(message, sizeof message, row.Format, file ? file->OpenMode : -1, text);
            break;
        default: std::snprintf(message, sizeof message, row.Format, text); break;
    }
    std::snprintf(out, size, "%s%s%s%s%s--> %s\n", header, position, typesLine, frameLine, matrixLine, message);
}

// Recording comes before formatting and the handler call, so that a handler already sees the new
// count and record. If the record cannot be allocated, that failure is reported with a null file,
// which skips the list and so does not recurse into it.
int SdifReportError(SdifFile* file, std::int32_t tag, const char* text, const char* sourceFile, int line) {
    const std::int32_t level = row_of(tag).Level;
    int count = 0;
    SdifErrorRecord* record = nullptr;
    if (file != nullptr) {
        count = SdifErrorListAppend(file->Errors, file->ErrorCounts, tag, text);
        record = SdifErrorListLast(file->Errors);
    }
    char report[kReportSize];
    SdifFormatErrorMessage(report, sizeof report, file, tag, text);
    switch (level) {
        case eFatal:
        case eError:
            // The error handler runs before the exit handler, so a fatal report is delivered
            // before the process ends. A handler that throws leaves here and the exit handler is
            // not reached. If the exit handler returns, so does this function, and callers must
            // cope with the failure themselves.
            gErrorHandler.load()(tag, level, report, file, record, sourceFile, line);
            if (level == eFatal) gExitHandler.load()();
            break;
        case eWarning: gWarningHandler.load()(tag, level, report, file, record, sourceFile, line); break;
        default:
            // The two lowest levels have no handler to replace; only the thread's printing switch
            // and the stream decide whether they are seen.
            if (tPrinting && SdifErrorStream != nullptr) std::fputs(report, SdifErrorStream);
            break;
    }
    return count;
}

// Exchanging in one step returns exactly the handler that was displaced, so a caller can put it
// back later.
SdifErrorHandler SdifInstallErrorHandler(SdifErrorHandler handler) { return gErrorHandler.exchange(handler); }

SdifErrorHandler SdifInstallWarningHandler(SdifErrorHandler handler) { return gWarningHandler.exchange(handler); }

// A plain flag, not a counter: one call to On undoes several calls to Off. Code that may be nested
// should save SdifErrorPrintingIsOn first and restore that state.
void SdifErrorPrintingOff() { tPrinting = false; }
void SdifErrorPrintingOn() { tPrinting = true; }
bool SdifErrorPrintingIsOn() { return tPrinting; }

int SdifDefaultErrorPrinter(std::int32_t, std::int32_t, const char* text, SdifFile*, SdifErrorRecord*, const char*,
                            int) {
    if (tPrinting && SdifErrorStream != nullptr && text != nullptr) {
        // Written with fputs because the report may hold percent signs from a file name or
        // reported text, which must not be read as a format.
        std::fputs(text, SdifErrorStream);
        std::fflush(SdifErrorStream);
    }
    return 0;
}

// std::exit runs static destructors and flushes the C streams, but it does not unwind the stack,
// so local owners in the reporting functions are not destroyed.
void SdifDefaultExit() { std::exit(1); }

// The caller owns the result and gives it back through SdifErrorRecordFree, or hands it to a list
// that does so.
SdifErrorRecord* SdifErrorRecordNew(std::int32_t tag, std::int32_t level, const char* text) {
    std::unique_ptr<SdifErrorRecord, SdifFreeDeleter> record(SdifNew<SdifErrorRecord>());
    if (!record) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "Error allocation");
        return nullptr;
    }
    record->Tag = tag;
    record->Level = level;
    if (text != nullptr) {
        const std::size_t length = std::strlen(text);
        // The length passed on includes the terminating zero, so "abc" gives 4. It is capped
        // because the count has only 32 bits; a longer text would otherwise wrap to a small
        // number.
        const auto n = static_cast<std::uint32_t>(length < 0xFFFFFFFEu ? length + 1 : 0xFFFFFFFEu);
        record->Text = SdifTextDuplicate(text, n);
    }
    return record.release();
}

// Unlike free, this treats null as a fatal error, so callers must test the pointer first.
void SdifErrorRecordFree(SdifErrorRecord* record) {
    if (record == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "Error free");
        return;
    }
    // Takes the record before its text is released, so the record itself is freed on leaving the
    // function even if a handler throws on the way.
    std::unique_ptr<SdifErrorRecord, SdifFreeDeleter> owned(record);
    if (record->Text != nullptr) SdifTextRelease(record->Text);
}

SdifErrorList* SdifErrorListNew(SdifFile* file) {
    std::unique_ptr<SdifErrorList, SdifFreeDeleter> list(SdifNew<SdifErrorList>());
    if (!list) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "ErrorL allocation");
        return nullptr;
    }
    // The callback makes the list the owner of its records, which is why KillList is enough in
    // SdifErrorListFree. If the list cannot be created, the outer structure is freed by its owner
    // on return.
    list->Records = ListCreate(free_record_data);
    if (list->Records == nullptr) return nullptr;
    list->File = file;
    return list.release();
}

void SdifErrorListFree(SdifErrorList* list) {
    if (list == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "ErrorL free");
        return;
    }
    std::unique_ptr<SdifErrorList, SdifFreeDeleter> owned(list);
    if (list->Records != nullptr) KillList(list->Records);
}

int SdifErrorListAppend(SdifErrorList* list, std::uint32_t* counts, std::int32_t tag, const char* text) {
    const std::int32_t level = row_of(tag).Level;
    // Counted before the list is looked at, so the count stays right when there is no list or the
    // record cannot be stored. The array is indexed by level and needs an entry for every level.
    const int count = counts != nullptr ? static_cast<int>(++counts[level]) : 0;
    if (list == nullptr || list->Records == nullptr) return count;
    // Owned until the list has accepted it; a failed append then frees the record and its text. An
    // empty unique_ptr does not call its deleter, so a failed allocation does not cause a second
    // report about freeing null.
    std::unique_ptr<SdifErrorRecord, void (*)(SdifErrorRecord*)> record(SdifErrorRecordNew(tag, level, text),
                                                                       SdifErrorRecordFree);
    if (record && ListAppend(list->Records, record.get()) != nullptr) record.release();
    return count;
}

SdifErrorRecord* SdifErrorListLast(SdifErrorList* list) {
    if (list == nullptr || list->Records == nullptr) return nullptr;
    return static_cast<SdifErrorRecord*>(ListLast(list->Records));
}

namespace testing {

// With a handler that returns, SdifReportError goes on after a fatal report and returns its count.
SdifExitHandler SdifReplaceExitHandler(SdifExitHandler handler) { return gExitHandler.exchange(handler); }

}  // namespace testing

}  // namespace sdif
