/*
 * Carries out the common work of the data writers, from the settings to the finished output. The
 * constructor checks the settings, reads the column lists and opens the stream; connect limits the
 * bin range to the input and writes the template header or attaches the SDIF output. For a frame,
 * run works out count and time, averages if asked, writes what precedes the elements and calls
 * fct_run, where a derived class writes its own part. finishOutput comes at the end. In SDIF form
 * the channels share one file, which the last channel completes.
 */
#include "modules/odata/ocanal-data.h"

#include <algorithm>
#include <cstring>

#include "modules/connexion.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

using krv_2_99_94::ParameterError;

namespace {

std::string keyed(const char* key) { return lang_getmessage(key); }

template <class... Args>
std::string keyed(const char* key, Args... args) {
    std::string text;
    format_string(text, lang_getmessage(key), args...);
    return text;
}

// The text goes in as an argument, so a percent sign in a file name is not taken for a format.
[[noreturn]] void fail(const std::string& text) { fatal_error("\n*** ERROR: %s\n", text.c_str()); }

template <class T>
void put(unsigned char* at, T value) {
    // Copying bytes allows an address that lacks the alignment of the type. The byte order is the
    // machine's own.
    std::memcpy(at, &value, sizeof value);
}

}  // namespace

const ClassTag& Ocanal_Data::classTag() {
    static const ClassTag tag{"Ocanal_Data"};
    return tag;
}

void* Ocanal_Data::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : Module_OCanal::castTo(tag); }

Ocanal_Data::Ocanal_Data(Globals* settings, int channel, bool canWriteSdif) : Module_OCanal(settings, channel, kType) {
    const DataOutputParams& out = settings->mDataOut;
    mCommandLine = settings->mCommandLine;
    mFixedStream = out.mOutChannelGiven;
    mStreamId = out.mOutChannel;

    mNameValues.SetStreamID(-3);
    if (out.mSdifOut && !canWriteSdif) fail(keyed("ocanal-data:nosdifsupport", mOutName.c_str()));
    if (settings->mOutput[0].mInPlace) throw ParameterError("ocanal-data:noinplace", -1);
    // Averaged spectra are written as SDIF only: a table or template file would lose values.
    if (out.mOMode > 0 && !out.mSdifOut)
        throw ParameterError("ocanal-data::", lang_getmessage("ocanal-data:avsdifonly"), -1);
    mAveragingExponent = out.mOMode;
    mAveraging = mAveragingExponent > 0;
    if (mAveraging) {
        mSegments = parse_average_segments(out.mAvSeg);
        // Averaging without a segment list covers the run as one segment, so an empty mSegments
        // can later mean that nothing is left to average.
        if (mSegments.empty()) mSegments.push_back(whole_run_segment());
    }

    mDescription = "ocanal-data module";
    // Negative indices count as 0, and a reversed pair is turned round: mk 20 and mK 5 give 5 to
    // 20. A last index of 0 is resolved in connect.
    mFirstIndex = std::max(out.mk, 0);
    mLastIndex = std::max(out.mK, 0);
    if (mLastIndex < mFirstIndex) std::swap(mFirstIndex, mLastIndex);
    mDataKind = out.mDataKind;
    mTextForm = out.mAsciiOut;
    mGabarit = out.mGabaritOut;
    mGabaritMode = out.mDataFormat;
    mSdif = out.mSdifOut;
    mEnvelopeMode = out.mOE;
    if (out.mPrecision == 'd') mSdifElementType = 0x0008;
    mSoundFile = settings->mInputPath;
    mPeakLimit = out.mNumPeaks;
    mAlwaysRun = out.mDataFrame;

    ColumnSet columns;
    // An inline list wins over a file. With neither, the bin columns are left for the derived
    // class to fill, and the prefix is one line break, which in text form follows the one from
    // writeFrameColumns and leaves an empty line.
    if (out.mDataColumns) {
        parse_inline_columns(out.mDataColumns, mDataKind, columns);
    } else if (out.mDataFile) {
        read_column_file(out.mDataFile, mDataKind, columns);
    } else {
        columns.prefix.emplace(1, '\n');
        mDefaultFormat = true;
    }
    mBinColumns = std::move(columns.bins);
    mFrameColumns = std::move(columns.frames);
    mFramePrefix = std::move(columns.prefix);
    mFrameSuffix = std::move(columns.suffix);

    // Opened once the columns are known to be good, so that a refused column list leaves no
    // empty file behind. Text, raw and template files hold one channel: only the last
    // channel's writer opens them.
    if (mOutName == "stdout") {
        mStream = stdout;
    } else if (!out.mSdifOut && !mStream && isLastChannel()) {
        mStream = std::fopen(mOutName.c_str(), out.mAsciiOut ? "w" : "wb");
        if (!mStream) fail(keyed("ocanal:openerror", mOutName.c_str()));
    }
}

// The stream is closed by Module_OCanal.
Ocanal_Data::~Ocanal_Data() = default;

// Several flags may be set at once: SDIF wins over a template, and a template over text.
Ocanal_Data::Form Ocanal_Data::form() const {
    if (mSdif) return Form::Sdif;
    if (mGabarit) return Form::Gabarit;
    return mTextForm ? Form::Text : Form::Raw;
}

int Ocanal_Data::getNB(const DataFrame& frame) const {
    // A writer may set the element size to 0, which must not reach the division.
    if (mElementSize <= 0) return 0;
    // A float takes 4 bytes: 2050 floats with 8-byte elements give 8200 / 8 = 1025.
    const unsigned bytes = static_cast<unsigned>(frame.mData.size()) * 4u;
    return static_cast<int>(bytes / static_cast<unsigned>(mElementSize));
}

DataFrame* Ocanal_Data::connect(DataFrame* left) {
    DataFrame* result = Module_OCanal::connect(left);
    if (mGabarit && mStream) writeGabaritHeader();
    if (mSdif) {
        // Derived connect methods use mSdifOut as soon as this method returns, so it is attached
        // here.
        mSdifOut.attach(mGlobals);
        if (isLastChannel()) {
            mNameValues.AddValue("Creator", "Korvane");
            std::string version = "2.99.94 (built ";
            version.append(get_build_date()).push_back(')');
            mNameValues.AddValue("Version", version);
        }
    }
    const int floats = left->mData.size();
    // The input holds pairs, so 2050 floats make bins 0 to 1024. A last index of 0 then becomes
    // 1024, 500 stays, and 4000 is cut to 1024.
    const int highest = floats / 2 - 1;
    mLastIndex = mLastIndex == 0 ? highest : std::min(mLastIndex, highest);
    return result;
}

// Mode, rate, the padded length L of the sound-file text, the text, then L - n zero bytes, so
// the text is always terminated.
void Ocanal_Data::writeGabaritHeader() {
    const size_t n = mSoundFile.size();
    // Adding 4 before rounding down to a multiple of 4 leaves one to four zero bytes: 5 characters
    // take 8 bytes, and 8 take 12.
    const size_t padded = (n + 4) & ~size_t{3};
    std::vector<unsigned char> header(12 + padded, 0);
    put(header.data(), static_cast<int32_t>(mGabaritMode));
    put(header.data() + 4, mSampleRate);
    put(header.data() + 8, static_cast<int32_t>(padded));
    std::memcpy(header.data() + 12, mSoundFile.data(), n);
    checked_fwrite(header.data(), 1, header.size(), mStream);
}

void Ocanal_Data::writeValue(const ColumnNode& column, double value) {
    if (mTextForm) {
        print_column_value(mStream, column.format, value);
    } else {
        // Raw output is a bare single-precision value; the column's format plays no part.
        const float f = static_cast<float>(value);
        checked_fwrite_floats(&f, 1, mStream);
    }
}

void Ocanal_Data::writeFrameColumns(double time) {
    if (mFramePrefix && mTextForm) std::fprintf(mStream, "\n%s", mFramePrefix->c_str());
    for (const ColumnNode& column : mFrameColumns) {
        double value = 0.0;
        // Relies on mElementCount, which run sets first. Without a limit, bins 0 to 1024 give
        // 1025; with a limit of 20 and 7 elements the value is 7.
        if (column.code == kColumnNumber)
            value = mPeakLimit < 1 ? std::max(mLastIndex - mFirstIndex + 1, 0) : std::min(mPeakLimit, mElementCount);
        else if (column.code == kColumnTime)
            value = time;
        // The cast gives text and raw output the same single precision.
        writeValue(column, static_cast<float>(value));
    }
}

int Ocanal_Data::run(bool) {
    const DataFrame& frame = *mInFrame;
    const FrameHeader& header = frame.mHeader;
    const bool end = header.mEndOfData;
    // The end frame serves only to write a segment that is still open and has at least two frames
    // added. Without averaging mSegments is empty, so the run ends at once.
    if (end && (mSegments.empty() || mFrameCount < 2)) return kRunEnd;
    // Once the last segment is written, the remaining frames are passed over.
    if (mAveraging && mSegments.empty()) return kRunFrame;
    mElementCount = getNB(frame);
    double time = header.inSegEndTime;
    const Form output = form();
    // The constructor opens the file for the last channel only, so another channel's writer that
    // has no stream ends the run here.
    if (output != Form::Sdif && !mStream) fail(keyed("ocanal-data:nofile"));
    if (output == Form::Sdif && mSdifOut.attached()) mSdifOut.enterStage(SharedSdifOutput::kRunning);

    mAveragedFrame = false;
    if (mAveraging) {
        // A frame that was added up or passed over gives no output. The first one after the
        // segment triggers the average, and so does the end of data.
        if (!end && accumulate(frame, time)) return kRunFrame;
        time = averageSegment(frame, time);
    }

    if (output == Form::Gabarit) {
        const FrameExtHeader& ext = header.getExtHeader("Ocanal_Data::run");
        unsigned char bytes[16];
        put(bytes, static_cast<float>(time));
        put(bytes + 4, static_cast<int32_t>(mElementCount));
        put(bytes + 8, static_cast<int32_t>(ext.mWinLength));
        put(bytes + 12, static_cast<int32_t>(mAveraging ? ext.mWinLength : header.mSampleCount));
        checked_fwrite(bytes, 1, sizeof bytes, mStream);
    } else if (output == Form::Sdif) {
        mSdifFrame.SetTime(time);
        if (mFrameInfo) {
            const FrameExtHeader& ext = header.getExtHeader("Ocanal_Data::run");
            // Matrix 0 has to be the window information; a writer with other contents there
            // switches mFrameInfo off.
            Pelmar::SDIFMatrix& info = mSdifFrame.GetMatrix(0u);
            info.Set(0, 0, static_cast<int>(ext.mWinLength));
            info.Set(0, 1, static_cast<int>(mAveraging ? ext.mWinLength : header.mSampleCount));
        }
    } else {
        writeFrameColumns(time);
    }
    if (mFrameSuffix && mTextForm) std::fprintf(mStream, "\n%s", mFrameSuffix->c_str());

    // The limit acts only when it is exceeded: with 20, a frame of 20 elements is left alone and
    // one of 21 is reduced.
    if (mPeakLimit > 0 && mPeakLimit < mElementCount) {
        selectPeaks();
        orderPeaks();
    }
    if (mAlwaysRun || !mBinColumns.empty()) {
        fct_run();
        if (mAveraging) {
            // fct_run has dealt with the average, so the sums start again from zero and the next
            // segment moves to the front.
            mTimeSum = 0.0;
            mFrameCount = 0;
            std::fill(mAccumulator.begin(), mAccumulator.end(), 0.0f);
            mSegments.erase(mSegments.begin());
        }
        if (mProgress) showProgress(frame, time);
        if (end) return kRunEnd;
    }
    return kRunFrame;
}

// Frames inside the first segment are added up; frames before it are passed over. False when
// the frame lies after the segment, which is then written.
bool Ocanal_Data::accumulate(const DataFrame& frame, double time) {
    const int n = frame.mData.size();
    if (n > mAccumulatorCapacity) {
        try {
            // Three sums are kept for each pair, so 2050 floats need 3 * 1025 = 3075.
            mAccumulator.assign(3 * static_cast<size_t>(n / 2), 0.0f);
        } catch (const std::bad_alloc&) {
            fail(keyed("ocanal-data:allocerror"));
        }
        mAccumulatorCapacity = n;
    }
    const auto [start, stop] = mSegments.front();
    // Both limits belong to the segment: a frame exactly at stop is still added.
    if (time > stop) return false;
    // Zero frames are not counted, because they would pull the average down.
    if (time >= start && !frame.mZeroFrame) {
        mTimeSum += time;
        ++mFrameCount;
        accumulate_pairs(mAccumulator, frame.mData.data(), n, (frame.mCode & kReprMask) == kReprComplex);
    }
    return true;
}

// The segment's pairs into mAveraged; returns the output time.
double Ocanal_Data::averageSegment(const DataFrame& frame, double time) {
    const int n = frame.mData.size();
    // Filling with zeros gives a spectrum of the right size even for a segment in which no frame
    // was added.
    mAveraged.assign(static_cast<size_t>(n), 0.0f);
    mAveragedFrame = true;
    if (mFrameCount > 0) {
        averaged_pairs(mAccumulator, n / 2, mFrameCount, mAveragingExponent, mAveraged.data());
        // The output time is the mean of the frame times: 0.1, 0.2 and 0.3 give 0.2.
        return mTimeSum / mFrameCount;
    }
    print_warning("\n*** WARNING: %s\n", lang_getmessage("ocanal-data:averagedatamissing"));
    return time;
}

void Ocanal_Data::showProgress(const DataFrame& frame, double time) {
    const FrameHeader& header = frame.mHeader;
    if (!header.mSegmentEnd) {
        horloge_settime(mProgress, static_cast<float>(time));
    } else if (isLastChannel()) {
        // At the end of a segment only the last channel moves the display, to the latest input
        // time if there is one.
        if (!header.origTimes.empty())
            horloge_settime(mProgress, static_cast<float>(header.origTimes[header.origTimes.size() - 1]));
        mProgress->lastShown = -Globals::kUnsetPosition;
    }
    horloge_update(mGlobals, mProgress);
}

void Ocanal_Data::finishOutput() {
    if (mSdif) {
        // The file is shared, so the other channels leave it open for the last one.
        if (!isLastChannel() || !mSdifOut.attached()) return;
        try {
            mSdifOut.enterStage(SharedSdifOutput::kFinishing);
            // Frames still queued have to be written before the file is completed and closed.
            mSdifOut.writePending();
            completeSdifFile();
            mSdifOut.close();
        } catch (const std::exception& failure) {
            fatal_error(lang_getmessage("general:exception"), "delete_ocanal_data", failure.what());
        }
        return;
    }
    if (!mStream) return;
    // Output is buffered, so a full disk may show only at this flush; ferror also reports a
    // failure of an earlier write.
    if (std::fflush(mStream) != 0 || std::ferror(mStream)) fail(keyed("util:writeerror"));
}

void Ocanal_Data::printParams() {
    print_info("\n%s\n", lang_getmessage("ocanal-data:moduletype"));
    Module_OCanal::printParams();
    const char* formKey = mSdif      ? "ocanal-data:sdif"
                          : mGabarit ? "ocanal-data:gabarit"
                          : mTextForm ? "ocanal-data:ascii"
                                      : "ocanal-data:binary";
    print_param_line(lang_getmessage("ocanal-data:format"), lang_getmessage(formKey));
    // Only the first case that applies is printed: envelope mode hides averaging, and averaging
    // hides the template mode.
    if (mEnvelopeMode) {
        print_param_line("%s", lang_getmessage("ocanal-data:envmode"));
    } else if (mAveraging) {
        print_param_line(lang_getmessage("ocanal-data:avmode"), mAveragingExponent);
        for (size_t i = 0; i < mSegments.size(); ++i)
            print_param_line(lang_getmessage("ocanal-data:avsegs"), static_cast<int>(i + 1), mSegments[i].first,
                             mSegments[i].second);
    } else if (mGabaritMode != 8)
        print_param_line(lang_getmessage("ocanal-data:gabmode"), mGabaritMode);
    print_param_line(lang_getmessage("ocanal-data:indexMin"), mFirstIndex);
    // Until connect has run, a last index of 0 still stands for the highest bin.
    print_param_line(lang_getmessage("ocanal-data:indexMax"), mLastIndex);
}
