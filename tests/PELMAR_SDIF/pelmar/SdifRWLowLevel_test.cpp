/*
 * Checks the lowest layer: moving values between memory and big-endian files, converting
 * signatures, describing data types, and splitting text into tokens. The value tests write to a
 * bare file and compare its bytes, or prepare bytes and read them back. The token tests run each
 * input through two readers, one on a stream and one on a string, because the two are meant to
 * match but differ in known places. Small structs carry the input and the expected outcome, and
 * recording handlers show whether a failure was reported. Both a handler that returns and one that
 * throws are covered.
 */
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sdif_test_support.h"
#include "test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::HasSubstr;

namespace {

// Takes plain numbers, so zero bytes and bytes above 0x7F can be listed without string escapes.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values) s.push_back(static_cast<char>(v));
    return s;
}

// Each call gets a new file, so the contents are exactly what this one writer produced.
std::string written(void (*write)(SdifFile*)) {
    BareFile file;
    write(file.get());
    return file.contents();
}

TEST(SdifValues, WrittenBigEndian) {
    struct Case {
        const char* name;
        void (*write)(SdifFile*);
        std::string expected;
    } cases[] = {
        {"2 bytes",
         [](SdifFile* f) {
             // The high byte 0x01 must come first in the file, whatever order the host keeps in
             // memory.
             const std::uint16_t v = 0x0102;
             EXPECT_EQ(SdifFWriteSwapped2(f, &v, 1), 1u);
         },
         bytes({0x01, 0x02})},
        {"int32 -2",
         [](SdifFile* f) {
             const std::int32_t v = -2;
             EXPECT_EQ(SdifFWriteSwapped4(f, &v, 1), 1u);
         },
         bytes({0xFF, 0xFF, 0xFF, 0xFE})},
        {"most negative double",
         [](SdifFile* f) {
             const double v = -1.7976931348623157e308;
             EXPECT_EQ(SdifFWriteSwapped8(f, &v, 1), 1u);
         },
         bytes({0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"nothing",
         [](SdifFile* f) {
             const float v = 1;
             // A count of 0 writes no byte, and the returned 0 is not a failure here.
             EXPECT_EQ(SdifFWriteSwapped4(f, &v, 0), 0u);
         },
         ""},
        {"signature word",
         [](SdifFile* f) { EXPECT_EQ(SdifFWriteSignatureWord(f, SdifSignatureFromString("1FQ0")), 1u); }, "1FQ0"},
        {"bytes and blocks as they lie",
         [](SdifFile* f) {
             EXPECT_EQ(SdifFWriteBytes(f, "ab", 2), 2u);
             // Blocks are not swapped, so the expected 02 01 04 03 is the memory order of a
             // little-endian host; on a big-endian host this case would not hold.
             const std::uint16_t v[2] = {0x0102, 0x0304};
             EXPECT_EQ(SdifFWriteBlock(f, v, 2, 2), 2u);
         },
         bytes({'a', 'b', 0x02, 0x01, 0x04, 0x03})},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.write), c.expected) << c.name;
}

TEST(SdifValues, ManyValuesGoThroughTheScratchInPieces) {
    std::vector<float> values(2500);
    // Runs from -7.25 to 1242.25 in steps of 0.5. All values are exact in a float, and both signs
    // occur.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.5f - 7.25f;
    const std::vector<float> original = values;
    BareFile file;
    EXPECT_EQ(SdifFWriteSwapped4(file.get(), values.data(), values.size()), 2500u);
    // The swapping has to happen in a copy: the caller's array may not change.
    EXPECT_EQ(values, original);
    const std::string out = file.contents();
    ASSERT_EQ(out.size(), 10000u);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        // The expected bytes are cut out by shifts, which gives big-endian order on any host.
        const std::string expected = bytes({bits >> 24, (bits >> 16) & 0xFF, (bits >> 8) & 0xFF, bits & 0xFF});
        ASSERT_EQ(out.substr(4 * i, 4), expected) << i;
    }
}

TEST(SdifValues, ReadBackFromBigEndian) {
    // The bytes hold 2, 4, 8 and 2 bytes for the four reads below, which must follow in this order
    // because each one starts where the last ended.
    auto file = BareFile::with_bytes(bytes({0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 'x', 'y'}));
    std::uint16_t u16;
    std::int32_t i32;
    double d;
    char two[2];
    EXPECT_EQ(SdifFReadSwapped2(file->get(), &u16, 1), 1u);
    EXPECT_EQ(SdifFReadSwapped4(file->get(), &i32, 1), 1u);
    EXPECT_EQ(SdifFReadSwapped8(file->get(), &d, 1), 1u);
    EXPECT_EQ(SdifFReadBytes(file->get(), two, 2), 2u);
    EXPECT_EQ(u16, 0x0102);
    EXPECT_EQ(i32, -2);
    EXPECT_EQ(d, -DBL_MAX);
    EXPECT_EQ(std::string(two, 2), "xy");
}

TEST(SdifValues, ShortReadReportsEndOfFileAndKeepsWhatWasRead) {
    std::string content;
    // The second byte counts F1, F2, F3, which makes the doubles 1 + 1/16, 1 + 2/16 and 1 + 3/16.
    for (unsigned v = 1; v <= 3; ++v) content += bytes({0x3F, 0xF0 + v, 0, 0, 0, 0, 0, 0});
    auto file = BareFile::with_bytes(content);
    // 41 and 42 mark the places that the short read must not touch.
    double values[5] = {0, 0, 0, 41, 42};
    RecordingHandlers handlers;
    EXPECT_EQ(SdifFReadSwapped8(file->get(), values, 5), 3u);
    ASSERT_EQ(handlers.reports.size(), 1u);
    const Report& r = handlers.reports[0];
    EXPECT_EQ(r.tag, SDIF_ERR_END_OF_FILE);
    EXPECT_EQ(r.level, eFatal);
    // The number is in bytes, not values: three complete doubles of 8 bytes.
    EXPECT_EQ(r.recordText, "Sdiffread 24");
    EXPECT_EQ(r.file, file->get());
    EXPECT_THAT(r.text, ::testing::EndsWith("--> End of file : Sdiffread 24\n\n"));
    EXPECT_EQ(handlers.exits, 1);
    EXPECT_EQ(values[0], 1.0625);  // 0x3FF1...
    EXPECT_EQ(values[1], 1.125);
    EXPECT_EQ(values[2], 1.1875);
    EXPECT_EQ(values[3], 41);
    EXPECT_EQ(values[4], 42);
}

TEST(SdifValues, ShortWriteStopsAtTheFirstShortPiece) {
    krvtest::TempDir dir;
    const auto path = dir.write("ro.sdif", "");
    BareFile file("ro.sdif", std::fopen(path.c_str(), "rb"));  // every write fails
    std::vector<std::int32_t> values(2500, 7);
    RecordingHandlers handlers;
    EXPECT_EQ(SdifFWriteSwapped4(file.get(), values.data(), values.size()), 0u);
    // A single report shows that the writer gave up at the first failing piece and did not try the
    // remaining ones.
    ASSERT_EQ(handlers.reports.size(), 1u);
    EXPECT_EQ(handlers.reports[0].recordText, "Sdiffwrite 0");
    // The array is as it was even though the write failed.
    EXPECT_EQ(values, std::vector<std::int32_t>(2500, 7));
}

TEST(SdifValues, SignatureWords) {
    struct Case {
        std::string content;
        int result;
        std::uint32_t value;
        // Starts at 10 and grows by 4 for a complete word only. With "1F" the two bytes are read,
        // but the counter stays and the value becomes 0.
        std::size_t counter;
    } cases[] = {
        {"1FQ0", 1, 0x31465130, 14},
        {"", 4, 0, 10},
        {"1F", 4, 0, 10},
        {"1FQ0rest", 1, 0x31465130, 14},
    };
    RecordingHandlers handlers;
    for (const Case& c : cases) {
        auto file = BareFile::with_bytes(c.content);
        // A value that no case expects, so the 0 after a cut word must have been written by the
        // reader.
        std::uint32_t value = 0xDEADBEEF;
        std::size_t counter = 10;
        EXPECT_EQ(SdifFReadSignatureWord(file->get(), &value, &counter), c.result) << c.content;
        EXPECT_EQ(value, c.value) << c.content;
        EXPECT_EQ(counter, c.counter) << c.content;
    }
    EXPECT_TRUE(handlers.reports.empty());  // the end of a file is not an error here
}

TEST(SdifSignatureText, Conversions) {
    struct Case {
        const char* text;
        SdifSignature signature;
        const char* back;
    } cases[] = {
        {"1FQ0", 0x31465130, "1FQ0"}, {"AB", 0x41420000, "AB"}, {"12345", 0x31323334, "1234"},
        {"", 0, ""},                  {nullptr, 0, ""},          {"\xE9x", 0xE9780000, "\xE9x"},
    };
    // The first character goes into the highest byte, short texts are filled with zeros and a
    // fifth character is ignored. The byte E9 must enter unsigned: sign extension would spill ones
    // over its neighbours.
    for (const Case& c : cases) {
        EXPECT_EQ(SdifSignatureFromString(c.text), c.signature) << (c.text ? c.text : "null");
        EXPECT_STREQ(SdifSignatureAsText(c.signature), c.back);
    }
    // Copied into a string because the returned buffer is used again by later calls.
    const std::string first(SdifSignatureAsText(e1NVT));
    EXPECT_EQ(first, "1NVT");
}

// The texts come from a ring of eight buffers. The ninth call writes "SGN8" over "SGN0" in the
// first one, while the second still holds "SGN1". A returned pointer thus keeps its text for seven
// further calls; whoever needs it longer has to copy it.
TEST(SdifSignatureText, EightBuffersInTurn) {
    std::vector<const char*> buffers;
    for (int i = 0; i < 9; ++i) buffers.push_back(SdifSignatureAsText(SdifSignatureConst('S', 'G', 'N', char('0' + i))));
    EXPECT_EQ(buffers[8], buffers[0]);
    EXPECT_EQ(std::set<const char*>(buffers.begin(), buffers.end()).size(), 8u);
    EXPECT_STREQ(buffers[0], "SGN8");
    EXPECT_STREQ(buffers[1], "SGN1");
}

TEST(SdifDataTypes, WidthsPaddingAndHandledCodes) {
    struct Pad {
        std::uint64_t n;
        // The bytes missing to the next multiple of 8, and 0 when there is none: 60 leaves 4, so 4
        // are missing, while 9 leaves 1 and needs 7. The last length checks the same rule beyond
        // 32 bits.
        std::uint32_t pad;
    } pads[] = {{0, 0}, {1, 7}, {7, 1}, {8, 0}, {9, 7}, {60, 4}, {(1ull << 33) + 3, 5}};
    for (const Pad& p : pads) {
        EXPECT_EQ(SdifPadBytes(p.n), p.pad) << p.n;
        // The file may be null here, since the result depends on the length alone.
        EXPECT_EQ(SdifFPadBytes(nullptr, p.n), p.pad) << p.n;
    }

    struct Type {
        std::uint32_t code;
        bool handled;
        // The width is the low byte of the code, even for codes that are not handled: 0x0999 gives
        // 0x99. A width other than 0 therefore does not mean that the type can be used.
        std::uint32_t width;
        const char* printed;
    } types[] = {
        {0x0004, true, 4, ""},  {0x0008, true, 8, ""},  {0x0101, true, 1, ""},  {0x0102, true, 2, ""},
        {0x0104, true, 4, ""},  {0x0201, true, 1, ""},  {0x0202, true, 2, ""},  {0x0204, true, 4, ""},
        {0x0301, true, 1, ""},  {0x0999, false, 0x99, ""}, {0, false, 0, ""},
        {0x0108, false, 8, "*Sdif* standard datatypes Int8, UInt8 not yet handled\n"},
        {0x0208, false, 8, "*Sdif* standard datatypes Int8, UInt8 not yet handled\n"},
    };
    for (const Type& t : types) {
        // Opened anew for each type, so the text compared below comes from these two calls; for
        // the 8-byte integers they print one line between them.
        CapturedSdifStream printed;
        EXPECT_EQ(SdifDataTypeHandled(t.code), t.handled) << std::hex << t.code;
        EXPECT_EQ(SdifDataTypeWidth(t.code), t.width) << std::hex << t.code;
        EXPECT_EQ(printed.text(), t.printed) << std::hex << t.code;
    }
}

// ---- text tokenizers ----

enum class Op { WordHere, Word, UpTo, SkipTo, Signature };

// Holds what can be observed after one scan, so that stream and string readers can be compared
// field by field.
struct Scan {
    std::string stored;  // the buffer's text, or the signature's four bytes
    // The stop character that ended the token, -1 for white space, 4 for the end of the input or
    // 32 for a token too long. A complete signature gives its last character instead.
    int result;
    std::size_t counter;
    int next;  // the next character left to read, -2 when not checked
};

// Room for 1023 characters and the terminating zero, which the two limit cases below rely on.
constexpr std::size_t kN = 1024;

// Runs one stream reader on a new stream with new buffers, so no case sees what another left
// behind.
Scan scan_stream(Op op, const std::string& input, const char* S) {
    Stream stream(stream_with(input));
    // Filled with '#' and not with zeros, so that the token ends correctly only if the reader
    // wrote its own terminating zero.
    std::vector<char> buffer(kN, '#');
    std::size_t counter = 0;
    SdifSignature signature = 0xFFFFFFFF;
    Scan out{};
    switch (op) {
        case Op::WordHere: out.result = SdifTextScanWordHere(stream.get(), buffer.data(), kN, &counter, S); break;
        case Op::Word: out.result = SdifTextScanWord(stream.get(), buffer.data(), kN, &counter, S); break;
        case Op::UpTo: out.result = SdifTextScanUpTo(stream.get(), buffer.data(), kN, &counter, S); break;
        case Op::SkipTo: out.result = SdifTextSkipTo(stream.get(), &counter, S); break;
        case Op::Signature: out.result = SdifTextScanSignature(stream.get(), &signature, &counter); break;
    }
    if (op == Op::Signature) {
        // The length is given because a short signature contains zeros that have to be part of the
        // comparison.
        out.stored = std::string(SdifSignatureAsText(signature), 4);
    } else if (op != Op::SkipTo) {
        out.stored = buffer.data();
    }
    out.counter = counter;
    // Reads on from where the scan stopped, which shows whether the character that ended the token
    // was consumed.
    out.next = std::getc(stream.get());
    return out;
}

// The same steps on a string. Only SkipTo takes a counter here, so it stays 0 for the other
// readers.
Scan scan_string(Op op, const std::string& input, const char* S) {
    String string = string_with(input);
    std::vector<char> buffer(kN, '#');
    std::size_t counter = 0;
    SdifSignature signature = 0xFFFFFFFF;
    Scan out{};
    switch (op) {
        case Op::WordHere: out.result = SdifStringScanWordHere(string.get(), buffer.data(), kN, S); break;
        case Op::Word: out.result = SdifStringScanWord(string.get(), buffer.data(), kN, S); break;
        case Op::UpTo: out.result = SdifStringScanUpTo(string.get(), buffer.data(), kN, S); break;
        case Op::SkipTo: out.result = SdifStringSkipTo(string.get(), &counter, S); break;
        case Op::Signature: out.result = SdifStringScanSignature(string.get(), &signature); break;
    }
    if (op == Op::Signature) {
        out.stored = std::string(SdifSignatureAsText(signature), 4);
    } else if (op != Op::SkipTo) {
        out.stored = buffer.data();
    }
    out.counter = counter;
    // The end is asked for first and mapped to EOF, which makes the result comparable with the one
    // from std::getc.
    out.next = SdifStringAtEnd(string.get()) ? EOF : SdifStringReadChar(string.get());
    return out;
}

// Keeps all four characters; building a string from the pointer alone would stop at the first
// zero.
std::string sig(const char* four) { return std::string(four, 4); }

struct TokenCase {
    const char* name;
    Op op;
    std::string input;
    const char* S;
    // Both expectations are written out because the twins differ. When the stop is the last
    // character, as in "abc;", the stream reader returns ';' and the string reader 4. A high byte
    // is 0xE9 on the stream and -23 on the string.
    Scan stream;  // expected of the stream reader
    Scan string;  // expected of its SdifString twin (no counter except for SkipTo)
};

const std::string x1023(1023, 'x');
const std::string x1024(1024, 'x');

// After a word the readers also take the blanks and one character more, which is not counted. In "
// name value" the counter is 2 + 4 + 1 = 7, the 'v' is consumed and 'a' comes next. A stop
// directly behind the word is counted, so 1023 characters and ';' give 1024. When the buffer is
// full, the character that no longer fits is consumed but neither stored nor counted.
const TokenCase kTokenCases[] = {
    {"word then stop", Op::Word, "  name ;", SdifReservedChars, {"name", ';', 7, EOF}, {"name", ';', 0, EOF}},
    {"word then word", Op::Word, "  name value", SdifReservedChars, {"name", -1, 7, 'a'}, {"name", -1, 0, 'a'}},
    {"word then blank at the end", Op::Word, "name  ", SdifReservedChars, {"name", -1, 6, EOF}, {"name", 4, 0, EOF}},
    {"NUL ends a word", Op::WordHere, std::string("ab\0cd", 5), SdifReservedChars, {"ab", 0, 2, 'c'}, {"ab", 0, 0, 'c'}},
    {"end ends a word", Op::WordHere, "ab", SdifReservedChars, {"ab", 4, 2, EOF}, {"ab", 4, 0, EOF}},
    {"here does not skip", Op::WordHere, " ab", SdifReservedChars, {"", -1, 1, 'b'}, {"", -1, 0, 'b'}},
    {"1023 characters fit", Op::Word, x1023 + ";", SdifReservedChars, {x1023, ';', 1024, EOF}, {x1023, ';', 0, EOF}},
    {"1024 do not", Op::Word, x1024 + ";", SdifReservedChars, {x1023, 32, 1023, ';'}, {x1023, 32, 0, ';'}},
    {"signature of four", Op::Signature, "1MTD 1GAI", nullptr, {"1MTD", 'D', 4, ' '}, {"1MTD", 'D', 0, ' '}},
    {"short signature", Op::Signature, "AB;", nullptr, {sig("AB\0\0"), ';', 3, EOF}, {sig("AB\0\0"), ';', 0, EOF}},
    {"signature after blanks", Op::Signature, " \n 1FQ0", nullptr, {"1FQ0", '0', 7, EOF}, {"1FQ0", '0', 0, EOF}},
    {"signature cut by the end", Op::Signature, "1F", nullptr, {sig("\0\0\0\0"), 4, 2, EOF},
     {sig("1F\0\0"), 'F', 0, EOF}},
    {"no signature", Op::Signature, "   ", nullptr, {sig("\0\0\0\0"), 4, 3, EOF}, {sig("\0\0\0\0"), 4, 0, EOF}},
    {"reserved first", Op::Signature, "{x", nullptr, {sig("\0\0\0\0"), '{', 1, 'x'}, {sig("\0\0\0\0"), '{', 0, 'x'}},
    {"up to the last character", Op::UpTo, "abc;", ";", {"abc", ';', 4, EOF}, {"abc", 4, 0, EOF}},
    {"up to keeps blanks", Op::UpTo, "a b;c", ";", {"a b", ';', 4, 'c'}, {"a b", ';', 0, 'c'}},
    {"skip to an unprintable", Op::SkipTo, "ab\x01;", ";", {"", 1, 3, ';'}, {"", 1, 3, ';'}},
    {"skip to a stop", Op::SkipTo, " x ;y", ";", {"", ';', 4, 'y'}, {"", ';', 4, 'y'}},
    {"skip to the end", Op::SkipTo, "abc", ";", {"", 4, 3, EOF}, {"", 4, 2, EOF}},
    {"skip to the last stop", Op::SkipTo, "ab;", ";", {"", ';', 3, EOF}, {"", 4, 2, EOF}},
    {"skip to a high byte", Op::SkipTo, "a\xE9;", ";", {"", 0xE9, 2, ';'}, {"", -23, 2, ';'}},
};

TEST(SdifTokenizers, StreamsAndStrings) {
    for (const TokenCase& c : kTokenCases) {
        RecordingHandlers handlers;
        const Scan got = scan_stream(c.op, c.input, c.S);
        EXPECT_EQ(got.stored, c.stream.stored) << c.name;
        EXPECT_EQ(got.result, c.stream.result) << c.name;
        EXPECT_EQ(got.counter, c.stream.counter) << c.name;
        EXPECT_EQ(got.next, c.stream.next) << c.name;
        const Scan twin = scan_string(c.op, c.input, c.S);
        EXPECT_EQ(twin.stored, c.string.stored) << c.name << " (string)";
        EXPECT_EQ(twin.result, c.string.result) << c.name << " (string)";
        EXPECT_EQ(twin.counter, c.string.counter) << c.name << " (string)";
        EXPECT_EQ(twin.next, c.string.next) << c.name << " (string)";
        // Only a token too long is reported, once per reader, without a file.
        const std::size_t expected = c.stream.result == 32 ? 2 : 0;
        ASSERT_EQ(handlers.reports.size(), expected) << c.name;
        for (const Report& r : handlers.reports) {
            EXPECT_EQ(r.tag, SDIF_ERR_TOKEN_TOO_LONG);
            EXPECT_EQ(r.file, nullptr);
            // The message piece holds 1023 characters of the format and the stored text.
            const std::string message = ("Token too long : '" + x1023).substr(0, 1023);
            EXPECT_EQ(r.text, "*Sdif* Fatal Error 32:\n  SdifFile: (no sdiffile)--> " + message + "\n");
        }
    }
}

TEST(SdifTokenizers, NeverOverrunSmallBuffers) {
    struct Case {
        // N - 1 characters fit beside the zero. With N = 3 "ab" is complete and "abc" too long;
        // with N = 1 a lone ';' still succeeds, because the stop is not stored.
        std::size_t N;
        std::string input;
        std::string stored;
        int result;
    } cases[] = {
        {1, "ab;", "", 32}, {2, "ab;", "a", 32}, {3, "ab;", "ab", ';'}, {3, "abc;", "ab", 32}, {1, ";", "", ';'},
    };
    for (const Case& c : cases) {
        // The inputs hold no blanks, so the three readers must agree and can share one
        // expectation.
        for (Op op : {Op::Word, Op::WordHere, Op::UpTo}) {
            for (bool onString : {false, true}) {
                RecordingHandlers handlers;
                // Exactly N bytes on the heap, so that the address sanitizer sees any overrun.
                auto buffer = std::make_unique<char[]>(c.N);
                int result;
                std::size_t counter = 0;
                if (onString) {
                    String s = string_with(c.input + " ");  // the last character is never compared
                    result = op == Op::Word       ? SdifStringScanWord(s.get(), buffer.get(), c.N, ";")
                             : op == Op::WordHere ? SdifStringScanWordHere(s.get(), buffer.get(), c.N, ";")
                                                  : SdifStringScanUpTo(s.get(), buffer.get(), c.N, ";");
                } else {
                    Stream stream(stream_with(c.input));
                    result = op == Op::Word       ? SdifTextScanWord(stream.get(), buffer.get(), c.N, &counter, ";")
                             : op == Op::WordHere ? SdifTextScanWordHere(stream.get(), buffer.get(), c.N, &counter, ";")
                                                  : SdifTextScanUpTo(stream.get(), buffer.get(), c.N, &counter, ";");
                }
                EXPECT_EQ(result, c.result) << c.N << " " << c.input << " " << onString;
                EXPECT_EQ(std::string(buffer.get()), c.stored) << c.N << " " << c.input << " " << onString;
                // Each token too long is reported once, and a complete one not at all.
                EXPECT_EQ(handlers.reports.size(), c.result == 32 ? 1u : 0u);
            }
        }
    }
    // No buffer at all: nothing is written.
    RecordingHandlers handlers;
    Stream stream(stream_with("ab"));
    // A null counter is accepted too. The token counts as too long at once, and the report quotes
    // an empty text.
    EXPECT_EQ(SdifTextScanWord(stream.get(), nullptr, 0, nullptr, ";"), 32);
    EXPECT_THAT(handlers.reports.at(0).text, HasSubstr("Token too long : ''"));
}

TEST(SdifTokenizers, AThrowingHandlerLeavesNothingBehind) {
    RecordingHandlers handlers(OnReport::Throw);
    Stream stream(stream_with(x1024));
    std::vector<char> buffer(kN);
    EXPECT_THROW(SdifTextScanWord(stream.get(), buffer.data(), kN, nullptr, ";"), ThrownReport);
    // The ';' is added so that the 1024th 'x' is not the last character of the string, which these
    // readers do not compare.
    String s = string_with(x1024 + ";");
    EXPECT_THROW(SdifStringScanUpTo(s.get(), buffer.data(), kN, ";"), ThrownReport);
    // The second report arrives as the first did, so the exception left the reporting usable.
    EXPECT_EQ(handlers.tags(), (std::vector<int>{32, 32}));
}

TEST(SdifTokenizers, EndOfStreamInsideSpaceIsLeftToTheNextReader) {
    RecordingHandlers handlers;
    {
        Stream stream(stream_with(" \t\n "));
        EXPECT_EQ(SdiffReadSpace(stream.get()), 4u);
        // The skip must stop at the end without putting anything back: a character returned here
        // would appear as input.
        EXPECT_EQ(std::getc(stream.get()), EOF);
    }
    {
        Stream stream(stream_with("  x"));
        EXPECT_EQ(SdiffReadSpace(stream.get()), 2u);
        EXPECT_EQ(std::getc(stream.get()), 'x');  // put back
    }
    {
        // A declaration cut after its keyword: the word reader sees the end.
        Stream stream(stream_with("  "));
        char word[16];
        std::size_t counter = 0;
        EXPECT_EQ(SdifTextScanWord(stream.get(), word, sizeof word, &counter, SdifReservedChars), 4);
        // The two blanks are counted although no word follows them.
        EXPECT_EQ(counter, 2u);
    }
    String s = string_with(" \t x");
    EXPECT_EQ(SdifStringSkipSpace(s.get()), 3u);
    EXPECT_EQ(SdifStringReadChar(s.get()), 'x');
    // The 'x' was the last character, so skipping at the end of the string finds nothing and
    // returns 0.
    EXPECT_EQ(SdifStringSkipSpace(s.get()), 0u);
    EXPECT_TRUE(handlers.reports.empty());
}

TEST(SdifTokenizers, ReservedCharactersAndFlattening) {
    for (char c : std::string(",;{}:")) EXPECT_TRUE(SdifReservedCharTest(c)) << c;
    // The argument is an int and must be compared whole: ',' + 256 would turn into ',' if it were
    // cut to a char. 0xE9 and -23 are the same byte read as unsigned and signed.
    for (int c : {int('a'), int(' '), 0, -1, ',' + 256, 0xE9, -23}) EXPECT_FALSE(SdifReservedCharTest(c)) << c;
    char text[] = "a\tb\nc\rd e";
    EXPECT_EQ(SdifFlattenWhiteSpace(text), text);
    // Tabs and line feeds become blanks in the same buffer, while the carriage return stays.
    EXPECT_STREQ(text, "a b c\rd e");
    EXPECT_EQ(SdifFlattenWhiteSpace(nullptr), nullptr);
}

}  // namespace
