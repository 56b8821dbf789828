// What freezing user space for a system sleep costs against stopping the same processes by
// signal, in guest time under icount (instructions executed), one run: 200 single-thread
// processes asleep in rt_sigsuspend are frozen by freeze_processes and thawed by thaw_processes
// (ours), against SIGSTOP to each until each stopped, then SIGCONT until none is (peer); both
// wait between their checks with the freezer's first back-off.
//   tools/qemu-run --image build/image/Image-test --ktest sleep_freeze_bench --icount --smp 4
#include <ombri/delay.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/suspend.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>

#include "../fs/tests/exec_program.h"

KTEST_INCBIN(sleep_freeze_bench_a64, OMBRI_USR_DIR "/sleep_freeze_bench.a64.exec");

namespace {

constexpr int NR_PROCS = 200;
constexpr int LOOPS = 5;

// The program's children that satisfy cond, under the task list's lock.
template <typename F> int children_where(struct task_struct *parent, F cond)
{
	int n = 0;
	struct task_struct *c;
	read_lock(&tasklist_lock);
	list_for_each_entry(c, &parent->children, sibling)
		n += cond(c) ? 1 : 0;
	read_unlock(&tasklist_lock);
	return n;
}

bool asleep(struct task_struct *p) { return READ_ONCE(p->state) == TASK_INTERRUPTIBLE && !READ_ONCE(p->on_rq); }
bool stopped(struct task_struct *p) { return READ_ONCE(p->state) & __TASK_STOPPED; }

template <typename F> bool wait_for(struct task_struct *parent, F cond)
{
	for (int i = 0; i < 100000; i++) {
		if (children_where(parent, cond) == NR_PROCS)
			return true;
		usleep_range(500, 1000);
	}
	return false;
}

void signal_children(struct task_struct *parent, int sig)
{
	struct task_struct *c;
	read_lock(&tasklist_lock);
	list_for_each_entry(c, &parent->children, sibling)
		send_sig(sig, c, 1);
	read_unlock(&tasklist_lock);
}

void freeze_against_sigstop(struct ktest *t)
{
	exec_program::run *r =
		exec_program::start_image("/sleep_freeze_bench", sleep_freeze_bench_a64, sleep_freeze_bench_a64_end);
	KTEST_EXPECT(t, r != NULL);
	if (!r)
		return;
	struct task_struct *parent = nullptr;
	for (int i = 0; i < 1000 && !parent; i++) {
		parent = find_get_task_by_vpid(r->pid);
		if (!parent)
			msleep(1);
	}
	KTEST_EXPECT(t, parent != NULL);
	bool ready = parent && wait_for(parent, asleep);
	KTEST_EXPECT(t, ready);
	u64 freeze = 0, stop = 0;
	if (ready) {
		int saved = console_loglevel;
		// The freezer's lines would cost more than the freezing.
		console_loglevel = 4;
		int errors = 0, not_frozen = 0;
		u64 start = ktime_get_ns();
		for (int i = 0; i < LOOPS; i++) {
			errors += freeze_processes() != 0;
			not_frozen += NR_PROCS - children_where(parent, frozen);
			thaw_processes();
		}
		freeze = (ktime_get_ns() - start) / LOOPS;
		console_loglevel = saved;
		KTEST_EXPECT_EQ(t, errors, 0);
		KTEST_EXPECT_EQ(t, not_frozen, 0);
		KTEST_EXPECT(t, wait_for(parent, asleep));
		start = ktime_get_ns();
		for (int i = 0; i < LOOPS; i++) {
			signal_children(parent, SIGSTOP);
			KTEST_EXPECT(t, wait_for(parent, stopped));
			signal_children(parent, SIGCONT);
			KTEST_EXPECT(t, wait_for(parent, [](struct task_struct *p) { return !stopped(p); }));
		}
		stop = (ktime_get_ns() - start) / LOOPS;
	}
	if (parent) {
		signal_children(parent, SIGKILL);
		put_task_struct(parent);
	}
	exec_program::results res;
	KTEST_EXPECT_EQ(t, exec_program::finish_image(r, &res), 0);
	KTEST_EXPECT_EQ(t, res.slot(0), NR_PROCS);
	KTEST_EXPECT_EQ(t, res.slot(1), 0);
	unsigned long long ratio = freeze ? stop * 100 / freeze : 0;
	printk("bench-row\tfreeze+thaw of 200 sleeping processes for system sleep (ours) against SIGSTOP+SIGCONT "
	       "(peer)\t%llu ns\t%llu ns\t%llu.%02llu\n",
	       (unsigned long long)freeze, (unsigned long long)stop, ratio / 100, ratio % 100);
	KTEST_EXPECT(t, freeze > 0 && stop > 0);
}

struct ktest_case sleep_freeze_bench_cases[] = {
	KTEST_CASE(freeze_against_sigstop),
	{},
};

} // namespace

KTEST_SUITE(sleep_freeze_bench, sleep_freeze_bench_cases);
