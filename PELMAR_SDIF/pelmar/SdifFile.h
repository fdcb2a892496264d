// The core's open SDIF file: opening (with the selection after "::"), closing, the probe for the
// SDIF signature, and the library's one-time initialisation with its predefined types.
//
// Names: "-" and "" are standard input when reading and standard output otherwise; "stdin",
// "stdout" and "stderr" name those streams; anything else is a file. A name that holds "::" opens
// when "::" is added at its end.
#pragma once

#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"

namespace sdif {

// Modes: 1 write, 2 read, 3 read and write (a named file), 4 types only (no stream). Null after
// reporting error 24 (preceded by 15 for a bad mode, 16 for a standard stream the mode cannot use).
SdifFile* SdifFileOpen(const char* name, std::int32_t mode);
// Releases everything and closes the file's streams (standard streams stay open). A written
// stream that cannot be flushed or closed is error 4, reported once all is released.
void SdifFileClose(SdifFile* file);
// Whether the named file opens and starts with "SDIF". A file that cannot be opened answers
// false without any report; the printing switch is left as it was.
bool SdifTestFileFormat(const char* name);

// Keeps one of at most ten integers for a caller; an eleventh is error 23.
void SdifFilePushInt(SdifFile* file, std::int32_t value);
// The number of name-value tables.
std::uint32_t SdifFileTableCount(SdifFile* file);

// Once per process: byte order, the list-node pool, the selection symbols and the predefined
// types. A non-empty name loads that types file. Otherwise SDIFTYPES names the types file when
// set, and "SdifTypes.STYP" of the working directory is loaded when it exists; failing those,
// the built-in types.
void SdifLibraryInit(const char* typesFileName);

}  // namespace sdif
