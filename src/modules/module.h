// The base of every node of the processing graph.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Globals;
class DataFrame;
struct FrameHeaderBase;

// A class tag: a static object whose address names a class for castTo.
struct ClassTag {
    const char* name;
};

// Module type codes that the graph core itself tests for.
inline constexpr uint32_t kModuleTypeJunction = 2048;
inline constexpr uint32_t kModuleTypeUnknown = 2816;  // what the module-name table gives an unknown name
inline constexpr uint32_t kModuleFamilyMask = 0xf00;
inline constexpr uint32_t kModuleFamilyMixer = 0x300;

// Roles of a module in a patch.
enum ModuleKind : int32_t {
    kKindPlain = 0,
    kKindProcessing = 1,
    kKindInput = 2,   // may only head a patch
    kKindOutput = 3,  // needs no output frame of its own
    kKindMixer = 4,
};

// Results of Module::run as the scheduler reads them.
enum RunResult : int {
    kRunEnd = -1,        // end of data
    kRunFrame = 0,       // a frame was produced
    kRunNeedInput = 1,   // nothing to pass on; the next pass starts at the range start
    kRunMore = 2,        // a frame was produced and more are held back
    kRunResume = 4,      // nothing to pass on; the next pass resumes at this module
};

class Module {
public:
    Module(Globals* settings, int channel, int track, uint32_t type);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Virtual operations, in slot order.
    // The module typed as the class of the tag when the tag is its class's or a base's; else null.
    virtual void* castTo(const ClassTag& tag);
    virtual int run(bool newInput) = 0;
    virtual void printParams();
    // Attaches the module to its left input frame; subclasses create their output frame first.
    virtual DataFrame* connect(DataFrame* left);
    virtual bool isThreaded() const;
    virtual void reset();
    virtual ~Module();

    // After a step: copies the output frame's header into the saved record, if the module has one.
    // At end of data the record's interval vector is emptied instead and null is returned.
    FrameHeaderBase* saveOutputInfo();
    // The same for a frame the module hands on that is not (yet) its output frame.
    FrameHeaderBase* saveOutputInfo(const DataFrame& frame);

    int32_t mRefCount = 0;
    const char* mDescription = nullptr;
    DataFrame* mInFrame = nullptr;       // left input frame, not owned
    DataFrame* mInFrameRight = nullptr;  // second input of a mixer, not owned
    DataFrame* mOutFrame = nullptr;      // owned, unless the module works in place (mOutFrame == mInFrame)
    std::unique_ptr<FrameHeaderBase> mSavedInfo;
    FrameHeaderBase* mPeerInfo = nullptr;  // another module's saved record, not owned
    int32_t mKind = kKindPlain;
    std::string mMessage;  // where a module formats the text of an exception it throws
    Globals* mGlobals;
    uint32_t mType;
    uint32_t mFormat = 4096;
    int32_t mChannel;
    int32_t mBranch = 0;  // 0 none, 1 start of a branch, 2 end of a branch
    int32_t mConnected = 0;
    int32_t mTrack;  // 0: first input's chain, 1: second input's chain
    uint8_t mTrace = 0;
};

// The module as class T when it is one (T names its tag with T::classTag()); else null.
template <class T>
T* module_cast(Module* module) {
    return module ? static_cast<T*>(module->castTo(T::classTag())) : nullptr;
}
