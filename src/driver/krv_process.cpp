// The processing part of a run: graph, thread parts and the run of the first part.
#include "driver/globals.h"
#include "driver/krv.h"
#include "driver/krverror.h"

bool run_processing(Globals&, bool) { throw krv::InternalError("<<KRVmain::>>\n", "processing not built yet\n", -1); }

// No chain is built yet, so there is nothing to release.
void release_patches(Globals*) {}

// The SDIF library needs no set-up yet.
void sdif_library_setup() {}
