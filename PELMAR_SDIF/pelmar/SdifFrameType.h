// Frame types: the matrices a frame signature may hold, each a component with a matrix signature
// and a name. Like matrix types, a file's type of a predefined signature starts from the
// predefined type and numbers its own components after the predefined ones.
#pragma once

#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"
#include "PELMAR_SDIF/pelmar/SdifHash.h"

namespace sdif {

struct SdifFile;
struct SdifString;

constexpr std::uint32_t SdifComponentBuckets = 13;

struct SdifComponent {
    SdifSignature MatrixSignature;
    char* Name;         // owned
    std::uint32_t Num;  // 1-based among all components, the predefined ones first
};

struct SdifFrameType {
    SdifSignature Signature;
    SdifFrameType* Predefined;  // not owned
    HashTable* Components;      // own SdifComponent* keyed by matrix signature, owned
    std::uint32_t NbOwnComponents;
    std::uint32_t NbComponents;  // the predefined part's and the own ones
    std::int32_t Open;           // 1 while components may be added, 0 once completed
};

SdifFrameType* SdifNewFrameType(SdifSignature signature, SdifFrameType* predefined);
void SdifFreeFrameType(SdifFrameType* type);
// Refused (null) for a matrix signature or a name already present (error 30) or a completed
// type (error 27).
SdifFrameType* SdifFrameTypeAddComponent(SdifFrameType* type, SdifSignature matrixSignature, const char* name);
// The predefined part first.
const SdifComponent* SdifFrameTypeFindComponent(const SdifFrameType* type, SdifSignature matrixSignature);
const SdifComponent* SdifFrameTypeFindComponentName(const SdifFrameType* type, const char* name);
const SdifComponent* SdifFrameTypeComponentByNumber(const SdifFrameType* type, std::uint32_t number);

HashTable* SdifCreateFrameTypesTable(std::uint32_t buckets);
SdifFrameType* SdifTypeTableAdd(HashTable* table, SdifFrameType* type);

bool SdifFrameTypesHaveComponents(HashTable* table);
// "  1FTD  <sig>\n\t{\n\t  <matrix>\t<name>;\n...\t}\n" for every frame type of the file with own
// components, in table order; the components in number order.
void SdifAppendFrameTypesText(SdifFile* file, SdifString* text);

}  // namespace sdif
