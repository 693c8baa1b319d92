// Option defaults, the command and exit-code tables, the device list, command-word lookup and
// the number readers.
#include "cli/utils.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "vocabulary/fatal.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"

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

const exit_code_str_t exit_code_table[9] = {
    {e_ok, "Success."},
    {e_reserved, "Disc is reserved by another system."},
    {e_error, "Bad command line argument or system call failed."},
    {e_ioerror, "An ioctl() failed with I/O error (errno==EIO)."},
    {e_nomem, "Not enough memory - malloc failed"},
    {e_noquickstop, "Quickstop requested, but was unable to be set on any drives."},
    {e_keywrite, "PGR3 write of key save file failed."},
    {e_localreserve, "Disk is PGR3 reserved by this system."},
    {e_notsup, "PGR_TEST command used and no drives support PGR3 reservations."},
};

void set_default_option_values(run_t *options_tab) {
    *options_tab = run_t{};
    options_tab->state.pgr3_supported = e_notsup;
    options_tab->settings.test_count = 1;
    options_tab->settings.PR_code_type_index = pgr3_set_reservation_type_row_index("WERO");
}

void fini_disk_device_tree(run_t *options_tab) {
    options_tab->current_device = nullptr;
    options_tab->devices.clear();
}

int startswith(const char *text, const char *candidate) {
    auto upper = [](char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    };
    for (; *candidate != '\0'; ++candidate, ++text) {
        if (*text == '\0' || upper(*text) != upper(*candidate)) {
            return 0;
        }
    }
    return 1;
}

int32_t table_lookup(const st_command_t *table, const char *word, const char *prefix) {
    const size_t offset =
        (startswith(word, prefix) || startswith(prefix, word)) ? 0 : strlen(prefix);
    int32_t found = -1;
    for (int32_t i = 0; table[i].name != nullptr; ++i) {
        const char *name = table[i].name;
        if (strlen(name) < offset || !startswith(name + offset, word)) {
            continue;
        }
        if (found >= 0) {
            log_message(VORL_LOG_ERROR, "Ambiguous - %s matches both %s and %s\n", word, name,
                        table[found].name);
            return -2;
        }
        found = i;
    }
    return found;
}

const char *rdn(const char *text, uint32_t *number) {
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    }
    *number = value;
    return text;
}

uint32_t read_milliseconds(const char *text) {
    constexpr uint32_t kInvalid = 4294967295u;
    if (text == nullptr || !(*text >= '0' && *text <= '9')) {
        return kInvalid;
    }
    uint32_t value = 0;
    const char *end = rdn(text, &value);
    return *end == '\0' ? value : kInvalid;
}

}  // namespace vorl
