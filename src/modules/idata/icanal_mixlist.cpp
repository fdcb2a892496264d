/*
 * Parses a mix list into files with entries per channel, and later adds those files' samples to
 * the blocks of the main input. readMixListFile goes line by line: a line without '[' starts a new
 * file, and a line with one goes to GroupReader, which appends entries to the file named last.
 * mixInto then works block by block; it opens a file at the first block whose channel has entries
 * for it and erases entries as they run out. The list is used up by this, so it serves one forward
 * pass per channel.
 */
#include "modules/idata/icanal_mixlist.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "modules/idata/icanal_report.h"
#include "modules/idata/icanal_sndio.h"
#include "modules/idata/wav_data_check.h"
#include "runtime/cnumber.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

using icanal_detail::fatal_key;

namespace {

// Starts beyond this are refused, which keeps the cast to int64_t defined and leaves headroom for
// s + n - entry->start in mixInto.
constexpr double kFar = 4611686018427387904.0;  // 2^62

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skip_blanks(const char* p) {
    while (*p && blank(*p)) ++p;
    return p;
}

std::string trimmed(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// Clamped for the message, so 5000000000 is reported as 2147483647 and not as a wrapped number.
int as_int(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX)); }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The groups of one line: "[o/time,source[,gain]/time,source...]".
class GroupReader {
public:
    GroupReader(const std::string& line, double rate, int mainChannels, MixList& list, MixFile& file)
        : mLine(line), mRate(rate), mMainChannels(mainChannels), mList(list), mFile(file) {}

    // Each search goes on from just behind the last group's ']', so a line may hold several groups
    // and text between them is passed over.
    void read() {
        const char* p = mLine.c_str();
        while ((p = std::strchr(p, '[')) != nullptr) p = group(p + 1);
    }

private:
    [[noreturn]] void fault() const { fatal_key("icanal:mixfilereaderror", mLine.c_str()); }

    // Moves p behind the number. An end pointer that has not moved means there was no number,
    // which ends the run.
    int64_t integer(const char*& p) const {
        const char* end = p;
        const int64_t value = krv::c_strtoll(p, &end);
        if (end == p) fault();
        p = end;
        return value;
    }
    double real(const char*& p) const {
        const char* end = p;
        const double value = krv::c_strtod(p, &end);
        if (end == p || !std::isfinite(value)) fault();
        p = end;
        return value;
    }

    // At rate 44100, "[o1/0.5,2,0.5/3,1]" gives output channel 1 two entries: source 1 at sample
    // 22050 and source 0 at sample 132300. Both have gain 0.5, since the second segment names
    // none.
    const char* group(const char* p) {
        while (*p && *p != ']' && !std::isdigit(static_cast<unsigned char>(*p)) && *p != '+') ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '+') fault();
        const int64_t output = integer(p);
        float gain = 1.0f;  // in force for the later segments of the group
        for (;;) {
            p = skip_blanks(p);
            if (*p == ']') return p + 1;
            if (*p != '/') fault();
            const double time = real(++p);
            p = skip_blanks(p);
            if (*p != ',') fault();
            const int64_t source = integer(++p);
            p = skip_blanks(p);
            if (*p == ',') {
                gain = static_cast<float>(real(++p));
                // A finite double such as 1e300 does not fit a float, so the gain is tested again
                // after narrowing.
                if (!std::isfinite(gain)) fault();
            }
            if (output < 1 || output > kMaxMixChannel || source < 1 || source > mMainChannels)
                fatal_key("icanal:mixfilechannelrange", as_int(output), as_int(source));
            const double start = std::rint(time * mRate);
            // The negated form refuses NaN too, which a plain "greater than" would let through.
            if (!(std::fabs(start) <= kFar)) fault();
            const int channel = static_cast<int>(output) - 1;
            // Lower channels that no group has named get empty lists, which hasEntriesFor treats
            // like missing ones.
            if (mFile.entries.size() <= static_cast<size_t>(channel)) mFile.entries.resize(channel + 1);
            mFile.entries[channel].push_back({static_cast<int32_t>(source - 1), static_cast<int64_t>(start), gain});
            mList.channels = std::max(mList.channels, static_cast<int32_t>(output));
        }
    }

    const std::string& mLine;
    double mRate;
    int mMainChannels;
    MixList& mList;
    MixFile& mFile;
};

}  // namespace

MixList readMixListFile(const std::string& fileName, double rate, int mainChannels) {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(fileName.c_str(), "r"));
    if (!in) fatal_key("icanal:mixlistopenerror", fileName.c_str());
    MixList list;
    std::string line;
    while (read_paramline_string(in.get(), line)) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        if (text.find('[') == std::string::npos) {
            MixFile file;
            if (text[0] == '"') {
                const size_t close = text.find('"', 1);
                if (close == std::string::npos) fatal_key("icanal:mixfilereaderror", line.c_str());
                file.name = text.substr(1, close - 1);
            } else {
                file.name = text;
            }
            list.files.push_back(std::move(file));
            continue;
        }
        if (list.files.empty()) fatal_key("icanal:mixfilereaderror", line.c_str());  // no file to mix yet
        // The reader holds references to line and to the last element of files, so it must be done
        // before either changes.
        GroupReader(line, rate, mainChannels, list, list.files.back()).read();
    }
    return list;
}

bool openMixFile(MixFile& file) {
    // Refused before libsndfile reads the header, which it would never finish.
    if (const auto field = wavListChunkFault(file.name))
        fatal_key("lib-sf:listchunk", file.name.c_str(), static_cast<unsigned long long>(*field));
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.name.c_str(), SFM_READ, &info);
    if (!handle) return false;
    // With true the reader owns the handle, so resetting the reader closes the file.
    // openInputSound passes false, because there mHandle is the owner.
    file.reader = std::make_unique<readsnd::FileObj>(handle, info, true, file.name);
    file.channels = info.channels;
    return true;
}

// Adds to samples, which must already hold the channel's block of mCount values. Returns how far
// from s the mixed files reach: n while an entry is still to start, 0 when nothing is left. The
// silent flag is cleared once something is added and otherwise left alone.
int64_t Module_Canal_sndio::mixInto(float* samples, bool& silent) {
    MixList& list = *mMixList;
    const int64_t s = readStart();
    const int n = mCount;
    int64_t reached = 0;  // the largest end reached, relative to s
    for (MixFile& file : list.files) {
        if (!file.hasEntriesFor(mProcChan)) continue;
        if (!file.reader && !openMixFile(file)) fatal_key("icanal:mixfileopenerror", file.name.c_str());
        std::vector<MixEntry>& entries = file.entries[mProcChan];
        for (auto entry = entries.begin(); entry != entries.end();) {
            // The entry covers the last o samples of the block. With s = 1000 and n = 512, start
            // 1200 gives o = 312, read from file sample 0 and added from samples + 200; start 400
            // gives o = 512, read from file sample 600.
            const int64_t o = std::min<int64_t>(s + n - entry->start, n);
            if (o <= 0) {
                // Not started yet: the input must not end before it has played.
                reached = std::max<int64_t>(reached, n);
                ++entry;
                continue;
            }
            int64_t got = 0;
            if (entry->source < file.channels) {
                mMixScratch.resize(static_cast<size_t>(o));
                got = file.reader->readchannel(mMixScratch.data(), s + n - o - entry->start, static_cast<int>(o),
                                               entry->source);
            }
            if (got <= 0) {
                entry = entries.erase(entry);  // its file has ended, or it has no such channel
                continue;
            }
            float* tail = samples + (n - o);
            // The read may deliver fewer than o samples, and just the first got values of the
            // scratch buffer are valid. The entry stays until a read gets none.
            for (int64_t k = 0; k < got; ++k) tail[k] += entry->gain * mMixScratch[static_cast<size_t>(k)];
            silent = false;
            reached = std::max(reached, n - o + got);
            ++entry;
        }
        // The lists of all channels must be empty, not just the processed one's, because the other
        // channels read through the same reader.
        const bool done = std::all_of(file.entries.begin(), file.entries.end(),
                                      [](const std::vector<MixEntry>& e) { return e.empty(); });
        if (done) file.reader.reset();
    }
    return reached;
}
