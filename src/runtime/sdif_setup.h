// The program's side of the SDIF library's start-up: its warning handler.
#pragma once

#include <cstdint>

namespace sdif {
struct SdifFile;
struct SdifErrorRecord;
}  // namespace sdif

// Level 2 with tag 24 (a file that cannot be opened) throws krv_internal::SDIFFileOpeningWarning;
// every other warning is printed through print_threadsafe, as data.
int SdifOpeningWarningHandler(std::int32_t tag, std::int32_t level, const char* text, sdif::SdifFile* file,
                              sdif::SdifErrorRecord* record, const char* sourceFile, int line);

// Once per process: sets up the SDIF library and installs its error handler.
void sdif_library_setup();
