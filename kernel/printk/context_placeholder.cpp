// PLACEHOLDER: see context_placeholder.h.
#include "context_placeholder.h"
#include <ombri/sched_clock.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/smp.h>

#ifdef OMBRI_HOST
int placeholder_task_pid;
u64 placeholder_clock_ns;

u64 local_clock(void) { return placeholder_clock_ns; }
int printk_current_pid(void) { return placeholder_task_pid; }
#else
// The scheduler clock is the CPU clock here: one stable counter for every CPU.
u64 local_clock(void) { return sched_clock(); }
int printk_current_pid(void) { return current->pid; }
#endif
