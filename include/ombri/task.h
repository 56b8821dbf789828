/* Process creation and exit: the requests fork, clone and kernel threads make, the task
 * counts, the process tree's lock, and ending and reaping tasks. */
#ifndef OMBRI_TASK_H
#define OMBRI_TASK_H

#include <ombri/sched.h>
#include <ombri/percpu.h>
#include <ombri/spinlock.h>
#include <uapi/ombri/sched.h>
#include <uapi/ombri/clone_args.h>

/* The internal request every fork path fills. */
struct kernel_clone_args {
	u64 flags;
	int *pidfd;
	int *child_tid;
	int *parent_tid;
	int exit_signal;
	unsigned long stack;
	unsigned long stack_size;
	unsigned long tls;
};

struct pid;
struct rusage;

/* What waitid reports of a child: its pid, owner, the value and the cause (CLD_*). */
struct waitid_info {
	pid_t pid;
	u32 uid;
	int status;
	int cause;
};

#define FUTEX_TID_MASK 0x3fffffff
/* Stack size of every task, and its accounting. */
#define THREAD_STACK_SIZE (16 * 1024)

__BEGIN_DECLS
/* Guards the process tree, parent links and pid attachment (writers with interrupts off). */
extern rwlock_t tasklist_lock;
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
DECLARE_PER_CPU(unsigned long, process_counts);
/* The processes alive, summed over every CPU's count without a lock: a snapshot that may be
 * off for a moment while processes are made or reaped elsewhere. */
extern "C" int nr_processes(void);

void fork_init(void);
void proc_caches_init(void);
/* Derives max_threads from the memory installed: one stack per thread may use at most an
 * eighth of it. */
void set_max_threads(unsigned long nr_pages);
/* The boot task's process and pending-signal limits, and the initial user namespace's
 * limits, from max_threads: half of it each. */
void fork_set_limits(void);

long _do_fork(struct kernel_clone_args *kargs);
/* Builds a complete child that is not yet running, or an error pointer. */
struct task_struct *fork_copy_task(struct pid *pid, int trace, int node, struct kernel_clone_args *args);
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *fork_idle(int cpu);
/* Boot: an idle task for every possible CPU that has none (kernel/smpboot.cpp). */
void idle_threads_init(void);
/* The idle task made for a CPU, or -ENOMEM. */
struct task_struct *idle_thread_get(unsigned int cpu);
bool legacy_clone_args_valid(const struct kernel_clone_args *kargs);
int clone3_copy_args(struct kernel_clone_args *kargs, struct clone_args *uargs, size_t usize);
bool clone3_check_args(struct kernel_clone_args *kargs);
long ksys_unshare(unsigned long unshare_flags);
/* A private copy of a shared descriptor table for the current task; the displaced table
 * (with its reference) comes back in *displaced, or null when the table was not shared. */
int unshare_files(struct files_struct **displaced);
void free_task(struct task_struct *tsk);
void put_task_stack(struct task_struct *tsk);
void *try_get_task_stack(struct task_struct *tsk);
/* Drops one of the two owner references; the last frees the task after a grace period. */
void put_task_struct_rcu_user(struct task_struct *task);
void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm);
/* Completes a vfork parent's wait, under the child's task lock. */
void fork_complete_vfork(struct task_struct *tsk);
/* Objects in use, for leak checks. */
long task_struct_count(void);
long signal_struct_count(void);
long sighand_struct_count(void);
long pid_count(void);

__noreturn void do_exit(long code);
__noreturn void do_group_exit(int exit_code);
__noreturn void complete_and_exit(struct completion *comp, long code);
__noreturn void make_task_dead(int signr);
void release_task(struct task_struct *p);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);
long waitid_common(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru);
extern unsigned int oops_limit;
struct ctl_table;
/* kernel."threads-max", kernel."oops_limit", kernel."pid_max" and the "user" directory's
 * limits, for the sysctl tree once it exists. */
struct fs_struct;
/* The boot task's root and working directory, set when the first name space is built. */
extern struct fs_struct init_fs;
struct files_struct;
/* The boot task's descriptor table, which kernel threads share. */
extern struct files_struct init_files;
extern struct css_set init_css_set;
extern struct ctl_table fork_sysctl_table[];
extern struct ctl_table kern_exit_table[];
extern struct ctl_table pid_sysctl_table[];
extern struct ctl_table user_table[];
int sysctl_max_threads(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern atomic_t oops_count;
/* One live thread, and no other process sharing the memory map. */
bool current_is_single_threaded(void);
__END_DECLS

/* The boot task's place in the process tree, for its static record (tsk is its name):
 * its own parent and group leader, alone in its group and on the task list. */
#define INIT_TASK_TREE(tsk) \
	.tgid = 0, .thread_pid = &init_struct_pid, .pid_links = {}, .signal = &init_signals, \
	.sighand = &init_sighand, .pending = {.list = LIST_HEAD_INIT((tsk).pending.list), .signal = {}}, .restart_block = {.fn = do_no_restart_syscall}, .nsproxy = &init_nsproxy, .cgroups = &init_css_set, .cg_list = LIST_HEAD_INIT((tsk).cg_list), .fs = &init_fs, .nameidata = nullptr, .files = &init_files, .ioac = {}, .real_parent = &(tsk), \
	.parent = &(tsk), .children = LIST_HEAD_INIT((tsk).children), .sibling = LIST_HEAD_INIT((tsk).sibling), \
	.group_leader = &(tsk), .thread_group = LIST_HEAD_INIT((tsk).thread_group), \
	.thread_node = LIST_HEAD_INIT(init_signals.thread_head), .tasks = LIST_HEAD_INIT((tsk).tasks), \
	.ptrace_entry = LIST_HEAD_INIT((tsk).ptrace_entry), .ptrace = 0, .ptraced = LIST_HEAD_INIT((tsk).ptraced), \
	.ptracer_cred = nullptr, .ptrace_message = 0, .last_siginfo = nullptr, .exit_state = 0, .exit_code = 0, .exit_signal = 0, \
	.pdeath_signal = 0, .parent_exec_id = 0, .self_exec_id = 0, .clear_child_tid = nullptr, \
	.vfork_done = nullptr, .alloc_lock = __SPIN_LOCK_UNLOCKED((tsk).alloc_lock), .rcu_users = 2, \
	.stack_refcount = 1

/* The group's leader; every thread of it is a task with the same tgid. */
static inline bool thread_group_leader(const struct task_struct *p) { return p->exit_signal >= 0; }
static inline bool thread_group_empty(struct task_struct *p) { return list_empty(&p->thread_group); }
static inline struct task_struct *next_thread(const struct task_struct *p)
{
	return list_entry(p->thread_group.next, struct task_struct, thread_group);
}
static inline bool has_group_leader_pid(struct task_struct *p) { return p->pid == p->tgid; }
static inline bool same_thread_group(struct task_struct *p1, struct task_struct *p2) { return p1->signal == p2->signal; }

#define while_each_thread(g, t) while ((t = next_thread(t)) != g)

/* Walks the links, so that the list's head (in the group record) is never taken for a task. */
#define for_each_thread(p, t) \
	for (struct list_head *__head = &(p)->signal->thread_head, *__n = __head->next; \
	     __n != __head && ((t) = list_entry(__n, struct task_struct, thread_node), true); __n = __n->next)

#endif
