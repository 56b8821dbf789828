// What the memory controller costs a page fault, in guest instructions under icount, one
// run: writing each page of 64 MiB of new anonymous memory from a group with a 1G limit,
// whose every page is charged, against the same from the root group, which is never
// charged. Each figure is the difference of runs of 2n and n pages per page, so the
// program's start, its set-up (the mount, the group, its move) and its reaping drop out; a
// page's figure holds its fault and its release at the exit.
//   tools/qemu-run --image build/image/Image-test --ktest memcg_fault_bench --icount --smp 4
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "program_loops.h"

KTEST_INCBIN(memcg_fault_bench_a64, OMBRI_USR_DIR "/memcg_fault_bench.a64.exec");

namespace {

constexpr unsigned KIND_ROOT = 1, KIND_GROUP = 2;

void group_against_root(struct ktest *t)
{
	static const program_loops::program bench = {"/memcg_fault_bench", memcg_fault_bench_a64,
						     memcg_fault_bench_a64_end};
	program_loops::compare(t, bench, "anonymous page fault, group with a 1G limit (ours) against the root group (peer)",
			       KIND_GROUP, KIND_ROOT, 16384);
}

struct ktest_case memcg_fault_bench_cases[] = {
	KTEST_CASE(group_against_root),
	{},
};

} // namespace

KTEST_SUITE(memcg_fault_bench, memcg_fault_bench_cases);
