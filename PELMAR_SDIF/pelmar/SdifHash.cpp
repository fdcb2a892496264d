/*
 * Stores and finds values under text or integer keys in a fixed array of chained buckets.
 * Insertion uses the same finders as lookup, so a key is stored once and its first value stays. A
 * text key is copied into the table, while a value is kept as a bare pointer that the killer, if
 * there is one, releases on clearing. The key kind chosen at creation decides which member of the
 * key union is valid, so a table must be used with that one kind throughout. Nothing here locks.
 */
#include "PELMAR_SDIF/pelmar/SdifHash.h"

#include <cstring>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"

namespace sdif {

std::uint32_t HashTextKey(const char* key, std::uint32_t keyLength, std::uint32_t bucketCount) {
    std::uint32_t h = 0;
    for (std::uint32_t i = 0; i < keyLength; ++i) {
        // Bytes count as signed, so a byte above 0x7F wraps the sum before the modulo.
        const auto byte = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(key[i])));
        // Reduced after each byte, so the result is a bucket index. With 10 buckets, "ab" gives 97
        // % 10 = 7, then (7 * 256 + 98) % 10 = 0. The bucket count must not be 0, which creation
        // ensures by taking 1 instead.
        h = ((h << 8) + byte) % bucketCount;
    }
    return h;
}

HashTable* HashTableCreate(std::uint32_t bucketCount, std::int32_t keyKind, SdifFreeDataFunction killer) {
    std::unique_ptr<HashTable, SdifFreeDeleter> table(SdifNew<HashTable>());
    if (bucketCount == 0) bucketCount = 1;
    // Zeroed buckets are empty chains. The result is also null when the table itself could not be
    // had, so one test covers both failures.
    auto* buckets = table ? static_cast<HashTableEntry**>(SdifCalloc(bucketCount, sizeof(HashTableEntry*))) : nullptr;
    if (buckets == nullptr) {
        table.reset();
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "HashTable allocation");
        return nullptr;
    }
    table->Buckets = buckets;
    table->BucketCount = bucketCount;
    table->KeyKind = keyKind;
    table->Killer = killer;
    return table.release();
}

void HashTableClear(HashTable* table) {
    for (std::uint32_t b = 0; b < table->BucketCount; ++b) {
        while (HashTableEntry* entry = table->Buckets[b]) {
            // Unlinked first: a killer that throws leaves the rest of the table whole.
            table->Buckets[b] = entry->Next;
            void* data = entry->Data;
            if (table->KeyKind == eHashChar) SdifFree(entry->Key.Char);
            SdifFree(entry);
            // Runs last, on the pointer saved before the entry was freed.
            if (table->Killer != nullptr) table->Killer(data);
        }
    }
}

void HashTableFree(HashTable* table) {
    if (table == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "HashTable free");
        return;
    }
    HashTableClear(table);
    SdifFree(table->Buckets);
    SdifFree(table);
}

namespace {

// The entry of a key, whatever its value (a stored null value still makes the key exist).
HashTableEntry* find_text(HashTable* table, const char* key, std::uint32_t keyLength) {
    // Lengths include the terminating zero, so asking for "ab" (3 bytes) does not match a stored
    // "abc": the third bytes, 0 and c, differ.
    const std::uint32_t b = HashTextKey(key, keyLength, table->BucketCount);
    for (HashTableEntry* entry = table->Buckets[b]; entry != nullptr; entry = entry->Next) {
        // A stored key shorter than the one asked for cannot equal it over keyLength bytes.
        if (entry->KeyLength >= keyLength && std::memcmp(entry->Key.Char, key, keyLength) == 0) return entry;
    }
    return nullptr;
}

HashTableEntry* find_int(HashTable* table, std::uint32_t key) {
    for (HashTableEntry* entry = table->Buckets[key % table->BucketCount]; entry != nullptr; entry = entry->Next) {
        if (entry->Key.Int4 == key) return entry;
    }
    return nullptr;
}

}  // namespace

void* HashTableGetText(HashTable* table, const char* key, std::uint32_t keyLength) {
    HashTableEntry* entry = find_text(table, key, keyLength);
    // A stored null value and a missing key both come back as null.
    return entry ? entry->Data : nullptr;
}

void* HashTableGetInt(HashTable* table, std::uint32_t key) {
    HashTableEntry* entry = find_int(table, key);
    return entry ? entry->Data : nullptr;
}

void* HashTableGet(HashTable* table, const void* key, std::uint32_t keyLength) {
    switch (table->KeyKind) {
        case eHashChar: return HashTableGetText(table, static_cast<const char*>(key), keyLength);
        case eHashInt4: return HashTableGetInt(table, *static_cast<const std::uint32_t*>(key));
        default: return nullptr;
    }
}

HashTable* HashTablePutText(HashTable* table, const char* key, std::uint32_t keyLength, void* value) {
    if (find_text(table, key, keyLength) != nullptr) return table;
    // Owned by a smart pointer until it is linked, so a failed key copy below frees the entry on
    // return.
    std::unique_ptr<HashTableEntry, SdifFreeDeleter> entry(SdifNew<HashTableEntry>());
    if (!entry) return table;
    // The extra zeroed byte ends the copy with a zero even when the given length left it out.
    auto* copy = static_cast<char*>(SdifCalloc(std::size_t(keyLength) + 1, 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, key, keyLength);
    const std::uint32_t b = HashTextKey(key, keyLength, table->BucketCount);
    entry->Key.Char = copy;
    entry->KeyLength = keyLength;
    entry->Data = value;
    // Text entries go to the front of their chain, unlike integer entries, which are kept sorted.
    entry->Next = table->Buckets[b];
    table->Buckets[b] = entry.release();
    ++table->Count;
    return table;
}

HashTable* HashTablePutInt(HashTable* table, std::uint32_t key, void* value) {
    if (find_int(table, key) != nullptr) return table;
    HashTableEntry* entry = SdifNew<HashTableEntry>();
    if (entry == nullptr) return table;
    entry->Key.Int4 = key;
    entry->Data = value;
    ++table->Count;
    // The link is the pointer to be changed, either the bucket itself or some entry's Next, so
    // front, middle and end need no separate cases. With 10 buckets and the chain 3, 23, key 13
    // stops at 23 and gives 3, 13, 23.
    HashTableEntry** link = &table->Buckets[key % table->BucketCount];
    while (*link != nullptr && (*link)->Key.Int4 <= key) link = &(*link)->Next;
    entry->Next = *link;
    *link = entry;
    return table;
}

HashTable* HashTablePut(HashTable* table, const void* key, std::uint32_t keyLength, void* value) {
    switch (table->KeyKind) {
        case eHashChar: return HashTablePutText(table, static_cast<const char*>(key), keyLength, value);
        case eHashInt4: return HashTablePutInt(table, *static_cast<const std::uint32_t*>(key), value);
        default: return nullptr;
    }
}

}  // namespace sdif
