// MBPF on real SDIF files, read through the SDIF frame reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"
#include "driver/krv.h"
#include "paramfile_fixture.h"
#include "runtime/settings/bpf_sdif_reader.h"
#include "runtime/settings/brkpoint.h"

namespace {

using krvtest::catalogueText;
using krvtest::errorText;
using krvtest::fatalText;
using sdiflayer::f0_frame;
using sdiflayer::FrameSpec;
using Row = std::vector<std::pair<double, double>>;

// Pairs the times and values of row r, counted from 0, so that a whole row can be compared at
// once. Both lists must have the same length.
Row row(const MBPF& m, int r) {
    Row out;
    for (size_t i = 0; i < m.rowTimes(r).size(); ++i) out.emplace_back(m.rowTimes(r)[i], m.rowValues(r)[i]);
    return out;
}

class MBPFSdifTest : public krvtest::ParamFileTest {
protected:
    // The override hides the base SetUp, so it has to be called here; the SDIF library must be set
    // up before a test writes or reads a file.
    void SetUp() override {
        krvtest::ParamFileTest::SetUp();
        sdif_library_setup();
    }
    std::string sdifFile(const std::string& name, const std::vector<FrameSpec>& frames) {
        const std::string path = dir + "/" + name;
        sdiflayer::write_file(path, frames);
        return path;
    }
    // A file cut inside the matrix data of its frame n (1-based) of one-stream 1FQ0 frames.
    std::string cutFile(int n) {
        std::vector<FrameSpec> frames;
        for (int i = 0; i < 4; ++i) frames.push_back(f0_frame(0, i * 0.01, 100 + i));
        const std::string path = sdifFile("cut.sdif", frames);
        // For n = 2 the copy keeps 16 + 48 + 24 + 16 + 4 = 108 bytes: frame 1 whole, then frame 2
        // with both its headers but only 4 of its last 8 bytes.
        const std::string bytes = sdiflayer::file_bytes(path);
        // 16 header bytes, then frames of 24 + 24 bytes; cut 4 bytes into the matrix data
        sdiflayer::write_bytes(path, bytes.substr(0, 16 + (n - 1) * 48 + 24 + 16 + 4));
        return path;
    }
    std::vector<FrameSpec> twoStreams() {
        return {f0_frame(1, 0, 100), f0_frame(2, 0, 200), f0_frame(1, 0.01, 110), f0_frame(2, 0.01, 210)};
    }
};

TEST_F(MBPFSdifTest, DiscoveryAndLaterPoints) {
    const std::string path = sdifFile("f.sdif", twoStreams());
    MBPF m;
    m.init(path.c_str());
    ASSERT_EQ(m.rowCount(), 2u);
    // init reads until a stream comes round again. The third frame belongs to stream 1, so row 0
    // already has two points while row 1 still has one.
    EXPECT_EQ(row(m, 0), (Row{{0, 100}, {0.01, 110}}));
    EXPECT_EQ(row(m, 1), (Row{{0, 200}}));
    // Each call takes one more frame: the first adds the last point of stream 2, the next finds
    // the end of the file and returns false.
    EXPECT_TRUE(m.ReadSdifBreakPoint());
    EXPECT_EQ(row(m, 1), (Row{{0, 200}, {0.01, 210}}));
    EXPECT_FALSE(m.ReadSdifBreakPoint());
    m.selectStream(1);
    m.selectStream(2);
    EXPECT_EQ(m.streamIdOf(1), 1);
    EXPECT_EQ(m.streamIdOf(2), 2);

    MBPF selected;
    // The suffix picks stream 2 alone. Its points land in row 0, so a row number is not a stream
    // ID.
    selected.init((path + "::#2").c_str());
    ASSERT_EQ(selected.rowCount(), 1u);
    EXPECT_EQ(row(selected, 0), (Row{{0, 200}, {0.01, 210}}));
}

TEST_F(MBPFSdifTest, ReadsOnlyAsFarAsLookupsReach) {
    std::vector<FrameSpec> frames;
    for (int i = 0; i <= 100; ++i) frames.push_back(f0_frame(0, i / 100.0, 1000 + i));
    const std::string path = sdifFile("lazy.sdif", frames);
    MBPF m;
    m.init(path.c_str());
    // Frame 50 has time 0.5 and value 1050. The file runs on to 1.0, but the last time held in the
    // row shows that reading stopped at the lookup time.
    EXPECT_DOUBLE_EQ(m.getValue(0, 0.5), 1050);
    EXPECT_DOUBLE_EQ(m.rowTimes(0).back(), 0.5);
}

TEST_F(MBPFSdifTest, EmptyFilesAndOtherSources) {
    const std::string empty = sdifFile("empty.sdif", {});
    MBPF m;
    // The file has a valid header and no frames, which is a fatal error and not an empty curve.
    EXPECT_EQ(fatalText([&] { m.init(empty.c_str()); }), errorText("brkpf:fileempty"));

    write("f0.txt", "0 100\n0.5 200\n");
    // Text files and plain numbers go through the same init, and trying them must not leave
    // messages of the SDIF library on stderr.
    testing::internal::CaptureStderr();
    MBPF text;
    text.init("f0.txt");
    // 0.25 is halfway between the points at 0 and 0.5, hence 150. The number 440 below holds at
    // any time asked for.
    EXPECT_EQ(text.getValue(0, 0.25), 150);
    MBPF number;
    number.init("440");
    EXPECT_EQ(number.getValue(0, 3), 440);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("*Sdif*"), std::string::npos);
}

TEST_F(MBPFSdifTest, NotANumber) {
    const std::vector<FrameSpec> frames{f0_frame(0, 0, 100), f0_frame(0, 0.01, 110),
                                        f0_frame(0, 0.02, std::numeric_limits<double>::quiet_NaN())};
    const std::string path = sdifFile("nan.sdif", frames);
    MBPF m;
    m.init(path.c_str());
    try {
        // init gets through because two frames of stream 0 are enough for it; the lookup at time 1
        // has to read on and meets the NaN in the third frame.
        m.getValue(0, 1);
        ADD_FAILURE() << "nothing thrown";
    } catch (const krv_2_99_94::ParameterFileError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("readSdifBreakPoint::"), std::string::npos) << text;
        EXPECT_NE(text.find("bpf value is nan"), std::string::npos) << text;
    }
    MBPF zero;
    // The switch is set before init, so it is in force for every value read. The NaN becomes 0,
    // and time 1 lies after the last point, so that 0 is the result.
    zero.nanAsZero = true;
    zero.init(path.c_str());
    EXPECT_EQ(zero.getValue(0, 1), 0);
}

// A file that breaks after its first points is not used as if it ended there: wherever the
// damage lies, init reports it with the SDIF error.
TEST_F(MBPFSdifTest, DamagedFiles) {
    // With n at 3 or 4 the damage lies beyond the two frames that a sound file needs at this
    // stage, yet init must still find it.
    for (int n : {2, 3, 4}) {
        SCOPED_TRACE(n);
        const std::string path = cutFile(n);
        MBPF m;
        const std::string text = fatalText([&] { m.init(path.c_str()); });
        // Only the first 40 characters are compared, as a prefix, because the expected text is
        // built here without the SDIF error that the real one contains.
        EXPECT_EQ(text.rfind(catalogueText("brkpf:sdifdamaged", path.c_str(), "").substr(0, 40), 0), 0u) << text;
        EXPECT_NE(text.find("*Sdif* Fatal Error 4:"), std::string::npos) << text;
    }
    // Cut inside its first frame: no point, the SDIF error, and no attempt to read it as text.
    const std::string first = cutFile(1);
    MBPF none;
    testing::internal::CaptureStderr();
    // The fatal text is the one for an empty file, so the SDIF error itself has to be looked for
    // on stderr.
    EXPECT_EQ(fatalText([&] { none.init(first.c_str()); }), errorText("brkpf:fileempty"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("*Sdif* Fatal Error 4:"), std::string::npos);
}

TEST_F(MBPFSdifTest, TheOpenerAnswersNotSdifQuietly) {
    write("t.txt", "0 1\n");
    for (const std::string& name : {dir + "/t.txt", dir + "/missing.sdif", std::string("440")}) {
        // No reader together with an empty error means that the name is not SDIF, which leaves the
        // caller free to try other sources. The damaged header further down also gives no reader,
        // but with an error text.
        BPFReaderOpening opening = open_sdif_bpf_reader(name);
        EXPECT_FALSE(opening.reader) << name;
        EXPECT_EQ(opening.error, "") << name;
    }
    // Names of the standard streams do not count as SDIF files, with or without a stream selection
    // behind them.
    for (const char* standard : {"", "-", "stdin", "-::#1", "stdout"}) EXPECT_FALSE(is_sdif_file_name(standard)) << standard;
    EXPECT_TRUE(is_sdif_file_name("f0.sdif::#1"));
    const std::string bad = dir + "/bad.sdif";
    sdiflayer::write_bytes(bad, sdiftest::Bytes().header(8, 4).str());
    BPFReaderOpening opening = open_sdif_bpf_reader(bad);
    EXPECT_FALSE(opening.reader);
    EXPECT_NE(opening.error.find("*Sdif* Error 18:"), std::string::npos) << opening.error;
}

}  // namespace
