/* Tasks: the task record and what the rest of the kernel asks of the scheduler. */
#ifndef OMBRI_SCHED_H
#define OMBRI_SCHED_H

#include <ombri/types.h>
#include <ombri/barrier.h>
#include <ombri/cpumask.h>
#include <ombri/list.h>
#include <ombri/mutex_types.h>
#include <ombri/llist.h>
#include <ombri/mm_types_task.h>
#include <ombri/rbtree.h>
#include <ombri/spinlock_types.h>
#include <ombri/rcupdate.h>
#include <ombri/posix-timers_types.h>
#include <ombri/restart_block.h>
#include <ombri/signal_types.h>
#include <ombri/hrtimer_types.h>
#include <ombri/uidgid.h>
#include <ombri/nodemask.h>
#include <ombri/seqcount_types.h>
#include <ombri/seccomp.h>
#include <asm/processor.h>

/* The fields the exception entry reads and writes come first, in the order it expects. */
struct thread_info {
	unsigned long flags;
	u64 addr_limit;
	/* The user translation table the entry code installs on CPUs without PAN. The context
	 * switch stores it whenever the task's address space changes (exec does too), so the
	 * entry never loads a stale table. */
	u64 ttbr0;
	union {
		/* Zero exactly when preemption is allowed and a reschedule is wanted. */
		u64 preempt_count;
		struct {
			u32 count;
			u32 need_resched;
		} preempt;
	};
	void *shadow_call_stack;
	void *scs_base;
};

struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

struct sched_statistics {
	u64 wait_start;
	u64 wait_max;
	u64 wait_count;
	u64 wait_sum;
	u64 iowait_count;
	u64 iowait_sum;
	u64 sleep_start;
	u64 sleep_max;
	s64 sum_sleep_runtime;
	u64 block_start;
	u64 block_max;
	u64 exec_max;
	u64 slice_max;
	u64 nr_migrations_cold;
	u64 nr_failed_migrations_affine;
	u64 nr_failed_migrations_running;
	u64 nr_failed_migrations_hot;
	u64 nr_forced_migrations;
	u64 nr_wakeups;
	u64 nr_wakeups_sync;
	u64 nr_wakeups_migrate;
	u64 nr_wakeups_local;
	u64 nr_wakeups_remote;
	u64 nr_wakeups_affine;
	u64 nr_wakeups_affine_attempts;
	u64 nr_wakeups_passive;
	u64 nr_wakeups_idle;
};

/* A task's utilisation estimate: what it used when it last slept (bit 0: its averages have
 * not changed since it was queued) and a moving average of that. A run queue keeps only the
 * sum of its queued tasks' estimates in enqueued. */
struct util_est {
	unsigned int enqueued;
	unsigned int ewma;
} __attribute__((aligned(8)));

/* The load-tracking averages (kernel/sched/pelt.cpp): decayed sums of the time runnable and
 * running, in periods of 1024 units of 1024 ns, each period weighing half what the one
 * eight periods later does. */
struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_load_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_load_avg;
	unsigned long util_avg;
	struct util_est util_est;
};

struct sched_entity {
	struct load_weight load;
	unsigned long runnable_weight;
	struct rb_node run_node;
	struct list_head group_node;
	unsigned int on_rq;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 vruntime;
	u64 prev_sum_exec_runtime;
	u64 nr_migrations;
	struct sched_statistics statistics;
	struct sched_avg avg;
};

/* A task's place in the real-time class: its link in the queue of its priority, the ticks
 * run since it last woke (for the real-time CPU-time limit), and the round-robin slice. */
struct sched_rt_entity {
	struct list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	unsigned short on_rq;
	unsigned short on_list;
	struct sched_rt_entity *back;
	/* On its CPU's list of tasks that could be pushed elsewhere. */
	struct list_head pushable;
	unsigned long reserved[4];
};

/* A task's place in the deadline class: a constant-bandwidth server that may run
 * dl_runtime ns in every dl_period, each instance due dl_deadline ns after it starts.
 * Bandwidths are fractions with 20 fraction bits. */
struct sched_dl_entity {
	struct rb_node rb_node;
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	u64 dl_bw;
	u64 dl_density;
	s64 runtime;
	u64 deadline;
	unsigned int flags;
	unsigned int dl_throttled : 1;
	unsigned int dl_boosted : 1;
	unsigned int dl_yielded : 1;
	unsigned int dl_non_contending : 1;
	unsigned int dl_overrun : 1;
	/* Refills the budget at the next period; ends the bandwidth of a sleeper at its
	 * zero-lag time. */
	struct hrtimer dl_timer;
	struct hrtimer inactive_timer;
	/* On its CPU's tree of tasks that could be pushed elsewhere. */
	struct rb_node pushable_dl_tasks;
};

/* A requested utilisation clamp. */
#define UCLAMP_MIN 0
#define UCLAMP_MAX 1
struct task_group;
struct uclamp_se {
	unsigned int value;
	unsigned int user_defined;
};

struct sched_info {
	unsigned long pcount;
	unsigned long long run_delay;
	unsigned long long last_arrival;
	unsigned long long last_queued;
};

struct prev_cputime {
	u64 utime;
	u64 stime;
	raw_spinlock_t lock;
};

/* The window-assisted load tracker's per-task record; its issue fills it. */
struct walt_task_struct {
	u64 demand;
	u64 last_wake_ts;
	u64 last_sleep_ts;
	u64 last_enqueued_ts;
	void *grp;
	/* The affinity the task itself last asked for, within the possible CPUs; a CPU set
	 * gives it back when the set allows it again. */
	struct cpumask cpus_requested;
};

struct wake_q_node {
	struct wake_q_node *next;
};

struct uprobe_task;
struct blk_plug;
struct bio_list;
struct sched_class;
struct mm_struct;
struct cred;
struct pid;
struct signal_struct;
struct sighand_struct;
struct nsproxy;
struct css_set;
struct mem_cgroup;
struct fs_struct;
struct files_struct;
struct io_context;
struct request_queue;
struct nameidata;
struct completion;
struct kthread;

struct task_struct {
	struct thread_info thread_info;
	void *stack;
	unsigned long stack_canary;
	char comm[16];
	pid_t pid;
	unsigned int personality;
	/* Preemptible RCU: the read-side nesting and what the outermost unlock still has to do;
	 * at fixed offsets, for the inline read side of <ombri/rcupdate.h>. */
	int rcu_read_lock_nesting;
	union rcu_special rcu_read_unlock_special;
	struct thread_struct thread;
	volatile long state;
	unsigned int flags;
	int usage;
	unsigned int policy;
	int rt_priority;
	struct cpumask cpus_mask;
	struct callback_head *task_works;
	/* Objective and subjective credentials (see <ombri/cred.h>). */
	const struct cred *real_cred;
	const struct cred *cred;
	/* Flags set with atomic bit operations (PFA_*). */
	unsigned long atomic_flags;
	/* Timer slack for the task's sleeps, ns, and what PR_SET_TIMERSLACK 0 restores. */
	u64 timer_slack_ns;
	u64 default_timer_slack_ns;
	/* The load tracker's per-task boost (kind 0 to 3, its period and when it ends, ns of the
	 * scheduler clock) and the low-latency hint; set by the task's owner through proc. */
	int boost;
	u64 boost_period;
	u64 boost_expires;
	unsigned int low_latency : 1;

	/* Scheduling. */
	int on_rq;
	int on_cpu;
	int cpu;
	int wake_cpu;
	int recent_used_cpu;
	/* Whom the task woke last and how often that changed (halved every second): a task
	 * that keeps waking many others is not pulled to their CPUs. */
	unsigned int wakee_flips;
	unsigned long wakee_flip_decay_ts;
	struct task_struct *last_wakee;
	/* The task's pressure-stall state: TSK_IOWAIT, TSK_MEMSTALL, TSK_RUNNING. */
	unsigned int psi_flags;
	int prio;
	int static_prio;
	int normal_prio;
	const struct sched_class *sched_class;
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct sched_dl_entity dl;
	/* The top waiter that lends the task its priority, if any. */
	struct task_struct *pi_top_task;
	/* The utilisation floor and ceiling the task asked for; unset ones mean the defaults. */
	struct uclamp_se uclamp_req[2];
	/* The task's cpu control group; null stands for the root group. */
	struct task_group *sched_task_group;
	int nr_cpus_allowed;
	const struct cpumask *cpus_ptr;
	/* Guards the priority-inheritance data: pi_waiters (the top waiter of every rt-mutex
	 * the task holds, best first) and pi_blocked_on (its waiter on the rt-mutex it waits
	 * for, or null). */
	raw_spinlock_t pi_lock;
	struct rb_root_cached pi_waiters;
	struct llist_node wake_entry;
	struct wake_q_node wake_q;
	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;
	unsigned sched_remote_wakeup : 1;
	unsigned sched_psi_wake_requeue : 1;
	unsigned in_iowait : 1;
	/* Between the start of an exec and its end, either way. */
	unsigned in_execve : 1;
	/* Set when the task moves to another CPU, cleared by the switch that counts the move
	 * there; a word of its own, since it changes under the run queue's lock, not the task's. */
	unsigned : 0;
	unsigned sched_migrated : 1;
	unsigned long nvcsw;
	unsigned long nivcsw;
	struct sched_info sched_info;
	struct walt_task_struct wts;
	/* The memory nodes the task's CPU set allows, read locklessly by allocations under the
	 * sequence counter; the rotors of page and slab spreading (-1 until first used). */
	nodemask_t mems_allowed;
	seqcount_t mems_allowed_seq;
	int cpuset_mem_spread_rotor;
	int cpuset_slab_spread_rotor;
	struct mm_struct *mm;
	struct mm_struct *active_mm;
	/* The areas this task found last (see <ombri/vmacache.h>). */
	struct vmacache vmacache;
	struct rt_mutex_waiter *pi_blocked_on;
	struct blk_plug *plug;
	/* The two lists of bios held back by the outermost make-request call of this task. */
	struct bio_list *bio_list;
	/* The open journal handle of this task, or a journal-less file system's nesting count
	 * (below 4096). */
	void *journal_info;
	/* Direct compaction's claim on a block this task frees meanwhile (<ombri/compaction.h>). */
	struct capture_control *capture_control;
	int *set_child_tid;

	/* CPU time, ns. */
	u64 utime;
	u64 stime;
	u64 gtime;
	struct prev_cputime prev_cputime;
	/* CPU timers on this thread's clocks. */
	struct posix_cputimers posix_cputimers;

	/* Identity: the thread's pid record, its links on the records of each kind, and the
	 * group's shared state. */
	pid_t tgid;
	struct pid *thread_pid;
	struct hlist_node pid_links[4];
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	struct sigpending pending;
	/* Signals the task blocks; the mask sigtimedwait replaced; the mask to restore after a
	 * handler run from sigsuspend or pselect (TIF_RESTORE_SIGMASK). */
	sigset_t blocked;
	sigset_t real_blocked;
	sigset_t saved_sigmask;
	/* Job control: the stop signal and the JOBCTL_* bits (<ombri/sched/jobctl.h>). */
	unsigned long jobctl;
	/* The alternate signal stack. */
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	unsigned int sas_ss_flags;
	/* What restart_syscall does after an interrupted call. */
	struct restart_block restart_block;
	struct nsproxy *nsproxy;
	/* The task's control-group membership record and its link on that record's lists;
	 * frozen by the default hierarchy's freezer; never moved by user requests. */
	struct css_set *cgroups;
	struct list_head cg_list;
	unsigned int frozen : 1;
	unsigned int no_cgroup_migration : 1;
	/* Root, working directory and umask; the path walk in progress (walks nest). */
	struct fs_struct *fs;
	struct nameidata *nameidata;
	/* Open descriptors, shared by the threads that share them. */
	struct files_struct *files;
	/* I/O priority and the scheduler links of the block I/O it issues; shared under CLONE_IO. */
	struct io_context *io_context;
	/* Bytes read and written, and read and write calls made. */
	struct task_io_accounting {
		u64 rchar;
		u64 wchar;
		u64 syscr;
		u64 syscw;
		/* Bytes the task made the system read from storage. */
		u64 read_bytes;
	} ioac;
	/* Extended accounting: resident and virtual pages integrated over CPU time, and the
	 * CPU time at the last update. */
	u64 acct_rss_mem1;
	u64 acct_vm_mem1;
	u64 acct_timexpd;
	/* The hidden pipe that file-to-file copies run through, made at first use. */
	struct pipe_inode_info *splice_pipe;

	/* The process tree: the parent that made it and the one told of its end (a tracer),
	 * the children and the place among its siblings, its group and the group's threads. */
	struct task_struct *real_parent;
	struct task_struct *parent;
	struct list_head children;
	struct list_head sibling;
	struct task_struct *group_leader;
	struct list_head thread_group;
	struct list_head thread_node;
	struct list_head tasks;
	/* On its tracer's list of tracees; on a dying parent's list of children to release. */
	struct list_head ptrace_entry;
	/* Tracing: the PT_* flags and options, the tracees of this task as a tracer, the
	 * tracer's credentials at attach, the message of the last event reported and the
	 * siginfo of the stop in progress. */
	unsigned int ptrace;
	struct list_head ptraced;
	const struct cred *ptracer_cred;
	unsigned long ptrace_message;
	struct kernel_siginfo *last_siginfo;
	int exit_state;
	int exit_code;
	int exit_signal;
	int pdeath_signal;
	u64 parent_exec_id;
	u64 self_exec_id;
	int *clear_child_tid;
	/* Futexes: the registered robust lists (64-bit and 32-bit heads in user memory), the PI
	 * states the task owns with a spare one, and the exit clean-up's state and mutex, which
	 * PI lockers that find the task exiting wait on. */
	struct robust_list_head *robust_list;
	u32 compat_robust_list;
	struct list_head pi_state_list;
	struct futex_pi_state *pi_state_cache;
	struct mutex futex_exit_mutex;
	unsigned int futex_state;
	struct completion *vfork_done;
	/* The task lock: guards mm, nsproxy and vfork_done for readers such as get_task_mm. */
	spinlock_t alloc_lock;
	/* usage counts references to the record; rcu_users the two owners (the visible task
	 * until it is reaped, and the scheduler until its last switch), whose last drop frees
	 * it after a grace period; stack_refcount the users of the stack. */
	int rcu_users;
	int stack_refcount;
	struct rcu_head rcu;
	/* The kernel-thread record of a kernel thread. */
	struct kthread *kthread;
	u64 start_time;
	u64 real_start_time;
	unsigned long min_flt, maj_flt;

	/* Dirty throttling: pages dirtied since the last pause, pages allowed before the next
	 * check, and the time up to which the task has paid for its dirtying; the bytes it
	 * dirtied and the dirty bytes it cancelled (truncated before writeback). */
	int nr_dirtied;
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	u64 write_bytes;
	u64 cancelled_write_bytes;

	/* Tasks RCU: the voluntary switch count when a grace period began waiting on the task,
	 * whether it still waits, the SRCU index held while exiting, and the waiters' list. */
	unsigned long rcu_tasks_nvcsw;
	u8 rcu_tasks_holdout;
	u8 rcu_tasks_idx;
	int rcu_tasks_idle_cpu;
	struct list_head rcu_tasks_holdout_list;

	/* Preemptible RCU: the leaf a task preempted inside a reader is queued on (through
	 * rcu_node_entry); the nesting and the special word are near the top. */
	struct list_head rcu_node_entry;
	struct rcu_node *rcu_blocked_node;

	/* Slab pages freed while this task reclaims, when it does (reclaim's own record). */
	struct reclaim_state *reclaim_state;
	/* The out-of-memory reaper's queue link. */
	struct task_struct *oom_reaper_list;
	/* Memory cgroups: pages charged above a group's high boundary since the last return
	 * to user space; the group whose out-of-memory handling this fault waits for, with
	 * the failed request's mask and order; set while a user page fault runs. */
	unsigned int memcg_nr_pages_over_high;
	struct mem_cgroup *memcg_in_oom;
	gfp_t memcg_oom_gfp_mask;
	int memcg_oom_order;
	unsigned int in_user_fault : 1;
	/* Block-I/O control groups: the queue whose group holds this task back on its way to
	 * user space, and whether that wait counts as a memory stall. */
	struct request_queue *throttle_queue;
	bool use_memdelay;
	/* The security modules' shared task blob, or null when none needs one. */
	void *security;
	/* User-space probes: the task's stepping and return-probe state, made on first need. */
	struct uprobe_task *utask;
	/* Performance events: the task's contexts (hardware and software kinds), and the
	 * events it opened, for the prctl that switches them all. */
	struct perf_event_context *perf_event_ctxp[2];
	struct mutex perf_event_mutex;
	struct list_head perf_event_list;
	/* Audit: the system-call context (none when the task is not followed) and the login
	 * identity, unset (all ones) until a login sets it; inherited at fork. */
	struct audit_context *audit_context;
	kuid_t loginuid;
	unsigned int sessionid;
	/* System-call filtering: the mode and the newest filter of the chain. */
	struct seccomp seccomp;
};

#include <ombri/task_offsets.h>
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_ADDR_LIMIT, "asm offset");
static_assert(__builtin_offsetof(struct thread_info, ttbr0) == TI_TTBR0, "asm offset");
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == TI_PREEMPT, "asm offset");
static_assert(__builtin_offsetof(struct thread_info, shadow_call_stack) == TI_SCS_SP, "asm offset");
static_assert(__builtin_offsetof(struct task_struct, stack) == TSK_STACK, "asm offset");
static_assert(__builtin_offsetof(struct task_struct, thread_info) == 0, "current is its thread_info");
static_assert(__builtin_offsetof(struct task_struct, thread.cpu_context) == TSK_THREAD_CPU_CONTEXT, "asm offset");
static_assert(__builtin_offsetof(struct task_struct, rcu_read_lock_nesting) == TSK_RCU_READ_LOCK_NESTING, "rcu offset");
static_assert(__builtin_offsetof(struct task_struct, rcu_read_unlock_special) == TSK_RCU_READ_UNLOCK_SPECIAL, "rcu offset");
#ifdef __aarch64__
static_assert(__builtin_offsetof(struct task_struct, state) == TSK_STATE, "image check offset");
#endif

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57AC6E9D
/* Kernel tasks get stacks of this size. */
#define KERNEL_TASK_STACK_SIZE (16 * 1024)

__BEGIN_DECLS
extern struct task_struct init_task;
void set_task_stack_end_magic(struct task_struct *tsk);
__END_DECLS

/* The running task. */
#include <asm/current.h>
#define current get_current()

/* Task states. */
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED 0x0004
#define __TASK_TRACED 0x0008
#define TASK_PARKED 0x0040
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_NEW 0x0800
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

/* Task flags. */
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_MCE_PROCESS 0x00000080
#define PF_VCPU 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200
#define PF_SIGNALED 0x00000400
#define PF_MEMALLOC 0x00000800
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_NOFREEZE 0x00008000
#define PF_FROZEN 0x00010000
#define PF_KSWAPD 0x00020000
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_LESS_THROTTLE 0x00100000
#define PF_KTHREAD 0x00200000
#define PF_RANDOMIZE 0x00400000
#define PF_SWAPWRITE 0x00800000
#define PF_MEMSTALL 0x01000000
#define PF_UMH 0x02000000 /* a helper started from an in-memory program image */
#define PF_NO_SETAFFINITY 0x04000000
#define PF_MCE_EARLY 0x08000000
#define PF_MEMALLOC_NOCMA 0x10000000
#define PF_FREEZER_SKIP 0x40000000
#define PF_SUSPEND_TASK 0x80000000

/* Scheduling policies and priorities. */
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6
#define MAX_RT_PRIO 100
#define MAX_PRIO (MAX_RT_PRIO + 40)
#define DEFAULT_PRIO (MAX_RT_PRIO + 20)
#define MAX_NICE 19
#define MIN_NICE -20
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)
#define task_nice(p) PRIO_TO_NICE((p)->static_prio)

#include <uapi/ombri/sched.h>

/* Exit states. */
#define EXIT_DEAD 0x0010
#define EXIT_ZOMBIE 0x0020
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)

__BEGIN_DECLS
/* Sleep and switch, preemption points (see kernel/sched/core.cpp). */
void schedule(void);
void schedule_preempt_disabled(void);
void schedule_tail(struct task_struct *prev);
__noreturn void do_task_dead(void);
void yield(void);
int yield_to(struct task_struct *p, bool preempt);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
void io_schedule(void);
void preempt_schedule_irq(void);
int __cond_resched_lock(raw_spinlock_t *lock);
/* The preemption point of long loops: 1 when it gave the CPU up for a pending reschedule. */
int cond_resched(void);

/* Wake-ups. */
int wake_up_process(struct task_struct *p);
/* Waits until p is off every CPU and off its queue; with match_state, only while p stays in
 * that state. 0 if it left the state, else non-zero. */
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
int wake_up_state(struct task_struct *p, unsigned int state);
void wake_up_new_task(struct task_struct *p);
void wake_up_if_idle(int cpu);
void kick_process(struct task_struct *p);
int task_curr(const struct task_struct *p);
void scheduler_ipi(void);
bool cpus_share_cache(int this_cpu, int that_cpu);
/* Whether this CPU is running a real-time task, from the CPU-priority map. */
bool cpupri_check_rt(void);

/* Task set-up and placement. */
int sched_fork(unsigned long clone_flags, struct task_struct *p);
/* Before a new program is loaded: the scheduler may move the task to a better CPU. */
void sched_exec(void);
void set_task_cpu(struct task_struct *p, unsigned int cpu);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
/* Stores a task's allowed CPUs without choosing it a CPU (pi_lock held, and the run-queue
 * lock for a queued task). */
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
/* For the CPU-set controller: whether a set's CPUs may shrink to a trial set (its deadline
 * tasks still fit), and whether a task may join a set (0, -EINVAL, -EBUSY). */
int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
int task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed);
/* A fair task's nice value, -20 to 19; others keep it for when they become fair. */
void set_user_nice(struct task_struct *p, long nice);
/* Whether p may take nice: within its RLIMIT_NICE or with CAP_SYS_NICE. */
int can_nice(const struct task_struct *p, const int nice);
/* Lends p the priority of its top waiter w (none: back to its own); pi_lock held. */
void rt_mutex_setprio(struct task_struct *p, struct task_struct *w);
void init_idle(struct task_struct *idle, int cpu);
void sched_set_stop_task(int cpu, struct task_struct *stop);

/* Queries and dumps. */
char task_state_to_char(struct task_struct *p);
bool single_task_running(void);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(int cpu);
int idle_cpu(int cpu);
/* One line: name, state letter, pid, parent, flags; then the worker it is, if one. */
void sched_show_task(struct task_struct *p);
/* sched_show_task of every task whose state has a bit of the mask (0: all). */
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);
/* The idle task's loop: never returns. */
__noreturn void cpu_startup_entry(int state);
void cpu_idle_poll_ctrl(bool enable);
/* The architecture's wait for an interrupt: entered with interrupts masked, returns with
 * them enabled. */
void arch_cpu_idle(void);
bool is_idle_task(const struct task_struct *p);
struct task_struct *idle_task(int cpu);
void __put_task_struct(struct task_struct *t);
/* The task lock (alloc_lock). */
void task_lock(struct task_struct *p);
void task_unlock(struct task_struct *p);

/* Start-up, tick and statistics. */
void sched_init(void);
void sched_init_smp(void);
void scheduler_tick(void);
extern int scheduler_started;
u64 sched_clock_cpu(int cpu);
void sched_clock_init(void);
u64 local_clock(void);
u64 running_clock(void);
void force_schedstat_enabled(void);
/* CPU hotplug steps of the run queues. */
int sched_cpu_starting(unsigned int cpu);
int sched_boot_cpu_starting(void);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
void idle_task_exit(void);
unsigned long nr_running(void);
unsigned long long nr_context_switches(void);
__END_DECLS

/* Timed sleeps on the timer wheel (kernel/time/sleep_timeout.cpp). The caller of
 * schedule_timeout sets its sleep state first; the variants set it themselves. All return
 * the jiffies left, 0 when the time ran out, with the task running. */
#ifndef LONG_MAX
#define LONG_MAX ((long)(~0UL >> 1))
#endif
#define MAX_SCHEDULE_TIMEOUT LONG_MAX

__BEGIN_DECLS
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
/* schedule_timeout counted as waiting for I/O. */
long io_schedule_timeout(long timeout);
__END_DECLS

#define __set_current_state(s) (current->state = (s))
/* A full barrier after the store: the sleeper's next read of the condition must not be
 * satisfied before the waker can see the new state, or both miss each other. */
#define set_current_state(s) smp_store_mb(current->state, (s))

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	__atomic_add_fetch(&t->usage, 1, __ATOMIC_RELAXED);
	return t;
}
static inline void put_task_struct(struct task_struct *t)
{
	// Release for the uses before the drop; the last dropper acquires them all before it
	// frees the record.
	if (__atomic_sub_fetch(&t->usage, 1, __ATOMIC_RELEASE) == 0) {
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		__put_task_struct(t);
	}
}

static inline unsigned long *end_of_stack(const struct task_struct *tsk)
{
	return (unsigned long *)tsk->stack;
}

static inline unsigned int task_cpu(const struct task_struct *p)
{
	return (unsigned int)__atomic_load_n(&p->cpu, __ATOMIC_RELAXED);
}

/* Atomic task flags. */
#define PFA_NO_NEW_PRIVS 0
static inline bool task_no_new_privs(const struct task_struct *p)
{
	return __atomic_load_n(&p->atomic_flags, __ATOMIC_RELAXED) & (1UL << PFA_NO_NEW_PRIVS);
}
static inline void task_set_no_new_privs(struct task_struct *p)
{
	set_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags);
}

static inline bool task_is_running(const struct task_struct *p) { return p->state == TASK_RUNNING; }

/* Wake flags. */
#ifndef WAKE_SYNC
#define WAKE_SYNC 0x01
#endif

/* The scheduler's own text section: the functions that sleep live there, so that finding
 * where a task waits (wchan, stack traces) skips them. Never inlined, or the caller's code
 * would land in the section. */
#define __sched __attribute__((__section__("sched_text"), __noinline__))
__BEGIN_DECLS
/* Whether an address lies in the scheduler's or the locks' text sections. */
bool in_sched_functions(unsigned long addr);
__END_DECLS

/* Real-time policies. */
static inline int rt_task(struct task_struct *p) { return p->prio < MAX_RT_PRIO; }

#endif
