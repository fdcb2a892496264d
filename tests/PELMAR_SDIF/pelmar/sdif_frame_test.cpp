/*
 * Checks frames in memory first: their defaults, the list of matrices they hold and the look-ups
 * by index and signature. The file tests then write frames, check the byte counts and read frames
 * back through an SDIFEntity, with matrix selections and with a frame cut short. The last test
 * covers the matrix signature slots of SDIFLocation, which need no file.
 */
#include <gtest/gtest.h>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"

namespace {

using Pelmar::SDIFFrame;
using Pelmar::SDIFLocation;
using Pelmar::SDIFMatrix;
using namespace sdiflayer;

// Runs the call and returns the exception's text, so a test can compare the message in one line.
// If nothing is thrown, the fallback text makes that comparison fail; an exception of another type
// passes through and fails the test.
template <class F>
std::string notAvailable(F call) {
    try {
        call();
    } catch (const Pelmar::SDIFMatrixNotAvailable& e) {
        EXPECT_EQ(e.GetErrorTag(), 29);
        return e.what();
    }
    return "nothing thrown";
}

TEST(SdifFrame, NewFrameIsEmpty) {
    SDIFFrame f;
    EXPECT_EQ(f.GetNbMatrix(), 0u);
    EXPECT_EQ(f.GetTime(), -1.0);
    EXPECT_EQ(f.GetSignature(), 0u);
    EXPECT_EQ(f.GetStreamID(), 0);
    EXPECT_EQ(notAvailable([&] { f.GetMatrix(0u); }), "GetMatrix(unsigned int):: Matrix index 0 out of range! ");
    const SDIFFrame& c = f;
    // The const reference selects the const overload. rfind with position 0 matches only at the
    // start, so this checks the prefix and not the index after it.
    EXPECT_EQ(notAvailable([&] { c.GetMatrix(3u); }).rfind("GetMatrix(unsigned int) const:: Matrix index ", 0), 0u);
}

TEST(SdifFrame, HeaderAndMatrixList) {
    SDIFFrame f;
    SDIFMatrix m("1GB0", 1, 1, 4);
    f.AddMatrix(m);
    f.SetHeader("1FQ0", 1, 0.5);
    EXPECT_EQ(f.GetNbMatrix(), 1u);
    EXPECT_EQ(f.AddMatrix(m), 2u);
    m.Set(0, 0, 9.0f);
    // The frame holds a copy, so the 9 set in m afterwards does not reach it.
    EXPECT_EQ(f.GetMatrix(1u).Get<float>(0, 0), 0.0f);

    SDIFFrame one;
    SDIFMatrix kept("1GB2", 2, 2, 8);
    one.AddMatrix(kept);
    // Growing keeps the matrix already there and adds default ones, which have signature 0 but
    // still one readable cell holding zero.
    one.Resize(3);
    EXPECT_EQ(one.GetNbMatrix(), 3u);
    EXPECT_EQ(one.GetMatrix(0u).GetStringSignature(), "1GB2");
    for (unsigned i = 1; i < 3; ++i) {
        EXPECT_EQ(one.GetMatrix(i).GetSignature(), 0u);
        EXPECT_EQ(one.GetMatrix(i).GetDataType(), 4);
        EXPECT_EQ(one.GetMatrix(i).RowCount(), 1);
        EXPECT_EQ(one.GetMatrix(i).Get<float>(0, 0), 0.0f);
    }
    one.Resize(0);
    EXPECT_EQ(one.GetNbMatrix(), 0u);
    EXPECT_THROW(one.GetMatrix(0u), Pelmar::SDIFMatrixNotAvailable);
}

TEST(SdifFrame, LookUpsBySignature) {
    SDIFFrame f;
    SDIFMatrix a("1GB0", 1, 1, 4), b("1GB0", 2, 1, 4);
    f.AddMatrix(a);
    f.AddMatrix(b);
    // Both matrices carry 1GB0; one row instead of two shows that the first one added is found.
    EXPECT_EQ(f.GetMatrixWithSig(sdif::SdifSignatureFromString("1GB0")).RowCount(), 1);
    EXPECT_EQ(f.GetMatrix(std::string("1GB0xyz")).RowCount(), 1);
    EXPECT_TRUE(f.MatrixExists("1GB0"));
    EXPECT_FALSE(f.MatrixExists("1FQ0"));
    EXPECT_EQ(notAvailable([&] { f.GetMatrix(std::string("1FQ0")); }),
              "GetMatrix(const std::string) :: Matrix signature 1FQ0 not contained in Frame !");
    EXPECT_EQ(notAvailable([&] { f.GetMatrixWithSig(sdif::SdifSignatureFromString("1FQ0")); }),
              "GetMatrixWithSig(const SdifSignature sig) :: Matrix signature 1FQ0 not contained in Frame !");
    const SDIFFrame& c = f;
    EXPECT_EQ(notAvailable([&] { c.GetMatrix(std::string("1FQ0")); }).rfind("GetMatrix(const std::string) const::", 0),
              0u);
}

class SdifFrameFile : public LayerTest {};

TEST_F(SdifFrameFile, WriteChecksTheSize) {
    struct Case {
        std::vector<MatrixSpec> matrices;
        std::uint32_t size;
        int written;
    };
    // The stored size leaves out the first 8 bytes, the signature and the size itself. The rest of
    // the frame header takes 16, and the matrix 16 of header, 12 of data and 4 of padding: 16 + 32
    // = 48, so 56 bytes are written.
    const Case cases[] = {{{{"1FQ0", 3, 1, {1, 2, 3}}}, 48, 56}, {{}, 16, 24}};
    for (const Case& c : cases) {
        ScratchFile file;
        SDIFFrame f = make_frame({"1FQ0", 0, 0.0, c.matrices});
        EXPECT_EQ(f.Write(file.get()), c.written);
        const std::string bytes = file.contents();
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(c.written));
        EXPECT_EQ(bytes.substr(4, 4), sdiftest::Bytes().u32(c.size).str());
    }
}

TEST_F(SdifFrameFile, SequentialReadUnderAMatrixSelection) {
    const std::string path = mDir.path("gb.sdif");
    const FrameSpec three{"1GB0", 0, 0.0, {{"1GB0", 3, 1, {1, 2, 3}}, {"1GB1", 3, 1, {4, 5, 6}}, {"1GB2", 3, 1, {7, 8, 9}}}};
    FrameSpec next = three;
    next.time = 1.0;
    write_file(path, {three, next}, declare_test_types);

    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path + "::/1GB0,1GB2"), 1);
    SDIFFrame f;
    // Each matrix takes 16 + 12 + 4 = 32 bytes, so the two selected ones give 64. The other 4 are
    // counted even when no matrix is selected, as the second entity below shows.
    EXPECT_EQ(e.ReadNextFrame(f), 68);
    ASSERT_EQ(f.GetNbMatrix(), 2u);
    EXPECT_EQ(f.GetMatrix(0u).GetStringSignature(), "1GB0");
    // The deselected 1GB1 leaves no gap, so 1GB2 moves up to index 1.
    EXPECT_EQ(f.GetMatrix(1u).GetStringSignature(), "1GB2");
    EXPECT_EQ(f.GetMatrix(1u).Get<float>(2, 0), 9.0f);

    Pelmar::SDIFEntity none;
    ASSERT_EQ(none.OpenRead(path + "::/1FQ0"), 1);
    EXPECT_EQ(none.ReadNextFrame(f), 4);
    EXPECT_EQ(f.GetNbMatrix(), 0u);
    EXPECT_EQ(f.GetSignature(), sdif::SdifSignatureFromString("1GB0"));
    EXPECT_EQ(none.ReadNextFrame(f), 0);
    EXPECT_FALSE(none.IsOpen());
}

TEST_F(SdifFrameFile, AFrameCutShortThrowsEof) {
    const std::string path = mDir.path("cut.sdif");
    write_file(path, {{"1FQ0", 0, 0.0, {{"1FQ0", 1, 1, {100}}, {"1FQ0", 1, 1, {200}}}}});
    // A matrix with one 4-byte cell takes 16 bytes of header, 4 of data and 4 of padding, so
    // dropping 24 bytes removes exactly the last one. Opening still succeeds; only reading the
    // frame fails.
    std::string bytes = file_bytes(path);
    // the frame keeps its count of 2 but loses its second matrix
    write_bytes(path, bytes.substr(0, bytes.size() - 24));
    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path), 1);
    SDIFFrame f;
    EXPECT_THROW(e.ReadNextFrame(f), Pelmar::SDIFEof);
}

TEST(SdifLocation, MatrixSignatures) {
    const sdif::SdifSignature a = sdif::SdifSignatureFromString("1GB0"), d = sdif::SdifSignatureFromString("1GB3");
    SDIFLocation five(0, 0, 0.0, a, 5);
    testing::internal::CaptureStderr();
    // Five slots have the indexes 0 to 4, so 5 is reported on stderr and nothing is stored.
    five.SetMSignature(5, a);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " SDIFLocation:: SetMSignature ind out of bounds 5\n");
    EXPECT_FALSE(five.MatrixExists(a));
    five.SetMSignature(4, a);
    EXPECT_EQ(five.GetMSignature(4), a);
    EXPECT_TRUE(five.MatrixExists(a));

    SDIFLocation four(0, 0, 0.0, a, 4);
    four.SetMSignature(3, d);
    EXPECT_TRUE(four.MatrixExists("1GB3"));
    SDIFLocation one(0, 0, 0.0, a, 1);
    one.SetMSignature(0, a);
    EXPECT_TRUE(one.MatrixExists(a));
    EXPECT_FALSE(one.MatrixExists(sdif::SdifSignature(0)));
}

}  // namespace
