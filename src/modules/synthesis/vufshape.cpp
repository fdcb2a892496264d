#include "modules/synthesis/vufshape.h"

#include "runtime/settings/globals.h"

VufShape& vufShapeOf(Globals& settings) {
    // Input 0's lock serialises the one-time set-up of the synthesis modules.
    std::lock_guard<std::recursive_mutex> lock(settings.mInputMutex[0]);
    if (!settings.mVufShape) settings.mVufShape = make_late_owned(new VufShape);
    return *settings.mVufShape;
}
