/*
 * Remaps frame amplitudes between a low and a high level inside given time regions and copies the
 * frames outside them. connect loads all regions through fct_init and then closes the file, so
 * run_ad works only from memory. The four region vectors run in parallel: index k in each
 * describes the same region, with its levels already converted from dB to linear. The scanner
 * parses numbers independently of the user's locale.
 */
#include "modules/filters/clip.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <string>

#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/util.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Scans the file as " %f %f %f %f \n" does, in the "C" locale whatever the user's locale:
// each number may follow any white space, line ends included.
class RegionScanner {
public:
    explicit RegionScanner(std::string text) : mText(std::move(text)) {}

    // Skips white space first, so that a final newline is not taken for the start of another
    // region.
    bool atEnd() {
        skipSpace();
        return mPos >= mText.size();
    }
    // Up to four numbers into values; the count read, -1 at the end of the text.
    int scan(float values[4]) {
        skipSpace();
        if (mPos >= mText.size()) return -1;
        int count = 0;
        // Stops at the first text that is not a number and leaves the remaining entries of values
        // untouched, which lets the caller preset defaults.
        while (count < 4) {
            skipSpace();
            if (!number(values[count])) break;
            ++count;
        }
        if (count == 4) skipSpace();
        return count;
    }

private:
    void skipSpace() {
        while (mPos < mText.size() && is_space(mText[mPos])) ++mPos;
    }
    bool number(float& value) {
        const char* first = mText.data() + mPos;
        const char* last = mText.data() + mText.size();
        const char* start = first;
        bool negative = false;
        // The sign is handled here because std::from_chars does not accept a leading '+'.
        if (start < last && (*start == '+' || *start == '-')) {
            negative = *start == '-';
            ++start;
        }
        // Without this test, from_chars would accept the second sign of "+-5".
        if (start < last && (*start == '+' || *start == '-')) return false;
        float parsed = 0.0f;
        const auto result = std::from_chars(start, last, parsed, std::chars_format::general);
        if (result.ec == std::errc::invalid_argument) return false;
        // Out of range: the value the scan would give, an infinity or zero with its sign.
        if (result.ec == std::errc::result_out_of_range) parsed = std::isinf(parsed) || parsed != 0.0f ? parsed : 0.0f;
        value = negative ? -parsed : parsed;
        mPos = static_cast<size_t>(result.ptr - mText.data());
        return true;
    }

    std::string mText;
    size_t mPos = 0;
};

std::string read_all(std::FILE* stream) {
    std::string text;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, count);
    return text;
}

}  // namespace

// The unnamed flag is ignored: regions are looked up by time in each frame, so no file position
// matters.
Module* new_clip_filtre(const FilterSpec& spec, bool, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    const bool normalize = erase_substring(options, "-norm");
    try {
        return new ClippingFilter(spec.param, normalize, settings, channel, track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-clip:allocerror"));
    }
}

ClippingFilter::ClippingFilter(const char* paramFile, bool normalize, Globals* settings, int channel, int track)
    : Module_Filtre(paramFile, false, settings, true, false, channel, track, kType), normalize(normalize) {
    paramDriven = 0;
    mDescription = "clipping filter module";
}

DataFrame* ClippingFilter::connect(DataFrame* left) {
    Module_Filtre::connect(left);
    fct_init();
    if (paramStream) std::fclose(paramStream);
    // The regions are in memory by now. A null stream also makes a further fct_init return at once
    // instead of reading a closed file.
    paramStream = nullptr;
    hasParamFile = false;
    return left;
}

int ClippingFilter::fct_init() {
    if (!paramStream) return 0;
    RegionScanner scanner(read_all(paramStream));
    // Presets for a file that gives only two levels: its region then runs from -10 s to 1e10 s, in
    // effect the whole sound.
    float values[4] = {0.0f, -1.0f, -10.0f, 1e10f};
    for (;;) {
        if (scanner.atEnd()) return 0;
        const int count = scanner.scan(values);
        // Any other count, such as a lone number or three of them, ends the reading quietly and
        // keeps the regions found so far.
        if (count != 2 && count != 4) return 0;
        const float low = values[0], high = values[1], start = values[2], end = values[3];
        // run_ad divides by the distance between the levels, so high must lie above low.
        if (high <= low || end <= start) fatal_error("%s", lang_getmessage("filtre-clip:scanfileerr"));
        regionStart.push_back(start);
        regionEnd.push_back(end);
        // For example, -20 dB is stored as 0.1 and 0 dB as 1.
        regionLow.push_back(std::pow(10.0f, low / 20.0f));
        regionHigh.push_back(std::pow(10.0f, high / 20.0f));
        // The presets serve the first region only. A later region with just two numbers gets start
        // and end 0 and fails the check above.
        for (float& value : values) value = 0.0f;
        if (count == 2) return 0;
    }
}

void ClippingFilter::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-clip:moduletype"));
    Module_Filtre::printParams();
    print_param_line(lang_getmessage("filtre-clip:normalization"), lang_getmessage(normalize ? "general:on" : "general:off"));
    for (size_t k = 0; k < regionStart.size(); ++k) {
        print_param_line(lang_getmessage("filtre-clip:region"), static_cast<int>(k + 1));
        print_param_line(lang_getmessage("filtre-clip:startend"), static_cast<double>(regionStart[k]),
                         static_cast<double>(regionEnd[k]));
        print_param_line(lang_getmessage("filtre-clip:low"), 20.0 * std::log10(static_cast<double>(regionLow[k])));
        print_param_line(lang_getmessage("filtre-clip:high"), 20.0 * std::log10(static_cast<double>(regionHigh[k])));
    }
}

void ClippingFilter::run_ad() {
    // Both ends of a region are inclusive, and where regions overlap the first one in the file
    // wins.
    size_t region = 0;
    while (region < regionStart.size() && !(regionStart[region] <= curTime && curTime <= regionEnd[region])) ++region;
    if (region == regionStart.size()) {
        copyInputSpectrum();
        return;
    }
    const DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    // The stored levels are divided by ampScale to compare them with the amplitudes in the frame.
    const float lo = regionLow[region] / ampScale;
    const float hi = regionHigh[region] / ampScale;
    const int bins = std::min({specSize, in.mRealView.size(), out.mRealView.size()});
    double inEnergy = 0.0, outEnergy = 0.0;
    for (int k = 0; k < bins; ++k) {
        const float e = in.mRealView[k];
        float clipped;
        // Below lo the bin is silenced, above hi it is held at hi, and in between it is stretched
        // over 0 to hi. With lo 0.1 and hi 1, 0.05 gives 0, 0.55 gives 0.5 and 2 gives 1.
        if (e < lo)
            clipped = 0.0f;
        else if (e <= hi)
            clipped = hi * (e - lo) / (hi - lo);
        else
            clipped = hi;
        out.mRealView[k] = clipped;
        out.mImagView[k] = in.mImagView[k];
        inEnergy += static_cast<double>(e) * e;
        outEnergy += static_cast<double>(clipped) * clipped;
    }
    // Scales the frame back to its input energy: energies of 4 in and 1 out give a factor of 2, so
    // bins may end above hi. A frame clipped to silence is skipped, as it would divide by zero.
    if (normalize && outEnergy > 0.0) {
        const float scale = static_cast<float>(std::sqrt(inEnergy / outEnergy));
        for (int k = 0; k < bins; ++k) out.mRealView[k] = out.mRealView[k] * scale;
    }
}
