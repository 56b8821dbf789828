/* Hardware breakpoints and watchpoints as breakpoint events: the slot accounting that
 * guarantees each one a register wherever it may run, and the registration calls of
 * ptrace, debuggers and kernel code. */
#ifndef OMBRI_HW_BREAKPOINT_H
#define OMBRI_HW_BREAKPOINT_H

#include <ombri/perf_event.h>

/* Builds the attributes from which breakpoint events are made and declares the slot and
   registration calls that take them. A caller starts with one of the two init helpers, then fills
   in address, length and type, and hands the record to a register function. The three accessors
   read those values back from the event's own attr. */
enum bp_type_idx {
	TYPE_INST = 0,
	TYPE_DATA = 1,
	TYPE_MAX
};

/* Wipes the whole record, so anything the caller stored earlier is lost; bp_addr, bp_len and
   bp_type have to be set afterwards. */
static inline void hw_breakpoint_init(struct perf_event_attr *attr)
{
	*attr = {};
	attr->type = PERF_TYPE_BREAKPOINT;
	attr->size = sizeof(*attr);
	attr->pinned = 1;
	/* A period of one makes every hit count as an overflow. */
	attr->sample_period = 1;
}

static inline void ptrace_breakpoint_init(struct perf_event_attr *attr)
{
	/* Has to run first: it clears the record and would erase exclude_kernel if that were set
	   before it. */
	hw_breakpoint_init(attr);
	attr->exclude_kernel = 1;
}

static inline u64 hw_breakpoint_addr(struct perf_event *bp) { return bp->attr.bp_addr; }
static inline int hw_breakpoint_type(struct perf_event *bp) { return (int)bp->attr.bp_type; }
static inline u64 hw_breakpoint_len(struct perf_event *bp) { return bp->attr.bp_len; }

__BEGIN_DECLS
int reserve_bp_slot(struct perf_event *bp);
void release_bp_slot(struct perf_event *bp);
int dbg_reserve_bp_slot(struct perf_event *bp);
int dbg_release_bp_slot(struct perf_event *bp);
int register_perf_hw_breakpoint(struct perf_event *bp);
struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
					       void *context, struct task_struct *tsk);
int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr);
int modify_user_hw_breakpoint_check(struct perf_event *bp, struct perf_event_attr *attr, bool check);
struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
						void *context);
void unregister_hw_breakpoint(struct perf_event *bp);
void unregister_wide_hw_breakpoint(struct perf_event **cpu_events);
int init_hw_breakpoint(void);
extern struct pmu hw_breakpoint_pmu;
__END_DECLS

#endif
