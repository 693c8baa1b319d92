// The fixed vocabulary of persistent reservations.
#include "vocabulary/reservation_codes.h"

#include <strings.h>

#include <cstdio>

namespace vorl {

// Row order is part of the contract: settings store a row index, and the default kWeroTypeRow is
// 2, so WERO must stay third. The NVMe codes run 1 to 6 in row order, while the SCSI codes skip 2
// and 4. The searches stop at the null description, so that row must stay last.
const reservation_type_codes_t reservation_type_codes[7] = {
    {"WE", 1, 1, "Write Exclusive [WE]"},
    {"EA", 3, 2, "Exclusive Access [EA]"},
    {"WERO", 5, 3, "Write Exclusive - Registrants Only [WERO]"},
    {"EARO", 6, 4, "Exclusive Access - Registrants Only [EARO]"},
    {"WEAR", 7, 5, "Write Exclusive - All Registrants [WEAR]"},
    {"EAAR", 8, 6, "Exclusive Access - All Registrants [EAAR]"},
    {nullptr, 99, 99, nullptr},
};

const reservation_scope_t reservation_scope[4] = {
    {0, "Full logic unit"},
    {1, "Specified extent"},
    {2, "Specified element"},
    {99, nullptr},
};

const service_action_codes_PR_IN_t service_action_codes_PR_IN[5] = {
    {0, "READ KEYS"},        {1, "READ RESERVATIONS"}, {2, "REPORT CAPABILITIES"},
    {3, "READ FULL STATUS"}, {153, nullptr},
};

const service_action_codes_PR_OUT_t service_action_codes_PR_OUT[9] = {
    {0, "REGISTER"},
    {1, "RESERVE"},
    {2, "RELEASE"},
    {3, "CLEAR"},
    {4, "PREEMPT"},
    {5, "PREEMPT AND ABORT"},
    {6, "REGISTER AND IGNORE EXISTING KEY"},
    {7, "REGISTER AND MOVE"},
    {153, nullptr},
};

namespace {

/// Description of the first row (before the terminator) whose code equals `code`, or null.
template <typename Row>
const char *find_description(const Row *rows, int32_t code) {
    // The null description is tested before the code is compared, so the terminator's own code
    // never matches: looking up 153 runs off the named rows and gives null.
    for (const Row *row = rows; row->description != nullptr; ++row) {
        if (row->code == code) {
            return row->description;
        }
    }
    return nullptr;
}

}  // namespace

// The loop ends before the terminator, whose null name must not reach strcasecmp. `type` itself
// must not be null.
int32_t reservation_type_row(const char *type) {
    for (int32_t i = 0; reservation_type_codes[i].description != nullptr; ++i) {
        if (strcasecmp(reservation_type_codes[i].type, type) == 0) {
            return i;
        }
    }
    return -1;
}

uint8_t reservation_type_code(const settings_t &settings, reservation_type_scheme_t scheme) {
    // The index is used without a check, so it has to be a real row, 0 to 5; the -1 of
    // reservation_type_row must be caught before it is stored in the settings.
    const reservation_type_codes_t &row = reservation_type_codes[settings.PR_code_type_index];
    switch (scheme) {
        case scheme_NVMe:
            return static_cast<uint8_t>(row.NVMe_code);
        case scheme_SCSI:
            return static_cast<uint8_t>(row.SCSI_code);
    }
    // Reached only when `scheme` holds a value that is neither enumerator.
    return 99;
}

const char *reservation_type_name(const settings_t &settings) {
    return reservation_type_codes[settings.PR_code_type_index].type;
}

const char *reservation_type_description(int32_t code, reservation_type_scheme_t scheme) {
    // Tested before the scheme, so code 0 gives this text even with an unknown scheme.
    if (code == 0) {
        return "Obsolete [code 0]";
    }
    if (scheme != scheme_NVMe && scheme != scheme_SCSI) {
        return "Unknown type";
    }
    for (const reservation_type_codes_t *row = reservation_type_codes; row->description != nullptr;
         ++row) {
        // The scheme picks the column: code 3 is Exclusive Access in SCSI but Write Exclusive -
        // Registrants Only in NVMe.
        if ((scheme == scheme_NVMe ? row->NVMe_code : row->SCSI_code) == code) {
            return row->description;
        }
    }
    return "Unknown type";
}

const char *reservation_scope_description(uint8_t scope) {
    for (const reservation_scope_t *row = reservation_scope; row->description != nullptr; ++row) {
        if (row->scope == scope) {
            return row->description;
        }
    }
    return "Unknown scope";
}

const char *pr_in_service_action_name(uint8_t code) {
    // A null from the search becomes a printable text here, so callers can pass the result
    // straight to a format.
    const char *text = find_description(service_action_codes_PR_IN, code);
    return text != nullptr ? text : "*** UNKNOWN PR IN CODE***";
}

const char *pr_out_service_action_name(uint8_t code) {
    const char *text = find_description(service_action_codes_PR_OUT, code);
    return text != nullptr ? text : "*** UNKNOWN PR OUT CODE***";
}

void show_reservation_type_list() {
    for (const reservation_type_codes_t *row = reservation_type_codes; row->description != nullptr;
         ++row) {
        printf("           %s - %s\n", row->type, row->description);
    }
}

}  // namespace vorl
