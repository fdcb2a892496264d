// A patch: the chain of modules of one audio channel, from its input channel to its output.
#pragma once

#include <cstdint>
#include <deque>

class Module;

class Patch {
public:
    Patch() = default;
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;
    // Drops one reference to each module, first to last; the last holder deletes a module.
    ~Patch();

    // Stores a module: trace flag from the patch; connected to the last module's output frame
    // while the patch connects; one more reference.
    void store(Module* module);

    int size() const { return static_cast<int>(mModules.size()); }
    bool empty() const { return mModules.empty(); }
    Module* at(int index) const { return mModules[index]; }
    Module* first() const { return mModules.front(); }
    Module* last() const { return mModules.back(); }

    std::deque<Module*> mModules;  // each entry holds one reference
    int32_t mCount = 0;            // modules pushed or appended
    uint8_t mConnecting = 1;       // a patch without it is not runnable
    uint8_t mTrace = 0;
};

// A new patch headed by its input channel, which is not connected. An allocation failure ends the run.
Patch* new_patch(Module* first);
// Stores the module unless it is an input channel (kind 2), which only heads a patch: that gives
// the "patch:nothead" warning and leaves the patch unchanged.
Patch* pushModule(Patch* patch, Module* module);
// Appends the other patch's modules (other keeps its own references).
Patch* appendPatch(Patch* patch, Patch* other);
// Joins the second input's chain to the main chain through a mixer; returns the main patch.
Patch* add_patch(Module* mixer, Patch* second, Patch* main, bool appended);
// Prints every module's parameters between two rule lines.
void printPatch(Patch* patch);
