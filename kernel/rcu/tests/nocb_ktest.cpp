// Offloaded CPUs on the real machine (booted with rcu_nocbs=1-3): their callbacks run in
// their own rcuop threads, grouped under rcuog threads led by CPUs 1 and 2; CPU 0's still
// run from its softirq.
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/string.h>

#include "../tree.h"

namespace {

struct where_cb {
	struct rcu_head head;
	struct completion done;
	char comm[16];
	int cpu;
	bool softirq;
};
where_cb cbs[4];

void where_fn(struct rcu_head *head)
{
	where_cb *c = container_of(head, where_cb, head);
	memcpy(c->comm, current->comm, sizeof(c->comm));
	c->cpu = (int)raw_smp_processor_id();
	c->softirq = in_serving_softirq();
	complete(&c->done);
}

int queue_here(void *arg)
{
	where_cb *c = static_cast<where_cb *>(arg);
	call_rcu(&c->head, where_fn);
	return 0;
}

void offloaded_callbacks_run_in_their_threads(struct ktest *t)
{
	if (num_online_cpus() < 4) {
		ktest_skip(t, "needs 4 CPUs");
		return;
	}
	static const char *const runner[4] = {nullptr, "rcuop/1", "rcuop/2", "rcuop/3"};
	static const char *const group[4] = {nullptr, "rcuog/1", "rcuog/2", "rcuog/2"};
	for (int cpu = 0; cpu < 4; cpu++) {
		init_completion(&cbs[cpu].done);
		memset(cbs[cpu].comm, 0, sizeof(cbs[cpu].comm));
		struct task_struct *q = kthread_create_on_cpu(queue_here, &cbs[cpu], (unsigned int)cpu, "nocb_q/%u");
		if (IS_ERR(q)) {
			ktest_fail(t, __FILE__, __LINE__, "cannot start the queueing thread");
			return;
		}
		wake_up_process(q);
	}
	for (int cpu = 0; cpu < 4; cpu++) {
		KTEST_EXPECT(t, wait_for_completion_timeout(&cbs[cpu].done, 10 * HZ) != 0);
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		if (!runner[cpu]) {
			// A softirq runs on top of whatever task it interrupted, an
			// rcuo thread visiting this CPU included, so the task's name
			// says nothing here: the CPU and the context do.
			KTEST_EXPECT(t, !rdp->cblist.offloaded);
			KTEST_EXPECT(t, cbs[cpu].cpu == cpu);
			KTEST_EXPECT(t, cbs[cpu].softirq || strncmp(cbs[cpu].comm, "ksoftirqd", 9) == 0);
			continue;
		}
		pr_info("rcu_nocb: CPU %d's callback ran in %s\n", cpu, cbs[cpu].comm);
		KTEST_EXPECT(t, strcmp(cbs[cpu].comm, runner[cpu]) == 0);
		KTEST_EXPECT(t, !cbs[cpu].softirq);
		KTEST_EXPECT(t, rdp->nocb_gp_kthread && strcmp(rdp->nocb_gp_kthread->comm, group[cpu]) == 0);
	}
}

const struct ktest_case rcu_nocb_cases[] = {
	KTEST_CASE(offloaded_callbacks_run_in_their_threads),
	{},
};

} // namespace

KTEST_SUITE(rcu_nocb, rcu_nocb_cases);
