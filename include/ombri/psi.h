/* Pressure stall information: how much of the time runnable work waited for the CPU, for
 * memory or for I/O, as "some" (some task stalled) and "full" (every non-idle task stalled)
 * averages and totals, and triggers that wake a poller when a window's stall time passes a
 * threshold (kernel/sched/psi.cpp). The system-wide group only. */
#ifndef OMBRI_PSI_H
#define OMBRI_PSI_H

#include <ombri/jump_label.h>
#include <ombri/kthread.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/seqlock.h>
#include <ombri/smp.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

enum psi_task_count { NR_IOWAIT = 0, NR_MEMSTALL = 1, NR_RUNNING = 2, NR_PSI_TASK_COUNTS = 3 };
#define TSK_IOWAIT (1 << NR_IOWAIT)
#define TSK_MEMSTALL (1 << NR_MEMSTALL)
#define TSK_RUNNING (1 << NR_RUNNING)

enum psi_res { PSI_IO = 0, PSI_MEM = 1, PSI_CPU = 2, NR_PSI_RESOURCES = 3 };
enum psi_states {
	PSI_IO_SOME = 0,
	PSI_IO_FULL = 1,
	PSI_MEM_SOME = 2,
	PSI_MEM_FULL = 3,
	PSI_CPU_SOME = 4,
	PSI_NONIDLE = 5,
	NR_PSI_STATES = 6,
};
enum psi_aggregators { PSI_AVGS = 0, PSI_POLL = 1, NR_PSI_AGGREGATORS = 2 };

struct psi_group_cpu {
	seqcount_t seq;
	unsigned int tasks[NR_PSI_TASK_COUNTS];
	u32 state_mask;
	u32 times[NR_PSI_STATES];
	u64 state_start;
	u32 times_prev[NR_PSI_AGGREGATORS][NR_PSI_STATES] __attribute__((aligned(64)));
} __attribute__((aligned(64)));

struct psi_window {
	u64 size;
	u64 start_time;
	u64 start_value;
	u64 prev_growth;
};

struct psi_group;
struct psi_trigger {
	enum psi_states state;
	u64 threshold;
	struct list_head node;
	struct psi_group *group;
	struct wait_queue_head event_wait;
	int event;
	struct psi_window win;
	u64 last_event_time;
};

struct psi_group {
	struct mutex avgs_lock;
	struct psi_group_cpu *pcpu;
	u64 avg_total[NR_PSI_STATES - 1];
	u64 avg_last_update;
	u64 avg_next_update;
	struct delayed_work avgs_work;
	u64 total[NR_PSI_AGGREGATORS][NR_PSI_STATES - 1];
	unsigned long avg[NR_PSI_STATES - 1][3];
	int poll_scheduled;
	struct kthread_worker *poll_kworker;
	struct kthread_delayed_work poll_work;
	struct mutex trigger_lock;
	struct list_head triggers;
	u32 nr_triggers[NR_PSI_STATES - 1];
	u32 poll_states;
	u64 poll_min_period;
	u64 polling_total[NR_PSI_STATES - 1];
	u64 polling_next_update;
	u64 polling_until;
};

struct seq_file;
struct file;
struct poll_table_struct;

__BEGIN_DECLS
extern struct psi_group psi_system;
extern struct static_key_false psi_disabled;
extern bool psi_enable;

void psi_init(void);
int setup_psi(char *str);
int psi_proc_init(void);
void psi_task_change(struct task_struct *task, int clear, int set);
/* The tick of a CPU whose current task is in a memory stall. */
void psi_memstall_tick(struct task_struct *task, int cpu);
void psi_memstall_enter(unsigned long *flags);
void psi_memstall_leave(unsigned long *flags);
int psi_show(struct seq_file *m, struct psi_group *group, enum psi_res res);
struct psi_trigger *psi_trigger_create(struct psi_group *group, char *buf, size_t nbytes, enum psi_res res);
void psi_trigger_destroy(struct psi_trigger *t);
unsigned int psi_trigger_poll(struct psi_trigger **trigger_ptr, struct file *file, struct poll_table_struct *wait);
/* Runs the averaging work now, as its timer would (tests). */
void psi_avgs_work_run(struct psi_group *group);
/* Runs the trigger poll work now, as "psimon" would (tests). */
void psi_poll_work_run(struct psi_group *group);
__END_DECLS

#endif
