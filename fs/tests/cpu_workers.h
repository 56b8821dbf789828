// For in-kernel suites that load a file system from every CPU: one kernel thread per online
// CPU, up to n, each on its own job. prepare(job, index) fills a job (cleared first) before
// its thread starts; the job's `done` completion is initialised here for the thread to
// complete. A thread that cannot be made is a failed expectation.
#pragma once

#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>

template <class Job, class Prepare>
unsigned start_cpu_workers(struct ktest *t, Job *jobs, unsigned n, int (*fn)(void *), const char *namefmt,
			   Prepare prepare)
{
	unsigned cpu, started = 0;
	for_each_online_cpu(cpu) {
		if (started == n)
			break;
		jobs[started] = {};
		prepare(jobs[started], started);
		init_completion(&jobs[started].done);
		struct task_struct *k = kthread_create_on_cpu(fn, &jobs[started], cpu, namefmt);
		KTEST_EXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			break;
		wake_up_process(k);
		started++;
	}
	KTEST_EXPECT_EQ(t, started, n);
	return started;
}
