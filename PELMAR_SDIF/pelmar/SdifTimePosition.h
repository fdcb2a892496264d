// A time and the stream position of a frame at that time. Every file keeps a list of them, which
// nothing in the program fills yet.
#pragma once

#include <cstdint>

namespace sdif {

struct SdifList;

struct SdifTimePosition {
    double Time;
    std::int64_t Position;
};
using SdifTimePositionL = SdifList;

// An empty list owning its elements; null after reporting an allocation error.
SdifTimePositionL* SdifTimePositionListNew();
void SdifTimePositionListFree(SdifTimePositionL* list);
void SdifTimePositionFree(SdifTimePosition* element);

}  // namespace sdif
