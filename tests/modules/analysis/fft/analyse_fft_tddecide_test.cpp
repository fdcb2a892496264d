// The per-frame transient decision on hand-built queues: the look-ahead, the state machine with
// a scripted band test, the end evaluation with a scripted transient envelope, and the refused
// inputs. Frames of 1024 samples, hop 256, 44 100 Hz.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "norvix/norvix_error.h"
#include "transient_queue.h"

namespace {

using namespace transient_queue;

// Builds short frame queues by hand, runs the transient decision over them and checks the state
// left in the frames and the position of the cursor. The band test, the centre time and the
// envelope peak are scripted through the queue's fft object, so each outcome follows from the
// values a case sets and not from a real spectrum. A decision on one frame also writes into the
// frame after it, which is why most checks look at both. Attack, decay (mRestartPending) and
// restart are flags in the frames, and mTransDetIt is the cursor that must be placed with ready
// before run is called.
constexpr double kT0 = 1.0;
constexpr double kT1 = kT0 + kHopTime;
constexpr double kT2 = kT1 + kHopTime;

// The queue position refers to a stored pointer, hence the two dereferences. The result is the
// frame in the queue itself, so changes made through it are seen by the next run.
AnaFrame& at(Queue& q, int index) { return **q.position(index); }

// An envelope maximum at sample 520 puts the end 8.5 samples after the frame time, before the
// middle of the hop; at 900 it lies 388.5 samples after it, beyond.
constexpr int kEarlyPeak = 520;
// Both ends are counted from the centre of the 1024-sample frame at 511.5: 520 - 511.5 = 8.5 and
// 900 - 511.5 = 388.5. The middle of the 256-sample hop is at 128 samples, so the first end leads
// to a restart at once and the second to a decay.
constexpr int kLatePeak = 900;

// Table of single decisions. Each case prepares a queue, runs the decision once and checks the
// evaluated frame f and its successor n.
TEST(TransientDecision, StateMachine) {
    struct Case {
        const char* name;
        bool preserve;
        bool sync;
        std::function<void(Queue&)> build;  // the queue; the cursor on frame 1 unless set here
        std::function<void(Queue&)> check;
    };
    // Frame 0 is the previous frame p (silent), frame 1 the evaluated frame f, frame 2 its next n.
    auto three = [](Queue& q, float previousLevel = 0.0f) {
        // The previous level matters just for the mark on a new attack: 0 makes p a silent frame,
        // any other value a sounding one.
        AnaFrame& p = q.add(frame_at(kT0 - kHopTime, previousLevel));
        p.mZeroFrame = previousLevel == 0.0f;
        q.add(frame_at(kT0, 1.0f, 10, 20));
        q.add(frame_at(kT1, 1.0f));
        q.ready(1);
    };
    // Puts f inside a transient that began one hop earlier on bins 10 to 20. The next frame from
    // three has no candidates, so unless a case adds some or holds the attack by time, the attack
    // ends in f.
    auto attackOver = [](Queue& q) {
        AnaFrame& f = at(q, 1);
        f.mAttack = 1;
        set_bins(f.mvIsTransC, 10, 20);
        f.mTransStart = kT0 - kHopTime;
    };
    const std::vector<Case> cases = {
        {"fresh frame with significant bands starts an attack", true, false,
         [&](Queue& q) {
             three(q);
             q.fft->significant = [](const AnaFrame&) { return 2; };
             q.fft->centreTime = 1.5;
             // Three bins apart from the 11 candidates of f, so the union in the next frame has 14
             // bins.
             set_bins(at(q, 2).mvTransMask, 30, 32);
         },
         [](Queue& q) {
             const AnaFrame& f = at(q, 1);
             const AnaFrame& n = at(q, 2);
             EXPECT_EQ(f.mAttack, 1);
             EXPECT_EQ(f.mRestartPending, 0);
             EXPECT_EQ(f.mTransMark, 1);
             EXPECT_EQ(count_set(f.mvIsTransC), 11);
             EXPECT_EQ(f.mvIsTransC[10], 1);
             EXPECT_EQ(f.mTransStart, kT0);
             // The scripted centre time is stored as the time until which the attack may be held.
             EXPECT_EQ(f.mTransKeepUntil, 1.5);
             EXPECT_EQ(n.mAttack, 1);
             EXPECT_EQ(count_set(n.mvIsTransC), 14);  // united with its own candidates
             EXPECT_EQ(n.mvIsTransC[31], 1);
             EXPECT_EQ(f.mTransRelLevel, 0.0f);  // attack alone
         }},
        {"attack after a sounding frame is not marked", true, false,
         [&](Queue& q) {
             // A previous level of 0.5 in place of silence is the difference from the first case,
             // and it leaves the attack unmarked.
             three(q, 0.5f);
             q.fft->significant = [](const AnaFrame&) { return 1; };
         },
         [](Queue& q) {
             EXPECT_EQ(at(q, 1).mAttack, 1);
             EXPECT_EQ(at(q, 1).mTransMark, 0);
         }},
        {"first frame of the store follows silence", true, false,
         [&](Queue& q) {
             // There is no frame before this one; the expected mark shows that a missing
             // predecessor counts as silence.
             q.add(frame_at(kT0, 1.0f, 10, 20));
             q.add(frame_at(kT1, 1.0f));
             q.ready(0);
             q.fft->significant = [](const AnaFrame&) { return 1; };
         },
         [](Queue& q) {
             EXPECT_EQ(at(q, 0).mAttack, 1);
             EXPECT_EQ(at(q, 0).mTransMark, 1);
         }},
        {"attack over: decay and end evaluated", true, false,
         [&](Queue& q) {
             three(q);
             attackOver(q);
             // The end lies 8.8 ms after the frame time, past the middle of the hop at 2.9 ms, so
             // the transient goes into decay and does not restart yet.
             q.fft->peak = kLatePeak;
             at(q, 2).mHeader.mExt.mNormFact = 10.0f;  // its extend raises its level to 10
         },
         [](Queue& q) {
             const AnaFrame& f = at(q, 1);
             const AnaFrame& n = at(q, 2);
             EXPECT_EQ(f.mAttack, 0);
             EXPECT_EQ(f.mRestartPending, 1);
             EXPECT_EQ(f.mRestart, 0);
             EXPECT_NEAR(f.mTransEnd, kT0 + 388.5 / fft_test::kRate, 1e-9);
             // The state is copied on; n keeps its own level.
             EXPECT_EQ(n.mRestartPending, 1);
             EXPECT_EQ(n.mAttack, 0);
             EXPECT_EQ(n.mTransEnd, f.mTransEnd);
             EXPECT_EQ(f.mTransAmpLevel, 0.0f);
             EXPECT_EQ(n.mTransAmpLevel, 10.0f);
         }},
        {"centre localisation keeps the attack", true, false,
         [&](Queue& q) {
             three(q);
             attackOver(q);
             q.fft->mKeepScale = true;
             // The hold time is one hop after the frame time of f, so the attack stays although
             // the next frame has no candidates.
             at(q, 1).mTransKeepUntil = kT1;
         },
         [](Queue& q) {
             EXPECT_EQ(at(q, 1).mAttack, 1);
             EXPECT_EQ(at(q, 1).mRestartPending, 0);
             EXPECT_EQ(at(q, 2).mAttack, 1);
         }},
        {"attack goes on while the next frame's candidates carry it", true, false,
         [&](Queue& q) {
             three(q);
             attackOver(q);
             // The same bins as the running transient, so the next frame's candidates cover it
             // fully and no end is evaluated.
             set_bins(at(q, 2).mvTransMask, 10, 20);
         },
         [](Queue& q) {
             EXPECT_EQ(at(q, 1).mAttack, 1);
             EXPECT_EQ(at(q, 1).mRestartPending, 0);
         }},
        {"attack over with an early end restarts in the frame", true, false,
         [&](Queue& q) {
             three(q);
             attackOver(q);
             // The end is 0.2 ms after the frame time, so f goes from attack to restart without a
             // decaying frame between.
             q.fft->peak = kEarlyPeak;
         },
         [](Queue& q) {
             const AnaFrame& f = at(q, 1);
             EXPECT_EQ(f.mRestart, 1);
             EXPECT_EQ(f.mAttack + f.mRestartPending, 0);
             EXPECT_EQ(at(q, 2).mAttack, 0);
             EXPECT_EQ(count_set(at(q, 2).mvIsTransC), 0);  // reset
         }},
        {"decay ends before the middle of the hop: restart, next reset", true, false,
         [&](Queue& q) {
             three(q);
             AnaFrame& f = at(q, 1);
             f.mRestartPending = 1;
             set_bins(f.mvIsTransC, 10, 20);
             // An end at the frame time itself lies before the middle of the hop, which is what
             // triggers the restart.
             f.mTransEnd = kT0;
             AnaFrame& n = at(q, 2);
             // The next frame gets an attack and bins of its own so that the check can tell a
             // reset from a frame that was merely left alone.
             n.mAttack = 1;
             set_bins(n.mvIsTransC, 40, 50);
         },
         [](Queue& q) {
             const AnaFrame& f = at(q, 1);
             EXPECT_EQ(f.mRestart, 1);
             EXPECT_EQ(f.mRestartPending + f.mAttack, 0);
             EXPECT_EQ(at(q, 2).mAttack, 0);
             EXPECT_EQ(count_set(at(q, 2).mvIsTransC), 0);
             EXPECT_GT(f.mTransRelLevel, 0.0f);  // restart frames carry a strength
         }},
        {"decay ends, single step: next extended without its candidates", true, true,
         [&](Queue& q) {
             three(q);
             AnaFrame& f = at(q, 1);
             f.mRestartPending = 1;
             set_bins(f.mvIsTransC, 10, 20);
             f.mTransEnd = kT0;
             // These candidates must not enter the next frame: the count stays at the 11 bins
             // copied from f, where a union would give 22.
             set_bins(at(q, 2).mvTransMask, 40, 50);
         },
         [](Queue& q) {
             EXPECT_EQ(at(q, 1).mRestart, 1);
             // Extended before the restart is set: the next frame still decays.
             const AnaFrame& n = at(q, 2);
             EXPECT_EQ(n.mRestartPending, 1);
             EXPECT_EQ(n.mRestart, 0);
             EXPECT_EQ(count_set(n.mvIsTransC), 11);
             EXPECT_EQ(n.mvIsTransC[45], 0);
         }},
        {"decay goes on before its end", true, false,
         [&](Queue& q) {
             three(q);
             AnaFrame& f = at(q, 1);
             f.mRestartPending = 1;
             set_bins(f.mvIsTransC, 10, 20);
             // Two hops after the frame time, far past the middle of the hop, so the decay is
             // carried on into the next frame.
             f.mTransEnd = kT2;
         },
         [](Queue& q) {
             EXPECT_EQ(at(q, 1).mRestartPending, 1);
             EXPECT_EQ(at(q, 1).mRestart, 0);
             EXPECT_EQ(at(q, 2).mRestartPending, 1);
             EXPECT_EQ(count_set(at(q, 2).mvIsTransC), 11);
         }},
        {"new attack elsewhere during the decay: attack and restart", true, false,
         [&](Queue& q) {
             three(q);
             q.fft->significant = [](const AnaFrame&) { return 1; };
             q.fft->centreTime = 2.0;
             AnaFrame& f = at(q, 1);
             f.mRestartPending = 1;
             set_bins(f.mvIsTransC, 10, 20);
             f.mTransEnd = kT0;
             // Bins 100 to 110 share nothing with the decaying bins 10 to 20, so they count as a
             // new transient. The old one restarts in f while the new one is opened in the next
             // frame.
             set_bins(at(q, 2).mvTransMask, 100, 110);
         },
         [](Queue& q) {
             const AnaFrame& f = at(q, 1);
             const AnaFrame& n = at(q, 2);
             EXPECT_EQ(f.mRestart, 1);
             EXPECT_EQ(f.mAttack, 1);
             EXPECT_EQ(f.mRestartPending, 0);
             EXPECT_EQ(n.mAttack, 1);
             EXPECT_EQ(n.mRestart + n.mRestartPending + n.mRestartForced + n.mTransMark, 0);
             // The new transient starts at the next frame's own time with an open end, and takes
             // none of the old bins: 11 are set, not 22.
             EXPECT_EQ(n.mTransStart, kT1);
             EXPECT_EQ(n.mTransEnd, kOpen);
             EXPECT_EQ(n.mTransKeepUntil, 2.0);
             EXPECT_EQ(count_set(n.mvIsTransC), 11);
             EXPECT_EQ(n.mvIsTransC[105], 1);
         }},
        {"new candidates inside the decaying transient: back in attack", true, false,
         [&](Queue& q) {
             three(q);
             q.fft->significant = [](const AnaFrame&) { return 1; };
             AnaFrame& f = at(q, 1);
             f.mRestartPending = 1;
             set_bins(f.mvIsTransC, 10, 20);
             f.mTransEnd = kT2;
             f.mTransStart = 0.5;
             // Bins 12 to 18 lie inside the decaying bins 10 to 20, so the transient is resumed
             // rather than replaced, and the union still has 11 bins.
             set_bins(at(q, 2).mvTransMask, 12, 18);
         },
         [](Queue& q) {
             const AnaFrame& f = at(q, 1);
             EXPECT_EQ(f.mAttack, 1);
             EXPECT_EQ(f.mRestartPending + f.mRestart + f.mRestartForced, 0);
             EXPECT_EQ(f.mTransStart, 0.5);  // the end was set: the old start stays
             EXPECT_EQ(at(q, 2).mAttack, 1);
             EXPECT_EQ(count_set(at(q, 2).mvIsTransC), 11);
         }},
        {"incomplete slot in the look-ahead, not preserving: next reset", false, false,
         [&](Queue& q) {
             three(q);
             q.fft->boundaryFlag = true;
             AnaFrame& f = at(q, 1);
             f.mAttack = 1;
             f.mRestartPending = 1;
             // Set so that the reset shows; without it the final check on the next frame would
             // hold even if nothing had been cleared.
             at(q, 2).mAttack = 1;
         },
         [](Queue& q) {
             EXPECT_EQ(at(q, 1).mAttack + at(q, 1).mRestartPending, 0);
             EXPECT_EQ(at(q, 2).mAttack, 0);
         }},
        {"not preserving, end beyond the input: evaluation discarded", false, false,
         [&](Queue& q) {
             three(q);
             attackOver(q);
             q.fft->peak = kLatePeak;
             // With 512 samples the input ends at kT1, 5.8 ms after kT0, while the late peak puts
             // the end at 8.8 ms. When not preserving, such an end is dropped and both frames
             // return to the idle state with an open end.
             at(q, 2).mHeader.mSampleCount = 512;  // the input ends at the newest frame's time
             at(q, 2).mAttack = 1;
         },
         [](Queue& q) {
             const AnaFrame& f = at(q, 1);
             EXPECT_EQ(f.mTransEnd, kOpen);
             EXPECT_EQ(f.mAttack + f.mRestartPending + f.mRestart, 0);
             const AnaFrame& n = at(q, 2);
             EXPECT_EQ(n.mAttack + n.mRestartPending + n.mRestart, 0);
             EXPECT_EQ(n.mTransEnd, kOpen);
         }},
        {"a click closes the transient in its frame", true, false,
         [&](Queue& q) {
             three(q);
             attackOver(q);
             q.fft->peak = kLatePeak;
             // With 10 ms allowed, the transient passes as a click: its end is pulled back from
             // 8.8 ms to the frame time, so the restart falls in f and there is no decay.
             q.fft->mClickLength = 0.01f;
         },
         [](Queue& q) {
             const AnaFrame& f = at(q, 1);
             EXPECT_EQ(f.mTransEnd, kT0);
             EXPECT_EQ(f.mRestart, 1);
             EXPECT_EQ(f.mAttack + f.mRestartPending, 0);
         }},
        {"a click longer than the spread is no click", true, false,
         [&](Queue& q) {
             three(q);
             attackOver(q);
             q.fft->peak = kLatePeak;
             // The same envelope with 1 ms allowed keeps its late end, so f does not restart.
             q.fft->mClickLength = 0.001f;
         },
         [](Queue& q) {
             EXPECT_GT(at(q, 1).mTransEnd, kT0 + 0.008);
             EXPECT_EQ(at(q, 1).mRestart, 0);
         }},
    };
    // A fresh queue for each case, so no flag, scripted value or cursor carries over to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(c.preserve);
        c.build(q);
        q.run(c.sync);
        c.check(q);
    }
}

// Checks which frames one call evaluates, what it returns and where it leaves the cursor. The
// counter tests shows how many frames reached the band test, and acts holds the look-ahead each
// test was given.
TEST(TransientDecision, LookAheadAndCursor) {
    {
        SCOPED_TRACE("detection off: the front, no frame touched");
        Queue q;
        q.add(frame_at(kT0, 1.0f, 10, 20));
        q.add(frame_at(kT1));
        q.ready(0, 1);
        q.fft->mDetectTransients = false;
        // The script would report a significant band, so an untouched frame proves that the band
        // test was not consulted.
        q.fft->significant = [](const AnaFrame&) { return 1; };
        EXPECT_EQ(q.run(), q.position(1));
        EXPECT_EQ(q.fft->mTransDetIt, q.position(1));
        EXPECT_EQ(at(q, 0).mAttack, 0);
        EXPECT_EQ(q.fft->tests, 0);
    }
    {
        SCOPED_TRACE("look-ahead window not complete: nothing evaluated");
        Queue q;
        q.add(frame_at(kT0));
        q.add(frame_at(kT1));
        q.ready(0);
        // The newest frame is 5.8 ms after the first, so a look-ahead of 20 ms is not covered yet
        // and the cursor has to stay. At 1 ms the first frame can be decided, and the cursor stops
        // on the second.
        q.fft->mActTime = 0.02 / 1024;  // 20 ms, beyond the newest frame
        EXPECT_EQ(q.run(), q.position(0));
        EXPECT_EQ(q.fft->mTransDetIt, q.position(0));
        EXPECT_EQ(q.fft->tests, 0);
        // The newest frame itself waits for the end of the input.
        q.fft->mActTime = 0.001 / 1024;
        q.run();
        EXPECT_EQ(q.fft->tests, 1);
        EXPECT_EQ(q.fft->mTransDetIt, q.position(1));
        EXPECT_EQ(q.fft->mTrLastTime, kT0);
    }
    {
        SCOPED_TRACE("next frame at the end of data, or the input ended: no look-ahead");
        Queue q;
        q.add(frame_at(kT0));
        AnaFrame& end = q.add(frame_at(kT1));
        end.mHeader.mEndOfData = 1;
        q.ready(0);
        q.fft->significant = [](const AnaFrame&) { return 1; };
        q.run();
        ASSERT_EQ(q.fft->acts.size(), 1u);
        // The frame is still tested, but with a look-ahead of 0, and the significant band reported
        // by the script starts no attack.
        EXPECT_EQ(q.fft->acts[0], 0.0);
        EXPECT_EQ(at(q, 0).mAttack, 0);
        EXPECT_EQ(q.fft->mTransDetIt, q.fft->mFrameQueue.end());

        Queue r;
        r.add(frame_at(kT0));
        r.ready(0);
        r.fft->mTrEndSeen = true;
        r.fft->significant = [](const AnaFrame&) { return 1; };
        EXPECT_EQ(r.run(), r.position(0));
        ASSERT_EQ(r.fft->acts.size(), 1u);
        EXPECT_EQ(r.fft->acts[0], 0.0);
        EXPECT_EQ(at(r, 0).mAttack, 0);
    }
    {
        SCOPED_TRACE("single step: one frame per call, the end-of-data frame included");
        Queue q;
        q.add(frame_at(kT0));
        q.add(frame_at(kT1));
        q.add(frame_at(kT2)).mHeader.mEndOfData = 1;
        q.ready(0);
        q.fft->mTrEndSeen = true;
        // The return value is the frame just handled, while the cursor already points to the one
        // after it.
        EXPECT_EQ(q.run(true), q.position(0));
        EXPECT_EQ(q.fft->mTransDetIt, q.position(1));
        EXPECT_EQ(q.run(true), q.position(1));
        EXPECT_EQ(q.fft->mTransDetIt, q.position(2));
        EXPECT_EQ(q.run(true), q.position(2));
        EXPECT_EQ(q.fft->mTransDetIt, q.fft->mFrameQueue.end());
        // The end-of-data frame is stepped over without a band test, so three calls make two
        // tests.
        EXPECT_EQ(q.fft->tests, 2);
        // In normal mode all ready frames in one call.
        Queue r;
        r.add(frame_at(kT0));
        r.add(frame_at(kT1));
        r.add(frame_at(kT2));
        r.ready(0);
        r.fft->mTrEndSeen = true;
        EXPECT_EQ(r.run(), r.position(2));
        // Here the last frame carries no end-of-data mark, so all three are tested.
        EXPECT_EQ(r.fft->tests, 3);
    }
}

// Each block gives the decision an input it must reject with an exception. The messages are
// matched by a part of their text, and a run that returns normally is recorded as a failure.
TEST(TransientDecision, RefusedInputs) {
    {
        SCOPED_TRACE("previous frame without amplitudes");
        Queue q;
        // A default frame has no amplitudes, and the decision on the frame after it needs the
        // maximum of them to tell silence from sound.
        q.add(new AnaFrame());
        q.add(frame_at(kT0));
        q.add(frame_at(kT1));
        q.ready(1);
        try {
            q.run();
            ADD_FAILURE() << "no error";
        } catch (const norvix::error& e) {
            EXPECT_NE(std::string(e.what()).find("min/max_elem called for empty vector \n"), std::string::npos);
        }
    }
    {
        SCOPED_TRACE("next frame whose candidate mask was never sized");
        Queue q;
        q.add(frame_at(kT0));
        q.add(frame_at(kT1)).mvTransMask.clear();
        q.ready(0);
        q.fft->significant = [](const AnaFrame&) { return 1; };
        AnaFrame& f = at(q, 0);
        f.mRestartPending = 1;
        set_bins(f.mvIsTransC, 10, 20);
        // The decay has reached its end and a significant band is reported, so the decision has to
        // look at the next frame's candidates, whose mask is empty.
        f.mTransEnd = kT0;
        try {
            q.run();
            ADD_FAILURE() << "no error";
        } catch (const krv::InternalError& e) {
            EXPECT_NE(std::string(e.what()).find("masked::sum"), std::string::npos) << e.what();
        }
    }
    {
        SCOPED_TRACE("empty detection band at an extend");
        Queue q;
        q.add(frame_at(kT0, 1.0f, 10, 20));
        q.add(frame_at(kT1));
        q.ready(0);
        q.fft->significant = [](const AnaFrame&) { return 1; };
        // The limits are inclusive first and last bins, so 5 to 4 is an empty band. The reported
        // attack leads to an extend of the transient, and that is where the band is checked.
        q.fft->mTransDetBand = norvix::Vector<int>{5, 4};
        try {
            q.run();
            ADD_FAILURE() << "no error";
        } catch (const krv::InternalError& e) {
            EXPECT_NE(std::string(e.what()).find("transDetBand not allowed to be empty"), std::string::npos);
        }
    }
}

}  // namespace
