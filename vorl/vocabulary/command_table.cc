// The command words of vorl, in the order the help lists them.
#include "vocabulary/command_table.h"

namespace vorl {

const st_command_t command_table[12] = {
    {"MHIOCPGR3_RESERVE", MHIOCPGR3_RESERVE, rt_pgr3},
    {"MHIOCPGR3_RELEASE", MHIOCPGR3_RELEASE, rt_pgr3},
    {"MHIOCPGR3_TAKE", MHIOCPGR3_TAKE, rt_pgr3},
    {"MHIOCPGR3_TEST", MHIOCPGR3_TEST, rt_pgr3},
    {"MHIOCPGR3_STATUS", MHIOCPGR3_STATUS, rt_pgr3},
    {"MHIOCSCSI_INQUIRY", MHIOCSCSI_INQUIRY, rt_uscsi},
    {"MHIOCSCSI_TUR", MHIOCSCSI_TUR, rt_uscsi},
    {"MHIOCSCSI_SENSE", MHIOCSCSI_SENSE, rt_uscsi},
    {"MHIOCSCSI_CHECK", MHIOCSCSI_CHECK, rt_uscsi},
    {"MHIOCSCSI_CHASSIS", MHIOCSCSI_CHASSIS, rt_uscsi},
    {"MHIOCSCSI_BLK4K", MHIOCSCSI_BLK4K, rt_unknown},
    {nullptr, 0, rt_unknown},
};

}  // namespace vorl
