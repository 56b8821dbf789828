// 4 KiB pages through crypto_comp_compress: "lz4" against liblz4's
// LZ4_compress_fast_extState called directly (the ratio is the API's and the adapter's
// overhead), and "lzo-rle", our own LZO1X-1 encoder with its zero-run path, against
// liblzo2's lzo1x_1_compress on the same pages. The page is what compressed swap sees:
// text-like data with zero runs. Run: build/host/bench_crypto_compress.
#include "bench_table.h"
#include <lz4.h>
#include <lzo/lzo1x.h>
#include <mutex>
#include <random>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/crypto.h>
#include <ombri/err.h>
#include <ombri/slab.h>

#include "../crypto/internal.h"

namespace {

constexpr size_t page_bytes = 4096;

std::once_flag booted;
struct crypto_comp *lz4_tfm, *lzorle_tfm;

// The registrations as start-up makes them; nobody listens for tests here, so the registry
// passes them at once.
void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		if (lz4_mod_init() || lzorle_mod_init())
			return;
		struct crypto_comp *t = crypto_alloc_comp("lz4", 0, 0);
		if (!IS_ERR(t))
			lz4_tfm = t;
		t = crypto_alloc_comp("lzo-rle", 0, 0);
		if (!IS_ERR(t))
			lzorle_tfm = t;
	});
}

std::vector<u8> page()
{
	static const char *const words[] = {"page ", "swap ", "zero ", "compress ", "kernel ", "lru ", "anon "};
	std::mt19937 rng(101);
	std::vector<u8> b;
	while (b.size() < page_bytes) {
		if (rng() % 9 == 0) {
			b.insert(b.end(), rng() % 300, 0);
			continue;
		}
		const char *w = words[rng() % 7];
		b.insert(b.end(), w, w + strlen(w));
	}
	b.resize(page_bytes);
	return b;
}

void comp_bench(benchmark::State &state, struct crypto_comp *tfm)
{
	boot_once();
	if (!tfm) {
		state.SkipWithError("no transform");
		return;
	}
	std::vector<u8> in = page(), out(2 * page_bytes);
	for (auto _ : state) {
		unsigned int dlen = (unsigned int)out.size();
		if (crypto_comp_compress(tfm, in.data(), (unsigned int)in.size(), out.data(), &dlen)) {
			state.SkipWithError("compression failed");
			return;
		}
		benchmark::DoNotOptimize(dlen);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)page_bytes);
}

void BM_crypto_lz4(benchmark::State &state)
{
	boot_once();
	comp_bench(state, lz4_tfm);
}
BENCHMARK(BM_crypto_lz4);

void BM_crypto_lzo_rle(benchmark::State &state)
{
	boot_once();
	comp_bench(state, lzorle_tfm);
}
BENCHMARK(BM_crypto_lzo_rle);

// The library's own encoder, not the kernel's adapter of the same name.
#undef LZ4_compress_fast_extState
extern "C" int LZ4_compress_fast_extState(void *state, const char *src, char *dst, int srcSize, int dstCapacity,
					  int acceleration);

void BM_liblz4(benchmark::State &state)
{
	std::vector<u8> in = page(), out(2 * page_bytes);
	alignas(8) static char lz4_state[LZ4_STREAM_MINSIZE];
	for (auto _ : state) {
		int n = LZ4_compress_fast_extState(lz4_state, (const char *)in.data(), (char *)out.data(), (int)in.size(),
						   (int)out.size(), 1);
		benchmark::DoNotOptimize(n);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)page_bytes);
}
BENCHMARK(BM_liblz4);

void BM_liblzo2(benchmark::State &state)
{
	std::vector<u8> in = page(), out(2 * page_bytes);
	static std::vector<u8> wrkmem(LZO1X_1_MEM_COMPRESS);
	lzo_init();
	for (auto _ : state) {
		lzo_uint n = out.size();
		lzo1x_1_compress(in.data(), in.size(), out.data(), &n, wrkmem.data());
		benchmark::DoNotOptimize(n);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)page_bytes);
}
BENCHMARK(BM_liblzo2);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{{"lz4 crypto_comp_compress, 4 KiB page", "BM_crypto_lz4", "BM_liblz4"},
				 {"lzo-rle crypto_comp_compress, 4 KiB page", "BM_crypto_lzo_rle", "BM_liblzo2"}});
}
