// Placeholder until the status report lands.
#include "vorl_pgr3_status.h"

exit_t vorl_pgr3_status(options_t *) { return e_ioerror; }
pgr3_res_codes_t vorl_pgr3_disk_is_reserved(options_t *) { return pgr3_not_reserved; }
void vorl_pgr3_show_disk_reservation_status(pgr3_res_codes_t) {}
