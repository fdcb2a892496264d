/*
 * Allocates and frees the list of time and position pairs. A new list carries a callback that
 * frees one element, so that KillList can release the elements along with the list.
 */
#include "PELMAR_SDIF/pelmar/SdifTimePosition.h"

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"

namespace sdif {

namespace {

void free_element(void* data) { SdifTimePositionFree(static_cast<SdifTimePosition*>(data)); }

}  // namespace

SdifTimePositionL* SdifTimePositionListNew() {
    SdifList* list = SdifNew<SdifList>();
    if (list == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "TimePositionL allocation");
        return nullptr;
    }
    // Must be set before elements are added: the list itself does not know how its untyped data is
    // freed.
    list->Killer = free_element;
    return list;
}

void SdifTimePositionListFree(SdifTimePositionL* list) {
    if (list == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "TimePositionL free");
        return;
    }
    KillList(list);
}

void SdifTimePositionFree(SdifTimePosition* element) {
    if (element == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "Kill TimePosition");
        return;
    }
    SdifFree(element);
}

}  // namespace sdif
