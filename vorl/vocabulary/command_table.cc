// The command words of vorl, in the order the help lists them.
#include "vocabulary/command_table.h"

namespace vorl {

const st_command_t command_table[12] = {
    {"MHIOCPGR3_RESERVE", cmd_reserve, rt_pgr3},
    {"MHIOCPGR3_RELEASE", cmd_release, rt_pgr3},
    {"MHIOCPGR3_TAKE", cmd_take, rt_pgr3},
    {"MHIOCPGR3_TEST", cmd_test, rt_pgr3},
    {"MHIOCPGR3_STATUS", cmd_status, rt_pgr3},
    {"MHIOCSCSI_INQUIRY", cmd_inquiry, rt_scsi_query},
    {"MHIOCSCSI_TUR", cmd_test_unit_ready, rt_scsi_query},
    {"MHIOCSCSI_SENSE", cmd_sense, rt_scsi_query},
    {"MHIOCSCSI_CHECK", cmd_check, rt_scsi_query},
    {"MHIOCSCSI_CHASSIS", cmd_chassis, rt_scsi_query},
    {"MHIOCSCSI_BLK4K", cmd_blk4k, rt_unknown},
    {nullptr, 0, rt_unknown},
};

}  // namespace vorl
