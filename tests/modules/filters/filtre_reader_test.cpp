// The filter base: its parameter reader (records around the frame time, extrapolation, going
// back in the file), its per-frame step and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "modules/filters/filter_frames.h"
#include "modules/filters/filtre.h"
#include "paramfile_fixture.h"
#include "runtime/util.h"

using namespace krvtest::filters;

namespace {

// A filter whose records are "time value" lines; run_ad notes the interpolated value.
class RecordFilter : public Module_Filtre {
public:
    RecordFilter(const char* file, bool seekBack, Globals* g, bool extrapolate)
        : Module_Filtre(file, seekBack, g, extrapolate, false, 0, 0, 512) {}

    // The first records are read here and not in the constructor, because the reader calls the
    // virtual record methods, and a base constructor would not reach the ones of this class.
    DataFrame* connect(DataFrame* left) override {
        Module_Filtre::connect(left);
        fct_init();
        return left;
    }
    // The value is stored apart from curValue, so a skipped frame leaves applyValue alone. Copying
    // the spectrum makes the output equal to the input.
    void run_ad() override {
        ++applied;
        applyValue = curValue;
        copyInputSpectrum();
    }
    // Overwrites the next slot, so the record in it must have been moved by fct_copy first if it
    // is still needed. At the end of the file it returns -1 and leaves the slot and the read count
    // as they were.
    int fct_read() override {
        const char* line = read_paramline_string(paramStream, text);
        if (!line) return -1;
        const char* cursor = line;
        read_paramfield(&cursor, &nextTime, 2, true);
        read_paramfield(&cursor, &nextValue, 2, true);
        ++reads;
        return 1;
    }
    int fct_copy() override {
        prevValue = nextValue;
        prevTime = nextTime;
        return 1;
    }
    int fct_interpol() override {
        const double span = nextTime - prevTime;
        // Linear between the two records: with 1 at time 0 and 3 at time 1, a frame at 0.25 gets 1
        // + 2 * 0.25 = 1.5. When both slots hold the same time the earlier value is used, which
        // avoids a division by zero.
        curValue = span != 0.0 ? prevValue + (nextValue - prevValue) * (curTime - prevTime) / span : prevValue;
        return 1;
    }

    std::string text;
    double prevValue = 0.0, nextValue = 0.0, curValue = 0.0, applyValue = -1.0;
    int applied = 0, reads = 0;
};

// Lacks every record operation of its own.
class BareFilter : public Module_Filtre {
public:
    // Without record methods of its own, any attempt to read, copy or interpolate ends up in the
    // base class.
    BareFilter(const char* file, Globals* g) : Module_Filtre(file, false, g, true, false, 0, 0, 512) {}
    void run_ad() override {}
};

class FilterReader : public krvtest::ParamFileTest {
protected:
    // Connects a filter to a frame and returns it; frames are stepped with step().
    std::unique_ptr<RecordFilter> filter(const std::string& content, bool extrapolate = true, bool seekBack = false) {
        // The path is kept in the fixture because the tests need it again for the expected error
        // texts and for opening a second filter.
        path = write("records.txt", content);
        auto f = std::make_unique<RecordFilter>(path.c_str(), seekBack, &g, extrapolate);
        frame = make_frame(kReprAmpPhase, 0.0);
        f->connect(frame.get());
        return f;
    }
    // One frame at time t; true when run_ad ran.
    bool step(RecordFilter& f, double t) {
        refill(*frame, t);
        // run returns kRunFrame for a skipped frame too, so the counter is the only sign that the
        // filter was really applied.
        const int before = f.applied;
        EXPECT_EQ(f.run(true), kRunFrame);
        return f.applied > before;
    }

    Globals g;
    std::string path;
    std::unique_ptr<DataFrame> frame;
};

}  // namespace

TEST_F(FilterReader, FirstRecordLaterThanTheFrames) {
    struct Case {
        bool extrapolate;
        bool appliedBefore;
    };
    for (Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.extrapolate);
        auto f = filter("2.0 7\n3.0 9\n", c.extrapolate);
        EXPECT_EQ(f->firstTime, 2.0);
        // The earlier slot has no real record yet, and this special time says so.
        EXPECT_EQ(f->prevTime, Module_Filtre::kBeforeAllTimes);
        for (double t : {0.5, 1.0, 1.99}) {
            // Before the first record, extrapolation holds its value 7; without it the frames pass
            // unfiltered.
            EXPECT_EQ(step(*f, t), c.appliedBefore) << t;
            if (c.appliedBefore) {
                EXPECT_DOUBLE_EQ(f->applyValue, 7.0);
            }
        }
        EXPECT_TRUE(step(*f, 2.5));
        // Halfway between the two records, 7 + 2 * 0.5 = 8, with or without extrapolation.
        EXPECT_DOUBLE_EQ(f->applyValue, 8.0);
    }
}

TEST_F(FilterReader, FirstRecordAtTimeZeroFillsBothSlotsBeforeTheFirstFrame) {
    auto f = filter("0.0 1\n1.0 3\n2.0 5\n");
    // A record at time zero goes straight to the earlier slot and the next one is read behind it,
    // so the first frame can already interpolate.
    EXPECT_EQ(f->prevTime, 0.0);
    EXPECT_EQ(f->prevValue, 1.0);
    EXPECT_EQ(f->nextTime, 1.0);
    EXPECT_EQ(f->nextValue, 3.0);
    EXPECT_TRUE(step(*f, 0.25));
    EXPECT_DOUBLE_EQ(f->applyValue, 1.5);
    EXPECT_TRUE(step(*f, 1.5));
    // The frame at 1.5 moved the reader on by one record: 3 + 2 * 0.5 = 4.
    EXPECT_DOUBLE_EQ(f->applyValue, 4.0);
}

TEST_F(FilterReader, SingleRecordHoldsWithExtrapolationAndNeverAppliesWithout) {
    for (bool extrapolate : {true, false}) {
        SCOPED_TRACE(extrapolate);
        auto f = filter("1.0 5\n", extrapolate);
        for (double t : {0.0, 0.5, 1.0, 3.0, 7.5}) {
            // Without extrapolation even the frame exactly at 1.0 is skipped: a single record
            // spans no interval.
            EXPECT_EQ(step(*f, t), extrapolate) << t;
            if (extrapolate) {
                EXPECT_DOUBLE_EQ(f->applyValue, 5.0);
            }
        }
    }
}

TEST_F(FilterReader, LastRecordHoldsWithExtrapolationAndEndsTheFilterWithout) {
    for (bool extrapolate : {true, false}) {
        SCOPED_TRACE(extrapolate);
        auto f = filter("0.0 1\n1.0 3\n", extrapolate);
        EXPECT_TRUE(step(*f, 0.5));
        // The time of the last record is already outside the range: without extrapolation the
        // filter stops at 1.0 and not after it.
        EXPECT_EQ(step(*f, 1.0), extrapolate);
        EXPECT_EQ(step(*f, 4.0), extrapolate);
        if (extrapolate) {
                EXPECT_DOUBLE_EQ(f->applyValue, 3.0);
            }
    }
}

TEST_F(FilterReader, SkippedFramePassesUnchanged) {
    auto f = filter("2.0 7\n", false);
    EXPECT_FALSE(step(*f, 0.5));
    for (int k = 0; k < kBins; ++k) {
        // The output is a separate frame, so a skipped frame must still be copied into it.
        ASSERT_EQ(f->mOutFrame->mRealView[k], amplitude_of(k));
        ASSERT_EQ(f->mOutFrame->mImagView[k], phase_of(k));
    }
}

TEST_F(FilterReader, FramesAtOrBeforeTimeZeroNeverGoBack) {
    // Neither seek-back nor a seekable stream is needed.
    auto f = filter("0.0 1\n1.0 3\n", true, false);
    // The steps from 0.0 to -0.2 and on to -1.0 run backwards. After a positive time such a jump
    // would be fatal without seek-back, and the final 0.5 shows that reading goes on normally.
    for (double t : {-0.5, 0.0, -0.2, -1.0, 0.0, 0.5}) EXPECT_TRUE(step(*f, t)) << t;
}

TEST_F(FilterReader, BackwardJumpReturnsToTheLastMarkAtOrBeforeTheTime) {
    auto f = filter("0.0 0\n1.0 10\n2.0 20\n3.0 30\n4.0 40\n", true, true);
    for (double t : {0.5, 1.5, 2.5, 3.5}) EXPECT_TRUE(step(*f, t));
    // All five records are marked by now, because the frame at 3.5 needed the one at 4.0 as its
    // upper neighbour.
    ASSERT_EQ(f->markIndex.size(), 5u);
    EXPECT_TRUE(step(*f, 1.2));
    // The jump lands on the mark at 1.0 and reads forward from there: 10 + 10 * 0.2 = 12.
    EXPECT_DOUBLE_EQ(f->applyValue, 12.0);
    EXPECT_EQ(f->prevTime, 1.0);
    EXPECT_EQ(f->nextTime, 2.0);
    EXPECT_TRUE(step(*f, 3.25));
    EXPECT_DOUBLE_EQ(f->applyValue, 32.5);
    // Records read again after the jump are not indexed twice; the index stays in time order.
    std::vector<double> times;
    for (const FiltreMark& mark : f->markIndex) times.push_back(mark.time);
    // Marks earlier than the last one are refused, but an equal time is accepted. Reading 2.0 and
    // 3.0 again therefore adds nothing, while 4.0 is entered a second time.
    EXPECT_EQ(times, (std::vector<double>{0.0, 1.0, 2.0, 3.0, 4.0, 4.0}));
}

TEST_F(FilterReader, BackwardJumpBeforeEveryMarkRestartsTheFile) {
    auto f = filter("1.0 10\n2.0 20\n3.0 30\n", true, true);
    for (double t : {1.5, 2.5}) EXPECT_TRUE(step(*f, t));
    const int reads = f->reads;
    // 0.5 lies before the first mark at 1.0, so there is nothing to return to and the file is read
    // from its beginning. The growing read count proves it, and extrapolation then holds the first
    // value.
    EXPECT_TRUE(step(*f, 0.5));
    EXPECT_GT(f->reads, reads);
    EXPECT_EQ(f->prevTime, Module_Filtre::kBeforeAllTimes);
    EXPECT_DOUBLE_EQ(f->applyValue, 10.0);
    EXPECT_TRUE(step(*f, 2.5));
    EXPECT_DOUBLE_EQ(f->applyValue, 25.0);
}

TEST_F(FilterReader, BackwardJumpWithoutSeekBackIsFatal) {
    auto f = filter("0.0 0\n1.0 10\n2.0 20\n", true, false);
    EXPECT_TRUE(step(*f, 1.5));
    EXPECT_EQ(krvtest::fatalText([&] { step(*f, 0.5); }), krvtest::catalogueText("filtre:cantseek", path.c_str()));
    // No marks are collected when seek-back is off, so a long file costs no memory for an index
    // that could not be used.
    EXPECT_TRUE(f->markIndex.empty());
}

TEST_F(FilterReader, PipeCannotGoBack) {
    const std::string fifo = dir + "/records.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO blocks until the other end is opened too, so the writer needs its own thread
    // while the constructor opens the reading end. The few bytes fit into the pipe's buffer, so
    // the join below returns before anything has been read.
    std::thread writer([&] { std::ofstream(fifo) << "0.0 0\n1.0 10\n2.0 20\n"; });
    RecordFilter f(fifo.c_str(), true, &g, true);
    writer.join();
    // Seek-back was asked for, but the stream cannot do it; the error comes only when a frame
    // really goes back.
    EXPECT_FALSE(f.seekable);
    frame = make_frame(kReprAmpPhase, 0.0);
    f.connect(frame.get());
    EXPECT_TRUE(step(f, 1.5));
    EXPECT_EQ(krvtest::fatalText([&] { step(f, 0.5); }), krvtest::catalogueText("filtre:cantseek", fifo.c_str()));
}

TEST_F(FilterReader, MarksKeep64BitPositionsAndNonDecreasingTimes) {
    auto f = filter("0.0 0\n");
    // Connecting has already marked the record at time zero, which would spoil the counts below.
    f->markIndex.clear();
    // 2147495993, just above the largest signed 32-bit value. The other position, 5 * 2^32, would
    // become 0 if cut to 32 bits.
    const int64_t far = (int64_t{1} << 31) + 12345;
    f->fct_mark(far, 1.0);
    f->fct_mark(far + 7, 0.5);  // earlier time: not indexed
    f->fct_mark(int64_t{5} << 32, 1.0);
    ASSERT_EQ(f->markIndex.size(), 2u);
    EXPECT_EQ(f->markIndex[0].position, far);
    EXPECT_EQ(f->markIndex[1].position, int64_t{5} << 32);
}

TEST_F(FilterReader, EmptyFileIsAParameterFileError) {
    // A file with only comments and blank lines holds no record and counts as empty, just like a
    // file of no bytes.
    for (const char* content : {"", "# nothing\n\n   \n"}) {
        path = write("empty.txt", content);
        RecordFilter f(path.c_str(), false, &g, true);
        frame = make_frame(kReprAmpPhase, 0.0);
        try {
            // The constructor opens the file without complaint; the error comes when connect asks
            // for the first record.
            f.connect(frame.get());
            ADD_FAILURE() << "no error";
        } catch (const krv::ParameterFileError& e) {
            // The class name and the place follow each other without a separator in this text.
            EXPECT_EQ(std::string(e.what()),
                      std::string("Korvane::ParameterFileErrorModule_Filtre::fct_init\n") +
                          lang_getmessage("filtre:fileempty"));
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
}

TEST_F(FilterReader, BaseRecordOperationsThrowInsteadOfEndingTheProcess) {
    path = write("records.txt", "0 1\n");
    BareFilter f(path.c_str(), &g);
    struct Case {
        const char* slot;
        std::function<void()> call;
    };
    // fct_init has an implementation in the base, but it needs a record first and so fails in
    // fct_read; hence that name appears twice.
    for (const Case& c : {Case{"filtre:fct_read", [&] { f.fct_read(); }}, Case{"filtre:fct_copy", [&] { f.fct_copy(); }},
                          Case{"filtre:fct_interpol", [&] { f.fct_interpol(); }},
                          Case{"filtre:fct_read", [&] { f.fct_init(); }}}) {
        try {
            c.call();
            ADD_FAILURE() << c.slot;
        } catch (const krv::InternalError& e) {
            EXPECT_NE(std::string(e.what()).find(c.slot), std::string::npos) << e.what();
        }
    }
}

TEST_F(FilterReader, MissingFileAndEmptyNameAreFatal) {
    // The constructor alone must fail, and the message must show the full path that the relative
    // name was turned into.
    EXPECT_EQ(krvtest::fatalText([&] { RecordFilter f("absent.txt", false, &g, true); }),
              krvtest::catalogueText("util:bpopenerror", (dir + "/absent.txt").c_str()));
    EXPECT_EQ(krvtest::fatalText([&] { RecordFilter f("", false, &g, true); }),
              std::string(lang_getmessage("util:bpopenerror_empty")));
}

TEST_F(FilterReader, SdifFormKeepsTheNameAndOpensNoStream) {
    write("model.sdif", "not read here");
    struct Case {
        const char* name;
        bool seekable;
    };
    // The part from the double colon on is kept in paramFile but left out when looking for the
    // file: the existing model is seekable with and without it, the absent one is not. The content
    // is plain text, so opening it as a model would fail.
    for (Case c : {Case{"model.sdif", true}, Case{"model.sdif::#1", true}, Case{"absent.sdif::#1", false}}) {
        SCOPED_TRACE(c.name);
        struct SdifFilter : Module_Filtre {
            SdifFilter(const char* name, Globals* g)
                : Module_Filtre(SdifFile{}, name, true, g, true, false, 0, 0, 524) {}
            void run_ad() override {}
        } f(c.name, &g);
        EXPECT_TRUE(f.hasParamFile);
        EXPECT_EQ(f.paramStream, nullptr);
        EXPECT_EQ(f.paramFile, c.name);
        EXPECT_EQ(f.seekable, c.seekable);
        EXPECT_EQ(f.nextTime, -1000000.0);
    }
    EXPECT_EQ(sdif_param_path("model.sdif::#1"), dir + "/model.sdif::#1");
    // An absolute path is returned unchanged, even with more than one double colon in it.
    EXPECT_EQ(sdif_param_path("/x/a::b::c"), "/x/a::b::c");
}

TEST(FilterWindowStart, RoundsHalfToEvenIn64Bits) {
    struct Case {
        double time;
        double rate;
        int window;
        int64_t start;
    };
    // Each expected start equals time * rate - (window - 1) / 2, rounded. A window of 1024 at time
    // 0 gives -511.5 and so -512, while 1022 gives -510.5 and so -510, the even neighbour in both
    // cases. The starts at 50000 s do not fit into 32 signed bits.
    for (Case c : {Case{0.0, 44100.0, 1024, -512}, Case{0.0, 44100.0, 1025, -512}, Case{0.0, 44100.0, 1022, -510},
                   Case{1.0, 10240.0, 1024, 9728}, Case{50000.0, 44100.0, 1024, 2204999488},
                   Case{50000.0, 44100.0, 1026, 2204999488}}) {
        EXPECT_EQ(window_start(c.time, c.rate, c.window), c.start) << c.time << " " << c.window;
    }
}

TEST_F(FilterReader, FrameStepTakesTimeAndWindowStartFromTheInput) {
    auto f = filter("0 1\n");
    frame->mHeader.mExt.mNormFact = 0.25f;
    // So late that the window start, 250000 * 10240 - 512, needs 64 bits. The single record still
    // applies, because extrapolation holds it.
    step(*f, 250000.0);
    EXPECT_EQ(f->curTime, 250000.0);
    EXPECT_EQ(f->ampScale, 0.25f);
    EXPECT_EQ(f->winStart, int64_t{2560000000} - 512);
    EXPECT_EQ(f->specSize, kBins);
    // 10240 Hz over 1024 points gives 10 Hz per bin, and half the rate is the Nyquist frequency.
    EXPECT_EQ(f->binWidth, 10.0f);
    EXPECT_EQ(f->nyquist, 5120.0);
}

TEST_F(FilterReader, ComplexInputReachesTheFilterAsAmplitudesAndPhases) {
    auto f = filter("0 1\n");
    // Packed layout: DC and Nyquist real values in the first pair.
    frame->mCode = kReprComplex;
    frame->mData = 0.0f;
    frame->mData[0] = -2.0f;
    frame->mData[1] = 3.0f;
    frame->mData[2 * 10] = 0.0f;
    frame->mData[2 * 10 + 1] = 4.0f;
    EXPECT_EQ(f->run(true), kRunFrame);
    const DataFrame& out = *f->mOutFrame;
    EXPECT_EQ(out.mCode & kReprMask, kReprAmpPhase);
    EXPECT_FLOAT_EQ(out.mRealView[0], 2.0f);
    // A negative real value turns into a positive amplitude with phase pi. Bin 10 is purely
    // imaginary, hence pi / 2, and the Nyquist value from the first pair moves to the last bin.
    EXPECT_FLOAT_EQ(out.mImagView[0], static_cast<float>(M_PI));
    EXPECT_FLOAT_EQ(out.mRealView[10], 4.0f);
    EXPECT_FLOAT_EQ(out.mImagView[10], static_cast<float>(M_PI / 2));
    EXPECT_FLOAT_EQ(out.mRealView[kBins - 1], 3.0f);
}

TEST_F(FilterReader, RejectsUnknownRepresentationsAndFramesWithoutExtendedHeader) {
    auto f = filter("0 1\n");
    frame->mCode = kReprSignal;
    EXPECT_EQ(krvtest::fatalText([&] { f->run(true); }), krvtest::errorText("filtre:badffttype"));

    auto plain = make_frame(kReprAmpPhase, 0.5, false);
    RecordFilter g2(path.c_str(), false, &g, true);
    // Connecting works without the extended header; run is the first to need it.
    g2.connect(plain.get());
    try {
        g2.run(true);
        ADD_FAILURE() << "no error";
    } catch (const krv::KRVError& e) {
        EXPECT_NE(std::string(e.what()).find("Module_Filtre::run"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot retrieve extended header info\n"), std::string::npos);
    }
}

TEST_F(FilterReader, EndOfDataEndsTheFilter) {
    auto f = filter("0 1\n");
    frame->mHeader.mEndOfData = 1;
    EXPECT_EQ(f->run(true), kRunEnd);
    // The mark has to be passed on, so that whatever reads the output sees the end as well.
    EXPECT_EQ(f->mOutFrame->mHeader.mEndOfData, 1);
}
