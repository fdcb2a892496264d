// Reading one template frame of a binary template file and mapping it onto the filter's bins.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

#include "modules/filters/gabarit.h"
#include "norvix/norvix_routines.h"
#include "runtime/langmessages.h"

// Header fields and values are taken from the file as raw bytes without swapping, so a big-endian
// build would misread them and is refused.
static_assert(std::endian::native == std::endian::little, "template files are little-endian");

namespace {

[[noreturn]] void template_error(const char* key) { fatal_error("\n*** ERROR: %s\n", lang_getmessage(key)); }

// These kinds carry one value per bin and leave ampOnly untouched. fct_read uses the same test to
// tell which kinds it accepts.
bool amplitudes_only(int32_t mode) { return mode == 1 || mode == 6 || mode == 99; }

}  // namespace

bool read_float_values(std::FILE* stream, int64_t count, std::vector<float>& values) {
    // Grown as the values arrive, so that a count read from a damaged file never sizes memory.
    constexpr int64_t kChunk = 1 << 16;
    // A count of 0 succeeds with an empty vector.
    values.clear();
    if (!stream || count < 0) return false;
    while (static_cast<int64_t>(values.size()) < count) {
        const size_t have = values.size();
        // At most 65536 values are added per pass: a count of 100000 is read as 65536 and then
        // 34464. A short read trims the vector to what arrived, so no zero padding is left behind.
        const size_t want = static_cast<size_t>(std::min(kChunk, count - static_cast<int64_t>(have)));
        values.resize(have + want);
        const size_t got = std::fread(values.data() + have, sizeof(float), want, stream);
        if (got != want) {
            values.resize(have + got);
            return false;
        }
    }
    return true;
}

bool Gabarit_Filtre::readFrameHeader(int32_t& n) {
    unsigned char header[16];
    // A header cut short counts as the end of the file, not as an error. Only the first 8 of its
    // 16 bytes are used: the time and the number of bins.
    if (!paramStream || std::fread(header, 1, sizeof header, paramStream) != sizeof header) return false;
    float time = 0.0f;
    std::memcpy(&time, header, 4);
    std::memcpy(&n, header + 4, 4);
    nextTime = time;
    // Equal times are accepted; only a step backwards is fatal.
    if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder"), paramFile);
    return true;
}

int Gabarit_Filtre::fct_read() {
    int32_t n = 0;
    if (sdifParams) {
        if (!readSdifFrame(n)) return -1;
        // Coefficient kinds leave before the test below, which would reject them.
        if (gabmode == 999 || gabmode == 9999) {
            takeCoefficients(n);
            return 1;
        }
        if (!amplitudes_only(gabmode) && gabmode != 2 && gabmode != 3) template_error("filtre-gabarit:badformat");
        takeTemplate(n);
        return 1;
    }
    if (!readFrameHeader(n)) return -1;
    // 999 and 9999 carry coefficients, which only SDIF files hold.
    if (!amplitudes_only(gabmode) && gabmode != 2 && gabmode != 3) template_error("filtre-gabarit:badformat");
    // Kind 3 stores an amplitude and a phase per bin, so 513 bins take 1026 values. The product is
    // formed in 64 bits because doubling a large n would overflow int32.
    const int64_t count = gabmode == 3 ? 2 * static_cast<int64_t>(n) : n;
    if (n <= 0 || !read_float_values(paramStream, count, gabValues))
        fatal_error(lang_getmessage("filtre-gabarit:incompleteframe"), paramFile);
    takeTemplate(n);
    return 1;
}

void Gabarit_Filtre::takeTemplate(int32_t n) {
    const int nbins = nextGab->bins();
    const double binw = nyquist / (nextGab->npoints - 1);
    // The template's bins run from 0 to half its sample rate: 44100 Hz with 513 bins gives 44100 /
    // 1024, about 43.07 Hz.
    pas = paramSampleRate / (2.0 * n - 2.0);
    // Values are copied straight across only when both the frequency range and the number of bins
    // agree; the range is compared with a relative tolerance for rounding.
    const bool copy = std::fabs(nyquist - paramSampleRate / 2.0) <= FLT_EPSILON * nyquist && n == nbins;
    if (!copy) markInterpolated();

    if (amplitudes_only(gabmode)) {
        mapAmplitudes(n, 1, copy, binw);
        return;
    }
    // From here on fct_interpol and applyTemplate handle phases too. Kind 2 brings phases only and
    // leaves the amplitudes of nextGab alone.
    ampOnly = 0;
    if (gabmode == 3) mapAmplitudes(n, 2, copy, binw);
    mapPhases(n, gabmode == 3 ? 1 : 0, gabmode == 3 ? 2 : 1, copy, binw);
    // Only copied phases are unwrapped over the bins; when mapping, mapPhases removes whole turns
    // between neighbouring values itself.
    if (copy) norvix::unwrap(nextGab->phase);
    phaseStep();
}

// The template's value j is gabValues[j * stride]; template bin j lies at j * pas Hz.
void Gabarit_Filtre::mapAmplitudes(int32_t n, int stride, bool copy, double binw) {
    const float* v = gabValues.data();
    norvix::VectorSlice<float>& amp = nextGab->amp;
    const int nbins = amp.size();
    auto at = [&](int64_t j) { return v[j * stride]; };
    if (copy) {
        for (int i = 0; i < nbins; ++i) amp[i] = std::max(at(i), kGabaritAmpFloor);
        return;
    }
    auto logOf = [&](int64_t j) { return at(j) > kGabaritAmpFloor ? std::log(double(at(j))) : kGabaritLogFloor; };
    const float last = std::max(at(n - 1), kGabaritAmpFloor);
    for (int i = 0; i < nbins; ++i) {
        const double f = i * binw;
        const double x = f / pas;
        const double below = std::floor(x);
        // A bin that falls exactly on a template value takes it without the log and exp round
        // trip. This also covers the last value, which has no upper neighbour.
        if (x == below && below < n) {
            amp[i] = std::max(at(static_cast<int64_t>(below)), kGabaritAmpFloor);
        } else if (below + 1 < n) {
            const int64_t k = static_cast<int64_t>(below);
            const double upper = (k + 1) * pas - f, lower = f - k * pas;
            // The weights upper and lower add up to pas. With pas = 100 and f = 150, values of 1
            // and 0.01 around it each weigh 50 and give 0.1.
            amp[i] = static_cast<float>(std::exp((logOf(k) * upper + logOf(k + 1) * lower) / pas));
        } else {
            // Above the template's last bin its last amplitude is held.
            amp[i] = last;
        }
    }
}

void Gabarit_Filtre::mapPhases(int32_t n, int first, int stride, bool copy, double binw) {
    const float* p = gabValues.data() + first;
    norvix::VectorSlice<float>& phase = nextGab->phase;
    const int nbins = phase.size();
    auto at = [&](int64_t j) { return p[j * stride]; };
    if (copy) {
        for (int i = 0; i < nbins; ++i) phase[i] = at(i);
        return;
    }
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (int i = 0; i < nbins; ++i) {
        const double f = i * binw;
        const double x = f / pas;
        const double below = std::floor(x);
        if (x == below && below < n) {
            phase[i] = at(static_cast<int64_t>(below));
        } else if (below + 1 < n) {
            const int64_t k = static_cast<int64_t>(below);
            const double pk = at(k);
            const double d = at(k + 1) - pk;
            // Takes out the whole turns so that the line follows the shorter way. From 3.0 to
            // -3.0, d is -6 and turns is -1, so the target becomes 3.283 and the midpoint 3.142.
            const double turns = std::nearbyint(d / kTwoPi);
            const double upper = (k + 1) * pas - f, lower = f - k * pas;
            phase[i] = static_cast<float>((upper * pk + lower * (pk + d - kTwoPi * turns)) / pas);
        } else {
            // Unlike the amplitude, the phase is not held above the last template bin: those bins
            // get no offset.
            phase[i] = 0.0f;
        }
    }
}
