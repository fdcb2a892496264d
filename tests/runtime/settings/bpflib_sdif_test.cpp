// The break-point file library on SDIF files written with the SDIF layer.
#include <gtest/gtest.h>

#include <memory>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"
#include "driver/krv.h"
#include "runtime/settings/bpflib.h"
#include "runtime/settings/paramhandler.h"

namespace {

using sdiflayer::f0_frame;
using sdiflayer::FrameSpec;
using Points = std::vector<std::pair<float, float>>;

// Lets a unique_ptr release the curve through bpf_free, also when a failed ASSERT leaves the test
// early.
struct CurveDeleter {
    void operator()(bpf_curve* c) const { bpf_free(c); }
};
using CurvePtr = std::unique_ptr<bpf_curve, CurveDeleter>;

Points points(const bpf_curve* c) {
    Points out;
    for (int i = 0; i < bpf_size(c); ++i) out.emplace_back(bpf_times(c)[i], bpf_values(c)[i]);
    return out;
}

class BpfSdifTest : public ::testing::Test {
protected:
    void SetUp() override { sdif_library_setup(); }
    std::string file(const std::string& name, const std::vector<FrameSpec>& frames) {
        const std::string path = mDir.path(name);
        // The callback declares a matrix type and a frame type of the test's own, so that files
        // can hold frames other than the 1FQ0 ones.
        sdiflayer::write_file(path, frames, [](Pelmar::SDIFEntity& e) {
            e.AddMatrixType("XGRD", "a");
            e.AddFrameType("XGLO", "XGRD g");
        });
        return path;
    }
    // Two interleaved streams with IDs 0 and 1; their values lie 100 apart, so a point taken from
    // the wrong stream shows at once.
    std::vector<FrameSpec> streams0101() {
        return {f0_frame(0, 0, 100), f0_frame(1, 0, 200), f0_frame(0, 0.01, 110), f0_frame(1, 0.01, 210)};
    }
    sdiflayer::TempDir mDir;
};

TEST_F(BpfSdifTest, DetectsTheKindOfSdifFile) {
    struct Case {
        std::string path;
        int result, format;
    };
    const std::string f0 = file("f0.sdif", streams0101());
    const std::string generic = file("glo.sdif", {{"XGLO", 0, 0.0, {{"XGRD", 1, 1, {1}}}}});
    const std::string cut = mDir.path("cut.sdif");
    const std::string whole = sdiflayer::file_bytes(f0);
    // The copy keeps 46 bytes: enough to begin like an SDIF file, too few for one complete 48-byte
    // 1FQ0 frame.
    sdiflayer::write_bytes(cut, whole.substr(0, 16 + 30));
    // 1FQ0 frames are reported as format 0 and other frame types as 1. The cut file gives result 0
    // together with format 6.
    const Case cases[] = {{f0, 1, 0}, {generic, 1, 1}, {cut, 0, 6}};
    for (const Case& c : cases) {
        // The start value is none of the expected formats, so a call that fails to store one is
        // noticed.
        int format = -1;
        // Detection only probes the file, so it must print nothing on either stream, even for the
        // damaged one.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(bpf_detect_format(c.path.c_str(), &format), c.result) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(format, c.format) << c.path;
    }
}

TEST_F(BpfSdifTest, ReadsOneStream) {
    const std::string path = file("f0.sdif", streams0101());
    struct Case {
        int stream;
        Points expected;
    };
    // A stream of -1 selects none by ID and here yields the points of stream 0, the first in the
    // file. Stream 5 does not occur, and the result is then a curve without points, not a null
    // pointer.
    const Case cases[] = {{-1, {{0, 100}, {0.01f, 110}}}, {1, {{0, 200}, {0.01f, 210}}}, {5, {}}};
    for (const Case& c : cases) {
        int format = -1;
        CurvePtr curve(bpf_read_file(path.c_str(), &format, c.stream));
        ASSERT_TRUE(curve);
        EXPECT_EQ(format, 0);
        EXPECT_EQ(points(curve.get()), c.expected) << c.stream;
    }
}

TEST_F(BpfSdifTest, MatricesOfAFrame) {
    const std::string two = file("two.sdif", {{"1FQ0", 0, 0.0, {{"1FQ0", 1, 1, {100}}, {"1FQ0", 1, 1, {300}}}},
                                              {"1FQ0", 0, 0.5, {{"1FQ0", 1, 1, {110}}, {"1FQ0", 1, 1, {310}}}}});
    testing::internal::CaptureStderr();
    CurvePtr curve(bpf_read_file(two.c_str(), nullptr, -1));
    const std::string warned = testing::internal::GetCapturedStderr();
    const std::string line =
        "bpf_SdifReadBreakPoint::warning more than a single matrix selected in SDIF Frames, we'll select 1FQ0 \n";
    // The warning comes once per frame, so two frames give the line twice. The first matrix of
    // each frame wins: 100 and 110 are kept, 300 and 310 dropped.
    EXPECT_EQ(warned, line + line);
    EXPECT_EQ(points(curve.get()), (Points{{0, 100}, {0.5f, 110}}));

    // The matrix in the first frame has no rows and so gives no point; reading must carry on to
    // the frame at 0.5.
    const std::string rows = file("rows.sdif", {{"1FQ0", 0, 0.0, {{"1FQ0", 0, 1, {}}}}, f0_frame(0, 0.5, 7)});
    CurvePtr some(bpf_read_file(rows.c_str(), nullptr, -1));
    EXPECT_EQ(points(some.get()), (Points{{0.5f, 7}}));
}

TEST_F(BpfSdifTest, SelectionsOfTheF0Kind) {
    const std::string path = file("pic.sdif", {{"1FQ0", 0, 0.0, {{"1PIC", 1, 4, {440, 1, 0, 0}}}}});
    const std::string name = path + "::/1PIC";
    testing::internal::CaptureStderr();
    // The F0 format accepts no matrix selection other than 1FQ0, so the open fails with a message.
    // The same name opens below under the generic format.
    EXPECT_EQ(bpf_open(name.c_str(), BPF_MODE_READ, BPF_FORMAT_SDIF_F0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bpflib error in SDIF selection for matrix signature of file " + name + ":\ncan only be 1FQ0!\n");
    void* handle = bpf_open(name.c_str(), BPF_MODE_READ, BPF_FORMAT_SDIF_GENERIC);
    ASSERT_NE(handle, nullptr);
    CurvePtr curve(bpf_new(1));
    // Output of this read on stdout is collected and dropped; the test makes no claim about it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(bpf_read(handle, curve.get(), BPF_FORMAT_SDIF_GENERIC, -1), 1);
    testing::internal::GetCapturedStdout();
    // The single row has four columns, and the value of the point comes from the first, 440.
    EXPECT_EQ(points(curve.get()), (Points{{0, 440}}));
    // The handle is a bare void pointer, so the close must be given the same format as the open.
    bpf_close(handle, BPF_FORMAT_SDIF_GENERIC);
}

// The tables of a written file: (stream ID, entries) in file order.
std::vector<std::pair<int, Pelmar::SDIFNameValueTable::Map>> tables(const std::string& path) {
    Pelmar::SDIFEntity e;
    // An ASSERT cannot be used in a function that returns a value, so a failed open is only
    // recorded and the loop runs over whatever tables there are.
    EXPECT_EQ(e.OpenRead(path), 1);
    std::vector<std::pair<int, Pelmar::SDIFNameValueTable::Map>> out;
    for (int i = 0; i < e.GetNbNVT(); ++i) out.emplace_back(e.GetNVT(i).GetStreamID(), e.GetNVT(i).Entries());
    return out;
}

TEST_F(BpfSdifTest, WritingTablesOfTheKinds) {
    const std::string path = mDir.path("w.sdif");
    void* handle = bpf_open(path.c_str(), BPF_MODE_WRITE, BPF_FORMAT_SDIF_F0, nullptr);
    ASSERT_NE(handle, nullptr);
    // The file is closed before its tables are read back, so that everything has been written out.
    bpf_close(handle, BPF_FORMAT_SDIF_F0);
    auto t = tables(path);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].first, -3);
    EXPECT_EQ(t[0].second.at("TableName"), "FundamentalFrequency");
    EXPECT_EQ(t[0].second.at("WrittenBy"), "Kestrin Version : 1.0");
    const std::string date = t[0].second.at("Date");
    // The length is that of the text ctime gives, 25 characters with its final newline; here the
    // last one must be a space.
    ASSERT_EQ(date.size(), 25u);
    EXPECT_EQ(date.back(), ' ');

    struct Case {
        int format;
        std::vector<std::string> texts;
        const char* name;
        Pelmar::SDIFNameValueTable::Map user;
        std::string warning;
    };
    // User texts are taken in pairs of name and value. The pair becomes a table of its own; the
    // single text cannot, so it causes the warning, but the file is still opened for writing.
    const Case cases[] = {
        {1, {"a", "b"}, "GenericBreakPointFunction", {{"a", "b"}}, ""},
        {2, {"a"}, "", {},
         "bpf_SdifOpenWrite: warning adding user supplied NVTs failed.\nThe list of strings contains 1 elements.\n"
         "It should have an even number of entries "},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        bpf_sdif_file* written = bpf_SdifOpenWrite(path.c_str(), c.format, &c.texts);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        ASSERT_NE(written, nullptr);
        bpf_SdifClose(written);
        t = tables(path);
        // Format 2 is expected to have a TableName that is empty, so a missing entry needs a
        // different mark to be told apart from it.
        std::string name = "<none>";
        ASSERT_FALSE(t.empty());
        if (t[0].second.count("TableName")) name = t[0].second.at("TableName");
        EXPECT_EQ(name, c.name) << c.format;
        // an empty table is not written
        const Pelmar::SDIFNameValueTable::Map user = t.size() > 1 ? t[1].second : Pelmar::SDIFNameValueTable::Map{};
        EXPECT_EQ(user, c.user) << c.format;
    }
}

TEST_F(BpfSdifTest, ParameterHandlerReadsAStream) {
    const std::string path = file("f0.sdif", streams0101());
    ParameterHandler handler;
    norvix::Vector<double> slots;
    // The fourth argument of 1 is the stream ID, so the handler holds 200 and 210 and not the 100
    // and 110 of stream 0.
    ASSERT_TRUE(handler.initParamStrict(path, slots, 1, 0.0f));
    ASSERT_EQ(handler.size(), 2);
    EXPECT_EQ(handler.values()[0], 200.0f);
    EXPECT_EQ(handler.values()[1], 210.0f);
    // 0.005 is halfway between the two points, which gives 205. The tolerance allows for times and
    // values held as floats.
    EXPECT_NEAR(handler.getValue(0.005, slots), 205.0, 1e-3);
}

}  // namespace
