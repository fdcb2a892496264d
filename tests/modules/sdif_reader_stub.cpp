// Stand-in for the SDIF break-point reader in the small sanitizer test programs, which read no
// SDIF file: every name is "not SDIF".
#include "runtime/settings/bpf_sdif_reader.h"

BPFReaderOpening open_sdif_bpf_reader(const std::string&) { return {}; }
