// The recursive-filter amplifier: the coefficient text in both forms, its refusals, and the
// filter running across frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "amp_fixture.h"
#include "modules/amplifiers/ampli_iir.h"
#include "norvix/norvix_error.h"

using namespace amp_test;

namespace {

// Copies the filter's vector into a std::vector, so that the tests can compare it with a brace
// list and gtest can print it.
std::vector<float> values(const norvix::Vector<float>& v) {
    std::vector<float> out;
    for (int k = 0; k < v.size(); ++k) out.push_back(v[k]);
    return out;
}

// The cast is unchecked: it holds only for amplifiers made by new_iir. The reference dies with the
// amplifier, so it must not be used after the next attach on the same rig.
AmpliIIR& model_of(Module_Amplifier& amp) { return static_cast<AmpliIIR&>(*amp.model); }

// One text and the filter it must give. `state` is the expected length of the filter's memory, the
// longest delay on either side: for "2,0.3,0.2,0.1;3,1,-0.4,0.1" the numerator reaches back 2 * 2
// = 4 samples and the denominator 2 * 3 = 6, so it is 6.
struct ParseCase {
    const char* text;
    int numstep;
    std::vector<float> num;
    int denstep;
    std::vector<float> den;
    int state;
};

// Both ';' and '/' may part the two lists. The coefficients are kept as written: the denominator
// {2} stays 2 and is not divided out at parsing. With a single coefficient on each side nothing is
// delayed, and the state is empty.
TEST(AmpliIIR, InlineCoefficients) {
    const ParseCase cases[] = {
        {"1,0.5,0.5;1,1", 1, {0.5f, 0.5f}, 1, {1}, 1},
        {"1,1;100,1,-0.5", 1, {1}, 100, {1, -0.5f}, 100},
        {"1,1/100,1,-0.5", 1, {1}, 100, {1, -0.5f}, 100},
        {"2,0.3,0.2,0.1;3,1,-0.4,0.1", 2, {0.3f, 0.2f, 0.1f}, 3, {1, -0.4f, 0.1f}, 6},
        {"1,1e-3;1,2", 1, {1e-3f}, 1, {2}, 0},
    };
    for (const ParseCase& c : cases) {
        Rig rig;
        Module_Amplifier* amp = new_iir(c.text, &rig.g, rig.g.mProc, 0);
        AmpliIIR& m = model_of(rig.attach(amp));
        EXPECT_EQ(m.numstep, c.numstep) << c.text;
        EXPECT_EQ(values(m.num), c.num) << c.text;
        EXPECT_EQ(m.denstep, c.denstep) << c.text;
        EXPECT_EQ(values(m.den), c.den) << c.text;
        EXPECT_EQ(m.state.size(), c.state) << c.text;
        EXPECT_EQ(amp->mType, 1538u);
    }
}

// Each text breaks one rule of the form "step,values;step,values". A leading denominator
// coefficient of 0 is refused even when another follows it, as in "1,1;1,0,1", because the output
// is divided by it.
TEST(AmpliIIR, MalformedTextsAreRefused) {
    const char* const texts[] = {
        "12",            // no separator
        "1;1,1",         // the first separator is not ','
        "1,1,1",         // no end of the numerator list
        "1,1;100",       // no ',' after the denominator step
        "1,;1,1",        // no numerator value
        "1,1;1,",        // no denominator value
        "-1,1;1,1",      // negative steps
        "1,1;-100,1,-0.5",
        "1,1;1,0",       // a0 = 0
        "1,1;1,0,1",
        "",
    };
    Rig rig;
    for (const char* text : texts)
        EXPECT_EQ(fatalText([&] { new_iir(text, &rig.g, rig.g.mProc, 0); }),
                  catalogueText("ampli-iir:paramsstrerr", text))
            << text;
}

// In a file, blanks and line ends also separate numbers, and a line starting with '#' is skipped.
// The parsed result must equal that of the inline form.
TEST(AmpliIIR, CoefficientFiles) {
    Rig rig;
    struct Case {
        const char* content;
        std::vector<float> num, den;
        int numstep, denstep;
    };
    const Case cases[] = {
        {"1,1 ;100,1,-0.5\n", {1}, {1, -0.5f}, 1, 100},
        {"# echo\n1 1\n/\n100 1 -0.5\n", {1}, {1, -0.5f}, 1, 100},
        {"2, 0.3, 0.2, 0.1 ; 3, 1, -0.4, 0.1", {0.3f, 0.2f, 0.1f}, {1, -0.4f, 0.1f}, 2, 3},
    };
    for (const Case& c : cases) {
        const char* path = rig.file("coefficients.txt", c.content);
        AmpliIIR& m = model_of(rig.attach(new_iir(path, &rig.g, rig.g.mProc, 0)));
        EXPECT_EQ(m.numstep, c.numstep) << c.content;
        EXPECT_EQ(values(m.num), c.num) << c.content;
        EXPECT_EQ(m.denstep, c.denstep) << c.content;
        EXPECT_EQ(values(m.den), c.den) << c.content;
    }
    // The refusals of file contents: no mark between the lists, an empty list on either side, a
    // leading coefficient of 0, and a third list. The message names the path, not the content.
    const char* const refused[] = {"1,1 100,1,-0.5", "1,1;", "1,1;1,0", ";1,1", "1,1;1,1;2"};
    for (const char* content : refused) {
        const char* path = rig.file("bad.txt", content);
        EXPECT_EQ(fatalText([&] { new_iir(path, &rig.g, rig.g.mProc, 0); }),
                  catalogueText("ampli-iir:paramsstrerr", path))
            << content;
    }
    const std::string missing = (rig.dir.path() / "missing.txt").string();
    EXPECT_EQ(fatalText([&] { new_iir(missing.c_str(), &rig.g, rig.g.mProc, 0); }),
              catalogueText("util:bpopenerror", missing.c_str()));
    // A folder opens but cannot be read.
    std::filesystem::create_directory(rig.dir.path() / "folder.txt");
    const std::string folder = (rig.dir.path() / "folder.txt").string();
    EXPECT_EQ(fatalText([&] { new_iir(folder.c_str(), &rig.g, rig.g.mProc, 0); }),
              catalogueText("ampli-iir:paramsopenerr", folder.c_str()));
}

// An impulse through the filter, in frames of `hop` samples.
std::vector<float> impulse_response(const char* text, int total, int hop) {
    // One rig serves the whole signal, so the filter's memory has to carry over from frame to
    // frame.
    Rig rig;
    rig.attach(new_iir(text, &rig.g, rig.g.mProc, 0));
    std::vector<float> all;
    for (int start = 0; start < total; start += hop) {
        // The last frame is cut to what remains: 1000 samples in hops of 64 give 15 full frames
        // and one of 40.
        std::vector<float> frame(static_cast<size_t>(std::min(hop, total - start)), 0.0f);
        if (start == 0) frame[0] = 1.0f;
        EXPECT_EQ(rig.feed(frame, (start + hop) / kRate), kRunFrame);
        const std::vector<float> out = rig.output();
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

// The echo text means y[n] = x[n] + 0.5 y[n - 100], so sample 300 is 0.125. With a hop of 64 the
// first echo falls in the second frame and is found only if the state survives; with 1000
// everything lies in one frame. "1,2;1,4" gives 2 / 4 = 0.5, which shows the division by the first
// denominator coefficient.
TEST(AmpliIIR, ImpulseResponses) {
    struct Case {
        const char* text;
        int hop;
        float (*expected)(int n);
    };
    const Case cases[] = {
        {"1,1;100,1,-0.5", 64, [](int n) { return n % 100 == 0 ? std::pow(0.5f, static_cast<float>(n / 100)) : 0.0f; }},
        {"1,1;100,1,-0.5", 1000, [](int n) { return n % 100 == 0 ? std::pow(0.5f, static_cast<float>(n / 100)) : 0.0f; }},
        {"1,1;1,1", 64, [](int n) { return n == 0 ? 1.0f : 0.0f; }},
        {"1,2;1,4", 64, [](int n) { return n == 0 ? 0.5f : 0.0f; }},
        {"1,0.5,0.5;1,1", 64, [](int n) { return n <= 1 ? 0.5f : 0.0f; }},
    };
    for (const Case& c : cases) {
        const std::vector<float> y = impulse_response(c.text, 1000, c.hop);
        ASSERT_EQ(y.size(), 1000u);
        for (int n = 0; n < 1000; ++n) ASSERT_NEAR(y[static_cast<size_t>(n)], c.expected(n), 1e-6) << c.text << " at " << n;
    }
}

// A step is the delay between two taps: 0 is refused with the coefficients, on either side and
// whatever the number of coefficients there.
TEST(AmpliIIR, AStepOfZeroIsRefusedWithTheCoefficients) {
    // A step of 0 has a message of its own, while a negative step gets the general one for
    // malformed texts.
    Rig rig;
    for (const char* text : {"0,1,1;1,1", "0,1;1,1", "1,0.5,0.5;0,1", "0,0.5,0.5;1,1"})
        EXPECT_EQ(fatalText([&] { new_iir(text, &rig.g, rig.g.mProc, 0); }), catalogueText("ampli-iir:zerostep", text))
            << text;
}

}  // namespace
