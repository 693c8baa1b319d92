// Placeholder until the reserved-drives registry lands.
#include "vorl_reserved_drives.h"

void vorl_update_reserved_drives_list(options_t *, resdrv_table_op_t) {}
void vorl_update_drive_reservation_status(options_t *, const char *, resdrv_table_op_t) {}
int vorl_load_reserved_drives_from_disk(options_t *, resdrv_list_t *) { return 0; }
void vorl_process_reserved_drives(options_t *) {}
// Drops this run's in-memory changes; the list stays usable, and calling this again on an empty
// list does nothing.
void vorl_free_reserved_drives_list(options_t *options_tab) { options_tab->resdrv_table.clear(); }
