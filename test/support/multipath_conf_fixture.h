// The multipath configuration tests' fixture: a private configuration file, the key it is to
// carry and the texts the key lines take.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/multipath_conf.h"
#include "test_files.h"

namespace vorl {

inline const std::array<uint8_t, 8> kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
inline const std::string kKeyHex = "0123456789abcdef";
inline const std::string kAppended =
    "# Section added by KVN-3\ndefaults {\n    reservation_key 0x" + kKeyHex + "\n}\n";
inline const std::string kInserted =
    "    # Value added by KVN-3\n    reservation_key 0x" + kKeyHex + "\n";

inline std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    return names;
}

/// Lists every entry below `dir` (relative names, links not followed).
inline std::vector<std::string> tree(const std::string &dir, const std::string &prefix = "") {
    std::vector<std::string> all;
    for (const std::string &name : dir_entries(dir)) {
        const std::string relative = prefix + name;
        std::string path = dir;
        path += '/';
        path += name;
        all.push_back(relative);
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const std::string &below : tree(path, relative + '/')) {
                all.push_back(below);
            }
        }
    }
    std::sort(all.begin(), all.end());
    return all;
}

class MultipathConf : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        conf_ = dir_ + "/multipath.conf";
    }
    /// The changes made, or the negative errno of the failure.
    int32_t process() {
        return put_key_in_multipath_conf(kKey.data(), kKey.size(), conf_.c_str()).status;
    }

    TempDir temp_{"vorl_mpconf_"};
    std::string dir_;
    std::string conf_;
};

}  // namespace vorl
