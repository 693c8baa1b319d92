// vorl's argument reader. The input is the argument list, NUL separated. Command words and the
// success and fail files are replaced by recorders, and -a and -I only end the reading, so that
// nothing touches a disc or a file. Properties: the reader never reads past the arguments, ends
// with a documented exit code, and keeps its device range within them.
#include <vector>

#include "cli/arguments.h"
#include "cli/run.h"
#include "fuzz_support.h"

using namespace vorl;

namespace {

size_t command_rows = 0;

exit_t record_command(run_t &, int32_t row) {
    FUZZ_CHECK(row >= 0 && static_cast<size_t>(row) < command_rows);
    return e_ok;
}

unique_file no_report_file(const char *path) {
    FUZZ_CHECK(path != nullptr);
    return unique_file(std::fopen("/dev/null", "we"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    while (command_table[command_rows].name != nullptr) {
        ++command_rows;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    // Each argument in a heap block of its own size, so that a read past its NUL is caught.
    std::vector<std::unique_ptr<char[]>> words;
    words.emplace_back(new char[5]{'v', 'o', 'r', 'l', '\0'});
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\0') {
            std::unique_ptr<char[]> word(new char[i - start + 1]);
            std::copy(data + start, data + i, word.get());
            word[i - start] = '\0';
            words.push_back(std::move(word));
            start = i + 1;
        }
    }
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (auto &word : words) {
        argv.push_back(word.get());
    }
    argv.push_back(nullptr);

    argument_reader_t reader;
    reader.argc = static_cast<int>(argv.size() - 1);
    reader.argv = argv.data();
    reader.apply_command = record_command;
    reader.open_report_file = no_report_file;

    const outcome_t outcome = read_arguments(reader);
    switch (outcome.step) {
        case next_step::read_on:
            // Each device list that runs to the end steps the index once past the end.
            FUZZ_CHECK(reader.argn >= reader.argc);
            break;
        case next_step::leave:
            FUZZ_CHECK(outcome.exit_code == e_ok || outcome.exit_code == 1 ||
                       outcome.exit_code == e_error);
            break;
        case next_step::stop_reading:
            FUZZ_CHECK(reader.result == e_error);  // only a bad ENQUICKSTOP value stops reading
            break;
        case next_step::assert_reservations:
        case next_step::initialise_key_file:
            break;
    }
    FUZZ_CHECK(reader.first_device_index < 0 ||
               reader.first_device_index <= reader.last_device_index + 1);
    // Devices come only from arguments that are not options.
    for (const disk_device_t &device : reader.options.devices) {
        FUZZ_CHECK(device.path.empty() || device.path[0] != '-');
    }
    return 0;
}
