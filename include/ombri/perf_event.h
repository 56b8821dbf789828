/* Performance events: an event counts or samples one thing while its context is live (one
 * task, or one CPU for one PMU); PMU drivers register the counting hardware; user space
 * reaches events through perf_event_open's "[perf_event]" files and kernel code through
 * kernel counters. The core is kernel/events/core.cpp, the mapped record buffer
 * kernel/events/ring_buffer.cpp, sampled call chains kernel/events/callchain.cpp. */
#ifndef OMBRI_PERF_EVENT_H
#define OMBRI_PERF_EVENT_H

#include <asm/hw_breakpoint.h>
#include <ombri/atomic.h>
#include <ombri/hrtimer_types.h>
#include <ombri/irq_work.h>
#include <ombri/jump_label.h>
#include <ombri/list.h>
#include <ombri/local.h>
#include <ombri/mutex_types.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock_types.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <uapi/ombri/bpf_perf_event.h>
#include <uapi/ombri/perf_event.h>

struct perf_event;
struct perf_event_context;
struct perf_buffer;
struct pt_regs;
struct task_struct;
struct mm_struct;
struct vm_area_struct;
struct file;
struct fasync_struct;
struct pid_namespace;
struct module;
struct device;
struct attribute_group;
struct bpf_prog;

struct perf_raw_record {
	u32 size;
	const void *data;
};

struct perf_callchain_entry {
	u64 nr;
	u64 ip[];
};

struct perf_callchain_entry_ctx {
	struct perf_callchain_entry *entry;
	u32 max_stack;
	u32 nr;
	short contexts;
	bool contexts_maxed;
};

struct perf_regs {
	u64 abi;
	struct pt_regs *regs;
};

/* One taken branch as a PMU's branch recorder saw it: source, target and the recorder's
 * flag word, written to samples as they are. */
struct perf_branch_entry {
	u64 from;
	u64 to;
	u64 flags;
};
static_assert(sizeof(struct perf_branch_entry) == 24, "a sample's branch entries are 24 bytes");

/* The branches a PMU recorded for one sample, newest first. */
struct perf_branch_stack {
	u64 nr;
	struct perf_branch_entry entries[];
};

/* What one sample carries, filled by the PMU's interrupt and by sample preparation. */
struct perf_sample_data {
	u64 addr;
	struct perf_raw_record *raw;
	u64 period;
	u64 type;
	u64 ip;
	struct {
		u32 pid;
		u32 tid;
	} tid_entry;
	u64 time;
	u64 id;
	u64 stream_id;
	struct {
		u32 cpu;
		u32 reserved;
	} cpu_entry;
	struct perf_callchain_entry *callchain;
	struct perf_regs regs_user;
	u64 stack_user_size;
	/* Filled by the PMU when it has them; zero otherwise. */
	struct perf_branch_stack *br_stack;
	u64 weight;
	u64 data_src;
	u64 txn;
	struct perf_regs regs_intr;
	u64 phys_addr;
};

static inline void perf_sample_data_init(struct perf_sample_data *data, u64 addr, u64 period)
{
	*data = {};
	data->addr = addr;
	data->period = period;
}

/* What a perf-event BPF program's context points to in the kernel: the interrupted
 * registers, the sample, and the event. */
struct bpf_perf_event_data_kern {
	bpf_user_pt_regs_t *regs;
	struct perf_sample_data *data;
	struct perf_event *event;
};

typedef void (*perf_overflow_handler_t)(struct perf_event *, struct perf_sample_data *, struct pt_regs *regs);

/* hw.state */
#define PERF_HES_STOPPED 0x01
#define PERF_HES_UPTODATE 0x02
#define PERF_HES_ARCH 0x04

/* Flags of add, del, start and stop. */
#define PERF_EF_START 0x01
#define PERF_EF_RELOAD 0x02
#define PERF_EF_UPDATE 0x04

#define PERF_PMU_TXN_ADD 0x1
#define PERF_PMU_TXN_READ 0x2

#define PERF_PMU_CAP_NO_INTERRUPT 0x01
#define PERF_PMU_CAP_NO_NMI 0x02
#define PERF_PMU_CAP_AUX_NO_SG 0x04
#define PERF_PMU_CAP_EXTENDED_REGS 0x08
#define PERF_PMU_CAP_EXCLUSIVE 0x10
#define PERF_PMU_CAP_ITRACE 0x20
#define PERF_PMU_CAP_HETEROGENEOUS_CPUS 0x40
#define PERF_PMU_CAP_NO_EXCLUDE 0x80
#define PERF_PMU_CAP_AUX_OUTPUT 0x100

#define PERF_EV_CAP_SOFTWARE (1 << 0)
#define PERF_EV_CAP_READ_ACTIVE_PKG (1 << 1)

#define PERF_ATTACH_CONTEXT 0x01
#define PERF_ATTACH_GROUP 0x02
#define PERF_ATTACH_TASK 0x04
#define PERF_ATTACH_TASK_DATA 0x08
#define PERF_ATTACH_ITRACE 0x10

#define PERF_SECURITY_OPEN 0
#define PERF_SECURITY_CPU 1
#define PERF_SECURITY_KERNEL 2
#define PERF_SECURITY_TRACEPOINT 3

/* A kernel-created event's owner: no task owns it. */
#define TASK_TOMBSTONE ((struct task_struct *)-1L)

enum perf_event_state {
	PERF_EVENT_STATE_DEAD = -4,
	PERF_EVENT_STATE_EXIT = -3,
	PERF_EVENT_STATE_ERROR = -2,
	PERF_EVENT_STATE_OFF = -1,
	PERF_EVENT_STATE_INACTIVE = 0,
	PERF_EVENT_STATE_ACTIVE = 1,
};

enum perf_event_task_context {
	perf_invalid_context = -1,
	perf_hw_context = 0,
	perf_sw_context,
	perf_nr_task_contexts,
};

struct hw_perf_event {
	union {
		struct {
			u64 config;
			u64 last_tag;
			unsigned long config_base;
			unsigned long event_base;
			int event_base_rdpmc;
			int idx;
			int last_cpu;
			int flags;
		};
		struct {
			struct hrtimer hrtimer;
		};
		struct {
			struct list_head tp_list;
		};
		/* The breakpoint layer's block. */
		struct {
			struct arch_hw_breakpoint info;
			/* On the breakpoint layer's list of task-bound breakpoints. */
			struct list_head bp_list;
		};
	};
	struct task_struct *target;
	void *addr_filters;
	unsigned long addr_filters_gen;
	int state;
	local64_t prev_count;
	u64 sample_period;
	u64 last_period;
	local64_t period_left;
	u64 interrupts_seq;
	u64 interrupts;
	u64 freq_time_stamp;
	u64 freq_count_stamp;
};

struct pmu {
	struct list_head entry;
	struct module *module;
	struct device *dev;
	const struct attribute_group **attr_groups;
	const struct attribute_group **attr_update;
	const char *name;
	int type;
	int capabilities;
	int *pmu_disable_count;
	struct perf_cpu_context *pmu_cpu_context;
	atomic_t exclusive_cnt;
	int task_ctx_nr;
	int hrtimer_interval_ms;
	unsigned int nr_addr_filters;

	void (*pmu_enable)(struct pmu *pmu);
	void (*pmu_disable)(struct pmu *pmu);
	int (*event_init)(struct perf_event *event);
	void (*event_mapped)(struct perf_event *event, struct mm_struct *mm);
	void (*event_unmapped)(struct perf_event *event, struct mm_struct *mm);
	int (*add)(struct perf_event *event, int flags);
	void (*del)(struct perf_event *event, int flags);
	void (*start)(struct perf_event *event, int flags);
	void (*stop)(struct perf_event *event, int flags);
	void (*read)(struct perf_event *event);
	void (*start_txn)(struct pmu *pmu, unsigned int txn_flags);
	int (*commit_txn)(struct pmu *pmu);
	void (*cancel_txn)(struct pmu *pmu);
	int (*event_idx)(struct perf_event *event);
	void (*sched_task)(struct perf_event_context *ctx, bool sched_in);
	size_t task_ctx_size;
	void *(*setup_aux)(struct perf_event *event, void **pages, int nr_pages, bool overwrite);
	void (*free_aux)(void *aux);
	int (*addr_filters_validate)(struct list_head *filters);
	void (*addr_filters_sync)(struct perf_event *event);
	int (*aux_output_match)(struct perf_event *event);
	int (*filter_match)(struct perf_event *event);
	int (*check_period)(struct perf_event *event, u64 value);
};

enum perf_addr_filter_action_t {
	PERF_ADDR_FILTER_ACTION_STOP = 0,
	PERF_ADDR_FILTER_ACTION_START,
	PERF_ADDR_FILTER_ACTION_FILTER,
};

struct inode;
/* One address filter: an action over a kernel range or a range of a file's offsets. */
struct perf_addr_filter {
	struct list_head entry;
	struct inode *inode;
	unsigned long offset;
	unsigned long size;
	enum perf_addr_filter_action_t action;
};

struct perf_addr_filters_head {
	struct list_head list;
	raw_spinlock_t lock;
	unsigned int nr_file_filters;
};

struct perf_addr_filter_range {
	unsigned long start;
	unsigned long size;
};

/* The leaders of one class of a context, in scheduling order. */
struct perf_event_groups {
	struct list_head list;
	u64 index;
};

struct perf_event {
	struct list_head event_entry;
	struct list_head sibling_list;
	struct list_head active_list;
	struct list_head group_node;
	u64 group_index;
	struct list_head migrate_entry;
	struct list_head hlist_entry;
	struct list_head active_entry;
	int nr_siblings;
	int event_caps;
	int group_caps;
	struct perf_event *group_leader;
	struct pmu *pmu;
	void *pmu_private;
	int state;
	unsigned int attach_state;
	local64_t count;
	atomic64_t child_count;
	u64 total_time_enabled;
	u64 total_time_running;
	u64 tstamp;
	u64 shadow_ctx_time;
	struct perf_event_attr attr;
	u16 header_size;
	u16 id_header_size;
	u16 read_size;
	struct hw_perf_event hw;
	struct perf_event_context *ctx;
	atomic_long_t refcount;
	atomic64_t child_total_time_enabled;
	atomic64_t child_total_time_running;
	struct mutex child_mutex;
	struct list_head child_list;
	struct perf_event *parent;
	int oncpu;
	int cpu;
	struct list_head owner_entry;
	struct task_struct *owner;
	struct mutex mmap_mutex;
	atomic_t mmap_count;
	struct perf_buffer *rb;
	struct list_head rb_entry;
	unsigned long rcu_batches;
	int rcu_pending;
	wait_queue_head_t waitq;
	struct fasync_struct *fasync;
	int pending_wakeup;
	int pending_kill;
	int pending_disable;
	struct irq_work pending;
	atomic_t event_limit;
	struct perf_addr_filters_head addr_filters;
	struct perf_addr_filter_range *addr_filter_ranges;
	unsigned long addr_filters_gen;
	struct perf_event *aux_event;
	void (*destroy)(struct perf_event *event);
	struct rcu_head rcu_head;
	struct pid_namespace *ns;
	u64 id;
	u64 (*clock)(void);
	perf_overflow_handler_t overflow_handler;
	void *overflow_handler_context;
	perf_overflow_handler_t orig_overflow_handler;
	struct bpf_prog *prog;
	void *tp_event;
	void *filter;
	void *security;
	struct list_head sb_list;
	bool shared;
};

struct perf_event_context {
	struct pmu *pmu;
	raw_spinlock_t lock;
	struct mutex mutex;
	struct list_head active_ctx_list;
	struct perf_event_groups pinned_groups;
	struct perf_event_groups flexible_groups;
	struct list_head event_list;
	struct list_head pinned_active;
	struct list_head flexible_active;
	int nr_events;
	int nr_active;
	int is_active;
	int nr_stat;
	int nr_freq;
	int rotate_disable;
	int rotate_necessary;
	atomic_t refcount;
	struct task_struct *task;
	u64 time;
	u64 timestamp;
	struct perf_event_context *parent_ctx;
	u64 parent_gen;
	u64 generation;
	int pin_count;
	void *task_ctx_data;
	struct rcu_head rcu_head;
};

struct perf_cpu_context {
	struct perf_event_context ctx;
	struct perf_event_context *task_ctx;
	int active_oncpu;
	int exclusive;
	raw_spinlock_t hrtimer_lock;
	struct hrtimer hrtimer;
	u64 hrtimer_interval;
	unsigned int hrtimer_active;
	struct list_head sched_cb_entry;
	int sched_cb_usage;
	int online;
	/* The kind of transaction running on this CPU (default transactions). */
	unsigned int txn_flags;
	int cpu;
};

/* One record, or one AUX transaction, being written. */
struct perf_output_handle {
	struct perf_event *event;
	struct perf_buffer *rb;
	unsigned long wakeup;
	unsigned long size;
	u64 aux_flags;
	union {
		void *addr;
		unsigned long head;
	};
	int page;
};

struct perf_guest_info_callbacks {
	int (*is_in_guest)(void);
	int (*is_user_mode)(void);
	unsigned long (*get_guest_ip)(void);
	void (*handle_intel_pt_intr)(void);
};

__BEGIN_DECLS
/* kernel.perf_event_paranoid: how much unprivileged users may observe. */
extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_mlock;
extern int sysctl_perf_event_sample_rate;
extern int sysctl_perf_cpu_time_max_percent;
extern int sysctl_perf_event_max_stack;
extern int sysctl_perf_event_max_contexts_per_stack;
extern struct perf_guest_info_callbacks *perf_guest_cbs;

int perf_event_init(void);
int perf_pmu_register(struct pmu *pmu, const char *name, int type);
void perf_pmu_unregister(struct pmu *pmu);
void perf_pmu_disable(struct pmu *pmu);
void perf_pmu_enable(struct pmu *pmu);
void perf_pmu_resched(struct pmu *pmu);
void perf_sched_cb_inc(struct pmu *pmu);
void perf_sched_cb_dec(struct pmu *pmu);
void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu);
int perf_event_init_cpu(unsigned int cpu);
int perf_event_exit_cpu(unsigned int cpu);

struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu, struct task_struct *task,
						    perf_overflow_handler_t callback, void *context);
int perf_event_release_kernel(struct perf_event *event);
void perf_event_enable(struct perf_event *event);
void perf_event_disable(struct perf_event *event);
void perf_event_disable_local(struct perf_event *event);
void perf_event_disable_inatomic(struct perf_event *event);
int perf_event_refresh(struct perf_event *event, int refresh);
u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running);
int perf_event_read_local(struct perf_event *event, u64 *value, u64 *enabled, u64 *running);
void perf_event_update_userpage(struct perf_event *event);
void perf_event_addr_filters_sync(struct perf_event *event);
struct file *perf_event_get(unsigned int fd);
struct perf_event *perf_get_event(struct file *file);
const struct perf_event_attr *perf_event_attrs(struct perf_event *event);
/* Whether the caller may see trace records through perf: privilege while the paranoia
 * setting is above -1, then the security layer. */
int perf_allow_tracepoint(struct perf_event_attr *attr);
int perf_event_task_disable(void);
int perf_event_task_enable(void);

/* Hands an overflow to the event: 1 when the PMU must stop it (throttled, limit reached). */
int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_event_account_interrupt(struct perf_event *event);
void perf_event_output_forward(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_event_output_backward(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
int perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data, struct perf_event *event,
			 struct pt_regs *regs);
void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
			struct perf_sample_data *data, struct perf_event *event);
void perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
				struct perf_event *event);
void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
				  struct perf_sample_data *sample);
void perf_sample_event_took(u64 sample_len_ns);
void perf_log_lost_samples(struct perf_event *event, u64 lost);
void perf_event_itrace_started(struct perf_event *event);
void perf_event_aux_event(struct perf_event *event, unsigned long head, unsigned long size, u64 flags);
int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);
int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);

/* Side-band emitters. */
void perf_event_mmap(struct vm_area_struct *vma);
void perf_event_comm(struct task_struct *task, bool exec);
void perf_event_fork(struct task_struct *task);
void perf_event_namespaces(struct task_struct *task);
void perf_event_exec(void);
void perf_event_ksymbol(u16 ksym_type, u64 addr, u32 len, bool unregister, const char *sym);

/* Task life. */
int perf_event_init_task(struct task_struct *child);
void perf_event_exit_task(struct task_struct *child);
void perf_event_free_task(struct task_struct *task);
void perf_event_delayed_put(struct task_struct *task);
void __perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
void perf_event_task_tick(void);

/* Breakpoint hits and the recursion guard they pass. */
void perf_bp_event(struct perf_event *bp, void *regs);

/* Software events: one key per id, on while an event of that id exists. */
extern struct static_key perf_swevent_enabled[PERF_COUNT_SW_MAX];
void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr);
void ___perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr);
int perf_swevent_register_pmus(void);
void perf_swevent_cpu_up(unsigned int cpu);
bool perf_swevent_cpu_has_hlist(unsigned int cpu);
int perf_swevent_get_recursion_context(void);
void perf_swevent_put_recursion_context(int rctx);
u64 perf_swevent_set_period(struct perf_event *event);

/* The record buffer. */
int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size);
int perf_output_begin_forward(struct perf_output_handle *handle, struct perf_event *event, unsigned int size);
int perf_output_begin_backward(struct perf_output_handle *handle, struct perf_event *event, unsigned int size);
unsigned int perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len);
unsigned int perf_output_skip(struct perf_output_handle *handle, unsigned int len);
void perf_output_end(struct perf_output_handle *handle);
void *perf_aux_output_begin(struct perf_output_handle *handle, struct perf_event *event);
void perf_aux_output_end(struct perf_output_handle *handle, unsigned long size);
int perf_aux_output_skip(struct perf_output_handle *handle, unsigned long size);
void perf_aux_output_flag(struct perf_output_handle *handle, u64 flags);
void *perf_get_aux(struct perf_output_handle *handle);

/* Call chains. */
int get_callchain_buffers(int event_max_stack);
void put_callchain_buffers(void);
struct perf_callchain_entry *get_perf_callchain(struct pt_regs *regs, u32 init_nr, bool kernel, bool user,
						u32 max_stack, bool crosstask, bool add_mark);
void perf_callchain_user(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs);
void perf_callchain_kernel(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs);

/* The architecture's answers. */
u64 perf_reg_value(struct pt_regs *regs, int idx);
int perf_reg_validate(u64 mask);
u64 perf_reg_abi(struct task_struct *task);
void perf_get_regs_user(struct perf_regs *regs_user, struct pt_regs *regs);
unsigned long perf_instruction_pointer(struct pt_regs *regs);
unsigned long perf_misc_flags(struct pt_regs *regs);
void arch_perf_update_userpage(struct perf_event *event, struct perf_event_mmap_page *userpg, u64 now);

__END_DECLS

#define perf_output_put(handle, x) perf_output_copy((handle), &(x), sizeof(x))

static inline bool is_default_overflow_handler(struct perf_event *event)
{
	return event->overflow_handler == perf_event_output_forward ||
	       event->overflow_handler == perf_event_output_backward;
}

static inline struct arch_hw_breakpoint *counter_arch_bp(struct perf_event *bp)
{
	return &bp->hw.info;
}

static inline bool is_sampling_event(struct perf_event *event)
{
	return event->attr.sample_period != 0;
}

static inline int perf_callchain_store_context(struct perf_callchain_entry_ctx *ctx, u64 ip)
{
	if (ctx->contexts < sysctl_perf_event_max_contexts_per_stack) {
		ctx->entry->ip[ctx->entry->nr++] = ip;
		++ctx->contexts;
		return 0;
	}
	ctx->contexts_maxed = true;
	return -1;
}

static inline int perf_callchain_store(struct perf_callchain_entry_ctx *ctx, u64 ip)
{
	if (ctx->nr < ctx->max_stack && !ctx->contexts_maxed) {
		ctx->entry->ip[ctx->entry->nr++] = ip;
		++ctx->nr;
		return 0;
	}
	return -1;
}

/* A data source of "not available" in every field (operation, level, snoop, lock, TLB). */
#define PERF_MEM_NA_VALUE 0x5080021ULL

/* Reports a software event where it happens: one test of the id's key when nobody counts it. */
static inline void perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	if (static_key_false(&perf_swevent_enabled[event_id]))
		__perf_sw_event(event_id, nr, regs, addr);
}

__BEGIN_DECLS
/* The switch's own registers: where the switching code stands, in kernel mode. */
void perf_fetch_caller_regs(struct pt_regs *regs);
/* A switch or migration count with the caller's registers, without the recursion guard:
 * the scheduler never re-enters itself at the same level. */
void __perf_sw_event_sched(u32 event_id, u64 nr, u64 addr);
__END_DECLS

static inline void perf_sw_event_sched(u32 event_id, u64 nr, u64 addr)
{
	if (static_key_false(&perf_swevent_enabled[event_id]))
		__perf_sw_event_sched(event_id, nr, addr);
}

/* The scheduler's switch hooks: nothing to do unless some event needs them. */
__BEGIN_DECLS
bool perf_sched_events_enabled(void);
/* Whether the task came to this CPU since it last ran (the migration count's mark). */
bool perf_task_take_migrated(struct task_struct *task);
__END_DECLS

static inline void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next)
{
	perf_sw_event_sched(PERF_COUNT_SW_CONTEXT_SWITCHES, 1, 0);
	if (perf_sched_events_enabled())
		__perf_event_task_sched_out(prev, next);
}

static inline void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
	if (perf_sched_events_enabled())
		__perf_event_task_sched_in(prev, task);
	if (perf_task_take_migrated(task))
		perf_sw_event_sched(PERF_COUNT_SW_CPU_MIGRATIONS, 1, 0);
}

#endif
