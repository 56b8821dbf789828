// CRC-32 and SHA-256 of the kernel library against zlib and OpenSSL, on 4 KiB and 1 MiB.
#include "bench_table.h"
#include <openssl/sha.h>
#include <zlib.h>
#include <vector>

// Each benchmark builds its input with buffer() before the timed loop, then hashes the whole of it
// once per iteration; main hands the rows to bench_table, which finds the pairs by benchmark name.
// The wrapper has to stand above the kernel headers, which rename crc32 for the host build. The
// digests of the two sides are not compared here, only their times.
static unsigned long zlib_crc32(unsigned long crc, const unsigned char *p, unsigned int len)
{
	return crc32(crc, p, len);
}

#include <ombri/crc32.h>
#include <ombri/crypto/sha256.h>

// A fixed pattern, so both sides of a row read equal bytes; the cast wraps it, as in byte 2: 2 *
// 131 + 7 = 269, stored as 13.
static std::vector<unsigned char> buffer(size_t n)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (unsigned char)(i * 131 + 7);
	return v;
}

static void BM_crc32_kernel(benchmark::State &state)
{
	auto buf = buffer((size_t)state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(crc32_le(~0u, buf.data(), buf.size()));
	state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

static void BM_crc32_zlib(benchmark::State &state)
{
	auto buf = buffer((size_t)state.range(0));
	// zlib inverts the CRC on entry and exit itself, hence a seed of 0 where the kernel call
	// passes ~0u.
	for (auto _ : state)
		benchmark::DoNotOptimize(zlib_crc32(0, buf.data(), (unsigned)buf.size()));
	state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

static void BM_sha256_kernel(benchmark::State &state)
{
	auto buf = buffer((size_t)state.range(0));
	u8 out[32];
	for (auto _ : state) {
		// A fresh state per iteration puts set-up and final padding in the timing, as OpenSSL's
		// one-shot SHA256 does.
		sha256_state st;
		sha256_init(&st);
		sha256_update(&st, buf.data(), (unsigned)buf.size());
		sha256_final(&st, out);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

static void BM_sha256_openssl(benchmark::State &state)
{
	auto buf = buffer((size_t)state.range(0));
	unsigned char out[32];
	for (auto _ : state) {
		SHA256(buf.data(), buf.size(), out);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

BENCHMARK(BM_crc32_kernel)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32_zlib)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_sha256_kernel)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_sha256_openssl)->Arg(4096)->Arg(1 << 20);

namespace {
// The suffix is the Arg value in decimal, so 1 << 20 appears as 1048576; a changed Arg needs its
// row changed too.
const std::vector<bench_table::row> rows = {
	{"CRC-32, 4 KiB (zlib crc32)", "BM_crc32_kernel/4096", "BM_crc32_zlib/4096", bench_table::clock_kind::cpu},
	{"CRC-32, 1 MiB (zlib crc32)", "BM_crc32_kernel/1048576", "BM_crc32_zlib/1048576", bench_table::clock_kind::cpu},
	{"SHA-256, 4 KiB (OpenSSL)", "BM_sha256_kernel/4096", "BM_sha256_openssl/4096", bench_table::clock_kind::cpu},
	{"SHA-256, 1 MiB (OpenSSL)", "BM_sha256_kernel/1048576", "BM_sha256_openssl/1048576", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
