// The region files of the denoise and surface filters: entries of Jordan curves ("j"), smoothed
// regions ("l"), ramp regions ("r", surface only) and bands, numbers separated by any white
// space and read in the "C" locale whatever the user's locale is.
#include <charconv>
#include <cmath>
#include <string>

#include "modules/filters/surface.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Formatted reads as "%d" and "%lf" do: 1 when the field converted, 0 when it did not, -1 when
// the text ended before the field began.
class RegionScanner {
public:
    explicit RegionScanner(std::string text) : mText(std::move(text)) {}

    // The next character after white space, -1 at the end; it stays unread.
    int peek() {
        while (mPos < mText.size() && is_space(static_cast<unsigned char>(mText[mPos]))) ++mPos;
        return mPos < mText.size() ? static_cast<unsigned char>(mText[mPos]) : -1;
    }
    void skip() { ++mPos; }

    int readInt(int& value) {
        if (peek() < 0) return -1;
        const char* first = mText.data() + mPos;
        const char* last = mText.data() + mText.size();
        const char* start = first;
        if (start < last && *start == '+') ++start;
        if (start < last && (*start == '+' || *start == '-') && start != first) return 0;
        int parsed = 0;
        const auto result = std::from_chars(start, last, parsed);
        // Out of range converts to nothing usable: refused like a field that does not convert.
        if (result.ec != std::errc()) return 0;
        value = parsed;
        mPos = static_cast<size_t>(result.ptr - mText.data());
        return 1;
    }

    int readDouble(double& value) {
        if (peek() < 0) return -1;
        const char* first = mText.data() + mPos;
        const char* last = mText.data() + mText.size();
        const char* start = first;
        bool negative = false;
        if (start < last && (*start == '+' || *start == '-')) {
            negative = *start == '-';
            ++start;
        }
        if (start < last && (*start == '+' || *start == '-')) return 0;
        double parsed = 0.0;
        const auto result = std::from_chars(start, last, parsed, std::chars_format::general);
        if (result.ec == std::errc::invalid_argument) return 0;
        // Out of range: an infinity or zero, as the formatted read gives.
        if (result.ec == std::errc::result_out_of_range && !std::isinf(parsed)) parsed = 0.0;
        value = negative ? -parsed : parsed;
        mPos = static_cast<size_t>(result.ptr - mText.data());
        return 1;
    }

private:
    std::string mText;
    size_t mPos = 0;
};

// How each reader ends the run on a bad file.
class RegionErrors {
public:
    RegionErrors(RegionReader reader, const char* fileName) : mSurface(reader == RegionReader::Surface), mFile(fileName) {}

    // A field that does not convert, a negative count, or a file without regions.
    [[noreturn]] void badFile() {
        if (mSurface) refuse(format_string(mText, lang_getmessage("filtre-surface:badparameterfile"), mFile));
        fatal_error(lang_getmessage("filtre-denois:badparameterfile"), mFile);
    }
    // A vertex of a contour of an "l" or "r" entry: fatal in both readers.
    [[noreturn]] void badContourVertex() {
        fatal_error(lang_getmessage(mSurface ? "filtre-surface:badparameterfile" : "filtre-denois:badparameterfile"),
                    mFile);
    }
    [[noreturn]] void beginAfterEnd() {
        if (mSurface) refuse(format_string(mText, lang_getmessage("general:badtimeorder"), mFile));
        fatal_error(lang_getmessage("general:badtimeorder"), mFile);
    }
    [[noreturn]] void order(const char* key) {
        if (mSurface) refuse(lang_getmessage(key));
        fatal_error("\n*** ERROR: %s\n", lang_getmessage(key));
    }

private:
    [[noreturn]] static void refuse(const std::string& text) {
        throw krv::ParameterFileError("Surf_Filtre::fct_init", text, -1);
    }

    bool mSurface;
    const char* mFile;
    std::string mText;
};

void add_gain(Surface& region, double level) {
    const float gain = static_cast<float>(std::pow(10.0, level / 20.0));
    region.gains.push_back(gain);
    region.logGains.push_back(std::log(gain));
}

// The entry readers: false when the text ends where the entry may end the reading.
class RegionFileReader {
public:
    RegionFileReader(std::string text, const char* fileName, RegionReader reader)
        : in(std::move(text)), errors(reader, fileName), surfaceFile(reader == RegionReader::Surface) {}

    std::vector<Surface> readAll() {
        std::vector<Surface> regions;
        Surface work;
        for (;;) {
            const int c = in.peek();
            if (c < 0) break;
            bool complete;
            if (c == 'j' || c == 'J') {
                in.skip();
                complete = jordan(work);
            } else if (surfaceFile && (c == 'l' || c == 'L' || c == 'r' || c == 'R')) {
                in.skip();
                complete = contours(work, c == 'r' || c == 'R');
            } else {
                complete = band(work);
            }
            // The text ended inside the entry: the entry is dropped.
            if (!complete) break;
            regions.push_back(work);
            work.clear();
        }
        if (regions.empty()) errors.badFile();
        return regions;
    }

private:
    // A count: false at the end of the text when allowed; refused when it does not convert or
    // is negative.
    bool count(int& n, bool endAllowed) {
        const int r = in.readInt(n);
        if (r < 0 && endAllowed) return false;
        if (r != 1 || n < 0) errors.badFile();
        return true;
    }
    bool number(double& value, bool endAllowed) {
        const int r = in.readDouble(value);
        if (r < 0 && endAllowed) return false;
        if (r != 1) errors.badFile();
        return true;
    }

    bool jordan(Surface& work) {
        int n = 0;
        if (!count(n, true)) return false;
        double level = 0.0;
        number(level, false);
        if (surfaceFile) work.kind = Surface::kPlain;
        add_gain(work, level);
        double first = Surface::kNever, last = -Surface::kNever;
        for (int i = 0; i < n; ++i) {
            double t = 0.0, f = 0.0;
            if (in.readDouble(t) != 1 || in.readDouble(f) != 1) errors.badFile();
            work.addVertex({t, f, 0, -1});
            first = std::fmin(first, t);
            last = std::fmax(last, t);
        }
        work.begin = first;
        work.end = last;
        return true;
    }

    bool contours(Surface& work, bool rampRegion) {
        double a = 0.0, b = 0.0;
        if (!number(a, true) || !number(b, true)) return false;
        work.kind = rampRegion ? Surface::kRamp : Surface::kSmoothed;
        if (rampRegion) {
            work.targetTime = a;
            work.targetFreq = b;
        } else {
            work.timeScale = a;
            work.freqScale = b;
        }
        double first = HUGE_VAL, last = -HUGE_VAL;
        for (;;) {
            int n = 0;
            double level = 0.0;
            if (!count(n, true) || !number(level, true)) return false;
            add_gain(work, level);
            for (int i = 0; i < n; ++i) {
                double t = 0.0, f = 0.0;
                if (in.readDouble(t) != 1 || in.readDouble(f) != 1) errors.badContourVertex();
                work.addVertex({t, f, static_cast<uint8_t>(i == 0), -1});
                first = std::fmin(first, t);
                last = std::fmax(last, t);
            }
            if (in.peek() != ',') break;
            in.skip();
        }
        work.begin = first;
        work.end = last;
        work.initGradientInfo();
        return true;
    }

    bool band(Surface& work) {
        double begin = 0.0, end = 0.0, level = 0.0;
        int n = 0;
        if (!number(begin, true)) return false;
        count(n, false);
        number(end, false);
        number(level, false);
        if (begin > end) errors.beginAfterEnd();
        if (surfaceFile) work.kind = Surface::kPlain;
        add_gain(work, level);
        std::vector<std::array<double, 3>> lines;
        for (int i = 0; i < n; ++i) {
            std::array<double, 3> line{};
            if (in.readDouble(line[0]) != 1 || in.readDouble(line[1]) != 1 || in.readDouble(line[2]) != 1)
                errors.badFile();
            if (line[1] > line[2]) errors.order("filtre:badfreqorder");
            if (!lines.empty() && line[0] < lines.back()[0]) errors.order("filtre:badtimeorder");
            lines.push_back(line);
        }
        work.addBand(begin, end, lines);
        work.begin = begin;
        work.end = end;
        return true;
    }

    RegionScanner in;
    RegionErrors errors;
    bool surfaceFile;
};

}  // namespace

std::vector<Surface> read_region_text(const std::string& text, const char* fileName, RegionReader reader) {
    return RegionFileReader(text, fileName, reader).readAll();
}

std::vector<Surface> read_region_file(std::FILE* stream, const char* fileName, RegionReader reader) {
    std::string text;
    char buffer[4096];
    size_t count;
    while (stream && (count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, count);
    return read_region_text(text, fileName, reader);
}
