/*
 * Turns the error reports of the C core into C++ exceptions. InitLayer starts the core when needed
 * and hands it SdifErrorToException; each reported tag then picks an exception class, which raise
 * builds and throws, so callers catch by type instead of testing return codes. The exception owns
 * copies of its texts and keeps only a bare pointer to the core's file.
 */
#include "PELMAR_SDIF/pelmar/sdifexception.h"

#include <type_traits>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"

// The cell store's char instantiation holds signed 8-bit integers.
static_assert(std::is_signed_v<char>, "the SDIF layer expects char to be signed");

namespace Pelmar {

SDIFException::SDIFException(int level, const char* message, sdif::SdifFile* file, int errorTag,
                             const char* sourceFile, int line)
    : mLine(line),
      mSourceFile(sourceFile ? sourceFile : ""),
      mMessage(message ? message : ""),
      mFile(file),
      mErrorTag(errorTag),
      mLevel(level),
      // Copied now: unwinding often closes the file before a catch site runs.
      mFileName(file && file->FileName ? file->FileName : "unknown") {}

int InitLayer(const char* typesFileName) {
    int result = 0;
    // Once the core is ready, a types file name passed by a later call has no effect.
    if (!sdif::SdifLibraryReady) {
        sdif::SdifLibraryInit(typesFileName && *typesFileName ? typesFileName : nullptr);
        result = 1;
    }
    // Kept outside the test, so a core that was initialised elsewhere also reports by throwing,
    // although the result is then 0.
    sdif::SdifInstallErrorHandler(SdifErrorToException);
    return result;
}

int InitLayer(const std::string& typesFileName) { return InitLayer(typesFileName.c_str()); }

namespace {

// The constructor takes the level first and the tag fourth, while the handler gets the tag first.
// Both are integers, so swapping them would still compile.
template <class E>
[[noreturn]] void raise(std::int32_t tag, std::int32_t level, const char* text, sdif::SdifFile* file,
                        const char* sourceFile, int line) {
    throw E(level, text, file, tag, sourceFile, line);
}

}  // namespace

int SdifErrorToException(std::int32_t tag, std::int32_t level, const char* text, sdif::SdifFile* file,
                         sdif::SdifErrorRecord*, const char* sourceFile, int line) {
    // No case needs a break because raise never returns. A caller may also catch a base:
    // SDIF_ERR_REDEFINED throws SDIFReDefined, which handlers for SDIFAsciiChunkError and
    // SDIFFileError take too.
    switch (tag) {
        case sdif::SDIF_ERR_END_OF_FILE: raise<SDIFEof>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_REDEFINED: raise<SDIFReDefined>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_UNDEFINED: raise<SDIFUnDefined>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_BAD_HEADER: raise<SDIFBadHeader>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_BAD_MODE: raise<SDIFBadMode>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_BAD_STD_FILE: raise<SDIFBadStdFile>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_SAME_FILE: raise<SDIFReadWriteOnSameFile>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_FORMAT_VERSION: raise<SDIFBadFormatVersion>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_FREE_NULL: raise<SDIFFreeNull>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_ALLOCATION: raise<SDIFAllocFail>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_ARRAY_POSITION: raise<SDIFArrayPosition>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_DATA_TYPE_UNION: raise<SDIFNotInDataTypeUnion>(tag, level, text, file, sourceFile, line);
        case sdif::SDIF_ERR_TOKEN_TOO_LONG: raise<SDIFTokenLength>(tag, level, text, file, sourceFile, line);
        // The tag is kept in the exception, so GetErrorTag still tells these errors apart.
        default: raise<SDIFException>(tag, level, text, file, sourceFile, line);
    }
}

}  // namespace Pelmar
