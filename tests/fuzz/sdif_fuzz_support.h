// What the SDIF fuzz programs share: the layer's error handler, a warning handler with the
// program's rule (a file that cannot be opened throws) that prints nothing, a silent core message
// stream, and a fatal exit that counts as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"

namespace krvfuzz {

inline int quiet_warning(std::int32_t tag, std::int32_t level, const char* text, sdif::SdifFile* file,
                         sdif::SdifErrorRecord*, const char* source, int line) {
    if (level == sdif::eWarning && tag == sdif::SDIF_ERR_FILE_NOT_FOUND)
        throw krv_internal::SDIFFileOpeningWarning(level, text, file, tag, source, line);
    return 0;
}

// The library must never end the process: reaching its exit is a finding.
inline void exit_reached() {
    std::fputs("the SDIF library reached its process exit\n", stderr);
    std::abort();
}

inline void sdif_setup() {
    static const bool done = [] {
        setenv("SDIFTYPES", "", 1);
        Pelmar::InitLayer(nullptr);
        sdif::SdifInstallWarningHandler(quiet_warning);
        sdif::testing::SdifReplaceExitHandler(exit_reached);
        sdif::SdifErrorStream = std::fopen("/dev/null", "w");
        return true;
    }();
    (void)done;
}

}  // namespace krvfuzz

#include <memory>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace krvfuzz {

struct SdifFileCloser {
    void operator()(sdif::SdifFile* file) const { sdif::SdifFileClose(file); }
};
using SdifFilePtr = std::unique_ptr<sdif::SdifFile, SdifFileCloser>;

struct SdifStringDeleter {
    void operator()(sdif::SdifString* s) const { sdif::SdifStringDelete(s); }
};
using SdifStringPtr = std::unique_ptr<sdif::SdifString, SdifStringDeleter>;

// The input up to its first zero byte, as the core's texts end there.
inline std::string as_text(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    return text.substr(0, text.find('\0'));
}

inline SdifStringPtr sdif_string(const std::string& text) {
    SdifStringPtr s(sdif::SdifStringNew());
    if (!s || !sdif::SdifStringAppendText(s.get(), text.c_str())) std::abort();
    return s;
}

// A file of the type tables only, with no stream behind it.
inline SdifFilePtr tables_file() { return SdifFilePtr(sdif::SdifFileOpen("tables", sdif::ePredefinedTypes)); }

// A read-only stream over a copy of the text (the copy lives as long as the stream is open).
class MemoryStream {
public:
    explicit MemoryStream(std::string text) : mText(std::move(text)) {}
    std::FILE* open() {
        std::FILE* s = fmemopen(mText.data(), mText.size() ? mText.size() : 1, "r");
        if (s == nullptr) std::abort();
        return s;
    }

private:
    std::string mText;
};

}  // namespace krvfuzz
