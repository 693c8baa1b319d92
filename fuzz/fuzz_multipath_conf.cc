// The line pass over /etc/multipath.conf: the first input byte gives the key length (1 to 32),
// the next bytes the key, the rest the configuration text. Properties: the result is one of the
// documented values, and the rewritten text needs no further change (the pass is idempotent).
#include <cstring>

#include "fuzz_support.h"
#include "host/multipath_conf.h"

using namespace vorl;

namespace {

/// The pass over `text`, its result and (when `rewrite`) its output.
multipath_conf_result_t run_pass(const uint8_t *key, size_t key_len, const std::string &text,
                                 bool rewrite, std::string *output) {
    FILE *in = text.empty() ? std::fopen("/dev/null", "re")
                            : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    FUZZ_CHECK(in != nullptr);
    char *out_data = nullptr;
    size_t out_size = 0;
    FILE *out = rewrite ? open_memstream(&out_data, &out_size) : nullptr;
    const multipath_conf_result_t result = put_key_in_multipath_conf_lines(key, key_len, in, out);
    std::fclose(in);
    if (out != nullptr) {
        std::fclose(out);
        output->assign(out_data, out_size);
        std::free(out_data);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t key_len = 1 + data[0] % 32;
    if (size < 1 + key_len) {
        return 0;
    }
    const auto key = fuzz::exact_copy(data + 1, key_len);
    const std::string text(reinterpret_cast<const char *>(data + 1 + key_len), size - 1 - key_len);
    if (text.find('\0') != std::string::npos) {
        return 0;  // a text file; the pass reads lines as C strings
    }

    const multipath_conf_result_t check = run_pass(key.get(), key_len, text, false, nullptr);
    FUZZ_CHECK(check.failed() ? check.failure == multipath_conf_failure_t::read_failed ||
                                    check.failure == multipath_conf_failure_t::write_failed ||
                                    check.failure == multipath_conf_failure_t::key_too_long
                              : check.status <= (mpconf_key_present | mpconf_key_rewritten |
                                                 mpconf_key_inserted));
    std::string rewritten;
    const multipath_conf_result_t result = run_pass(key.get(), key_len, text, true, &rewritten);
    FUZZ_CHECK(result.status == check.status && result.failure == check.failure);
    constexpr int32_t kRewrites = mpconf_key_rewritten | mpconf_key_inserted;
    if (result.status > 0 && (result.status & kRewrites) != 0) {
        std::string again;
        const int32_t second = run_pass(key.get(), key_len, rewritten, true, &again).status;
        FUZZ_CHECK(second > 0 && (second & kRewrites) == 0);
        FUZZ_CHECK(again == rewritten);
    }
    return 0;
}
