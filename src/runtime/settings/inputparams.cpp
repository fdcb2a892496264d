/*
 * Picks an input's starting file name and window size by index.
 */
#include "runtime/settings/inputparams.h"

InputParams::InputParams(int inputIndex)
    : mFileName(inputIndex == 0 ? "stdin" : nullptr),
      mWindowSize(inputIndex == 0 ? 1024 : 0),
      mInputIndex(inputIndex) {}
