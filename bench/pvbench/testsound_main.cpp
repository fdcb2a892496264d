// Writes one of the deterministic test sounds as a WAV file.
//   krv_testsound KIND OUT.wav [--seconds S] [--f0 HZ] [--partials N] [--seed N] [--pcm16]
// KIND: mix (stereo music-like mix), twin (the mix, both channels identical), harmonic (stationary
// harmonic tone, mono), inharmonic (ten stationary inharmonic partials, mono), clicks (decaying clicks, mono), speechlike (vowel-like syllables and pauses,
// mono), noise (stationary coloured noise, mono; --seed picks the take). 44.1 kHz, 32-bit float unless
// --pcm16.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "signals.h"
#include "soundfile.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: krv_testsound mix|twin|harmonic|inharmonic|clicks|speechlike|noise OUT.wav [--seconds S] [--f0 HZ] "
                 "[--partials N] [--seed N] [--pcm16]\n");
    return 2;
}

bool read_number(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string kind = argv[1];
    const std::string path = argv[2];
    double seconds = 4.0, f0 = 220.0, partialCount = 10, seed = 1;
    auto format = pvbench::SampleFormat::Float32;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        double* target = nullptr;
        if (option == "--pcm16") {
            format = pvbench::SampleFormat::Pcm16;
            continue;
        }
        if (option == "--seconds") target = &seconds;
        else if (option == "--f0") target = &f0;
        else if (option == "--partials") target = &partialCount;
        else if (option == "--seed") target = &seed;
        if (target == nullptr || i + 1 >= argc || !read_number(argv[i + 1], *target)) return usage();
        ++i;
    }
    if (seconds <= 0 || seconds > 3600 || f0 <= 0 || partialCount < 1 || seed < 0 || seed > 4294967295.0) return usage();

    const int rate = 44100;
    pvbench::Sound sound;
    if (kind == "mix") sound = pvbench::music_mix(seconds, rate);
    else if (kind == "twin") sound = pvbench::identical_channels(pvbench::music_mix(seconds, rate), 2);
    else if (kind == "harmonic") sound = pvbench::harmonic_tone(seconds, rate, f0, static_cast<int>(partialCount));
    else if (kind == "inharmonic") sound = pvbench::inharmonic_tone(seconds, rate);
    else if (kind == "clicks") sound = pvbench::decaying_clicks(seconds, rate, pvbench::kClickFirst, pvbench::kClickPeriod);
    else if (kind == "speechlike") sound = pvbench::speechlike(seconds, rate, static_cast<std::uint64_t>(seed));
    else if (kind == "noise") sound = pvbench::coloured_noise(seconds, rate, static_cast<std::uint64_t>(seed));
    else return usage();

    try {
        pvbench::write_wav(path, sound, format);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krv_testsound: cannot write %s\n", e.what());
        return 1;
    }
    return 0;
}
