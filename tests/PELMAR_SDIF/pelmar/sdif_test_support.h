// Helpers for the SDIF core tests: a bare SdifFile around a temporary stream, recording handlers,
// a guard for the core's process-wide state, a captured message stream and failing allocations.
// Header-only, so that every SDIF test program (also the ThreadSanitizer one) can use it.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace sdiftest {

// The whole content of a stream, read from its start; the position is kept.
inline std::string stream_contents(std::FILE* stream) {
    std::fflush(stream);
    const long at = std::ftell(stream);
    std::rewind(stream);
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, n);
    std::clearerr(stream);
    std::fseek(stream, at, SEEK_SET);
    return text;
}

// A temporary stream holding the bytes, positioned at its start.
inline std::FILE* stream_with(const std::string& bytes) {
    std::FILE* stream = std::tmpfile();
    if (stream == nullptr) throw std::runtime_error("no temporary file");
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

struct StreamCloser {
    void operator()(std::FILE* stream) const {
        if (stream != nullptr) std::fclose(stream);
    }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// Saves the handlers, the fatal-exit handler, SdifErrorStream and the calling thread's printing
// switch, and puts them back when destroyed.
class SdifStateGuard {
public:
    SdifStateGuard()
        : mError(sdif::SdifInstallErrorHandler(sdif::SdifDefaultErrorPrinter)),
          mWarning(sdif::SdifInstallWarningHandler(sdif::SdifDefaultErrorPrinter)),
          mExit(sdif::testing::SdifReplaceExitHandler(sdif::SdifDefaultExit)),
          mStream(sdif::SdifErrorStream),
          mPrinting(sdif::SdifErrorPrintingIsOn()) {
        sdif::SdifInstallErrorHandler(mError);
        sdif::SdifInstallWarningHandler(mWarning);
        sdif::testing::SdifReplaceExitHandler(mExit);
    }
    ~SdifStateGuard() {
        sdif::SdifInstallErrorHandler(mError);
        sdif::SdifInstallWarningHandler(mWarning);
        sdif::testing::SdifReplaceExitHandler(mExit);
        sdif::SdifErrorStream = mStream;
        mPrinting ? sdif::SdifErrorPrintingOn() : sdif::SdifErrorPrintingOff();
    }
    SdifStateGuard(const SdifStateGuard&) = delete;
    SdifStateGuard& operator=(const SdifStateGuard&) = delete;

private:
    sdif::SdifErrorHandler mError;
    sdif::SdifErrorHandler mWarning;
    sdif::SdifExitHandler mExit;
    std::FILE* mStream;
    bool mPrinting;
};

// Points SdifErrorStream at a temporary file while it lives (inside a guard that restores it).
class CapturedSdifStream {
public:
    CapturedSdifStream() : mFile(std::tmpfile()) { sdif::SdifErrorStream = mFile.get(); }
    std::string text() const { return stream_contents(mFile.get()); }

private:
    SdifStateGuard mGuard;
    Stream mFile;
};

// What a handler received.
struct Report {
    int tag;
    int level;
    std::string text;
    sdif::SdifFile* file;
    bool hasRecord;
    int recordTag;
    std::string recordText;
    std::string source;
    int line;
};

// Thrown by recording handlers that are told to throw.
struct ThrownReport : std::runtime_error {
    explicit ThrownReport(int t) : std::runtime_error("sdif report"), tag(t) {}
    int tag;
};

enum class OnReport { Return, Throw };

// Installs recording error and warning handlers and a fatal-exit replacement that only counts;
// everything is restored when it goes. One at a time.
class RecordingHandlers {
public:
    explicit RecordingHandlers(OnReport mode = OnReport::Return) : mode(mode) {
        active() = this;
        sdif::SdifInstallErrorHandler(record);
        sdif::SdifInstallWarningHandler(record);
        sdif::testing::SdifReplaceExitHandler(count_exit);
    }
    ~RecordingHandlers() { active() = nullptr; }
    RecordingHandlers(const RecordingHandlers&) = delete;
    RecordingHandlers& operator=(const RecordingHandlers&) = delete;

    std::vector<int> tags() const {
        std::vector<int> t;
        for (const Report& r : reports) t.push_back(r.tag);
        return t;
    }

    OnReport mode;
    std::vector<Report> reports;
    int exits = 0;

private:
    static RecordingHandlers*& active() {
        static RecordingHandlers* current = nullptr;
        return current;
    }
    static int record(std::int32_t tag, std::int32_t level, const char* text, sdif::SdifFile* file,
                      sdif::SdifErrorRecord* rec, const char* source, int line) {
        RecordingHandlers* self = active();
        if (self == nullptr) return 0;
        self->reports.push_back({tag, level, text ? text : "", file, rec != nullptr, rec ? rec->Tag : -1,
                                 rec && rec->Text ? rec->Text : "", source ? source : "", line});
        if (self->mode == OnReport::Throw) throw ThrownReport(tag);
        return 0;
    }
    static void count_exit() {
        if (RecordingHandlers* self = active()) ++self->exits;
    }

    SdifStateGuard mGuard;  // constructed first, so it saves the state before the recorders go in
};

// Makes the n-th core allocation on this thread fail while it lives (1: the next one).
class FailAllocation {
public:
    explicit FailAllocation(unsigned long n) { sdif::testing::SdifFailNthAllocation(n); }
    ~FailAllocation() { sdif::testing::SdifFailNthAllocation(0); }
    FailAllocation(const FailAllocation&) = delete;
    FailAllocation& operator=(const FailAllocation&) = delete;
};

// A bare SdifFile around a stream (a temporary one by default), with its error list; the file
// opening of the file object is not involved.
class BareFile {
public:
    explicit BareFile(std::string name = "f.sdif", std::FILE* stream = std::tmpfile()) : mName(std::move(name)) {
        mFile.FileName = mName.data();
        mFile.OpenMode = sdif::eReadWriteFile;
        mFile.IsRealFile = 1;
        mFile.FileFormatVersion = sdif::SdifFormatVersion;
        mFile.FileTypesVersion = sdif::SdifTypesVersion;
        mFile.BinaryStream = stream;
        mFile.Errors = sdif::SdifErrorListNew(&mFile);
    }
    // A file over a temporary stream holding the bytes, positioned at its start.
    static std::unique_ptr<BareFile> with_bytes(const std::string& bytes, std::string name = "f.sdif") {
        return std::make_unique<BareFile>(std::move(name), stream_with(bytes));
    }
    ~BareFile() {
        if (mFile.Errors != nullptr) sdif::SdifErrorListFree(mFile.Errors);
        if (mFile.BinaryStream != nullptr && !is_std(mFile.BinaryStream)) std::fclose(mFile.BinaryStream);
    }
    BareFile(const BareFile&) = delete;
    BareFile& operator=(const BareFile&) = delete;

    sdif::SdifFile* get() { return &mFile; }
    sdif::SdifFile* operator->() { return &mFile; }

    void set_frame(const sdif::FrameHeader& frame) {
        mFrame = frame;
        mFile.CurrFrameHeader = &mFrame;
    }
    void set_matrix(const sdif::MatrixHeader& matrix) {
        mMatrix = matrix;
        mFile.CurrMatrixHeader = &mMatrix;
    }
    std::string contents() { return stream_contents(mFile.BinaryStream); }

private:
    static bool is_std(std::FILE* s) { return s == stdin || s == stdout || s == stderr; }

    std::string mName;
    sdif::SdifFile mFile{};
    sdif::FrameHeader mFrame{};
    sdif::MatrixHeader mMatrix{};
};

struct StringDeleter {
    void operator()(sdif::SdifString* s) const { sdif::SdifStringDelete(s); }
};
using String = std::unique_ptr<sdif::SdifString, StringDeleter>;

// An SdifString holding exactly these bytes (zero bytes included), read position 0.
inline String string_with(const std::string& bytes) {
    String s(sdif::SdifStringNew());
    if (!s || !sdif::SdifStringAppendText(s.get(), std::string(bytes.size(), 'x').c_str())) {
        throw std::runtime_error("no SdifString");
    }
    std::memcpy(s->Text, bytes.data(), bytes.size());
    return s;
}

}  // namespace sdiftest
