// The vorl program: the run is the library's; the end of the process is decided here only.
#include <unistd.h>

#include <cstdio>

#include "cli/run_program.h"
#include "vocabulary/fatal.h"

int main(int argc, char **argv) {
    vorl::process_end_t end;
    try {
        end = vorl::run_program(argc, argv);
    } catch (const vorl::fatal_error &fatal) {
        return vorl::exit_code_for(fatal.failure());
    }
    if (end.at_once) {
        // Threads of the run may be blocked in the kernel: no destructors, no library clean-up.
        std::fflush(stdout);
        _exit(end.status);
    }
    return end.status;
}
