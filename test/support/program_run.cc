/*
 * Runs the program inside the calling process from a list of arguments, and redirects its
 * configured file paths to private names for as long as a guard object lives.
 */
#include "program_run.h"

#include "cli/run_program.h"

namespace vorl {

process_end_t run_vorl(std::vector<std::string> args) {
    // {"-a"} becomes argv {"vorl", "-a", nullptr} with an argc of 2; the pointers refer to this
    // function's own copy of the strings.
    args.insert(args.begin(), "vorl");
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return run_program(static_cast<int>(args.size()), argv.data());
}

private_run_files::private_run_files(const std::string &prefix) : dir_(prefix), saved_(file_paths) {
    const std::initializer_list<const char **> fields = {
        &file_paths.debug_switch,         &file_paths.key_file,
        &file_paths.multipath_conf,       &file_paths.reserved_drives,
        &file_paths.reserved_drives_lock, &file_paths.scsi_reserve_blacklist,
        &file_paths.pgr3_blacklist,       &file_paths.etc_pgr3_blacklist,
        &file_paths.scsi_reserve_toxic,   &file_paths.pgr3_toxic,
        &file_paths.etc_pgr3_toxic,       &file_paths.kvncdb_store};
    names_.reserve(fields.size());  // no reallocation: the paths point into these strings
    for (const char **field : fields) {
        // Numbered by the size before the push, so debug_switch gets f0; only the name is set, no
        // file is created.
        names_.push_back(dir_.path() + "/f" + std::to_string(names_.size()));
        *field = names_.back().c_str();
    }
}

private_run_files::~private_run_files() {
    // Must precede the destruction of names_, which would leave the paths dangling.
    file_paths = saved_;
}

}  // namespace vorl
