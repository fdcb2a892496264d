/*
 * Sets up a folder of short tones on first use, then carries out one program run inside it and
 * sorts how that run ended. The folder and its tones sit in one static object, so the runs of a
 * process share them. A run switches the current folder of the whole process, which is why runs
 * must follow one another and not overlap. It ends in normal completion, in a refusal that is
 * cleaned up, or in a fault that aborts.
 */
#include "program_run.h"

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "driver/krv.h"
#include "fuzz_support.h"
#include "modules/partpatch.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace krvfuzz {
namespace {

void write_tone(const std::string& path, int channels) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!out) std::abort();
    std::vector<float> frame(static_cast<size_t>(channels));
    for (int i = 0; i < 8820; ++i) {
        // 0.05 * (c + 1) radians per frame at 44100 Hz gives about 351 Hz in channel 0 and 702 Hz
        // in channel 1.
        for (int c = 0; c < channels; ++c) frame[static_cast<size_t>(c)] = 0.3f * std::sin(0.05f * (c + 1) * i);
        sf_writef_float(out, frame.data(), 1);
    }
    sf_close(out);
}

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
}

struct RunFolder {
    RunFolder() {
        setenv("KRVADMIN", KRV_FUZZ_CATALOGUE, 1);
        write_tone(folder.path() + "/tone.wav", 1);
        write_tone(folder.path() + "/tone1.wav", 2);
        write_tone(folder.path() + "/tone2.wav", 2);
    }
    InputFolder folder;
};

}  // namespace

const std::string& run_folder() {
    static RunFolder made;  // removed by its destructor at exit
    return made.folder.path();
}

void put_run_file(const std::string& name, const uint8_t* data, size_t size) {
    std::FILE* out = std::fopen((run_folder() + "/" + name).c_str(), "wb");
    // An empty input passes: fwrite returns 0, which equals size, and an empty file is left.
    if (!out || std::fwrite(data, 1, size, out) != size) std::abort();
    std::fclose(out);
}

bool leaves_run_folder(const std::string& text) { return text.find('/') != std::string::npos || text.find('\\') != std::string::npos; }

void run_program(const std::vector<std::string>& args) {
    const std::filesystem::path back = std::filesystem::current_path();
    std::filesystem::current_path(run_folder());
    std::vector<const char*> argv{"korvane", "-nmt"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    // Stays null if KRVmain throws, so the refusal handler cleans up only when the throw came
    // later, from the run or the release.
    Globals* g = nullptr;
    try {
        g = KRVmain(static_cast<int>(argv.size()), argv.data(), false);
        if (g) {
            if (!g->mThreadParts.empty()) g->mThreadParts[0]->run(-1);
            release_patches(g);
            delete g;
        }
    } catch (const krv::InternalError& e) {
        fault(e.what());
    } catch (const krv::KRVError& e) {
        if (e.category() == 48) fault(e.what());  // an exception the program did not expect
        if (g) {
            discard_patches(g);
            delete g;
        }
    } catch (const std::exception& e) {
        fault(e.what());
    } catch (...) {
        fault("unknown exception");
    }
    // A relative name, so it must be removed before the current folder is switched back.
    std::remove("out.wav");
    std::filesystem::current_path(back);
}

}  // namespace krvfuzz
