/*
 * Checks how intersecting, collecting, resetting and replacing selections changes which frames and
 * matrices an SDIFEntity reads. Each test opens the twelve-frame file written by SetUp, in some
 * cases with a selection after "::" in the name, and changes that selection through the entity.
 * Reading uses up the file, so a second full pass needs Rewind first. A SelectionSet that is not
 * in force restricts nothing, while one in force and empty lets nothing through.
 */
#include <gtest/gtest.h>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"

namespace {

using Pelmar::SDIFEntity;
using Pelmar::SelectionSet;
using namespace sdiflayer;

// Frames 1GB0 and 1GB1 on streams 0, 1 and 2, at 0 and 1 s.
class SdifSelectionTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        std::vector<FrameSpec> frames;
        // The nesting fixes the file order as time, then stream, then signature: 2 x 3 x 2 = 12
        // frames. Both kinds of frame carry a 1GB0 matrix, so frame and matrix selections act
        // independently.
        for (double t : {0.0, 1.0})
            for (int stream : {0, 1, 2})
                for (const char* sig : {"1GB0", "1GB1"}) frames.push_back({sig, stream, t, {{"1GB0", 1, 1, {1}}}});
        write_file(mPath, frames, declare_test_types);
    }

    // (frame signature, stream) of every frame left to read.
    std::vector<std::pair<std::string, int>> read(SDIFEntity& e) {
        std::vector<std::pair<std::string, int>> out;
        for (const ReadFrame& f : read_all(e)) out.emplace_back(f.signature, f.stream);
        return out;
    }
    std::set<int> streams(SDIFEntity& e) {
        std::set<int> out;
        for (const ReadFrame& f : read_all(e)) out.insert(f.stream);
        return out;
    }

    std::string mPath = mDir.path("f.sdif");
};

TEST_F(SdifSelectionTest, FrameIntersections) {
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(mPath), 1);
    ASSERT_EQ(e.IntersectFrameSelection(signatures({"1GB1"})), 1);
    SelectionSet collected;
    e.CollectFrameSelection(collected);
    EXPECT_TRUE(collected.InForce());
    EXPECT_EQ(members_as_text(collected), std::vector<std::string>{"1GB1"});
    EXPECT_EQ(e.IntersectFrameSelection(SelectionSet()), 1);  // not in force: nothing changes
    const auto frames = read(e);
    // One frame signature out of two leaves 2 times x 3 streams = 6 frames.
    ASSERT_EQ(frames.size(), 6u);
    for (const auto& f : frames) EXPECT_EQ(f.first, "1GB1");

    SDIFEntity emptied;
    ASSERT_EQ(emptied.OpenRead(mPath), 1);
    emptied.IntersectFrameSelection(signatures({"1GB1"}));
    emptied.IntersectFrameSelection(signatures({"1GB0"}));
    // The set still holds 1GB1 from above, so collecting must replace its content, not add to it.
    emptied.CollectFrameSelection(collected);
    EXPECT_TRUE(collected.InForce());
    EXPECT_TRUE(collected.Empty());
    Pelmar::SDIFFrame f;
    EXPECT_EQ(emptied.ReadNextFrame(f), 0);
    EXPECT_FALSE(emptied.IsOpen());
}

TEST_F(SdifSelectionTest, MatrixIntersectionAndReset) {
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(mPath + "::/1GB0"), 1);
    e.IntersectMatrixSelection(signatures({"1GB1"}));
    Pelmar::SDIFFrame f;
    EXPECT_EQ(e.ReadNextFrame(f), 4);  // the frame comes without matrices
    EXPECT_EQ(f.GetNbMatrix(), 0u);
    // Resetting returns to the 1GB0 selection given in the file name and acts from the next frame
    // on, without a rewind.
    e.ResetMatrixSelection();
    EXPECT_GT(e.ReadNextFrame(f), 4);
    EXPECT_EQ(f.GetNbMatrix(), 1u);
}

TEST_F(SdifSelectionTest, StreamIntersectionsAndReset) {
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(mPath + "::#1,2"), 1);
    ASSERT_EQ(e.IntersectStreamSelection(ids({2, 3})), 1);
    SelectionSet collected;
    e.CollectStreamSelection(collected);
    EXPECT_EQ(std::vector<std::uint32_t>(collected.begin(), collected.end()), std::vector<std::uint32_t>{2});
    EXPECT_EQ(streams(e), std::set<int>{2});
    // The stream selection in the name was 1,2; the intersection with 2,3 left 2, and the reset
    // brings back 1 and 2.
    ASSERT_EQ(e.Rewind(), 1);
    e.ResetStreamSelection();
    EXPECT_EQ(streams(e), (std::set<int>{1, 2}));

    SDIFEntity none;
    ASSERT_EQ(none.OpenRead(mPath), 1);
    ASSERT_EQ(none.IntersectStreamSelection(ids({})), 1);
    none.CollectStreamSelection(collected);
    EXPECT_TRUE(collected.InForce());
    EXPECT_TRUE(collected.Empty());
    EXPECT_TRUE(streams(none).empty());
    // an emptied selection stays empty
    none.Rewind();
    none.IntersectStreamSelection(ids({1}));
    EXPECT_TRUE(streams(none).empty());

    SDIFEntity open;
    ASSERT_EQ(open.OpenRead(mPath), 1);
    open.IntersectStreamSelection(ids({0, 2}));
    EXPECT_EQ(streams(open), (std::set<int>{0, 2}));
}

TEST_F(SdifSelectionTest, ChangeSelectionReplacesEverySection) {
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(mPath + "::#1:1GB1"), 1);
    ASSERT_EQ(e.ChangeSelection("#0"), 1);
    const auto frames = read(e);
    // Both signatures come back although the name had selected 1GB1 only, so the old frame section
    // is gone too: 2 times x 2 signatures on stream 0.
    EXPECT_EQ(frames, (std::vector<std::pair<std::string, int>>{{"1GB0", 0}, {"1GB1", 0}, {"1GB0", 0}, {"1GB1", 0}}));
    SDIFEntity closed;
    EXPECT_EQ(closed.ChangeSelection("#0"), 0);
    EXPECT_EQ(closed.IntersectFrameSelection(signatures({"1GB0"})), 0);
    EXPECT_EQ(closed.ResetStreamSelection(), 0);
    EXPECT_EQ(closed.Rewind(), 0);
}

}  // namespace
