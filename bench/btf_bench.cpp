// btf_parse of the largest type-information blob of the fuzz corpus (clang's .BTF of a
// corpus program, after a loader's fix-ups), 10,000 times, against one pass of zlib's CRC-32
// over the same bytes, 10,000 times: the floor of any parser that reads every byte once.
#include <zlib.h>

// zlib's own CRC-32, taken before the kernel headers rename the name for the host build.
static unsigned long zlib_crc32(unsigned long crc, const unsigned char *p, unsigned int len)
{
	return crc32(crc, p, len);
}

#include "bench_table.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <asm/uaccess.h>
#include <ombri/btf.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/sched.h>
#include <ombri/slab.h>

#include "../kernel/bpf/btf_internal.h"


namespace {

constexpr int kParses = 10000;
constexpr unsigned long kUserBase = 0x30000000;

std::once_flag booted;
std::vector<char> blob;
std::vector<char> user_area;

void boot_once()
{
	std::call_once(booted, [] {
		nr_cpu_ids = 1;
		cpumask_set_cpu(0, &__cpu_possible_mask);
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		// The largest seed; its first byte is the fuzz target's log choice.
		std::ifstream in(OMBRI_BTF_SEED, std::ios::binary);
		std::vector<char> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		if (seed.size() < 2)
			host_abort();
		blob.assign(seed.begin() + 1, seed.end());
		user_area = blob;
		host_user_window(kUserBase, user_area.data(), user_area.size());
	});
}

void BM_btf_parse(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		for (int i = 0; i < kParses; i++) {
			struct btf *btf = btf_parse((void __user *)kUserBase, (u32)blob.size(), 0, nullptr, 0);
			if (IS_ERR(btf))
				host_abort();
			btf_impl::btf_free(btf);
		}
	}
}
BENCHMARK(BM_btf_parse)->Unit(benchmark::kMillisecond);

void BM_crc32_pass(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		unsigned long crc = 0;
		for (int i = 0; i < kParses; i++)
			crc = zlib_crc32(crc, (const unsigned char *)blob.data(), (unsigned int)blob.size());
		benchmark::DoNotOptimize(crc);
	}
}
BENCHMARK(BM_crc32_pass)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	int ret = bench_table::run(argc, argv,
				   {{"btf_parse of a corpus blob vs a CRC-32 pass over it", "BM_btf_parse",
				     "BM_crc32_pass"}});
	return ret;
}
