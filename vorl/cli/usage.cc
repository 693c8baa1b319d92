// The help text: options, reservation types, command words, exit codes and blacklist files.
#include "cli/usage.h"

#include <cstdio>

#include "vocabulary/command_table.h"
#include "vocabulary/exit_codes.h"
#include "vocabulary/reservation_codes.h"

namespace vorl {

namespace {

// Prints the help to standard output in one fixed order, from the usage forms through the options
// to the blacklist paths. The option lines sit in two arrays because the reservation types are
// listed between them, right below the -t line. Command words and exit codes are read from the
// shared tables, so a new row there appears here by itself. The option lines are plain text and
// have to be kept in step with the option reader by hand.
const char *const kOptionsBeforeTypes[] = {
    " -a        Assert state of current reservations, exit 0 if OK, otherwise >0",
    " -c        Starts a list of commands to apply to the current disc list",
    " -d        Starts a list of discs to operate upon",
    " -D        Turn on debugging. Note you can also touch the file '/tmp/vorl_debug_on'",
    "           to enable runtime debugging.",
    " -f <file> Read list of disks to act upon from <file>",
    " -F        Display list of blacklisted firmware",
    " -h        Print this help",
    " -i        Ignore blacklisted drives for PGR3_RELEASE",
    " -I        Initialise SCSI key and Multipath file",
    " -k        PGR3_STATUS just prints reservation key (if any)",
    " -K <key>  PGR3_TAKE pre-empts and aborts <key> instead of the holder's key",
    " -M        Enable Longreach extensions",
    " -p        Set PGR3 reservations to persist across power cycles (APTPL)",
    " -P <n>    Retry PGR3 take, reserve or status <n> times when an error is received back",
    " -q        Quiet: don't report 'I/O error' from ioctl()",
    " -r        Retry PGR3 take or reserve *once* more if permission denied on first attempt",
    " -t <code> Set reservation code type, options are:",
};
// Starts with the letter that follows -t, since these lines are printed after the type list.
const char *const kOptionsAfterTypes[] = {
    " -v        Verbose: report success as well as failure",
    " -V        Version: report the programme version infomation",
    " -w <ms>   Sleeps after executing all commands",
    " -W <file> Save successfully reserved/released drives to <file>",
    " -X <file> Save failed reserved/released drives to <file>",
    " -z        Zero: attempt to zero key for PGR3 clear",
};

/// Commands and exit codes, then the blacklist files.
void print_commands_and_files() {
    fputs("\nCommands:\n", stdout);
    // The table ends with a row whose name is null; without that row the loop would read past its
    // end.
    for (const st_command_t *row = command_table; row->name != nullptr; ++row) {
        // Skips the first five characters of the name, so each name in the table needs at least
        // five: one of twelve characters shows its last seven.
        printf("  %s\n", row->name + 5);
    }
    fputs(
        "\nExit codes (if multiple errors occur, the exit code is the value of the highest error "
        "number encountered):\n\n",
        stdout);
    for (const exit_code_str_t &row : exit_code_table) {
        // The width of two lines up the codes: 2 prints as "  2 - " and 12 would print as " 12 -
        // ".
        printf(" %2d - %s\n", static_cast<int>(row.code), row.description);
    }
    fputs("\n\n", stdout);
    fputs("Blacklist files (format \"vendor:product:revision\" - eg \"STEC:ZeusRAM:C018\":\n\n",
          stdout);
    // Both paths are spelled out here and not taken from file_paths, so a change of location has
    // to be made here too.
    printf(" %s - blacklist table for drives that do not honour quickstop.\n",
           "/opt/ZOT/KVN-3/etc/.PGR3_blacklist");
    printf(" %s - blacklist table for drives that do not correctly implement PGR3 whatsoever.\n\n",
           "/opt/ZOT/KVN-3/etc/.PGR3_toxic");
    // Pushes the text out now, so that it is not lost in the stdio buffer if the process ends
    // without flushing.
    fflush(stdout);
}

}  // namespace

void print_usage() {
    fputs(
        "\nMarrowgate VORL - disc reservation utility for SCSI-2, PGR3 and NVMe reservations.\n\n",
        stdout);
    fputs(
        "Usage: vorl [options] [<device> <command>]\n"
        "Or:    vorl [options] -d <devices>... -c <commands>...\n"
        "\n"
        "Argument values given as <ms> are in Milliseconds\n"
        "\n"
        "Options:\n",
        stdout);
    for (const char *line : kOptionsBeforeTypes) {
        // The line is passed as data, so a percent sign in the help text would print as it stands.
        printf("%s\n", line);
    }
    fputs("\n", stdout);
    // Has to follow the first array directly, whose last line announces the types.
    show_reservation_type_list();
    fputs("\n", stdout);
    for (const char *line : kOptionsAfterTypes) {
        printf("%s\n", line);
    }
    print_commands_and_files();
}

}  // namespace vorl
