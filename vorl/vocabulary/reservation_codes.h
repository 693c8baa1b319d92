// The reservation vocabulary: reservation types with their SCSI and NVMe codes, scopes and the
// service-action names of PERSISTENT RESERVE IN and OUT.
#pragma once

#include <cstdint>

#include "vocabulary/settings.h"

namespace vorl {

/// Code column of the reservation type table.
enum reservation_type_scheme_t : int32_t { scheme_NVMe = 0, scheme_SCSI = 1 };

/// One reservation type.
struct reservation_type_codes_t {
    const char *type;
    int32_t SCSI_code;
    int32_t NVMe_code;
    const char *description;
};

struct reservation_scope_t {
    uint8_t scope;
    const char *description;
};

struct service_action_codes_PR_IN_t {
    int32_t code;
    const char *description;
};

struct service_action_codes_PR_OUT_t {
    int32_t code;
    const char *description;
};

extern const reservation_type_codes_t reservation_type_codes[7];
extern const reservation_scope_t reservation_scope[4];
extern const service_action_codes_PR_IN_t service_action_codes_PR_IN[5];
extern const service_action_codes_PR_OUT_t service_action_codes_PR_OUT[9];

/// Row index of the type named `type` (case-insensitive), or -1.
int32_t reservation_type_row(const char *type);
/// Code of the configured type in `scheme`; 99 for an unknown scheme.
uint8_t reservation_type_code(const settings_t &settings, reservation_type_scheme_t scheme);
/// Short name of the configured type.
const char *reservation_type_name(const settings_t &settings);
/// Description of type `code` in `scheme`.
const char *reservation_type_description(int32_t code, reservation_type_scheme_t scheme);
const char *reservation_scope_description(uint8_t scope);
const char *pr_in_service_action_name(uint8_t code);
const char *pr_out_service_action_name(uint8_t code);
/// Lists the reservation types on standard output.
void show_reservation_type_list();

}  // namespace vorl
