#include "vorl.h"
#include "vorl_fatal.h"

int main(int argc, char **argv) {
    try {
        return vorl_main(argc, argv);
    } catch (const vorl_fatal &fatal) {
        return vorl_exit_code(fatal.failure());
    }
}
