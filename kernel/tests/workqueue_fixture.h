// Workqueue host tests on the machine of four CPUs: the workers started once per process,
// an item that records where it ran and may block, and a way to run what takes the
// workqueues' mutexes in a kernel task.
#pragma once

#include "../locking/tests/sleepers.h"

#include <atomic>
#include <functional>

#include "../workqueue_internal.h"
#include <ombri/completion.h>
#include <ombri/preempt.h>
#include <ombri/smp.h>
#include <ombri/workqueue.h>

namespace wq_test {

struct workers : testing::Environment {
	void SetUp() override { ASSERT_EQ(workqueue_init(), 0); }
};
inline testing::Environment *const workers_env = testing::AddGlobalTestEnvironment(new workers);

// An item that records where it ran and, if asked, blocks until released.
struct probe {
	struct work_struct work;
	struct completion release;
	std::atomic<int> runs{0}, running{0}, max_running{0}, cpu{-1}, preempt{-1};
	bool block = false;

	explicit probe(bool blocks = false) : block(blocks)
	{
		INIT_WORK(&work, fn);
		init_completion(&release);
	}
	static void fn(struct work_struct *w)
	{
		probe *p = container_of(w, probe, work);
		int now = ++p->running;
		int seen = p->max_running.load();
		while (now > seen && !p->max_running.compare_exchange_weak(seen, now)) {
		}
		p->cpu = (int)raw_smp_processor_id();
		p->preempt = preempt_count();
		if (p->block)
			wait_for_completion(&p->release);
		p->running--;
		p->runs++;
	}
};

// Runs fn in a kernel task on CPU 0: what takes the workqueues' mutexes may sleep, which the
// test's own thread (an idle task) may not.
inline void in_kernel_task(std::function<void()> fn)
{
	sim_task t;
	t.start(0, std::move(fn));
	ASSERT_TRUE(t.finish());
}

// Destroys wq in a kernel task and waits until the releases it queued (an unbound queue's
// pool_workqueues and pools) are done: they take the pool mutex, on which the test's own
// thread must never have to wait.
inline void destroy_settled(struct workqueue_struct *wq)
{
	in_kernel_task([wq] {
		destroy_workqueue(wq);
		flush_workqueue(system_wq);
	});
}

} // namespace wq_test
