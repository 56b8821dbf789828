// persistent_ram_write of 64 KiB in 1 KiB pieces into a 128 KiB zone with 16 parity bytes
// per block, against the same writes without parity and against a memcpy of the 64 KiB.
#include "bench_table.h"
#include <cstring>
#include <mutex>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <asm/ioremap.h>
#include <ombri/err.h>
#include <ombri/pstore_ram.h>
#include <ombri/slab.h>

namespace {

// Outside the RAM window: the zone is I/O-mapped onto this buffer, as a region outside RAM
// would be.
constexpr phys_addr_t kZone = 0x4000000000ULL;
constexpr size_t kZoneSize = 128 << 10;
constexpr size_t kWrite = 64 << 10;
constexpr size_t kPiece = 1 << 10;
alignas(4096) unsigned char zone_memory[kZoneSize];

std::once_flag booted;

void boot_once()
{
	std::call_once(booted, [] {
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		host_ioremap_model(kZone, kZoneSize, zone_memory);
	});
}

std::vector<unsigned char> text()
{
	std::vector<unsigned char> v(kWrite);
	for (size_t i = 0; i < v.size(); i++)
		v[i] = (unsigned char)(i * 131 + 7);
	return v;
}

void zone_writes(benchmark::State &state, int ecc_size)
{
	boot_once();
	__builtin_memset(zone_memory, 0, sizeof(zone_memory));
	struct persistent_ram_ecc_info ecc = {};
	ecc.ecc_size = ecc_size;
	struct persistent_ram_zone *prz = persistent_ram_new(kZone, kZoneSize, 0, &ecc, 0, 0, "bench");
	if (IS_ERR(prz)) {
		state.SkipWithError("no zone");
		return;
	}
	auto data = text();
	for (auto _ : state) {
		for (size_t off = 0; off < kWrite; off += kPiece)
			persistent_ram_write(prz, data.data() + off, kPiece);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kWrite);
	persistent_ram_free(prz);
}

void BM_persistent_ram_write_ecc16(benchmark::State &state) { zone_writes(state, 16); }
void BM_persistent_ram_write_plain(benchmark::State &state) { zone_writes(state, 0); }

void BM_memcpy_64k(benchmark::State &state)
{
	auto data = text();
	std::vector<unsigned char> dst(kWrite);
	for (auto _ : state) {
		// The host C library's memcpy: the builtin becomes a call to it at this size.
		unsigned char *to = dst.data();
		benchmark::DoNotOptimize(to);
		__builtin_memcpy(to, data.data(), kWrite);
		benchmark::DoNotOptimize(to);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kWrite);
}

BENCHMARK(BM_persistent_ram_write_ecc16);
BENCHMARK(BM_persistent_ram_write_plain);
BENCHMARK(BM_memcpy_64k);

const std::vector<bench_table::row> rows = {
	{"persistent_ram_write 64 KiB, ECC 16 (no ECC)", "BM_persistent_ram_write_ecc16", "BM_persistent_ram_write_plain",
	 bench_table::clock_kind::cpu},
	{"persistent_ram_write 64 KiB, ECC 16 (memcpy)", "BM_persistent_ram_write_ecc16", "BM_memcpy_64k",
	 bench_table::clock_kind::cpu},
	{"persistent_ram_write 64 KiB, no ECC (memcpy)", "BM_persistent_ram_write_plain", "BM_memcpy_64k",
	 bench_table::clock_kind::cpu},
};

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
