// Stand-ins for the services the graph core's thread tests never reach, so that their
// ThreadSanitizer build needs neither the window tables nor the analysis windows.
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

LateOwned<SWindow> build_analysis_window(const char*, int) {
    throw krv_2_99_94::InternalError("build_analysis_window::", "not in the thread tests\n", -1);
}
