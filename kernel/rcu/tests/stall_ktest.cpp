// A CPU that spins with preemption off holds the grace period past the stall timeout: the
// console shows one report for the period (checked by the runner), and the deadline moves
// on by three timeouts and a bit, so that the next period's report is that far away.
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>

#include "../tree.h"

namespace {

bool spinning;
bool spun;
// The deadline and the grace period's start as the spin ends: that grace period is still
// waiting on this CPU then, so no later one can have moved them yet.
unsigned long stall_deadline, stalled_gp_start;

// Eight seconds in the kernel with preemption off: no quiescent state the whole time.
int preempt_off_spinner(void *)
{
	preempt_disable();
	WRITE_ONCE(spinning, true);
	unsigned long end = jiffies + 8 * HZ;
	while (time_before(jiffies, end))
		cpu_relax();
	WRITE_ONCE(stall_deadline, READ_ONCE(rcu_state.jiffies_stall));
	WRITE_ONCE(stalled_gp_start, READ_ONCE(rcu_state.gp_start));
	preempt_enable();
	WRITE_ONCE(spun, true);
	return 0;
}

void spinning_cpu_is_reported_once_per_period(struct ktest *t)
{
	int timeout = rcu_jiffies_till_stall_check();
	KTEST_EXPECT_EQ(t, timeout, 3 * HZ);
	struct task_struct *spinner = kthread_create_on_cpu(preempt_off_spinner, nullptr, 1, "stall_spin/%u");
	if (IS_ERR(spinner)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot start the spinner");
		return;
	}
	// Normal grace periods: the boot phase's expediting would report nothing of this kind.
	rcu_unexpedite_gp();
	wake_up_process(spinner);
	while (!READ_ONCE(spinning))
		schedule_timeout_uninterruptible(1);
	synchronize_rcu();
	rcu_expedite_gp();
	KTEST_EXPECT(t, READ_ONCE(spun));
	// The one report moved the deadline three timeouts and three jiffies past its own time,
	// beyond the spin's end.
	KTEST_EXPECT(t, time_after(READ_ONCE(stall_deadline), READ_ONCE(stalled_gp_start) + 3 * (unsigned long)timeout + 3));
}

const struct ktest_case rcu_stall_cases[] = {
	KTEST_CASE(spinning_cpu_is_reported_once_per_period),
	{},
};

} // namespace

KTEST_SUITE(rcu_stall, rcu_stall_cases);
