// Cost of reading one NVMe Reservation Report as READ KEYS and as READ RESERVATION, by the
// number of registrants (a cluster's hosts): the decode of the report's bytes and the records
// the operations read, no I/O.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "transport/nvme/nvme_wire.h"

using namespace vorl;

namespace {

/// A report of `count` registrants, the last holding a Write Exclusive - Registrants Only
/// reservation.
std::vector<uint8_t> make_report(size_t count) {
    std::vector<uint8_t> report(kNvmeReportHeaderLen + kNvmeRegistrantLen * count, 0);
    report[0] = 42;
    report[4] = 3;
    report[5] = static_cast<uint8_t>(count);
    report[6] = static_cast<uint8_t>(count >> 8);
    for (size_t i = 0; i < count; ++i) {
        uint8_t *entry = report.data() + kNvmeReportHeaderLen + kNvmeRegistrantLen * i;
        entry[0] = 0xff;
        entry[1] = 0xff;
        entry[2] = i + 1 == count ? 1 : 0;
        const pgr3_key_t key{
            0x0a, 0x1b, 0x2c, 0x3d, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        nvme_put_key(key, entry + 8);
        entry[16] = 0x48;
        entry[30] = static_cast<uint8_t>(i >> 8);
        entry[31] = static_cast<uint8_t>(i + 1);
    }
    return report;
}

void BM_ReadKeys(benchmark::State &state) {
    const std::vector<uint8_t> report = make_report(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        nvme_report_t decoded;
        prin_response_read_keys_t keys;
        nvme_decode_report(report.data(), report.size(), decoded);
        benchmark::DoNotOptimize(nvme_report_keys(decoded, keys));
        benchmark::DoNotOptimize(keys.key_list);
    }
}

void BM_ReadReservation(benchmark::State &state) {
    const std::vector<uint8_t> report = make_report(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        nvme_report_t decoded;
        prin_response_read_resv_t resv;
        nvme_decode_report(report.data(), report.size(), decoded);
        benchmark::DoNotOptimize(nvme_report_reservation(decoded, resv));
        benchmark::DoNotOptimize(resv.key);
    }
}

}  // namespace

BENCHMARK(BM_ReadKeys)->Arg(2)->Arg(16)->Arg(63);
BENCHMARK(BM_ReadReservation)->Arg(2)->Arg(16)->Arg(63);

BENCHMARK_MAIN();
