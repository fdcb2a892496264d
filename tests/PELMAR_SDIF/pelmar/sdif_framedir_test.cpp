/*
 * Checks the frame directory of an SDIFEntity, the record of frame locations that lets iterators
 * move both ways through a file. The directory has to be enabled before the first frame is read;
 * after that, sequential reads and iterator steps both add to it as they reach new frames. The
 * tests follow its size to tell apart frames that are never recorded, frames recorded but passed
 * over, and frames read again.
 */
#include <gtest/gtest.h>

#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"
#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"

namespace {

using Pelmar::SDIFEntity;
using Pelmar::SDIFFrame;
using namespace sdiflayer;

class SdifFrameDirTest : public LayerTest {
protected:
    // Frames 1GB0, 1GB1, 1GB0, ... of one 1GB0 matrix on streams 0 and 1 alternately, 0.1 s apart;
    // the cell holds the frame's number.
    std::string plainFile(int count) {
        std::vector<FrameSpec> frames;
        for (int i = 0; i < count; ++i)
            frames.push_back({i % 2 ? "1GB1" : "1GB0", i % 2, i * 0.1, {{"1GB0", 1, 1, {double(i)}}}});
        const std::string path = mDir.path("dir.sdif");
        write_file(path, frames, declare_test_types);
        return path;
    }
    static std::string frameDirMessage(const std::function<void()>& call) {
        try {
            call();
        } catch (const Pelmar::FrameDirError& e) {
            EXPECT_EQ(e.GetErrorTag(), 0);
            return e.what();
        }
        return "nothing thrown";
    }
    static double cell(SDIFFrame& f) { return f.GetMatrix(0u).Get<double>(0, 0); }
};

TEST_F(SdifFrameDirTest, EnablingOnlyAtTheStart) {
    const std::string path = plainFile(4);
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path), 1);
    EXPECT_EQ(e.EnableFrameDir(), 1);
    EXPECT_EQ(e.EnableFrameDir(), 1);
    EXPECT_EQ(frameDirMessage([&] { e.ChangeSelection(""); }), "ChangeSelection can not be called after EnableFrameDir");
    EXPECT_EQ(read_all(e).size(), 4u);  // the selection is unchanged

    SDIFEntity late;
    ASSERT_EQ(late.OpenRead(path), 1);
    SDIFFrame f;
    // One read is enough to leave the start, so enabling is refused. The entity stays usable, and
    // Rewind makes enabling possible again.
    late.ReadNextFrame(f);
    EXPECT_EQ(frameDirMessage([&] { late.EnableFrameDir(); }),
              "EnabledFrameDir can only be called at the start of the file");
    EXPECT_FALSE(late.FrameDirEnabled());
    ASSERT_EQ(late.Rewind(), 1);
    EXPECT_EQ(late.EnableFrameDir(), 1);

    SDIFEntity writing;
    ASSERT_EQ(writing.OpenWrite(mDir.path("w.sdif")), 1);
    // For an entity opened for writing the refusal is a return value of 0, not an exception.
    EXPECT_EQ(writing.EnableFrameDir(), 0);

    try {
        SDIFEntity::FRIterator it = writing.end();
        ADD_FAILURE() << "nothing thrown";
    } catch (const Pelmar::SDIFDirError& err) {
        EXPECT_STREQ(err.what(),
                     "Error in SDIFEntity::FRIterator:: !!! Iterator can only be used if frame directoy is enabled !!!");
    }
}

TEST_F(SdifFrameDirTest, RecordsEverySignatureOfAFrame) {
    const std::string path = mDir.path("gb.sdif");
    const FrameSpec three{"1GB0", 0, 0.0, {{"1GB0", 3, 1, {1, 2, 3}}, {"1GB1", 3, 1, {4, 5, 6}}, {"1GB2", 3, 1, {7, 8, 9}}}};
    FrameSpec fq = three;
    fq.time = 1;
    fq.matrices = {{"1GB1", 1, 1, {0}}};  // every matrix deselected below
    write_file(path, {three, fq, three}, declare_test_types);
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path + "::/1GB0,1GB2"), 1);
    ASSERT_EQ(e.EnableFrameDir(), 1);
    SDIFFrame f;
    // Two selected matrices of 32 bytes each; without the directory the same read counts 68.
    EXPECT_EQ(e.ReadNextFrame(f), 64);
    EXPECT_EQ(f.GetNbMatrix(), 2u);
    SDIFEntity::FRIterator it = e.CurrentPos();
    // The selection limits what is read, not what is recorded: the location also lists the
    // deselected 1GB1.
    for (const char* s : {"1GB0", "1GB1", "1GB2"}) EXPECT_TRUE(it.GetLocation().MatrixExists(s)) << s;
    EXPECT_EQ(e.ReadNextFrame(f), 64);  // the frame without selected matrix is passed over
    // The frame passed over has time 1, so 0.0 shows that this is the third frame.
    EXPECT_EQ(f.GetTime(), 0.0);
    EXPECT_EQ(e.FrameDirSize(), 3u);
}

TEST_F(SdifFrameDirTest, StreamSelectionsLimitTheRecord) {
    const std::string path = plainFile(6);
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path + "::#1"), 1);
    ASSERT_EQ(e.EnableFrameDir(), 1);
    EXPECT_EQ(read_all(e).size(), 3u);
    // Streams alternate, so three of the six frames are on stream 1. Unlike a frame that merely
    // has no selected matrix, a frame of another stream is not recorded at all.
    EXPECT_EQ(e.FrameDirSize(), 3u);
    ASSERT_EQ(e.Rewind(), 1);
    EXPECT_EQ(read_all(e).size(), 3u);
    // The second pass finds its frames already recorded and adds no duplicates.
    EXPECT_EQ(e.FrameDirSize(), 3u);
}

TEST_F(SdifFrameDirTest, IteratorWalksBothWays) {
    const std::string path = plainFile(5);
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path), 1);
    ASSERT_EQ(e.EnableFrameDir(), 1);
    SDIFEntity::FRIterator first = e.CurrentPos();
    ++first;  // reads the first frame
    EXPECT_EQ(cell(*first), 0.0);
    EXPECT_EQ(e.FrameDirSize(), 1u);

    SDIFEntity::FRIterator last = e.end();
    --last;  // records the rest of the file
    EXPECT_EQ(e.FrameDirSize(), 5u);
    EXPECT_EQ(cell(*last), 4.0);
    // Exact comparison works here because 4 * 0.1 only changes the exponent of 0.1 and gives the
    // same double as 0.4; 3 * 0.1 would not equal 0.3.
    EXPECT_EQ(last.GetLocation().GetTime(), 0.4);

    SDIFEntity::FRIterator walk = first;
    --walk;
    EXPECT_TRUE(walk == e.end());  // before begin compares equal to the end
    ++walk;
    EXPECT_EQ(cell(*walk), 0.0);
    ++walk;
    EXPECT_EQ(cell(*walk), 1.0);

    SDIFEntity::FRIterator end = e.end();
    EXPECT_EQ(end.GetLocation().GetPosition(), SDIFEntity::kEndPosition);
    EXPECT_EQ(end.GetLocation().GetTime(), -1.0);
    // The end can be asked for its location and even dereferenced: it goes nowhere and yields a
    // frame with no matrices.
    EXPECT_EQ(end.GotoPos(), 0);
    EXPECT_EQ((*end).GetNbMatrix(), 0u);
}

TEST_F(SdifFrameDirTest, DereferenceReadsOnceAndOwnSetsSkip) {
    const std::string path = plainFile(6);
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path), 1);
    ASSERT_EQ(e.EnableFrameDir(), 1);
    read_all(e);
    ASSERT_EQ(e.FrameDirSize(), 6u);

    SDIFEntity::FRIterator it = e.end();
    --it;
    EXPECT_EQ(cell(*it), 5.0);
    // The file position after the first dereference. If the second one read the frame again, the
    // stream would have moved from here and back, and the position alone stays the same in both
    // cases only if it ends where it began.
    const std::int64_t at = sdif::SdifFTell(e.GetFile()->BinaryStream);
    EXPECT_EQ(cell(*it), 5.0);
    EXPECT_EQ(sdif::SdifFTell(e.GetFile()->BinaryStream), at);

    e.IntersectFrameSelection(signatures({"1GB1"}));
    std::vector<double> seen;
    SDIFEntity::FRIterator walk = e.end();
    // Starts at the end and walks back; stepping before the first selected frame compares equal to
    // end() and stops the loop. The 1GB1 frames are the odd ones, hence 5, 3, 1.
    for (--walk; walk != e.end(); --walk) seen.push_back(cell(*walk));
    EXPECT_EQ(seen, (std::vector<double>{5, 3, 1}));
    // The narrowed selection only makes iterators skip; no recorded frame is removed.
    EXPECT_EQ(e.FrameDirSize(), 6u);
    // an own set emptied by an intersection selects nothing
    e.IntersectFrameSelection(signatures({"1GB0"}));
    SDIFEntity::FRIterator none = e.end();
    --none;
    EXPECT_TRUE(none == e.end());
    ASSERT_EQ(e.Rewind(), 0);  // no recorded frame is selected any more
}

}  // namespace
