// The resampler's tasks from read positions: the two- and four-at-a-time forms give the
// one-sample form's tasks field for field, for positions at and near whole samples, below 0, far out, and for
// every count (odd ones leave a sample to the one-sample form).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "modules/synthesis/resample_tasks.h"

namespace {

std::vector<double> positions() {
    std::vector<double> x = {0.0, -0.0, -0.25, -3.5, -1e9, 1.0, 2.0, 7.0, 0.5, 1.25, 3.999, 1e-17, 1e-16, 2.2e-16,
                             2.3e-16, 5.0 + 1e-15, 1e6 + 0.75, 123.456789, 17.0625};
    for (double w : {1.0, 2.0, 100.0, 65536.0}) {
        x.push_back(std::nextafter(w, 0.0));
        x.push_back(std::nextafter(w, 1e300));
    }
    // A run of a linearly changing step, as the run loop makes them.
    double pos = 3.3, step = 1.189207115002721;
    for (int i = 0; i < 40; ++i) {
        x.push_back(pos);
        pos += step;
        step += 1e-5;
    }
    return x;
}

void expect_same(const ResampleTask& a, const ResampleTask& b, const std::string& where) {
    EXPECT_EQ(a.before, b.before) << where;
    EXPECT_EQ(a.after, b.after) << where;
    EXPECT_EQ(a.history, b.history) << where;
    EXPECT_EQ(std::signbit(a.weight), std::signbit(b.weight)) << where;
    EXPECT_EQ(a.weight, b.weight) << where;
    EXPECT_EQ(a.out, b.out) << where;
}

TEST(ResampleTasks, TheVectorFormsGiveTheOneSampleTasks) {
    const std::vector<double> x = positions();
    // Nothing is read through the pointers, but they stay within these.
    std::vector<float> table(255 * 107 + 1), history(1000002), out(17);
    const ResampleTaskForm four = resample_tasks_avx2();
    if (!four) std::printf("(no AVX2 on this processor: the four-at-a-time form is not tested)\n");
    for (int P : {1, 3, 89, 255}) {
        for (size_t taps : {size_t{2}, size_t{107}}) {
            const ResamplePhases phases{table.data(), taps, P};
            const ResampleTaskMaker maker(phases, history.data());
            for (size_t start = 0; start < x.size(); start += 7) {
                for (size_t count = 1; count <= 17 && start + count <= x.size(); ++count) {
                    ResampleTask tasks[17], fours[17];
                    maker.make(x.data() + start, count, out.data(), tasks);
                    if (four) four(phases, history.data(), x.data() + start, count, out.data(), fours);
                    for (size_t i = 0; i < count; ++i) {
                        const ResampleTask one = resample_task(phases, history.data(), x[start + i], out.data() + i);
                        const std::string where = "P " + std::to_string(P) + " taps " + std::to_string(taps) + " x " +
                                                  std::to_string(x[start + i]) + " count " + std::to_string(count);
                        expect_same(tasks[i], one, where);
                        if (four) expect_same(fours[i], one, where + " (four at a time)");
                    }
                }
            }
        }
    }
}

TEST(ResampleTasks, PhasesBracketTheFraction) {
    const int P = 5;
    const size_t taps = 10;
    static float kernel[P * taps + 1], history[4], out[1];
    const ResamplePhases phases{kernel, taps, P};
    struct Case {
        double x;
        const float* before;
        const float* after;
        const float* h;
        double weight;
    };
    // phi = P (1 - fraction): the phase before it and the next, the last one wrapping to phase 0 one tap on.
    for (Case c : {Case{2.0, kernel, nullptr, history + 2, 0.0}, Case{-4.0, kernel, nullptr, history, 0.0},
                   Case{2.5, kernel + 2 * taps, kernel + 3 * taps, history + 3, 0.5},
                   Case{2.9, kernel, kernel + taps, history + 3, 5 * (1 - 0.8999999999999999)},
                   Case{2.1, kernel + 4 * taps, kernel + 1, history + 3, 5 * (1 - 0.10000000000000009) - 4}}) {
        const ResampleTask t = resample_task(phases, history, c.x, out);
        EXPECT_EQ(t.before, c.before) << c.x;
        EXPECT_EQ(t.after, c.after) << c.x;
        EXPECT_EQ(t.history, c.h) << c.x;
        EXPECT_DOUBLE_EQ(t.weight, c.weight) << c.x;
    }
}

}  // namespace
