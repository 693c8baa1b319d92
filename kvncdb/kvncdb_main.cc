// kvncdb: reads and sets the product's configuration keys.
//   kvncdb read KEY          prints the value and exits 0; exits 1, printing nothing, when unset
//   kvncdb write KEY VALUE   stores the value
// Other exit statuses: 2 for a wrong command line, key or value (a number out of its range, see
// kvncdb_settings.h), 3 when the store cannot be used.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvncdb_settings.h"
#include "kvncdb_store.h"

namespace {

enum exit_status { ok = 0, missing = 1, usage = 2, store_error = 3 };

int usage_error() {
    std::fprintf(stderr, "usage: kvncdb read KEY\n       kvncdb write KEY VALUE\n");
    return usage;
}

int invalid_key(const char *key) {
    std::fprintf(stderr, "kvncdb: invalid key '%s' (letters, digits, '_', '.', '-'; at most %zu)\n",
                 key, kvncdb::max_key_length);
    return usage;
}

int command_read(const char *key) {
    if (!kvncdb::valid_key(key)) {
        return invalid_key(key);
    }
    std::string value;
    int error = 0;
    switch (kvncdb::read_value(kvncdb::default_store, key, &value, &error)) {
        case kvncdb::lookup_t::missing:
            return missing;
        case kvncdb::lookup_t::failed:
            std::fprintf(stderr, "kvncdb: cannot read %s: %s\n", kvncdb::default_store,
                         std::strerror(error));
            return store_error;
        case kvncdb::lookup_t::found:
            break;
    }
    value += '\n';
    if (std::fwrite(value.data(), 1, value.size(), stdout) != value.size() ||
        std::fflush(stdout) != 0) {
        return store_error;
    }
    return ok;
}

int command_write(const char *key, const char *value) {
    if (!kvncdb::valid_key(key)) {
        return invalid_key(key);
    }
    if (!kvncdb::valid_value(value)) {
        std::fprintf(stderr, "kvncdb: invalid value (no line breaks; at most %zu bytes)\n",
                     kvncdb::max_value_length);
        return usage;
    }
    const std::string refused = kvncdb::refused_value(key, value);
    if (!refused.empty()) {
        // The programs would not use such a value: refused here rather than ignored there.
        std::fprintf(stderr, "kvncdb: invalid value '%s': %s\n", value, refused.c_str());
        return usage;
    }
    int sync_error = 0;
    int error = kvncdb::write_value(kvncdb::default_store, key, value, &sync_error);
    if (error != 0) {
        std::fprintf(stderr, "kvncdb: cannot write %s: %s\n", kvncdb::default_store,
                     std::strerror(error));
        return store_error;
    }
    if (sync_error != 0) {
        std::fprintf(stderr,
                     "kvncdb: warning: %s stored, but its directory could not be synced: %s\n",
                     kvncdb::default_store, std::strerror(sync_error));
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
        return command_read(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
        return command_write(argv[2], argv[3]);
    }
    return usage_error();
}
