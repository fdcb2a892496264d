// The graph builder: which modules each channel's chain gets, in which order, and where the
// thread junctions stand. Full chain order:
//   input 1 [junction] pre-FFT, analysis [junction] filters (passes 1, 2, 3)
//   mixer joining input 2's chain (input, pre-FFT, analysis, filters) [junction]
//   synthesis, amplifier [junction] resampler, output.
// Modules whose code is not part of the program yet are refused by name.
#include "driver/krv_graph.h"

#include <cstring>
#include <memory>
#include <string>

#include "runtime/settings/globals.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/util.h"
#include "modules/amplifiers/ampli.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/peak_methods/analyse-ced.h"
#include "modules/analysis/f0/analyse-f0.h"
#include "modules/analysis/f0/analyse-f0p.h"
#include "modules/analysis/freeze/analyse-freeze.h"
#include "modules/analysis/envelope_methods/analyse-lpc.h"
#include "modules/analysis/peak_methods/analyse-mask.h"
#include "modules/analysis/freeze/analyse-newfreeze.h"
#include "modules/analysis/reassigned/analyse-reasfft.h"
#include "modules/analysis/envelope_methods/analyse-tenv.h"
#include "modules/analysis/fft-module.h"
#include "modules/filters/ar.h"
#include "modules/filters/bande.h"
#include "modules/filters/breakpt.h"
#include "modules/filters/clip.h"
#include "modules/filters/comgab.h"
#include "modules/filters/envscal.h"
#include "modules/filters/fifof.h"
#include "modules/filters/fof.h"
#include "modules/filters/gabarit.h"
#include "modules/filters/harmony.h"
#include "modules/filters/denoise.h"
#include "modules/filters/filtre-sub.h"
#include "modules/filters/filtre-vconv.h"
#include "modules/filters/fshift.h"
#include "modules/filters/surf_filtre.h"
#include "modules/idata/ica-data.h"
#include "modules/idata/ica-num-num.h"
#include "modules/idata/ica-num-pos.h"
#include "modules/idata/icanal.h"
#include "modules/idata/memana/ica-num-mem.h"
#include "modules/idata/memana/icanal-specdata.h"
#include "modules/mixers/mixer.h"
#include "modules/mixers/spadd.h"
#include "modules/mixers/spcross.h"
#include "modules/mixers/spmul.h"
#include "modules/module.h"
#include "modules/odata/oca-data-complex.h"
#include "modules/odata/oca-data-f0.h"
#include "modules/odata/oca-data-peaks.h"
#include "modules/odata/oca-data-transient.h"
#include "modules/odata/oca-data-voicing.h"
#include "modules/odata/ocanal-mem.h"
#include "modules/odata/ocanal-son.h"
#include "modules/odata/ocanal.h"
#include "modules/patch.h"
#include "modules/synthesis/resample.h"
#include "modules/synthesis/synthese.h"
#include "modules/threadconnect.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::ParameterError;

namespace {

// Turns the settings into one module chain per channel. For each channel the builder starts a
// chain at the input, pushes analysis and filters, joins the second input's chain through a mixer
// if there is one, adds synthesis, amplifier and resampler, and ends with an output before storing
// the chain in the settings. The chain under construction lives in g.mCurrentPatch, where the push
// helpers find it, so a chain must be started before anything is pushed. Module codes choose the
// factories, and unsuitable codes or settings end the build with an exception.
constexpr const char* kContext = "KRVmain::";

// Being noreturn, this lets callers use it as the last branch of a selection: a module pointer
// still null there is never used afterwards.
[[noreturn]] void refuse(const char* key) { throw ParameterError(kContext, lang_getmessage(key), -1); }

// A module whose code is not in this build yet.
[[noreturn]] void not_built(const char* what) {
    std::string text;
    format_string(text, lang_getmessage("krv:notavailable"), what);
    throw ParameterError(kContext, text, -1);
}

bool in_range(int code, int low, int high) { return code >= low && code <= high; }

// Analysis methods of input 1 whose frames come from the pre-FFT module.
bool pre_fft_method1(int code) {
    return in_range(code, 256, 259) || in_range(code, 262, 268) || code == 273 || code == 274 || code == 283;
}
// Every code here is also in pre_fft_method1, but 258, 259, 266, 268 and 274 are absent, because
// input 2 does not accept those analyses.
bool pre_fft_method2(int code) {
    return code == 256 || code == 257 || in_range(code, 262, 265) || code == 267 || code == 273 || code == 283;
}
// This is pre_fft_method2 plus 260 and 276, two methods that input 2 accepts without needing the
// pre-FFT module.
bool input2_method(int code) {
    return code == 256 || code == 257 || code == 260 || code == 276 || in_range(code, 262, 265) || code == 267 ||
           code == 273 || code == 283;
}
// Leaves out 521 to 524, which filters() places in its first and third passes.
bool combinable_filter(int code) { return in_range(code, 512, 520) || code == 525 || code == 526; }

// The data-output kind an analysis of input 1 writes: 0 leaves the kind alone, -1 means
// "1 when none was chosen, any other kept".
int data_kind_of(int code) {
    switch (code) {
        case 256: return -1;
        case 258:
        case 274: return 5;
        case 259:
        case 261:
        case 268: return 6;
        case 263: return 4;
        case 265: return 3;
        case 2560: return 0;
        default: return 1;
    }
}

// The names only identify a method in messages; analysis1 calls the real factories itself. Null
// marks an unknown code, and also 268, which analysis1 treats separately.
const char* analysis_factory(int code) {
    switch (code) {
        case 256: return "new_fft";
        case 257:
        case 273: return "new_ced";
        case 258: return "new_f0";
        case 259: return "new_formant_ced";
        case 260:
        case 276: return "new_lpc";
        case 261: return "new_formant";
        case 262: return "new_freeze";
        case 263: return "new_mask";
        case 264: return "new_newfreeze";
        case 265: return "new_pic";
        case 266: return "new_reass_fft";
        case 267:
        case 283: return "new_tenv";
        case 274: return "new_f0p";
        default: return nullptr;
    }
}

// The factories of the template-shaped filters, null for other codes.
using ChainFilterFactory = Module* (*)(const FilterSpec&, std::vector<ResponsePair>&, bool&, bool, int, bool,
                                       Globals*, int, int);
ChainFilterFactory template_factory(int code) {
    switch (code) {
        case 513: return new_gabarit_filtre;
        case 514: return new_harm_filtre;
        case 515: return new_breakpt_filtre;
        case 518: return new_fifof_filtre;
        case 519: return new_fof_filtre;
        case 520: return new_comgab_filtre;
        case 525: return new_envscal_filtre;
        default: return nullptr;
    }
}

// Holds the state of the build. The part count starts again at 1 for each channel, while the
// second chain, its appended flag, the data slots and f0Flag carry over from one channel to the
// next, so channels must be built in ascending order.
class GraphBuilder {
public:
    GraphBuilder(Globals& g, bool fileOutput) : g(g), mThreadsAllowed(decideThreads(g)), mFileOutput(fileOutput) {}

    void build() {
        // The first input channel raises the channel count to the file's.
        for (c = 0; c < g.mNumChannels; ++c) {
            parts = 1;
            // A channel that is only carried along gives false and skips filters and signal
            // modules, but still gets an output and is stored.
            bool processed = input1();
            if (processed) filters(0);
            // secondInput() stands on the left so that it is not short-circuited: the second chain
            // is built and checked even when this channel is only carried along.
            if (g.mHasInput2) processed = secondInput() && processed;
            if (processed) signalModules();
            output();
            finishChain();
        }
        second.reset();
    }

private:
    Patch* chain() { return g.mCurrentPatch; }
    void push(Module* module) {
        // The size taken beforehand shows whether pushModule had already added the module when it
        // threw. If the chain grew or something holds a reference, deleting here would free a
        // module still in use.
        const int before = chain()->size();
        try {
            pushModule(chain(), module);
        } catch (...) {
            // A module that failed to connect is not in the chain: nobody else deletes it.
            if (chain()->size() == before && module->mRefCount == 0) delete module;
            throw;
        }
    }
    void push_second(Module* module) {
        // Same ownership rule as push(), applied to the second input's chain, which must already
        // exist.
        const int before = second->size();
        try {
            pushModule(second.get(), module);
        } catch (...) {
            if (second->size() == before && module->mRefCount == 0) delete module;
            throw;
        }
    }
    void startChain(Module* first) {
        // Until new_patch returns, the module belongs to nobody else, so the unique_ptr deletes it
        // if new_patch throws. Releasing it earlier would leak it, and not releasing it would
        // delete a module the chain uses.
        std::unique_ptr<Module> owned(first);
        g.mCurrentPatch = new_patch(first);
        owned.release();
    }

    // Decided once, before the first chain: the flags that the memory channels raise come too
    // late for the first chain's junctions.
    static bool decideThreads(const Globals& g) {
        // Threads are ruled out only when both ends are in memory: input "-" with output "-" gives
        // false, input "-" with a named output file gives true. A null name does not count as
        // memory.
        auto memory = [](const char* name) { return name && std::strcmp(name, "-") == 0; };
        const bool hostInput = g.mMemMode != 0 || memory(g.mInput[0].mFileName) ||
                               (g.mHasInput2 && memory(g.mInput[1].mFileName));
        return !(hostInput && memory(g.mProc.mOutName));
    }
    bool threadsAllowed() const { return mThreadsAllowed; }
    bool keepsOtherChannel() const {
        // With mChannelK set and mChannel 0, channel 0 gives false and is processed, while channel
        // 1 gives true and is carried along. Without mChannelK the answer is false for each
        // channel.
        const InputParams& in = g.mInput[0];
        return in.mChannelK && c != in.mChannel;
    }
    // A junction when the part count stays below the thread limit.
    void junctionIfRoom(int candidate) {
        // The candidate need not equal parts. With a limit of 2, candidate 1 adds a junction and
        // makes parts 2, while candidate 2 adds none. A larger candidate therefore asks for a
        // higher thread limit before the junction is worth placing.
        if (candidate < g.mProc.mThreads && threadsAllowed()) {
            push(new_thread_connect(&g, c, 0));
            ++parts;
        }
    }

    // Step 1: input 1's channel, pre-FFT module and analysis. False for a channel that is
    // only carried along (the other channels kept with "-C" and k).
    bool input1() {
        InputParams& in = g.mInput[0];
        AnalysisParams& an = g.mAnalysis[0];
        // Stored analysis data needs no pre-FFT or analysis module, so this branch ends at the
        // input module and the filters follow directly.
        if (g.mIsDataIn1 && !g.mANone) {
            if (g.mMemMode == 3)
                startChain(new_canal_analysisdata(&g, c, 0, &in));
            else if (std::strcmp(in.mFileName ? in.mFileName : "", "-") == 0)
                startChain(new_canal_data_mem(&g, &in, &an, c, 0));
            else
                startChain(new_canal_data(&g, &in, &an, dataSlot[0], c, 0));
            return !keepsOtherChannel();
        }
        Module* channel = nullptr;
        // The memory modes are tested before the input type, so in modes 1 and 2 mInputType is not
        // looked at.
        if (g.mMemMode == 1 || g.mMemMode == 2)
            channel = new_canal_specdata(&g, c, 0, &in);
        else if (in.mInputType == "num-num")
            channel = new_canal_num_num(&g, &in, c, 0);
        else if (in.mInputType == "num-pos")
            channel = new_canal_num_pos(&g, &in, c, 0);
        else if (in.mInputType == "num-mem")
            channel = new_canal_num_mem(&g, &in, c, 0);
        else
            refuse("krv:badchantype1");
        startChain(channel);
        // The chain is started before the type check, so a module of the wrong type already has an
        // owner when the exception leaves.
        auto* head = module_cast<Module_Canal_Base>(chain()->first());
        if (!head) {
            std::string text;
            format_string(text, lang_getmessage("general:dynamiccast"), "KRVmain", "Canal can");
            throw InternalError(kContext, text, -1);
        }
        nonMonotonic = !head->monotonic_time();
        // Must come before the pre-FFT and analysis modules: a carried channel goes from its input
        // straight to the output.
        if (keepsOtherChannel()) return false;

        const int code = get_moduletype(an.mAnalysisName.c_str());
        // A raw analysis forces the pre-FFT module even when no analysis was given. Mode 1 never
        // gets one, and in mode 2 the module is told so by its last argument.
        if ((g.mRawAnalysis[0] != 0 || (an.mAnalysisGiven && pre_fft_method1(code))) && g.mMemMode != 1)
            push(new_fft_preprocessor(&g, c, 0, an, g.mMemMode == 2));
        int candidate = 0;
        // 0 means no junction at this place. With synthesis, one is wanted only for a shape, a
        // negative vuf or a vu remix, and then needs a limit of at least 3. Without synthesis a
        // limit of 2 is enough, or 3 when transposing.
        if (g.mZ)
            candidate = g.mProc.mShape != 0 || g.mNegativeVuf || !an.mVuRemix.empty() ? 2 : 0;
        else
            candidate = g.mTransposing ? 2 : 1;
        if (candidate > 0) junctionIfRoom(candidate);

        if (an.mAnalysisGiven) analysis1(code);
        return true;
    }

    void analysis1(int code) {
        const AnalysisParams& an = g.mAnalysis[0];
        // This code adds no module and leaves the data kind alone, so it returns before the
        // factory lookup, which would refuse it.
        if (code == 2560) return;
        const char* factory = analysis_factory(code);
        // 268 has no factory name but is let through here, to be stopped further down with a
        // message of its own.
        if (!factory && code != 268) refuse("krv:badanaltype1");
        int& kind = g.mDataOut.mDataKind;
        const int wanted = data_kind_of(code);
        // Code 258 wants kind 5: a kind of 0 becomes 5, 5 stays, and 3 is an error. Code 256 wants
        // -1: 0 becomes 1 and 3 is kept. The kind lives in the settings, so the next channel finds
        // the value chosen here and agrees with it.
        if (wanted > 0) {
            if (kind == 0)
                kind = wanted;
            else if (kind != wanted) {
                std::string text;
                format_string(text, "inconsistent output format selected for -A%s, check your -O flags",
                              an.mAnalysisName.c_str());
                throw ParameterError("KRVMain::", text, -1);
            }
        } else if (wanted < 0 && kind == 0) {
            kind = 1;
        }
        // Read again in output(). Code 256 keeps a chosen kind of 5 without complaint here, and it
        // is this flag being false that makes output() refuse it.
        f0Flag = code == 258 || code == 274;
        if (code == 268)
            throw InternalError("formant_tenv analysis is not available in this version of Korvane!\n", -1);
        if (code == kModuleTypeFftAnalysis) {
            push(new_fft(an, &g, c, 0));
            return;
        }
        if (code == 260 || code == 276 || code == 261) {
            push(code == 261 ? new_formant(an, &g, c, 0) : new_lpc(an, &g, c, 0));
            return;
        }
        if (code == 258 || code == 262 || code == 264 || code == 274) {
            using Factory = Module_Analyseur* (*)(const AnalysisParams&, Globals*, int, int);
            const Factory make = code == 258   ? new_f0
                                 : code == 262 ? new_freeze
                                 : code == 264 ? new_newfreeze
                                               : new_f0p;
            push(make(an, &g, c, 0));
            return;
        }
        if (code == 266 || code == 267 || code == 283) {
            push(code == 266 ? new_reass_fft(an, &g, c, 0) : new_tenv(an, &g, c, 0));
            return;
        }
        if (code == 257 || code == 273 || code == 259 || code == 263 || code == 265) {
            using Factory = Module_Analyseur* (*)(const AnalysisParams&, Globals*, int, int);
            // The final new_ced serves both 257 and 273, the two codes of the enclosing test that
            // are not named in the selection.
            const Factory make = code == 259 ? new_formant_ced : code == 263 ? new_mask : code == 265 ? new_pic : new_ced;
            push(make(an, &g, c, 0));
            return;
        }
        not_built(factory);
    }

    // Step 2 (and the filters of input 2 in step 3): checks, then the three passes.
    void filters(int k) {
        const std::vector<FilterSpec>& list = g.mFilters[k];
        if (k == 0 && (!list.empty() || g.mHasInput2)) {
            // Stricter than junctionIfRoom, leaving threads for the junctions that may follow.
            // With a limit of 4 and parts 1, 3 > 2 adds a junction; when transposing, 3 > 3 fails
            // and none is added.
            const int room = g.mTransposing ? 3 : 2;
            if (g.mProc.mThreads - parts > room && threadsAllowed()) {
                push(new_thread_connect(&g, c, 0));
                ++parts;
            }
        }
        // The whole list is checked before the first filter module is made. Input 2 accepts the
        // same codes as input 1 except 524.
        for (const FilterSpec& entry : list) {
            const int code = get_moduletype(entry.type);
            const bool allowed = k == 0 ? in_range(code, 512, 526)
                                        : combinable_filter(code) || code == 521 || code == 522 || code == 523;
            if (!allowed) refuse(k == 0 ? "krv:badfiltertype1" : "krv:badfiltertype2");
        }
        // An index into the full list, not a count of combinable filters: codes 521, 512, 513 give
        // 2. It stays 0 when there is none, which does no harm because pass 2 then skips each
        // entry.
        int lastCombinable = 0;
        for (int index = 0; index < static_cast<int>(list.size()); ++index)
            if (combinable_filter(get_moduletype(list[index].type))) lastCombinable = index;
        auto pushFilter = [&](Module* module) { k == 0 ? push(module) : push_second(module); };
        // Pass 1: clipping, denoising, subtraction.
        for (const FilterSpec& entry : list) {
            const int code = get_moduletype(entry.type);
            if (code == 521)
                pushFilter(new_clip_filtre(entry, nonMonotonic, &g, c, k));
            else if (code == 522)
                pushFilter(new_denoise_filtre(entry, nonMonotonic, &g, c, k));
            else if (code == 524)
                pushFilter(new_subtract_filtre(entry, nonMonotonic, &g, c, k));
        }
        // Pass 2: the combinable filters, sharing the input's response; the last one applies it.
        int& mode = k == 0 ? g.mFCombineMax : g.mfCombineMax;
        for (int index = 0; index < static_cast<int>(list.size()); ++index) {
            const FilterSpec& entry = list[index];
            const int code = get_moduletype(entry.type);
            if (!combinable_filter(code)) continue;
            if (k == 1 && code == 520) continue;  // input 2 makes no module for "comgab"
            // Alone and first in the list, a filter works on the spectrum directly.
            if (code != 516 && code != 517 && code != 520 && lastCombinable == 0) mode = 2;
            // Exactly one index can match, so at most one filter is told to apply the shared
            // response. The comparison uses list positions, which is why the loop runs over
            // indexes.
            const bool last = index == lastCombinable;
            // Codes 512, 516 and 517 have factories named here, and template_factory covers 513 to
            // 515, 518 to 520 and 525. That leaves 526 alone for the final branch, so a new
            // combinable code needs a branch of its own.
            if (code == 512)
                pushFilter(new_bande_filtre(entry, g.mFilterLinks[k], g.mFilterChainFlag[k], last, mode,
                                            nonMonotonic, &g, c, k));
            else if (code == 516)
                pushFilter(new_ar_filtre(entry, g.mFilterLinks[k], g.mFilterChainFlag[k], last, mode, nonMonotonic,
                                         &g, c, k));
            else if (auto factory = template_factory(code))
                pushFilter(factory(entry, g.mFilterLinks[k], g.mFilterChainFlag[k], last, mode, nonMonotonic, &g, c,
                                   k));
            else if (code == 517)
                pushFilter(new_surf_filtre(entry, g.mFilterLinks[k], g.mFilterChainFlag[k], last, mode, nonMonotonic,
                                           &g, c, k));
            else
                pushFilter(new_vconv_filtre(entry, g.mFilterLinks[k], g.mFilterChainFlag[k], last, mode,
                                            nonMonotonic, &g, c, k));
        }
        // Pass 3: frequency shifts.
        for (const FilterSpec& entry : list) {
            const int code = get_moduletype(entry.type);
            if (code == 523) pushFilter(new_fshift_filtre(entry, nonMonotonic, &g, c, k));
        }
    }

    // Step 3: the second input's chain, joined through the mixer. False when this channel is
    // only carried along.
    bool secondInput() {
        // A chain kept from an earlier channel is used again as it is, without repeating its
        // analysis, checks or filters.
        if (!second) {
            InputParams& in = g.mInput[1];
            Module* channel = nullptr;
            if (g.mIsDataIn2)
                channel = new_canal_data(&g, &in, &g.mAnalysis[1], dataSlot[1], c, 1);
            else if (in.mInputType == "num-num")
                channel = new_canal_num_num(&g, &in, c, 1);
            else if (in.mInputType == "num-pos")
                channel = new_canal_num_pos(&g, &in, c, 1);
            else if (in.mInputType == "num-mem")
                channel = new_canal_num_mem(&g, &in, c, 1);
            else
                refuse("krv:badchantype2");
            // Same hand-over as in startChain: the module is guarded until the patch has taken it.
            std::unique_ptr<Module> owned(channel);
            second.reset(new_patch(channel));
            owned.release();
            auto* head = module_cast<Module_Canal_Base>(second->first());
            if (!head) {
                std::string text;
                format_string(text, lang_getmessage("general:dynamiccast"), "KRVmain::sPatch", "Canal scan ");
                throw InternalError(kContext, text, -1);
            }
            // The order counts: analysis2 sets nonMonotonic for filters(1), and the checks stop a
            // mismatched pair before filters are made for it.
            if (!g.mIsDataIn2) analysis2(*head);
            checkSecondInput();
            filters(1);
        }
        // The second chain stays unjoined here and waits for the channel that is really processed.
        if (keepsOtherChannel()) return false;
        joinThroughMixer();
        return true;
    }

    // Input 2 read from a sound: its pre-FFT module and analysis; stored data come analysed.
    void analysis2(Module_Canal_Base& head) {
        // Replaces the value of input 1, which filters(0) has already used for this channel.
        nonMonotonic = !head.monotonic_time();
        const AnalysisParams& an = g.mAnalysis[1];
        const int code = get_moduletype(an.mAnalysisName.c_str());
        if (g.mRawAnalysis[1] != 0 || pre_fft_method2(code)) push_second(new_fft_preprocessor(&g, c, 1, an, false));
        // Codes 263 and 265 pass this test but have no branch below, so they are refused by name
        // through not_built.
        if (!input2_method(code)) refuse("krv:badanaltype2");
        if (code == 262)
            push_second(new_freeze(an, &g, c, 1));
        else if (code == 264)
            push_second(new_newfreeze(an, &g, c, 1));
        else if (code == 267 || code == 283)
            push_second(new_tenv(an, &g, c, 1));
        else if (code == 257 || code == 273)
            push_second(new_ced(an, &g, c, 1));
        else if (code == 260 || code == 276)
            push_second(new_lpc(an, &g, c, 1));
        else if (code != kModuleTypeFftAnalysis)
            not_built(analysis_factory(code));
        else
            push_second(new_fft(an, &g, c, 1));
    }

    // The two inputs must share the sample rate and the FFT size.
    static double channel_rate(Module* head) {
        // A head of another type gives 0, which checkSecondInput takes as an unknown rate.
        if (auto* sound = module_cast<Module_Canal>(head)) return sound->mSampleRate;
        if (auto* data = module_cast<Module_Canal_Data>(head)) return data->mSampleRate;
        return 0.0;
    }
    void checkSecondInput() {
        const double rate1 = channel_rate(chain()->first()), rate2 = channel_rate(second->first());
        std::string text;
        // Rates are compared only when both are known: 44100 against 48000 throws, 44100 against 0
        // passes. The FFT sizes below are compared in every case.
        if (rate1 > 0 && rate2 > 0 && rate1 != rate2) {
            format_string(text, lang_getmessage("krv:srate_different"), rate1, rate2);
            throw ParameterError("krv::\n", text, -1);
        }
        const int size1 = g.mAnalysis[0].mFftSize, size2 = g.mAnalysis[1].mFftSize;
        if (size1 != size2) {
            format_string(text, lang_getmessage("leccmd:nchannels_different"), size1, size2);
            throw ParameterError("krv::\n", text, -1);
        }
    }

    // The mixer of "-G" joins the second chain to this one; the second chain is kept for the
    // next channel when input 2 has no more channels or its channel was chosen.
    void joinThroughMixer() {
        // The mask drops bits 4 to 7 and everything above bit 11, so variants share a mixer: 784
        // (0x310) becomes 768 (0x300).
        const int type = g.mProc.mMixerType & 0xf0f;
        std::unique_ptr<Module> mixer;
        if (type == 768)
            mixer.reset(new_spcross_mixer(&g, g.mProc.mMixFile, g.mProc, c));
        else if (type == 769)
            mixer.reset(new_spadd_mixer(&g, g.mProc.mXFile, g.mProc, c));
        else if (type == 770)
            mixer.reset(new_spmul_mixer(&g, nullptr, g.mProc, c));
        else
            refuse("krv:badmixertype");
        // The mixer stays guarded until add_patch returns. The flag says whether the second
        // chain's modules already stand in an earlier chain.
        add_patch(mixer.get(), second.get(), chain(), appended);
        mixer.release();
        const InputParams& in = g.mInput[1];
        // With a count of 1, channel 0 gives 1 >= 1, so the chain is kept and joined again for
        // channel 1. With a count of 2, channel 0 gives 1 >= 2, so the chain is dropped and
        // secondInput builds a new one for channel 1.
        if (c + 1 >= in.mOutChannelCount || in.mChannelGiven) {
            appended = true;
        } else {
            second.reset();
            appended = false;
        }
    }

    // Step 4: synthesis, amplifier and resampler.
    void signalModules() {
        if (g.mZ) {
            // Passing parts itself asks for a junction whenever the limit has not been reached:
            // parts 1 of 2 adds one, parts 2 of 2 does not.
            junctionIfRoom(parts);
            push(new_synthetiseur(&g, c));
        }
        if (g.mAmpGiven) {
            const int code = get_moduletype(g.mProc.mAmpName);
            // Must precede the table lookup, which subtracts 1536 and has four entries. The table
            // follows the codes, so 1536 is new_envfollow and 1539 is new_tremolo.
            if (!in_range(code, 1536, 1539)) refuse("krv:badamptype");
            using AmplifierFactory = Module_Amplifier* (*)(const char*, Globals*, const ProcessingParams&, int);
            static const AmplifierFactory kAmplifiers[] = {new_envfollow, new_gainfollow, new_iir, new_tremolo};
            push(kAmplifiers[code - 1536](g.mProc.mAmpFile, &g, g.mProc, c));
        }
        if (g.mTransposing) {
            // The resampler gets a part of its own only after synthesis; otherwise it runs in the
            // same part as the modules before it.
            if (g.mZ) junctionIfRoom(parts);
            push(new_resampler(&g, c));
        }
    }

    // Step 5: the sound output, or the data output of an analysis.
    void output() {
        const InputParams& in = g.mInput[0];
        OutputParams& out = g.mOutput[0];
        // Entry 1 of mOutput describes the input sound and serves as the source when the output
        // takes over its format.
        const OutputParams& input = g.mOutput[1];
        const char* name = g.mProc.mOutName ? g.mProc.mOutName : "stdout";
        const bool memory = std::strcmp(name, "-") == 0;
        // An analysis without synthesis gives data output, as does stored data; with synthesis, or
        // with neither of them, the output is sound.
        const bool sound = g.mZ || (!g.mAnalysis[0].mAnalysisGiven && !g.mIsDataIn1);
        if (!sound) {
            g.mDataOut.mDataOut = true;
            if (memory) {
                push(new_ocanal_data_mem(&g, c));
                return;
            }
            out.mFileName = name;
            const int kind = g.mDataOut.mDataKind;
            if (kind == 5 && !f0Flag) refuse("krv:f0mismatch");
            // The name and the kind check come first, so a build without file outputs still
            // reports a wrong kind. Memory outputs are added whatever this flag says.
            if (!mFileOutput) return;
            // Indexed by data kind, so the position of each entry matters. The text is used only
            // in the not_built message.
            static const char* const kFactories[] = {
                nullptr,          "new_oca_data_complex",   "new_oca_data_ampphase", "new_oca_data_ampfreq",
                "new_oca_data_mask", "new_oca_data_f0",     "new_oca_data_formant",  "new_oca_data_transient",
                "new_oca_data_vuf",  nullptr,               "new_oca_data_glottis",
            };
            // Kinds 0 and 9 have no writer.
            if (kind < 1 || kind > 10 || !kFactories[kind]) return;
            // Each named kind has a branch here; one added to the table without a branch would be
            // refused by not_built.
            if (kind == 1)
                push(new_oca_data_complex(&g, c));
            else if (kind == 2)
                push(new_oca_data_ampphase(&g, c));
            else if (kind == 3)
                push(new_oca_data_ampfreq(&g, c));
            else if (kind == 4)
                push(new_oca_data_mask(&g, c));
            else if (kind == 5)
                push(new_oca_data_f0(&g, c));
            else if (kind == 6)
                push(new_oca_data_formant(&g, c));
            else if (kind == 8)
                push(new_oca_data_vuf(&g, c));
            else if (kind == 10)
                push(new_oca_data_glottis(&g, c));
            else if (kind == 7)
                push(new_oca_data_transient(&g, c));
            else
                not_built(kFactories[kind]);
            return;
        }
        // Data output was asked for although the settings lead to sound, so the request is refused
        // rather than ignored.
        if (g.mDataOut.mDataOut) refuse("krv:datafromsoundrequested");
        out.mFileName = name;
        out.mChannelCode = input.mChannelCode;
        if (memory) {
            if (out.mSoundFormat == 0) use_raw_floats(out);
            push(new_ocanal_mem(&g, c));
            return;
        }
        if (!mFileOutput) return;
        // The part count is final here, because no junction is added after signalModules. The
        // mutex is requested only at the chosen channel, with at least two channels and at least
        // two parts in its chain.
        if (in.mChannelK && c == in.mChannel && g.mNumChannels >= 2 && parts >= 2) g.setSharedOutputMutex(true);
        // Writing in place takes the input's format even over a chosen one. Otherwise a format is
        // filled in only when none was chosen: raw floats for "stdout", the input's format for a
        // file.
        if (out.mInPlace) {
            take_input_format(out, input);
        } else if (out.mSoundFormat == 0) {
            if (std::strcmp(name, "stdout") == 0)
                use_raw_floats(out);
            else
                take_input_format(out, input);
        }
        push(new_ocanal_son(&g, c));
    }

    // The three fields describe one format and must change together; four bytes that are not an
    // integer make a float sample.
    static void use_raw_floats(OutputParams& out) {
        out.mSoundFormat = 0x40000;
        out.mSampleBytes = 4;
        out.mSampleIsInt = 0;
    }
    static void take_input_format(OutputParams& out, const OutputParams& input) {
        out.mSoundFormat = input.mSoundFormat;
        out.mSampleBytes = input.mSampleBytes;
        out.mSampleIsInt = input.mSampleIsInt;
    }

    // Step 6.
    void finishChain() {
        if (g.mVerbose) printPatch(chain());
        // Storing the chain and clearing the pointer leaves it registered in one place. Until the
        // next startChain, chain() is null and nothing may be pushed.
        g.mPatches.push_back(chain());
        g.mCurrentPatch = nullptr;
    }

    Globals& g;
    int c = 0;
    int parts = 1;                  // 1 plus the junctions of the current chain
    std::unique_ptr<Patch> second;  // input 2's chain, kept across channels
    bool appended = false;          // the second chain's modules are in an earlier chain
    bool nonMonotonic = false;      // handed to the filters
    bool f0Flag = false;
    Module* dataSlot[2] = {};       // per input, the data channel made for the previous channel
    const bool mThreadsAllowed;
    const bool mFileOutput;  // false: a file output is left out
};

}  // namespace

// The builder lives only for this call; finished chains stay in settings.mPatches in channel
// order. If the build throws, those and the unfinished one in mCurrentPatch remain in the settings
// for the caller to release.
void build_chains(Globals& settings, bool fileOutput) { GraphBuilder(settings, fileOutput).build(); }
