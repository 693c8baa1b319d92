// fence_kvn3: the cluster fencer's agent for shared discs, on top of vorl.
#include <cstdio>

#include "fence_main.h"

int main(int argc, char **argv) {
    return fence::fence_main(argc, argv, stdin, stdout, stderr);
}
