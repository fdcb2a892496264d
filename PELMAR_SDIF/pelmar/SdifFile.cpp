/*
 * Creates and tears down SdifFile objects and starts the library. Opening allocates the parts
 * first and only then picks a stream from the mode and name, with a guard that undoes a
 * half-finished opening. Closing runs the same release code, but reports missing parts and a
 * written stream that could not be completed. SdifLibraryInit does its work once: it prepares the
 * global state, then opens a file without a stream whose tables receive the predefined types.
 */
#include "PELMAR_SDIF/pelmar/SdifFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFScan.h"
#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"
#include "PELMAR_SDIF/pelmar/SdifHash.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifSelect.h"
#include "PELMAR_SDIF/pelmar/SdifSignatureTab.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"
#include "PELMAR_SDIF/pelmar/SdifTimePosition.h"

namespace sdif {

namespace {

constexpr std::uint32_t kStreamIDBuckets = 1;
constexpr std::uint32_t kSeenSignatures = 16;
constexpr std::uint32_t kTypesNodeBlock = 1024;
// A relative path, so it is looked up in the working directory, and only when neither the argument
// nor SDIFTYPES names a types file.
constexpr const char* kDefaultTypesFile = "SdifTypes.STYP";

enum class StdStream { None, In, Out, Err };

// An empty name or "-" follows the mode: standard input for eReadFile, standard output for any
// other. Spelled-out names ignore the mode, so "stdout" comes back as Out even for reading, and it
// is open_file that refuses the mismatch. "stderr" is refused in all three modes that need a
// stream.
StdStream std_stream_of(const char* name, std::int32_t mode) {
    if (*name == '\0' || std::strcmp(name, "-") == 0) return mode == eReadFile ? StdStream::In : StdStream::Out;
    if (std::strcmp(name, "stdin") == 0) return StdStream::In;
    if (std::strcmp(name, "stdout") == 0) return StdStream::Out;
    if (std::strcmp(name, "stderr") == 0) return StdStream::Err;
    return StdStream::None;
}

// Releases one owned part: reported as error 21 when it is missing and the caller asks for it.
template <class T, class Free>
void release(T*& field, Free free, bool reportMissing, const char* what) {
    T* owned = field;
    // Cleared before the free and the report, so the field never points at released memory, even
    // when the report throws.
    field = nullptr;
    if (owned != nullptr) {
        free(owned);
    } else if (reportMissing) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, what);
    }
}

// Everything the file holds, its streams closed (standard streams flushed when written).
// Returns false when a written stream could not be flushed or closed.
bool release_parts(SdifFile* file, bool reportMissing) {
    release(file->NameValues, SdifFreeNameValuesList, reportMissing, "SdifFile->NameValues");
    release(file->MatrixTypesTable, HashTableFree, reportMissing, "SdifFile->MatrixTypesTable");
    release(file->FrameTypesTable, HashTableFree, reportMissing, "SdifFile->FrameTypesTable");
    release(file->StreamIDsTable, SdifFreeStreamIDTable, reportMissing, "SdifFile->StreamIDsTable");
    release(file->TimePositions, SdifTimePositionListFree, reportMissing, "SdifFile->TimePositions");
    file->FileName = nullptr;  // owned by the selection
    if (!reportMissing && file->Selection != nullptr && file->Selection->filename == nullptr) {
        // Half made by a failed opening: released without the report a missing name would get.
        SdifSelectionClear(file->Selection);
        SdifFree(file->Selection);
        file->Selection = nullptr;
    }
    release(file->Selection, SdifSelectionFree, reportMissing, "SdifFile->Selection");
    release(file->CurrOneRow, SdifOneRowFree, reportMissing, "SdifFile->CurrOneRow");
    release(file->CurrMtrxData, SdifMatrixDataFree, reportMissing, "SdifFile->CurrMtrxData");
    release(file->Errors, SdifErrorListFree, reportMissing, "SdifFile->Errors");
    release(file->CurrFrameHeader, SdifFrameHeaderFree, false, "");
    release(file->CurrMatrixHeader, SdifMatrixHeaderFree, false, "");
    release(file->FrameMatrixSigs, FreeSignTab, false, "");
    release(file->TypesTextName, SdifTextRelease, false, "");

    // Only a written stream can lose buffered data at the end, so a failed close after plain
    // reading does not count as a failure.
    const bool written = file->OpenMode == eWriteFile || file->OpenMode == eReadWriteFile;
    bool ok = true;
    if (std::FILE* stream = file->BinaryStream) {
        file->BinaryStream = nullptr;
        // Standard streams belong to the process: they are flushed but left open for other users.
        if (SdifIsStdStream(stream)) {
            if (written && std::fflush(stream) != 0) ok = false;
        } else if (SdifStreamClose(stream) != 0 && written) {
            ok = false;
        }
    }
    if (std::FILE* stream = file->TypesTextStream) {
        file->TypesTextStream = nullptr;
        if (!SdifIsStdStream(stream)) SdifStreamClose(stream);
    }
    return ok;
}

// Holds a file while it is being opened; releases it (without reporting missing parts) when the
// opening fails or a report throws.
class OpenGuard {
public:
    explicit OpenGuard(SdifFile* file) : mFile(file) {}
    // Runs on each early return of open_file. The result of release_parts is dropped, since the
    // opening has failed anyway.
    ~OpenGuard() {
        if (mFile == nullptr) return;
        release_parts(mFile, false);
        SdifFree(mFile);
    }
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;
    // Hands the file to the caller; the destructor then finds null and does nothing. Both
    // successful returns of open_file go through here.
    SdifFile* release() {
        SdifFile* file = mFile;
        mFile = nullptr;
        return file;
    }

private:
    SdifFile* mFile;
};

// quiet: no report for a file that cannot be opened (the probe's answer is enough).
SdifFile* open_file(const char* name, std::int32_t mode, bool quiet) {
    SdifFile* file = SdifNew<SdifFile>();
    if (file == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "SdifFile");
        return nullptr;
    }
    // From here a bare return of null is enough, because the guard frees whatever parts exist.
    // This relies on the fields starting out null, so a new owned field must be added to
    // release_parts as well.
    OpenGuard guard(file);
    file->Selection = SdifSelectionNew();
    if (file->Selection == nullptr) return nullptr;
    SdifSplitSelectionName(name, file->Selection);
    if (file->Selection->filename == nullptr) return nullptr;
    // FileName borrows the selection's text: it is valid only as long as Selection and must not be
    // freed on its own. The stream is chosen by this name, not by the whole argument.
    file->FileName = file->Selection->filename;
    file->FileFormatVersion = SdifFormatVersion;
    file->OpenMode = mode;
    file->FileTypesVersion = SdifTypesVersion;
    if ((file->NameValues = SdifNewNameValuesList(SdifNameValueBuckets)) == nullptr) return nullptr;
    if ((file->MatrixTypesTable = SdifCreateMatrixTypesTable(SdifTypeTableBuckets)) == nullptr) return nullptr;
    if ((file->FrameTypesTable = SdifCreateFrameTypesTable(SdifTypeTableBuckets)) == nullptr) return nullptr;
    if ((file->StreamIDsTable = SdifNewStreamIDTable(kStreamIDBuckets)) == nullptr) return nullptr;
    if ((file->TimePositions = SdifTimePositionListNew()) == nullptr) return nullptr;
    if ((file->FrameMatrixSigs = NewSignTab(kSeenSignatures)) == nullptr) return nullptr;
    if ((file->CurrOneRow = SdifOneRowNew(eFloat4, 1)) == nullptr) return nullptr;
    if ((file->CurrMtrxData = SdifMatrixDataNew()) == nullptr) return nullptr;
    // Made before the switch below, whose reports pass this file.
    if ((file->Errors = SdifErrorListNew(file)) == nullptr) return nullptr;

    const StdStream standard = std_stream_of(file->FileName, mode);
    switch (mode) {
        case eReadFile:
            // A standard stream of the wrong direction leaves BinaryStream null. "stdout" in this
            // mode is therefore reported here and, if that report returns, once more below as not
            // found.
            if (standard == StdStream::In) {
                file->BinaryStream = stdin;
            } else if (standard == StdStream::None) {
                file->BinaryStream = SdifStreamOpen(file->FileName, eStreamRead);
            } else if (!quiet) {
                SDIF_REPORT(file, SDIF_ERR_BAD_STD_FILE, file->FileName);
            }
            break;
        case eWriteFile:
            if (standard == StdStream::Out) {
                file->BinaryStream = stdout;
            } else if (standard == StdStream::None) {
                file->BinaryStream = SdifStreamOpen(file->FileName, eStreamWrite);
            } else if (!quiet) {
                SDIF_REPORT(file, SDIF_ERR_BAD_STD_FILE, file->FileName);
            }
            break;
        case eReadWriteFile:
            if (standard == StdStream::None) {
                file->BinaryStream = SdifStreamOpen(file->FileName, eStreamReadWrite);
            } else if (!quiet) {
                SDIF_REPORT(file, SDIF_ERR_BAD_STD_FILE, file->FileName);
            }
            break;
        // This mode has no stream, so it has to leave before the null check below, which would
        // treat it as a failed opening.
        case ePredefinedTypes: file->IsRealFile = 0; return guard.release();
        default:
            if (!quiet) SDIF_REPORT(file, SDIF_ERR_BAD_MODE, "this mode doesn't exist");
            break;
    }
    if (file->BinaryStream == nullptr) {
        // Reported without the file, which the guard releases on return.
        if (!quiet) SDIF_REPORT(nullptr, SDIF_ERR_FILE_NOT_FOUND, name ? name : "");
        return nullptr;
    }
    file->IsRealFile = SdifIsStdStream(file->BinaryStream) ? 0 : 1;
    return guard.release();
}

}  // namespace

SdifFile* SdifFileOpen(const char* name, std::int32_t mode) { return open_file(name, mode, false); }

void SdifFileClose(SdifFile* file) {
    if (file == nullptr) return;
    // Copied now because the name goes with the selection inside release_parts, while the message
    // is composed after that. A longer name is cut to 1023 characters; with 48 characters of
    // message and the zero byte this makes 1072, within the 1100 of the text buffer.
    char name[1024];
    std::snprintf(name, sizeof name, "%s", file->FileName ? file->FileName : "");
    bool closed = false;
    {
        // Freed even when a report about a missing part throws.
        std::unique_ptr<SdifFile, SdifFreeDeleter> owned(file);
        closed = release_parts(file, true);
    }
    // Reported only after the object is freed, so a report that throws leaks nothing; for the same
    // reason it names no file object.
    if (!closed) {
        char text[1100];
        std::snprintf(text, sizeof text, "SdifFileClose: \"%s\" could not be completed on disk", name);
        SDIF_REPORT(nullptr, SDIF_ERR_END_OF_FILE, text);
    }
}

// Looks at the first signature only; the rest of the header is not checked. False covers both a
// file that cannot be opened and one that starts with something else. With "-" the signature comes
// from standard input, and those bytes are used up.
bool SdifTestFileFormat(const char* name) {
    struct PrintingRestore {
        bool on;
        // Puts back the setting found on entry. It is declared before the file's owner and so
        // destroyed after it, which keeps printing off while the file is closed.
        ~PrintingRestore() { on ? SdifErrorPrintingOn() : SdifErrorPrintingOff(); }
    } restore{SdifErrorPrintingIsOn()};
    SdifErrorPrintingOff();
    SdifFile* file = open_file(name, eReadFile, true);
    if (file == nullptr) return false;
    std::unique_ptr<SdifFile, void (*)(SdifFile*)> owned(file, SdifFileClose);
    SdifFReadChunkSignature(file, nullptr);
    return file->LastSignature == eSDIF;
}

void SdifFilePushInt(SdifFile* file, std::int32_t value) {
    // The count is also the next free index, so it may equal the capacity but is not used as an
    // index then. A value that does not fit is reported and dropped.
    if (file->CallerIntCount >= SdifCallerIntCapacity) {
        SDIF_REPORT(file, SDIF_ERR_ARRAY_POSITION, "SdifFilePushInt");
        return;
    }
    file->CallerInts[file->CallerIntCount++] = value;
}

// Counts the name-value tables, not the type tables; without a list the answer is 0.
std::uint32_t SdifFileTableCount(SdifFile* file) {
    return file->NameValues && file->NameValues->NVTList ? ListCount(file->NameValues->NVTList) : 0;
}

// The types come from the first of these that applies: the argument, SDIFTYPES, the default file,
// the built-in declarations. Later calls return at once, and their argument has no effect.
void SdifLibraryInit(const char* typesFileName) {
    static std::mutex initMutex;
    std::lock_guard<std::mutex> lock(initMutex);
    if (SdifLibraryReady) return;
    // Set under the lock before the work starts, so an attempt that breaks off is not repeated by
    // the next call.
    SdifLibraryReady = 1;
    // An error stream chosen before this call is kept.
    if (SdifErrorStream == nullptr) SdifErrorStream = stderr;
    SdifByteOrderInit();
    SdifStdStreamsBinary();
    // The pool and the symbols are set up before the opening below, which already creates lists
    // and splits a name.
    ListNodePoolInit(kTypesNodeBlock);
    SdifSelectionInitSymbols();
    // The name is only a label here, since ePredefinedTypes opens no stream.
    SdifPredefinedFile = SdifFileOpen("Predefined", ePredefinedTypes);
    if (SdifPredefinedFile == nullptr) return;
    if (typesFileName != nullptr && *typesFileName != '\0') {
        SdifFileLoadTypes(SdifPredefinedFile, typesFileName);
        return;
    }
    // The configured types file is loaded exactly as named: a file of the working directory
    // never stands in for it.
    if (const char* configured = std::getenv("SDIFTYPES")) {
        // A variable set to the empty string counts as configured too: it gives the built-in types
        // without a look at the default file.
        SdifFileLoadTypes(SdifPredefinedFile, configured);
        return;
    }
    std::error_code error;
    // With an error_code, exists returns false instead of throwing, so a path that cannot be
    // examined leads to the built-in types.
    SdifFileLoadTypes(SdifPredefinedFile, std::filesystem::exists(kDefaultTypesFile, error) ? kDefaultTypesFile : "");
}

}  // namespace sdif
