// The watchdog with the installation's paths and a check limit of two seconds, so that the
// end-to-end tests can see a hanging check killed. Built for the tests only, never installed.
#include <chrono>

#include "quickstop.h"

int main() {
    quickstop::prepare_process();
    quickstop::watchdog_settings_t settings;
    settings.check_startup = std::chrono::milliseconds(1000);
    settings.check_per_disc = std::chrono::milliseconds(1000);
    quickstop::run_watchdog_forever(settings);
}
