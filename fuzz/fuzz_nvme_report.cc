// Reservation Reports (extended data structures) as an NVMe controller returns them: the input
// is the data that arrived, handed over in a buffer of exactly that size, so that
// AddressSanitizer sees any read past it. The same bytes are read as Identify Controller data.
#include <cstring>

#include "fuzz_support.h"
#include "transport/nvme/nvme_wire.h"

using namespace vorl;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    return 0;
}

namespace {

// `decoded` must come from a successful nvme_decode_report over these same `received` bytes, since
// the entries are compared with the raw report.
void check_decoded(const uint8_t *report, size_t received, const nvme_report_t &decoded) {
    FUZZ_CHECK(received >= kNvmeReportHeaderLen);
    // A report cut short may hold fewer registrants than it announces, but each decoded one must
    // lie wholly within the received bytes.
    FUZZ_CHECK(decoded.registrants.size() <= decoded.announced);
    FUZZ_CHECK(kNvmeReportHeaderLen + kNvmeRegistrantLen * decoded.registrants.size() <= received);
    for (size_t i = 0; i < decoded.registrants.size(); ++i) {
        const uint8_t *entry = report + kNvmeReportHeaderLen + kNvmeRegistrantLen * i;
        uint8_t wire_key[8];
        // The key is put back into wire form, so the comparison with bytes 8 to 15 of the entry
        // does not depend on how it is held in memory.
        nvme_put_key(decoded.registrants[i].key, wire_key);
        FUZZ_CHECK(std::memcmp(wire_key, entry + 8, 8) == 0);
        FUZZ_CHECK(std::memcmp(decoded.registrants[i].host_id.data(), entry + 16, 16) == 0);
    }

    prin_response_read_keys_t keys;
    if (nvme_report_keys(decoded, keys)) {
        FUZZ_CHECK(keys.key_list && keys.key_list->size() == decoded.announced);
        FUZZ_CHECK(keys.additional_len == 8 * keys.key_count);
    } else {
        // Failure is accepted only for an incomplete report, for example three registrants
        // announced and two decoded, and must leave the list unset.
        FUZZ_CHECK(!keys.key_list && decoded.registrants.size() < decoded.announced);
    }

    prin_response_read_resv_t resv;
    const bool read = nvme_report_reservation(decoded, resv);
    // Type 0 means no reservation and so no key; any other type that is read must come with one.
    FUZZ_CHECK(!read || (decoded.type == 0) == !resv.key.has_value());
    FUZZ_CHECK(!resv.key || scsi_type_of_nvme(decoded.type) == resv.type);

    const std::array<uint8_t, kNvmeHostIdLen> host_id{1};
    const std::optional<bool> registered = nvme_host_registered(decoded, host_id);
    // An incomplete list gives no answer at all, even if the host is among the entries that did
    // arrive.
    FUZZ_CHECK(registered.has_value() == (decoded.registrants.size() >= decoded.announced));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto report = fuzz::exact_copy(data, size);
    nvme_report_t decoded;
    if (nvme_decode_report(report.get(), size, decoded)) {
        check_decoded(report.get(), size, decoded);
    } else {
        // Only a report shorter than its header may be refused.
        FUZZ_CHECK(size < kNvmeReportHeaderLen && decoded.registrants.empty());
    }

    uint8_t inquiry[96];
    nvme_identify_to_inquiry(report.get(), size, inquiry, sizeof inquiry);
    FUZZ_CHECK(std::memcmp(inquiry + 8, "NVMe    ", 8) == 0);
    for (size_t i = 16; i < 56; ++i) {
        // The buffer starts uninitialised, so these bytes must be filled with printable ASCII even
        // when the identify data is short or empty.
        FUZZ_CHECK(inquiry[i] >= 0x20 && inquiry[i] < 0x7f);
    }
    return 0;
}
