// Benchmark under QEMU with instruction counting (-icount shift=0: one nanosecond of guest
// time per instruction), one run: the cost of a switch between two tasks of one CPU that
// wake each other, both FIFO, then both ordinary; the core's own figure for the ordinary
// pair was about 1650 instructions per switch.
//   tools/qemu-run --image build/image/Image-test --ktest sched_switch_bench --smp 2 --icount
#include "ping_pong.h"

#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched_param.h>
#include <ombri/timekeeping.h>

namespace {

using namespace ping_pong;

// Both tasks on CPU 1, of the given FIFO priority (0: ordinary); instructions per switch,
// two switches a round.
u64 per_switch(struct ktest *t, int fifo)
{
	struct task_struct *a, *b;
	bool made = make_pair(&a, &b);
	KTEST_EXPECT(t, made);
	if (!made)
		return 0;
	struct task_struct *pair[] = { a, b };
	for (struct task_struct *p : pair) {
		kthread_bind(p, 1);
		if (fifo) {
			struct sched_param param = { fifo };
			KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(p, SCHED_FIFO, &param), 0);
		}
	}
	wake_up_process(b);
	wake_up_process(a);
	wait_for_completion(&done);
	return elapsed / (2 * kRounds);
}

// Which way an ordinary pair goes depends on the two tasks' virtual times when they start:
// either each wakes the other and then sleeps, or each wake-up preempts the waker, which
// then finds its completion done. The row names the way this run took.
const char *fair_pattern(void)
{
	return preempted > kRounds / 2 ? "each wake-up preempting the waker" : "each waker sleeping first";
}

void fifo_and_fair_switches(struct ktest *t)
{
	u64 fifo = per_switch(t, 50);
	u64 fair = per_switch(t, 0);
	pr_info("sched switch bench: %llu instructions per switch between FIFO tasks, %llu between ordinary ones (%lu of %d rounds preempted)\n",
		fifo, fair, preempted, kRounds);
	// The rows `make bench` gathers; no peer runs in the same image.
	printk("bench-row\tscheduler switch, two FIFO tasks waking each other\t%llu insns\t-\t-\n",
	       (unsigned long long)fifo);
	printk("bench-row\tscheduler switch, two ordinary tasks waking each other, %s\t%llu insns\t-\t-\n",
	       fair_pattern(), (unsigned long long)fair);
	KTEST_EXPECT(t, fifo && fair);
}

const struct ktest_case sched_switch_bench_cases[] = {
	KTEST_CASE(fifo_and_fair_switches),
	{},
};

} // namespace

KTEST_SUITE(sched_switch_bench, sched_switch_bench_cases);
