#include "driver/checkpar.h"

// No rule is checked yet.
void checkpar(Globals&) {}
