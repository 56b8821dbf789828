// What the cpu controller's accounting walk costs a switch, in guest instructions under
// icount, one run: a pipe ping-pong between two tasks of a group four levels deep with the
// cpu controller enabled along the chain against the same pair in the root group. Each
// figure is the difference of runs of 2n and n bounces per bounce, so the program's start,
// its set-up (the mount, the groups, its move, the fork) and its reaping drop out.
//   tools/qemu-run --image build/image/Image-test --ktest cpu_cgroup_bench --icount --smp 4
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "program_loops.h"

KTEST_INCBIN(cpu_cgroup_bench_a64, OMBRI_USR_DIR "/cpu_cgroup_bench.a64.exec");

namespace {

constexpr unsigned KIND_ROOT = 1, KIND_DEEP = 2;

void deep_group_against_root(struct ktest *t)
{
	static const program_loops::program bench = {"/cpu_cgroup_bench", cpu_cgroup_bench_a64,
						     cpu_cgroup_bench_a64_end};
	program_loops::compare(t, bench, "pipe ping-pong, cpu groups 4 levels deep (ours) against the root group (peer)",
			       KIND_DEEP, KIND_ROOT, 200);
}

struct ktest_case cpu_cgroup_bench_cases[] = {
	KTEST_CASE(deep_group_against_root),
	{},
};

} // namespace

KTEST_SUITE(cpu_cgroup_bench, cpu_cgroup_bench_cases);
