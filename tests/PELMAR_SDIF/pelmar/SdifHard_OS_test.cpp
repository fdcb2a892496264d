/*
 * Checks the host-dependent layer below the SDIF code: reversing byte order in place or while
 * copying, opening streams by numeric code, seeking in large files, and comparing text. Most cases
 * sit in tables that run one function over inputs with known results. The stream cases share files
 * on disk, so there the order of the table matters.
 */
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "sdif_test_support.h"
#include "test_support.h"

using namespace sdif;
using namespace sdiftest;

namespace {

TEST(SdifHost, ByteReversal) {
    const unsigned char source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        void (*inPlace)(void*, std::size_t);
        void (*copy)(const void*, void*, std::size_t);
        // Counts values, not bytes: 3 two-byte values change the first 6 bytes and leave the
        // seventh on alone.
        std::size_t n;
        std::string expected;  // the first n values reversed, the rest untouched
    } cases[] = {
        {SdifByteReverse2, SdifByteReverse2Copy, 3, {2, 1, 4, 3, 6, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {SdifByteReverse4, SdifByteReverse4Copy, 2, {4, 3, 2, 1, 8, 7, 6, 5, 9, 10, 11, 12, 13, 14, 15, 16}},
        {SdifByteReverse8, SdifByteReverse8Copy, 1, {8, 7, 6, 5, 4, 3, 2, 1, 9, 10, 11, 12, 13, 14, 15, 16}},
        {SdifByteReverse8, SdifByteReverse8Copy, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const Case& c : cases) {
        unsigned char values[16];
        std::memcpy(values, source, 16);
        c.inPlace(values, c.n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(values), 16), c.expected) << c.n;
        unsigned char copied[16];
        // The target starts with the source's bytes, so the same expected string fits both
        // variants: positions beyond the n values must keep what was there.
        std::memcpy(copied, source, 16);
        // A separate source buffer makes it possible to check afterwards that copying left its
        // input unchanged.
        unsigned char from[16];
        std::memcpy(from, source, 16);
        c.copy(from, copied, c.n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(copied), 16), c.expected) << c.n;
        EXPECT_EQ(std::memcmp(from, source, 16), 0);
    }
    // Cleared first, so the value found below must have been set by the initialisation.
    SdifHostByteOrder = 0;
    SdifByteOrderInit();
    EXPECT_EQ(SdifHostByteOrder, 2);
}

TEST(SdifHost, OpeningStreamsByCode) {
    krvtest::TempDir dir;
    // Holds \"abc\" until the write case empties it; the read case after it then opens the same
    // file, now empty but still there.
    const std::string existing = dir.write("old.sdif", "abc").string();
    const std::string fresh = (dir.path() / "new.sdif").string();
    const std::string missing = (dir.path() / "missing.sdif").string();
    struct Case {
        const char* name;
        const char* file;
        int code;
        bool opened;
        const char* contentAfter;  // what the file holds after opening and closing; null: not checked
    } cases[] = {
        {"write creates", fresh.c_str(), eStreamWrite, true, ""},
        {"write truncates", existing.c_str(), eStreamWrite, true, ""},
        {"read", existing.c_str(), eStreamRead, true, nullptr},
        {"read a missing file", missing.c_str(), eStreamRead, false, nullptr},
        {"read and write a missing file", missing.c_str(), eStreamReadWrite, false, nullptr},
        {"no name", nullptr, eStreamWrite, false, nullptr},
        {"unknown code", existing.c_str(), 7, false, nullptr},
        {"code 0", existing.c_str(), 0, false, nullptr},
    };
    for (const Case& c : cases) {
        std::FILE* stream = SdifStreamOpen(c.file, c.code);
        EXPECT_EQ(stream != nullptr, c.opened) << c.name;
        if (stream != nullptr) SdifStreamClose(stream);
        // Read back after closing. An empty string means that the file exists and has no content,
        // as after creating or truncating.
        if (c.contentAfter != nullptr) {
            EXPECT_EQ(krvtest::read_file(c.file), c.contentAfter) << c.name;
        }
    }
    dir.write("rw.sdif", "abcd");
    std::FILE* rw = SdifStreamOpen((dir.path() / "rw.sdif").c_str(), eStreamReadWrite);
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(std::fgetc(rw), 'a');
    // C requires a positioning call between reading and writing on an update stream, even one that
    // moves nowhere.
    std::fseek(rw, 0, SEEK_CUR);
    std::fputc('X', rw);
    SdifStreamClose(rw);
    // Opening for reading and writing keeps the content: 'a' is read, 'X' replaces 'b', and \"cd\"
    // remains.
    EXPECT_EQ(krvtest::read_file(dir.path() / "rw.sdif"), "aXcd");

    // The codes for standard streams ignore the name, so null and \"x\" both work, whereas the
    // write code refuses a null name.
    EXPECT_EQ(SdifStreamOpen(nullptr, eStreamStdIn), stdin);
    EXPECT_EQ(SdifStreamOpen(nullptr, eStreamStdOut), stdout);
    EXPECT_EQ(SdifStreamOpen("x", eStreamStdErr), stderr);
    EXPECT_TRUE(SdifIsStdStream(stdin));
    EXPECT_FALSE(SdifIsStdStream(nullptr));
    SdifStdStreamsBinary();  // nothing to do, must not disturb the streams
}

TEST(SdifHost, PositionsBeyondFourGiB) {
    Stream stream(std::tmpfile());
    // 5 GiB + 3 is 5368709123, which does not fit in 32 bits; cut to 32 bits it would come back as
    // 1073741827.
    const std::int64_t far = (std::int64_t(5) << 30) + 3;
    ASSERT_EQ(SdifFSeek(stream.get(), far, SEEK_SET), 0);  // sparse: nothing is written
    EXPECT_EQ(SdifFTell(stream.get()), far);

    // A pipe has no position, so seeking and telling must both fail here.
    std::FILE* pipe = popen("printf abc", "r");
    ASSERT_NE(pipe, nullptr);
    // Cleared so that ESPIPE can only come from the seek that follows.
    errno = 0;
    EXPECT_NE(SdifFSeek(pipe, 1, SEEK_CUR), 0);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(SdifFTell(pipe), -1);
    pclose(pipe);
}

// The results are exactly -1, 0 or 1, not just a sign, and a prefix sorts before the longer text.
// Byte 0xE9 is 233 unsigned and comes after 'a' (97); taken as a signed char it would be -23 and
// come before.
TEST(SdifHost, TextComparison) {
    struct Case {
        const char* a;
        const char* b;
        int compare;
    } cases[] = {
        {"abc", "abc", 0}, {"abc", "abd", -1}, {"b", "a", 1}, {"ab", "abc", -1},
        {"", "", 0},       {"a", "\xE9", -1}, {"\xE9", "a", 1},  // bytes compare as unsigned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SdifTextCompare(c.a, c.b), c.compare) << c.a << " " << c.b;
        EXPECT_EQ(SdifTextEqual(c.a, c.b), c.compare == 0 ? 1 : 0) << c.a << " " << c.b;
    }
}

}  // namespace
