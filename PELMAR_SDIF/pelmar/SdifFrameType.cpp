/*
 * Builds frame types, looks up their components and writes them out as type-definition text. A
 * type stores only its own components and points to a predefined type of the same signature; the
 * public lookups ask that predefined part first, then scan the own table. Numbering runs on from
 * the predefined count, which is copied when the type is created. Hash tables own what is put in
 * them: freeing a table of frame types frees each type, which in turn frees its component table,
 * but not the predefined type.
 */
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"

#include <cstring>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace sdif {

namespace {

// Called by the component table for each stored entry. The guard frees the record only when the
// function ends, so the name can still be reached and released before that.
void free_component(void* data) {
    auto* component = static_cast<SdifComponent*>(data);
    if (component == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "Component free");
        return;
    }
    std::unique_ptr<SdifComponent, SdifFreeDeleter> owned(component);
    if (component->Name != nullptr) SdifTextRelease(component->Name);
}

void free_frame_type(void* data) { SdifFreeFrameType(static_cast<SdifFrameType*>(data)); }

// Own components, walked without any cursor (predefined types are shared between threads).
template <class Match>
const SdifComponent* find_own(const SdifFrameType* type, Match match) {
    // Walks the buckets directly even when searching by matrix signature, the table's key, so one
    // loop serves signature, name and number. The first match in bucket order wins; a type without
    // a table has no match.
    const HashTable* table = type->Components;
    for (std::uint32_t b = 0; table != nullptr && b < table->BucketCount; ++b) {
        for (const HashTableEntry* e = table->Buckets[b]; e != nullptr; e = e->Next) {
            const auto* component = static_cast<const SdifComponent*>(e->Data);
            if (match(*component)) return component;
        }
    }
    return nullptr;
}

}  // namespace

SdifFrameType* SdifNewFrameType(SdifSignature signature, SdifFrameType* predefined) {
    std::unique_ptr<SdifFrameType, SdifFreeDeleter> type(SdifNew<SdifFrameType>());
    if (!type) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "FrameType allocation");
        return nullptr;
    }
    type->Components = HashTableCreate(SdifComponentBuckets, eHashInt4, free_component);
    if (type->Components == nullptr) return nullptr;
    type->Signature = signature;
    // A predefined type with another signature is dropped silently, and the new type then starts
    // empty with its numbers from 1.
    type->Predefined = predefined != nullptr && predefined->Signature == signature ? predefined : nullptr;
    // The count is a snapshot: with 2 predefined components the first own one gets number 3.
    // Components added to the predefined type afterwards would take numbers already used here, so
    // it has to be complete by now.
    type->NbComponents = type->Predefined ? type->Predefined->NbComponents : 0;
    type->Open = 1;
    return type.release();
}

void SdifFreeFrameType(SdifFrameType* type) {
    if (type == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "FrameType free");
        return;
    }
    // The guard frees the record on return, after the component table has been freed through it.
    // Predefined is left alone because it is borrowed.
    std::unique_ptr<SdifFrameType, SdifFreeDeleter> owned(type);
    if (type->Components != nullptr) HashTableFree(type->Components);
}

SdifFrameType* SdifFrameTypeAddComponent(SdifFrameType* type, SdifSignature matrixSignature, const char* name) {
    // Both duplicate checks include the predefined components, so an own component can never hide
    // or redefine one of them. They also come before the Open check, so a duplicate on a completed
    // type is reported as existing.
    if (SdifFrameTypeFindComponent(type, matrixSignature) != nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_EXISTS, SdifSignatureAsText(matrixSignature));
        return nullptr;
    }
    if (SdifFrameTypeFindComponentName(type, name) != nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_EXISTS, name);
        return nullptr;
    }
    if (!type->Open) {
        SDIF_REPORT(nullptr, SDIF_ERR_TYPE_DEFINED, SdifSignatureAsText(type->Signature));
        return nullptr;
    }
    std::unique_ptr<SdifComponent, SdifFreeDeleter> component(SdifNew<SdifComponent>());
    if (!component) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "Component allocation");
        return nullptr;
    }
    component->Name = SdifTextDuplicate(name, static_cast<std::uint32_t>(std::strlen(name)));
    if (component->Name == nullptr) return nullptr;
    component->MatrixSignature = matrixSignature;
    component->Num = type->NbComponents + 1;
    // The insertion's success is checked by reading the key back. Until the pointer is found
    // there, the local guard still owns the component; releasing it earlier would leak it on
    // failure.
    HashTablePutInt(type->Components, matrixSignature, component.get());
    if (HashTableGetInt(type->Components, matrixSignature) != component.get()) {
        // The name is a separate allocation and is released by hand, as in free_component; the
        // guard then takes care of the record.
        SdifTextRelease(component->Name);
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "Component allocation");
        return nullptr;
    }
    component.release();
    // Both counts grow together and only after a successful insertion, so a failed add leaves no
    // gap in the numbers.
    ++type->NbOwnComponents;
    ++type->NbComponents;
    return type;
}

const SdifComponent* SdifFrameTypeFindComponent(const SdifFrameType* type, SdifSignature matrixSignature) {
    if (type == nullptr) return nullptr;
    // The recursion follows the Predefined links and ends at a null type, so the search begins at
    // the far end of the chain.
    if (const SdifComponent* found = SdifFrameTypeFindComponent(type->Predefined, matrixSignature)) return found;
    return find_own(type, [&](const SdifComponent& c) { return c.MatrixSignature == matrixSignature; });
}

const SdifComponent* SdifFrameTypeFindComponentName(const SdifFrameType* type, const char* name) {
    if (type == nullptr) return nullptr;
    if (const SdifComponent* found = SdifFrameTypeFindComponentName(type->Predefined, name)) return found;
    return find_own(type, [&](const SdifComponent& c) { return std::strcmp(c.Name, name) == 0; });
}

const SdifComponent* SdifFrameTypeComponentByNumber(const SdifFrameType* type, std::uint32_t number) {
    if (type == nullptr) return nullptr;
    if (const SdifComponent* found = SdifFrameTypeComponentByNumber(type->Predefined, number)) return found;
    return find_own(type, [&](const SdifComponent& c) { return c.Num == number; });
}

HashTable* SdifCreateFrameTypesTable(std::uint32_t buckets) {
    return HashTableCreate(buckets, eHashInt4, free_frame_type);
}

SdifFrameType* SdifTypeTableAdd(HashTable* table, SdifFrameType* type) {
    // Ownership of the type passes to this function at once. If the signature is already in the
    // table, the new type is freed and the stored one returned, so callers must go on with the
    // returned pointer and not the one they passed in.
    std::unique_ptr<SdifFrameType, void (*)(SdifFrameType*)> owned(type, SdifFreeFrameType);
    if (auto* present = static_cast<SdifFrameType*>(HashTableGetInt(table, type->Signature))) return present;
    HashTablePutInt(table, type->Signature, type);
    if (HashTableGetInt(table, type->Signature) != type) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "FrameType allocation");
        return nullptr;
    }
    return owned.release();
}

bool SdifFrameTypesHaveComponents(HashTable* table) {
    for (std::uint32_t b = 0; table != nullptr && b < table->BucketCount; ++b) {
        for (const HashTableEntry* e = table->Buckets[b]; e != nullptr; e = e->Next) {
            if (static_cast<const SdifFrameType*>(e->Data)->NbOwnComponents != 0) return true;
        }
    }
    return false;
}

void SdifAppendFrameTypesText(SdifFile* file, SdifString* text) {
    HashTable* table = file->FrameTypesTable;
    for (std::uint32_t b = 0; table != nullptr && b < table->BucketCount; ++b) {
        for (const HashTableEntry* e = table->Buckets[b]; e != nullptr; e = e->Next) {
            const auto* type = static_cast<const SdifFrameType*>(e->Data);
            // A type that only repeats its predefined part adds nothing to the text.
            if (type->NbOwnComponents == 0) continue;
            SdifStringAppendText(text, "  1FTD  ");
            SdifStringAppendText(text, SdifSignatureAsText(type->Signature));
            SdifStringAppendText(text, "\n\t{\n");
            // Own components hold the last numbers: with 5 in total and 2 own, the loop asks for 4
            // and 5. Searching by number gives definition order, which the bucket order would not.
            for (std::uint32_t n = type->NbComponents - type->NbOwnComponents + 1; n <= type->NbComponents; ++n) {
                const SdifComponent* c = find_own(type, [n](const SdifComponent& x) { return x.Num == n; });
                if (c == nullptr) continue;
                SdifStringAppendText(text, "\t  ");
                SdifStringAppendText(text, SdifSignatureAsText(c->MatrixSignature));
                SdifStringAppendText(text, "\t");
                SdifStringAppendText(text, c->Name);
                SdifStringAppendText(text, ";\n");
            }
            SdifStringAppendText(text, "\t}\n");
        }
    }
}

}  // namespace sdif
