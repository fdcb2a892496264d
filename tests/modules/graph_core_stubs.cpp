// Stand-ins for the services the graph core's thread tests never reach, so that their
// ThreadSanitizer build needs neither the window tables nor the analysis windows.
#include "driver/bpf_sdif_reader.h"
#include "driver/globals.h"
#include "driver/krverror.h"

LateOwned<SWindow> build_analysis_window(const char*, int) {
    throw krv_2_99_94::InternalError("build_analysis_window::", "not in the thread tests\n", -1);
}

// The thread tests read no break-point file: every name is "not SDIF".
BPFReaderOpening open_sdif_bpf_reader(const std::string&) { return {}; }
