// The process-wide state of the SDIF core. Set up once at start-up, before files are opened on
// other threads; what threads do change at run time (the node pool, the signature text buffers,
// the printing switch, the handlers) lives with its owner and is made safe there.
#pragma once

#include <cstdint>
#include <cstdio>

namespace sdif {

struct SdifFile;

// The predefined types, opened in the types-only mode by the library initialisation; null before.
extern SdifFile* SdifPredefinedFile;
// Where the core prints its messages: standard error unless set before the initialisation.
extern std::FILE* SdifErrorStream;
// 1 once the library initialisation has run.
extern int SdifLibraryReady;

// Byte-order code of the host; 2 (little-endian) and 4 make every value byte-reversed between
// memory and file.
constexpr std::int32_t SdifLittleEndian = 2;
extern std::int32_t SdifHostByteOrder;

}  // namespace sdif
