#include "driver/langmessages.h"
#include "driver/outcallbacks.h"

int main() {
    install_output_callbacks(true);
    print_version_banner();
    return 0;
}
