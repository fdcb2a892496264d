/*
 * Writes voicing results as SDIF frames, either a cut-off frequency alone or a set of f0, cut-off
 * frequency and Rd shape values. Both writers copy the values from the frame's extended header and
 * use no more of the spectrum than its size. connect builds mSdifFrame with its matrices before a
 * frame can be written, and the last channel opens the shared file. The glottal writer can also
 * work per closure: fct_run then passes candidates to merge, which joins repeated reports of one
 * closure, and finishOutput writes those still waiting.
 */
#include "modules/odata/oca-data-voicing.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "runtime/settings/globals.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "modules/odata/ocanal-data_open.h"

namespace {

sdif::SdifSignature signature(const char* text) { return sdif::SdifSignatureFromString(text); }

// A stream number given in the settings applies to every channel; otherwise the channel number
// serves as the stream.
int stream_of(const Ocanal_Data& writer, int channel) { return writer.mFixedStream ? writer.mStreamId : channel; }

}  // namespace

// ---- Voiced/unvoiced frequency

const ClassTag& Ocanal_Data_Vuf::classTag() {
    static const ClassTag tag{"Ocanal_Data_Vuf"};
    return tag;
}

void* Ocanal_Data_Vuf::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : Ocanal_Data::castTo(tag); }

Ocanal_Data_Vuf::Ocanal_Data_Vuf(Globals* settings, int channel) : Ocanal_Data(settings, channel, true) {
    // The columns only make the base call fct_run for every frame.
    addDefaultColumns(mBinColumns, {kColumnReal, kColumnImaginary});
    mElementSize = 0;
    // Matrix 0 is the 1VUF value, so the base run must not put its window values there.
    mFrameInfo = false;
}

void Ocanal_Data_Vuf::printParams() {
    print_info("\n%s\n", lang_getmessage("oca-data-vuf:moduletype"));
    Module_OCanal::printParams();
}

DataFrame* Ocanal_Data_Vuf::connect(DataFrame* left) {
    DataFrame* result = Ocanal_Data::connect(left);
    sdif_guard("run_oca_data_vuf", [&] {
        mSdifFrame.Clear();
        mElementSize = left->mData.size();
        if (isLastChannel()) add_entries_and_open(*this);
        // The time of -1 only fills the header; fct_run sets the real one before it writes.
        mSdifFrame.SetHeader("1VUV", stream_of(*this, mChannel), -1.0);
        mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("1VUF", 1, 1, mSdifElementType));
    });
    return result;
}

int Ocanal_Data_Vuf::fct_run() {
    const DataFrame& frame = *mInFrame;
    if (frame.mHeader.origTimes.empty()) return 0;
    sdif_guard("run_oca_data_vuf", [&] {
        const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_Vuf::fct_run");
        // A negative frequency is left out, while 0 is written. The return leaves only the lambda.
        if (ext.mVUFreq < 0.0) return;
        mSdifFrame.SetTime(frame.mHeader.inSegEndTime);
        mSdifFrame.GetMatrix(0u).Set(0, 0, ext.mVUFreq);
        mSdifOut.file().WriteFrame(mSdifFrame);
    });
    return 0;
}

Ocanal_Data_Vuf* new_oca_data_vuf(Globals* settings, int channel) {
    try {
        return new Ocanal_Data_Vuf(settings, channel);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_oca_data_vuf", failure.what());
    }
}

// ---- Glottal source

const ClassTag& Ocanal_Data_Glottis::classTag() {
    static const ClassTag tag{"Ocanal_Data_Glottis"};
    return tag;
}

void* Ocanal_Data_Glottis::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? this : Ocanal_Data::castTo(tag);
}

Ocanal_Data_Glottis::Ocanal_Data_Glottis(Globals* settings, int channel) : Ocanal_Data(settings, channel, true) {
    addDefaultColumns(mBinColumns, {kColumnReal, kColumnImaginary});
    mElementSize = 0;
    mFrameInfo = false;
    mClosureMode = settings->mDataOut.mOGcomplex;
}

void Ocanal_Data_Glottis::printParams() {
    print_info("\n%s\n", lang_getmessage("oca-data-glottis:moduletype"));
    Module_OCanal::printParams();
}

DataFrame* Ocanal_Data_Glottis::connect(DataFrame* left) {
    DataFrame* result = Ocanal_Data::connect(left);
    sdif_guard("oca_data_glottis::connect", [&] {
        mSdifFrame.Clear();
        mElementSize = left->mData.size();
        if (isLastChannel()) {
            // Only XGRD has its columns described here; 1FQ0 and 1VUF are named by signature as
            // parts of the XGLO frame type.
            add_entries_and_open(*this, [&] {
                Pelmar::SDIFEntity& file = mSdifOut.file();
                Pelmar::MatrixType rd;
                rd.mSignature = signature("XGRD");
                rd.AddColumn("RdShapeGlottalParameter");
                rd.AddColumn("RdShapeConfidence");
                file.AddMatrixType(rd);
                Pelmar::FrameType glo;
                glo.mSignature = signature("XGLO");
                const std::pair<const char*, const char*> components[] = {
                    {"1FQ0", "FundamentalFrequency"},
                    {"1VUF", "VoicedUnvoicedFrequency"},
                    {"XGRD", "RdShapeGlottalParameter"},
                };
                for (const auto& [sig, name] : components) {
                    Pelmar::MatrixType component;
                    component.mSignature = signature(sig);
                    glo.AddMatrixType(component, name);
                }
                file.AddFrameType(glo);
            });
        }
        mSdifFrame.SetHeader("XGLO", stream_of(*this, mChannel), -1.0);
        // writeFrame addresses the matrices by number, so the order 1FQ0, 1VUF, XGRD has to stay.
        mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("1FQ0", 1, 1, mSdifElementType));
        mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("1VUF", 1, 1, mSdifElementType));
        mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("XGRD", 1, 2, mSdifElementType));
    });
    return result;
}

// The one mSdifFrame is reused, so all four cells are set again before each write.
void Ocanal_Data_Glottis::writeFrame(const FrameExtHeader& values, double time) {
    mSdifFrame.SetTime(time);
    mSdifFrame.GetMatrix(0u).Set(0, 0, values.mF0);
    mSdifFrame.GetMatrix(1u).Set(0, 0, values.mVUFreq);
    mSdifFrame.GetMatrix(2u).Set(0, 0, values.mRd);
    mSdifFrame.GetMatrix(2u).Set(0, 1, values.mRdscore);
    mSdifOut.file().WriteFrame(mSdifFrame);
}

int Ocanal_Data_Glottis::fct_run() {
    const DataFrame& frame = *mInFrame;
    sdif_guard("run_oca_data_glottis", [&] {
        const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_Glottis::fct_run");
        if (frame.mHeader.origTimes.empty()) return;
        // Per frame, unvoiced input is written too; the tests below concern closures only.
        if (!mClosureMode) {
            writeFrame(ext, frame.mHeader.inSegEndTime);
            return;
        }
        // Such a frame adds nothing and does not move the horizon either, so pending closures wait
        // for the next usable frame or for finishOutput.
        if (ext.mVUFreq <= 0.0 || ext.mGCI == -1.0) return;
        // No later frame brings a closure earlier than its window's start.
        const int bins = frame.mData.size() / 2;
        const double rate = frame.mHeader.mSampleRate;
        // With 441 bins at 44100 Hz and a segment time of 1.000 s the horizon is 0.990 s.
        const double horizon = frame.mHeader.inSegEndTime - (rate > 0.0 ? bins / rate : 0.0);
        merge(ext, horizon);
        writeFinal();
    });
    return 0;
}

// Keeps mPending in falling order of mGCI, with one entry for a closure that several frames
// report.
void Ocanal_Data_Glottis::merge(const FrameExtHeader& n, double horizon) {
    const double g = n.mGCI;
    const double f = n.mF0;
    if (mPending.empty()) {
        mPending.push_front(n);
    } else {
        // No other entry lies between the nearest one and g, so inserting beside it or overwriting
        // it keeps the order.
        size_t r = 0;
        for (size_t i = 1; i < mPending.size(); ++i)
            if (std::fabs(g - mPending[i].mGCI) < std::fabs(g - mPending[r].mGCI)) r = i;
        FrameExtHeader& near = mPending[r];
        // Three quarters of a period separate two closures, 7.5 ms at 100 Hz. With 0.120 and 0.110
        // pending, 0.130 is 10 ms from the nearest and goes to the front.
        if (std::fabs(g - near.mGCI) > 0.75 / f) {
            // A new closure, next to its nearest one in time order.
            mPending.insert(mPending.begin() + static_cast<std::ptrdiff_t>(g > near.mGCI ? r : r + 1), n);
        } else {
            // The same closure: the next older pending one decides which candidate stays.
            const FrameExtHeader* older = nullptr;
            // The newest comes first, so the first entry with a smaller time is the direct
            // predecessor.
            for (const FrameExtHeader& p : mPending)
                if (p.mGCI < near.mGCI) {
                    older = &p;
                    break;
                }
            // Without a predecessor there is nothing to measure a period from, and the entry
            // already pending stays.
            if (older) {
                const FrameExtHeader& c = *older;
                const double fmin = std::min(near.mF0, f);
                bool replace = false;
                // The score alone decides when the two times agree within 1% of the longer period,
                // 0.1 ms at 100 Hz, or when both lie at least two periods after the predecessor.
                if (std::fabs(g - near.mGCI) <= 0.01 / fmin ||
                    std::min(near.mGCI, g) >= c.mGCI + 2.0 / c.mF0) {
                    replace = n.mRdscore > near.mRdscore;
                } else {
                    // Each of the two has a window about one period after the predecessor, with a
                    // margin of 3% and room for differing f0 values. With the predecessor at 0.100
                    // and 100 Hz throughout, it runs from 0.1097 to 0.1103.
                    const double rLow = c.mGCI + 0.97 / std::max(c.mF0, near.mF0);
                    const double rHigh = c.mGCI + 1.03 / std::min(near.mF0, c.mF0);
                    const double nLow = c.mGCI + 0.97 / std::max(c.mF0, f);
                    const double nHigh = c.mGCI + 1.03 / std::min(c.mF0, f);
                    const bool rIn = rLow < near.mGCI && near.mGCI < rHigh;
                    const bool nIn = nLow < g && g < nHigh;
                    // An entry inside its window gives way only to a candidate that is inside too
                    // and has the higher score.
                    if (rIn) {
                        replace = nIn && n.mRdscore > near.mRdscore;
                    } else {
                        // The entry missed its window, so a candidate inside wins whatever its
                        // score: in the example above 0.110 replaces 0.112. If both missed, the
                        // smaller distance to a window edge wins.
                        const double rDistance = std::min(std::fabs(rHigh - near.mGCI), std::fabs(rLow - near.mGCI));
                        const double nDistance = std::min(std::fabs(nHigh - g), std::fabs(nLow - g));
                        replace = nIn || rDistance > nDistance;
                    }
                }
                if (replace) near = n;
            }
        }
    }
    // Whatever the preceding call left here is dropped, so writeFinal has to follow each merge.
    mFinal.clear();
    // The oldest is at the back, so the loop can stop at the first entry that is not older than
    // the horizon.
    while (!mPending.empty() && mPending.back().mGCI < horizon) {
        mFinal.push_front(mPending.back());
        mPending.pop_back();
    }
}

void Ocanal_Data_Glottis::writeFinal() {
    // Taking from the back writes the closures in rising time.
    while (!mFinal.empty()) {
        writeFrame(mFinal.back(), mFinal.back().mGCI);
        mFinal.pop_back();
    }
}

void Ocanal_Data_Glottis::finishOutput() {
    if (mSdifOut.attached()) {
        sdif_guard("run_oca_data_glottis", [&] {
            mSdifOut.enterStage(SharedSdifOutput::kFinishing);
            writeFinal();
            // No further candidate can come, so the rest is written without regard to the horizon.
            while (!mPending.empty()) {
                if (mPending.back().mGCI != -1.0) writeFrame(mPending.back(), mPending.back().mGCI);
                mPending.pop_back();
            }
        });
    }
    // This comes last because the base call closes the shared file in the last channel's writer.
    Ocanal_Data::finishOutput();
}

Ocanal_Data_Glottis* new_oca_data_glottis(Globals* settings, int channel) {
    try {
        return new Ocanal_Data_Glottis(settings, channel);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_oca_data_glottis", failure.what());
    }
}
