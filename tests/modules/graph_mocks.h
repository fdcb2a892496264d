// Stand-in modules for the graph core's tests: a source of numbered frames, a module that
// returns a scripted sequence of results, a recording sink and a module that throws.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "modules/connexion.h"
#include "modules/module.h"

namespace graph_mocks {

constexpr int kFrameSize = 8;

// An input channel writing frame k with data[0] = k, time k, interval (k, k + 1) and running
// time k + 0.5; then the end of data. A count below 0 never ends.
class Source : public Module {
public:
    Source(Globals* settings, int channel, long count, int limit = kFrameSize)
        : Module(settings, channel, 0, 1), mCount(count) {
        mKind = kKindInput;
        mConnected = 1;
        mDescription = "test source";
        mOutFrame = new_dataframe(limit, 4096, true);
        mOutFrame->mWriter = this;
        mOutFrame->mHeader.mSampleRate = 1000.0;
    }
    int run(bool newInput) override {
        ++mCalls;
        if (!newInput) ++mCallsWithoutInput;
        if (mCount >= 0 && mNext >= mCount) {
            mOutFrame->mHeader.mEndOfData = 1;
            return kRunEnd;
        }
        const double k = static_cast<double>(mNext++);
        mOutFrame->mData[0] = static_cast<float>(k);
        mOutFrame->mHeader.mTime = k;
        mOutFrame->mHeader.inSegEndTime = k + 0.5;
        mOutFrame->mHeader.origTimes.resize(2);
        mOutFrame->mHeader.origTimes[0] = k;
        mOutFrame->mHeader.origTimes[1] = k + 1;
        return kRunFrame;
    }

    long mCount;
    long mNext = 0;
    int mCalls = 0;
    int mCallsWithoutInput = 0;
};

// A processing module that passes its input on and returns the results of its script, then
// `mAfter` (or -1 once its input has ended).
class Scripted : public Module {
public:
    Scripted(Globals* settings, int channel, std::vector<int> script, int track = 0)
        : Module(settings, channel, track, 512), mScript(std::move(script)) {
        mKind = kKindProcessing;
        mDescription = "test module";
    }
    DataFrame* connect(DataFrame* left) override {
        mOutFrame = new_dataframe(left->mLimit, 0, true);
        mOutFrame->mWriter = this;
        return Module::connect(left);
    }
    int run(bool newInput) override {
        mNewInputs.push_back(newInput);
        if (mThrow) mThrow(static_cast<int>(mNewInputs.size()));
        mOutFrame->mData[0] = mInFrame->mData[0];
        mOutFrame->mHeader.mEndOfData = mInFrame->mHeader.mEndOfData;
        if (mNext < mScript.size()) return mScript[mNext++];
        return mInFrame->mHeader.mEndOfData ? kRunEnd : mAfter;
    }
    int calls() const { return static_cast<int>(mNewInputs.size()); }

    std::vector<int> mScript;
    size_t mNext = 0;
    int mAfter = kRunFrame;
    std::vector<bool> mNewInputs;
    std::function<void(int call)> mThrow;  // may throw on the given call
};

// An output channel recording data[0] of every frame it sees, until the end of data.
class Sink : public Module {
public:
    Sink(Globals* settings, int channel) : Module(settings, channel, 0, 1792) {
        mKind = kKindOutput;
        mDescription = "test sink";
    }
    int run(bool newInput) override {
        mNewInputs.push_back(newInput);
        if (mInFrame->mHeader.mEndOfData) {
            ++mEndsSeen;
            return kRunEnd;
        }
        mSeen.push_back(mInFrame->mData[0]);
        return kRunFrame;
    }
    int calls() const { return static_cast<int>(mNewInputs.size()); }

    std::vector<float> mSeen;
    std::vector<bool> mNewInputs;
    int mEndsSeen = 0;
};

// A plain module that counts its deletions, for reference-count tests.
class Counted : public Module {
public:
    Counted(int* deletions, int kind = kKindProcessing) : Module(nullptr, 0, 0, 512), mDeletions(deletions) {
        mKind = kind;
        mDescription = "counted module";
    }
    ~Counted() override { ++*mDeletions; }
    DataFrame* connect(DataFrame* left) override {
        if (!mOutFrame) {
            mOutFrame = new_dataframe(left->mLimit, 0, false);
            mOutFrame->mWriter = this;
        }
        return Module::connect(left);
    }
    int run(bool) override { return kRunFrame; }

    int* mDeletions;
};

}  // namespace graph_mocks
