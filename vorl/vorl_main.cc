#include "vorl.h"

int main(int argc, char **argv) { return vorl_main(argc, argv); }
