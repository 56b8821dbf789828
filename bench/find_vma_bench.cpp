// find_vma over 10,000 areas against a linear scan of the same address-ordered list, at
// random addresses, with the area cache emptied before each look-up so that the tree walk
// itself is measured.
#include "bench_table.h"
#include <mutex>
#include <random>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/cpumask.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/vmacache.h>

namespace {

constexpr unsigned long kAreas = 10000;
constexpr unsigned long kBase = 0x10000000;
constexpr unsigned long kStride = 4 * 4096;   // two pages of area, two of gap

std::once_flag booted;
struct mm_struct *mm;
std::vector<unsigned long> addrs;

void boot_once()
{
	std::call_once(booted, [] {
		nr_cpu_ids = 1;
		cpumask_set_cpu(0, &__cpu_possible_mask);
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		mm_cache_init();
		mmap_init();
		mm = mm_alloc();
		mm->task_size = 1UL << 39;
		for (unsigned long i = 0; i < kAreas; i++) {
			struct vm_area_struct *vma = vm_area_alloc(mm);
			vma->vm_start = kBase + i * kStride;
			vma->vm_end = vma->vm_start + 2 * 4096;
			// Alternating flags keep neighbours from merging.
			vma->vm_flags = (i & 1) ? VM_READ : VM_READ | VM_WRITE;
			insert_vm_struct(mm, vma);
		}
		std::mt19937_64 rng(7);
		for (int i = 0; i < 4096; i++)
			addrs.push_back(kBase + rng() % (kAreas * kStride));
	});
}

struct vm_area_struct *linear_find(struct mm_struct *m, unsigned long addr)
{
	for (struct vm_area_struct *vma = m->mmap; vma; vma = vma->vm_next)
		if (addr < vma->vm_end)
			return vma;
	return nullptr;
}

void BM_find_vma(benchmark::State &state)
{
	boot_once();
	size_t i = 0;
	for (auto _ : state) {
		vmacache_flush(current);
		benchmark::DoNotOptimize(find_vma(mm, addrs[i++ & 4095]));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_find_vma);

void BM_linear_scan(benchmark::State &state)
{
	boot_once();
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(linear_find(mm, addrs[i++ & 4095]));
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_linear_scan);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"find_vma in 10,000 areas (linear scan)", "BM_find_vma", "BM_linear_scan", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
