// Host tests' kernel tasks that run on one CPU only: made through kthreadd and bound as the
// kernel binds its own per-CPU threads, and left asleep for the test to wake.
#pragma once

#include <gtest/gtest.h>

#include <ombri/err.h>
#include <ombri/kthread.h>

// namefmt takes the CPU number as its one argument, or none.
inline struct task_struct *pinned_task(int (*fn)(void *), void *arg, unsigned int cpu, const char *namefmt)
{
	struct task_struct *t = kthread_create_on_cpu(fn, arg, cpu, namefmt);
	EXPECT_FALSE(IS_ERR(t)) << namefmt;
	return IS_ERR(t) ? nullptr : t;
}
