// The exceptions of the SDIF object layer. Core errors of levels 0 and 1 become these through
// the handler that InitLayer installs; the layer's own misuse checks throw them directly.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"

namespace Pelmar {

class SDIFException : public std::exception {
public:
    // A null message or source file gives an empty text.
    SDIFException(int level, const char* message, sdif::SdifFile* file, int errorTag, const char* sourceFile,
                  int line);
    SDIFException(const SDIFException& other) = default;
    ~SDIFException() override = default;

    const char* what() const noexcept override { return mMessage.c_str(); }

    int GetLevel() const { return mLevel; }
    int GetErrorTag() const { return mErrorTag; }
    int GetLine() const { return mLine; }
    const std::string& GetSourceFile() const { return mSourceFile; }
    // Meaningful only while that file is open; catch sites print GetFileName instead.
    sdif::SdifFile* GetFile() const { return mFile; }
    // The file's name as it was when the exception was built, or "unknown" without a file.
    const std::string& GetFileName() const { return mFileName; }

private:
    std::int32_t mLine;
    std::string mSourceFile;
    std::string mMessage;
    sdif::SdifFile* mFile;
    std::int32_t mErrorTag;
    std::int32_t mLevel;
    std::string mFileName;
};

#define PELMAR_SDIF_EXCEPTION(Name, Base)  \
    class Name : public Base {             \
    public:                                \
        using Base::Base;                  \
    }

PELMAR_SDIF_EXCEPTION(SDIFFileError, SDIFException);
PELMAR_SDIF_EXCEPTION(SDIFDirError, SDIFFileError);
PELMAR_SDIF_EXCEPTION(SDIFSeekError, SDIFFileError);
PELMAR_SDIF_EXCEPTION(SDIFOpeningError, SDIFFileError);
PELMAR_SDIF_EXCEPTION(SDIFBadMode, SDIFOpeningError);
PELMAR_SDIF_EXCEPTION(SDIFReadWriteOnSameFile, SDIFOpeningError);
PELMAR_SDIF_EXCEPTION(SDIFBadStdFile, SDIFOpeningError);
PELMAR_SDIF_EXCEPTION(SDIFReading, SDIFFileError);
PELMAR_SDIF_EXCEPTION(SDIFEof, SDIFReading);
PELMAR_SDIF_EXCEPTION(SDIFFrameHeaderSizeError, SDIFFileError);
PELMAR_SDIF_EXCEPTION(SDIFHeaderError, SDIFFileError);
PELMAR_SDIF_EXCEPTION(SDIFBadFormatVersion, SDIFHeaderError);
PELMAR_SDIF_EXCEPTION(SDIFBadHeader, SDIFHeaderError);
PELMAR_SDIF_EXCEPTION(SDIFAsciiChunkError, SDIFFileError);
PELMAR_SDIF_EXCEPTION(SDIFReDefined, SDIFAsciiChunkError);
PELMAR_SDIF_EXCEPTION(SDIFUnDefined, SDIFAsciiChunkError);
PELMAR_SDIF_EXCEPTION(TypeError, SDIFException);
PELMAR_SDIF_EXCEPTION(FrameDirError, SDIFException);
PELMAR_SDIF_EXCEPTION(SDIFMatrixNotAvailable, SDIFException);
PELMAR_SDIF_EXCEPTION(SDIFMatrixDataError, SDIFException);
PELMAR_SDIF_EXCEPTION(SDIFArrayPosition, SDIFMatrixDataError);
PELMAR_SDIF_EXCEPTION(SDIFNotInDataTypeUnion, SDIFMatrixDataError);
PELMAR_SDIF_EXCEPTION(SDIFMemoryError, SDIFException);
PELMAR_SDIF_EXCEPTION(SDIFFreeNull, SDIFMemoryError);
PELMAR_SDIF_EXCEPTION(SDIFAllocFail, SDIFMemoryError);
PELMAR_SDIF_EXCEPTION(SDIFTextReadingError, SDIFException);
PELMAR_SDIF_EXCEPTION(SDIFTokenLength, SDIFTextReadingError);

// Initialises the core once per process (null or empty name: the default types search) and
// installs SdifErrorToException on every call. 1 when it initialised the core, else 0.
int InitLayer(const char* typesFileName);
int InitLayer(const std::string& typesFileName);

// The error handler of levels 0 and 1: throws the class of the tag, never returns.
int SdifErrorToException(std::int32_t tag, std::int32_t level, const char* text, sdif::SdifFile* file,
                         sdif::SdifErrorRecord* record, const char* sourceFile, int line);

}  // namespace Pelmar

namespace krv_internal {

// Thrown by the program's warning handler for a file that cannot be opened.
class SDIFFileOpeningWarning : public Pelmar::SDIFFileError {
public:
    using SDIFFileError::SDIFFileError;
};

}  // namespace krv_internal

#undef PELMAR_SDIF_EXCEPTION
