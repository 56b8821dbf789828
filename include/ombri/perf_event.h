/* Performance events as the breakpoint layer uses them: the event record with its
 * attributes, its hardware state and overflow handler, and the calls that create, enable,
 * disable and release one (served by kernel/events/core_placeholder.cpp for now). */
#ifndef OMBRI_PERF_EVENT_H
#define OMBRI_PERF_EVENT_H

#include <asm/hw_breakpoint.h>
#include <ombri/list.h>
#include <ombri/types.h>
#include <uapi/ombri/perf_event.h>

struct perf_event;
struct perf_sample_data {
	u64 addr;
};
struct pt_regs;
struct task_struct;

typedef void (*perf_overflow_handler_t)(struct perf_event *, struct perf_sample_data *, struct pt_regs *regs);

#define PERF_HES_STOPPED 0x01
#define PERF_EF_START 0x01

enum perf_event_state {
	PERF_EVENT_STATE_DEAD = -4,
	PERF_EVENT_STATE_OFF = -1,
	PERF_EVENT_STATE_INACTIVE = 0,
	PERF_EVENT_STATE_ACTIVE = 1,
};

struct hw_perf_event {
	struct arch_hw_breakpoint info;
	/* On the breakpoint layer's list of task-bound breakpoints. */
	struct list_head bp_list;
	struct task_struct *target;
	int state;
	u64 sample_period;
	u64 last_period;
};

struct pmu {
	const char *name;
	int type;
	int (*event_init)(struct perf_event *event);
	int (*add)(struct perf_event *event, int flags);
	void (*del)(struct perf_event *event, int flags);
	void (*start)(struct perf_event *event, int flags);
	void (*stop)(struct perf_event *event, int flags);
	void (*read)(struct perf_event *event);
};

struct perf_event {
	struct perf_event_attr attr;
	struct hw_perf_event hw;
	/* The CPU it counts on, -1 for any. */
	int cpu;
	struct pmu *pmu;
	int state;
	/* The CPU whose registers hold it now, -1 when none. */
	int oncpu;
	perf_overflow_handler_t overflow_handler;
	void *overflow_handler_context;
	void (*destroy)(struct perf_event *event);
	/* Hits the default overflow handler recorded (no sample buffer exists yet). */
	u64 count;
	/* On the list of all events. */
	struct list_head event_entry;
};

__BEGIN_DECLS
/* kernel.perf_event_paranoid: how much unprivileged users may observe. */
extern int sysctl_perf_event_paranoid;
struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu, struct task_struct *task,
						    perf_overflow_handler_t callback, void *context);
int perf_event_release_kernel(struct perf_event *event);
void perf_event_enable(struct perf_event *event);
void perf_event_disable(struct perf_event *event);
void perf_event_disable_local(struct perf_event *event);
/* Hands a hit to the event's overflow handler. */
int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_bp_event(struct perf_event *bp, void *regs);
void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *next);
int perf_pmu_register(struct pmu *pmu, const char *name, int type);
void perf_overflow_default(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
/* The perf event file a descriptor names, with a reference; -EBADF or -EINVAL otherwise. */
struct file *perf_event_get(unsigned int fd);
__END_DECLS

static inline bool is_default_overflow_handler(struct perf_event *event)
{
	return event->overflow_handler == perf_overflow_default;
}

static inline struct arch_hw_breakpoint *counter_arch_bp(struct perf_event *bp)
{
	return &bp->hw.info;
}

#endif
