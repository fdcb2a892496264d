// Helpers for the SDIF core tests: a bare SdifFile around a temporary stream, recording handlers,
// a guard for the core's process-wide state, a captured message stream and failing allocations.
// Header-only, so that every SDIF test program (also the ThreadSanitizer one) can use it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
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

// The library initialised once per process as every test but the start-up ones expects it:
// SDIFTYPES unset and no types file in the working directory.
inline void library() {
    static const bool ready = [] {
        unsetenv("SDIFTYPES");
        const std::filesystem::path before = std::filesystem::current_path();
        const std::filesystem::path empty =
            std::filesystem::temp_directory_path() / ("krv-sdif-init-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(empty);
        std::filesystem::current_path(empty);
        sdif::SdifLibraryInit(nullptr);
        std::filesystem::current_path(before);
        std::filesystem::remove_all(empty);
        return true;
    }();
    (void)ready;
}

struct FileCloser {
    void operator()(sdif::SdifFile* file) const { sdif::SdifFileClose(file); }
};
using File = std::unique_ptr<sdif::SdifFile, FileCloser>;

inline sdif::SdifSignature sig(const char* text) { return sdif::SdifSignatureFromString(text); }

// The bytes of an SDIF file, built value by value in file order (big-endian).
class Bytes {
public:
    Bytes& u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) mBytes.push_back(static_cast<char>((v >> shift) & 0xFF));
        return *this;
    }
    Bytes& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Bytes& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    Bytes& u8(unsigned v) {
        mBytes.push_back(static_cast<char>(v & 0xFF));
        return *this;
    }
    Bytes& f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Bytes& f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return u32(static_cast<std::uint32_t>(bits >> 32)).u32(static_cast<std::uint32_t>(bits));
    }
    // Four characters, missing ones as zero bytes.
    Bytes& signature(const char* text) { return u32(sdif::SdifSignatureFromString(text)); }
    Bytes& text(const std::string& t) {
        mBytes += t;
        return *this;
    }
    Bytes& zeros(std::size_t n) {
        mBytes.append(n, '\0');
        return *this;
    }
    Bytes& header(std::uint32_t size = 8, std::uint32_t version = 3, std::uint32_t types = 1) {
        return signature("SDIF").u32(size).u32(version).u32(types);
    }
    Bytes& frame(const char* signature, std::uint32_t size, double time, std::int32_t id, std::uint32_t matrices) {
        return this->signature(signature).u32(size).f64(time).i32(id).u32(matrices);
    }
    Bytes& matrix(const char* signature, std::uint32_t type, std::uint32_t rows, std::uint32_t columns) {
        return this->signature(signature).u32(type).u32(rows).u32(columns);
    }
    // A one-column text matrix of the text and its zero byte, padded.
    Bytes& text_matrix(const char* signature, const std::string& t) {
        matrix(signature, 0x0301, static_cast<std::uint32_t>(t.size() + 1), 1).text(t).zeros(1);
        return zeros((8 - (t.size() + 1) % 8) % 8);
    }
    // A frame holding one text matrix, with its size.
    Bytes& text_frame(const char* signature, std::int32_t id, const std::string& t) {
        const std::uint32_t matrix = 16 + static_cast<std::uint32_t>(t.size() + 1 + (8 - (t.size() + 1) % 8) % 8);
        return frame(signature, 16 + matrix, -1.7976931348623157e308, id, 1).text_matrix(signature, t);
    }
    const std::string& str() const { return mBytes; }
    std::size_t size() const { return mBytes.size(); }

private:
    std::string mBytes;
};

}  // namespace sdiftest
