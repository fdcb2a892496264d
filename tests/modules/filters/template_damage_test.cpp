// Damaged parameter files of the template-shaped filters: every prefix of a small valid file, and
// valid files with bytes overwritten (fixed seed), either work or end with the program's own
// errors (a fatal error or a parameter-file error), never anything else. Meant to run under the
// address and undefined-behaviour sanitizers as well.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "modules/filters/breakpt.h"
#include "modules/filters/filter_frames.h"
#include "modules/filters/harmony.h"
#include "modules/filters/template_files.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"

using namespace krvtest::filters;

namespace {

using Factory = Module* (*)(const FilterSpec&, std::vector<ResponsePair>&, bool&, bool, int, bool, Globals*, int, int);

class DamagedTemplateFiles : public krvtest::ParamFileTest {
protected:
    // Runs frames at a few times (one going back); true when the file was taken.
    bool tryFile(Factory factory, const char* type, const std::string& bytes, int mode) {
        const std::string path = write("damaged.bin", bytes);
        FilterSpec spec;
        spec.type = type;
        spec.param = path.c_str();
        Globals g;
        auto frame = make_frame(kReprAmpFreq, 0.0);
        try {
            std::unique_ptr<Module> module(
                factory(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], true, mode, true, &g, 0, 0));
            module->connect(frame.get());
            for (double t : {0.0, 0.5, 1.5, 0.25, 3.0}) {
                refill(*frame, t);
                module->run(true);
            }
            return true;
        } catch (const krv::KernelExit&) {
        } catch (const krv::ParameterFileError&) {
        }
        return false;
    }
    void damage(Factory factory, const char* type, const std::string& valid) {
        for (int mode : {kCombineMul, kCombineDirect}) {
            EXPECT_TRUE(tryFile(factory, type, valid, mode)) << type;
            for (size_t length = 0; length < valid.size(); ++length) tryFile(factory, type, valid.substr(0, length), mode);
            std::mt19937 random(5);
            for (int i = 0; i < 60; ++i) {
                std::string bytes = valid;
                for (int j = 0; j < 3; ++j) {
                    const size_t at = random() % bytes.size();
                    bytes[at] = static_cast<char>(random() % 4 == 0 ? 0xff : random());
                }
                tryFile(factory, type, bytes, mode);
            }
        }
    }
};

}  // namespace

TEST_F(DamagedTemplateFiles, TemplateFiles) {
    for (int32_t kind : {1, 3}) {
        Bytes b = template_header(kind, 10240.0f, "cmd");
        const int n = 5;
        for (float time : {0.0f, 1.0f, 2.0f}) {
            std::vector<float> values;
            for (int k = 0; k < n * (kind == 3 ? 2 : 1); ++k) values.push_back(0.5f + 0.1f * k + time);
            template_frame(b, time, n, values);
        }
        damage(new_gabarit_filtre, "gabarit", b);
    }
}

TEST_F(DamagedTemplateFiles, BreakPointFiles) {
    Bytes binary;
    binary.text("BPBINARY");
    for (float time : {0.0f, 1.0f}) binary.f32(time).i32(2).i32(2).floats({100, -6, 0.5f, 4000, -12, 1.0f});
    damage(new_breakpt_filtre, "breakpt", binary);
    damage(new_breakpt_filtre, "breakpt-transp", "-3\n# c\n0 0 2 100 -6 4000 -3\r\n1 0 2 100 -3 4000 -3 # e\n");
}

TEST_F(DamagedTemplateFiles, HarmonicFiles) {
    Bytes b;
    b.f32(0.0f).f32(3.0f).f32(1000.0f).floats({1, 0.1f, 2, 0.2f, 3, 0.3f, 4, 0.4f, 5, 0.5f});
    b.f32(1.0f).f32(1.0f).f32(2000.0f).floats({1, 2});
    damage(new_harm_filtre, "harmony", b);
}
