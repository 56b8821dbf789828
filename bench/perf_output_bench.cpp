// One 64-byte sample through the record buffer (reserve, copy, publish the head) against
// a memcpy of the same bytes into the next slot of a plain ring of the same size.
#include "bench_table.h"
#include <cstring>
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/cpumask.h>
#include <ombri/perf_event.h>
#include <ombri/preempt.h>
#include <ombri/slab.h>

#include "../kernel/events/internal.h"

namespace {

constexpr int kPages = 8;
std::once_flag booted;
struct perf_event event;
struct perf_buffer *rb;
unsigned char sample[64];
unsigned char ring[kPages * 4096];

void boot_once()
{
	std::call_once(booted, [] {
		nr_cpu_ids = 1;
		cpumask_set_cpu(0, &__cpu_possible_mask);
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		// A read-only mapping's buffer: the writer goes round without a reader.
		rb = perf_rb_alloc(kPages, 0, 0, 0);
		INIT_LIST_HEAD(&event.rb_entry);
		event.rb = rb;
		for (unsigned i = 0; i < sizeof(sample); i++)
			sample[i] = (unsigned char)i;
	});
}

void BM_perf_output(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		struct perf_output_handle h;
		if (!perf_output_begin(&h, &event, sizeof(sample))) {
			perf_output_copy(&h, sample, sizeof(sample));
			perf_output_end(&h);
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_perf_output);

void BM_ring_memcpy(benchmark::State &state)
{
	boot_once();
	size_t head = 0;
	for (auto _ : state) {
		memcpy(ring + (head & (sizeof(ring) - 1)), sample, sizeof(sample));
		head += sizeof(sample);
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ring_memcpy);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"perf record buffer: one 64-byte sample (memcpy into a ring)", "BM_perf_output", "BM_ring_memcpy",
	 bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
