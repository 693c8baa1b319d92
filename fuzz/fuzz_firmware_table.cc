// Firmware table files (lines vendor:product:revision). The first input byte picks the buffer
// size given to the line reader; the rest is the file. Properties: the reader stays within its
// buffer and returns terminated lines; every row has fields of the fixed widths without ':'.
#include <cstring>

#include "fuzz_support.h"
#include "host/firmware.h"

using namespace vorl;

namespace {
std::string file_path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    file_path = fuzz::private_directory() + "/firmware_table";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const int32_t buffer_len = 2 + data[0] % 64;
    fuzz::write_file(file_path, data + 1, size - 1);

    FILE *fp = std::fopen(file_path.c_str(), "re");
    FUZZ_CHECK(fp != nullptr);
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(buffer_len)]);
    int32_t line_number = 0;
    for (int length; (length = read_table_line(fp, buffer.get(), buffer_len, ++line_number,
                                               file_path.c_str())) >= 0;) {
        FUZZ_CHECK(length < buffer_len);
        FUZZ_CHECK(std::strlen(buffer.get()) <= static_cast<size_t>(length));
    }
    std::fclose(fp);

    firmware_list_t rows;
    load_firmware_table_file(rows, file_path.c_str(), 0, "fuzz", false);
    for (const firmware_row_t &row : rows) {
        FUZZ_CHECK(row.vendor.size() == 8 && row.product.size() == 16 && row.revision.size() == 4);
        for (const std::string *field : {&row.vendor, &row.product, &row.revision}) {
            FUZZ_CHECK(field->find(':') == std::string::npos);
        }
        FUZZ_CHECK(row.location == file_path);
    }
    return 0;
}
