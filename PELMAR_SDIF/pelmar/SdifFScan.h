// Loading the predefined types: from a types file (a text SDIF file: "SDIF", then chunks in their
// brace form, up to "SDFC" or "ENDF") or from the built-in declarations.
#pragma once

#include <cstddef>
#include <cstdio>

namespace sdif {

struct SdifFile;

// The built-in declarations: one per line, every matrix type before the frame types.
const char* SdifBuiltInTypesText();

// The named types file, or the built-in types when the name is empty or the file cannot be
// opened. The file's types text stream is closed once it has been read.
void SdifFileLoadTypes(SdifFile* file, const char* name);
void SdifFileLoadBuiltInTypes(SdifFile* file);
// The file with its types text stream open, or null (error 16 for "stdout" and "stderr", error 24
// for a file that cannot be opened).
SdifFile* SdifFileOpenTypesText(SdifFile* file, const char* name);
// The first keyword, which must be "SDIF" (error 10); the characters consumed.
std::size_t SdifScanTextHeader(SdifFile* file);
// The chunks up to "SDFC", "ENDF" or the end of the file; the characters consumed.
std::size_t SdifScanTextChunks(SdifFile* file);

}  // namespace sdif
