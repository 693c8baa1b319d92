// fence_kvn3: the cluster fencer's agent for shared discs, on top of vorl.
#include <cstdio>

#include "fence_agent.h"

int main(int argc, char **argv) {
    return fence::run_agent(argc, argv, stdin, stdout, stderr);
}
