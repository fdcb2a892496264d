// Chained hash table with a fixed bucket count, keyed by text (with its terminating zero) or by an
// unsigned 32-bit integer. It never grows or rehashes; integer chains are kept in increasing key
// order. Walking a table goes bucket by bucket from 0 and along each chain.
#pragma once

#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifList.h"

namespace sdif {

enum SdifHashKeyKindET : std::int32_t {
    eHashChar = 0,  // text keys, passed with their length including the terminating zero
    eHashInt4 = 1,  // unsigned 32-bit keys
};

struct HashTableEntry {
    HashTableEntry* Next;
    union {
        char* Char;  // the table's own copy of KeyLength bytes
        std::uint32_t Int4;
    } Key;
    std::uint32_t KeyLength;  // text keys only
    void* Data;
};

struct HashTable {
    HashTableEntry** Buckets;
    std::uint32_t BucketCount;
    std::int32_t KeyKind;  // SdifHashKeyKindET
    SdifFreeDataFunction Killer;  // a table with a killer owns its values
    std::uint32_t Count;  // grows with every stored insertion; clearing leaves it
};

// Null after reporting an allocation error. A bucket count of 0 is taken as 1.
HashTable* HashTableCreate(std::uint32_t bucketCount, std::int32_t keyKind, SdifFreeDataFunction killer);
void HashTableFree(HashTable* table);
void HashTableClear(HashTable* table);

// The key points at the text or at the std::uint32_t; the length is read for text keys only.
void* HashTableGet(HashTable* table, const void* key, std::uint32_t keyLength);
void* HashTableGetText(HashTable* table, const char* key, std::uint32_t keyLength);
void* HashTableGetInt(HashTable* table, std::uint32_t key);

// An existing key keeps its value (the new one is neither stored nor released). A failed entry
// allocation stores nothing and still returns the table; a failed key copy returns null.
HashTable* HashTablePut(HashTable* table, const void* key, std::uint32_t keyLength, void* value);
HashTable* HashTablePutText(HashTable* table, const char* key, std::uint32_t keyLength, void* value);
HashTable* HashTablePutInt(HashTable* table, std::uint32_t key, void* value);

std::uint32_t HashTextKey(const char* key, std::uint32_t keyLength, std::uint32_t bucketCount);

}  // namespace sdif
