// btf_parse of the largest type-information blob of the fuzz corpus (clang's .BTF of a
// corpus program, after a loader's fix-ups), 10,000 times, against Debian's libbpf parsing
// the same blob from a file with btf__parse_raw, 10,000 times.
#include "bench_table.h"

#include <cstdio>
#include <unistd.h>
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

// libbpf's entry points, declared here: its object is opaque to us.
extern "C" void *btf__parse_raw(const char *path);
extern "C" void btf__free(void *btf);

namespace {

constexpr int kParses = 10000;
constexpr unsigned long kUserBase = 0x30000000;

std::once_flag booted;
std::vector<char> blob;
std::vector<char> user_area;
std::string blob_path;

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
		blob_path = "/tmp/ombri_btf_bench." + std::to_string(getpid()) + ".btf";
		std::ofstream out(blob_path, std::ios::binary);
		out.write(blob.data(), (std::streamsize)blob.size());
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

void BM_libbpf_btf_parse_raw(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		for (int i = 0; i < kParses; i++) {
			void *btf = btf__parse_raw(blob_path.c_str());
			if (!btf || (unsigned long)btf >= (unsigned long)-4095)
				host_abort();
			btf__free(btf);
		}
	}
}
BENCHMARK(BM_libbpf_btf_parse_raw)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	int ret = bench_table::run(argc, argv,
				   {{"btf_parse of a corpus blob vs libbpf btf__parse_raw", "BM_btf_parse",
				     "BM_libbpf_btf_parse_raw"}});
	if (!blob_path.empty())
		std::remove(blob_path.c_str());
	return ret;
}
