// Command steps named after the uSCSI interface; they do nothing on Linux.
#pragma once

#include <cstdint>

#include "vorl_options.h"

int vorl_uscsi_inquiry(options_t *options_tab);
int vorl_uscsi_test_unit_ready(int32_t attempts, options_t *options_tab);
int vorl_uscsi_inquiry_chassis(options_t *options_tab);
