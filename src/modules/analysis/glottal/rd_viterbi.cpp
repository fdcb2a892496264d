// Viterbi smoothing of the Rd track of a voiced segment: the log weight of a frame's state is
// -cost / (pi sigma_e)^2, that of a transition -(delta Rd / (sigma_r delta t))^2, a Gaussian step
// whose spread grows with the frame step.
#include <algorithm>
#include <cmath>

#include "modules/analysis/glottal/rd_estimator.h"
#include "runtime/krverror.h"

namespace krv {

namespace {
constexpr float kPi = 3.1415927f;
}

void EstimRdData::costsToLogWeights(RdCostRecord& record) const {
    const float b = mRdErrorStd * kPi * record.mScale;
    const float b2 = b * b;
    for (float& c : record.mCosts) c = -c / b2;
}

const std::vector<std::pair<float, float>>& EstimRdData::decodeRdSequence() {
    if (mCostQueue.empty()) throw InternalError("EstimRdData::decodeRdSequence", "time segment is empty", -1);
    const int S = mCostQueue.front()->mCosts.size();
    const int T = mCostQueue.size();
    mDecoded.resize(T);
    mBackPointers.resize(size_t(T - 1) * size_t(S));
    mScores.resize(S);
    mPrevScores.resize(S);
    mScaledTransitions.resize(std::max(2 * S - 1, 0));

    // Scores of the previous and of the current frame, exchanged per frame.
    float* previous = mPrevScores.data();
    float* score = mScores.data();
    auto record = mCostQueue.begin();
    std::copy((*record)->mCosts.begin(), (*record)->mCosts.end(), score);
    auto step = mStepQueue.begin();
    const float* table = mGrid.mTransTable.data();
    float* scaled = mScaledTransitions.data();
    for (int t = 1; t < T; ++t) {
        ++record;
        const double spread = mGrid.mRdTransStd * *step;
        ++step;
        const float a = float(1.0 / (spread * spread));
        for (int j = 0; j < 2 * S - 1; ++j) scaled[j] = a * table[j];
        scaled[S - 1] = 0.0f;  // staying costs nothing, also when a is infinite

        std::swap(previous, score);
        const float* weight = (*record)->mCosts.data();
        int32_t* back = mBackPointers.data() + size_t(t - 1) * S;
        for (int i = 0; i < S; ++i) {
            const float* toI = scaled + (S - 1 - i);  // toI[s] = transition from s to i
            int best = 0;
            float bestValue = previous[0] + toI[0];
            for (int s = 1; s < S; ++s) {
                const float value = previous[s] + toI[s];
                if (value > bestValue) {
                    bestValue = value;
                    best = s;
                }
            }
            back[i] = best;
            score[i] = toI[best] + previous[best] + weight[i];
        }
    }

    int state = int(std::max_element(score, score + S) - score);
    const int gridSize = mGrid.mGrid.size();
    auto back = mCostQueue.rbegin();
    for (int t = T - 1; t >= 0; --t, ++back) {
        const RdCostRecord& r = **back;
        const float loss = std::max(-r.mCosts[state], 0.0f);
        const float rd = state < gridSize ? mGrid.mGrid[state] : 0.0f;
        mDecoded[t] = {rd, 1.0f - std::sqrt(loss) * mRdErrorStd * r.mScale};
        if (t > 0) state = mBackPointers[size_t(t - 1) * S + state];
    }
    mStepQueue.clear();
    mCostQueue.clear();
    return mDecoded;
}

}  // namespace krv
