// The frame reader of SDIF break-point files, over the SDIF object layer.
#pragma once

#include <string>

#include "runtime/settings/bpfframereader.h"

// Whether the name may be probed as an SDIF file: the names that the SDIF core takes for the
// standard streams ("", "-", "stdin", ...) are not, so that a probe never reads standard input.
bool is_sdif_file_name(const std::string& name);
// Names that is_sdif_file_name accepts and whose file begins with "SDIF".
bool is_sdif_file(const std::string& name);

// "Not SDIF" (no reader, no text) for a file that is not SDIF; the exception's text when the
// SDIF file cannot be opened; ParameterError when no entity can be made.
BPFReaderOpening open_sdif_bpf_reader(const std::string& name);
