/*
 * Builds the column list of a matrix signature and keeps such types in a hash table keyed by
 * signature. A type starts empty or linked to a predefined type, takes columns while it is open,
 * and is then handed to a table that owns it. Column searches go through the predefined type
 * before the type's own list, and numbering continues where the predefined columns stop.
 * Destruction runs through callbacks: the table frees its types, each type its list, and the list
 * its columns. The text output covers own columns only.
 */
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"

#include <cstring>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace sdif {

namespace {

void free_column(void* data) {
    auto* column = static_cast<SdifColumnDef*>(data);
    if (column == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "ColumnDef free");
        return;
    }
    // The record must outlive the release of its name; it is freed when this holder leaves scope.
    std::unique_ptr<SdifColumnDef, SdifFreeDeleter> owned(column);
    if (column->Name != nullptr) SdifTextRelease(column->Name);
}

void free_matrix_type(void* data) { SdifFreeMatrixType(static_cast<SdifMatrixType*>(data)); }

std::uint32_t text_size(const char* text) { return static_cast<std::uint32_t>(std::strlen(text)); }

}  // namespace

SdifMatrixType* SdifNewMatrixType(SdifSignature signature, SdifMatrixType* predefined) {
    std::unique_ptr<SdifMatrixType, SdifFreeDeleter> type(SdifNew<SdifMatrixType>());
    if (!type) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "MatrixType allocation");
        return nullptr;
    }
    type->Columns = ListCreate(free_column);
    if (type->Columns == nullptr) return nullptr;
    type->Signature = signature;
    // A predefined type of another signature is ignored without a report, and the new type then
    // starts with no columns.
    type->Predefined = predefined != nullptr && predefined->Signature == signature ? predefined : nullptr;
    // Own columns are numbered from here: with 3 predefined columns the first own one gets Num 4.
    type->NbColumns = type->Predefined ? type->Predefined->NbColumns : 0;
    type->Open = 1;
    return type.release();
}

void SdifFreeMatrixType(SdifMatrixType* type) {
    if (type == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "MatrixType free");
        return;
    }
    std::unique_ptr<SdifMatrixType, SdifFreeDeleter> owned(type);
    // Only the own list is destroyed. The predefined type is borrowed and may serve other types,
    // so it is left alone.
    if (type->Columns != nullptr) KillList(type->Columns);
}

SdifMatrixType* SdifMatrixTypeAddColumn(SdifMatrixType* type, const char* name) {
    // The search includes the predefined part, so an own column cannot repeat a predefined name.
    if (SdifMatrixTypeFindColumn(type, name) != nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_EXISTS, name);
        return nullptr;
    }
    if (!type->Open) {
        SDIF_REPORT(nullptr, SDIF_ERR_TYPE_DEFINED, SdifSignatureAsText(type->Signature));
        return nullptr;
    }
    std::unique_ptr<SdifColumnDef, SdifFreeDeleter> column(SdifNew<SdifColumnDef>());
    if (!column) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "ColumnDef allocation");
        return nullptr;
    }
    column->Name = SdifTextDuplicate(name, text_size(name));
    if (column->Name == nullptr) return nullptr;
    column->Num = type->NbColumns + 1;
    // The list owns the column only after a successful append. On failure the name has to be
    // released by hand, because the holder's deleter frees the record alone.
    if (ListAppend(type->Columns, column.get()) == nullptr) {
        SdifTextRelease(column->Name);
        return nullptr;
    }
    column.release();
    // Raised last, so a failed addition leaves the numbering as it was.
    ++type->NbColumns;
    return type;
}

const SdifColumnDef* SdifMatrixTypeFindColumn(const SdifMatrixType* type, const char* name) {
    if (type == nullptr) return nullptr;
    // Recursion ends at a null predefined type.
    if (const SdifColumnDef* found = SdifMatrixTypeFindColumn(type->Predefined, name)) return found;
    // Walks the nodes itself: predefined types are shared between threads, their cursors are not.
    for (const SdifListNode* node = type->Columns ? type->Columns->Head : nullptr; node; node = node->Next) {
        const auto* column = static_cast<const SdifColumnDef*>(node->Data);
        if (std::strcmp(column->Name, name) == 0) return column;
    }
    return nullptr;
}

// Leaves out predefined columns, so a type that adds nothing to its predefined type counts 0.
std::uint32_t SdifMatrixTypeOwnColumnCount(const SdifMatrixType* type) {
    return type->Columns ? type->Columns->NbData : 0;
}

HashTable* SdifCreateMatrixTypesTable(std::uint32_t buckets) {
    return HashTableCreate(buckets, eHashInt4, free_matrix_type);
}

// Takes ownership of the type whatever the outcome: when another type already holds the signature,
// or storing fails, the holder frees the new one on return. Callers must go on with the returned
// pointer.
SdifMatrixType* SdifTypeTableAdd(HashTable* table, SdifMatrixType* type) {
    std::unique_ptr<SdifMatrixType, void (*)(SdifMatrixType*)> owned(type, SdifFreeMatrixType);
    if (SdifMatrixType* present = SdifTypeTableFind<SdifMatrixType>(table, type->Signature)) return present;
    HashTablePutInt(table, type->Signature, type);
    // Success is judged by looking the signature up again rather than by the result of the put.
    if (SdifTypeTableFind<SdifMatrixType>(table, type->Signature) != type) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "MatrixType allocation");
        return nullptr;
    }
    return owned.release();
}

bool SdifMatrixTypesHaveColumns(HashTable* table) {
    for (std::uint32_t b = 0; table != nullptr && b < table->BucketCount; ++b) {
        for (const HashTableEntry* e = table->Buckets[b]; e != nullptr; e = e->Next) {
            if (SdifMatrixTypeOwnColumnCount(static_cast<const SdifMatrixType*>(e->Data)) != 0) return true;
        }
    }
    return false;
}

void SdifAppendMatrixTypesText(SdifFile* file, SdifString* text) {
    HashTable* table = file->MatrixTypesTable;
    for (std::uint32_t b = 0; table != nullptr && b < table->BucketCount; ++b) {
        for (const HashTableEntry* e = table->Buckets[b]; e != nullptr; e = e->Next) {
            const auto* type = static_cast<const SdifMatrixType*>(e->Data);
            // Skipping a count of 0 also guarantees that Columns is not null in the lines below.
            if (SdifMatrixTypeOwnColumnCount(type) == 0) continue;
            SdifStringAppendText(text, "  1MTD  ");
            SdifStringAppendText(text, SdifSignatureAsText(type->Signature));
            SdifStringAppendText(text, "\t{");
            for (const SdifListNode* node = type->Columns->Head; node != nullptr; node = node->Next) {
                // The separator precedes each name but the first, so none trails before the
                // closing brace.
                if (node != type->Columns->Head) SdifStringAppendText(text, ", ");
                SdifStringAppendText(text, static_cast<const SdifColumnDef*>(node->Data)->Name);
            }
            SdifStringAppendText(text, "}\n");
        }
    }
}

}  // namespace sdif
