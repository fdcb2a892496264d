// Matrix types: the column names of a matrix signature. Every file keeps its own table of types;
// a type of a predefined signature starts from the predefined type (its columns come first) and
// may add columns of its own, numbered after the predefined ones.
#pragma once

#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"
#include "PELMAR_SDIF/pelmar/SdifHash.h"

namespace sdif {

struct SdifFile;
struct SdifList;
struct SdifString;

constexpr std::uint32_t SdifTypeTableBuckets = 127;

struct SdifColumnDef {
    char* Name;         // owned
    std::uint32_t Num;  // 1-based among all columns, the predefined ones first
};

struct SdifMatrixType {
    SdifSignature Signature;
    SdifMatrixType* Predefined;  // the predefined type of the signature, or null; not owned
    SdifList* Columns;           // own SdifColumnDef*, in declaration order, owned
    std::uint32_t NbColumns;     // the predefined part's columns and the own ones
    std::int32_t Open;           // 1 while columns may be added, 0 once completed
};

// Null after reporting an allocation error.
SdifMatrixType* SdifNewMatrixType(SdifSignature signature, SdifMatrixType* predefined);
void SdifFreeMatrixType(SdifMatrixType* type);
// Refused (null) for a name the type already has (error 30) or a completed type (error 27).
SdifMatrixType* SdifMatrixTypeAddColumn(SdifMatrixType* type, const char* name);
// The predefined part first, then the own columns; exact text comparison.
const SdifColumnDef* SdifMatrixTypeFindColumn(const SdifMatrixType* type, const char* name);
std::uint32_t SdifMatrixTypeOwnColumnCount(const SdifMatrixType* type);

// A table of types keyed by signature, owning its types (matrix or frame types by table).
HashTable* SdifCreateMatrixTypesTable(std::uint32_t buckets);
template <class T>
T* SdifTypeTableFind(HashTable* table, SdifSignature signature) {
    return table ? static_cast<T*>(HashTableGetInt(table, signature)) : nullptr;
}
// Stores the type, or keeps the one present (the new one is then released). Returns the type
// in the table, or null after reporting when it could not be stored.
SdifMatrixType* SdifTypeTableAdd(HashTable* table, SdifMatrixType* type);

bool SdifMatrixTypesHaveColumns(HashTable* table);
// "  1MTD  <sig>\t{a, b}\n" for every type of the file with own columns, in table order.
void SdifAppendMatrixTypesText(SdifFile* file, SdifString* text);

}  // namespace sdif
