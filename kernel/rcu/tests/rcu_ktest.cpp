// SRCU and Tasks RCU in the running kernel: grace periods driven by the rcu_gp workers and
// the real timer tick, a sleeping reader that holds its domain's grace period, and a
// Tasks RCU callback served by rcu_tasks_kthread; and the RCU SysRq key.
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/srcu.h>
#include <ombri/string.h>
#include <ombri/sysrq.h>

#include "../tree.h"

namespace {

DEFINE_STATIC_SRCU(ktest_srcu);
DECLARE_COMPLETION(reader_inside);
DECLARE_COMPLETION(reader_leave);
DECLARE_COMPLETION(synced);

int srcu_reader(void *arg)
{
	int idx = srcu_read_lock(&ktest_srcu);
	complete(&reader_inside);
	wait_for_completion(&reader_leave);
	srcu_read_unlock(&ktest_srcu, idx);
	return 0;
}

int srcu_updater(void *arg)
{
	synchronize_srcu(&ktest_srcu);
	complete(&synced);
	return 0;
}

bool start(struct ktest *t, int (*fn)(void *), const char *name)
{
	struct task_struct *task = kthread_create(fn, nullptr, "%s", name);
	if (IS_ERR(task)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot start %s", name);
		return false;
	}
	wake_up_process(task);
	return true;
}

void sleeping_srcu_reader_holds_synchronize(struct ktest *t)
{
	if (!start(t, srcu_reader, "srcu_reader"))
		return;
	KTEST_EXPECT(t, wait_for_completion_timeout(&reader_inside, 5 * HZ) != 0);
	if (!start(t, srcu_updater, "srcu_updater"))
		return;
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&synced, HZ / 2), 0UL);
	complete(&reader_leave);
	KTEST_EXPECT(t, wait_for_completion_timeout(&synced, 5 * HZ) != 0);
}

struct tasks_probe {
	struct rcu_head head;
	struct completion done;
};
tasks_probe tp;

void tasks_probe_fn(struct rcu_head *head)
{
	complete(&container_of(head, tasks_probe, head)->done);
}

void tasks_rcu_callback_runs(struct ktest *t)
{
	init_completion(&tp.done);
	call_rcu_tasks(&tp.head, tasks_probe_fn);
	KTEST_EXPECT(t, wait_for_completion_timeout(&tp.done, 10 * HZ) != 0);
}

// The 'y' key exists only when rcutree.sysrq_rcu asked for it at boot; pressed as the
// trigger file presses it, it dumps the grace-period state (the runner checks the lines).
void sysrq_y_is_registered_only_when_asked(struct ktest *t)
{
	const struct sysrq_key_op *op = __sysrq_get_key_op('y');
	KTEST_EXPECT_EQ(t, op != nullptr, sysrq_rcu);
	if (op) {
		KTEST_EXPECT(t, !strcmp(op->help_msg, "show-rcu(y)"));
		__handle_sysrq('y', false);
	}
}

const struct ktest_case rcu_cases[] = {
	KTEST_CASE(sleeping_srcu_reader_holds_synchronize),
	KTEST_CASE(tasks_rcu_callback_runs),
	KTEST_CASE(sysrq_y_is_registered_only_when_asked),
	{},
};

} // namespace

KTEST_SUITE(rcu, rcu_cases);
