// Round-trip properties of the SDIF layer on random matrices of every data type, checked against
// the layer itself and against the independent Python reader. The seed is fixed (KRV_SDIF_SEED
// overrides it) and printed with every failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"
#include "PELMAR_SDIF/pelmar/sdif_oracle_support.h"

namespace {

using namespace sdiflayer;

// Adds only the seed to the layer fixture, so that the tests drawing random data share one way to
// replay a failure.
class SdifRoundTripTest : public LayerTest {
protected:
    static std::uint64_t seed() {
        // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal. An unset or empty variable
        // gives the fixed seed, and text that starts with no number gives 0.
        const char* s = std::getenv("KRV_SDIF_SEED");
        return s && *s ? std::strtoull(s, nullptr, 0) : 20261217u;
    }
};

// The low byte of each code is the element width in bytes. A type added here also needs a case in
// by_type, which otherwise treats it as char.
const int kTypes[] = {0x0004, 0x0008, 0x0101, 0x0102, 0x0104, 0x0201, 0x0202, 0x0204, 0x0301};

// For example 0x0102 gives 2, 0x0008 gives 8 and 0x0301 gives 1.
int width_of(int type) { return type & 0xFF; }

// Extremes of each type: quiet NaNs with payloads, -0, subnormals, infinities, the largest
// finite values, the extreme integers.
std::vector<std::uint64_t> specials(int type) {
    switch (type) {
    case 0x0004:
        return {0x7fc00001, 0xffc12345, 0x80000000, 0x00000001, 0x807fffff, 0x7f800000, 0xff800000, 0x7f7fffff};
    case 0x0008:
        return {0x7ff8000000000001, 0xfff80000deadbeef, 0x8000000000000000, 0x1, 0x800fffffffffffff,
                0x7ff0000000000000, 0xfff0000000000000, 0x7fefffffffffffff};
    default: {
        const int bits = 8 * width_of(type);
        // Shifting a 64-bit value by 64 is undefined, hence the separate branch for full width.
        const std::uint64_t all = bits == 64 ? ~0ull : (1ull << bits) - 1;
        const std::uint64_t sign = 1ull << (bits - 1);
        // For a 16-bit type these are 0, 0xffff, 0x8000, 0x7fff and 1: as signed values 0, -1, the
        // minimum, the maximum and 1.
        return {0, all, sign, sign - 1, 1};
    }
    }
}

// About one cell in four comes from specials, and the others are random bits cut to the type's
// width. The bits above the width stay zero, which get_row relies on for the comparison.
std::uint64_t random_cell(int type, std::mt19937_64& rng) {
    if (rng() % 4 == 0) {
        const std::vector<std::uint64_t> s = specials(type);
        return s[rng() % s.size()];
    }
    const int bits = 8 * width_of(type);
    std::uint64_t v = rng() & (bits == 64 ? ~0ull : (1ull << bits) - 1);
    // Signalling NaNs are not values a program stores; make them quiet.
    if (type == 0x0004 && (v & 0x7f800000) == 0x7f800000 && (v & 0x7fffff)) v |= 0x400000;
    // A NaN has all exponent bits set and a non-zero fraction. Setting the top fraction bit turns
    // 0x7ff0000000000001 into 0x7ff8000000000001, while the infinity 0x7ff0000000000000 has a zero
    // fraction and is left alone.
    if (type == 0x0008 && (v & 0x7ff0000000000000) == 0x7ff0000000000000 && (v & 0xfffffffffffff))
        v |= 0x8000000000000;
    return v;
}

// Cells move through the store's own element type, so that no conversion touches their bits.
template <class T>
void set_row(Pelmar::SDIFMatrix& m, int row, const std::uint64_t* bits, int columns) {
    std::vector<T> buffer(static_cast<std::size_t>(columns));
    // Copies the first sizeof(T) bytes of each 64-bit cell, which are its low bits on a
    // little-endian host. A plain cast would convert the number instead: the cell 0x3f800000 has
    // to become the float 1.0, not 1065353216.0.
    for (int c = 0; c < columns; ++c) std::memcpy(&buffer[c], &bits[c], sizeof(T));
    m.SetRow(buffer.data(), row);
}
// The inverse of set_row. The caller provides room for one whole row at bits.
template <class T>
void get_row(const Pelmar::SDIFMatrix& m, int row, std::uint64_t* bits, int columns) {
    std::vector<T> buffer(static_cast<std::size_t>(columns));
    m.GetRow(buffer.data(), row);
    for (int c = 0; c < columns; ++c) {
        // The copy fills only sizeof(T) bytes. Without this the upper bytes would keep old
        // contents and the cell would not equal the masked value it was made from.
        bits[c] = 0;
        std::memcpy(&bits[c], &buffer[c], sizeof(T));
    }
}

// Turns a run-time type code into a C++ type by calling f with a dummy value. Callers use only
// decltype of the argument, never the value. Text, 0x0301, goes through the default branch as
// char.
template <class F>
void by_type(int type, F&& f) {
    switch (type) {
    case 0x0004: f(float()); break;
    case 0x0008: f(double()); break;
    case 0x0101: f(char()); break;
    case 0x0102: f(short()); break;
    case 0x0104: f(int()); break;
    case 0x0201: f((unsigned char)0); break;
    case 0x0202: f((unsigned short)0); break;
    case 0x0204: f(0u); break;
    default: f(char()); break;
    }
}

// The cells hold rows * columns bit patterns, row after row, each within the width of the type.
struct Case {
    int type;
    int rows;
    int columns;
    std::vector<std::uint64_t> cells;
};

// Nine types with twelve shapes each give 108 cases. All draws come from one generator in a fixed
// order, so the seed alone determines every shape and cell; an extra draw anywhere changes all
// that follow.
std::vector<Case> make_cases(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Empty shapes come first. For one-byte types the shapes 7 x 1, 8 x 1 and 1 x 9 hold 7, 8 and
    // 9 bytes, which need 1, 0 and 7 bytes of padding to reach a multiple of 8.
    const std::pair<int, int> fixed[] = {{0, 0}, {0, 3}, {3, 0}, {1, 1}, {3, 5}, {7, 1}, {8, 1}, {1, 9}};
    std::vector<Case> cases;
    for (int type : kTypes) {
        std::vector<std::pair<int, int>> shapes(std::begin(fixed), std::end(fixed));
        // Each side is 0 to 64, so a random shape may be empty too. The braces fix the order of
        // evaluation: rows are drawn before columns.
        for (int i = 0; i < 4; ++i) shapes.push_back({int(rng() % 65), int(rng() % 65)});
        for (auto [rows, columns] : shapes) {
            Case c{type, rows, columns, {}};
            for (int i = 0; i < rows * columns; ++i) c.cells.push_back(random_cell(type, rng));
            cases.push_back(c);
        }
    }
    return cases;
}

Pelmar::SDIFFrame frame_of(const Case& c, int index) {
    Pelmar::SDIFMatrix m("1FQ0", c.rows, c.columns, c.type);
    // With no columns the cell vector is empty and indexing it would be undefined, so rows are
    // filled only when there is something in them.
    for (int r = 0; r < c.rows && c.columns > 0; ++r)
        by_type(c.type, [&](auto t) { set_row<decltype(t)>(m, r, &c.cells[std::size_t(r * c.columns)], c.columns); });
    Pelmar::SDIFFrame f;
    // The index serves as stream ID and, in milliseconds, as time. The independent dump compares
    // the bits of the time, so the expected frames must compute it by the same product.
    f.SetHeader("1FQ0", index, index * 0.001);
    f.AddMatrix(m);
    return f;
}

TEST_F(SdifRoundTripTest, EveryDataTypeComesBackBitForBit) {
    const std::uint64_t s = seed();
    SCOPED_TRACE("seed " + std::to_string(s) + " (KRV_SDIF_SEED)");
    const std::vector<Case> cases = make_cases(s);
    const std::string first = mDir.path("first.sdif"), second = mDir.path("second.sdif");
    {
        Pelmar::SDIFEntity out;
        ASSERT_EQ(out.OpenWrite(first), 1);
        // Each case becomes one frame holding one matrix, so case i is found again as frame i.
        for (std::size_t i = 0; i < cases.size(); ++i) out.WriteFrame(frame_of(cases[i], int(i)));
        ASSERT_EQ(out.Close(), 1);
    }

    // read(write(x)) == x, and write(read(write(x))) == write(x)
    Pelmar::SDIFEntity in, again;
    ASSERT_EQ(in.OpenRead(first), 1);
    ASSERT_EQ(again.OpenWrite(second), 1);
    Pelmar::SDIFFrame f;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": type " + std::to_string(c.type) + ", " +
                     std::to_string(c.rows) + " x " + std::to_string(c.columns));
        ASSERT_TRUE(in.IsOpen());
        ASSERT_GT(in.ReadNextFrame(f), 0);
        ASSERT_EQ(f.GetNbMatrix(), 1u);
        // Refers into f, which the next ReadNextFrame fills again, so it is used only within this
        // pass.
        const Pelmar::SDIFMatrix& m = f.GetMatrix(0u);
        EXPECT_EQ(m.GetDataType(), c.type);
        ASSERT_EQ(m.RowCount(), c.rows);
        ASSERT_EQ(m.ColumnCount(), c.columns);
        // Sized from the expected cells. The two shape checks above must stop the test on a
        // mismatch, or get_row would write past the end.
        std::vector<std::uint64_t> got(c.cells.size());
        for (int r = 0; r < c.rows && c.columns > 0; ++r)
            by_type(c.type, [&](auto t) { get_row<decltype(t)>(m, r, &got[std::size_t(r * c.columns)], c.columns); });
        EXPECT_EQ(got, c.cells);
        // Writes the frame just as it was read, header included, so that comparing the two files
        // also covers what the cell checks leave out.
        again.WriteFrame(f);
    }
    // After the last case the entity has either closed itself or reads nothing more. The short
    // circuit keeps it from reading once closed.
    EXPECT_FALSE(in.IsOpen() && in.ReadNextFrame(f) > 0);
    ASSERT_EQ(again.Close(), 1);
    // Compared inside EXPECT_TRUE so that a failure prints this message and not two binary files.
    EXPECT_TRUE(file_bytes(first) == file_bytes(second)) << "the second writing differs";

    // The independent reader sees the same cells, and every frame placed and sized by the rules.
    std::vector<sdiforacle::Frame> meant;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        sdiforacle::Matrix m{"1FQ0", std::uint32_t(c.type), std::uint32_t(c.rows), std::uint32_t(c.columns), c.cells, ""};
        // The dump shows text matrices as one run of bytes, not as rows, so their cells are given
        // again as text. Zero bytes among them count like any other.
        if (c.type == 0x0301)
            for (std::uint64_t b : c.cells) m.text += static_cast<char>(b);
        meant.push_back({"1FQ0", i * 0.001, int(i), {m}});
    }
    // One dump is enough, since the second file has been compared with the first byte for byte.
    const sdiforacle::Run run = sdiforacle::dump(first);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, sdiforacle::expected_dump(meant));
}

// A file with every kind of chunk and frames of three matrices, as the analysis writers make them.
TEST_F(SdifRoundTripTest, ChunksAndFramesAsTheIndependentReaderSeesThem) {
    const std::string path = mDir.path("glo.sdif");
    Pelmar::SDIFNameValueTable table;
    table.AddValue("creator", "korvane");
    // An ID other than -3 tells the ID stored in the file, checked below, from the one the layer
    // reports on reading.
    table.SetStreamID(5);
    const std::vector<FrameSpec> frames = {
        {"XGLO", 0, 0.0, {{"1FQ0", 1, 1, {100}}, {"1VUF", 1, 1, {2000}}, {"XGRD", 1, 2, {0.5, 0.25}}}},
        {"XGLO", 0, 0.01, {{"1FQ0", 1, 1, {101}}, {"1VUF", 1, 1, {2100}}, {"XGRD", 1, 2, {0.75, 1.0}}}}};
    // The callback declares XGRD and XGLO, the two types whose names are looked for in the 1TYP
    // text below.
    write_file(path, frames, [&](Pelmar::SDIFEntity& e) {
        e.AddNVT(table);
        e.AddMatrixType("XGRD", "RdShapeGlottalParameter, RdShapeConfidence");
        e.AddFrameType("XGLO", "1FQ0 FundamentalFrequency; 1VUF VoicedUnvoicedFrequency; XGRD RdShape");
    });
    const sdiforacle::Run run = sdiforacle::dump(path);
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::vector<std::string> got;
    // Index 0 is the header line. Each chunk takes three lines, frame, matrix and text, so 1NVT
    // has 1 to 3, 1TYP has 4 to 6, and the first data frame starts at 7.
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_GE(got.size(), 7u);
    // The name-value table keeps its stream ID in the file (it reads back as -3).
    EXPECT_EQ(got[1].substr(0, 46), "frame offset=16 sig=1NVT size=56 time=ffefffff");
    EXPECT_NE(got[1].find(" id=5 matrices=1 "), std::string::npos) << got[1];
    // The text is 16 bytes and its closing zero makes 17, padded by 7 to 24. With 16 bytes for the
    // rest of the frame header and 16 for the matrix header, that is the size=56 expected above.
    EXPECT_EQ(got[3], "text " + sdiforacle::hex("creator\tkorvane\n", 16) + "00");
    EXPECT_NE(got[4].find(" sig=1TYP "), std::string::npos) << got[4];
    EXPECT_NE(got[4].find(" id=-2 "), std::string::npos) << got[4];
    // Skips the five characters of "text " before decoding.
    const std::string types = sdiforacle::unhex(got[6].substr(5));
    EXPECT_NE(types.find("XGRD"), std::string::npos) << types;
    EXPECT_NE(types.find("XGLO"), std::string::npos) << types;
    EXPECT_EQ(types.back(), '\0');

    // The offset depends on the length of the type text, so it is taken from the dump. The
    // conversion stops at the blank after the digits.
    const std::size_t first = std::stoull(got[7].substr(got[7].find("offset=") + 7));
    std::vector<sdiforacle::Frame> meant;
    for (const FrameSpec& f : frames) {
        sdiforacle::Frame o{f.signature, f.time, f.stream, {}};
        for (const MatrixSpec& m : f.matrices) {
            // Type 4 is the 32-bit float, the type these matrices are expected to have in the
            // file.
            sdiforacle::Matrix om{m.signature, 4, std::uint32_t(m.rows), std::uint32_t(m.columns), {}, ""};
            for (double v : m.cells) {
                // The specifications hold doubles, so each is narrowed first and its 32 bits are
                // then widened into the cell: 0.5 becomes 0x3f000000 and prints as eight digits.
                const float x = static_cast<float>(v);
                std::uint32_t bits;
                std::memcpy(&bits, &x, 4);
                om.cells.push_back(bits);
            }
            o.matrices.push_back(om);
        }
        meant.push_back(o);
    }
    EXPECT_EQ(first % 8, 0u);
    // Cuts off the header and chunk lines. With a start other than 16, expected_dump leaves out
    // both the header and the closing line, so the latter is added here.
    const std::size_t at = run.output.find("frame offset=" + std::to_string(first));
    EXPECT_EQ(run.output.substr(at), sdiforacle::expected_dump(meant, first) + "end clean\n");
}

// Names and values with blanks, ':', '\', and bytes of 0x80 and above.
TEST_F(SdifRoundTripTest, NameValueTextsComeBackUnchanged) {
    const std::uint64_t s = seed();
    SCOPED_TRACE("seed " + std::to_string(s) + " (KRV_SDIF_SEED)");
    std::mt19937_64 rng(s);
    // Tab and newline are left out because they separate name, value and pair in the chunk, and
    // the zero byte because it ends the text.
    const std::string alphabet = std::string("ab Z09:\\.;{}#@_-+/ ") + "\x80\xa0\xc3\xa9\xff";
    auto text = [&](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += alphabet[rng() % alphabet.size()];
        return t;
    };
    Pelmar::SDIFNameValueTable table;
    table.AddValue("creator", "korvane 1.0: a b\\c");
    // Names have 1 to 12 bytes and values 0 to 29, so a value may be empty. If a name is drawn
    // twice the test still holds, as it compares with what the table finally contains.
    for (int i = 0; i < 40; ++i) table.AddValue(text(1 + rng() % 12), text(rng() % 30));
    const std::string path = mDir.path("nvt.sdif");
    {
        Pelmar::SDIFEntity out;
        // The table is added before the file is opened, and no frame is written: opening and
        // closing alone must put it in the file.
        out.AddNVT(table);
        ASSERT_EQ(out.OpenWrite(path), 1);
        ASSERT_EQ(out.Close(), 1);
    }
    Pelmar::SDIFEntity in;
    ASSERT_EQ(in.OpenRead(path), 1);
    ASSERT_EQ(in.GetNbNVT(), 1);
    EXPECT_EQ(in.GetNVT(0).Entries(), table.Entries());
    EXPECT_EQ(in.GetNVT(0).GetStreamID(), -3);

    std::string lines;
    for (const auto& [name, value] : table.Entries()) lines += name + "\t" + value + "\n";
    const sdiforacle::Run run = sdiforacle::dump(path);
    EXPECT_EQ(run.status, 0) << run.output;
    // The chunk holds the pairs in the table's own order: compare them sorted.
    const std::string prefix = "text ";
    // The first text line belongs to the name-value chunk, the only table in this file. The
    // leading newline makes the match start at the beginning of a line.
    const std::size_t at = run.output.find("\n" + prefix);
    ASSERT_NE(at, std::string::npos) << run.output;
    const std::string hexText = run.output.substr(at + 1 + prefix.size(), run.output.find('\n', at + 1) - at - 1 - prefix.size());
    std::string chunk;
    for (std::size_t i = 0; i + 1 < hexText.size(); i += 2) chunk += static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16));
    ASSERT_FALSE(chunk.empty());
    EXPECT_EQ(chunk.back(), '\0');
    // With the closing zero gone the chunk must end in a newline, which the check of start against
    // the size below confirms.
    chunk.pop_back();
    // The pairs come bucket by bucket: a name's bucket sums its bytes as signed values.
    auto bucket = [](const std::string& line) {
        std::uint32_t h = 0;
        // The name's closing zero is hashed as well: "a" is 97, leaving 4 modulo 31, then 4 * 256
        // + 0 leaves 1. The sign matters from 0x80 on: as a first byte it leaves 0, where an
        // unsigned 128 would leave 4.
        for (char c : line.substr(0, line.find('\t')) + '\0')
            h = ((h << 8) + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)))) % 31;
        return h;
    };
    std::uint32_t previous = 0;
    for (std::size_t from = 0, to; (to = chunk.find('\n', from)) != std::string::npos; from = to + 1) {
        const std::uint32_t b = bucket(chunk.substr(from, to - from));
        // Buckets may repeat or be skipped but never go back. The order of names within one bucket
        // is not checked.
        EXPECT_GE(b, previous) << chunk.substr(from, to - from);
        previous = b;
    }
    // The constant 0 makes these multisets of lines: order no longer matters, but a pair that is
    // lost or written twice still shows.
    std::multimap<std::string, int> got, want;
    std::size_t start = 0;
    for (std::size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) got.insert({chunk.substr(start, end - start), 0});
    EXPECT_EQ(start, chunk.size());
    start = 0;
    for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) want.insert({lines.substr(start, end - start), 0});
    EXPECT_EQ(got, want);
}

// Reading through a selection gives what reading everything and filtering gives.
struct Filter {
    // Each test defaults to keeping everything, so a case names only what its selection restricts.
    // Designated initializers must follow the order of these fields.
    std::function<bool(int)> stream = [](int) { return true; };
    std::function<bool(const std::string&)> frame = [](const std::string&) { return true; };
    std::function<bool(const std::string&)> matrix = [](const std::string&) { return true; };
    std::function<bool(int)> row = [](int) { return true; };     // 1-based
    std::function<bool(int)> column = [](int) { return true; };  // 1-based
    std::function<bool(double)> time = [](double) { return true; };
};

struct ReadMatrix {
    std::string signature;
    int rows, columns;
    std::vector<double> cells;
    // Cells are compared exactly, without tolerance, since both sides come from readings of the
    // same file.
    bool operator==(const ReadMatrix&) const = default;
};
struct ReadFrameCells {
    std::string signature;
    int stream;
    double time;
    std::vector<ReadMatrix> matrices;
    bool operator==(const ReadFrameCells&) const = default;
};

// Lets the test library print a mismatch readably. It has to stay in the namespace of
// ReadFrameCells to be found.
std::ostream& operator<<(std::ostream& out, const ReadFrameCells& f) {
    out << f.signature << " #" << f.stream << " @" << f.time << " {";
    for (const ReadMatrix& m : f.matrices) {
        out << " " << m.signature << " " << m.rows << "x" << m.columns << ":";
        for (double v : m.cells) out << " " << v;
    }
    return out << " }";
}

std::vector<ReadFrameCells> read_cells(const std::string& name) {
    std::vector<ReadFrameCells> out;
    Pelmar::SDIFEntity e;
    // Takes whatever opening prints to the error stream out of the test log. A capture must be
    // ended before another begins, so it covers the opening alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.OpenRead(name), 1);
    testing::internal::GetCapturedStderr();
    Pelmar::SDIFFrame f;
    while (e.IsOpen()) {
        // A return of 0 means no frame was delivered, so f must not be used.
        if (e.ReadNextFrame(f) == 0) break;
        ReadFrameCells r{sdif::SdifSignatureAsText(f.GetSignature()), f.GetStreamID(), f.GetTime(), {}};
        for (unsigned i = 0; i < f.GetNbMatrix(); ++i) {
            const Pelmar::SDIFMatrix& m = f.GetMatrix(i);
            ReadMatrix rm{m.GetStringSignature(), m.RowCount(), m.ColumnCount(), {}};
            for (int row = 0; row < m.RowCount(); ++row)
                for (int c = 0; c < m.ColumnCount(); ++c) rm.cells.push_back(m.Get<double>(row, c));
            r.matrices.push_back(rm);
        }
        out.push_back(r);
    }
    return out;
}

// Models what a selection is expected to do. Stream, frame type and time drop whole frames;
// matrix, row and column only thin out what is inside them.
std::vector<ReadFrameCells> filtered(const std::vector<ReadFrameCells>& all, const Filter& keep) {
    std::vector<ReadFrameCells> out;
    for (const ReadFrameCells& f : all) {
        if (!keep.stream(f.stream) || !keep.frame(f.signature) || !keep.time(f.time)) continue;
        ReadFrameCells g{f.signature, f.stream, f.time, {}};
        for (const ReadMatrix& m : f.matrices) {
            if (!keep.matrix(m.signature)) continue;
            ReadMatrix n{m.signature, 0, 0, {}};
            // Adds 1 for each column kept. A one-column matrix under ".2" therefore stays, with
            // its rows and 0 columns.
            for (int c = 1; c <= m.columns; ++c) n.columns += keep.column(c);
            for (int r = 1; r <= m.rows; ++r) {
                if (!keep.row(r)) continue;
                // Counted even when no column is kept, so the shape stays right without any cells.
                ++n.rows;
                for (int c = 1; c <= m.columns; ++c)
                    if (keep.column(c)) n.cells.push_back(m.cells[std::size_t((r - 1) * m.columns + c - 1)]);
            }
            g.matrices.push_back(n);
        }
        // A frame is kept even with no matrix left: under "/XGRD" a 1FQ0 frame comes back empty.
        out.push_back(g);
    }
    return out;
}

TEST_F(SdifRoundTripTest, SelectionsMatchAPlainFilter) {
    // Not in ascending order, with 0.01 twice and several values close to it, so that exact times,
    // ranges and tolerances each select a different set.
    const double times[] = {0.0, 0.005, 0.009, 0.01, 0.011, 0.0105, 0.015, 0.016, 0.02, 0.01, 0.03, 0.014};
    std::vector<FrameSpec> frames;
    for (int i = 0; i < 12; ++i) {
        const int rows = 1 + i % 5, columns = 1 + i % 3;
        MatrixSpec fq{"1FQ0", rows, columns, {}};
        // The value tells where it came from: frame 7, row 1, column 0 holds 7010. A wrong row or
        // column therefore cannot pass as the right one.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) fq.cells.push_back(i * 1000 + r * 10 + c);
        // These frames all have stream 0 and a single column, while the XGLO frames have streams 1
        // and 2 and two or three columns.
        if (i % 3 == 0) {
            frames.push_back({"1FQ0", i % 3, times[i], {fq}});
        } else {
            MatrixSpec grid{"XGRD", 3, 2, {}};
            // The 500 keeps these apart from the 1FQ0 cells, whose last three digits reach at most
            // 42.
            for (int k = 0; k < 6; ++k) grid.cells.push_back(i * 1000 + 500 + k);
            frames.push_back({"XGLO", i % 3, times[i], {fq, grid}});
        }
    }
    const std::string path = mDir.path("sel.sdif");
    write_file(path, frames, [](Pelmar::SDIFEntity& e) {
        e.AddMatrixType("XGRD", "a, b");
        e.AddFrameType("XGLO", "1FQ0 f; XGRD g");
    });
    // The unselected reading is the reference for every case, so the comparison is about selection
    // alone and not about how values are stored.
    const std::vector<ReadFrameCells> all = read_cells(path);
    ASSERT_EQ(all.size(), 12u);

    auto is = [](const char* s) { return [s](const std::string& v) { return v == s; }; };
    // Both ends are included, as in the selection's own ranges.
    auto in = [](int lo, int hi) { return [lo, hi](int v) { return v >= lo && v <= hi; }; };
    struct Case {
        const char* selection;
        Filter keep;
    };
    // In these strings '#' selects streams, '/' matrices, '.' columns, '_' rows and '@' times, and
    // a bare name selects frame types. "/1FQ0,XGRD" names both matrix types present, so its filter
    // is empty. The times 0.009 and 0.011 lie at the edge of 0.01+0.001, where rounding decides,
    // so the filter has to subtract and compare in just this form.
    std::vector<Case> cases = {
        {"#1", {.stream = in(1, 1)}},
        {"#0-1", {.stream = in(0, 1)}},
        {"XGLO", {.frame = is("XGLO")}},
        {"/1FQ0,XGRD", {}},
        {"/XGRD", {.matrix = is("XGRD")}},
        {".2", {.column = in(2, 2)}},
        {"_1", {.row = in(1, 1)}},
        {"_2-3", {.row = in(2, 3)}},
        {"_1,3", {.row = [](int r) { return r == 1 || r == 3; }}},
        {"_2-9", {.row = in(2, 9)}},
        {"@0.01", {.time = [](double t) { return t == 0.01; }}},
        {"@0-0.015", {.time = [](double t) { return t >= 0 && t <= 0.015; }}},
        {"@0.01+0.001", {.time = [](double t) { return std::fabs(0.01 - t) <= 0.001; }}},
        {"#0-1/1FQ0_2-3", {.stream = in(0, 1), .matrix = is("1FQ0"), .row = in(2, 3)}},
        {"XGLO@0-0.015.2", {.frame = is("XGLO"), .column = in(2, 2), .time = [](double t) { return t <= 0.015; }}},
        {"#2_1,3@0.01+0.001", {.stream = in(2, 2), .row = [](int r) { return r == 1 || r == 3; },
                               .time = [](double t) { return std::fabs(0.01 - t) <= 0.001; }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        EXPECT_EQ(read_cells(path + "::" + c.selection), filtered(all, c.keep));
    }
}

}  // namespace
