// Host tests' kernel tasks that run on one CPU only: made through kthreadd and bound as the
// kernel binds its own per-CPU threads, and left asleep for the test to wake.
#pragma once

#include <gtest/gtest.h>

#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/sched.h>

// For suites whose tasks hold CPUs 1 to 3 (spinning, or with preemption off) while the body
// on CPU 0 makes more: kthreadd runs on CPU 0, which the body gives up whenever it waits (it
// sleeps or yields). Left free to move, kthreadd can be woken on a held CPU and stay queued
// there until a tick, which host tests post only where they say: the next task made would
// never come. A suite that keeps CPU 0 busy with a task of its own must not use this.
inline void keep_kthreadd_on_cpu0()
{
	static bool kept;
	if (!kept)
		kept = set_cpus_allowed_ptr(kthreadd_task, cpumask_of(0)) == 0;
}

// namefmt takes the CPU number as its one argument, or none.
inline struct task_struct *pinned_task(int (*fn)(void *), void *arg, unsigned int cpu, const char *namefmt)
{
	struct task_struct *t = kthread_create_on_cpu(fn, arg, cpu, namefmt);
	EXPECT_FALSE(IS_ERR(t)) << namefmt;
	return IS_ERR(t) ? nullptr : t;
}
