// The analysis folder: the analysis module and the interface of its methods (this header), and the
// pre-FFT module that feeds them (fft-module.h). Each sub-folder holds one family: fft/ the FFT
// method and its frame stages, peaks/ the processing of spectral peaks, envelope/ the
// spectral-envelope processing, glottal/ the glottal-source model, and the other methods in f0/,
// envelope_methods/, peak_methods/, freeze/ and reassigned/.
//
// The analysis module and the interface of the analysis methods it owns. The module does what
// every analysis shares (connection, header copy, status translation for the scheduler, the
// normalisation printout); the method does the analysis proper.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "modules/module.h"
#include "runtime/langmessages.h"

class Module_Analyseur;
class SWindow;
struct AnalysisParams;

class AnalysisMethod {
public:
    explicit AnalysisMethod(Module_Analyseur* owner = nullptr) : mOwner(owner) {}
    AnalysisMethod(const AnalysisMethod&) = delete;
    AnalysisMethod& operator=(const AnalysisMethod&) = delete;

    // Virtual operations, in slot order.
    virtual ~AnalysisMethod();
    // Reads the input's analysis options into the method.
    virtual void init(const AnalysisParams& settings) = 0;
    // One step; input is null when no new input frame is available. Status: 1 a frame delivered,
    // 2 no frame yet, 3 a frame delivered and more pending, 4 collecting frames, -1 end of data.
    virtual int run_analysis(DataFrame* input, DataFrame* output) = 0;
    // Sizes the method and creates the module's output frame.
    virtual void fct_connect(Module_Analyseur* module, DataFrame* input) = 0;
    // Prints the method's settings, beginning with its module-type key.
    virtual void printParams(Module_Analyseur* module) = 0;
    virtual void reset() = 0;
    // The spectral representation code the method's frames carry (0x100, 0x200, 0x400, 0x800).
    virtual uint32_t representationCode() const = 0;
    // Frames may still wait in the method when the end of data arrives: the module then keeps
    // calling it until it reports the end itself.
    virtual bool holdsFramesAtEnd() const { return false; }

    // Both normalisation flags of the owner are set.
    bool specNormOn() const;
    // In the owner input's pre-FFT request word: copy the signal (and drop the conditional copy).
    void requestSignalCopy();
    // Copy the signal of transposed frames, unless an unconditional copy is already asked for.
    void requestConditionalSignalCopy();
    // The window of the owner's input whose length is nearest to size.
    SWindow& getWindow(int size) const;

    Module_Analyseur* mOwner;
};

class Module_Analyseur : public Module {
public:
    // input: 0 for the first input, 1 for the second; type: the analysis type code (256 .. 283).
    Module_Analyseur(const AnalysisParams& settings, Globals* globals, int channel, int input, uint32_t type);
    ~Module_Analyseur() override;

    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame* input) override;
    void reset() override;

    // Whether an analysis type keeps calling its method after the end of data, and whether the
    // output values are zeroed before each step.
    static bool keepsRunningAfterEnd(uint32_t type);
    static bool clearsOutputValues(uint32_t type);

    const char* mRunName = nullptr;
    std::unique_ptr<AnalysisMethod> mMethod;
    uint8_t mSpecNorm[2] = {};  // "-ns"; a data output requested with "-O"
    bool mFirstRun = true;
    double mInputSampleRate = 0.0;
    double mInputFrameStep = 0.0;
    // The method reads the pre-FFT module's frames; methods that window their own blocks clear it.
    int mPreFft = 1;
};

// Allocates the module; a method's factory then creates the method, stores it in mMethod, sets the
// description and run name and calls the method's init. Out of memory: "analyse:modallocerror".
Module_Analyseur* new_analyseur(const AnalysisParams& settings, Globals* globals, int channel, int input,
                                uint32_t type);

// The body shared by the method factories: the module with a new Method, its description and run
// name; `setUp(module, method)` then finishes it (the method's init at least). Out of memory ends the
// run naming `factory`; any other error frees the module and passes on.
template <class Method, class SetUp>
Module_Analyseur* make_analysis_module(const AnalysisParams& settings, Globals* globals, int channel, int input,
                                       uint32_t type, const char* description, const char* runName,
                                       const char* factory, SetUp setUp) {
    Module_Analyseur* module = new_analyseur(settings, globals, channel, input, type);
    try {
        auto method = std::make_unique<Method>(module, channel);
        Method& made = *method;
        module->mMethod = std::move(method);
        module->mDescription = description;
        module->mRunName = runName;
        setUp(*module, made);
        return module;
    } catch (const std::bad_alloc& failure) {
        delete module;
        fatal_error(lang_getmessage("analyse:modallocerror"), factory, failure.what());
    } catch (...) {
        delete module;
        throw;
    }
}
