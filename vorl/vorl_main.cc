// The vorl program: the run is the library's; the end of the process is decided here only.
#include <unistd.h>

#include <cstdio>

#include "vorl.h"
#include "vorl_fatal.h"

int main(int argc, char **argv) {
    vorl_process_end_t end;
    try {
        end = vorl_run(argc, argv);
    } catch (const vorl_fatal &fatal) {
        return vorl_exit_code(fatal.failure());
    }
    if (end.at_once) {
        // Threads of the run may be blocked in the kernel: no destructors, no library clean-up.
        std::fflush(stdout);
        _exit(end.status);
    }
    return end.status;
}
