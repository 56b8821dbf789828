// "crc32c" through the crypto API (crypto_shash_digest on the algorithm's transform)
// against the library's __crc32c_le on the same buffers, on 64 bytes and 4 KiB: the ratio
// is the API's overhead per call (1.0 would be none). Run: build/host/bench_crypto_crc32c.
#include "bench_table.h"
#include <mutex>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/crc32.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/slab.h>

#include "../crypto/internal.h"

namespace {

std::once_flag booted;
struct crypto_shash *tfm;

// The registration as start-up makes it; nobody listens for tests here, so the registry
// passes it at once.
void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		if (crc32c_mod_init())
			return;
		struct crypto_shash *t = crypto_alloc_shash("crc32c", 0, 0);
		if (!IS_ERR(t))
			tfm = t;
	});
}

std::vector<u8> buffer(size_t n)
{
	std::vector<u8> b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (u8)(i * 131 + 7);
	return b;
}

void BM_shash_crc32c(benchmark::State &state)
{
	boot_once();
	if (!tfm) {
		state.SkipWithError("no crc32c transform");
		return;
	}
	std::vector<u8> data = buffer((size_t)state.range(0));
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	u8 out[4];
	for (auto _ : state) {
		crypto_shash_digest(desc, data.data(), (unsigned int)data.size(), out);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_shash_crc32c)->Arg(64)->Arg(4096);

void BM_lib_crc32c(benchmark::State &state)
{
	std::vector<u8> data = buffer((size_t)state.range(0));
	for (auto _ : state) {
		u32 c = ~__crc32c_le(~0u, data.data(), data.size());
		benchmark::DoNotOptimize(c);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_lib_crc32c)->Arg(64)->Arg(4096);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{{"crc32c shash digest, 64 bytes", "BM_shash_crc32c/64", "BM_lib_crc32c/64"},
				 {"crc32c shash digest, 4 KiB", "BM_shash_crc32c/4096", "BM_lib_crc32c/4096"}});
}
