// In a file of its own, so that the libraries that set up the SDIF library (the f0 estimator)
// do not pull the rest of the driver into their links.
#include "driver/krv.h"

// The SDIF library needs no set-up yet.
void sdif_library_setup() {}
