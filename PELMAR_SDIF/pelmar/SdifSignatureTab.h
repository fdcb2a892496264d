// A growable array of signatures; each open file keeps the matrix signatures of its current frame
// in one.
#pragma once

#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"

namespace sdif {

struct SdifSignatureTab {
    std::uint32_t Capacity;
    std::uint32_t Count;  // entries in use
    SdifSignature* Tab;   // Capacity entries
};

// Every entry 0, count 0; null after reporting an allocation error.
SdifSignatureTab* NewSignTab(std::uint32_t capacity);
void FreeSignTab(SdifSignatureTab* table);
// The signature when it is one of the first Count entries, else 0.
SdifSignature SignTabContains(SdifSignatureTab* table, SdifSignature signature);
// Grows the capacity to at least n; null after reporting a failed reallocation (table unchanged).
SdifSignatureTab* SignTabReserve(SdifSignatureTab* table, std::uint32_t n);
// Reserves n, clears entries 0 to n - 1 and the count.
SdifSignatureTab* SignTabReset(SdifSignatureTab* table, std::uint32_t n);

}  // namespace sdif
