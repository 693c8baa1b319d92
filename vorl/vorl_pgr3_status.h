// Who holds a disc: the status report, the holder check and the reservation state.
#pragma once

#include <cstdint>

#include "vorl_options.h"

/// Reservation state of a disc as seen from this host.
enum pgr3_res_codes_t : int32_t {
    pgr3_not_reserved = 0,
    pgr3_reserved = 1,
    pgr3_other_reserved = 2,
};

/// The status report of the current device; e_ok or e_ioerror.
exit_t vorl_pgr3_status(options_t *options_tab);
/// 0 held by `my_key_str`, 1 no holder (or unreadable), 2 held by another key.
int32_t vorl_pgr3_status_check_reservation(options_t *options_tab, const char *my_key_str,
                                           int32_t extra_indent);
/// Reservation state of the current device.
pgr3_res_codes_t vorl_pgr3_disk_is_reserved(options_t *options_tab);
/// Logs one line describing `state`.
void vorl_pgr3_show_disk_reservation_status(pgr3_res_codes_t state);
