#include "PELMAR_SDIF/pelmar/SdifGlobals.h"

namespace sdif {

SdifFile* SdifPredefinedFile = nullptr;
std::FILE* SdifErrorStream = stderr;
int SdifLibraryReady = 0;
// Already right before the initialisation sets it, so that nothing is written in host order.
std::int32_t SdifHostByteOrder = SdifLittleEndian;

}  // namespace sdif
