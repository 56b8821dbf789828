// The kernel's vsnprintf against the host C library's snprintf on the same fixed mix of
// conversions, side by side in one run. Compare the two times of each pair.
#include "bench_table.h"
#include <cstdarg>
#include <cstdio>

// Times formatted printing by the kernel library and the host C library in pairs that get the same
// format and arguments: one mixed line, one of two decimals. The benchmarks register themselves,
// and rows pairs them by name, with the CPU clock, for bench_table::run. This wrapper is the host
// side's way in; it must stay above the include of ombri/sprintf.h, so that ::vsnprintf resolves
// with only the earlier headers in view.
static int host_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = ::vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

#include <ombri/sprintf.h>

namespace {

#define MIX_FMT "%d %5u %-8x|%08lX %llu %s %.3s %c %#o %zd %+d\n"
// Order and types must match MIX_FMT. i is evaluated many times, so pass no side effects. With i =
// 3 the line starts "-497    21 3".
#define MIX_ARGS(i)                                                                              \
	(int)(i) - 500, (unsigned)(i) * 7, (unsigned)(i), (unsigned long)(i) * 0x9e3779b97f4a7c15UL,  \
		18446744073709551615ULL - (i), "device", "abcdef", 'k', (unsigned)(i) & 0777, (ssize_t)(i), \
		(int)(i)

void BM_kernel_vsnprintf(benchmark::State &state)
{
	char buf[256];
	unsigned long i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), MIX_FMT, MIX_ARGS(i)));
		benchmark::ClobberMemory();
		i++;
	}
}
BENCHMARK(BM_kernel_vsnprintf);

void BM_host_snprintf(benchmark::State &state)
{
	char buf[256];
	unsigned long i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(host_snprintf(buf, sizeof(buf), MIX_FMT, MIX_ARGS(i)));
		benchmark::ClobberMemory();
		i++;
	}
}
BENCHMARK(BM_host_snprintf);

void BM_kernel_decimal(benchmark::State &state)
{
	char buf[64];
	unsigned long long v = 1;
	for (auto _ : state) {
		benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "%llu %llu", v, v * 1000003));
		// Unsigned wrap-around keeps the digits changing; the host loop repeats the same sequence
		// from 1.
		v = v * 6364136223846793005ULL + 1;
	}
}
BENCHMARK(BM_kernel_decimal);

void BM_host_decimal(benchmark::State &state)
{
	char buf[64];
	unsigned long long v = 1;
	for (auto _ : state) {
		benchmark::DoNotOptimize(host_snprintf(buf, sizeof(buf), "%llu %llu", v, v * 1000003));
		v = v * 6364136223846793005ULL + 1;
	}
}
BENCHMARK(BM_host_decimal);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"vsnprintf mixed format (host snprintf)", "BM_kernel_vsnprintf", "BM_host_snprintf", bench_table::clock_kind::cpu},
	{"vsnprintf decimal (host snprintf)", "BM_kernel_decimal", "BM_host_decimal", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
