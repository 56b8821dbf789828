/* Trace events of the scheduler, system "sched": queueing, switches, wake-ups and
 * migrations, the fair class's delays, balancing and placement, the process events that
 * fork, exit and wait fire, and kthread_stop's pair. kernel/sched/trace_events.cpp defines
 * them; its record writers read the run queues. */
#ifndef TRACE_EVENTS_SCHED_H
#define TRACE_EVENTS_SCHED_H

#include <ombri/cpumask.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/sched/topology.h>
#include <ombri/string.h>

/* Turns scheduler activity into records: an event is fired with tasks, CPUs or figures, its
   assignment step copies them into the entry, and the text is made later from the entry. Some
   writers also read live state, such as cpu_rq(), task_cpu() or p->state, so their content depends
   on whether they fire before or after the change they trace. Two events carry a condition and
   leave no record when it is false. Related events share a class and differ in name alone, while
   sched_switch relies on sched_switch_state for its state bits. */
#define TRACE_SYSTEM sched
#include <ombri/trace_event_define.h>

/* The name is copied as a whole array of TASK_COMM_LEN bytes, not up to its terminator, so comm
   must be terminated within that length for %s to stop. A copy is needed because the text may be
   made after the task is gone, which is the very case for sched_process_free. prio is stored raw:
   a deadline task shows prio=-1 here, while sched_switch records the same task as 150, so the two
   cannot be matched on that field. A typical text is "comm=sh pid=42 prio=120". */
DECLARE_EVENT_CLASS(sched_process_template,
	TP_PROTO(struct task_struct *p),
	TP_ARGS(p),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, prio)
	),
	TP_fast_assign(
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->pid = p->pid;
		__entry->prio = p->prio;
	),
	TP_printk("comm=%s pid=%d prio=%d", __entry->comm, __entry->pid, __entry->prio));

/* A task has given up its address space on its way out. */
DEFINE_EVENT(sched_process_template, sched_process_exit, TP_PROTO(struct task_struct *p), TP_ARGS(p));
/* The last reference to a dead task is going. */
DEFINE_EVENT(sched_process_template, sched_process_free, TP_PROTO(struct task_struct *p), TP_ARGS(p));
/* wait_task_inactive looks at a task on its run queue. */
DEFINE_EVENT(sched_process_template, sched_wait_task, TP_PROTO(struct task_struct *p), TP_ARGS(p));

/* A task starts to wait for a child; pid is the one asked for (0 and below: a group). */
TRACE_EVENT(sched_process_wait,
	TP_PROTO(struct pid *pid),
	TP_ARGS(pid),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, prio)
	),
	TP_fast_assign(
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
		__entry->pid = pid_nr(pid);
		__entry->prio = current->prio;
	),
	TP_printk("comm=%s pid=%d prio=%d", __entry->comm, __entry->pid, __entry->prio));

/* A new task exists and is about to be woken for the first time. */
TRACE_EVENT(sched_process_fork,
	TP_PROTO(struct task_struct *parent, struct task_struct *child),
	TP_ARGS(parent, child),
	TP_STRUCT__entry(
		__array(char, parent_comm, TASK_COMM_LEN)
		__field(pid_t, parent_pid)
		__array(char, child_comm, TASK_COMM_LEN)
		__field(pid_t, child_pid)
	),
	TP_fast_assign(
		memcpy(__entry->parent_comm, parent->comm, TASK_COMM_LEN);
		__entry->parent_pid = parent->pid;
		memcpy(__entry->child_comm, child->comm, TASK_COMM_LEN);
		__entry->child_pid = child->pid;
	),
	TP_printk("comm=%s pid=%d child_comm=%s child_pid=%d", __entry->parent_comm, __entry->parent_pid,
		  __entry->child_comm, __entry->child_pid));

/* A task runs a new program: the name it was started by, its pid now and before the exec
 * (they differ when a thread other than the leader exec'd). */
TRACE_EVENT(sched_process_exec,
	TP_PROTO(struct task_struct *p, pid_t old_pid, const char *filename),
	TP_ARGS(p, old_pid, filename),
	TP_STRUCT__entry(
		__string(filename, filename)
		__field(pid_t, pid)
		__field(pid_t, old_pid)
	),
	TP_fast_assign(
		__assign_str(filename, filename);
		__entry->pid = p->pid;
		__entry->old_pid = old_pid;
	),
	TP_printk("filename=%s pid=%d old_pid=%d", __get_str(filename), __entry->pid, __entry->old_pid));

/* kthread_stop is about to stop a kernel thread. */
TRACE_EVENT(sched_kthread_stop,
	TP_PROTO(struct task_struct *t),
	TP_ARGS(t),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
	),
	TP_fast_assign(
		memcpy(__entry->comm, t->comm, TASK_COMM_LEN);
		__entry->pid = t->pid;
	),
	TP_printk("comm=%s pid=%d", __entry->comm, __entry->pid));

/* The stopped thread's result, as kthread_stop returns it. */
TRACE_EVENT(sched_kthread_stop_ret,
	TP_PROTO(int ret),
	TP_ARGS(ret),
	TP_STRUCT__entry(
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->ret = ret;
	),
	TP_printk("ret=%d", __entry->ret));

/* A task is put on or taken off its CPU's queue; recorded only by an online CPU. The
 * window demands are the load tracker's, which keeps no prediction yet. */
TRACE_EVENT_CONDITION(sched_enq_deq_task,
	TP_PROTO(struct task_struct *p, bool enqueue, unsigned int cpus_allowed),
	TP_ARGS(p, enqueue, cpus_allowed),
	TP_CONDITION(cpu_online(raw_smp_processor_id())),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, prio)
		__field(int, cpu)
		__field(bool, enqueue)
		__field(unsigned int, nr_running)
		__field(unsigned int, rt_nr_running)
		__field(unsigned int, cpus_allowed)
		__field(unsigned int, demand)
		__field(unsigned int, pred_demand)
	),
	TP_fast_assign(
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->pid = p->pid;
		__entry->prio = p->prio;
		__entry->cpu = (int)task_cpu(p);
		__entry->enqueue = enqueue;
		__entry->nr_running = cpu_rq(__entry->cpu)->nr_running;
		__entry->rt_nr_running = cpu_rq(__entry->cpu)->rt.rt_nr_running;
		__entry->cpus_allowed = cpus_allowed;
		__entry->demand = (unsigned int)p->wts.demand;
		__entry->pred_demand = 0;
	),
	TP_printk("cpu=%d %s comm=%s pid=%d prio=%d nr_running=%u rt_nr_running=%u affine=%x demand=%u pred_demand=%u",
		  __entry->cpu, __entry->enqueue ? "enqueue" : "dequeue", __entry->comm, __entry->pid, __entry->prio,
		  __entry->nr_running, __entry->rt_nr_running, __entry->cpus_allowed, __entry->demand,
		  __entry->pred_demand));

/* Wake-ups: the task is about to be woken, is runnable, or is a new task made runnable. */
DECLARE_EVENT_CLASS(sched_wakeup_template,
	TP_PROTO(struct task_struct *p),
	TP_ARGS(p),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, prio)
		__field(int, success)
		__field(int, target_cpu)
	),
	TP_fast_assign(
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->pid = p->pid;
		__entry->prio = p->prio;
		__entry->success = 1;
		__entry->target_cpu = (int)task_cpu(p);
	),
	TP_printk("comm=%s pid=%d prio=%d target_cpu=%03d", __entry->comm, __entry->pid, __entry->prio,
		  __entry->target_cpu));
/* target_cpu is whatever task_cpu returns when the event fires, not a CPU passed in by the caller.
   At this point the wake-up is still ahead, so if a CPU is chosen afterwards this record holds the
   earlier one. For example, a task that last ran on CPU 2 and is then placed on CPU 5 gives
   target_cpu=002 here and target_cpu=005 in a record made after the move. Moving the place where
   this event fires therefore changes the meaning of the field, although the layout stays the same. */
DEFINE_EVENT(sched_wakeup_template, sched_waking, TP_PROTO(struct task_struct *p), TP_ARGS(p));
/* success is set to 1 for every event of this class and does not appear in the text; only a reader
   of the raw fields sees it, and it says nothing about how the wake-up went. The CPU is printed in
   decimal, padded with zeros to three digits: CPU 4 reads 004 and CPU 12 reads 012, which is not
   octal. Subtracting the time of a task's sched_waking from the time of this event gives the delay
   between the request and the task being runnable, with pid as the key that joins the two. */
DEFINE_EVENT(sched_wakeup_template, sched_wakeup, TP_PROTO(struct task_struct *p), TP_ARGS(p));
/* A first wake-up has its own event, so a reader can tell a task's start from its later returns
   from sleep. It follows sched_process_fork, which fires while the child is still about to be
   woken: a fork record with child_pid=812 is followed by this one with pid=812. The parent is not
   recorded here, so whoever needs it has to take it from the fork record. The name may match the
   parent's, since a new program's name arrives only with a later exec. */
DEFINE_EVENT(sched_wakeup_template, sched_wakeup_new, TP_PROTO(struct task_struct *p), TP_ARGS(p));

/* The previous task's state as the switch records it: one bit per reportable state, the
 * bit above them all for a preemption. */
#define TASK_REPORT_MAX 0x100
#ifdef TRACE_EVENT_CREATE
/* Packs the outgoing task's state into the one long that sched_switch stores. Bits 0x01 to 0x80
   match the letters listed in that event's format, 0x100 marks a preemption, and 0 means runnable.
   The format masks the value with 0xFF, prints R if nothing is left, and then appends + if 0x100
   is set. The helper exists only where TRACE_EVENT_CREATE is defined, because only the record
   writer calls it; other includers then carry no unused static function. A further state would
   need both a free bit below TASK_REPORT_MAX and a letter in the format. */
static inline long sched_switch_state(bool preempt, struct task_struct *p)
{
	/* Preemption is tested first and hides the task's own state. A task can be preempted after it
	   has marked itself as sleeping but before it has called the scheduler; it did not give up the
	   CPU by itself, and reporting S for it would mislead. With preempt true and a state index of
	   1 the result is 0x100, printed as "R+", and not 0x01, printed as "S". Since the function
	   returns here, the preemption bit is never combined with a state bit, so a text such as "S+"
	   cannot come from this helper. */
	if (preempt)
		return TASK_REPORT_MAX;
	/* The index is taken once and kept, so the zero test and the shift below work on the same
	   number. Calling task_state_index twice could give two answers if the state changed in
	   between, and a zero reaching the shift would be invalid. The index is a position and not a
	   mask: the formula below needs 0 for a runnable task and 1 to 8 for the states that have a
	   letter. */
	unsigned int index = task_state_index(p);
	/* Index n becomes bit n - 1: 1 gives 0x01 (S), 2 gives 0x02 (D), 4 gives 0x08 (t) and 8 gives
	   0x80 (I). Zero has to be handled apart, because index is unsigned and 0 - 1 would wrap to a
	   huge shift count, which the language leaves undefined. An index of 9 would give 0x100, the
	   same value as a preemption, so the largest index must stay at 8 unless TASK_REPORT_MAX moves
	   up with it. The constant is written 1L to match the long that is returned and stored. */
	return index ? 1L << (index - 1) : 0;
}
#endif

/* One CPU stops prev and starts next; a deadline priority (-1) is recorded as 150. */
TRACE_EVENT(sched_switch,
	TP_PROTO(bool preempt, struct task_struct *prev, struct task_struct *next),
	TP_ARGS(preempt, prev, next),
	TP_STRUCT__entry(
		__array(char, prev_comm, TASK_COMM_LEN)
		__field(pid_t, prev_pid)
		__field(int, prev_prio)
		__field(long, prev_state)
		__array(char, next_comm, TASK_COMM_LEN)
		__field(pid_t, next_pid)
		__field(int, next_prio)
	),
	TP_fast_assign(
		memcpy(__entry->prev_comm, prev->comm, TASK_COMM_LEN);
		__entry->prev_pid = prev->pid;
		__entry->prev_prio = prev->prio == -1 ? 150 : prev->prio;
		__entry->prev_state = sched_switch_state(preempt, prev);
		memcpy(__entry->next_comm, next->comm, TASK_COMM_LEN);
		__entry->next_pid = next->pid;
		__entry->next_prio = next->prio == -1 ? 150 : next->prio;
	),
	TP_printk("prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d next_prio=%d",
		  __entry->prev_comm, __entry->prev_pid, __entry->prev_prio,
		  (__entry->prev_state & (TASK_REPORT_MAX - 1)) ?
			  __print_flags(__entry->prev_state & (TASK_REPORT_MAX - 1), "|", { 0x01, "S" }, { 0x02, "D" },
					{ 0x04, "T" }, { 0x08, "t" }, { 0x10, "X" }, { 0x20, "Z" }, { 0x40, "P" },
					{ 0x80, "I" }) :
			  "R",
		  __entry->prev_state & TASK_REPORT_MAX ? "+" : "", __entry->next_comm, __entry->next_pid,
		  __entry->next_prio));

/* A task is given a CPU (which may be the one it is on). */
TRACE_EVENT(sched_migrate_task,
	TP_PROTO(struct task_struct *p, int dest_cpu),
	TP_ARGS(p, dest_cpu),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, prio)
		__field(int, orig_cpu)
		__field(int, dest_cpu)
		__field(int, running)
	),
	TP_fast_assign(
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->pid = p->pid;
		__entry->prio = p->prio;
		__entry->orig_cpu = (int)task_cpu(p);
		__entry->dest_cpu = dest_cpu;
		__entry->running = p->state == TASK_RUNNING;
	),
	TP_printk("comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d running=%d", __entry->comm, __entry->pid,
		  __entry->prio, __entry->orig_cpu, __entry->dest_cpu, __entry->running));

/* One balancing pass of a domain, at its end. */
TRACE_EVENT(sched_load_balance,
	TP_PROTO(int cpu, enum cpu_idle_type idle, int balance, unsigned long group_mask, int busiest_nr_running,
		 unsigned long imbalance, unsigned int env_flags, int ld_moved, unsigned int balance_interval,
		 int active_balance, int overutilized, int prefer_spread),
	TP_ARGS(cpu, idle, balance, group_mask, busiest_nr_running, imbalance, env_flags, ld_moved, balance_interval,
		active_balance, overutilized, prefer_spread),
	TP_STRUCT__entry(
		__field(int, cpu)
		__field(enum cpu_idle_type, idle)
		__field(int, balance)
		__field(unsigned long, group_mask)
		__field(int, busiest_nr_running)
		__field(unsigned long, imbalance)
		__field(unsigned int, env_flags)
		__field(int, ld_moved)
		__field(unsigned int, balance_interval)
		__field(int, active_balance)
		__field(int, overutilized)
		__field(int, prefer_spread)
	),
	TP_fast_assign(
		__entry->cpu = cpu;
		__entry->idle = idle;
		__entry->balance = balance;
		__entry->group_mask = group_mask;
		__entry->busiest_nr_running = busiest_nr_running;
		__entry->imbalance = imbalance;
		__entry->env_flags = env_flags;
		__entry->ld_moved = ld_moved;
		__entry->balance_interval = balance_interval;
		__entry->active_balance = active_balance;
		__entry->overutilized = overutilized;
		__entry->prefer_spread = prefer_spread;
	),
	TP_printk("cpu=%d state=%s balance=%d group=%#lx busy_nr=%d imbalance=%ld flags=%#x ld_moved=%d bal_int=%d active_balance=%d sd_overutilized=%d prefer_spread=%d",
		  __entry->cpu,
		  __entry->idle == CPU_IDLE ? "idle" : (__entry->idle == CPU_NEWLY_IDLE ? "newly_idle" : "busy"),
		  __entry->balance, __entry->group_mask, __entry->busiest_nr_running, __entry->imbalance,
		  __entry->env_flags, __entry->ld_moved, __entry->balance_interval, __entry->active_balance,
		  __entry->overutilized, __entry->prefer_spread));

/* A busy CPU asks an idle tickless one to balance. */
TRACE_EVENT(sched_load_balance_nohz_kick,
	TP_PROTO(int cpu, int kick_cpu),
	TP_ARGS(cpu, kick_cpu),
	TP_STRUCT__entry(
		__field(int, cpu)
		__field(unsigned int, cpu_nr)
		__field(unsigned long, misfit_task_load)
		__field(int, cpu_overutil)
		__field(int, kick_cpu)
		__field(unsigned long, nohz_flags)
	),
	TP_fast_assign(
		__entry->cpu = cpu;
		__entry->cpu_nr = cpu_rq(cpu)->nr_running;
		__entry->misfit_task_load = cpu_rq(cpu)->misfit_task_load;
		__entry->cpu_overutil = cpu_overutilized(cpu);
		__entry->kick_cpu = kick_cpu;
		__entry->nohz_flags = (unsigned long)__atomic_load_n(&cpu_rq(kick_cpu)->nohz_flags, __ATOMIC_RELAXED);
	),
	TP_printk("cpu=%d nr_run=%u misfit_task_load=%lu overutilized=%d kick_cpu=%d nohz_flags=0x%lx", __entry->cpu,
		  __entry->cpu_nr, __entry->misfit_task_load, __entry->cpu_overutil, __entry->kick_cpu,
		  __entry->nohz_flags));

/* One group's figures as a balancing pass saw them. */
TRACE_EVENT(sched_load_balance_sg_stats,
	TP_PROTO(unsigned long group_mask, int group_type, unsigned int group_idle_cpus, unsigned int sum_nr_running,
		 unsigned long group_load, unsigned long group_capacity, unsigned long group_util, int group_no_capacity,
		 unsigned long load_per_task, unsigned long misfit_load, unsigned long busiest),
	TP_ARGS(group_mask, group_type, group_idle_cpus, sum_nr_running, group_load, group_capacity, group_util,
		group_no_capacity, load_per_task, misfit_load, busiest),
	TP_STRUCT__entry(
		__field(unsigned long, group_mask)
		__field(int, group_type)
		__field(unsigned int, group_idle_cpus)
		__field(unsigned int, sum_nr_running)
		__field(unsigned long, group_load)
		__field(unsigned long, group_capacity)
		__field(unsigned long, group_util)
		__field(int, group_no_capacity)
		__field(unsigned long, load_per_task)
		__field(unsigned long, misfit_task_load)
		__field(unsigned long, busiest)
	),
	TP_fast_assign(
		__entry->group_mask = group_mask;
		__entry->group_type = group_type;
		__entry->group_idle_cpus = group_idle_cpus;
		__entry->sum_nr_running = sum_nr_running;
		__entry->group_load = group_load;
		__entry->group_capacity = group_capacity;
		__entry->group_util = group_util;
		__entry->group_no_capacity = group_no_capacity;
		__entry->load_per_task = load_per_task;
		__entry->misfit_task_load = misfit_load;
		__entry->busiest = busiest;
	),
	TP_printk("sched_group=%#lx type=%d idle_cpus=%u sum_nr_run=%u group_load=%lu capacity=%lu util=%lu no_capacity=%d lpt=%lu misfit_tload=%lu busiest_group=%#lx",
		  __entry->group_mask, __entry->group_type, __entry->group_idle_cpus, __entry->sum_nr_running,
		  __entry->group_load, __entry->group_capacity, __entry->group_util, __entry->group_no_capacity,
		  __entry->load_per_task, __entry->misfit_task_load, __entry->busiest));

/* The busiest and the local group of a pass, and the imbalance found between them. */
TRACE_EVENT(sched_load_balance_stats,
	TP_PROTO(unsigned long busiest, int bgp_type, unsigned long bavg_load, unsigned long blpt, unsigned long local,
		 int lgp_type, unsigned long lavg_load, unsigned long llpt, unsigned long sds_avg, unsigned long imbalance),
	TP_ARGS(busiest, bgp_type, bavg_load, blpt, local, lgp_type, lavg_load, llpt, sds_avg, imbalance),
	TP_STRUCT__entry(
		__field(unsigned long, busiest)
		__field(int, bgp_type)
		__field(unsigned long, bavg_load)
		__field(unsigned long, blpt)
		__field(unsigned long, local)
		__field(int, lgp_type)
		__field(unsigned long, lavg_load)
		__field(unsigned long, llpt)
		__field(unsigned long, sds_avg)
		__field(unsigned long, imbalance)
	),
	TP_fast_assign(
		__entry->busiest = busiest;
		__entry->bgp_type = bgp_type;
		__entry->bavg_load = bavg_load;
		__entry->blpt = blpt;
		__entry->local = local;
		__entry->lgp_type = lgp_type;
		__entry->lavg_load = lavg_load;
		__entry->llpt = llpt;
		__entry->sds_avg = sds_avg;
		__entry->imbalance = imbalance;
	),
	TP_printk("busiest_group=%#lx busiest_type=%d busiest_avg_load=%ld busiest_lpt=%ld local_group=%#lx local_type=%d local_avg_load=%ld local_lpt=%ld domain_avg_load=%ld imbalance=%ld",
		  __entry->busiest, __entry->bgp_type, __entry->bavg_load, __entry->blpt, __entry->local,
		  __entry->lgp_type, __entry->lavg_load, __entry->llpt, __entry->sds_avg, __entry->imbalance));

/* The fair class's delays of a task: waiting on a queue, asleep, in I/O wait, blocked. */
DECLARE_EVENT_CLASS(sched_stat_template,
	TP_PROTO(struct task_struct *tsk, u64 delay),
	TP_ARGS(tsk, delay),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(u64, delay)
	),
	TP_fast_assign(
		memcpy(__entry->comm, tsk->comm, TASK_COMM_LEN);
		__entry->pid = tsk->pid;
		__entry->delay = delay;
	),
	TP_printk("comm=%s pid=%d delay=%Lu [ns]", __entry->comm, __entry->pid, (unsigned long long)__entry->delay));
/* The delay is computed by the caller and stored as given, in nanoseconds: a wait of 2.5 ms prints
   "delay=2500000 [ns]". This event covers time on a queue without running, so it complements
   sched_stat_runtime, which records CPU time charged to the task; adding both up per pid shows how
   long a runnable task ran and how long it waited. No start time is stored, so a reader who wants
   the interval has to count back from the time of the record, assuming that it was fired as the
   wait ended. */
DEFINE_EVENT(sched_stat_template, sched_stat_wait, TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay));
/* The class has no field for the kind of delay, so the event's name is the only thing that
   separates sleeping from waiting, I/O wait or blocking. A tool that merges the four streams must
   keep the name with each record, or the figures can no longer be told apart. The pid is that of
   the single thread and not of its thread group, so the delays of a program with several threads
   have to be collected over all their pids. */
DEFINE_EVENT(sched_stat_template, sched_stat_sleep, TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay));
/* The duration stands here without the place of the wait. sched_blocked_reason supplies that part:
   it stores in_iowait as iowait=0 or iowait=1 and the address from get_wchan, printed as a symbol.
   The two are joined by pid and by closeness in time, as neither holds a reference to the other.
   For instance, "pid=42 delay=8000000 [ns]" here and "pid=42 iowait=1" there describe an 8 ms I/O
   wait, provided no other sleep of that task lies between them. */
DEFINE_EVENT(sched_stat_template, sched_stat_iowait, TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay));
/* Whether one stretch of blocking is also reported as I/O wait is decided by the callers, not by
   this class, so a reader should not add the two figures without checking where they are fired.
   The writer follows tsk for its name and pid, hence the task must still exist when the event
   fires; afterwards the record stands by itself. Changing the shared class for the sake of this
   event would also change the layout and text of the other three. */
DEFINE_EVENT(sched_stat_template, sched_stat_blocked, TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay));

/* Where a task that blocked was waiting. */
TRACE_EVENT(sched_blocked_reason,
	TP_PROTO(struct task_struct *tsk),
	TP_ARGS(tsk),
	TP_STRUCT__entry(
		__field(pid_t, pid)
		__field(void*, caller)
		__field(bool, io_wait)
	),
	TP_fast_assign(
		__entry->pid = tsk->pid;
		__entry->caller = (void *)get_wchan(tsk);
		__entry->io_wait = tsk->in_iowait;
	),
	TP_printk("pid=%d iowait=%d caller=%pS", __entry->pid, __entry->io_wait, __entry->caller));

/* CPU time charged to a fair task. */
TRACE_EVENT(sched_stat_runtime,
	TP_PROTO(struct task_struct *tsk, u64 runtime, u64 vruntime),
	TP_ARGS(tsk, runtime, vruntime),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(u64, runtime)
		__field(u64, vruntime)
	),
	TP_fast_assign(
		memcpy(__entry->comm, tsk->comm, TASK_COMM_LEN);
		__entry->pid = tsk->pid;
		__entry->runtime = runtime;
		__entry->vruntime = vruntime;
	),
	TP_printk("comm=%s pid=%d runtime=%Lu [ns] vruntime=%Lu [ns]", __entry->comm, __entry->pid,
		  (unsigned long long)__entry->runtime, (unsigned long long)__entry->vruntime));

/* A lock lends a task its top waiter's priority, or takes it back. */
TRACE_EVENT(sched_pi_setprio,
	TP_PROTO(struct task_struct *tsk, struct task_struct *pi_task),
	TP_ARGS(tsk, pi_task),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, oldprio)
		__field(int, newprio)
	),
	TP_fast_assign(
		memcpy(__entry->comm, tsk->comm, TASK_COMM_LEN);
		__entry->pid = tsk->pid;
		__entry->oldprio = tsk->prio;
		__entry->newprio = pi_task && pi_task->prio < tsk->normal_prio ? pi_task->prio : tsk->normal_prio;
	),
	TP_printk("comm=%s pid=%d oldprio=%d newprio=%d", __entry->comm, __entry->pid, __entry->oldprio,
		  __entry->newprio));

/* Memory-node placement moves; this system has one node and nothing emits them. */
DECLARE_EVENT_CLASS(sched_move_task_template,
	TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
	TP_ARGS(tsk, src_cpu, dst_cpu),
	TP_STRUCT__entry(
		__field(pid_t, pid)
		__field(pid_t, tgid)
		__field(pid_t, ngid)
		__field(int, src_cpu)
		__field(int, src_nid)
		__field(int, dst_cpu)
		__field(int, dst_nid)
	),
	TP_fast_assign(
		__entry->pid = task_pid_nr(tsk);
		__entry->tgid = task_tgid_nr(tsk);
		__entry->ngid = 0;
		__entry->src_cpu = src_cpu;
		__entry->src_nid = 0;
		__entry->dst_cpu = dst_cpu;
		__entry->dst_nid = 0;
	),
	TP_printk("pid=%d tgid=%d ngid=%d src_cpu=%d src_nid=%d dst_cpu=%d dst_nid=%d", __entry->pid, __entry->tgid,
		  __entry->ngid, __entry->src_cpu, __entry->src_nid, __entry->dst_cpu, __entry->dst_nid));
/* Only the two ids and the two CPUs vary in this record. ngid, src_nid and dst_nid are constants
   that keep the fields present for readers of the format: moving thread 40 of group 38 from CPU 1
   to CPU 5 would print "pid=40 tgid=38 ngid=0 src_cpu=1 src_nid=0 dst_cpu=5 dst_nid=0". The CPUs
   come from the caller and are not checked against task_cpu, so they describe the move the caller
   had in mind, wherever the task is at that moment. With more than one node, the zeros would no
   longer be true. */
DEFINE_EVENT(sched_move_task_template, sched_move_numa, TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
	     TP_ARGS(tsk, src_cpu, dst_cpu));
/* The record cannot be told from one of sched_move_numa by its fields; the event's name carries
   the difference. Both describe a single task with a source and a destination. sched_swap_numa
   below does not use this class, because it needs the ids of two tasks: there the src fields
   belong to one task and the dst fields to the other, while here both CPUs belong to the same
   task. A tool that reads all three must therefore not treat dst_cpu alike, and a change to the
   constants in the class has to be repeated by hand in the swap event. */
DEFINE_EVENT(sched_move_task_template, sched_stick_numa, TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
	     TP_ARGS(tsk, src_cpu, dst_cpu));

/* Two tasks trade CPUs. */
TRACE_EVENT(sched_swap_numa,
	TP_PROTO(struct task_struct *src_tsk, int src_cpu, struct task_struct *dst_tsk, int dst_cpu),
	TP_ARGS(src_tsk, src_cpu, dst_tsk, dst_cpu),
	TP_STRUCT__entry(
		__field(pid_t, src_pid)
		__field(pid_t, src_tgid)
		__field(pid_t, src_ngid)
		__field(int, src_cpu)
		__field(int, src_nid)
		__field(pid_t, dst_pid)
		__field(pid_t, dst_tgid)
		__field(pid_t, dst_ngid)
		__field(int, dst_cpu)
		__field(int, dst_nid)
	),
	TP_fast_assign(
		__entry->src_pid = task_pid_nr(src_tsk);
		__entry->src_tgid = task_tgid_nr(src_tsk);
		__entry->src_ngid = 0;
		__entry->src_cpu = src_cpu;
		__entry->src_nid = 0;
		__entry->dst_pid = task_pid_nr(dst_tsk);
		__entry->dst_tgid = task_tgid_nr(dst_tsk);
		__entry->dst_ngid = 0;
		__entry->dst_cpu = dst_cpu;
		__entry->dst_nid = 0;
	),
	TP_printk("src_pid=%d src_tgid=%d src_ngid=%d src_cpu=%d src_nid=%d dst_pid=%d dst_tgid=%d dst_ngid=%d dst_cpu=%d dst_nid=%d",
		  __entry->src_pid, __entry->src_tgid, __entry->src_ngid, __entry->src_cpu, __entry->src_nid,
		  __entry->dst_pid, __entry->dst_tgid, __entry->dst_ngid, __entry->dst_cpu, __entry->dst_nid));

/* An idle CPU that polls was woken by a flag instead of an interrupt; not emitted here. */
TRACE_EVENT(sched_wake_idle_without_ipi,
	TP_PROTO(int cpu),
	TP_ARGS(cpu),
	TP_STRUCT__entry(
		__field(int, cpu)
	),
	TP_fast_assign(
		__entry->cpu = cpu;
	),
	TP_printk("cpu=%d", __entry->cpu));

/* A task a balancing pass passed over. */
TRACE_EVENT(sched_load_balance_skip_tasks,
	TP_PROTO(int scpu, unsigned long src_util_cum, int grp_type, int dcpu, unsigned long dst_util_cum, int pid,
		 unsigned long affinity, unsigned long task_util, unsigned long h_load),
	TP_ARGS(scpu, src_util_cum, grp_type, dcpu, dst_util_cum, pid, affinity, task_util, h_load),
	TP_STRUCT__entry(
		__field(int, scpu)
		__field(unsigned long, src_util_cum)
		__field(int, grp_type)
		__field(int, dcpu)
		__field(unsigned long, dst_util_cum)
		__field(int, pid)
		__field(unsigned long, affinity)
		__field(unsigned long, task_util)
		__field(unsigned long, h_load)
	),
	TP_fast_assign(
		__entry->scpu = scpu;
		__entry->src_util_cum = src_util_cum;
		__entry->grp_type = grp_type;
		__entry->dcpu = dcpu;
		__entry->dst_util_cum = dst_util_cum;
		__entry->pid = pid;
		__entry->affinity = affinity;
		__entry->task_util = task_util;
		__entry->h_load = h_load;
	),
	TP_printk("source_cpu=%d util_cum=%lu group_type=%d dest_cpu=%d util_cum=%lu pid=%d affinity=%#lx task_util=%lu task_h_load=%lu",
		  __entry->scpu, __entry->src_util_cum, __entry->grp_type, __entry->dcpu, __entry->dst_util_cum,
		  __entry->pid, __entry->affinity, __entry->task_util, __entry->h_load));

/* A CPU's figures as placement reads them. The load tracker keeps no cumulative window,
 * interrupt load or reservations yet: its placeholder's utilisation stands for both
 * figures and the marks it would set are 0. */
TRACE_EVENT(sched_cpu_util,
	TP_PROTO(int cpu),
	TP_ARGS(cpu),
	TP_STRUCT__entry(
		__field(unsigned int, cpu)
		__field(unsigned int, nr_running)
		__field(long, cpu_util)
		__field(long, cpu_util_cum)
		__field(unsigned int, capacity_curr)
		__field(unsigned int, capacity)
		__field(unsigned int, capacity_orig)
		__field(int, idle_state)
		__field(u64, irqload)
		__field(int, online)
		__field(int, isolated)
		__field(int, reserved)
		__field(int, high_irq_load)
		__field(unsigned int, nr_rtg_high_prio_tasks)
	),
	TP_fast_assign(
		__entry->cpu = (unsigned int)cpu;
		__entry->nr_running = cpu_rq(cpu)->nr_running;
		__entry->cpu_util = (long)cpu_util(cpu);
		__entry->cpu_util_cum = (long)cpu_util(cpu);
		__entry->capacity_curr = (unsigned int)capacity_orig_of(cpu);
		__entry->capacity = (unsigned int)capacity_of(cpu);
		__entry->capacity_orig = (unsigned int)capacity_orig_of(cpu);
		__entry->idle_state = idle_cpu(cpu) ? 0 : -1;
		__entry->irqload = 0;
		__entry->online = cpu_online((unsigned int)cpu);
		__entry->isolated = cpu_isolated((unsigned int)cpu);
		__entry->reserved = 0;
		__entry->high_irq_load = 0;
		__entry->nr_rtg_high_prio_tasks = 0;
	),
	TP_printk("cpu=%d nr_running=%d cpu_util=%ld cpu_util_cum=%ld capacity_curr=%u capacity=%u capacity_orig=%u idle_state=%d irqload=%llu online=%u, isolated=%u, reserved=%u, high_irq_load=%u nr_rtg_hp=%u",
		  __entry->cpu, __entry->nr_running, __entry->cpu_util, __entry->cpu_util_cum, __entry->capacity_curr,
		  __entry->capacity, __entry->capacity_orig, __entry->idle_state, (unsigned long long)__entry->irqload,
		  __entry->online, __entry->isolated, __entry->reserved, __entry->high_irq_load,
		  __entry->nr_rtg_high_prio_tasks));

/* The energy a placement on eval_cpu would cost, against the previous CPU and the best. */
TRACE_EVENT(sched_compute_energy,
	TP_PROTO(struct task_struct *p, int eval_cpu, unsigned long eval_energy, int prev_cpu, unsigned long prev_energy,
		 int best_energy_cpu, unsigned long best_energy),
	TP_ARGS(p, eval_cpu, eval_energy, prev_cpu, prev_energy, best_energy_cpu, best_energy),
	TP_STRUCT__entry(
		__field(int, pid)
		__array(char, comm, TASK_COMM_LEN)
		__field(unsigned long, util)
		__field(int, prev_cpu)
		__field(unsigned long, prev_energy)
		__field(int, eval_cpu)
		__field(unsigned long, eval_energy)
		__field(int, best_energy_cpu)
		__field(unsigned long, best_energy)
	),
	TP_fast_assign(
		__entry->pid = p->pid;
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->util = task_util(p);
		__entry->prev_cpu = prev_cpu;
		__entry->prev_energy = prev_energy;
		__entry->eval_cpu = eval_cpu;
		__entry->eval_energy = eval_energy;
		__entry->best_energy_cpu = best_energy_cpu;
		__entry->best_energy = best_energy;
	),
	TP_printk("pid=%d comm=%s util=%lu prev_cpu=%d prev_energy=%lu eval_cpu=%d eval_energy=%lu best_energy_cpu=%d best_energy=%lu",
		  __entry->pid, __entry->comm, __entry->util, __entry->prev_cpu, __entry->prev_energy, __entry->eval_cpu,
		  __entry->eval_energy, __entry->best_energy_cpu, __entry->best_energy));

/* The energy-aware choice's answer and what led to it. */
TRACE_EVENT(sched_task_util,
	TP_PROTO(struct task_struct *p, unsigned long candidates, int best_energy_cpu, bool sync, int need_idle,
		 int fastpath, int placement_boost, u64 start_t, bool uclamp_boosted, bool is_rtg, bool rtg_skip_min,
		 int start_cpu),
	TP_ARGS(p, candidates, best_energy_cpu, sync, need_idle, fastpath, placement_boost, start_t, uclamp_boosted,
		is_rtg, rtg_skip_min, start_cpu),
	TP_STRUCT__entry(
		__field(int, pid)
		__array(char, comm, TASK_COMM_LEN)
		__field(unsigned long, util)
		__field(unsigned long, candidates)
		__field(int, prev_cpu)
		__field(int, best_energy_cpu)
		__field(bool, sync)
		__field(int, need_idle)
		__field(int, fastpath)
		__field(int, placement_boost)
		__field(int, rtg_cpu)
		__field(u64, latency)
		__field(bool, uclamp_boosted)
		__field(bool, is_rtg)
		__field(bool, rtg_skip_min)
		__field(int, start_cpu)
		__field(u32, unfilter)
		__field(unsigned long, cpus_allowed)
		__field(int, task_boost)
		__field(bool, low_latency)
	),
	TP_fast_assign(
		__entry->pid = p->pid;
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->util = task_util(p);
		__entry->candidates = candidates;
		__entry->prev_cpu = (int)task_cpu(p);
		__entry->best_energy_cpu = best_energy_cpu;
		__entry->sync = sync;
		__entry->need_idle = need_idle;
		__entry->fastpath = fastpath;
		__entry->placement_boost = placement_boost;
		__entry->rtg_cpu = -1;
		__entry->latency = sched_clock() - start_t;
		__entry->uclamp_boosted = uclamp_boosted;
		__entry->is_rtg = is_rtg;
		__entry->rtg_skip_min = rtg_skip_min;
		__entry->start_cpu = start_cpu;
		__entry->unfilter = 0;
		__entry->cpus_allowed = cpumask_bits(p->cpus_ptr)[0];
		__entry->task_boost = 0;
		__entry->low_latency = false;
	),
	TP_printk("pid=%d comm=%s util=%lu prev_cpu=%d candidates=%#lx best_energy_cpu=%d sync=%d need_idle=%d fastpath=%d placement_boost=%d latency=%llu stune_boosted=%d is_rtg=%d rtg_skip_min=%d start_cpu=%d unfilter=%u affinity=%lx task_boost=%d low_latency=%d",
		  __entry->pid, __entry->comm, __entry->util, __entry->prev_cpu, __entry->candidates,
		  __entry->best_energy_cpu, __entry->sync, __entry->need_idle, __entry->fastpath,
		  __entry->placement_boost, (unsigned long long)__entry->latency, __entry->uclamp_boosted,
		  __entry->is_rtg, __entry->rtg_skip_min, __entry->start_cpu, __entry->unfilter, __entry->cpus_allowed,
		  __entry->task_boost, __entry->low_latency));

/* The candidate search of the energy-aware choice. */
TRACE_EVENT(sched_find_best_target,
	TP_PROTO(struct task_struct *tsk, unsigned long min_util, int start_cpu, int best_idle, int most_spare_cap,
		 int target, int order_index, int end_index, int skip, bool running),
	TP_ARGS(tsk, min_util, start_cpu, best_idle, most_spare_cap, target, order_index, end_index, skip, running),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(unsigned long, min_util)
		__field(int, start_cpu)
		__field(int, best_idle)
		__field(int, most_spare_cap)
		__field(int, target)
		__field(int, order_index)
		__field(int, end_index)
		__field(int, skip)
		__field(bool, running)
	),
	TP_fast_assign(
		memcpy(__entry->comm, tsk->comm, TASK_COMM_LEN);
		__entry->pid = tsk->pid;
		__entry->min_util = min_util;
		__entry->start_cpu = start_cpu;
		__entry->best_idle = best_idle;
		__entry->most_spare_cap = most_spare_cap;
		__entry->target = target;
		__entry->order_index = order_index;
		__entry->end_index = end_index;
		__entry->skip = skip;
		__entry->running = running;
	),
	TP_printk("pid=%d comm=%s start_cpu=%d best_idle=%d most_spare_cap=%d target=%d order_index=%d end_index=%d skip=%d running=%d",
		  __entry->pid, __entry->comm, __entry->start_cpu, __entry->best_idle, __entry->most_spare_cap,
		  __entry->target, __entry->order_index, __entry->end_index, __entry->skip, __entry->running));

/* A domain's overutilised mark changes; nothing is recorded when it stays. */
TRACE_EVENT_CONDITION(sched_overutilized,
	TP_PROTO(struct sched_domain *sd, bool was, bool overutilized),
	TP_ARGS(sd, was, overutilized),
	TP_CONDITION(was != overutilized),
	TP_STRUCT__entry(
		__field(bool, overutilized)
		__array(char, cpulist, 32)
	),
	TP_fast_assign(
		__entry->overutilized = overutilized;
		scnprintf(__entry->cpulist, sizeof(__entry->cpulist), "%*pbl", cpumask_pr_args(&sd->span));
	),
	TP_printk("overutilized=%d sd_span=%s", __entry->overutilized, __entry->cpulist));

#endif
