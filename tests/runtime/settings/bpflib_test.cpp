/*
 * Tests the break-point curve library, first on curves in memory and then on files. The memory
 * tests cover sorted insertion, growth, interpolation and failed allocations. The file tests write
 * exact bytes into a temporary folder, let the library detect the format and read the file, and
 * compare the points. The failing allocators are installed for the whole library and count in
 * globals, so a guard must take them out again and the counters must be reset before they are
 * relied on.
 */
#include "runtime/settings/bpflib.h"

#include <gtest/gtest.h>

#include "comma_locale.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A folder of fixture files, removed with the test.
class TempFolder {
public:
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer ending in a
    // zero byte; the vector provides one.
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "krv_bpflib_XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string p = (path_ / name).string();
        // The stream is a temporary that is closed at the end of this statement, so the bytes are
        // on file before the path is returned. Binary mode keeps line ends and zero bytes as
        // given.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Only builds the name and creates nothing, so it also serves for a file that must be missing.
    std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Puts the lowest byte first whatever the byte order of the machine. For 1.0f the bits are
// 0x3F800000, which gives the bytes 00 00 80 3F.
std::string littleEndianFloats(std::initializer_list<float> values) {
    std::string bytes;
    for (float v : values) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    return bytes;
}

struct Point {
    float t, v;
    // The comparison is exact, so the tests use values that come out the same on both sides.
    bool operator==(const Point& o) const { return t == o.t && v == o.v; }
};

std::vector<Point> points(const bpf_curve* c) {
    std::vector<Point> out;
    for (int i = 0; i < bpf_size(c); ++i) out.push_back({bpf_times(c)[i], bpf_values(c)[i]});
    return out;
}

// GoogleTest finds this function by the type of its argument and prints readable points when a
// comparison fails.
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.t << ", " << p.v << ")"; }

struct CurveDeleter {
    void operator()(bpf_curve* c) const { bpf_free(c); }
};
using CurvePtr = std::unique_ptr<bpf_curve, CurveDeleter>;

TEST(BpfCurveTest, NewInsertAndGrow) {
    CurvePtr c(bpf_new(4));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->count, 0);
    EXPECT_EQ(c->capacity, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c->times[i], 0.0f);
        EXPECT_EQ(c->values[i], 0.0f);
    }

    // The points come out of order on purpose: time 2 has to be moved in between 1 and 3.
    for (Point p : {Point{1, 10}, {3, 30}, {2, 20}}) EXPECT_EQ(bpf_insert_sorted(c.get(), p.t, p.v), 1);
    EXPECT_EQ(points(c.get()), (std::vector<Point>{{1, 10}, {2, 20}, {3, 30}}));

    EXPECT_EQ(bpf_insert_sorted(c.get(), 1, 11), 1);  // same time as the first point: a new point in front
    EXPECT_EQ(points(c.get()), (std::vector<Point>{{1, 11}, {1, 10}, {2, 20}, {3, 30}}));

    // Replacing a value needs no room, so the count stays at 4 and the full curve does not grow
    // yet.
    EXPECT_EQ(bpf_insert_sorted(c.get(), 2, 99), 1);  // same time as an inner point: its value replaced
    EXPECT_EQ(points(c.get()), (std::vector<Point>{{1, 11}, {1, 10}, {2, 99}, {3, 30}}));

    // A time equal to that of the last point is added behind it, not replaced, so the fifth point
    // needs room and the capacity goes from 4 to 260.
    EXPECT_EQ(bpf_insert_sorted(c.get(), 3, 31), 1);  // full: grows by 256 first
    EXPECT_EQ(c->capacity, 260);
    EXPECT_EQ(points(c.get()), (std::vector<Point>{{1, 11}, {1, 10}, {2, 99}, {3, 30}, {3, 31}}));
    for (int i = 5; i < 260; ++i) ASSERT_EQ(c->times[i], 0.0f) << "room added by growth is zero-filled";
}

TEST(BpfCurveTest, InsertKeepsOrderOverManyPoints) {
    CurvePtr c(bpf_new(0));
    ASSERT_TRUE(c);
    // 37 and 600 have no common factor, so each time from 0 to 599 comes up exactly once, in
    // scrambled order; i = 17, for instance, gives 629 - 600 = 29. With no repeats nothing is
    // replaced, and the capacity of 0 forces growth on the way.
    for (int i = 0; i < 600; ++i) ASSERT_EQ(bpf_insert_sorted(c.get(), float((i * 37) % 600), float(i)), 1);
    ASSERT_EQ(bpf_size(c.get()), 600);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(c->times[i], float(i));
}

TEST(BpfCurveTest, ValueAt) {
    CurvePtr c(bpf_new(4));
    for (Point p : {Point{0, 0}, {1, 10}, {3, 30}}) bpf_insert_sorted(c.get(), p.t, p.v);
    // Times outside the curve take the value of the nearest end: 0 at -1 and 30 at 5. Between
    // points the value is linear, so time 2, halfway from 1 to 3, gives 20.
    const struct { float t, want; } cases[] = {{-1, 0}, {0, 0}, {1, 10}, {2, 20}, {5, 30}, {0.5f, 5}};
    for (auto k : cases) EXPECT_FLOAT_EQ(bpf_value_at(c.get(), k.t), k.want) << "at " << k.t;

    CurvePtr single(bpf_new(1));
    bpf_insert_sorted(single.get(), 2, 7);
    EXPECT_EQ(bpf_value_at(single.get(), 0), 7.0f);
    EXPECT_EQ(bpf_value_at(single.get(), 9), 7.0f);

    CurvePtr empty(bpf_new(0));  // no point: NaN, nothing read
    EXPECT_TRUE(std::isnan(bpf_value_at(empty.get(), 1)));
}

// Fails every request of at least kLimit bytes, and counts the failures.
constexpr std::size_t kLimit = 80;
int gRefused = 0;
// Ten floats take 40 bytes and pass. Twenty take 80, which is the limit itself, and are refused.
void* refuseLarge(std::size_t bytes) {
    if (bytes >= kLimit) {
        ++gRefused;
        return nullptr;
    }
    return std::malloc(bytes);
}
// Fails only the second request it sees.
int gCalls = 0;
// The counter goes up on every call and is compared with exactly 2, so it must be set to 0 before
// each use and later requests succeed again.
void* refuseSecond(std::size_t bytes) { return ++gCalls == 2 ? nullptr : std::malloc(bytes); }

// Passing null brings back the default allocator. Doing so in the destructor covers an early
// return from a failed ASSERT, which would otherwise leave the failing allocator to the next
// tests.
struct AllocatorGuard {
    explicit AllocatorGuard(bpf_alloc_fn fn) { bpf_set_allocator(fn); }
    ~AllocatorGuard() { bpf_set_allocator(nullptr); }
};

TEST(BpfCurveTest, FailedGrowthLeavesTheCurveAsItWas) {
    for (bpf_alloc_fn fn : {refuseLarge, refuseSecond}) {  // the first array, then only the second
        CurvePtr c(bpf_new(4));
        for (int i = 0; i < 4; ++i) bpf_insert_sorted(c.get(), float(i), float(10 * i));
        // Growth must not touch the curve until both new arrays exist. If it swapped in the new
        // times and then failed on the values, these saved pointers would no longer both match.
        float* times = c->times;
        float* values = c->values;
        gCalls = 0;
        {
            AllocatorGuard guard(fn);
            EXPECT_EQ(bpf_grow(c.get(), 1000), nullptr);
            // bpf_grow has already used up the second call, so without this reset refuseSecond
            // would let the insertion succeed.
            gCalls = 0;
            // The curve is full at 4 points, so the insertion has to grow it first; it reports the
            // failure with 0 and adds nothing.
            EXPECT_EQ(bpf_insert_sorted(c.get(), 9, 9), 0);
        }
        EXPECT_EQ(c->capacity, 4);
        EXPECT_EQ(c->times, times);
        EXPECT_EQ(c->values, values);
        EXPECT_EQ(points(c.get()), (std::vector<Point>{{0, 0}, {1, 10}, {2, 20}, {3, 30}}));
    }
    {
        AllocatorGuard guard(refuseSecond);
        gCalls = 0;
        EXPECT_EQ(bpf_new(4), nullptr);  // the record is given back too (the leak checker sees it)
    }
}

TEST(BpfCurveTest, GrowFromNullAndShrink) {
    // Growing a null curve creates a new, empty one of that capacity.
    CurvePtr c(bpf_grow(nullptr, 3));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->capacity, 3);
    EXPECT_EQ(c->count, 0);
    for (int i = 0; i < 3; ++i) bpf_insert_sorted(c.get(), float(i), 1);
    // Shrinking below the number of points cuts the count as well, here from 3 to 2. A negative
    // capacity is refused and leaves the curve as it is.
    ASSERT_EQ(bpf_grow(c.get(), 2), c.get());
    EXPECT_EQ(c->count, 2);
    EXPECT_EQ(bpf_grow(c.get(), -1), nullptr);
    EXPECT_EQ(c->capacity, 2);
}

// One file and what must come of it: found and format are the result and the stored number of the
// detection, and curve tells whether reading returns one at all. A curve may still have no points,
// as for a file of headings, while an empty file gives no curve.
struct FileCase {
    const char* name;
    std::string bytes;
    int found;
    int format;
    bool curve;
    std::vector<Point> points;
    bool garbage = false;  // binary garbage: only its detection matters
};

TEST(BpfFileTest, DetectAndRead) {
    TempFolder dir;
    std::string headings(100, 'H');
    // A newline in every tenth byte makes ten lines of nine letters, text without a single number.
    for (int i = 9; i < 100; i += 10) headings[i] = '\n';
    // The zero byte is added as a string of its own because a plain literal would end at it.
    std::string zeroInside = "0 1\n1 2\n" + std::string(1, '\0') + "3 4\n";
    std::string manyLines;
    std::vector<Point> many;
    // 25 points are more than the 10 a curve starts with when a file is read, so this case also
    // covers growth during reading.
    for (int i = 0; i < 25; ++i) {
        manyLines += std::to_string(i) + " " + std::to_string(2 * i) + "\n";
        many.push_back({float(i), float(2 * i)});
    }
    // A text line gives a point from its first two numbers, so 1 2 3 becomes (1, 2), while
    // comments, blank lines and 5 word give none. Three binary floats make the point (1, 2) and a
    // lone time, which is dropped. The 5 6 at the end of the long comment still belongs to the
    // comment and must not turn into a point. Some literals are split because a hex escape would
    // otherwise take in the e or digit behind it.
    const FileCase cases[] = {
        {"text", "0 1\n# c\n1 2 3\n\n5 word\n", 1, 3, true, {{0, 1}, {1, 2}}},
        {"text crlf", "0 1\r\n# c\r\n1 2 3\r\n\r\n5 word\r\n", 1, 3, true, {{0, 1}, {1, 2}}},
        {"binary", littleEndianFloats({0.0f, 1.0f, 0.5f, 2.0f}), 1, 5, true, {{0, 1}, {0.5f, 2}}},
        {"headings only", headings, 1, 3, true, {}},
        {"zero byte", zeroInside, 1, 5, true, {}, true},
        {"empty", "", 0, 6, false, {}},
        {"25 lines", manyLines, 1, 3, true, many},
        {"binary cut after a time", littleEndianFloats({1.0f, 2.0f, 3.0f}), 1, 5, true, {{1, 2}}},
        {"accented comment", "# dur\xC3\xA9" "e\n0 1\n1 2\n", 1, 3, true, {{0, 1}, {1, 2}}},
        {"byte-order mark", "\xEF\xBB\xBF" "0 1\n1 2\n", 1, 3, true, {{0, 1}, {1, 2}}},
        {"stray high byte", "# dur\xE9" "e\n0 1\n", 1, 5, true, {}, true},
        {"control byte", "0 1\x01\n", 1, 5, true, {}, true},
        {"long comment", std::string("#").append(1995, 'x').append(" 5 6\n7 8\n"), 1, 3, true, {{7, 8}}},
        {"long number line", std::string("1 2").append(2000, ' ').append("\n3 4\n"), 1, 3, true, {{1, 2}, {3, 4}}},
        {"sign and exponent", "+1.5e1 -2.5E-1\n.5\t7\n1-2\n", 1, 3, true, {{15, -0.25f}, {0.5f, 7}, {1, -2}}},
        {"sdif header", std::string("SDIF").append(littleEndianFloats({0.0f, 1.0f})), 0, 6, false, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string file = dir.write("f.bpf", k.bytes);
        // -7 is no format the library reports, so it shows when a call has not stored one. It is
        // set again before the read for the same reason.
        int format = -7;
        EXPECT_EQ(bpf_detect_format(file.c_str(), &format), k.found);
        EXPECT_EQ(format, k.format);
        format = -7;
        CurvePtr c(bpf_read_file(file.c_str(), &format, 0));
        EXPECT_EQ(format, k.format);
        // An ASSERT, since the points below may only be looked at when a curve exists where one is
        // expected.
        ASSERT_EQ(bool(c), k.curve);
        if (c && !k.garbage) {
            EXPECT_EQ(points(c.get()), k.points);
        }
    }
}

TEST(BpfFileTest, MissingFileAndNullName) {
    int format = -7;
    EXPECT_EQ(bpf_detect_format("/nonexistent/nope.txt", &format), 0);
    EXPECT_EQ(format, 6);
    EXPECT_EQ(bpf_read_file("/nonexistent/nope.txt", &format, 0), nullptr);
    EXPECT_EQ(bpf_detect_format(nullptr, &format), 0);
    // The pointer for the format may be null too when the caller has no use for it.
    EXPECT_EQ(bpf_read_file(nullptr, nullptr, 0), nullptr);
}

TEST(BpfFileTest, UtfSequenceCutByTheDetectionWindowIsText) {
    TempFolder dir;
    // After 99 signs the first byte of the letter is byte 100, the last one that detection looks
    // at. A sequence cut there counts as text because the file goes on. In the second file the
    // sequence is cut by the end of the file, and that makes it binary.
    std::string bytes = std::string(99, '#').append("\xC3\xA9\n0 1\n");  // "é" split at byte 100
    std::string file = dir.write("cut.txt", bytes);
    int format = 0;
    EXPECT_EQ(bpf_detect_format(file.c_str(), &format), 1);
    EXPECT_EQ(format, 3);
    std::string shortCut = dir.write("short.txt", "0 1\n\xC3");  // the file itself ends mid-sequence
    EXPECT_EQ(bpf_detect_format(shortCut.c_str(), &format), 1);
    EXPECT_EQ(format, 5);
}

TEST(BpfFileTest, ReadResetsTheCountGrowsFromZeroAndRefusesUnknownFormats) {
    TempFolder dir;
    std::string file = dir.write("a.txt", "0 1\n1 2\n2 3\n");
    CurvePtr c(bpf_new(0));
    // The second round reuses the filled curve. It must end with 3 points again, not 6, so reading
    // starts by setting the count to 0.
    for (int round = 0; round < 2; ++round) {
        void* h = bpf_open(file.c_str(), BPF_MODE_READ, BPF_FORMAT_TEXT);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(bpf_read(h, c.get(), BPF_FORMAT_TEXT, 0), 3);
        bpf_close(h, BPF_FORMAT_TEXT);
    }
    EXPECT_EQ(points(c.get()), (std::vector<Point>{{0, 1}, {1, 2}, {2, 3}}));

    void* h = bpf_open(file.c_str(), BPF_MODE_READ, BPF_FORMAT_TEXT_ANY);
    ASSERT_NE(h, nullptr);
    // Format 6 cannot be read, and the result is -1. The points of the earlier rounds are gone all
    // the same, since the count is reset even then.
    EXPECT_EQ(bpf_read(h, c.get(), 6, 0), -1);
    EXPECT_EQ(bpf_size(c.get()), 0);
    bpf_close(h, BPF_FORMAT_TEXT_ANY);
}

TEST(BpfFileTest, FailedGrowthWhileReadingKeepsThePointsRead) {
    TempFolder dir;
    std::string lines;
    for (int i = 0; i < 25; ++i) lines += std::to_string(i) + " 1\n";
    std::string file = dir.write("many.txt", lines);
    // The counter may hold refusals from an earlier test, and the check below needs those of this
    // read alone.
    gRefused = 0;
    AllocatorGuard guard(refuseLarge);  // 10 points fit, 20 do not
    int format = 0;
    CurvePtr c(bpf_read_file(file.c_str(), &format, 0));
    ASSERT_TRUE(c);
    EXPECT_GT(gRefused, 0);
    // The eleventh point would need arrays of 20 floats, or 80 bytes, which the allocator refuses.
    // bpf_read_file then still returns the curve with the first 10 points.
    EXPECT_EQ(bpf_size(c.get()), 10);
    EXPECT_EQ(c->times[9], 9.0f);

    void* h = bpf_open(file.c_str(), BPF_MODE_READ, BPF_FORMAT_TEXT);
    // The curve still has room for 10, so the same growth fails again. Called directly, bpf_read
    // reports this with -1, where bpf_read_file kept the partial curve.
    EXPECT_EQ(bpf_read(h, c.get(), BPF_FORMAT_TEXT, 0), -1);
    bpf_close(h, BPF_FORMAT_TEXT);
}

TEST(BpfFileTest, OpenModesAndStandardStreams) {
    TempFolder dir;
    std::string file = dir.write("w.txt", "old contents\n");
    {
        FILE* f = static_cast<FILE*>(bpf_open(file.c_str(), BPF_MODE_WRITE, BPF_FORMAT_TEXT));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fgetc(f), EOF);  // "w": write only, truncated
        std::fputs("0 1\n", f);
        bpf_close(f, BPF_FORMAT_TEXT);
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "0 1");
    }
    {
        FILE* f = static_cast<FILE*>(bpf_open(file.c_str(), BPF_MODE_READWRITE, BPF_FORMAT_BINARY));
        ASSERT_NE(f, nullptr);
        std::fputs("2 3\n", f);  // "w+": truncated, then readable
        // C requires a repositioning or a flush between writing and reading on the same stream;
        // the rewind also goes back to the line just written.
        std::rewind(f);
        char buf[16] = {};
        ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
        EXPECT_STREQ(buf, "2 3\n");
        bpf_close(f, BPF_FORMAT_BINARY);
    }
    {
        FILE* f = static_cast<FILE*>(bpf_open(file.c_str(), BPF_MODE_READ, BPF_FORMAT_TEXT));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fputc('x', f), EOF);  // "r": read only
        bpf_close(f, BPF_FORMAT_TEXT);
    }
    // An unknown mode, an unknown format and a missing file all give null, so the caller needs
    // only one check.
    EXPECT_EQ(bpf_open(file.c_str(), 3, BPF_FORMAT_TEXT), nullptr);
    EXPECT_EQ(bpf_open(file.c_str(), BPF_MODE_READ, 7), nullptr);
    EXPECT_EQ(bpf_open(dir.path("missing").c_str(), BPF_MODE_READ, BPF_FORMAT_TEXT), nullptr);

    // Null, an empty name and a dash all stand for a standard stream. Reading gives stdin;
    // writing, and also reading with writing, gives stdout.
    EXPECT_EQ(bpf_open(nullptr, BPF_MODE_READ, BPF_FORMAT_TEXT), stdin);
    EXPECT_EQ(bpf_open("", BPF_MODE_READ, BPF_FORMAT_BINARY), stdin);
    EXPECT_EQ(bpf_open("-", BPF_MODE_WRITE, BPF_FORMAT_TEXT), stdout);
    EXPECT_EQ(bpf_open(nullptr, BPF_MODE_READWRITE, BPF_FORMAT_TEXT_ANY), stdout);
    bpf_close(stdout, BPF_FORMAT_TEXT);  // the standard streams stay usable
    EXPECT_NE(std::fflush(stdout), EOF);
}

TEST(BpfFileTest, CloseWithAnUnknownFormat) {
    testing::internal::CaptureStderr();
    // The format decides how a handle is closed, so with an unknown one the null handle is not
    // used and only the message appears.
    bpf_close(nullptr, 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown BPFFormat");
}

TEST(BpfFileTest, ADamagedSdifHeaderGivesNoCurve) {
    TempFolder dir;
    // Four letters and 12 zero bytes make up the full 16 bytes of a header, so the file is refused
    // for what it contains and not for its length.
    std::string file = dir.write("f0.sdif", std::string("SDIF").append(12, '\0'));
    int format = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(bpf_read_file(file.c_str(), &format, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(format, 6);
}

TEST(BpfFileTest, NumbersIgnoreTheProcessLocale) {
    TempFolder dir;
    std::string file = dir.write("l.txt", "0.5 1.5\n");
    // Switches the process to a locale with a decimal comma where the system has one; without it
    // the test would prove nothing and is skipped.
    krv_test::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no decimal-comma locale available";
    // Makes sure that the locale is really in force. If atof still read the point, the curve check
    // below would pass even for a reader that depends on the locale.
    ASSERT_EQ(std::atof("0.5"), 0.0) << "the C library now stops at the '.'";
    CurvePtr c(bpf_read_file(file.c_str(), nullptr, 0));
    ASSERT_TRUE(c);
    EXPECT_EQ(points(c.get()), (std::vector<Point>{{0.5f, 1.5f}}));
}

}  // namespace
