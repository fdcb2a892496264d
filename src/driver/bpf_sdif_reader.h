// The frame reader of SDIF break-point files, over the SDIF object layer.
#pragma once

#include <string>

#include "driver/bpfframereader.h"

// "Not SDIF" (no reader, no text) for a file that is not SDIF; the exception's text when the
// SDIF file cannot be opened; ParameterError when no entity can be made.
BPFReaderOpening open_sdif_bpf_reader(const std::string& name);
