/*
 * Scores candidate fundamentals against one frame's peaks and writes the best few, refined, into
 * the first record of each slot. evaluateCandidates drives it: it builds the work list and its
 * statistics, measures the grid candidates in rising frequency with the criterion the state
 * selects, keeps the lowest mismatches in a small heap, tries their multiples and refits the
 * survivors. The scans skip and stop by frequency, so peaks 1 to n must be in rising order. Peaks,
 * options and reused buffers all live in the state, which therefore serves one frame at a time.
 */
#include "dsp/f0heuris.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "dsp/f0histo.h"

namespace f0lib {

namespace {

// Larger mismatch on top.
bool lessMismatch(const Candidate& a, const Candidate& b) { return a.mismatch < b.mismatch; }

// round(t), halves away from zero, as a double so that no ratio can overflow an integer.
double nearestHarmonic(double t) { return std::round(t); }

// The spectral-match criterion: the share of the frame's strength left unexplained, the variation
// of the harmonic strengths along the series (with the drops at gaps and at the end), and the
// strength-weighted rms harmonic number relative to the centroid normaliser.
double spectralMatch(const State& st, const WorkPair* pairs, double f, int& pos, int end, const FrameStats& stats) {
    const double specma = st.specma, envwei = st.envwei;
    // When specma and envwei together exceed 1, the harmonic-number term drops out instead of
    // turning negative.
    const double rest = std::max(1.0 - specma - envwei, 0.0);
    while (pos < end && pairs[pos].freq < 0.5 * f) ++pos;
    if (pos == end) return std::max(1.0, specma + envwei);

    double h = nearestHarmonic(pairs[pos].freq / f);
    // If the series starts above harmonic 1, the missing start counts as strength 0, so the first
    // peak found adds its whole strength to the variation.
    double previous = h > 1.1 ? 0.0 : 1.0;
    double reference = 1.0;
    double matched = 0.0, strengthSum = 0.0, variation = 0.0, weightedH2 = 0.0, squares = 0.0;
    int best = -1;
    double bestMerit = 0.0;

    // Books the winning peak of harmonic h and moves h to the harmonic of the next ratio. Strength
    // counts twice in strengthSum because a lone peak rises from 0 and falls back, the largest
    // variation it can cause. Strengths 0.8 and 0.5 on harmonics 1 and 3 give 0.8 + 0.5, plus 0.5
    // for the final fall: 1.8 over 2.6.
    auto close = [&](double nextRatio) {
        const double a = pairs[best].strength;
        const double offset = pairs[best].freq / f - h;
        strengthSum += 2.0 * a;
        if (h > 1.5) variation += std::fabs(a - previous);
        reference = 0.5 * (previous + a);
        previous = a;
        matched += (1.0 - 2.0 * std::fabs(offset)) * a;
        weightedH2 += h * h * a * a;
        squares += a * a;
        const double closed = h;
        h = nearestHarmonic(nextRatio);
        if (h > closed + 1.1) {  // a harmonic was skipped: its strength dropped to zero
            variation += a;
            previous = 0.0;
        }
        best = -1;
    };

    for (int q = pos; q < end; ++q) {
        const double t = pairs[q].freq / f;
        const double s = pairs[q].strength;
        if (t > h + 0.5 && best >= 0) close(t);
        // Closeness runs from 1 on the harmonic to 0 midway to the next; the second term weighs
        // how far the strength departs from the recent harmonics.
        const double merit = s * specma * (1.0 - 2.0 * std::fabs(t - h)) - std::fabs(reference - s) * envwei;
        if (best < 0 || merit > bestMerit) {
            best = q;
            bestMerit = merit;
        }
    }
    // Passing h + 1 closes the last harmonic without a gap; its fall to 0 is added once below,
    // through previous.
    if (best >= 0) close(h + 1.0);

    const double R = (f + st.Fmax) / st.Fmax;
    const double E = strengthSum > 0.0 ? envwei * R * (variation + previous) / strengthSum : envwei;
    const double Z = squares > 0.0 ? rest * std::sqrt(weightedH2 / squares) * stats.D : rest;
    // stats.A covers the whole frame, so strength below f / 2, and peaks that lost their harmonic
    // to a better one, stay unexplained.
    return specma * stats.B * (stats.A - matched) + E + Z;
}

// Rewards peaks whose successors lie one candidate spacing above them.
double freqDiffStat(const WorkPair* pairs, double f, int& pos, int end, const FrameStats& stats) {
    while (pos < end && pairs[pos].freq < 0.7 * f) ++pos;
    if (pos == end) return 1.0;
    double sum = 0.0;
    for (int i = pos; i < end; ++i) {
        const double ri = pairs[i].freq / f;
        double support = 0.0;
        // Only the best partner between 0.5 and 1.5 spacings above counts, weighted from 0.5 at
        // those ends to 1 at exactly one spacing.
        for (int j = i + 1; j < end; ++j) {
            const double rj = pairs[j].freq / f;
            if (rj > ri + 1.5) break;
            if (rj < ri + 0.5) continue;
            support = std::max(support, (1.0 - std::fabs(1.0 - (rj - ri))) * pairs[j].strength);
        }
        sum += pairs[i].strength * support;
    }
    // Two peaks of strength 1 at f and 2 f give sum = 1 and B = 0.5, hence 0.5; a single peak has
    // no partner and gives 1.
    return 1.0 - stats.B * std::sqrt(sum);
}

// 1, 2, 3, 5, 7 and every number with no factor 2, 3, 5 or 7: the harmonics no lower harmonic's
// series explains as well.
bool countedHarmonic(int64_t h) {
    if (h < 1) return false;
    if (h <= 3 || h == 5 || h == 7) return true;
    return h % 2 != 0 && h % 3 != 0 && h % 5 != 0 && h % 7 != 0;
}

// Support from peaks on the counted harmonics, less the peaks between harmonics.
double iprimes(const State& st, const WorkPair* pairs, double f, int pos, int end, const FrameStats& stats) {
    const double wfexp = st.wfexp, erb = st.erbFreqCtrl;
    // Frequency weight, times the density of the ERB-rate scale when asked for.
    auto weight = [wfexp, erb](double F) {
        const double w = std::pow(F, -wfexp);
        return erb > 0.0 ? w * (21.4 / std::log(10.0)) / (F + erb) : w;
    };
    // The work list raised the strengths to preExp, so the power q brings them to the square root
    // of the peak's value over normthres.
    const double q = 0.5 / st.preExp;
    double norm = 0.0, total = 0.0, harmonic = 0.0, negative = 0.0;
    auto closeHarmonic = [&] {
        if (harmonic > 0.0) total += std::pow(harmonic, q);
        harmonic = 0.0;
    };
    auto closeNegative = [&] {
        if (negative != 0.0) total -= std::pow(std::fabs(negative), q);
        negative = 0.0;
    };

    int64_t next = 1;  // the lowest harmonic number not reached yet
    for (int i = pos; i < end; ++i) {
        const double fp = pairs[i].freq, s = pairs[i].strength;
        const double x = fp / f;
        const double kd = nearestHarmonic(x);
        const int64_t k = kd > 4.0e18 ? INT64_MAX : static_cast<int64_t>(kd);
        // Counted harmonics passed without a peak still add to norm. This is how a candidate far
        // below the peaks loses: its many empty harmonics enlarge the divisor.
        for (; next <= k; ++next) {
            if (!countedHarmonic(next)) continue;
            const double w = weight(static_cast<double>(next) * f);
            norm += w * w;
            closeHarmonic();
        }
        const double c = iprimesCloseness(x);
        // A peak near an uncounted harmonic, such as 4, adds nothing and closes nothing. Peaks
        // between harmonics gather in one negative group until a counted harmonic has a peak.
        if (c >= 0.0 && countedHarmonic(k)) {
            closeNegative();
            harmonic += c * s * weight(kd * f);
        } else if (c < 0.0) {
            negative += c * st.antiHarmonicWeight * s * weight(std::max(fp, 0.7 * f));
        }
    }
    closeHarmonic();
    closeNegative();
    if (norm > 0.0) total /= std::sqrt(norm);
    return 1.0 - stats.C * total;
}

double weightedCriteria(const State& st, const WorkPair* pairs, double f, int& pos, int end, const FrameStats& stats) {
    double sum = 0.0, weights = 0.0;
    // freqDiffStat skips pairs below 0.7 f that iprimes still scores, so it moves a copy of the
    // position.
    int diffPos = pos;
    if (st.useDiffStat) {
        sum += st.diffStatWeight * freqDiffStat(pairs, f, diffPos, end, stats);
        weights += st.diffStatWeight;
    }
    if (st.useIprimes) {
        sum += st.iprimesWeight * iprimes(st, pairs, f, pos, end, stats);
        weights += st.iprimesWeight;
    }
    // iprimes never moves the position, so with both on it stays where it stood.
    if (!st.useIprimes) pos = diffPos;
    return weights > 0.0 ? sum / weights : 1.0;
}

// The best path through one node per harmonic (a peak of its window, or a gap), rewarding
// strong peaks whose spacing to the previous harmonic's node is one candidate period.
double harmonicPath(State& st, const WorkPair* pairs, double f, int& pos, int end, const FrameStats& stats) {
    const double spread = st.dfStd, maxDeviation = st.maxAbsFreqDif;
    while (pos < end && pairs[pos].freq < f - maxDeviation) ++pos;
    if (pos == end) return 1.0;
    const double harmonics = std::ceil(pairs[end - 1].freq / f) + std::ceil(maxDeviation);
    const int K = harmonics > INT32_MAX ? INT32_MAX : (harmonics >= 1.0 ? static_cast<int>(harmonics) : 0);

    std::vector<PathNode>& nodes = st.pathNodes;
    size_t used = 0;
    // Nodes lie harmonic after harmonic in one flat array. Growth may move them, so links are
    // indices and no reference may be held across a push.
    auto push = [&nodes, &used](const PathNode& node) {
        if (used == nodes.size()) nodes.resize(std::max<size_t>(256, 2 * nodes.size()));
        nodes[used++] = node;
    };

    size_t previousStart = 0, previousEnd = 0;
    double running = 0.0;
    int window = pos;
    for (int h = 1; h <= K; ++h) {
        const double low = (h - maxDeviation) * f, high = (h + maxDeviation) * f;
        while (window < end && pairs[window].freq < low) ++window;

        // The gap node takes over the best score of the previous harmonic with strength 0: a path
        // passes a missing harmonic at no cost, but earns no spacing reward on the next step.
        PathNode gap{-1, 0.0, static_cast<double>(h), 0.0};
        if (h > 1) {
            gap.pred = static_cast<int>(previousStart);
            for (size_t k = previousStart; k < previousEnd; ++k) {
                if (nodes[k].score > gap.score) {
                    gap.score = nodes[k].score;
                    gap.pred = static_cast<int>(k);
                }
            }
        }
        const size_t start = used;
        push(gap);
        running = gap.score;

        for (int j = window; j < end && pairs[j].freq <= high; ++j) {
            const double r = pairs[j].freq / f;
            const double s = pairs[j].strength;
            const double local = std::max(0.0, 1.0 - std::fabs(r - h)) * s;
            PathNode node{-1, local, r, s};
            if (h > 1) {
                node.pred = static_cast<int>(previousStart);
                // Starting from running, no peak scores below the gap or an earlier peak of the
                // same window.
                node.score = running;
                for (size_t k = previousStart; k < previousEnd; ++k) {
                    const PathNode& from = nodes[k];
                    const double spacing = std::max(0.0, 1.0 - std::fabs(1.0 - std::fabs(r - from.position)));
                    // From a node of strength 1 exactly one period below, with local = 0.8, h = 2
                    // and spread = 1, the gain is 0.8 + 0.64 / 4 = 0.96.
                    const double value =
                        spacing * from.strength * local / spread + local * local / (double(h) * h) + from.score;
                    if (value > node.score) {
                        node.score = value;
                        node.pred = static_cast<int>(k);
                    }
                }
            }
            running = std::max(running, node.score);
            push(node);
        }
        previousStart = start;
        previousEnd = used;
    }
    // Gaps hand the best score on, so running after the last harmonic is the best over all paths.
    return 1.0 - stats.B * std::sqrt(0.5 * running);
}

}  // namespace

// Must be given the same n as buildWorkList, since n alone decides which storage holds the pairs.
const WorkPair* workList(const State& st, int n) {
    return n < State::kSmallWorkList ? st.smallWorkList.data() : st.workBuffer.data();
}

FrameStats buildWorkList(State& st, int n) {
    WorkPair* pairs = st.smallWorkList.data();
    if (n >= State::kSmallWorkList) {
        if (st.workBuffer.size() < static_cast<size_t>(n)) st.workBuffer.resize(static_cast<size_t>(n));
        pairs = st.workBuffer.data();
    }
    // The path criterion takes no exponent of its own: the unset default (-1) would invert the
    // strengths and let the weakest peaks, noise among them, steer the path. Unset means linear.
    const double exponent = st.pathMode && !(st.preExp > 0.0f) ? 1.0 : st.preExp;
    const double normthres = st.normthres;
    FrameStats stats;
    double sum = 0.0, squares = 0.0, weightedFreq = 0.0, strongest = -1.0;
    for (int i = 0; i < n; ++i) {
        // Pair i is peak i + 1; refineCandidate relies on this offset to find the amplitude again.
        const Peak& peak = st.peaks[static_cast<size_t>(i) + 1];
        const double v = st.usePeakSalience ? peak.lobeSum : peak.amp;
        pairs[i] = WorkPair{peak.freq, static_cast<float>(std::pow(v / normthres, exponent))};
        const double s = pairs[i].strength;
        sum += s;
        squares += s * s;
        weightedFreq += s * peak.freq;
        if (s > strongest) {
            strongest = s;
            stats.strongestFreq = peak.freq;
        }
        if (st.useDiffStat) {
            if (v > stats.largestAmp) {
                stats.secondAmp = stats.largestAmp;
                stats.largestAmp = v;
                stats.largestIndex = i;
            } else if (v > stats.secondAmp) {
                stats.secondAmp = v;
            }
        }
    }
    stats.A = sum;
    stats.B = sum > 0.0 ? 1.0 / sum : 0.0;
    stats.C = squares > 0.0 ? 1.0 / std::sqrt(squares) : 0.0;
    stats.meanFreq = sum > 0.0 ? weightedFreq / sum : 0.0;
    // A positive cgnorm is used as it is, one from -1.1 to 0 gives Fmax / f0min, and one below
    // -1.1 scales by its magnitude. For cgnorm = -2, a mean of 600 Hz and a strongest peak at 300
    // Hz, X = 2 * 2 = 4 and D = 0.25.
    double X;
    if (st.cgnorm > 0.0f)
        X = st.cgnorm;
    else if (st.cgnorm >= -1.1f)
        X = static_cast<double>(st.Fmax) / st.f0min;
    else
        X = -static_cast<double>(st.cgnorm) * std::max(1.0, stats.meanFreq / stats.strongestFreq);
    stats.D = 1.0 / X;
    return stats;
}

double iprimesCloseness(double x) {
    // Halving the distance to 0.5 makes the dip fade to 0 only at x = 0: x = 0.3 becomes 0.4, so m
    // = 0.1 and the result is 0.08 - 0.5 = -0.42.
    if (x < 0.5) x = 0.5 * (x + 0.5);
    const double d = std::fabs(x - std::floor(x + 0.5));
    if (d <= 0.25) return 1.0 - 16.0 * d * d;
    const double m = 0.5 - d;
    return x >= 0.75 ? 16.0 * m * m - 1.0 : 8.0 * m * m - 0.5;
}

double eval_f0_cand(State& st, const WorkPair* pairs, double f, int& pos, int end, const FrameStats& stats) {
    // The negated test also gives NaN the full mismatch. Below, path mode takes precedence over
    // the weighted criteria, and those over the spectral match.
    if (!(f > 0.0)) return 1.0;
    if (st.pathMode) return harmonicPath(st, pairs, f, pos, end, stats);
    if (st.useIprimes || st.useDiffStat) return weightedCriteria(st, pairs, f, pos, end, stats);
    return spectralMatch(st, pairs, f, pos, end, stats);
}

Candidate searchMultiples(State& st, const WorkPair* pairs, int n, const FrameStats& stats, Candidate entry) {
    const double fe = entry.f0;
    if (!(fe > 0.0)) return entry;
    const double base = std::max(static_cast<double>(st.f0min), fe);
    int pos = 0;
    for (int j = 2;; ++j) {
        const double g = j * base;
        // For fe = 100, f0min = 60 and f0max = 350 this tries 200 and 300. The limit uses the
        // entry's original f0, even after a multiple has replaced it.
        if (!(g < st.f0max && g <= 4.0 * fe)) break;
        const double m = eval_f0_cand(st, pairs, g, pos, n, stats);
        if (m < entry.mismatch) entry = Candidate{g, m};
    }
    return entry;
}

Refined refineCandidate(const State& st, const WorkPair* pairs, int n, double f0) {
    const bool weighted = st.useIprimes || st.useDiffStat;
    const double specma = weighted ? 1.0 : st.specma;
    const double envwei = weighted ? 0.0 : st.envwei;
    double numerator = 0.0, denominator = 0.0, energy = 0.0;
    double h = 1.0, reference = 1.0, previous = 1.0;
    int best = -1;
    double bestMerit = 0.0;

    auto close = [&] {
        const double a = st.peaks[static_cast<size_t>(best) + 1].amp;
        const double s = pairs[best].strength;
        // The quotient of these sums minimises a * (freq - h * f0)^2 over the harmonics: 101 Hz on
        // harmonic 1 and 198 Hz on harmonic 2 with equal amplitudes give 497 / 5 = 99.4 Hz.
        numerator += h * pairs[best].freq * a;
        denominator += h * h * a;
        energy += a * a;
        reference = 0.5 * (previous + s);
        previous = s;
        best = -1;
    };

    for (int q = 0; q < n; ++q) {
        const double t = pairs[q].freq / f0;
        if (t < 0.5) continue;
        if (t > h + 0.5) {
            if (best >= 0) close();
            h = nearestHarmonic(t);
        }
        const double s = pairs[q].strength;
        const double merit = (1.0 - 2.0 * std::fabs(t - h)) * specma * s - std::fabs(reference - s) * envwei;
        if (best < 0 || merit > bestMerit) {
            best = q;
            bestMerit = merit;
        }
    }
    // The last harmonic counts only when it lies wholly below Fmax.
    if (best >= 0 && (h == 1.0 || (h + 0.5) * f0 < st.Fmax)) close();
    if (!(denominator > 0.0)) return {f0, energy};
    return {limitTo(numerator / denominator, st.f0min, st.f0max), energy};
}

void evaluateCandidates(State& st, int n, F0SlotArray& slots) {
    const int count = std::clamp(st.candidateCount, 1, 3);
    for (int i = 0; i < count; ++i) slots[static_cast<size_t>(i)][0].f0 = 0.0f;
    const int N = st.rows();
    st.topRow = std::min(point(st, st.f0max) + 1, N - 1);

    const FrameStats stats = buildWorkList(st, n);
    const WorkPair* pairs = workList(st, n);
    // Entries start at mismatch 1, so a candidate needs some support to get in; equal entries
    // already form a valid heap.
    std::array<Candidate, 3> heap{};
    const auto first = heap.begin();
    const auto last = heap.begin() + count;

    if (st.useDiffStat && !st.useIprimes && stats.largestIndex >= 0 && stats.largestAmp >= 100.0 * stats.secondAmp) {
        // One peak dominates the frame: it is the candidate.
        heap[0] = Candidate{pairs[stats.largestIndex].freq, 0.0};
    } else {
        int pos = 0;
        for (int p = 0; p <= st.topRow; ++p) {
            // N - p falls to no less than 1 as p rises, so f never decreases and pos can be shared
            // by the whole scan.
            const double f = limitTo(st.Ftop / static_cast<double>(N - p), st.f0min, st.f0max);
            const double m = eval_f0_cand(st, pairs, f, pos, n, stats);
            if (m < heap[0].mismatch) {
                // The top is the worst entry kept; pop_heap moves it to the back, where the new
                // candidate replaces it.
                std::pop_heap(first, last, lessMismatch);
                *(last - 1) = Candidate{f, m};
                std::push_heap(first, last, lessMismatch);
            }
        }
        for (auto entry = first; entry != last; ++entry) *entry = searchMultiples(st, pairs, n, stats, *entry);
    }
    // The multiples changed some mismatches and may have broken the heap order, so a full sort is
    // needed to fill the slots best first.
    if (count > 1) std::stable_sort(first, last, lessMismatch);

    for (int i = 0; i < count; ++i) {
        const Candidate& entry = heap[static_cast<size_t>(i)];
        F0Candidate& record = slots[static_cast<size_t>(i)][0];
        record.f0 = static_cast<float>(entry.f0);
        // The score belongs to the candidate as measured; the refit below changes f0 only. An
        // unfilled entry leaves f0 = 0 and score 0.
        record.score = static_cast<float>(1.0 - entry.mismatch);
        record.energy = 0.0f;
        record.levelRatio = 0.0f;
        if (entry.f0 > 0.0) {
            const Refined refined = refineCandidate(st, pairs, n, entry.f0);
            record.f0 = static_cast<float>(refined.f0);
            record.energy = static_cast<float>(refined.energy);
        }
    }
}

}  // namespace f0lib
