/*
 * Keeps a growable array of signatures in which the first Count entries are in use and the rest,
 * up to Capacity, is spare room. Growth goes through SignTabReserve, which SignTabReset calls
 * before it empties the table for reuse without giving memory back. The record and its array are
 * separate allocations, both released by FreeSignTab.
 */
#include "PELMAR_SDIF/pelmar/SdifSignatureTab.h"

#include <algorithm>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"

namespace sdif {

SdifSignatureTab* NewSignTab(std::uint32_t capacity) {
    std::unique_ptr<SdifSignatureTab, SdifFreeDeleter> table(SdifNew<SdifSignatureTab>());
    if (!table) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "NewSignTab");
        return nullptr;
    }
    table->Tab = static_cast<SdifSignature*>(SdifCalloc(capacity, sizeof(SdifSignature)));
    if (table->Tab == nullptr) {
        table.reset();
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "NewSignTab->Tab");
        return nullptr;
    }
    table->Capacity = capacity;
    return table.release();
}

void FreeSignTab(SdifSignatureTab* table) {
    if (table == nullptr) return;
    SdifFree(table->Tab);
    SdifFree(table);
}

SdifSignature SignTabContains(SdifSignatureTab* table, SdifSignature signature) {
    SdifSignature* end = table->Tab + table->Count;
    return std::find(table->Tab, end, signature) != end ? signature : 0;
}

SdifSignatureTab* SignTabReserve(SdifSignatureTab* table, std::uint32_t n) {
    if (n <= table->Capacity) return table;
    auto* grown = static_cast<SdifSignature*>(SdifRealloc(table->Tab, std::size_t(n) * sizeof(SdifSignature)));
    if (grown == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "SignTab->Tab RE-allocation");
        return nullptr;
    }
    // Reallocation leaves the added bytes undefined, so they are cleared here: growing from 4 to 6
    // zeroes entries 4 and 5.
    std::fill(grown + table->Capacity, grown + n, SdifSignature(0));
    table->Tab = grown;
    table->Capacity = n;
    return table;
}

SdifSignatureTab* SignTabReset(SdifSignatureTab* table, std::uint32_t n) {
    if (SignTabReserve(table, n) == nullptr) return nullptr;
    // When n is below the capacity, entries from n on keep their old values; the count of 0 hides
    // them from SignTabContains.
    std::fill(table->Tab, table->Tab + n, SdifSignature(0));
    table->Count = 0;
    return table;
}

}  // namespace sdif
