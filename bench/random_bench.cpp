// The random driver's output paths against OpenSSL's generator: one get_random_u32 (served
// from the per-CPU batch) and 4 KiB of get_random_bytes, against RAND_bytes of the same
// sizes. The pool is made ready first, as a boot that was given its seed is. Uninstrumented
// kernel library; run by hand: build/host/bench_random.
#include "bench_table.h"
#include <openssl/rand.h>
#include <vector>

#include <ombri/random.h>

#include "../drivers/char/random_internal.h"

namespace {

void ready_once()
{
	static bool done;
	if (!done) {
		done = true;
		random_test_reset();
		random_credit_bits(256);
	}
}

void BM_get_random_u32(benchmark::State &state)
{
	ready_once();
	for (auto _ : state)
		benchmark::DoNotOptimize(get_random_u32());
}
BENCHMARK(BM_get_random_u32);

void BM_openssl_rand_4(benchmark::State &state)
{
	unsigned char out[4];
	for (auto _ : state) {
		RAND_bytes(out, sizeof(out));
		benchmark::DoNotOptimize(out);
	}
}
BENCHMARK(BM_openssl_rand_4);

void BM_get_random_bytes_4k(benchmark::State &state)
{
	ready_once();
	std::vector<unsigned char> buf(4096);
	for (auto _ : state) {
		get_random_bytes(buf.data(), (int)buf.size());
		benchmark::DoNotOptimize(buf.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}
BENCHMARK(BM_get_random_bytes_4k);

void BM_openssl_rand_4k(benchmark::State &state)
{
	std::vector<unsigned char> buf(4096);
	for (auto _ : state) {
		RAND_bytes(buf.data(), (int)buf.size());
		benchmark::DoNotOptimize(buf.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}
BENCHMARK(BM_openssl_rand_4k);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"get_random_u32 (OpenSSL RAND_bytes 4)", "BM_get_random_u32", "BM_openssl_rand_4", bench_table::clock_kind::cpu},
	{"get_random_bytes 4 KiB (OpenSSL RAND_bytes)", "BM_get_random_bytes_4k", "BM_openssl_rand_4k", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
