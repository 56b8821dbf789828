// What a device program costs an open, in guest instructions under icount, one run: open +
// close of /dev/null by a process in a group with one device program that allows everything
// against the same in a group with none (the hooks' switch is on for both). Each figure is
// the difference of runs of 2n and n loops per loop, so the set-up drops out.
//   tools/qemu-run --image build/image/Image-test --ktest cgroup_dev_bench --icount --smp 4
#include <ombri/ktest.h>

#include "program_loops.h"

KTEST_INCBIN(cgroup_dev_bench_a64, OMBRI_USR_DIR "/cgroup_dev_bench.a64.exec");

namespace {

constexpr unsigned KIND_NONE = 1, KIND_PROG = 2;

void program_against_none(struct ktest *t)
{
	static const program_loops::program bench = {"/cgroup_dev_bench", cgroup_dev_bench_a64,
						     cgroup_dev_bench_a64_end};
	program_loops::compare(t, bench, "open+close /dev/null, group with a device program (ours) against one without (peer)",
			       KIND_PROG, KIND_NONE, 200);
}

struct ktest_case cgroup_dev_bench_cases[] = {
	KTEST_CASE(program_against_none),
	{},
};

} // namespace

KTEST_SUITE(cgroup_dev_bench, cgroup_dev_bench_cases);
