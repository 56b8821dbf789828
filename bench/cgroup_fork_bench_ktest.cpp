// What a deep group costs a process's birth and death, in guest instructions under icount,
// one run: fork + _exit + wait from a group four levels below the root against the same from
// the root group. Each figure is the difference of runs of 2n and n loops per loop, so the
// program's start, its set-up (the mount, the groups, its move) and its reaping drop out.
//   tools/qemu-run --image build/image/Image-test --ktest cgroup_fork_bench --icount --smp 4
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "program_loops.h"

KTEST_INCBIN(cgroup_fork_bench_a64, OMBRI_USR_DIR "/cgroup_fork_bench.a64.exec");

namespace {

constexpr unsigned KIND_ROOT = 1, KIND_DEEP = 2;

void deep_group_against_root(struct ktest *t)
{
	static const program_loops::program bench = {"/cgroup_fork_bench", cgroup_fork_bench_a64,
						     cgroup_fork_bench_a64_end};
	program_loops::compare(t, bench, "fork+_exit+wait, group 4 levels deep (ours) against the root group (peer)",
			       KIND_DEEP, KIND_ROOT, 20);
}

struct ktest_case cgroup_fork_bench_cases[] = {
	KTEST_CASE(deep_group_against_root),
	{},
};

} // namespace

KTEST_SUITE(cgroup_fork_bench, cgroup_fork_bench_cases);
