/*
 * Checks the hash table through its public calls (create, put, get, clear and free) with integer
 * and text keys. A smart pointer holds each table and frees it at the end of its scope, which also
 * releases the entries still stored. Tables that own their values get a release function that
 * records each text before freeing it; the record is one static vector, so a test that reads it
 * has to empty it first. The failure tests make a chosen allocation fail, then compare the
 * recorded reports, the count and later lookups.
 */
#include "PELMAR_SDIF/pelmar/SdifHash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdif_test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::HasSubstr;

namespace {

struct TableDeleter {
    void operator()(HashTable* t) const { HashTableFree(t); }
};
using Table = std::unique_ptr<HashTable, TableDeleter>;

// The release function is a plain function pointer, so its record has to live outside it and
// outlasts a single test.
std::vector<std::string>& released() {
    static std::vector<std::string> values;
    return values;
}

// The text is copied before the free, since the pointer is dead afterwards. Values must come from
// strdup or malloc to match std::free.
void release_text(void* value) {
    released().push_back(static_cast<char*>(value));
    std::free(value);
}

// Reads the integer member of the key union, so it fits eHashInt4 tables only.
std::vector<std::uint32_t> chain(HashTable* table, std::uint32_t bucket) {
    std::vector<std::uint32_t> keys;
    for (HashTableEntry* e = table->Buckets[bucket]; e != nullptr; e = e->Next) keys.push_back(e->Key.Int4);
    return keys;
}

// Stores a text key with its terminating zero, as every caller does.
HashTable* put_text(HashTable* table, const char* key, void* value) {
    return HashTablePutText(table, key, std::uint32_t(std::strlen(key) + 1), value);
}

TEST(SdifHash, IntegerChainsAreSortedInTheKeysBucket) {
    // All three keys leave 1 modulo 127 (128 = 127 + 1, 255 = 2 * 127 + 1), so they share bucket
    // 1. The different orders make new keys land both before and after those already chained.
    const std::vector<std::vector<std::uint32_t>> orders = {{128, 1, 255}, {1, 128, 255}, {255, 128, 1}};
    for (const auto& order : orders) {
        Table table(HashTableCreate(127, eHashInt4, nullptr));
        for (std::uint32_t key : order) HashTablePutInt(table.get(), key, table.get());
        EXPECT_EQ(chain(table.get(), 1), (std::vector<std::uint32_t>{1, 128, 255}));
        EXPECT_EQ(table->Count, 3u);
    }
    Table table(HashTableCreate(127, eHashInt4, nullptr));
    int value = 0;
    const std::uint32_t sig = 0x314D5444;  // "1MTD"
    HashTablePutInt(table.get(), sig, &value);
    EXPECT_EQ(chain(table.get(), sig % 127), std::vector<std::uint32_t>{sig});
    EXPECT_EQ(HashTableGetInt(table.get(), sig), &value);
    // An integer table reads its key through the pointer and finds it even when the size given is
    // 0.
    EXPECT_EQ(HashTableGet(table.get(), &sig, 0), &value);
    // sig + 127 falls in the same bucket as sig (47), so the lookup has to compare the whole key,
    // not just find a filled bucket.
    EXPECT_EQ(HashTableGetInt(table.get(), sig + 127), nullptr);
}

TEST(SdifHash, TextKeysCompareTheirTerminatingZero) {
    Table table(HashTableCreate(1, eHashChar, nullptr));  // one bucket: every key collides
    int abc = 1, ab = 2;
    HashTablePutText(table.get(), "abc", 4, &abc);
    // The third byte decides: the zero of "ab" meets the 'c' of "abc", so a prefix is not a match.
    EXPECT_EQ(HashTableGetText(table.get(), "ab", 3), nullptr);
    EXPECT_EQ(HashTableGetText(table.get(), "abc", 4), &abc);
    EXPECT_EQ(HashTableGetText(table.get(), "abcd", 5), nullptr);  // longer than anything stored
    HashTablePutText(table.get(), "ab", 3, &ab);
    EXPECT_EQ(HashTableGet(table.get(), "ab", 3), &ab);
    EXPECT_EQ(HashTableGet(table.get(), "abc", 4), &abc);
    EXPECT_EQ(table->Count, 2u);
    EXPECT_EQ(std::string(table->Buckets[0]->Key.Char), "ab");  // new text entries go first
}

TEST(SdifHash, TextKeyBuckets) {
    struct Case {
        // Built with an explicit length, because std::string("ab") would drop the zero that the
        // key size counts.
        std::string key;  // with its zero
        std::uint32_t buckets;
        std::uint32_t bucket;
    } cases[] = {
        {std::string("ab", 3), 31, 17},
        {std::string("", 1), 31, 0},
        {std::string("\xE9", 1), 31, 12},  // the byte counts as -23
        {std::string("ab", 3), 1, 0},
    };
    for (const Case& c : cases) {
        // With signed bytes, -23 wraps to 4294967273 in 32 bits, which leaves 12 modulo 31; read
        // as 233 it would leave 16.
        EXPECT_EQ(HashTextKey(c.key.data(), std::uint32_t(c.key.size()), c.buckets), c.bucket) << c.key;
    }
}

TEST(SdifHash, PuttingAnExistingKeyKeepsTheOldValue) {
    int first = 1, second = 2;
    Table ints(HashTableCreate(13, eHashInt4, nullptr));
    Table texts(HashTableCreate(31, eHashChar, nullptr));
    const std::uint32_t key = 7;
    EXPECT_EQ(HashTablePut(ints.get(), &key, 0, &first), ints.get());
    // A duplicate put returns the table just as a new one does, so the result does not tell
    // whether the value was stored.
    EXPECT_EQ(HashTablePut(ints.get(), &key, 0, &second), ints.get());
    EXPECT_EQ(HashTableGetInt(ints.get(), 7), &first);
    EXPECT_EQ(ints->Count, 1u);
    EXPECT_EQ(HashTablePut(texts.get(), "name", 5, &first), texts.get());
    EXPECT_EQ(HashTablePut(texts.get(), "name", 5, &second), texts.get());
    EXPECT_EQ(HashTableGetText(texts.get(), "name", 5), &first);
    EXPECT_EQ(texts->Count, 1u);
    // A key whose value is null exists all the same.
    HashTablePutInt(ints.get(), 8, nullptr);
    HashTablePutInt(ints.get(), 8, &second);
    // Had the null value been taken for a missing key, the second put would have stored &second. A
    // null from a lookup can thus mean either case.
    EXPECT_EQ(HashTableGetInt(ints.get(), 8), nullptr);
    EXPECT_EQ(ints->Count, 2u);
}

TEST(SdifHash, UnknownKeyKindStoresNothing) {
    // Creation accepts the kind 7; it is put and get that answer null for it.
    Table table(HashTableCreate(3, 7, nullptr));
    int value = 0;
    const std::uint32_t key = 1;
    EXPECT_EQ(HashTablePut(table.get(), &key, 4, &value), nullptr);
    EXPECT_EQ(HashTableGet(table.get(), &key, 4), nullptr);
    EXPECT_EQ(table->Count, 0u);
}

TEST(SdifHash, ClearingReleasesValuesAndKeepsTheCount) {
    released().clear();
    Table table(HashTableCreate(31, eHashChar, release_text));
    for (const char* key : {"a", "b", "c"}) put_text(table.get(), key, strdup(key));
    HashTableClear(table.get());
    EXPECT_THAT(released(), ::testing::UnorderedElementsAre("a", "b", "c"));
    // Clearing leaves the count at 3 with no entry left, so after a clear it is no test for an
    // empty table.
    EXPECT_EQ(table->Count, 3u);
    EXPECT_EQ(HashTableGetText(table.get(), "a", 2), nullptr);
    put_text(table.get(), "d", strdup("d"));  // still usable; freeing releases it
    table.reset();
    EXPECT_EQ(released().back(), "d");
}

TEST(SdifHash, FailuresAndReports) {
    struct Case {
        const char* name;
        // Which allocation fails, counted from 1; 0 goes with the call that needs none to fail.
        unsigned long failAt;
        void (*call)();
        std::vector<int> tags;
        const char* text;
    } cases[] = {
        {"free nothing", 0, [] { HashTableFree(nullptr); }, {SDIF_ERR_FREE_NULL}, "'HashTable free'"},
        {"table record", 1, [] { EXPECT_EQ(HashTableCreate(127, eHashInt4, nullptr), nullptr); }, {SDIF_ERR_ALLOCATION},
         "'HashTable allocation'"},
        {"bucket array", 2, [] { EXPECT_EQ(HashTableCreate(127, eHashInt4, nullptr), nullptr); }, {SDIF_ERR_ALLOCATION},
         "'HashTable allocation'"},
    };
    for (const Case& c : cases) {
        for (OnReport mode : {OnReport::Return, OnReport::Throw}) {
            RecordingHandlers handlers(mode);
            try {
                FailAllocation failing(c.failAt);
                // In Throw mode the handler's exception leaves the call before its inner
                // EXPECT_EQ, so the null result is checked in Return mode only.
                c.call();
            } catch (const ThrownReport&) {
            }
            ASSERT_EQ(handlers.tags(), c.tags) << c.name;
            EXPECT_THAT(handlers.reports[0].text, HasSubstr(c.text)) << c.name;
        }
    }
}

TEST(SdifHash, FailedInsertionsStoreNothingAndReportNothing) {
    RecordingHandlers handlers;
    released().clear();
    struct Case {
        const char* name;
        std::int32_t kind;
        unsigned long failAt;  // 1: the entry, 2: the key copy
        // A failed entry still returns the table while a failed key copy returns null, so callers
        // cannot rely on the result to learn that the value was stored.
        bool tableReturned;
    } cases[] = {
        {"integer entry", eHashInt4, 1, true},
        {"text entry", eHashChar, 1, true},
        {"text key copy", eHashChar, 2, false},
    };
    for (const Case& c : cases) {
        // The table and the value are allocated before the failure is armed, so the count of
        // allocations starts at the insertion itself.
        Table table(HashTableCreate(31, c.kind, release_text));
        const std::uint32_t key = 5;
        // The size 5 passed below covers "five" with its zero; the integer table gets the same
        // size.
        const void* keyPointer = c.kind == eHashInt4 ? static_cast<const void*>(&key) : "five";
        char* value = strdup("v");
        HashTable* result;
        {
            FailAllocation failing(c.failAt);
            result = HashTablePut(table.get(), keyPointer, 5, value);
        }
        EXPECT_EQ(result, c.tableReturned ? table.get() : nullptr) << c.name;
        EXPECT_EQ(table->Count, 0u) << c.name;
        EXPECT_EQ(HashTableGet(table.get(), keyPointer, 5), nullptr) << c.name;
        std::free(value);  // never the table's
    }
    EXPECT_TRUE(handlers.reports.empty());
    // Every table has been freed by now, so an empty record proves that no rejected value was kept
    // and released later.
    EXPECT_TRUE(released().empty());
}

}  // namespace
