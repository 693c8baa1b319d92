// Exit codes of vorl and their texts.
#pragma once

#include <cstdint>

namespace vorl {

/// Exit codes of vorl, also the results of the dispatcher and several operations.
enum exit_t : int32_t {
    e_ok = 0,
    e_reserved = 1,
    e_error = 2,
    e_ioerror = 3,
    e_nomem = 4,
    e_noquickstop = 5,
    e_keywrite = 6,
    e_localreserve = 7,
    e_4k = 8,
    e_notsup = 95,
    e_max = 96,
};

/// One exit code and its text, as listed by the help.
struct exit_code_str_t {
    exit_t code;
    const char *description;
};

/// The nine exit codes that have a text, ascending; no terminator.
extern const exit_code_str_t exit_code_table[9];

}  // namespace vorl
