#include "driver/krv.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
    krv::platform::install_interrupt_handler();
    // A console run ends the process itself with its exit code; returning here means the
    // graph was handed back without running.
    end_handed_back_run(KRVmain(argc, argv, true));
    return 0;
}
