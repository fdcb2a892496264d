// The amplitude-compensation tables of the phase randomisation, shared by the synthesis modules
// of all channels through the settings object (Globals::mVufShape). The first module that needs
// them builds them under the lock; readers take the lock only when they refresh their gain curve.
#pragma once

#include <atomic>
#include <mutex>

#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_matrix.h"

class Globals;

struct VufShape {
    std::mutex mLock;
    // Set with release once the tables are complete; tested with acquire.
    std::atomic<bool> mBuilt{false};
    int mWindowType = -1;  // what the tables were built for
    int mFftSize = 0;
    // Row k, column j: the gain at alpha = k * 0.01 for the overlap M = 2^(j+1).
    norvix::Matrix<float> vufCompTable;
    // Overlap factors M = 2, 4, ... up to the FFT size, and the gain of full randomisation for each.
    norvix::Vector<float> vufCompOverlaps;
    norvix::Vector<float> vufCompRatios;
};

// The settings object's tables, created on first use.
VufShape& vufShapeOf(Globals& settings);
