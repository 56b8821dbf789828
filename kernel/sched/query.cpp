// Read-only answers about CPUs and tasks, and the one-line task dump of the hung-task,
// stall and state reports.
#include "sched.h"

#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched/debug.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/tracepoint.h>
#include <ombri/workqueue.h>

DECLARE_TRACE(virelan_vh_sched_show_task, TP_PROTO(struct task_struct *p), TP_ARGS(p));
DEFINE_TRACE(virelan_vh_sched_show_task, TP_PROTO(struct task_struct *p), TP_ARGS(p));

/* The states a dump reports, one letter each; an idle kernel thread's wait is its own. */
#define TASK_REPORT 0x7f
#define TASK_REPORT_IDLE 0x80

unsigned int task_state_index(const struct task_struct *p)
{
	unsigned int state = ((unsigned int)READ_ONCE(p->state) | (unsigned int)READ_ONCE(p->exit_state)) & TASK_REPORT;
	if ((unsigned long)READ_ONCE(p->state) == TASK_IDLE)
		state = TASK_REPORT_IDLE;
	return state ? 32 - (unsigned int)__builtin_clz(state) : 0;
}

char task_state_to_char(struct task_struct *p)
{
	static const char letters[] = "RSDTtXZPI";
	return letters[task_state_index(p)];
}

bool single_task_running(void)
{
	return cpu_rq((int)raw_smp_processor_id())->nr_running == 1;
}

unsigned long nr_iowait_cpu(int cpu)
{
	return (unsigned long)READ_ONCE(cpu_rq(cpu)->nr_io_waiters);
}

unsigned long nr_iowait(void)
{
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += nr_iowait_cpu((int)cpu);
	return sum;
}

int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (READ_ONCE(rq->curr) != rq->idle_thread)
		return 0;
	if (READ_ONCE(rq->nr_running))
		return 0;
	return llist_empty(&rq->pending_wakeups);
}

void sched_show_task(struct task_struct *p)
{
	if (!try_get_task_stack(p))
		return;
	pr_info("%-15.15s %c", p->comm, task_state_to_char(p));
	if (READ_ONCE(p->state) == TASK_RUNNING)
		pr_cont("  running task    ");
	pid_t ppid = 0;
	rcu_read_lock();
	if (p->thread_pid)
		ppid = task_pid_nr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	pr_cont("%5lu %5d %6d 0x%08lx\n", 0UL, task_pid_nr(p), ppid, (unsigned long)READ_ONCE(p->thread_info.flags));
	print_worker_info(KERN_INFO, p);
	trace_virelan_vh_sched_show_task(p);
	put_task_stack(p);
}

void show_state_filter(unsigned long state_filter)
{
	pr_info("  task                        PC stack   pid father\n");
	// The list lock rather than RCU keeps the records: early grace periods do not wait
	// for the task list's readers.
	read_lock(&tasklist_lock);
	struct task_struct *g, *p;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		for_each_thread(g, p) {
			unsigned long state = (unsigned long)READ_ONCE(p->state);
			// A report of blocked tasks leaves out the idle kernel threads.
			if (state_filter == TASK_UNINTERRUPTIBLE && state == TASK_IDLE)
				continue;
			if (!state_filter || (state & state_filter))
				sched_show_task(p);
		}
	}
	read_unlock(&tasklist_lock);
	if (!state_filter)
		debug_dump_console();
}

void dump_cpu_task(int cpu)
{
	pr_info("Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_curr(cpu));
}

extern "C" char __start_sched_text[], __stop_sched_text[];

// Frames in the sleeping functions say how a task waits, not where: back-traces and wchan
// skip them, and the spinning locks with them.
bool in_sched_functions(unsigned long addr)
{
	return in_lock_functions(addr) ||
	       (addr >= (unsigned long)__start_sched_text && addr < (unsigned long)__stop_sched_text);
}
