// The checks that readers make against the type tables and the syntax checks of the declaration
// readers. Each reports against the file it is given and answers whether the check passed.
#pragma once

#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"

namespace sdif {

struct SdifFile;
struct SdifMatrixType;
struct SdifFrameType;

// The file's type of the signature; a predefined one is copied into the file's table on first
// use. Null after error 6 (unknown or empty signature).
SdifMatrixType* SdifRequireMatrixType(SdifFile* file, SdifSignature signature);
SdifFrameType* SdifRequireFrameType(SdifFile* file, SdifSignature signature);
// The predefined type of the signature, or null.
SdifMatrixType* SdifPredefinedMatrixType(SdifSignature signature);
SdifFrameType* SdifPredefinedFrameType(SdifSignature signature);

// A matrix that is no component of the current frame type is warning 20; the check passes.
bool SdifCheckMatrixInFrame(SdifFile* file);
// A data type that cannot be read is error 2; the header keeps its code and the check fails.
bool SdifCheckDataType(SdifFile* file);
// Error 14 for a completed type.
bool SdifCheckMatrixTypeOpen(SdifFile* file, const SdifMatrixType* type);
bool SdifCheckFrameTypeOpen(SdifFile* file, const SdifFrameType* type);
// Error 3 for an empty signature or one of fewer than four characters; last is what the
// signature reader returned.
bool SdifCheckSignatureRead(SdifFile* file, int last, SdifSignature signature, const char* what);
// Error 7 when the character read is not the expected one, or when the token had to be empty and
// is not.
bool SdifCheckCharRead(SdifFile* file, int read, int expected, const char* token, bool tokenMustBeEmpty,
                       const char* what);

}  // namespace sdif
