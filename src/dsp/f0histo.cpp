/*
 * Finds fundamentals with a subharmonic histogram: peaks vote for the grid rows near their
 * frequency divided by 1, 2, 3 and so on, and rows where votes pile up become candidates. A frame
 * runs in the order buildHisto, sumHisto, findHistoMaxima, max_fft, clearHisto, sharing the
 * state's cells, sums, maxima and topRow. A cell holds the harmonic number a peak would have at
 * that row's frequency, and later steps read their harmonics from it, so clearing comes last.
 * Peaks are numbered from 1, which leaves 0 free to mean none.
 */
#include "dsp/f0histo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace f0lib {

namespace {

const Peak& peakAt(const State& st, int i) { return st.peaks[static_cast<size_t>(i)]; }

// N - trunc(Ftop / f + 0.5) as a double, before any clamping.
double rawPoint(const State& st, double f) { return static_cast<double>(st.N) - std::trunc(st.Ftop / f + 0.5); }

// Harmonic points of a candidate in the (frequency, level) plane, for the irregularity.
struct HullPoints {
    std::array<double, kHarmonicTableSize> x;
    std::array<double, kHarmonicTableSize> y;
    double depth = 0.0;  // summed depth of the points raised onto their chords
};

// Raises the points between kg and kd that lie on or below the chord onto it, summing their
// depths, and splits the span at the point highest above the chord.
void accumule(HullPoints& pts, int kg, int kd) {
    if (kd - 2 < kg) return;
    const double x0 = pts.x[static_cast<size_t>(kg)], y0 = pts.y[static_cast<size_t>(kg)];
    const double dx = pts.x[static_cast<size_t>(kd)] - x0;
    const double dy = pts.y[static_cast<size_t>(kd)] - y0;
    int split = kg;
    double highest = 0.0;
    for (int i = kg + 1; i < kd; ++i) {
        const size_t k = static_cast<size_t>(i);
        const double chord = dx != 0.0 ? y0 + dy * (pts.x[k] - x0) / dx : y0;
        const double above = pts.y[k] - chord;
        if (above <= 0.0) {
            // After a split the same point may be raised again to a higher chord. Each pass adds
            // only the further rise, so depth adds up to the whole distance.
            pts.depth -= above;
            pts.y[k] = chord;
        } else if (above > highest) {
            highest = above;
            split = i;
        }
    }
    if (split != kg) {
        accumule(pts, kg, split);
        accumule(pts, split, kd);
    }
}

// 1 within 5 % of the harmonic, falling to 0 at the tolerance.
double deviationWeight(double deviation, double tolerance) {
    const double d = std::fabs(deviation);
    if (d < 0.05) return 1.0;
    // The second test keeps the divisor below positive. With tolerance 0.2, a deviation of 0.1
    // gives (0.1 / 0.15)^2, about 0.44.
    if (d > tolerance || !(tolerance > 0.05)) return 0.0;
    const double w = (tolerance - d) / (tolerance - 0.05);
    return w * w;
}

}  // namespace

int point(const State& st, double f) {
    const int last = st.rows() - 1;
    if (f > st.Fmax) return last;
    // With N = 100 and Ftop = 1000, f = 97 gives 10.3 + 0.5, cut to 10, hence row 90, whose own
    // frequency is 100.
    const double p = rawPoint(st, f);
    // The negated test also sends NaN, and f = 0 with its infinite quotient, to row 0.
    if (!(p >= 0.0)) return 0;
    // A sub-harmonic factor below 1/2 would otherwise name row N.
    if (p > last) return last;
    return static_cast<int>(p);
}

double freq(const State& st, int p) { return st.Ftop / static_cast<double>(st.N - p); }

void buildHisto(State& st, int n) {
    const int N = st.rows();
    const double tolerance = st.tolerance;
    const double f0min = st.f0min, f0max = st.f0max, Fmax = st.Fmax;
    const double e = std::min(f0max * (1.0 + tolerance), Fmax);
    const double top = rawPoint(st, e);
    // topRow bounds the votes and the later summing and clearing, so it must be set before the
    // first vote.
    st.topRow = !(top >= 0.0) ? 0 : (top >= N ? N : static_cast<int>(top));
    // Votes stay within the rows that clearHisto empties.
    const int lastRow = std::min(st.topRow, N - 1);

    for (int i = 1; i <= n; ++i) {
        const double u = peakAt(st, i).freq;
        if (!(u < Fmax)) break;
        for (int v = 1; v < INT32_MAX; ++v) {
            // With limits 80 and 400, a 300 Hz peak votes around 300, 150 and 100 for v = 1, 2 and
            // 3; at v = 4, 75 is below the lower limit and ends the loop.
            const double w = u / v;
            if (!(w > f0min)) break;
            if (!(w < f0max)) continue;
            const double band = tolerance * w / v;
            const double upper = std::min(w + band, Fmax);
            const double lower = std::max(w - band, f0min);
            const int last = std::min(point(st, upper), lastRow);
            for (int p = point(st, lower); p <= last; ++p) {
                int32_t& cell = st.row(p)[i];
                if (cell == 0) {
                    cell = v;
                } else {
                    // Where the bands of v and v - 1 overlap, the points below their midpoint go to v.
                    const double midpoint2 = (2.0 * v - 1.0) * (w - band / (v - 1)) / (v - 1);
                    // midpoint2 is the lower edge of the v - 1 band plus the upper edge of the v
                    // band, so twice the middle of their overlap. With v = 1 the column is still
                    // empty after clearHisto, so v - 1 is not 0 here.
                    if (2.0 * freq(st, p) < midpoint2) cell = v;
                }
            }
        }
    }
}

void sumHisto(State& st, int n) {
    const int N = st.rows();
    const double tolerance = st.tolerance, Ftop = st.Ftop;
    for (int p = 0; p < st.topRow; ++p) {
        const double g = 1.0 / (tolerance * freq(st, p));
        const int32_t* cells = st.row(p);
        double sum = 0.0;
        for (int i = 1; i <= n; ++i) {
            const int h = cells[i];
            if (h == 0) continue;
            const Peak& peak = peakAt(st, i);
            const double m = peak.freq;
            const int r = point(st, m / h);
            if (r == p) {
                sum += peak.level;
                continue;
            }
            // Distance from the cell edge that faces the peak's own point, in tolerance units.
            const double edge = r < p ? Ftop / (N - p + 0.5) : Ftop / (N - p - 0.5);
            // With N = 100, Ftop = 1000 and tolerance 0.2, row 90 stands for 100 Hz and its lower
            // edge is 95.24. A 180 Hz peak voting as h = 2 misses it by 190.48 - 180 = 10.48, so o
            // = 0.524 and 0.476 of its level counts.
            const double o = std::fabs(g * (h * edge - m));
            if (o < 1.0) sum += peak.level * (1.0 - o);
        }
        st.histoSums[static_cast<size_t>(p)] = static_cast<float>(sum);
    }
    // Rows from topRow up may hold sums of an earlier frame, and findHistoMaxima reads all rows.
    for (int p = std::max(st.topRow, 0); p < N; ++p) st.histoSums[static_cast<size_t>(p)] = 0.0f;
}

void findHistoMaxima(State& st) {
    st.maximaCount = 0;
    const std::vector<float>& s = st.histoSums;
    const int M = st.rows() - 2;
    if (M <= 0) return;
    auto record = [&st](int p) {
        if (st.maximaCount < static_cast<int>(st.histoMaxima.size()))
            st.histoMaxima[static_cast<size_t>(st.maximaCount++)] = HistoMax{p, 0.0f};
    };
    if (s[0] > s[1]) record(1);
    for (size_t i = 0; i < static_cast<size_t>(M); ++i) {
        // A plateau is recorded at both ends: sums 1, 3, 3, 2 give points 1 and 2. An all-zero
        // histogram gives none.
        if ((s[i] < s[i + 1] && s[i + 1] >= s[i + 2]) || (s[i] == s[i + 1] && s[i + 1] > s[i + 2]))
            record(static_cast<int>(i) + 1);
    }
}

int bestUnusedMaximum(const State& st) {
    int best = -1;
    float bestSum = 0.0f;
    for (int q = 0; q < st.maximaCount; ++q) {
        const HistoMax& m = st.histoMaxima[static_cast<size_t>(q)];
        const float sum = st.histoSums[static_cast<size_t>(m.point)];
        // A mark of 0 means not used yet. The strict comparison passes over sums of 0 and lets the
        // earlier maximum win a tie.
        if (m.mark == 0.0f && sum > bestSum) {
            best = q;
            bestSum = sum;
        }
    }
    return best;
}

int nearestMaximum(const State& st, double f) {
    const int count = st.maximaCount;
    if (count <= 0) return -1;
    const int b = point(st, f);
    auto distance = [&st, b](int q) { return std::abs(st.histoMaxima[static_cast<size_t>(q)].point - b); };
    int best = b;
    int k = 0;
    int q = 0;
    // The maxima are stored in rising point order, so the walk can stop at the first one whose
    // distance no longer shrinks.
    while (q < count && distance(q) < best) {
        best = distance(q);
        k = q++;
    }
    const bool tie = q == count || distance(q) == best;
    if (tie && k + 1 < count) {
        const float sumK = st.histoSums[static_cast<size_t>(st.histoMaxima[static_cast<size_t>(k)].point)];
        const float sumNext = st.histoSums[static_cast<size_t>(st.histoMaxima[static_cast<size_t>(k + 1)].point)];
        return sumNext > sumK ? k : k + 1;
    }
    return k;
}

double rowF0(const State& st, int p, int n) {
    if (p > st.topRow) return freq(st, p);
    const int32_t* cells = st.row(p);
    double numerator = 0.0, denominator = 0.0;
    for (int i = 1; i <= n; ++i) {
        const int h = cells[i];
        if (h == 0) continue;
        const Peak& peak = peakAt(st, i);
        numerator += static_cast<double>(h) * peak.amp * peak.freq;
        denominator += static_cast<double>(h) * h * peak.amp;
    }
    if (!(denominator > 0.0)) return freq(st, p);
    return limitTo(numerator / denominator, st.f0min, st.f0max);
}

int harmonicTable(const State& st, double f, int n, HarmonicTable& table) {
    // Only the first L entries are cleared, so readers must stay within the returned H, which is
    // at most L - 1. A last peak at 1000 Hz with f = 200 gives 2 * 5.5 = 11 entries.
    const double length = std::trunc(2.0 * (peakAt(st, n).freq / f + 0.5));
    const int L = length >= kHarmonicTableSize ? kHarmonicTableSize : (length >= 1.0 ? static_cast<int>(length) : 1);
    std::fill_n(table.begin(), L, 0);
    const int32_t* cells = st.row(point(st, f));
    int H = 0;
    for (int i = 1; i <= n; ++i) {
        const int h = cells[i];
        if (h == 0) continue;
        if (h < L) {
            int32_t& entry = table[static_cast<size_t>(h)];
            const double target = h * f;
            if (entry == 0 || std::fabs(peakAt(st, i).freq - target) < std::fabs(peakAt(st, entry).freq - target))
                entry = i;
        }
        H = h;
    }
    return std::min(H, L - 1);
}

double lsqF0(const State& st, double f, const HarmonicTable& table, int H) {
    double numerator = 0.0, denominator = 0.0;
    for (int h = 1; h <= H; ++h) {
        const int j = table[static_cast<size_t>(h)];
        if (j == 0) continue;
        const Peak& peak = peakAt(st, j);
        // The same least-squares fit as in rowF0, but with one peak per harmonic, so several peaks
        // crowding one harmonic cannot pull the result.
        numerator += static_cast<double>(h) * peak.amp * peak.freq;
        denominator += static_cast<double>(h) * h * peak.amp;
    }
    if (!(denominator > 0.0)) return f;
    return limitTo(numerator / denominator, st.f0min, st.f0max);
}

double harmonicLevelSum(const State& st, double f, const HarmonicTable& table, int H) {
    double sum = 0.0;
    for (int h = 1; h <= H; ++h) {
        const int j = table[static_cast<size_t>(h)];
        if (j == 0) continue;
        const Peak& peak = peakAt(st, j);
        // The deviation is a share of f, not of the harmonic's own frequency, so high harmonics
        // get no wider band in hertz.
        sum += deviationWeight((peak.freq - h * f) / f, st.tolerance) * peak.level;
    }
    return sum;
}

double harmonicEnergy(const State& st, const HarmonicTable& table, int H) {
    double sum = 0.0;
    for (int h = 1; h <= H; ++h) {
        const int j = table[static_cast<size_t>(h)];
        if (j == 0) continue;
        const double a = peakAt(st, j).amp;
        sum += a * a;
    }
    return sum;
}

double irregularity(const State& st, double f, const HarmonicTable& table, int H) {
    if (H <= 1) return 1.0;
    HullPoints pts;
    pts.x[0] = pts.y[0] = 0.0;
    double total = 0.0;
    for (int h = 1; h <= H; ++h) {
        const size_t k = static_cast<size_t>(h);
        const int j = table[k];
        pts.x[k] = j ? static_cast<double>(peakAt(st, j).freq) : h * f;
        pts.y[k] = j ? static_cast<double>(peakAt(st, j).level) : 0.0;
        total += pts.y[k];
    }
    int start = 0;
    // Each tenth harmonic is a fixed chord end, and the last call takes the rest. Levels 10, 0, 10
    // at even spacing have the middle point raised to 6.67 and then to 10: depth 10, total 20,
    // result 2.
    for (; start + 10 <= H; start += 10) accumule(pts, start, start + 10);
    accumule(pts, start, H);
    return total > 0.0 ? 1.0 + 2.0 * pts.depth / total : 1.0;
}

double strongestLowPeak(const State& st, double limit, int n) {
    int best = 0;
    for (int i = 1; i <= n; ++i) {
        const Peak& peak = peakAt(st, i);
        if (peak.freq > limit && peak.freq < st.f0max && (best == 0 || peak.amp > peakAt(st, best).amp)) best = i;
    }
    return best ? peakAt(st, best).freq : st.f0max;
}

void insertCandidate(F0Slot& slot, const F0Candidate& record) {
    for (size_t i = 0; i < slot.size(); ++i) {
        // Filled records come first, in falling score. A new one goes ahead of an equal one and
        // pushes the last record out; a score below all of a full slot is dropped.
        if (slot[i].f0 == 0.0f || slot[i].score <= record.score) {
            std::move_backward(slot.begin() + static_cast<std::ptrdiff_t>(i), slot.end() - 1, slot.end());
            slot[i] = record;
            return;
        }
    }
}

void max_fft(State& st, int n, double gain, double energie, F0SlotArray& slots) {
    const double gain2 = gain * gain;
    // The record of a candidate f whose harmonics are in the table.
    auto makeRecord = [&](double f, const HarmonicTable& table, int H) {
        const double levels = harmonicLevelSum(st, f, table, H);
        const double energy = harmonicEnergy(st, table, H);
        const double irrg = irregularity(st, f, table, H);
        F0Candidate record;
        record.f0 = static_cast<float>(f);
        // The irregularity is at least 1, so for a positive energie the score does not exceed
        // levelRatio, and a jagged series lowers it.
        record.score = irrg * energie > 0.0 ? static_cast<float>(levels / (irrg * energie)) : 0.0f;
        record.energy = static_cast<float>(gain2 > 0.0 ? energy / gain2 : energy);
        record.levelRatio = energie > 0.0 ? static_cast<float>(levels / energie) : 0.0f;
        return record;
    };

    HarmonicTable table;
    for (size_t round = 0; round < slots.size(); ++round) {
        const int q = bestUnusedMaximum(st);
        // A round without an unused maximum writes nothing, so its slot keeps what the caller put
        // there.
        if (q < 0) continue;
        HistoMax& maximum = st.histoMaxima[static_cast<size_t>(q)];
        const double e = freq(st, maximum.point);
        const double g = rowF0(st, maximum.point, n);
        maximum.mark = static_cast<float>(g);

        const int H = harmonicTable(st, g, n, table);
        const double f = lsqF0(st, g, table, H);
        const double low = strongestLowPeak(st, 0.9 * e, n);
        const int k = point(st, 1.2 * low);
        // The record must be made here, because the challengers below overwrite the table it
        // reads.
        slots[round][0] = makeRecord(f, table, H);

        // The maxima near the multiples of g challenge it, up to the point of 1.2 x the low peak.
        if (point(st, 2.0 * g) > k) continue;
        for (int j = 2;; ++j) {
            const double multiple = j * g;
            if (!(st.Fmax >= multiple)) break;
            const int r = nearestMaximum(st, multiple);
            if (r >= 0 && st.histoMaxima[static_cast<size_t>(r)].mark == 0.0f) {
                HistoMax& near = st.histoMaxima[static_cast<size_t>(r)];
                const double gr = rowF0(st, near.point, n);
                // Marked even when no harmonic is found, so this maximum is not tried again in
                // this round or a later one.
                near.mark = static_cast<float>(gr);
                const int Hr = harmonicTable(st, gr, n, table);
                const double fr = lsqF0(st, gr, table, Hr);
                if (Hr != 0) insertCandidate(slots[round], makeRecord(fr, table, Hr));
            }
            if (point(st, (j + 1) * g) > k) break;
        }
    }
}

void clearHisto(State& st, int n) {
    // n must not be smaller than in buildHisto, or votes in the later columns would stay and mix
    // with the next frame's.
    const int columns = std::min(n + 1, st.peakCapacity);
    const int lastRow = std::min(st.topRow, st.rows() - 1);
    for (int p = 0; p <= lastRow; ++p) std::fill_n(st.row(p), columns, 0);
    st.topRow = 0;
}

}  // namespace f0lib
