// quickstop: the reservation watchdog. Takes no arguments; every path it uses is fixed.
#include "quickstop.h"

int main() {
    quickstop::prepare_process();
    quickstop::run_watchdog_forever(quickstop::watchdog_settings_t{});
}
