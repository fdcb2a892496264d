/*
 * Tests MBPF, a function of time with several rows that is filled from a number, a text file or an
 * SDIF file. SDIF input is faked: the fixture installs an opener that knows only the name f.sdif
 * and answers with a FakeReader over the test's frames, while other names get openError. The
 * reader notes what it was asked in a ReaderLog owned by the fixture, so a test can tell how far a
 * file was read and which selections were sent. The frames are copied when init opens the file, so
 * frames, failAt and openError have to be set before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "paramfile_fixture.h"
#include "runtime/settings/bpfframereader.h"
#include "runtime/settings/brkpoint.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::ParameterFileError;
using krvtest::catalogueText;
using krvtest::errorText;
using krvtest::fatalText;

namespace {

// What the fake reader was asked.
struct ReaderLog {
    // Position in the current reader's list, not a total: a new reader starts counting again from
    // 1.
    size_t served = 0;  // frames handed out
    // One entry for each restrict call, so the size also tells how often a selection was sent.
    std::vector<std::set<int>> streams;
    std::vector<std::set<std::string>> frameTypes, matrixTypes;
};

// An in-memory SDIF file: hands out its frames in order, without any selection of its own.
class FakeReader : public BPFFrameReader {
public:
    FakeReader(std::vector<BPFFrameInfo> frames, ReaderLog* log, size_t failAt) : frames(std::move(frames)), log(log), failAt(failAt) {}
    bool readNextFrame(BPFFrameInfo& frame) override {
        // Tested before the end of the list, and next stays where it is, so a repeated call throws
        // again. With failAt 2, frames 0 and 1 are handed out and the third call throws.
        if (next == failAt) throw std::runtime_error("broken frame");
        if (next >= frames.size()) return false;
        frame = frames[next++];
        log->served = next;
        return true;
    }
    void restrictStreams(const std::set<int>& s) override { log->streams.push_back(s); }
    void restrictFrameTypes(const std::set<std::string>& s) override { log->frameTypes.push_back(s); }
    void restrictMatrixTypes(const std::set<std::string>& s) override { log->matrixTypes.push_back(s); }

private:
    std::vector<BPFFrameInfo> frames;
    size_t next = 0;
    // Not owned; it has to outlive the reader.
    ReaderLog* log;
    size_t failAt;
};

// Without matrices the frame gets one 1FQ0 matrix carrying value; with them value is ignored. The
// frame's signature stays 1FQ0 in both cases.
BPFFrameInfo frame(double time, int stream, double value, std::vector<BPFMatrixInfo> matrices = {}) {
    BPFFrameInfo f;
    f.time = time;
    f.streamId = stream;
    f.signature = "1FQ0";
    f.matrices = matrices.empty() ? std::vector<BPFMatrixInfo>{{"1FQ0", 1, 1, value}} : std::move(matrices);
    return f;
}

std::vector<std::pair<double, double>> row(const MBPF& m, int r) {
    std::vector<std::pair<double, double>> out;
    for (size_t i = 0; i < m.rowTimes(r).size(); ++i) out.emplace_back(m.rowTimes(r)[i], m.rowValues(r)[i]);
    return out;
}

// Runs f and returns the text of the KRVError it throws. If nothing is thrown, the test is marked
// as failed and the result is empty; exceptions of other types pass through.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const krv_2_99_94::KRVError& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected an error";
    return {};
}

class MBPFTest : public krvtest::ParamFileTest {
protected:
    void SetUp() override {
        krvtest::ParamFileTest::SetUp();
        // The call returns the opener it replaces, which is kept for TearDown. The lambda reads
        // the fixture's members at each opening, so a test may change failAt or frames between two
        // init calls.
        previous = set_bpf_reader_opener([this](const std::string& name) {
            BPFReaderOpening opening;
            if (name == "f.sdif") opening.reader = std::make_unique<FakeReader>(frames, &log, failAt);
            else opening.error = openError;
            return opening;
        });
    }
    void TearDown() override {
        // The installed lambda holds this, so it has to be removed before the fixture is
        // destroyed.
        set_bpf_reader_opener(previous);
        krvtest::ParamFileTest::TearDown();
    }

    std::vector<BPFFrameInfo> frames;
    // No frame index reaches SIZE_MAX, so by default no read fails.
    size_t failAt = SIZE_MAX;
    std::string openError;
    ReaderLog log;
    BPFReaderOpener previous;
};

TEST_F(MBPFTest, NumbersAndTextFiles) {
    MBPF m;
    EXPECT_TRUE(m.isEmpty());
    m.init("440");
    ASSERT_EQ(m.rowCount(), 1u);
    // A plain number becomes a single point at time 0.
    EXPECT_EQ(row(m, 0), (std::vector<std::pair<double, double>>{{0, 440}}));

    write("f0.txt", "0 100\n0.5 200\n");
    MBPF text;
    text.init("f0.txt");
    ASSERT_EQ(text.rowCount(), 1u);
    EXPECT_EQ(text.getValue(0, 0.25), 150);
}

TEST_F(MBPFTest, SourcesWithoutPoints) {
    MBPF m;
    EXPECT_EQ(fatalText([&] { m.init("nothere"); }), catalogueText("util:bpopenerror", (dir + "/nothere").c_str()));
    write("c.txt", "# comment\n\n");
    EXPECT_EQ(fatalText([&] { m.init("c.txt"); }), errorText("brkpf:fileempty"));
    write("bad.txt", "0 1\n2 2\n1 3\n");
    // The times run 0, 2, 1; the message names the pair that breaks the order, 2 and then 1.
    EXPECT_EQ(fatalText([&] { m.init("bad.txt"); }), catalogueText("general:badtimeorder2", "bad.txt", 2.0, 1.0));

    // The SDIF layer's complaint is shown before the failure.
    openError = "not an SDIF file";
    testing::internal::CaptureStderr();
    EXPECT_EQ(fatalText([&] { m.init("c.txt"); }), errorText("brkpf:fileempty"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "not an SDIF file\n");
    // An SDIF file without frames is empty as well.
    EXPECT_EQ(fatalText([&] { m.init("f.sdif"); }), errorText("brkpf:fileempty"));
}

TEST_F(MBPFTest, SavedErrorIsNotPrintedWhenQuiet) {
    // The threadsafe style starts the test program afresh for the child, and set_quiet runs only
    // in that child, so later tests are not silenced.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write("c.txt", "# comment\n");
    openError = "not an SDIF file";
    EXPECT_EXIT(
        {
            set_quiet();
            MBPF m;
            try {
                m.init("c.txt");
            } catch (const krv_2_99_94::KernelExit&) {
                // Exit code 0 is reached only through KernelExit; an init that returns normally
                // ends with 1. The pattern then demands an empty stderr.
                std::exit(0);
            }
            std::exit(1);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(MBPFTest, ZeroMode) {
    // In zero mode an interval with a zero at one end is not interpolated: the other end's value
    // holds only close to its own point. From 100 at 0 to 0 at 1, time 0.05 still gives 100 but
    // 0.2 gives 0; without the mode, the middle of a 0 to 100 interval gives 50.
    struct Case {
        const char* content;
        bool zeroMode;
        double t, value;
    } cases[] = {
        {"0 100\n1 0\n", true, 0.05, 100}, {"0 100\n1 0\n", true, 0.2, 0},   {"0 0\n1 100\n", true, 0.5, 0},
        {"0 0\n1 100\n", true, 0.95, 100}, {"0 0\n1 100\n", false, 0.5, 50}, {"0 0\n1 0\n", true, 0.95, 0},
    };
    for (const Case& c : cases) {
        write("z.txt", c.content);
        MBPF m;
        m.zeroMode = c.zeroMode;
        m.init("z.txt");
        EXPECT_EQ(m.getValue(0, c.t), c.value) << c.content << " at " << c.t;
    }
}

TEST_F(MBPFTest, LookupByBisection) {
    std::string content;
    // Points lie 0.01 apart with value 100 * t, so 5.555 falls halfway between 555 and 556. Times
    // outside the ramp get the value of the nearest end, 0 or 1000.
    for (int i = 0; i <= 1000; ++i) content += std::to_string(i / 100.0) + " " + std::to_string(i) + "\n";
    write("ramp.txt", content);
    MBPF m;
    m.init("ramp.txt");
    EXPECT_NEAR(m.getValue(0, 5.555), 555.5, 1e-9);
    EXPECT_NEAR(m.getValue(0, 0.015), 1.5, 1e-9);
    EXPECT_EQ(m.getValue(0, -1), 0);
    EXPECT_EQ(m.getValue(0, 11), 1000);
}

TEST_F(MBPFTest, StreamSelection) {
    MBPF one;
    one.init("440");
    // Selecting stream 3 on a single row makes the ids 0 to 3 valid, all leading to that row. Id 4
    // was not selected and fails, as does row 1, since getValue takes a row number and not an id.
    one.selectStream(3);
    for (int index = 0; index <= 3; ++index) EXPECT_EQ(one.getValueById(index, 0), 440) << index;
    EXPECT_NE(errorOf([&] { one.getValueById(4, 0); }), "");
    EXPECT_NE(errorOf([&] { one.getMaxInRange(4, 0, 1); }), "");
    EXPECT_NE(errorOf([&] { one.getValue(1, 0); }), "");

    frames = {frame(0, 1, 100), frame(0, 2, 200), frame(0.01, 1, 110), frame(0.01, 2, 210)};
    MBPF two;
    two.init("f.sdif");
    // The file has streams 1 and 2 but no 0, so id 0 falls back to the first row and shares the
    // value 100 with id 1.
    for (int channel = 0; channel < 3; ++channel) two.selectStream(channel);
    EXPECT_EQ(two.getValueById(0, 0), 100);
    EXPECT_EQ(two.getValueById(1, 0), 100);
    EXPECT_EQ(two.getValueById(2, 0), 200);

    MBPF none;
    EXPECT_NE(errorOf([&] { none.getValueById(0, 0); }), "");
    none.selectStream(0);
    EXPECT_NE(errorOf([&] { none.getValueById(0, 0); }), "");
    // The added row has no points, so the function still counts as empty: a lookup throws, while
    // the maximum over a range is 0.
    none.addStream(0);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(errorOf([&] { none.getValue(0, 0); }), "Korvane::InternalError::MBPF::getValue::called for an empty row\n");
    EXPECT_EQ(none.getMaxInRange(0, 0, 1), 0);
}

TEST_F(MBPFTest, MaxInRange) {
    // The expected maximum comes from the nearest points strictly outside the interval. In the
    // first case these are (0, 100) and (3, 200); their line gives 133.3 at 1 and 166.7 at 2, so
    // 166.7 is the result. If one of the two values is zero, the other is taken as it is, as with
    // 0 and 200 giving 200.
    struct Case {
        const char* content;
        double start, end, max;
    } cases[] = {
        {"0 100\n1 0\n2 0\n3 200\n", 1, 2, 100 + 100 * 2.0 / 3},
        {"0 200\n1 0\n2 0\n3 100\n", 1, 2, 200 - 100 * 1.0 / 3},
        {"0 0\n1 0\n3 200\n", 1, 2, 200},
        {"0 100\n1 0\n", 0.5, 0.7, 100},
        {"0 0\n1 0\n", 0.5, 0.7, 0},
        {"0 100\n1.5 500\n3 200\n", 1, 2, 100 + 100 * 2.0 / 3},  // points inside do not count
    };
    for (const Case& c : cases) {
        write("m.txt", c.content);
        MBPF m;
        m.init("m.txt");
        m.selectStream(0);
        EXPECT_NEAR(m.getMaxInRange(0, c.start, c.end), c.max, 1e-9) << c.content;
    }
}

TEST_F(MBPFTest, DiscoveryReadsOneFrameOfEachStream) {
    frames = {frame(0, 1, 100), frame(0, 2, 200), frame(0.01, 1, 110), frame(0.01, 2, 210)};
    MBPF m;
    m.init("f.sdif");
    ASSERT_EQ(m.rowCount(), 2u);
    using Row = std::vector<std::pair<double, double>>;
    EXPECT_EQ(row(m, 0), (Row{{0, 100}, {0.01, 110}}));  // the frame that ends discovery keeps its point
    EXPECT_EQ(row(m, 1), (Row{{0, 200}}));
    // Frames one and two introduce streams 1 and 2; the third repeats stream 1, which ends
    // discovery. Only then are the selections sent, once each.
    EXPECT_EQ(log.served, 3u);
    ASSERT_EQ(log.streams.size(), 1u);
    EXPECT_EQ(log.streams[0], (std::set<int>{1, 2}));
    EXPECT_EQ(log.frameTypes, (std::vector<std::set<std::string>>{{"1FQ0"}}));
    EXPECT_EQ(log.matrixTypes, (std::vector<std::set<std::string>>{{"1FQ0"}}));

    // Each call takes in one more frame, here the last one for stream 2; at the end it returns
    // false however often it is called.
    EXPECT_TRUE(m.ReadSdifBreakPoint());
    EXPECT_EQ(row(m, 1), (Row{{0, 200}, {0.01, 210}}));
    EXPECT_FALSE(m.ReadSdifBreakPoint());
    EXPECT_FALSE(m.ReadSdifBreakPoint());
}

TEST_F(MBPFTest, ReadsOnlyAsFarAsLookupsReach) {
    for (int i = 0; i <= 100; ++i) frames.push_back(frame(i / 100.0, 0, 1000 + i));
    MBPF m;
    m.init("f.sdif");
    EXPECT_EQ(log.served, 2u);
    EXPECT_EQ(m.getValue(0, 0.5), 1050);
    // Reading stops once a point reaches the requested time: frames 0 to 50 cover 0.5, which makes
    // 51. The earlier time 0.25 needs no reading, and time 5 uses up the file and holds its last
    // value.
    EXPECT_EQ(log.served, 51u);
    EXPECT_EQ(m.getValue(0, 0.25), 1025);
    EXPECT_EQ(log.served, 51u);
    EXPECT_EQ(m.getValue(0, 5), 1100);
    EXPECT_EQ(log.served, 101u);
}

TEST_F(MBPFTest, MaxInRangeReadsPastTheInterval) {
    // A curve that is not a line: points inside the interval would change the estimate.
    auto f0 = [](double t) { return 100 + 1000 * t * t; };
    for (int i = 0; i <= 100; ++i) frames.push_back(frame(i / 100.0, 0, f0(i / 100.0)));
    MBPF m;
    m.init("f.sdif");
    m.selectStream(0);
    // The neighbours of the interval 0.5 to 0.7 are 0.49 and 0.71, with values 340.1 and 604.1.
    // Their line gives 592.1 at 0.7, where the curve itself has 590. Reaching 0.71 takes frames 0
    // to 71, hence 72.
    double tL = 0.49, tR = 0.71;
    double expected = f0(tL) + (f0(tR) - f0(tL)) * (0.7 - tL) / (tR - tL);
    EXPECT_NEAR(m.getMaxInRange(0, 0.5, 0.7), expected, 1e-9);
    EXPECT_EQ(log.served, 72u);
}

TEST_F(MBPFTest, NotANumber) {
    // The NaN sits in the third frame because init reads only two here; it is met by the lookup.
    // As the very first frame, below, it makes init itself throw.
    frames = {frame(0, 0, 100), frame(0.01, 0, 110), frame(0.02, 0, NAN)};
    MBPF strict;
    strict.init("f.sdif");
    EXPECT_EQ(errorOf([&] { strict.getValue(0, 1); }), "Korvane::ParameterFileErrorreadSdifBreakPoint::bpf value is nan");

    MBPF lenient;
    lenient.nanAsZero = true;
    lenient.init("f.sdif");
    EXPECT_EQ(lenient.getValue(0, 1), 0);

    frames = {frame(0, 0, NAN)};
    MBPF first;
    EXPECT_THROW(first.init("f.sdif"), ParameterFileError);
}

TEST_F(MBPFTest, UnselectedStreams) {
    // Discovery ends at the second frame knowing only stream 1. The fake reader ignores the
    // selection sent to it, so stream 3 still arrives and has to be refused by MBPF.
    frames = {frame(0, 1, 100), frame(0.01, 1, 110), frame(0.02, 3, 300)};
    MBPF m;
    m.init("f.sdif");
    EXPECT_EQ(errorOf([&] { m.getValue(0, 1); }),
              "Korvane::InternalError::MBPF::ReadSdifBreakPoint::found unselected streamid 3 in parameterfile \n");
}

TEST_F(MBPFTest, Matrices) {
    BPFMatrixInfo empty{"1FQ0", 0, 1, 0}, usable{"XFQ0", 1, 2, 7}, second{"YFQ0", 2, 1, 9};
    // Frames with only an empty matrix give no point, so the row starts at 0.01. There XFQ0 is the
    // first matrix with data and is selected, and YFQ0 causes the warning. The frame at 0.03
    // repeats the stream and ends discovery.
    frames = {frame(0, 0, 0, {empty}), frame(0.01, 0, 0, {empty, usable, second}), frame(0.02, 0, 0, {empty}),
              frame(0.03, 0, 0, {usable}), frame(0.04, 0, 5)};
    MBPF m;
    testing::internal::CaptureStderr();
    m.init("f.sdif");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bpf_SdifReadBreakPoint::warning more than a single matrix selected in SDIF Frames, we'll select XFQ0 \n");
    EXPECT_EQ(log.matrixTypes, (std::vector<std::set<std::string>>{{"XFQ0"}}));
    using Row = std::vector<std::pair<double, double>>;
    EXPECT_EQ(row(m, 0), (Row{{0.01, 7}, {0.03, 7}}));
    EXPECT_EQ(m.getValue(0, 1), 5);
    EXPECT_EQ(row(m, 0), (Row{{0.01, 7}, {0.03, 7}, {0.04, 5}}));
}

// A read that fails after some points ends the run with the reader's text, in discovery as in
// the reading on demand; one that fails before any point leaves an empty function, and the name
// of an SDIF file is not read again as a text file.
TEST_F(MBPFTest, ReadFailureEndsTheRun) {
    frames = {frame(0, 0, 100), frame(0.01, 1, 200), frame(0.02, 0, 300), frame(0.03, 1, 400)};
    const std::string expected = catalogueText("brkpf:sdifdamaged", "f.sdif", "broken frame");
    // Two streams are read and the third read fails before any stream repeats, so the error falls
    // into init. With 3, the third frame ends discovery and the error waits for the lookup.
    failAt = 2;
    MBPF discovery;
    EXPECT_EQ(fatalText([&] { discovery.init("f.sdif"); }), expected);

    failAt = 3;
    MBPF later;
    later.init("f.sdif");
    EXPECT_EQ(fatalText([&] { later.getValue(0, 1); }), expected);

    failAt = 0;
    // A valid text file of the same name lies ready, so falling back to text would give 42 instead
    // of the error.
    write("f.sdif", "0 42\n");
    MBPF none;
    EXPECT_EQ(fatalText([&] { none.init("f.sdif"); }), errorText("brkpf:fileempty"));
}

}  // namespace
