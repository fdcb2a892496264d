// Templates in SDIF files from the command line on white noise (sigma 0.1, 2 s): the template
// filter and the envelope scaling filter against the unfiltered resynthesis, the printout of
// copied and mapped templates, and the stream fallback of a scaling file on a stereo run.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "modules/filters/filter_run_folder.h"
#include "modules/filters/sdif_templates.h"
#include "sound_files.h"

using namespace krvtest;
using namespace krvtest::filters;

namespace {

// One folder of input files and one pair of unfiltered references serve the whole suite. Each test
// writes its own outputs beside them, so a new test must not reuse an input's name.
class SdifTemplateRuns : public krvtest::filters::RunFolder<SdifTemplateRuns> {
protected:
    // Runs once, before the first test. The sound files must exist before the two reference runs
    // at the end read them.
    static void SetUpTestSuite() {
        dir = new TempDir;
        // A fixed seed gives the same noise on every run, so the dB thresholds don't depend on
        // chance.
        std::mt19937 random(29);
        std::normal_distribution<double> gauss(0.0, 0.1);
        // 176400 values, enough for 2 s of two channels. The mono files take their samples from
        // the front of the same buffer.
        std::vector<double> noise(2 * 44100 * 2);
        for (double& v : noise) v = gauss(random);
        write_sound(at("noise.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 2 * 44100,
                    [&](int64_t i, int) { return noise[size_t(i)]; }, 44100);
        // Frame i, channel c takes value 2i + c, so the channels carry different noise and the
        // last index is 176399.
        write_sound(at("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 2 * 44100,
                    [&](int64_t i, int c) { return noise[size_t(2 * i + c)]; }, 44100);
        write_sound(at("noise10k.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 2 * 10240,
                    [&](int64_t i, int) { return noise[size_t(i)]; }, 10240);
        // The info row is gabmode 1 and samplerate 44100. The single data frame has 513 rows of
        // 0.5, one for each bin of a 1024-point transform (1024 / 2 + 1), so the expected gain is
        // 0.5 at every frequency.
        write_sdif_frames(at("flat05.sdif"),
                          {{"IGBG", 0, 0.0, {{"IGBG", {{1.0, 44100.0}}}}},
                           {"1GB1", 0, 0.0, {frame_info(), column("1GB1", std::vector<double>(513, 0.5))}}});
        // A constant factor of 1 at both ends of the 2 s leaves the template's gain of 0.5 as it
        // is. Both frames are in stream 0, which the stereo test relies on.
        write_sdif_frames(at("s.sdif"), {{"1FQ0", 0, 0.0, {column("1FQ0", {1.0})}},
                                         {"1FQ0", 0, 2.0, {column("1FQ0", {1.0})}}});
        // The same options as the filtered runs but without a filter, so a comparison shows the
        // filter's effect alone.
        plain = run_ok({"-Afft", "-Z", "-S", "noise.wav", "plain.wav"});
        plainStereo = run_ok({"-Afft", "-Z", "-S", "stereo.wav", "plain2.wav"});
    }
    // SNR of out against scale x reference, in dB.
    static double snr_db(const std::vector<double>& out, const std::vector<double>& reference, double scale) {
        // A wrong length or an empty output gives -1, which fails any of the 100 dB checks without
        // indexing past the shorter vector.
        if (out.size() != reference.size() || out.empty()) return -1.0;
        double signal = 0.0, error = 0.0;
        for (size_t i = 0; i < out.size(); ++i) {
            signal += scale * reference[i] * scale * reference[i];
            error += (out[i] - scale * reference[i]) * (out[i] - scale * reference[i]);
        }
        // The floor avoids a division by zero when the output matches exactly. A silent reference
        // gives minus infinity and so fails too.
        return 10 * std::log10(signal / std::max(error, 1e-300));
    }

    static inline std::vector<double> plain, plainStereo;
};

}  // namespace

TEST_F(SdifTemplateRuns, TemplatesHalveTheSound) {
    struct Case {
        const char* filter;
        const char* param;
    };
    // The two trailing ones of the last case must leave the result at the same half level as the
    // plain form.
    const Case cases[] = {{"-Fgabarit", "flat05.sdif"}, {"-Fenvscal", "flat05.sdif"}, {"-Fenvscal", "flat05.sdif,1,1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " " + c.param);
        RunResult result = run({"-v", "-Afft", "-Z", "-S", "noise.wav", c.filter, c.param, "out.wav"});
        // Stops here on failure, because out.wav from the previous case is still in the folder and
        // would be compared instead.
        ASSERT_EQ(result.status, 0) << result.err;
        if (std::string(c.filter) == "-Fgabarit") {
            EXPECT_NE(result.err.find("filtre-gabarit:descrcp"), std::string::npos) << result.err;
        }
        // At 100 dB the error's RMS is at most 1e-5 of the halved reference.
        EXPECT_GE(snr_db(read_sound(at("out.wav")).samples, plain, 0.5), 100.0);
    }
    // Another rate: the template is mapped onto the bins.
    RunResult mapped = run({"-v", "-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav", "-Fgabarit", "flat05.sdif",
                            "mapped.wav"});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    // Only the message of the mapping is checked for this run, not the level of mapped.wav.
    EXPECT_NE(mapped.err.find("filtre-gabarit:descrint"), std::string::npos) << mapped.err;
}

// The program's own template files hold their header in the stream after the last channel: a
// selection that names it reads them, one without it finds no header or no template.
TEST_F(SdifTemplateRuns, SelectionsOfTheProgramsOwnFiles) {
    // The mono file has its template in stream 0 and its header in stream 1. The stereo file has
    // templates in 0 and 1 and its header in 2.
    ASSERT_EQ(run({"-A", "-OS1", "-S", "noise.wav", "own.sdif"}).status, 0);
    ASSERT_EQ(run({"-A", "-OS1", "-S", "stereo.wav", "own2.sdif"}).status, 0);
    // Without a selection the whole file is read. This output is the reference for the selected
    // runs.
    ASSERT_EQ(run({"-Afft", "-Z", "-S", "noise.wav", "-Fgabarit", "own.sdif", "whole.wav"}).status, 0);
    const std::vector<double> whole = read_sound(at("whole.wav")).samples;
    RunResult selected = run({"-Afft", "-Z", "-S", "noise.wav", "-Fgabarit", "own.sdif::#0,1", "sel.wav"});
    ASSERT_EQ(selected.status, 0) << selected.err;
    // Naming both streams of the mono file selects everything in it, so the samples must be equal
    // bit for bit.
    EXPECT_EQ(read_sound(at("sel.wav")).samples, whole);
    ASSERT_EQ(run({"-Afft", "-Z", "-S", "noise.wav", "-Fgabarit", "own2.sdif::#1,2", "sel2.wav"}).status, 0);
    // The second stereo channel was analysed from other noise, so its template must give another
    // sound.
    EXPECT_NE(read_sound(at("sel2.wav")).samples, whole);
    struct Case {
        const char* param;
        int status;
        const char* key;
    };
    // The first and last cases name a channel but not the header stream, 1 or 2. The middle one
    // names only the header, so the file is recognised but has no template to apply.
    const Case cases[] = {{"own.sdif::#0", 214, "filtre-gabarit:unsupportedsdiffile"},
                          {"own.sdif::#1", 255, "filtre:fileempty"},
                          {"own2.sdif::#1", 214, "filtre-gabarit:unsupportedsdiffile"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        RunResult refused = run({"-Afft", "-Z", "-S", "noise.wav", "-Fgabarit", c.param, "bad.wav"});
        EXPECT_EQ(refused.status, c.status) << refused.err;
        EXPECT_NE(refused.err.find(c.key), std::string::npos) << refused.err;
    }
}

TEST_F(SdifTemplateRuns, ScalingFileFallsBackToStreamZero) {
    RunResult result = run({"-v", "-Afft", "-Z", "-S", "stereo.wav", "-Fenvscal", "flat05.sdif,s.sdif", "out2.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The position is kept so that the next search starts at the warning. A mention of s.sdif
    // earlier in the output then can't satisfy it.
    const size_t warning = result.err.find("filtre-envscal:esfilereadfallback");
    ASSERT_NE(warning, std::string::npos) << result.err;
    EXPECT_NE(result.err.find("s.sdif", warning), std::string::npos) << result.err;
    // The samples of both channels are compared together, so a second channel left unscaled would
    // pull the ratio far below 100 dB.
    EXPECT_GE(snr_db(read_sound(at("out2.wav")).samples, plainStereo, 0.5), 100.0);
}

TEST_F(SdifTemplateRuns, DamagedTemplateFiles) {
    // Has a data frame but no info frame before it.
    write_sdif_frames(at("noinfo.sdif"), {{"1GB1", 0, 0.0, {frame_info(), column("1GB1", {1, 1})}}});
    write_sdif_frames(at("igen.sdif"), {{"IGEN", 0, 0.0, {{"IGEN", {{44100.0}}}}}});
    // Mode 9 is in the info frame, but no data frame follows.
    write_sdif_frames(at("mode9.sdif"), {{"IGBG", 0, 0.0, {{"IGBG", {{9.0, 44100.0}}}}}});
    struct Case {
        const char* file;
        int status;
        const char* key;
    };
    // The same message can come with status 214 or 255, so both are checked. The third case uses
    // an intact file, but selects stream 3 while its frames are in stream 0.
    const Case cases[] = {{"noinfo.sdif", 214, "filtre-gabarit:unsupportedsdiffile"},
                          {"igen.sdif", 255, "filtre-gabarit:unsupportedsdiffile"},
                          {"flat05.sdif::#3", 214, "filtre-gabarit:unsupportedsdiffile"},
                          {"mode9.sdif", 255, "filtre:fileempty"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RunResult result = run({"-Afft", "-Z", "-S", "noise.wav", "-Fgabarit", c.file, "bad.wav"});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.key), std::string::npos) << result.err;
    }

    // A file cut inside a later frame: the SDIF layer's error ends the run with a status.
    std::vector<SdifFrameSpec> frames = {{"IGBG", 0, 0.0, {{"IGBG", {{1.0, 44100.0}}}}}};
    // Four template frames at 0, 0.4, 0.8 and 1.2 s, so complete frames precede the damaged one.
    for (int i = 0; i < 4; ++i)
        frames.push_back({"1GB1", 0, 0.4 * i, {frame_info(), column("1GB1", std::vector<double>(513, 0.5))}});
    write_sdif_frames(at("cut.sdif"), frames);
    // The last matrix alone holds 513 four-byte values, 2052 bytes, so removing 1000 bytes ends
    // the file inside it.
    std::filesystem::resize_file(at("cut.sdif"), std::filesystem::file_size(at("cut.sdif")) - 1000);
    RunResult cut = run({"-Afft", "-Z", "-S", "noise.wav", "-Fgabarit", "cut.sdif", "cut.wav"});
    // Either failure status is accepted; a crash or a successful end is not.
    EXPECT_TRUE(cut.status == 255 || cut.status == 214) << cut.status << cut.err;
    EXPECT_FALSE(cut.err.empty());
}
