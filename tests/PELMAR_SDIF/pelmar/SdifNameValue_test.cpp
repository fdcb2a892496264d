/*
 * Checks the name-value tables and the stream ID table of a file, both as parsed from text and as
 * rendered back to it. Each test opens a types-only file, so the tables exist without a real file
 * being read; input comes from a string or from a stream put into one of the file's stream fields.
 * Parsed pairs go into the current table, which is the one appended or selected last. Text that
 * does not fit is dropped silently or reported, depending on the form, and the tests compare both
 * the reports and what was stored.
 */
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "sdif_test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::EndsWith;

namespace {

// A types-only file with one table (stream ID -3), current.
File file_with_table() {
    library();
    File f(SdifFileOpen("nvt", ePredefinedTypes));
    SdifNameValuesLAppendTable(f->NameValues, -3);
    return f;
}

// A missing name gives a text of its own, so a comparison fails cleanly instead of following a
// null pointer.
std::string value_of(SdifFile* f, const char* name) {
    const SdifNameValue* pair = SdifNameValuesLLookup(f->NameValues, name);
    return pair ? pair->Value : "<none>";
}

// Counts the current table only, and needs one: after a failed selection CurrNVT is null.
std::uint32_t pairs(SdifFile* f) { return f->NameValues->CurrNVT->NVHT->Count; }

std::string rendered(SdifFile* f) {
    String text(SdifStringNew());
    SdifAppendNameValueText(f, text.get());
    return text->Text;
}

TEST(SdifNameValues, ParsingPairs) {
    // A name is searched up to the first tab without regard to line feeds, so "notab\nc" becomes
    // one name. The value then runs to the line feed and may contain tabs. A last pair with no
    // line feed is dropped without a report.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<const char*, const char*>> stored;
        std::vector<int> tags;
    } cases[] = {
        {"two pairs", "n1\tv1\nn2\tv2\n", {{"n1", "v1"}, {"n2", "v2"}}, {}},
        {"the same name twice", "n1\tfirst\nn1\tsecond\n", {{"n1", "first"}}, {SDIF_ERR_REDEFINED}},
        {"last pair without line feed", "a\tb\nc\td", {{"a", "b"}}, {}},
        {"text without tab", "no tab here\n", {}, {}},
        {"a name runs from the line start to the first tab",
         "a\tb\nnotab\nc\td\n",
         {{"a", "b"}, {"notab\nc", "d"}},
         {}},
        {"name up to the first tab, value may hold tabs", " n \tv\tw\n", {{" n ", "v\tw"}}, {}},
        {"empty text", "", {}, {}},
    };
    for (const Case& c : cases) {
        File f = file_with_table();
        RecordingHandlers handlers;
        // The parser takes a writable buffer, so it gets a copy and the case table stays as
        // written.
        std::string text = c.text;
        SdifParseNameValueText(f.get(), text.data());
        EXPECT_EQ(handlers.tags(), c.tags) << c.name;
        // A repeated name adds nothing, so "n1" given twice counts once and keeps "first".
        EXPECT_EQ(pairs(f.get()), c.stored.size()) << c.name;
        for (auto [name, value] : c.stored) EXPECT_EQ(value_of(f.get(), name), value) << c.name;
    }
}

TEST(SdifNameValues, RedefinedNameReportText) {
    File f = file_with_table();
    RecordingHandlers handlers;
    std::string text = "n1\tv1\nn1\tv2\n";
    SdifParseNameValueText(f.get(), text.data());
    ASSERT_EQ(handlers.reports.size(), 1u);
    // The record text ends with a blank of its own, which is why two blanks stand before
    // "redefined" in the full message.
    EXPECT_EQ(handlers.reports[0].recordText, "NameValue : n1 ");
    EXPECT_THAT(handlers.reports[0].text, EndsWith("NameValue : n1  redefined\n\n"));
    EXPECT_EQ(value_of(f.get(), "n1"), "v1");
}

TEST(SdifNameValues, BraceFormLines) {
    struct Case {
        const char* name;
        char selector;
        std::string input;
        // A line feed means that a line was dealt with and '}' that the chunk is over, through a
        // closing line or the end of the input. An empty line gives no result of its own.
        std::vector<int> results;  // of successive line reads
        std::vector<std::pair<const char*, const char*>> stored;
        // Counts characters over all reads, line ends included. "a\tb\rc\td\r\n" gives 9, and a
        // closing line counts its line feed but nothing behind it.
        std::size_t consumed;
    } cases[] = {
        {"types text: a final ';' ends the value", 't', "name\tvalue;\n", {'\n', '}'}, {{"name", "value"}}, 12},
        {"binary stream: the line as read", 's', "name\tvalue;\n", {'\n', '}'}, {{"name", "value;"}}, 12},
        {"types text: trailing blanks go", 't', "k\tv ;  \r\n\n}\n", {'\n', '}'}, {{"k", "v "}}, 12},
        {"line without tab: nothing, no report", 't', "nothing here\n}", {'\n', '}'}, {}, 14},
        {"CR ends a line", 's', "a\tb\rc\td\r\n", {'\n', '\n', '}'}, {{"a", "b"}, {"c", "d"}}, 9},
        {"closing line", 't', "}\nname\tvalue\n", {'}'}, {}, 2},
        {"end of input closes", 's', "", {'}'}, {}, 0},
    };
    for (const Case& c : cases) {
        File f = file_with_table();
        (c.selector == 't' ? f->TypesTextStream : f->BinaryStream) = stream_with(c.input);
        RecordingHandlers handlers;
        std::size_t consumed = 0;
        std::vector<int> results;
        // The count is passed on from call to call, so the reader has to add to it and not set it.
        for (std::size_t i = 0; i < c.results.size(); ++i)
            results.push_back(SdifReadNameValueLine(f.get(), c.selector, &consumed));
        EXPECT_EQ(results, c.results) << c.name;
        EXPECT_EQ(consumed, c.consumed) << c.name;
        EXPECT_EQ(pairs(f.get()), c.stored.size()) << c.name;
        for (auto [name, value] : c.stored) EXPECT_EQ(value_of(f.get(), name), value) << c.name;
        EXPECT_TRUE(handlers.reports.empty()) << c.name;
    }
}

TEST(SdifNameValues, LongBraceLineIsReadWhole) {
    // Cut anywhere, the tail of this line would make a pair of its own.
    const std::string value = std::string(3000, 'v') + "\tX";
    File f = file_with_table();
    // The short pair after the long line shows that reading goes on at the right place; the final
    // ';' of each line is not part of the value.
    f->TypesTextStream = stream_with("{\nlong\t" + value + ";\nnext\tx;\n}\n");
    RecordingHandlers handlers;
    SdifScanNameValueChunk(f.get());
    EXPECT_EQ(value_of(f.get(), "long"), value);
    EXPECT_EQ(value_of(f.get(), "next"), "x");
    EXPECT_EQ(pairs(f.get()), 2u);
    EXPECT_TRUE(handlers.reports.empty());

    File g = file_with_table();
    g->TypesTextStream = stream_with("long\tvalue;\n}\n");
    // The same handlers are still active and had recorded nothing until here, so the single tag
    // below belongs to this call.
    SdifScanNameValueChunk(g.get());
    EXPECT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_SYNTAX});  // no "{"
    EXPECT_EQ(pairs(g.get()), 0u);
}

// Tables are numbered from 1 in the order they are appended, and the newest becomes current.
// Selecting counts from the start of the list, so going back from table 2 to table 1 works.
TEST(SdifNameValues, SelectingTables) {
    library();
    File f(SdifFileOpen("nvt", ePredefinedTypes));
    SdifNameValueTable* first = SdifNameValuesLAppendTable(f->NameValues, 4);
    SdifNameValueTable* second = SdifNameValuesLAppendTable(f->NameValues, 5);
    EXPECT_EQ(first->NumTable, 1u);
    EXPECT_EQ(second->NumTable, 2u);
    EXPECT_EQ(f->NameValues->CurrNVT, second);
    EXPECT_EQ(SdifFileTableCount(f.get()), 2u);

    RecordingHandlers handlers;
    EXPECT_EQ(SdifNameValuesLSetCurrNVT(f->NameValues, 1), first);
    EXPECT_EQ(SdifNameValuesLSetCurrNVT(f->NameValues, 2), second);
    EXPECT_EQ(SdifNameValuesLSetCurrNVT(f->NameValues, 1), first);  // from the start again
    EXPECT_EQ(SdifNameValuesLSetCurrNVT(f->NameValues, 0), first);  // no table 0: unchanged
    EXPECT_TRUE(handlers.reports.empty());
    EXPECT_EQ(SdifNameValuesLSetCurrNVT(f->NameValues, 3), nullptr);
    // A number past the end leaves no current table at all, unlike 0, which keeps the old one. A
    // valid table has to be selected before pairs are stored again.
    EXPECT_EQ(f->NameValues->CurrNVT, nullptr);
    ASSERT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_ARRAY_POSITION});
    EXPECT_THAT(handlers.reports[0].text, EndsWith("SdifNameValuesLSetCurrNVT: name table size exeeded'\n\n"));
    EXPECT_EQ(handlers.exits, 1);
}

// The order of the text is that of the buckets and, within one bucket, from newest to oldest. It
// does not follow the order of storing: "a" is stored before "creator" and comes out after it.
TEST(SdifNameValues, RenderedInTableOrder) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> stored;
        std::string text;
    } cases[] = {
        {{{"\xc3\xa9", "1"}, {"b", "2"}}, "b\t2\n\xc3\xa9\t1\n"},  // buckets 9 and 27 of the signed-byte hash
        {{{"a", "b"}, {"creator", "x"}}, "creator\tx\na\tb\n"},    // both in bucket 1, newest first
        {{}, ""},
    };
    for (const Case& c : cases) {
        File f = file_with_table();
        for (auto [name, value] : c.stored) SdifNameValuesLStore(f->NameValues, name, value);
        EXPECT_EQ(rendered(f.get()), c.text);
    }
    File f = file_with_table();
    EXPECT_FALSE(SdifNameValuesLHasEntries(f->NameValues));
    SdifNameValuesLStore(f->NameValues, "k", "first");
    // Storing a known name directly keeps the first value, as parsing does.
    SdifNameValuesLStore(f->NameValues, "k", "second");
    EXPECT_EQ(value_of(f.get(), "k"), "first");
    SdifNameValuesLAppendTable(f->NameValues, 1);
    // The table just appended is empty and current, so the answer has to come from a look at the
    // earlier table too.
    EXPECT_TRUE(SdifNameValuesLHasEntries(f->NameValues));
}

// Stream IDs.

std::string stream_ids(SdifFile* f) {
    String text(SdifStringNew());
    SdifAppendStreamIDText(f, text.get());
    return text->Text;
}

TEST(SdifStreamIDs, RenderedInAscendingOrder) {
    library();
    File f(SdifFileOpen("ids", ePredefinedTypes));
    for (std::uint32_t id : {5u, 2u, 9u}) SdifStreamIDTableAdd(f->StreamIDsTable, id, "src", "tw");
    // The number 5 is already taken, so this entry changes nothing: the text keeps "src:tw" and
    // the size stays 3.
    SdifStreamIDTableAdd(f->StreamIDsTable, 5, "other", "x");
    EXPECT_EQ(stream_ids(f.get()), " 2 src:tw;\n 5 src:tw;\n 9 src:tw;\n");
    EXPECT_EQ(SdifStreamIDTableSize(f->StreamIDsTable), 3u);
}

// An entry is a number, a blank, a source up to ':' and a tree-way up to ';'. A malformed or
// repeated entry is reported and left out, and reading resumes after its ';', so the next entry is
// still stored. Only the first ':' after the number separates: "src:a b:c" has the tree-way "a
// b:c".
TEST(SdifStreamIDs, Entries) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> tags;
        const char* firstText;
        std::string table;  // rendered afterwards, with the entry 4 known before
    } cases[] = {
        {"entries", " 1 a:b;\n 2 c:d e;\n", {}, "", " 1 a:b;\n 2 c:d e;\n 4 old:old;\n"},
        {"number followed by ':'",
         "5:src:tw; 6 a:b;\n",
         {SDIF_ERR_SYNTAX},
         "Wait a space_char after NumId '5', read char: (58) ':'",
         " 4 old:old;\n 6 a:b;\n"},
        {"tree-way with blanks and ':'", "5 src:a b:c;\n", {}, "", " 4 old:old;\n 5 src:a b:c;\n"},
        {"known number", "4 x:y; 7 s:t;\n", {SDIF_ERR_REDEFINED}, "StreamID : 4 ", " 4 old:old;\n 7 s:t;\n"},
        {"source without ':'",
         "8 src;\n 9 a:b;\n",
         {SDIF_ERR_SYNTAX},
         "In Stream ID Source, Attempt to read ':' (58): actually read 'src;' (59) ",
         " 4 old:old;\n 9 a:b;\n"},
    };
    for (const Case& c : cases) {
        library();
        File f(SdifFileOpen("ids", ePredefinedTypes));
        // Present before each parse, so the redefinition case has a number to collide with and the
        // others show that old entries stay.
        SdifStreamIDTableAdd(f->StreamIDsTable, 4, "old", "old");
        RecordingHandlers handlers;
        String text = string_with(c.text);
        EXPECT_EQ(SdifParseStreamIDText(f.get(), text.get()), 0u);
        EXPECT_EQ(handlers.tags(), c.tags) << c.name;
        if (!handlers.reports.empty()) {
            EXPECT_EQ(handlers.reports[0].recordText, c.firstText) << c.name;
        }
        EXPECT_EQ(stream_ids(f.get()), c.table) << c.name;
        // The mark is set even when an entry was faulty; it says that a chunk was read, not that
        // it was correct.
        EXPECT_EQ(f->StreamChunkRead, 1) << c.name;
    }
}

TEST(SdifStreamIDs, BraceFormOnAStream) {
    library();
    File f(SdifFileOpen("ids", ePredefinedTypes));
    const std::string input = "{\n 3 a:b;\n}\nSDFC";
    f->TypesTextStream = stream_with(input);
    RecordingHandlers handlers;
    // Reading stops right behind the '}': 2 characters for the opening line, 8 for the entry and 1
    // for the brace make 11 of 16. The line feed and "SDFC" stay in the stream for the next
    // reader.
    EXPECT_EQ(SdifReadStreamIDChunk(f.get(), 't'), input.size() - 5);
    EXPECT_EQ(stream_ids(f.get()), " 3 a:b;\n");
    EXPECT_EQ(f->StreamChunkRead, 1);
    EXPECT_TRUE(handlers.reports.empty());
    // The field is about to be overwritten, so the old stream has to be closed here or its handle
    // would be lost.
    std::fclose(f->TypesTextStream);
    f->TypesTextStream = stream_with("{ 4 c:d; ");  // the end of the input closes the chunk
    SdifReadStreamIDChunk(f.get(), 't');
    // A second chunk is reported because StreamChunkRead was already 1, yet its entry 4 is added
    // to the table all the same.
    EXPECT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_CHUNK_NOT_UNIQUE});
    EXPECT_EQ(stream_ids(f.get()), " 3 a:b;\n 4 c:d;\n");
}

}  // namespace
