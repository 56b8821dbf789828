// The performance-event core: events and their task and CPU contexts, scheduling onto the
// PMUs at every switch and multiplexing by the per-PMU timer, perf_event_open and kernel
// counters, reads and ioctls, overflow with its sample and side-band records, inheritance
// across fork and the fold back at exit, PMU registration with the "event_source" bus.
#include "internal.h"

#include <ombri/anon_inodes.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/clocksource.h>
#include <ombri/compat.h>
#include <ombri/cpu.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/device.h>
#include <ombri/device/bus.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/hrtimer.h>
#include <ombri/hw_breakpoint.h>
#include <ombri/idr.h>
#include <ombri/module.h>
#include <uapi/ombri/ioctl.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/jump_label.h>
#include <ombri/kstrtox.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mmzone.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/pid.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/ptrace.h>
#include <ombri/reboot.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/sysctl.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/namei.h>
#include <ombri/nsfs.h>
#include <ombri/cgroup.h>
#include <ombri/net_namespace.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>
#include <ombri/trace_events.h>
#include <ombri/bpf.h>
#include <ombri/filter.h>
#include <uapi/ombri/signal.h>

using namespace perf_internal;

// Keeps events in contexts, one for each CPU and one for each task that has some, and moves their
// groups on and off the PMUs. An opened event is allocated, bound to a context and installed where
// that context is live; from then on switches, the timer and cross-CPU calls schedule it. An
// overflow writes its sample into the mapped buffer at once and leaves wake-ups and disabling to
// irq_work. A context's mutex orders changes made by processes, its spinlock covers lists and
// states, and RCU delays the frees.
int sysctl_perf_event_paranoid = 2;
// 512 KiB plus the control page.
int sysctl_perf_event_mlock = 516;
int sysctl_perf_event_sample_rate = 100000;
// The share of CPU time that sampling may take, in percent. Both 0 and 100 switch the dynamic
// throttle off, and the sample rate can then no longer be written.
int sysctl_perf_cpu_time_max_percent = 25;
struct perf_guest_info_callbacks *perf_guest_cbs;
extern const struct file_operations perf_fops;

namespace {

// Bits that say which part of a context to move. EVENT_TIME stands for the context's running
// clock. EVENT_CPU is not kept in is_active: it only tells ctx_resched that the change was in the
// CPU context. EVENT_ALL covers the two classes of groups and neither of these.
enum event_type_t {
	EVENT_FLEXIBLE = 0x1,
	EVENT_PINNED = 0x2,
	EVENT_TIME = 0x4,
	EVENT_CPU = 0x8,
	EVENT_ALL = EVENT_FLEXIBLE | EVENT_PINNED,
};

// Stored in hw.interrupts to mark a throttled event. Scheduling in, the tick and a change of
// period look for it, clear it and log the unthrottle.
constexpr u64 MAX_INTERRUPTS = ~0ULL;
// Belongs together with TICK_NSEC_PERF: 1,000,000,000 / 250 = 4,000,000 ns. Changing one without
// the other would skew the frequency adjustment and the sample budget.
constexpr int HZ_TICKS = 250;
constexpr u64 TICK_NSEC_PERF = 4000000;

// Held by whoever changes the PMU list or the type numbers. The switch hooks and the lookup by
// type read them under RCU alone, hence the grace period in perf_pmu_unregister.
DEFINE_MUTEX(pmus_lock);
LIST_HEAD(pmus);
DEFINE_IDR(pmu_idr);
// Set under pmus_lock once the bus exists. A named PMU registered earlier gets its device from
// perf_event_sysfs_init and a later one from perf_pmu_register, so neither is missed nor made
// twice.
bool pmu_bus_running;
// The CPUs whose contexts accept events. A PMU registered after a CPU came up copies its bit into
// the new context's online flag.
struct cpumask perf_online_mask;
atomic64_t perf_event_id;

// Side-band and scheduler accounting: what the emitters and the tick look at.
atomic_t nr_mmap_events, nr_comm_events, nr_namespaces_events, nr_task_events, nr_freq_events,
	nr_switch_events, nr_ksymbol_events, nr_bpf_events;
DEFINE_STATIC_KEY_FALSE(perf_sched_events);
// The users of the switch hooks. It leaves zero only after the hooks are on, so an opener that
// finds it above zero need not wait.
atomic_t perf_sched_count;
DEFINE_MUTEX(perf_sched_mutex);

// Per CPU: contexts with events on a PMU (the tick walks them), the throttle state, the
// recursion levels and the CPU-wide side-band receivers.
struct perf_cpu_state {
	struct list_head active_ctx_list;
	// Raised at each tick. An event whose own interrupts_seq differs starts its interrupt count
	// afresh, so the tick need not walk the events to reset them.
	u64 throttled_seq;
	// Events throttled since the last tick. The tick takes the number and clears it, and looks for
	// throttled events only when it was not zero.
	int throttled_count;
	// One flag for each level, task, softirq, hard interrupt and NMI, so that a software event
	// raised while another is handled at the same level is dropped, but one from a higher level is
	// not.
	int recursion[4];
	struct list_head sb_list;
	raw_spinlock_t sb_lock;
	// Holds about 128 times the decaying average of the handler's run time; perf_sample_event_took
	// divides it again.
	u64 running_sample_length;
	bool ready;
};
struct perf_cpu_state cpu_state[NR_CPUS];

// A CPU's state, set up on first use.
struct perf_cpu_state *cpu_state_of(int cpu)
{
	struct perf_cpu_state *s = &cpu_state[cpu];
	if (!s->ready) {
		INIT_LIST_HEAD(&s->active_ctx_list);
		INIT_LIST_HEAD(&s->sb_list);
		raw_spin_lock_init(&s->sb_lock);
		s->ready = true;
	}
	return s;
}

struct perf_cpu_state *this_state() { return cpu_state_of((int)smp_processor_id()); }

u64 perf_clock() { return local_clock(); }

// Copies a name into a fixed field, always terminated.
void copy_name(char *dst, const char *src, size_t size)
{
	// Bytes after the terminator are not touched. Records send names padded to 8 bytes, so the
	// callers here start with a zeroed array.
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = 0;
}

// The next piece of s up to one of the separators, which is cut off; null at the end.
char *next_piece(char **s, const char *separators)
{
	char *start = *s;
	if (!start)
		return nullptr;
	char *end = start;
	// Two separators in a row give an empty piece, which the caller must skip: "start  0x80" with
	// two spaces yields "start", "" and "0x80". The string is cut in place, so it must be
	// writable.
	while (*end && !strchr(separators, *end))
		end++;
	if (*end) {
		*end = 0;
		*s = end + 1;
	} else {
		*s = nullptr;
	}
	return start;
}

// Throttling limits, from the sample rate and the CPU-time share.
int perf_sample_allowed_ns;
int max_samples_per_tick = 400;
int perf_sample_period_ns = 10000;

void update_perf_cpu_limits()
{
	// At 10000 ns between samples and 25 percent, a handler may take 2500 ns. Zero means that
	// throttling is off, so a share that rounds down to 0 is raised to 1.
	u64 tmp = (u64)perf_sample_period_ns * (u64)sysctl_perf_cpu_time_max_percent / 100;
	if (!tmp)
		tmp = 1;
	WRITE_ONCE(perf_sample_allowed_ns, (int)tmp);
}

bool perf_rotate_context(struct perf_cpu_context *cpuctx);

// ---------------------------------------------------------------------------------------
// Small helpers.

bool is_software_event(struct perf_event *event) { return event->event_caps & PERF_EV_CAP_SOFTWARE; }

struct perf_cpu_context *cpu_context_of(struct pmu *pmu, int cpu) { return &pmu->pmu_cpu_context[cpu]; }

// The answer holds only while the caller stays on this CPU, so it is asked for with interrupts or
// preemption off.
struct perf_cpu_context *__get_cpu_context(struct perf_event_context *ctx)
{
	return cpu_context_of(ctx->pmu, (int)smp_processor_id());
}

// The CPU context's lock comes first and the task context's second; two CPUs taking them the other
// way round could deadlock. The calls leave interrupts alone, so the caller has them off. A null
// ctx means that no task context is live.
void perf_ctx_lock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	raw_spin_lock(&cpuctx->ctx.lock);
	if (ctx)
		raw_spin_lock(&ctx->lock);
}

void perf_ctx_unlock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	if (ctx)
		raw_spin_unlock(&ctx->lock);
	raw_spin_unlock(&cpuctx->ctx.lock);
}

// An inherited event reports its parent's id, so readers see the copies as one event. Its own id
// still goes out as the stream id, which tells the copies apart.
u64 primary_event_id(struct perf_event *event) { return event->parent ? event->parent->id : event->id; }

// The caller must know that the context is still referenced. A count already at zero belongs to a
// context on its way to being freed, and cannot be revived.
void get_ctx(struct perf_event_context *ctx) { WARN_ON(!atomic_inc_not_zero(&ctx->refcount)); }

void free_ctx(struct rcu_head *head)
{
	struct perf_event_context *ctx = container_of(head, struct perf_event_context, rcu_head);
	kfree(ctx->task_ctx_data);
	kfree(ctx);
}

// The last put also drops what the context itself held: its clone parent and its task. A dead
// context has the tombstone in place of the task, whose reference was given back at exit. Readers
// may still hold the pointer under RCU, so the memory goes after a grace period.
void put_ctx(struct perf_event_context *ctx)
{
	if (atomic_dec_and_test(&ctx->refcount)) {
		if (ctx->parent_ctx)
			put_ctx(ctx->parent_ctx);
		if (ctx->task && ctx->task != TASK_TOMBSTONE)
			put_task_struct(ctx->task);
		call_rcu(&ctx->rcu_head, free_ctx);
	}
}

// Locks the event's context for a change from process context; the event may move
// between contexts while unlocked, so the lock is re-checked.
struct perf_event_context *perf_event_ctx_lock(struct perf_event *event)
{
	struct perf_event_context *ctx;
again:
	rcu_read_lock();
	ctx = READ_ONCE(event->ctx);
	// A count of zero means that the event has left this context, which is being freed; reading
	// event->ctx again finds the new one.
	if (!atomic_inc_not_zero(&ctx->refcount)) {
		rcu_read_unlock();
		goto again;
	}
	rcu_read_unlock();
	mutex_lock(&ctx->mutex);
	// The event may have moved while this slept on the mutex. Holding the mutex of a context it
	// has left would protect nothing.
	if (event->ctx != ctx) {
		mutex_unlock(&ctx->mutex);
		put_ctx(ctx);
		goto again;
	}
	return ctx;
}

void perf_event_ctx_unlock(struct perf_event_context *ctx)
{
	mutex_unlock(&ctx->mutex);
	put_ctx(ctx);
}

// Ends the likeness with the profile this context was cloned from: without a parent_ctx
// context_equiv refuses the swap, and the new generation tells it from clones made earlier.
// Callers hold ctx->lock.
void unclone_ctx(struct perf_event_context *ctx)
{
	if (ctx->parent_ctx) {
		put_ctx(ctx->parent_ctx);
		ctx->parent_ctx = nullptr;
	}
	ctx->generation++;
}

// The starting reference belongs to the task's pointer to the context, or to the PMU for a CPU
// context; whoever else keeps the context takes a further one.
void __perf_event_init_context(struct perf_event_context *ctx)
{
	raw_spin_lock_init(&ctx->lock);
	mutex_init(&ctx->mutex);
	INIT_LIST_HEAD(&ctx->active_ctx_list);
	INIT_LIST_HEAD(&ctx->pinned_groups.list);
	INIT_LIST_HEAD(&ctx->flexible_groups.list);
	INIT_LIST_HEAD(&ctx->event_list);
	INIT_LIST_HEAD(&ctx->pinned_active);
	INIT_LIST_HEAD(&ctx->flexible_active);
	atomic_set(&ctx->refcount, 1);
}

// Tasks made before the perf fields were set up (the boot task, host CPU tasks) get them
// on first use; only the task itself calls this.
void task_perf_lists(struct task_struct *task)
{
	if (!task->perf_event_list.next) {
		mutex_init(&task->perf_event_mutex);
		INIT_LIST_HEAD(&task->perf_event_list);
	}
}

// ---------------------------------------------------------------------------------------
// Time.

void update_context_time(struct perf_event_context *ctx)
{
	u64 now = perf_clock();
	// The gap since the last stamp counts as context time. ctx_sched_in sets a new stamp whenever
	// the clock starts, so the time a task spends off the CPU is left out.
	ctx->time += now - ctx->timestamp;
	ctx->timestamp = now;
}

u64 perf_event_time(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	return ctx ? ctx->time : 0;
}

// A sibling cannot count while its leader is off, so a leader at or below OFF decides for the
// group, and a sibling in state INACTIVE then gathers no enabled time.
int __perf_effective_state(struct perf_event *event)
{
	struct perf_event *leader = event->group_leader;
	if (leader->state <= PERF_EVENT_STATE_OFF)
		return leader->state;
	return event->state;
}

// Charges the span since tstamp to the state the event was in. With tstamp 100 and now 150 an
// ACTIVE event gains 50 on both totals, an INACTIVE one 50 enabled and 0 running, one that is off
// nothing. The results go through the pointers alone, so calc_timer_values can ask without
// changing the event.
void __perf_update_times(struct perf_event *event, u64 now, u64 *enabled, u64 *running)
{
	int state = __perf_effective_state(event);
	u64 delta = now - event->tstamp;
	*enabled = event->total_time_enabled;
	if (state >= PERF_EVENT_STATE_INACTIVE)
		*enabled += delta;
	*running = event->total_time_running;
	if (state >= PERF_EVENT_STATE_ACTIVE)
		*running += delta;
}

void perf_event_update_time(struct perf_event *event)
{
	u64 now = perf_event_time(event);
	__perf_update_times(event, now, &event->total_time_enabled, &event->total_time_running);
	event->tstamp = now;
}

void perf_event_update_sibling_time(struct perf_event *leader)
{
	struct perf_event *sibling;
	list_for_each_entry(sibling, &leader->sibling_list, sibling_list)
		perf_event_update_time(sibling);
}

void perf_event_set_state(struct perf_event *event, int state)
{
	if (event->state == state)
		return;
	// The time must be charged before the state changes, since the span just ended belongs to the
	// old state.
	perf_event_update_time(event);
	// Crossing the OFF line changes the siblings' effective state too.
	if ((event->state < 0) ^ (state < 0))
		perf_event_update_sibling_time(event);
	WRITE_ONCE(event->state, state);
}

// ---------------------------------------------------------------------------------------
// Groups and context membership.

struct perf_event_groups *get_event_groups(struct perf_event *event, struct perf_event_context *ctx)
{
	return event->attr.pinned ? &ctx->pinned_groups : &ctx->flexible_groups;
}

// The order of a class is (cpu, group_index); a list in group_index order walked with the
// CPU filter visits the any-CPU and this-CPU groups in the same merged order.
void add_event_to_groups(struct perf_event *event, struct perf_event_context *ctx)
{
	struct perf_event_groups *groups = get_event_groups(event, ctx);
	// The index only grows, so an event put in now sorts behind the others. Rotation uses this:
	// taking a group out and adding it again sends it to the end.
	event->group_index = ++groups->index;
	list_add_tail(&event->group_node, &groups->list);
}

void del_event_from_groups(struct perf_event *event, struct perf_event_context *)
{
	list_del_init(&event->group_node);
}

// The bytes a read returns. A group of two with total time enabled and ids needs 8 for the member
// count, 8 for the time and twice 16 for count and id, 48 in all. perf_read_group allocates
// exactly this much, so it must be recomputed whenever the group changes.
void __perf_event_read_size(struct perf_event *event, int nr_siblings)
{
	int entry = sizeof(u64);
	int size = 0, nr = 1;
	if (event->attr.read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		size += sizeof(u64);
	if (event->attr.read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		size += sizeof(u64);
	if (event->attr.read_format & PERF_FORMAT_ID)
		entry += sizeof(u64);
	if (event->attr.read_format & PERF_FORMAT_GROUP) {
		nr += nr_siblings;
		size += sizeof(u64);
	}
	size += entry * nr;
	event->read_size = (u16)size;
}

// Counts the sample fields of fixed size, 8 bytes each, and the read block. Fields whose length is
// known only at the sample, such as chains, registers and stack, are added in perf_prepare_sample.
void __perf_event_header_size(struct perf_event *event, u64 sample_type)
{
	u16 size = 0;
	static const u64 eight[] = {PERF_SAMPLE_IP, PERF_SAMPLE_ADDR, PERF_SAMPLE_PERIOD, PERF_SAMPLE_WEIGHT,
				    PERF_SAMPLE_DATA_SRC, PERF_SAMPLE_TRANSACTION, PERF_SAMPLE_PHYS_ADDR};
	for (u64 bit : eight)
		if (sample_type & bit)
			size += 8;
	if (sample_type & PERF_SAMPLE_READ)
		size += event->read_size;
	event->header_size = size;
}

void perf_event__header_size(struct perf_event *event)
{
	__perf_event_read_size(event, event->group_leader->nr_siblings);
	__perf_event_header_size(event, event->attr.sample_type);
}

// The identity fields take 8 bytes each, the task and CPU ones as two 32-bit halves. They are kept
// apart from header_size because side-band records carry them too, at their end.
void perf_event__id_header_size(struct perf_event *event)
{
	u64 sample_type = event->attr.sample_type;
	u16 size = 0;
	static const u64 ids[] = {PERF_SAMPLE_TID, PERF_SAMPLE_TIME, PERF_SAMPLE_ID, PERF_SAMPLE_STREAM_ID,
				  PERF_SAMPLE_CPU, PERF_SAMPLE_IDENTIFIER};
	for (u64 bit : ids)
		if (sample_type & bit)
			size += 8;
	event->id_header_size = size;
}

// The sum a record of this event can reach must fit a record's 16-bit size.
bool perf_event_validate_size(struct perf_event *event)
{
	// Sized as if the event had already joined its leader. PERF_SAMPLE_READ is masked out of the
	// header size because read_size enters the sum on its own. The values are provisional: the
	// true ones are computed just before installation.
	__perf_event_read_size(event, event->group_leader->nr_siblings + 1);
	__perf_event_header_size(event, event->attr.sample_type & ~(u64)PERF_SAMPLE_READ);
	perf_event__id_header_size(event);
	if (event->read_size + event->header_size + event->id_header_size + sizeof(struct perf_event_header) >=
	    16 * 1024)
		return false;
	return true;
}

// Called with ctx->lock held. The stamp starts at the context's present time, so nothing from
// before is charged to the event. Only a leader enters the group lists that scheduling walks,
// while event_list holds leaders and siblings alike.
void list_add_event(struct perf_event *event, struct perf_event_context *ctx)
{
	WARN_ON_ONCE(event->attach_state & PERF_ATTACH_CONTEXT);
	event->attach_state |= PERF_ATTACH_CONTEXT;
	event->tstamp = perf_event_time(event);
	if (event->group_leader == event) {
		event->group_caps = event->event_caps;
		add_event_to_groups(event, ctx);
	}
	list_add_tail_rcu(&event->event_entry, &ctx->event_list);
	ctx->nr_events++;
	if (event->attr.inherit_stat)
		ctx->nr_stat++;
	ctx->generation++;
}

// Joins the event to its leader, or just marks it when it leads itself. group_caps is the AND of
// the members' flags, so one hardware member makes the whole group a hardware group. Header sizes
// are recomputed for the group, since a group read grows with each member.
void perf_group_attach(struct perf_event *event)
{
	struct perf_event *group_leader = event->group_leader, *pos;
	if (event->attach_state & PERF_ATTACH_GROUP)
		return;
	event->attach_state |= PERF_ATTACH_GROUP;
	if (group_leader == event)
		return;
	list_add_tail(&event->sibling_list, &group_leader->sibling_list);
	group_leader->group_caps &= event->event_caps;
	group_leader->nr_siblings++;
	perf_event__header_size(group_leader);
	list_for_each_entry(pos, &group_leader->sibling_list, sibling_list)
		perf_event__header_size(pos);
}

void add_event_to_ctx(struct perf_event *event, struct perf_event_context *ctx)
{
	list_add_event(event, ctx);
	perf_group_attach(event);
}

// Returns at once for an event that is in no context, so a caller that comes second does not lower
// the counters twice. Called with ctx->lock held.
void list_del_event(struct perf_event *event, struct perf_event_context *ctx)
{
	if (!(event->attach_state & PERF_ATTACH_CONTEXT))
		return;
	event->attach_state &= ~PERF_ATTACH_CONTEXT;
	ctx->nr_events--;
	if (event->attr.inherit_stat)
		ctx->nr_stat--;
	list_del_rcu(&event->event_entry);
	if (event->group_leader == event)
		del_event_from_groups(event, ctx);
	// A removed event never reads as enabled.
	if (event->state > PERF_EVENT_STATE_OFF)
		perf_event_set_state(event, PERF_EVENT_STATE_OFF);
	// A changed list ends the match that clones rely on: a child cloned from now on records
	// another generation than an older one.
	ctx->generation++;
}

void perf_put_aux_event(struct perf_event *event);

// A sibling just leaves its group. When a leader goes, each sibling becomes its own leader and
// moves to the context's group lists. The flag makes a second call do nothing. Called with
// ctx->lock held.
void perf_group_detach(struct perf_event *event)
{
	struct perf_event *leader = event->group_leader, *sibling, *tmp;
	if (!(event->attach_state & PERF_ATTACH_GROUP))
		return;
	event->attach_state &= ~PERF_ATTACH_GROUP;
	perf_put_aux_event(event);
	if (leader != event) {
		list_del_init(&event->sibling_list);
		leader->nr_siblings--;
		goto out;
	}
	// The siblings become singleton groups of their own class.
	list_for_each_entry_safe(sibling, tmp, &event->sibling_list, sibling_list) {
		sibling->group_leader = sibling;
		list_del_init(&sibling->sibling_list);
		sibling->group_caps = event->group_caps;
		// The leader must still be in its context's list here, which is why removal detaches the
		// group before it calls list_del_event; otherwise the siblings would land in no list and
		// not be scheduled again.
		if (!list_empty(&event->group_node)) {
			add_event_to_groups(sibling, event->ctx);
			// ctx_sched_out finds running groups through the leaders on the active lists. A
			// sibling that runs on as its own leader has to be put there, or it would stay on the
			// PMU.
			if (sibling->state == PERF_EVENT_STATE_ACTIVE) {
				struct list_head *list = sibling->attr.pinned ? &event->ctx->pinned_active
									      : &event->ctx->flexible_active;
				list_add_tail(&sibling->active_list, list);
			}
		}
	}
out:
	perf_event__header_size(leader);
	list_for_each_entry(tmp, &leader->sibling_list, sibling_list)
		perf_event__header_size(tmp);
}

// ---------------------------------------------------------------------------------------
// Putting events on and off the PMU (on the owning CPU, locks held, interrupts off).

void perf_event_ctx_activate(struct perf_event_context *ctx)
{
	// From here the tick visits the context; event_sched_in calls this for the first active event
	// and event_sched_out undoes it with the last.
	list_add(&ctx->active_ctx_list, &this_state()->active_ctx_list);
}

void perf_event_ctx_deactivate(struct perf_event_context *ctx)
{
	list_del_init(&ctx->active_ctx_list);
}

void perf_log_throttle(struct perf_event *event, int enable);
void perf_log_itrace_start(struct perf_event *event);

// Stops one event and takes back each count that event_sched_in raised. An event that is not
// ACTIVE is passed over, so callers can hand in whole groups without looking.
void event_sched_out(struct perf_event *event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	if (event->state != PERF_EVENT_STATE_ACTIVE)
		return;
	perf_pmu_disable(event->pmu);
	event->pmu->del(event, 0);
	event->oncpu = -1;
	int state = PERF_EVENT_STATE_INACTIVE;
	// A disable asked for in an interrupt may still be waiting for its irq_work. Taking the event
	// off completes it: the mark is cleared and the event ends in OFF, so it does not go back on
	// at the next chance.
	if (READ_ONCE(event->pending_disable) >= 0) {
		WRITE_ONCE(event->pending_disable, -1);
		state = PERF_EVENT_STATE_OFF;
	}
	perf_event_set_state(event, state);
	if (!is_software_event(event))
		cpuctx->active_oncpu--;
	if (!--ctx->nr_active)
		perf_event_ctx_deactivate(ctx);
	if (event->attr.freq && event->attr.sample_freq)
		ctx->nr_freq--;
	// The exclusive mark falls with the exclusive event itself, or once no hardware event is left
	// on this CPU.
	if (event->attr.exclusive || !cpuctx->active_oncpu)
		cpuctx->exclusive = 0;
	perf_pmu_enable(event->pmu);
}

// The leader's state speaks for the group: with the leader not ACTIVE no sibling is on either. The
// outer disable keeps the PMU stopped until the whole group is off, as the nested pairs in
// event_sched_out only count.
void group_sched_out(struct perf_event *group_event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	if (group_event->state != PERF_EVENT_STATE_ACTIVE)
		return;
	perf_pmu_disable(ctx->pmu);
	event_sched_out(group_event, cpuctx, ctx);
	struct perf_event *event;
	list_for_each_entry(event, &group_event->sibling_list, sibling_list)
		event_sched_out(event, cpuctx, ctx);
	perf_pmu_enable(ctx->pmu);
	if (group_event->attr.exclusive)
		cpuctx->exclusive = 0;
}

// An event that is off counts as a success, so a disabled sibling does not keep its group from
// running. When the PMU has no room the event goes back to INACTIVE and the caller gets -EAGAIN.
int event_sched_in(struct perf_event *event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	if (event->state <= PERF_EVENT_STATE_OFF)
		return 0;
	WRITE_ONCE(event->oncpu, (int)smp_processor_id());
	// oncpu must be visible before the ACTIVE state, because perf_event_read sees the state first
	// and then sends its call to the CPU in oncpu.
	smp_wmb();
	perf_event_set_state(event, PERF_EVENT_STATE_ACTIVE);
	if (event->hw.interrupts == MAX_INTERRUPTS) {
		perf_log_throttle(event, 1);
		event->hw.interrupts = 0;
	}
	int ret = 0;
	perf_pmu_disable(event->pmu);
	// The offset that turns the clock into context time without ctx->lock. With context time 500
	// at stamp 2000 it is -1500 in wrapping arithmetic, and a clock of 2100 then gives 600.
	// calc_timer_values depends on it.
	event->shadow_ctx_time = event->tstamp - ctx->timestamp;
	perf_log_itrace_start(event);
	if (event->pmu->add(event, PERF_EF_START)) {
		perf_event_set_state(event, PERF_EVENT_STATE_INACTIVE);
		event->oncpu = -1;
		ret = -EAGAIN;
		goto out;
	}
	if (!is_software_event(event))
		cpuctx->active_oncpu++;
	if (!ctx->nr_active++)
		perf_event_ctx_activate(ctx);
	if (event->attr.freq && event->attr.sample_freq)
		ctx->nr_freq++;
	if (event->attr.exclusive)
		cpuctx->exclusive = 1;
out:
	perf_pmu_enable(event->pmu);
	return ret;
}

void perf_mux_hrtimer_restart(struct perf_cpu_context *cpuctx);

// Puts on the whole group or nothing of it. The transaction lets a PMU judge the members together
// at commit. On failure the members already on are taken off again, and the multiplexing timer is
// started so that waiting groups get their turn.
int group_sched_in(struct perf_event *group_event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	struct perf_event *event, *partial_group = nullptr;
	struct pmu *pmu = ctx->pmu;
	if (group_event->state == PERF_EVENT_STATE_OFF)
		return 0;
	pmu->start_txn(pmu, PERF_PMU_TXN_ADD);
	if (event_sched_in(group_event, cpuctx, ctx))
		goto error;
	list_for_each_entry(event, &group_event->sibling_list, sibling_list) {
		if (event_sched_in(event, cpuctx, ctx)) {
			partial_group = event;
			goto group_error;
		}
	}
	if (!pmu->commit_txn(pmu))
		return 0;
group_error:
	list_for_each_entry(event, &group_event->sibling_list, sibling_list) {
		// The member that failed is not on the PMU, and those behind it were not tried. After a
		// failed commit partial_group is null, so the loop takes off all the siblings.
		if (event == partial_group)
			break;
		event_sched_out(event, cpuctx, ctx);
	}
	event_sched_out(group_event, cpuctx, ctx);
error:
	pmu->cancel_txn(pmu);
	perf_mux_hrtimer_restart(cpuctx);
	return -EAGAIN;
}

// A pure software group needs no counter and goes on regardless. Otherwise nothing joins a running
// exclusive group, an exclusive group needs a PMU without hardware events, and can_add_hw tells
// whether an earlier group already failed to fit.
int group_can_go_on(struct perf_event *event, struct perf_cpu_context *cpuctx, int can_add_hw)
{
	if (event->group_caps & PERF_EV_CAP_SOFTWARE)
		return 1;
	if (cpuctx->exclusive)
		return 0;
	if (event->attr.exclusive && cpuctx->active_oncpu)
		return 0;
	return can_add_hw;
}

// A CPU of -1 accepts any CPU. The PMU's own filter, where there is one, has the last word.
bool event_filter_match(struct perf_event *event)
{
	if (event->cpu != -1 && event->cpu != (int)smp_processor_id())
		return false;
	return !event->pmu->filter_match || event->pmu->filter_match(event);
}

bool group_filter_match(struct perf_event *leader)
{
	if (!event_filter_match(leader))
		return false;
	struct perf_event *sibling;
	list_for_each_entry(sibling, &leader->sibling_list, sibling_list)
		if (sibling->pmu->filter_match && !sibling->pmu->filter_match(sibling))
			return false;
	return true;
}

void ctx_pinned_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
	struct perf_event *event, *tmp;
	list_for_each_entry_safe(event, tmp, &ctx->pinned_groups.list, group_node) {
		if (event->state <= PERF_EVENT_STATE_OFF || event->state == PERF_EVENT_STATE_ACTIVE)
			continue;
		if (!group_filter_match(event))
			continue;
		// Each pinned group is tried on its own, with 1 for can_add_hw, so one that fails does not
		// hold back the next.
		if (group_can_go_on(event, cpuctx, 1)) {
			if (!group_sched_in(event, cpuctx, ctx))
				list_add_tail(&event->active_list, &ctx->pinned_active);
		}
		// A pinned group that cannot go on is in error until it is enabled again.
		if (event->state == PERF_EVENT_STATE_INACTIVE)
			perf_event_set_state(event, PERF_EVENT_STATE_ERROR);
	}
}

void ctx_flexible_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
	struct perf_event *event, *tmp;
	// Falls to 0 at the first group that does not fit. Later hardware groups are then not tried,
	// even small ones, so the list keeps its order of turns and rotation can bring the waiting
	// group to the front. Software groups still go on.
	int can_add_hw = 1;
	list_for_each_entry_safe(event, tmp, &ctx->flexible_groups.list, group_node) {
		if (event->state <= PERF_EVENT_STATE_OFF || event->state == PERF_EVENT_STATE_ACTIVE)
			continue;
		if (!group_filter_match(event))
			continue;
		if (group_can_go_on(event, cpuctx, can_add_hw)) {
			if (group_sched_in(event, cpuctx, ctx)) {
				can_add_hw = 0;
				ctx->rotate_necessary = 1;
			} else {
				list_add_tail(&event->active_list, &ctx->flexible_active);
			}
		}
	}
}

// Starts the named classes and the clock. The XOR with the old mask leaves just the bits that were
// not set before: with 0x6 active (time and pinned) and flexible asked for, the mask becomes 0x7
// and the XOR 0x1, so the pinned groups are not scheduled twice.
void ctx_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx, int event_type)
{
	int is_active = ctx->is_active;
	if (!ctx->nr_events)
		return;
	ctx->is_active |= (event_type | EVENT_TIME);
	// The CPU remembers which task context is live on it; remote calls, rotation and the switch
	// hooks find it there. ctx_sched_out clears it when the last class stops.
	if (ctx->task && !is_active)
		cpuctx->task_ctx = ctx;
	is_active ^= ctx->is_active;
	if (is_active & EVENT_TIME)
		ctx->timestamp = perf_clock();
	if (is_active & EVENT_PINNED)
		ctx_pinned_sched_in(ctx, cpuctx);
	if (is_active & EVENT_FLEXIBLE)
		ctx_flexible_sched_in(ctx, cpuctx);
}

// Stops the named classes. Once neither class is left the clock stops too. Given EVENT_TIME alone
// it brings the time up to date and leaves the groups on the PMU, which callers use to freeze the
// clock before a change that ends in ctx_resched or ctx_sched_in.
void ctx_sched_out(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx, int event_type)
{
	int is_active = ctx->is_active;
	if (!ctx->nr_events && !is_active)
		return;
	ctx->is_active &= ~event_type;
	if (!(ctx->is_active & EVENT_ALL))
		ctx->is_active = 0;
	if (ctx->task && !ctx->is_active && cpuctx->task_ctx == ctx)
		cpuctx->task_ctx = nullptr;
	if (is_active & EVENT_TIME)
		update_context_time(ctx);
	is_active ^= ctx->is_active;
	if (!ctx->nr_active || !(is_active & EVENT_ALL))
		return;
	struct perf_event *event, *tmp;
	perf_pmu_disable(ctx->pmu);
	if (is_active & EVENT_PINNED) {
		list_for_each_entry_safe(event, tmp, &ctx->pinned_active, active_list) {
			group_sched_out(event, cpuctx, ctx);
			list_del_init(&event->active_list);
		}
	}
	if (is_active & EVENT_FLEXIBLE) {
		list_for_each_entry_safe(event, tmp, &ctx->flexible_active, active_list) {
			group_sched_out(event, cpuctx, ctx);
			list_del_init(&event->active_list);
		}
		// With the flexible groups off there is nothing to rotate; a group that fails to fit at
		// the next scheduling sets the flag again.
		ctx->rotate_necessary = 0;
	}
	perf_pmu_enable(ctx->pmu);
}

void task_ctx_sched_out(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx, int event_type)
{
	if (!cpuctx->task_ctx)
		return;
	if (WARN_ON_ONCE(ctx != cpuctx->task_ctx))
		return;
	ctx_sched_out(ctx, cpuctx, event_type);
}

void cpu_ctx_sched_out(struct perf_cpu_context *cpuctx, int event_type) { ctx_sched_out(&cpuctx->ctx, cpuctx, event_type); }

// The order is the priority: pinned CPU groups, pinned task groups, flexible CPU groups, flexible
// task groups. Those offered first take the counters.
void perf_event_sched_in(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	ctx_sched_in(&cpuctx->ctx, cpuctx, EVENT_PINNED);
	if (ctx)
		ctx_sched_in(ctx, cpuctx, EVENT_PINNED);
	ctx_sched_in(&cpuctx->ctx, cpuctx, EVENT_FLEXIBLE);
	if (ctx)
		ctx_sched_in(ctx, cpuctx, EVENT_FLEXIBLE);
}

// Takes off what may have to give way and offers the counters again in order of priority. A pinned
// change moves the flexible groups too, as they hold counters the pinned one may need. For a task
// event the CPU context keeps its pinned groups, and loses its flexible ones only if the change
// was pinned.
void ctx_resched(struct perf_cpu_context *cpuctx, struct perf_event_context *task_ctx, int event_type)
{
	bool cpu_event = event_type & EVENT_CPU;
	int ctx_event_type = event_type & EVENT_ALL;
	if (event_type & EVENT_PINNED)
		event_type |= EVENT_FLEXIBLE;
	event_type &= EVENT_ALL;
	perf_pmu_disable(cpuctx->ctx.pmu);
	if (task_ctx)
		task_ctx_sched_out(cpuctx, task_ctx, event_type);
	if (cpu_event)
		cpu_ctx_sched_out(cpuctx, event_type);
	else if (ctx_event_type & EVENT_PINNED)
		cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
	perf_event_sched_in(cpuctx, task_ctx);
	perf_pmu_enable(cpuctx->ctx.pmu);
}

// The leader's pinned bit decides, because a sibling is scheduled with its leader.
int get_event_type(struct perf_event *event)
{
	int type = event->group_leader->attr.pinned ? EVENT_PINNED : EVENT_FLEXIBLE;
	if (!event->ctx->task)
		type |= EVENT_CPU;
	return type;
}

// ---------------------------------------------------------------------------------------
// The cross-CPU call protocol.

typedef void (*event_f)(struct perf_event *, struct perf_cpu_context *, struct perf_event_context *, void *);

// Carries a call to another CPU and its answer back. It lives on the caller's stack, which works
// because the cross call waits for the function to finish.
struct event_function_struct {
	struct perf_event *event;
	event_f func;
	void *data;
	int ret;
};

// Runs func on the CPU where the context should be live, with both locks held. For a task context
// it first checks that the task is still the current one here, as it may have switched out while
// the call was on its way.
void remote_event_function(void *info)
{
	struct event_function_struct *efs = static_cast<struct event_function_struct *>(info);
	struct perf_event *event = efs->event;
	struct perf_event_context *ctx = event->ctx;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	struct perf_event_context *task_ctx = cpuctx->task_ctx;
	efs->ret = 0;
	perf_ctx_lock(cpuctx, task_ctx);
	if (ctx->task) {
		// The task moved, or is not current here any more: the caller retries.
		if (ctx->task != current) {
			efs->ret = -ESRCH;
			goto unlock;
		}
		WARN_ON_ONCE(task_ctx != ctx && ctx->is_active);
	} else {
		WARN_ON_ONCE(&cpuctx->ctx != ctx);
	}
	efs->func(event, cpuctx, ctx, efs->data);
unlock:
	perf_ctx_unlock(cpuctx, task_ctx);
}

int call_on_cpu(int cpu, struct event_function_struct *efs)
{
	// Preset so that a call that does not run still reads as a failure, which sends
	// event_function_call round again.
	efs->ret = -ENXIO;
	if (cpu < 0 || !cpu_online((unsigned int)cpu))
		return -ENXIO;
	smp_call_function_single(cpu, remote_event_function, efs, 1);
	return efs->ret;
}

// Runs func under ctx->lock wherever the context is: on the event's CPU, on the CPU running the
// task, or right here with a null cpuctx when the task is not running and so has nothing on a PMU.
// The task can start or stop at any moment, so a failed remote call leads to a check under the
// lock and perhaps another round. A dead context is left alone.
void event_function_call(struct perf_event *event, event_f func, void *data)
{
	struct perf_event_context *ctx = event->ctx;
	struct task_struct *task = READ_ONCE(ctx->task);
	struct event_function_struct efs = {event, func, data, 0};
	if (!task) {
		call_on_cpu(event->cpu, &efs);
		return;
	}
	if (task == TASK_TOMBSTONE)
		return;
again:
	if (task_curr(task) && !call_on_cpu((int)task_cpu(task), &efs))
		return;
	raw_spin_lock_irq(&ctx->lock);
	task = ctx->task;
	if (task == TASK_TOMBSTONE) {
		raw_spin_unlock_irq(&ctx->lock);
		return;
	}
	// Under ctx->lock the task's context cannot be scheduled in. If it is already live, or the
	// task is running, its CPU state can be changed only from that CPU, so the call is tried
	// again.
	if (ctx->is_active || task_curr(task)) {
		raw_spin_unlock_irq(&ctx->lock);
		goto again;
	}
	func(event, nullptr, ctx, data);
	raw_spin_unlock_irq(&ctx->lock);
}

// ---------------------------------------------------------------------------------------
// Install, remove, enable, disable.

struct install_call {
	struct perf_event *event;
	int ret;
};

// Links the event into its context on the context's own CPU. For a CPU context or the current task
// it reschedules at once, so the event may start counting here. For a task that is not running it
// only links the event, and for one running elsewhere it answers -ESRCH.
void install_on_cpu(void *info)
{
	struct install_call *call = static_cast<struct install_call *>(info);
	struct perf_event *event = call->event;
	struct perf_event_context *ctx = event->ctx;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	struct perf_event_context *task_ctx = cpuctx->task_ctx;
	bool reprogram = true;
	raw_spin_lock(&cpuctx->ctx.lock);
	if (ctx->task) {
		raw_spin_lock(&ctx->lock);
		task_ctx = ctx;
		reprogram = (ctx->task == current);
		if (task_curr(ctx->task) && !reprogram) {
			// Running elsewhere: the caller follows it.
			call->ret = -ESRCH;
			goto unlock;
		}
	} else if (task_ctx) {
		raw_spin_lock(&task_ctx->lock);
	}
	call->ret = 0;
	if (reprogram) {
		// Brings the context's time up to now, so that the new event's stamp starts at the present
		// and not at the last update.
		ctx_sched_out(ctx, cpuctx, EVENT_TIME);
		add_event_to_ctx(event, ctx);
		ctx_resched(cpuctx, task_ctx, get_event_type(event));
	} else {
		add_event_to_ctx(event, ctx);
	}
unlock:
	perf_ctx_unlock(cpuctx, task_ctx);
}

// Callers hold ctx->mutex and a reference on ctx. That reference passes to the event, which keeps
// it until _free_event or until a caller that moves the event drops it. For a task the function
// follows the task from CPU to CPU until the install succeeds.
void perf_install_in_context(struct perf_event_context *ctx, struct perf_event *event, int cpu)
{
	struct task_struct *task = READ_ONCE(ctx->task);
	struct install_call call = {event, 0};
	WRITE_ONCE(event->ctx, ctx);
	if (event->cpu != -1)
		event->cpu = cpu;
	if (!task) {
		smp_call_function_single(cpu, install_on_cpu, &call, 1);
		return;
	}
	if (WARN_ON_ONCE(task == TASK_TOMBSTONE))
		return;
again:
	if (task_curr(task)) {
		call.ret = -ESRCH;
		smp_call_function_single((int)task_cpu(task), install_on_cpu, &call, 1);
		if (!call.ret)
			return;
	}
	raw_spin_lock_irq(&ctx->lock);
	task = ctx->task;
	if (task == TASK_TOMBSTONE) {
		raw_spin_unlock_irq(&ctx->lock);
		return;
	}
	if (task_curr(task)) {
		raw_spin_unlock_irq(&ctx->lock);
		goto again;
	}
	// The task is not running and the lock keeps its context off the PMU, so linking is enough:
	// the next switch to the task schedules the event.
	add_event_to_ctx(event, ctx);
	raw_spin_unlock_irq(&ctx->lock);
}

constexpr unsigned long DETACH_GROUP = 0x1;

// Takes the event off the PMU, cuts the group link if asked and unlinks it from the context.
// cpuctx is null when the context is not live, and then there is nothing to stop.
void __perf_remove_from_context(struct perf_event *event, struct perf_cpu_context *cpuctx,
				struct perf_event_context *ctx, void *info)
{
	unsigned long flags = (unsigned long)info;
	if (ctx->is_active & EVENT_TIME) {
		update_context_time(ctx);
	}
	if (cpuctx) {
		if (event == event->group_leader)
			group_sched_out(event, cpuctx, ctx);
		else
			event_sched_out(event, cpuctx, ctx);
		if (event == event->group_leader && !list_empty(&event->active_list))
			list_del_init(&event->active_list);
	}
	// Comes before list_del_event: the siblings enter the context's group lists only while their
	// leader is still in them.
	if (flags & DETACH_GROUP)
		perf_group_detach(event);
	list_del_event(event, ctx);
	// The last event has left a live context. Its active bits and the CPU's pointer to it go as
	// well, since the later scheduling out finds nothing to do.
	if (!ctx->nr_events && ctx->is_active && cpuctx) {
		ctx->is_active = 0;
		ctx->rotate_necessary = 0;
		if (ctx->task) {
			WARN_ON_ONCE(cpuctx->task_ctx != ctx);
			cpuctx->task_ctx = nullptr;
		}
	}
}

// Called with the context's mutex held. The event keeps its reference on the context, so a caller
// that moves it elsewhere puts that reference itself. Without DETACH_GROUP the group stays linked,
// which moving a whole group depends on.
void perf_remove_from_context(struct perf_event *event, unsigned long flags)
{
	event_function_call(event, __perf_remove_from_context, (void *)flags);
	// A dead context was not reached: undo the group link under its lock.
	struct perf_event_context *ctx = event->ctx;
	raw_spin_lock_irq(&ctx->lock);
	if ((flags & DETACH_GROUP) && (event->attach_state & PERF_ATTACH_GROUP))
		perf_group_detach(event);
	if (event->attach_state & PERF_ATTACH_CONTEXT)
		list_del_event(event, ctx);
	raw_spin_unlock_irq(&ctx->lock);
}

// Disabling a leader takes its whole group off the PMU. The siblings keep their own state and can
// go on again once the leader is enabled.
void __perf_event_disable(struct perf_event *event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx,
			  void *)
{
	if (event->state < PERF_EVENT_STATE_INACTIVE)
		return;
	if (ctx->is_active & EVENT_TIME)
		update_context_time(ctx);
	if (cpuctx) {
		if (event == event->group_leader) {
			group_sched_out(event, cpuctx, ctx);
			if (!list_empty(&event->active_list))
				list_del_init(&event->active_list);
		} else {
			event_sched_out(event, cpuctx, ctx);
		}
	}
	perf_event_set_state(event, PERF_EVENT_STATE_OFF);
}

// The look under the lock spares a cross call for an event that is already off;
// __perf_event_disable tests the state again where it runs.
void _perf_event_disable(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	raw_spin_lock_irq(&ctx->lock);
	if (event->state <= PERF_EVENT_STATE_OFF) {
		raw_spin_unlock_irq(&ctx->lock);
		return;
	}
	raw_spin_unlock_irq(&ctx->lock);
	event_function_call(event, __perf_event_disable, nullptr);
}

// Moves an event from OFF to INACTIVE and, where the context is live, reschedules so that it can
// start at once. With a null cpuctx only the state changes, and the next switch to the task does
// the rest.
void __perf_event_enable(struct perf_event *event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx,
			 void *)
{
	struct perf_event *leader = event->group_leader;
	if (event->state >= PERF_EVENT_STATE_INACTIVE || event->state <= PERF_EVENT_STATE_ERROR)
		return;
	if (ctx->is_active)
		ctx_sched_out(ctx, cpuctx ? cpuctx : __get_cpu_context(ctx), EVENT_TIME);
	perf_event_set_state(event, PERF_EVENT_STATE_INACTIVE);
	if (!ctx->is_active || !cpuctx)
		return;
	// An event meant for another CPU, or whose leader is not running, cannot go on now. The clock
	// stopped above is started again and the schedule stays as it is.
	if (!group_filter_match(event) || (leader != event && leader->state != PERF_EVENT_STATE_ACTIVE)) {
		ctx_sched_in(ctx, cpuctx, EVENT_TIME);
		return;
	}
	struct perf_event_context *task_ctx = cpuctx->task_ctx;
	if (ctx->task)
		WARN_ON_ONCE(task_ctx != ctx);
	ctx_resched(cpuctx, task_ctx, get_event_type(event));
}

void _perf_event_enable(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	raw_spin_lock_irq(&ctx->lock);
	if (event->state >= PERF_EVENT_STATE_INACTIVE || event->state < PERF_EVENT_STATE_ERROR) {
		raw_spin_unlock_irq(&ctx->lock);
		return;
	}
	// __perf_event_enable accepts only an event above ERROR, so an event in error is first set to
	// OFF. This is how a pinned group that found no room gets another try.
	if (event->state == PERF_EVENT_STATE_ERROR)
		event->state = PERF_EVENT_STATE_OFF;
	raw_spin_unlock_irq(&ctx->lock);
	event_function_call(event, __perf_event_enable, nullptr);
}

// ---------------------------------------------------------------------------------------
// Contexts of a new event.

struct perf_event_context *alloc_perf_context(struct pmu *pmu, struct task_struct *task)
{
	struct perf_event_context *ctx =
		static_cast<struct perf_event_context *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
	if (!ctx)
		return nullptr;
	__perf_event_init_context(ctx);
	// The context holds a reference on its task, given back by put_ctx or at the task's exit,
	// whichever turns the pointer to the tombstone.
	if (task)
		ctx->task = get_task_struct(task);
	ctx->pmu = pmu;
	return ctx;
}

// Returns the task's context locked, referenced and with interrupts off, or null with interrupts
// as they were. A dead context counts as none. The caller gives the saved flags back when it
// unlocks.
struct perf_event_context *perf_lock_task_context(struct task_struct *task, int ctxn, unsigned long *flags)
{
	struct perf_event_context *ctx;
retry:
	local_irq_save(*flags);
	rcu_read_lock();
	ctx = rcu_dereference(task->perf_event_ctxp[ctxn]);
	if (ctx) {
		raw_spin_lock(&ctx->lock);
		// A switch may have traded this context for another task's clone before the lock was
		// taken, so the task's pointer is read again under the lock.
		if (ctx != rcu_dereference(task->perf_event_ctxp[ctxn])) {
			raw_spin_unlock(&ctx->lock);
			rcu_read_unlock();
			local_irq_restore(*flags);
			goto retry;
		}
		if (ctx->task == TASK_TOMBSTONE || !atomic_inc_not_zero(&ctx->refcount)) {
			raw_spin_unlock(&ctx->lock);
			ctx = nullptr;
		} else {
			WARN_ON_ONCE(ctx->task != task);
		}
	}
	rcu_read_unlock();
	if (!ctx)
		local_irq_restore(*flags);
	return ctx;
}

// A pinned context is not swapped at a switch, so it stays with this task while the caller changes
// it with the lock released. The caller owes both a perf_unpin_context and a put_ctx.
struct perf_event_context *perf_pin_task_context(struct task_struct *task, int ctxn)
{
	unsigned long flags;
	struct perf_event_context *ctx = perf_lock_task_context(task, ctxn, &flags);
	if (ctx) {
		++ctx->pin_count;
		raw_spin_unlock_irqrestore(&ctx->lock, flags);
	}
	return ctx;
}

void perf_unpin_context(struct perf_event_context *ctx)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ctx->lock, flags);
	--ctx->pin_count;
	raw_spin_unlock_irqrestore(&ctx->lock, flags);
}

// Finds the context for a new event, or makes it, and returns it pinned and with a reference for
// the event. Without a task this is the PMU's context on event->cpu. Errors come back as ERR_PTR.
struct perf_event_context *find_get_context(struct pmu *pmu, struct task_struct *task, struct perf_event *event)
{
	struct perf_event_context *ctx, *clone_ctx = nullptr;
	void *task_ctx_data = nullptr;
	unsigned long flags;
	int err;
	if (!task) {
		struct perf_cpu_context *cpuctx = cpu_context_of(pmu, event->cpu);
		ctx = &cpuctx->ctx;
		get_ctx(ctx);
		raw_spin_lock_irqsave(&ctx->lock, flags);
		++ctx->pin_count;
		raw_spin_unlock_irqrestore(&ctx->lock, flags);
		return ctx;
	}
	int ctxn = pmu->task_ctx_nr;
	if (ctxn < 0)
		return static_cast<struct perf_event_context *>(ERR_PTR(-EINVAL));
	if (event->attach_state & PERF_ATTACH_TASK_DATA) {
		task_ctx_data = kzalloc(pmu->task_ctx_size, GFP_KERNEL);
		if (!task_ctx_data)
			return static_cast<struct perf_event_context *>(ERR_PTR(-ENOMEM));
	}
retry:
	ctx = perf_lock_task_context(task, ctxn, &flags);
	if (ctx) {
		// A new event makes the context differ from its clones, so the tie is cut here. The
		// reference on the parent is put only after the spinlock is released.
		clone_ctx = ctx->parent_ctx;
		if (clone_ctx) {
			ctx->parent_ctx = nullptr;
			ctx->generation++;
		}
		if (task_ctx_data && !ctx->task_ctx_data) {
			ctx->task_ctx_data = task_ctx_data;
			task_ctx_data = nullptr;
		}
		++ctx->pin_count;
		raw_spin_unlock_irqrestore(&ctx->lock, flags);
		if (clone_ctx)
			put_ctx(clone_ctx);
	} else {
		ctx = alloc_perf_context(pmu, task);
		err = -ENOMEM;
		if (!ctx)
			goto errout;
		if (task_ctx_data) {
			ctx->task_ctx_data = task_ctx_data;
			task_ctx_data = nullptr;
		}
		err = 0;
		task_perf_lists(task);
		mutex_lock(&task->perf_event_mutex);
		// perf_event_exit_task takes the same mutex after the task is marked, so a task found not
		// exiting here will still have this context cleaned up at its exit.
		if (task->flags & PF_EXITING)
			err = -ESRCH;
		else if (task->perf_event_ctxp[ctxn])
			err = -EAGAIN;
		else {
			// The reference from allocation now stands for the task's pointer, and this one is the
			// caller's.
			get_ctx(ctx);
			++ctx->pin_count;
			rcu_assign_pointer(task->perf_event_ctxp[ctxn], ctx);
		}
		mutex_unlock(&task->perf_event_mutex);
		if (err) {
			put_ctx(ctx);
			// Another opener gave the task a context first; ours is dropped and theirs is used.
			if (err == -EAGAIN)
				goto retry;
			goto errout;
		}
	}
	kfree(task_ctx_data);
	return ctx;
errout:
	kfree(task_ctx_data);
	return static_cast<struct perf_event_context *>(ERR_PTR(err));
}

// ---------------------------------------------------------------------------------------
// Event allocation and freeing.

void perf_pending_event(struct irq_work *entry);
void account_event(struct perf_event *event);
void unaccount_event(struct perf_event *event);

bool has_addr_filter(struct perf_event *event) { return event->pmu->nr_addr_filters != 0; }

// Inherited events use the filter list of their parent; the resolved ranges are kept in each
// event, because the same file can lie at different addresses in each task.
struct perf_addr_filters_head *perf_event_addr_filters(struct perf_event *event)
{
	return event->parent ? &event->parent->addr_filters : &event->addr_filters;
}

// Offers the event to one PMU. On success the PMU is set and its module stays referenced until the
// event is freed; on failure both are undone, so the next PMU can be tried.
int perf_try_init_event(struct pmu *pmu, struct perf_event *event)
{
	struct perf_event_context *ctx = nullptr;
	if (pmu->module && !try_module_get(pmu->module))
		return -ENODEV;
	// A sibling's PMU may look at its group; keep the leader's context still meanwhile.
	if (event->group_leader != event && pmu->task_ctx_nr != perf_sw_context) {
		ctx = perf_event_ctx_lock(event->group_leader);
	}
	event->pmu = pmu;
	int ret = pmu->event_init(event);
	if (ctx)
		perf_event_ctx_unlock(ctx);
	// A PMU that cannot tell user from kernel must not accept an event that excludes one of them:
	// its counts would include what the caller asked to leave out. Since event_init already
	// succeeded, its destroy hook is run.
	if (!ret && (pmu->capabilities & PERF_PMU_CAP_NO_EXCLUDE) &&
	    (event->attr.exclude_user || event->attr.exclude_kernel || event->attr.exclude_hv ||
	     event->attr.exclude_idle || event->attr.exclude_host || event->attr.exclude_guest)) {
		if (event->destroy)
			event->destroy(event);
		ret = -EINVAL;
	}
	if (ret) {
		event->pmu = nullptr;
		if (pmu->module)
			module_put(pmu->module);
	}
	return ret;
}

// Tries the parent's PMU for an inherited event, then the PMU registered under the attribute's
// type, then each PMU in turn. In that walk -ENOENT means that the event is not the PMU's, and
// another error ends the search, since the PMU knew the event and refused it.
struct pmu *perf_init_event(struct perf_event *event)
{
	struct pmu *pmu;
	int ret;
	if (event->parent && event->parent->pmu) {
		pmu = event->parent->pmu;
		ret = perf_try_init_event(pmu, event);
		if (!ret)
			return pmu;
	}
	rcu_read_lock();
	pmu = static_cast<struct pmu *>(idr_find(&pmu_idr, event->attr.type));
	rcu_read_unlock();
	if (pmu) {
		ret = perf_try_init_event(pmu, event);
		return ret ? static_cast<struct pmu *>(ERR_PTR(ret)) : pmu;
	}
	mutex_lock(&pmus_lock);
	list_for_each_entry(pmu, &pmus, entry) {
		ret = perf_try_init_event(pmu, event);
		if (!ret) {
			mutex_unlock(&pmus_lock);
			return pmu;
		}
		if (ret != -ENOENT) {
			mutex_unlock(&pmus_lock);
			return static_cast<struct pmu *>(ERR_PTR(ret));
		}
	}
	mutex_unlock(&pmus_lock);
	return static_cast<struct pmu *>(ERR_PTR(-ENOENT));
}

// On an exclusive PMU two events clash when their CPUs overlap, and -1 overlaps with every CPU.
// Called with ctx->mutex held, so the list stands still.
bool exclusive_event_installable(struct perf_event *event, struct perf_event_context *ctx)
{
	if (!(event->pmu->capabilities & PERF_PMU_CAP_EXCLUSIVE))
		return true;
	struct perf_event *iter;
	list_for_each_entry(iter, &ctx->event_list, event_entry) {
		if (iter->pmu == event->pmu && (iter->cpu == -1 || event->cpu == -1 || iter->cpu == event->cpu))
			return false;
	}
	return true;
}

int exclusive_event_init(struct perf_event *event)
{
	struct pmu *pmu = event->pmu;
	if (!(pmu->capabilities & PERF_PMU_CAP_EXCLUSIVE))
		return 0;
	// Per-task users count up, CPU-wide ones down; the two kinds never mix.
	if (event->attach_state & PERF_ATTACH_TASK) {
		int v = atomic_read(&pmu->exclusive_cnt);
		// The sign tells the kind of user: 2 means two per-task events, -1 one CPU-wide event.
		// Crossing zero is refused with -EBUSY, and the exchange loop makes the test and the step
		// one action.
		do {
			if (v < 0)
				return -EBUSY;
		} while (!atomic_try_cmpxchg(&pmu->exclusive_cnt, &v, v + 1));
	} else {
		int v = atomic_read(&pmu->exclusive_cnt);
		do {
			if (v > 0)
				return -EBUSY;
		} while (!atomic_try_cmpxchg(&pmu->exclusive_cnt, &v, v - 1));
	}
	return 0;
}

void exclusive_event_destroy(struct perf_event *event)
{
	struct pmu *pmu = event->pmu;
	if (!(pmu->capabilities & PERF_PMU_CAP_EXCLUSIVE))
		return;
	if (event->attach_state & PERF_ATTACH_TASK)
		atomic_dec(&pmu->exclusive_cnt);
	else
		atomic_inc(&pmu->exclusive_cnt);
}

// Readers walking an event list under RCU may still look at the event, so it and its ranges are
// freed after the grace period.
void free_event_rcu(struct rcu_head *head)
{
	struct perf_event *event = container_of(head, struct perf_event, rcu_head);
	kfree(event->addr_filter_ranges);
	kfree(event);
}

void ring_buffer_attach(struct perf_event *event, struct perf_buffer *rb);

void free_filters_list(struct list_head *filters)
{
	struct perf_addr_filter *filter, *iter;
	list_for_each_entry_safe(filter, iter, filters, entry) {
		if (filter->inode)
			iput(filter->inode);
		list_del(&filter->entry);
		kfree(filter);
	}
}

void perf_event_free_bpf_prog(struct perf_event *event);

void _free_event(struct perf_event *event)
{
	// The irq_work holds a pointer into the event. A queued one must finish before anything is
	// torn down.
	irq_work_sync(&event->pending);
	unaccount_event(event);
	security_perf_event_free(event);
	if (event->rb) {
		mutex_lock(&event->mmap_mutex);
		ring_buffer_attach(event, nullptr);
		mutex_unlock(&event->mmap_mutex);
	}
	// Inherited events took no callchain buffers of their own in perf_event_alloc, so only a
	// top-level event gives them back.
	if (!event->parent && (event->attr.sample_type & PERF_SAMPLE_CALLCHAIN))
		put_callchain_buffers();
	perf_event_free_bpf_prog(event);
	if (!event->parent && event->addr_filters.list.next) {
		free_filters_list(&event->addr_filters.list);
	}
	if (event->destroy)
		event->destroy(event);
	// Drops the reference that installation handed to the event. A failed open clears event->ctx
	// beforehand, because there the opener still owns that reference.
	if (event->ctx)
		put_ctx(event->ctx);
	if (event->hw.target)
		put_task_struct(event->hw.target);
	if (event->pmu) {
		exclusive_event_destroy(event);
		if (event->pmu->module)
			module_put(event->pmu->module);
	}
	call_rcu(&event->rcu_head, free_event_rcu);
}

// For events that must hold exactly one reference: failed creation, dead children.
void free_event(struct perf_event *event)
{
	long count = atomic_long_cmpxchg(&event->refcount, 1, 0);
	if (count != 1) {
		pr_warn("unexpected event refcount: %ld; ptr=%p\n", count, event);
		return;
	}
	_free_event(event);
}

void put_event(struct perf_event *event)
{
	if (!atomic_long_dec_and_test(&event->refcount))
		return;
	_free_event(event);
}

// Builds an event that belongs to no context yet: fields first, then the PMU, then what the PMU
// and the sample type require. The error labels undo these steps in reverse order. A child gets
// its parent's clock and overflow handler, and the one reference belongs to the caller.
struct perf_event *perf_event_alloc(struct perf_event_attr *attr, int cpu, struct task_struct *task,
				    struct perf_event *group_leader, struct perf_event *parent_event,
				    perf_overflow_handler_t overflow_handler, void *context)
{
	struct pmu *pmu;
	int err;
	// -1 read as unsigned is beyond NR_CPUS, so it passes only together with a task; an event on
	// no CPU and no task could not be scheduled.
	if ((unsigned int)cpu >= NR_CPUS && !(cpu == -1 && task))
		return static_cast<struct perf_event *>(ERR_PTR(-EINVAL));
	struct perf_event *event = static_cast<struct perf_event *>(kzalloc(sizeof(*event), GFP_KERNEL));
	if (!event)
		return static_cast<struct perf_event *>(ERR_PTR(-ENOMEM));
	if (!group_leader)
		group_leader = event;
	mutex_init(&event->child_mutex);
	INIT_LIST_HEAD(&event->child_list);
	INIT_LIST_HEAD(&event->event_entry);
	INIT_LIST_HEAD(&event->sibling_list);
	INIT_LIST_HEAD(&event->active_list);
	INIT_LIST_HEAD(&event->group_node);
	INIT_LIST_HEAD(&event->migrate_entry);
	INIT_LIST_HEAD(&event->hlist_entry);
	INIT_LIST_HEAD(&event->active_entry);
	INIT_LIST_HEAD(&event->rb_entry);
	INIT_LIST_HEAD(&event->owner_entry);
	INIT_LIST_HEAD(&event->sb_list);
	INIT_LIST_HEAD(&event->addr_filters.list);
	raw_spin_lock_init(&event->addr_filters.lock);
	init_waitqueue_head(&event->waitq);
	init_irq_work(&event->pending, perf_pending_event);
	mutex_init(&event->mmap_mutex);
	// One reference for the file or kernel user that holds the event. Each inherited child later
	// takes another on its parent.
	atomic_long_set(&event->refcount, 1);
	event->cpu = cpu;
	event->attr = *attr;
	event->group_leader = group_leader;
	event->pmu = nullptr;
	event->oncpu = -1;
	event->parent = parent_event;
	event->ns = task_active_pid_ns(current);
	event->id = (u64)atomic64_inc_return(&perf_event_id);
	event->state = PERF_EVENT_STATE_INACTIVE;
	event->pending_disable = -1;
	if (task) {
		event->attach_state = PERF_ATTACH_TASK;
		event->hw.target = get_task_struct(task);
	}
	event->clock = local_clock;
	if (parent_event)
		event->clock = parent_event->clock;
	// A child without a handler of its own reports through its parent's, with the parent's context
	// value.
	if (!overflow_handler && parent_event) {
		overflow_handler = parent_event->overflow_handler;
		context = parent_event->overflow_handler_context;
	}
	if (overflow_handler) {
		event->overflow_handler = overflow_handler;
		event->overflow_handler_context = context;
	} else if (attr->write_backward) {
		event->overflow_handler = perf_event_output_backward;
	} else {
		event->overflow_handler = perf_event_output_forward;
	}
	if (attr->disabled)
		event->state = PERF_EVENT_STATE_OFF;
	struct hw_perf_event *hwc = &event->hw;
	hwc->sample_period = attr->sample_period;
	// The rate of a frequency event is not known yet. Starting at 1 makes it overflow at once, and
	// perf_adjust_period then steers the period.
	if (attr->freq && attr->sample_freq)
		hwc->sample_period = 1;
	hwc->last_period = hwc->sample_period;
	local64_set(&hwc->period_left, (s64)hwc->sample_period);
	// A read inside a sample adds the event's own count to those of children that have exited. The
	// counts of live children would be missing, so the pair is refused.
	if (attr->inherit && (attr->sample_type & PERF_SAMPLE_READ)) {
		err = -EINVAL;
		goto err_ns;
	}
	if (!(attr->sample_type & PERF_SAMPLE_BRANCH_STACK))
		event->attr.branch_sample_type = 0;
	pmu = perf_init_event(event);
	if (IS_ERR(pmu)) {
		err = (int)PTR_ERR(pmu);
		goto err_ns;
	}
	if (event->attr.aux_output && !(pmu->capabilities & PERF_PMU_CAP_AUX_OUTPUT)) {
		err = -EOPNOTSUPP;
		goto err_pmu;
	}
	err = exclusive_event_init(event);
	if (err)
		goto err_pmu;
	if (has_addr_filter(event)) {
		event->addr_filter_ranges = static_cast<struct perf_addr_filter_range *>(
			kcalloc(pmu->nr_addr_filters, sizeof(struct perf_addr_filter_range), GFP_KERNEL));
		if (!event->addr_filter_ranges) {
			err = -ENOMEM;
			goto err_per_task;
		}
		// The child starts with its parent's resolved ranges, copied under the parent's lock
		// because a filter change may be rewriting them.
		if (event->parent) {
			struct perf_addr_filters_head *ifh = perf_event_addr_filters(event);
			raw_spin_lock_irq(&ifh->lock);
			memcpy(event->addr_filter_ranges, event->parent->addr_filter_ranges,
			       pmu->nr_addr_filters * sizeof(struct perf_addr_filter_range));
			raw_spin_unlock_irq(&ifh->lock);
		}
		// Differs from the zero in hw.addr_filters_gen, so the first perf_event_addr_filters_sync
		// hands the ranges to the PMU.
		event->addr_filters_gen = 1;
	}
	// Chain buffers are shared by all events, and an inherited event relies on its parent's claim,
	// which lasts at least as long as the child does.
	if (!event->parent && (event->attr.sample_type & PERF_SAMPLE_CALLCHAIN)) {
		err = get_callchain_buffers(attr->sample_max_stack);
		if (err)
			goto err_addr_filters;
	}
	err = security_perf_event_alloc(event);
	if (err)
		goto err_callchain_buffer;
	account_event(event);
	return event;

err_callchain_buffer:
	if (!event->parent && (event->attr.sample_type & PERF_SAMPLE_CALLCHAIN))
		put_callchain_buffers();
err_addr_filters:
	kfree(event->addr_filter_ranges);
err_per_task:
	exclusive_event_destroy(event);
err_pmu:
	if (event->destroy)
		event->destroy(event);
	if (pmu->module)
		module_put(pmu->module);
err_ns:
	if (event->hw.target)
		put_task_struct(event->hw.target);
	kfree(event);
	return static_cast<struct perf_event *>(ERR_PTR(err));
}

// ---------------------------------------------------------------------------------------
// Accounting at creation.

// The per-kind counters the emitters and the tick look at, moved by delta; whether the
// event needs the switch hooks.
bool count_sideband(struct perf_event *event, int delta)
{
	// Called with 1 at creation and -1 at freeing. Deciding both from one table keeps the counters
	// balanced, provided the attribute bits it reads do not change in between.
	const struct perf_event_attr &a = event->attr;
	struct {
		bool wanted;
		atomic_t *counter;
	} kinds[] = {
		{a.mmap || a.mmap_data, &nr_mmap_events}, {a.comm != 0, &nr_comm_events},
		{a.namespaces != 0, &nr_namespaces_events}, {a.task != 0, &nr_task_events},
		{a.freq != 0, &nr_freq_events}, {a.context_switch != 0, &nr_switch_events},
		{a.ksymbol != 0, &nr_ksymbol_events}, {a.bpf_event != 0, &nr_bpf_events},
	};
	for (auto &k : kinds)
		if (k.wanted)
			atomic_add(delta, k.counter);
	// Task events must follow their task across switches, context_switch events record each
	// switch, and a branch stack belongs to one task. Others do without the hooks.
	return (event->attach_state & PERF_ATTACH_TASK) || a.context_switch ||
	       (a.sample_type & PERF_SAMPLE_BRANCH_STACK);
}

struct delayed_work perf_sched_work;
void perf_sched_delayed_fn(struct work_struct *);

void account_event(struct perf_event *event)
{
	// A child is not counted: it holds a reference on its parent, whose own count keeps the hooks
	// and emitters on.
	if (event->parent)
		return;
	if (count_sideband(event, 1)) {
		// The first user turns the switch hooks on; later ones only count.
		if (!atomic_inc_not_zero(&perf_sched_count)) {
			mutex_lock(&perf_sched_mutex);
			// The switch-off work is made with the first user it can follow.
			if (!perf_sched_work.work.func)
				INIT_DELAYED_WORK(&perf_sched_work, perf_sched_delayed_fn);
			// Checked again under the mutex, as another opener may have been first. The key goes
			// on and running readers finish before the count leaves zero, so whoever sees a count
			// above zero can rely on the hooks.
			if (!atomic_read(&perf_sched_count)) {
				static_branch_enable(&perf_sched_events);
				synchronize_rcu();
			}
			atomic_inc(&perf_sched_count);
			mutex_unlock(&perf_sched_mutex);
		}
	}
	if (!(event->attach_state & PERF_ATTACH_TASK) &&
	    (event->attr.mmap || event->attr.comm || event->attr.task || event->attr.mmap_data || event->attr.mmap2 ||
	     event->attr.comm_exec || event->attr.context_switch || event->attr.ksymbol || event->attr.bpf_event)) {
		// A CPU-wide event is found by the emitters through this list; a task event is found
		// through its task's contexts and needs no entry.
		struct perf_cpu_state *s = cpu_state_of(event->cpu);
		unsigned long flags;
		raw_spin_lock_irqsave(&s->sb_lock, flags);
		list_add_tail_rcu(&event->sb_list, &s->sb_list);
		raw_spin_unlock_irqrestore(&s->sb_lock, flags);
	}
}

void perf_sched_delayed_fn(struct work_struct *)
{
	mutex_lock(&perf_sched_mutex);
	// Drops the last count, which unaccount_event left standing. If a user came during the delay
	// the count was above 1, the result is not zero and the hooks stay on.
	if (atomic_dec_and_test(&perf_sched_count))
		static_branch_disable(&perf_sched_events);
	mutex_unlock(&perf_sched_mutex);
}

void unaccount_event(struct perf_event *event)
{
	if (event->parent)
		return;
	if (count_sideband(event, -1)) {
		// The last user switches the hooks off a second later, unless a new one came.
		if (!atomic_add_unless(&perf_sched_count, -1, 1))
			schedule_delayed_work(&perf_sched_work, HZ_TICKS);
	}
	if (!list_empty(&event->sb_list) && event->sb_list.next) {
		struct perf_cpu_state *s = &cpu_state[event->cpu];
		unsigned long flags;
		raw_spin_lock_irqsave(&s->sb_lock, flags);
		// A reader may stand on this entry and still follow its next pointer. The entry is made an
		// empty list only after the grace period.
		list_del_rcu(&event->sb_list);
		raw_spin_unlock_irqrestore(&s->sb_lock, flags);
		synchronize_rcu();
		INIT_LIST_HEAD(&event->sb_list);
	}
}

} // namespace

// ---------------------------------------------------------------------------------------
// PMU operations with their defaults, the multiplexing timer and the tick.

void perf_pmu_disable(struct pmu *pmu)
{
	// Calls nest, counted for each CPU, and only the outermost one reaches the hardware. Each call
	// must be matched by perf_pmu_enable on the same CPU.
	int *count = &pmu->pmu_disable_count[smp_processor_id()];
	if (!(*count)++)
		pmu->pmu_disable(pmu);
}

void perf_pmu_enable(struct pmu *pmu)
{
	int *count = &pmu->pmu_disable_count[smp_processor_id()];
	// The hardware starts again only with the last enable, so changes made between nested pairs
	// take effect together.
	if (!--(*count))
		pmu->pmu_enable(pmu);
}

namespace {

// Fill the operations a PMU leaves out, so the scheduling paths can call them without testing for
// null.
void perf_pmu_nop_void(struct pmu *) {}
void perf_pmu_nop_txn(struct pmu *, unsigned int) {}
int perf_pmu_nop_int(struct pmu *) { return 0; }
int perf_event_nop_int(struct perf_event *, u64) { return 0; }
int perf_event_idx_default(struct perf_event *) { return 0; }

// The default transaction for a PMU that can be switched off: it stays off from here until commit
// or cancel, so the group's members start together. A read transaction needs no such pause. The
// flags are kept for the end call, which must know whether to enable again.
void perf_pmu_start_txn(struct pmu *pmu, unsigned int flags)
{
	cpu_context_of(pmu, (int)smp_processor_id())->txn_flags = flags;
	if (flags & ~PERF_PMU_TXN_ADD)
		return;
	perf_pmu_disable(pmu);
}

// Must mirror perf_pmu_start_txn: only a transaction that disabled the PMU enables it here. This
// default has no limits of its own to test, so it succeeds.
int perf_pmu_commit_txn(struct pmu *pmu)
{
	struct perf_cpu_context *cpuctx = cpu_context_of(pmu, (int)smp_processor_id());
	unsigned int flags = cpuctx->txn_flags;
	cpuctx->txn_flags = 0;
	if (flags & ~PERF_PMU_TXN_ADD)
		return 0;
	perf_pmu_enable(pmu);
	return 0;
}

void perf_pmu_cancel_txn(struct pmu *pmu)
{
	struct perf_cpu_context *cpuctx = cpu_context_of(pmu, (int)smp_processor_id());
	unsigned int flags = cpuctx->txn_flags;
	cpuctx->txn_flags = 0;
	if (flags & ~PERF_PMU_TXN_ADD)
		return;
	perf_pmu_enable(pmu);
}

// Rotates the groups and runs again one interval later while there is something to rotate.
// Otherwise it marks itself inactive under hrtimer_lock and stops, and the next group that finds
// no room starts it again.
enum hrtimer_restart perf_mux_hrtimer_handler(struct hrtimer *hr)
{
	struct perf_cpu_context *cpuctx = container_of(hr, struct perf_cpu_context, hrtimer);
	bool rotations = perf_rotate_context(cpuctx);
	raw_spin_lock(&cpuctx->hrtimer_lock);
	if (rotations)
		hrtimer_forward(hr, ktime_get(), ns_to_ktime(cpuctx->hrtimer_interval));
	else
		cpuctx->hrtimer_active = 0;
	raw_spin_unlock(&cpuctx->hrtimer_lock);
	return rotations ? HRTIMER_RESTART : HRTIMER_NORESTART;
}

// Software events need no counters, so their contexts get no timer. An interval below 1 is set to
// 4 ms, in the PMU as well, so that its file shows the value in use.
void __perf_mux_hrtimer_init(struct perf_cpu_context *cpuctx, struct pmu *pmu)
{
	if (pmu->task_ctx_nr == perf_sw_context)
		return;
	int interval = pmu->hrtimer_interval_ms;
	if (interval < 1)
		interval = pmu->hrtimer_interval_ms = 4;
	cpuctx->hrtimer_interval = (u64)interval * NSEC_PER_MSEC;
	raw_spin_lock_init(&cpuctx->hrtimer_lock);
	hrtimer_init(&cpuctx->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_HARD);
	cpuctx->hrtimer.function = perf_mux_hrtimer_handler;
}

} // namespace

namespace {

// Called with each group that does not fit, so a timer that is already running must be left alone:
// restarting it would keep pushing the next rotation away. The flag and the start are covered by
// hrtimer_lock.
void perf_mux_hrtimer_restart(struct perf_cpu_context *cpuctx)
{
	struct pmu *pmu = cpuctx->ctx.pmu;
	if (pmu->task_ctx_nr == perf_sw_context)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&cpuctx->hrtimer_lock, flags);
	if (!cpuctx->hrtimer_active) {
		cpuctx->hrtimer_active = 1;
		hrtimer_forward(&cpuctx->hrtimer, ktime_get(), ns_to_ktime(cpuctx->hrtimer_interval));
		hrtimer_start_range_ns(&cpuctx->hrtimer, hrtimer_get_expires(&cpuctx->hrtimer), 0,
				       HRTIMER_MODE_ABS_PINNED_HARD);
	}
	raw_spin_unlock_irqrestore(&cpuctx->hrtimer_lock, flags);
}

// Picks the group that gives up its place: the first running flexible one, or the first that may
// run on this CPU if none is running. The flag is cleared here and set again by the next group
// that fails to fit.
struct perf_event *ctx_event_to_rotate(struct perf_event_context *ctx)
{
	struct perf_event *event = list_first_entry_or_null(&ctx->flexible_active, struct perf_event, active_list);
	if (!event) {
		list_for_each_entry(event, &ctx->flexible_groups.list, group_node)
			if (event->cpu == -1 || event->cpu == (int)smp_processor_id())
				goto found;
		event = nullptr;
	}
found:
	ctx->rotate_necessary = 0;
	return event;
}

void rotate_ctx(struct perf_event_context *ctx, struct perf_event *event)
{
	// Taken out and put back with a new index: last among the groups of its CPU.
	if (!ctx->rotate_disable) {
		del_event_from_groups(event, ctx);
		add_event_to_groups(event, ctx);
	}
}

bool perf_rotate_context(struct perf_cpu_context *cpuctx)
{
	// With groups A, B and C and room for two, A and B run first. A goes to the end, the list
	// reads B, C, A, and B and C run next. At most one group from each context moves at a time.
	struct perf_event *cpu_event = nullptr, *task_event = nullptr;
	struct perf_event_context *task_ctx = cpuctx->task_ctx;
	bool cpu_rotate = cpuctx->ctx.rotate_necessary;
	bool task_rotate = task_ctx && task_ctx->rotate_necessary;
	if (!(cpu_rotate || task_rotate))
		return false;
	perf_ctx_lock(cpuctx, task_ctx);
	perf_pmu_disable(cpuctx->ctx.pmu);
	if (task_rotate)
		task_event = ctx_event_to_rotate(task_ctx);
	if (cpu_rotate)
		cpu_event = ctx_event_to_rotate(&cpuctx->ctx);
	// The task's flexible groups come off even if just the CPU context rotates, because CPU groups
	// are offered the counters before them.
	if (task_event || (task_ctx && cpu_event))
		ctx_sched_out(task_ctx, cpuctx, EVENT_FLEXIBLE);
	if (cpu_event)
		cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
	if (task_event)
		rotate_ctx(task_ctx, task_event);
	if (cpu_event)
		rotate_ctx(&cpuctx->ctx, cpu_event);
	perf_event_sched_in(cpuctx, task_ctx);
	perf_pmu_enable(cpuctx->ctx.pmu);
	perf_ctx_unlock(cpuctx, task_ctx);
	return true;
}

// A period that would give sample_freq samples a second at the observed rate, computed
// without overflowing 64 bits.
u64 perf_calculate_period(struct perf_event *, u64 nsec, u64 count, u64 sample_freq)
{
	u64 dividend = count * 1000000000ULL;
	u64 divisor = nsec * sample_freq;
	auto fls64 = [](u64 v) -> int { return v ? 64 - __builtin_clzll(v) : 0; };
	// The period is count * 1e9 / (nsec * sample_freq). A million events in 4,000,000 ns with 1000
	// samples a second wanted gives 1e15 / 4e9 = 250000 events between samples.
	u64 a = count, b = 1000000000ULL, c = nsec, d = sample_freq;
	int count_fls = fls64(a), nsec_fls = fls64(c), frequency_fls = fls64(d), sec_fls = 30;
	// While both products need more than 64 bits, one factor of each loses a bit. Both sides are
	// halved together, so the quotient barely changes, and the larger factor is shifted because it
	// loses less precision.
	while (count_fls + sec_fls > 64 && nsec_fls + frequency_fls > 64) {
		if (nsec_fls > frequency_fls) {
			c >>= 1;
			nsec_fls--;
		} else {
			d >>= 1;
			frequency_fls--;
		}
		if (count_fls > sec_fls) {
			a >>= 1;
			count_fls--;
		} else {
			b >>= 1;
			sec_fls--;
		}
	}
	if (count_fls + sec_fls > 64) {
		while (count_fls + sec_fls > 64) {
			if (count_fls > sec_fls) {
				a >>= 1;
				count_fls--;
			} else {
				b >>= 1;
				sec_fls--;
			}
		}
	} else if (nsec_fls + frequency_fls > 64) {
		while (nsec_fls + frequency_fls > 64) {
			if (nsec_fls > frequency_fls) {
				c >>= 1;
				nsec_fls--;
			} else {
				d >>= 1;
				frequency_fls--;
			}
		}
	}
	dividend = a * b;
	divisor = c * d;
	// A zero product leaves the dividend as the answer, which avoids dividing by zero.
	if (!divisor)
		return dividend;
	return dividend / divisor;
}

void perf_adjust_period(struct perf_event *event, u64 nsec, u64 count, bool disable)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 period = perf_calculate_period(event, nsec, count, event->attr.sample_freq);
	// Moves an eighth of the way to the wanted period, so that one odd interval does not throw it
	// off. From 1000 towards 1800 the step is (800 + 7) / 8 = 100, giving 1100. A period that
	// comes out as 0 is raised to 1.
	s64 delta = ((s64)period - (s64)hwc->sample_period + 7) / 8;
	u64 sample_period = hwc->sample_period + (u64)delta;
	if (!sample_period)
		sample_period = 1;
	hwc->sample_period = sample_period;
	// What is left from a much longer period would put off the next sample, so beyond eight new
	// periods the count starts over. The caller says whether the event is running and must be
	// stopped around the change.
	if (local64_read(&hwc->period_left) > 8 * (s64)sample_period) {
		if (disable)
			event->pmu->stop(event, PERF_EF_UPDATE);
		local64_set(&hwc->period_left, 0);
		if (disable)
			event->pmu->start(event, PERF_EF_RELOAD);
	}
}

void perf_adjust_freq_unthr_context(struct perf_event_context *ctx, bool needs_unthr)
{
	// Without frequency events or throttled ones the walk would do nothing, so the tick avoids
	// taking the lock.
	if (!(ctx->nr_freq || needs_unthr))
		return;
	raw_spin_lock(&ctx->lock);
	perf_pmu_disable(ctx->pmu);
	struct perf_event *event;
	list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
		if (event->state != PERF_EVENT_STATE_ACTIVE)
			continue;
		if (!event_filter_match(event))
			continue;
		perf_pmu_disable(event->pmu);
		struct hw_perf_event *hwc = &event->hw;
		// A new tick brings a new sample budget: throttled events are started again here, with the
		// record that tells readers where the gap ends.
		if (hwc->interrupts == MAX_INTERRUPTS) {
			hwc->interrupts = 0;
			perf_log_throttle(event, 1);
			event->pmu->start(event, 0);
		}
		if (!event->attr.freq || !event->attr.sample_freq)
			goto next;
		{
			// Stopping with an update folds the hardware's count into event->count, so that the
			// difference since the last tick is exact.
			event->pmu->stop(event, PERF_EF_UPDATE);
			u64 now = (u64)local64_read(&event->count);
			s64 delta = (s64)(now - hwc->freq_count_stamp);
			hwc->freq_count_stamp = now;
			if (delta > 0)
				perf_adjust_period(event, TICK_NSEC_PERF, (u64)delta, false);
			// Reload is asked for only when the period may have changed; otherwise the counter
			// goes on from where it stopped.
			event->pmu->start(event, delta > 0 ? PERF_EF_RELOAD : 0);
		}
	next:
		perf_pmu_enable(event->pmu);
	}
	perf_pmu_enable(ctx->pmu);
	raw_spin_unlock(&ctx->lock);
}

} // namespace

void perf_event_task_tick(void)
{
	struct perf_cpu_state *s = this_state();
	// Moving the sequence first gives each event a fresh interrupt count at its next overflow. The
	// contexts are visited only if they have active events, because just those are on the list.
	s->throttled_seq++;
	int throttled = s->throttled_count;
	s->throttled_count = 0;
	struct perf_event_context *ctx, *tmp;
	list_for_each_entry_safe(ctx, tmp, &s->active_ctx_list, active_ctx_list)
		perf_adjust_freq_unthr_context(ctx, throttled != 0);
}

// Counts the users on this CPU that need sched_task called at a switch. perf_pmu_sched_task skips
// the CPU when the count is zero.
void perf_sched_cb_inc(struct pmu *pmu)
{
	cpu_context_of(pmu, (int)smp_processor_id())->sched_cb_usage++;
}

void perf_sched_cb_dec(struct pmu *pmu)
{
	cpu_context_of(pmu, (int)smp_processor_id())->sched_cb_usage--;
}

void perf_pmu_resched(struct pmu *pmu)
{
	struct perf_cpu_context *cpuctx = cpu_context_of(pmu, (int)smp_processor_id());
	struct perf_event_context *task_ctx = cpuctx->task_ctx;
	perf_ctx_lock(cpuctx, task_ctx);
	// Takes both contexts' groups off and offers them the counters afresh. The caller has
	// interrupts off, as perf_ctx_lock requires.
	ctx_resched(cpuctx, task_ctx, EVENT_ALL | EVENT_CPU);
	perf_ctx_unlock(cpuctx, task_ctx);
}

// ---------------------------------------------------------------------------------------
// The context-switch hooks.

namespace {
void perf_pmu_sched_task(struct task_struct *, bool sched_in)
{
	struct pmu *pmu;
	rcu_read_lock();
	// Runs at each switch while the hooks are on. The list is read under RCU, so registering a PMU
	// does not hold up a switch, and the PMU is stopped while its callback runs.
	list_for_each_entry_rcu(pmu, &pmus, entry) {
		if (!pmu->sched_task)
			continue;
		struct perf_cpu_context *cpuctx = cpu_context_of(pmu, (int)smp_processor_id());
		if (!cpuctx->sched_cb_usage)
			continue;
		perf_ctx_lock(cpuctx, cpuctx->task_ctx);
		perf_pmu_disable(pmu);
		pmu->sched_task(cpuctx->task_ctx, sched_in);
		perf_pmu_enable(pmu);
		perf_ctx_unlock(cpuctx, cpuctx->task_ctx);
	}
	rcu_read_unlock();
}

void perf_event_switch(struct task_struct *task, struct task_struct *next_prev, bool sched_in);

// Two contexts cloned from one profile at fork, unchanged since, hold the same events: one
// can stand for the other on the PMU. A pinned context is being changed and never is. The
// profile's own context never trades places with a clone: its events are the ones the
// descriptors name, and the exit of the task that held them would end them.
bool context_equiv(struct perf_event_context *ctx1, struct perf_event_context *ctx2)
{
	if (ctx1->pin_count || ctx2->pin_count)
		return false;
	// An equal parent_gen means that both were cloned while the profile held the same list of
	// events, so their lists match one to one.
	return ctx1->parent_ctx && ctx1->parent_ctx == ctx2->parent_ctx && ctx1->parent_gen == ctx2->parent_gen;
}

// The swap hands each task the other's context, so the counts are traded the other way and stay
// with their tasks. Both events get their times brought up to date first, or the span now ending
// would be charged to the wrong one.
void __perf_event_sync_stat(struct perf_event *event, struct perf_event *next_event)
{
	if (!event->attr.inherit_stat)
		return;
	// The counts so far belong to the task leaving; bring them up to date first.
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
	perf_event_update_time(event);
	perf_event_update_time(next_event);
	s64 value = local64_read(&next_event->count);
	value = local64_xchg(&event->count, value);
	local64_set(&next_event->count, value);
	u64 t = event->total_time_enabled;
	event->total_time_enabled = next_event->total_time_enabled;
	next_event->total_time_enabled = t;
	t = event->total_time_running;
	event->total_time_running = next_event->total_time_running;
	next_event->total_time_running = t;
	perf_event_update_userpage(event);
	perf_event_update_userpage(next_event);
}

// Equal contexts hold their events in the same order: each pair trades its statistics, so
// that every task keeps reading its own counts.
void perf_event_sync_stat(struct perf_event_context *ctx, struct perf_event_context *next_ctx)
{
	if (!ctx->nr_stat)
		return;
	update_context_time(ctx);
	struct perf_event *event = list_first_entry(&ctx->event_list, struct perf_event, event_entry);
	struct perf_event *next_event = list_first_entry(&next_ctx->event_list, struct perf_event, event_entry);
	// The walk pairs the events by position, which is right only because context_equiv has found
	// the two lists alike.
	while (&event->event_entry != &ctx->event_list && &next_event->event_entry != &next_ctx->event_list) {
		__perf_event_sync_stat(event, next_event);
		event = list_next_entry(event, event_entry);
		next_event = list_next_entry(next_event, event_entry);
	}
}

// Whether the task's context of this kind went to next in place of next's own clone.
bool perf_event_context_swap(struct task_struct *task, struct task_struct *next, int ctxn,
			     struct perf_event_context *ctx)
{
	struct perf_event_context *next_ctx = next->perf_event_ctxp[ctxn];
	if (!next_ctx || !ctx->nr_events)
		return false;
	// A look without locks to sort out the common case of unrelated tasks; context_equiv repeats
	// the test under both locks.
	struct perf_event_context *parent = READ_ONCE(ctx->parent_ctx);
	struct perf_event_context *next_parent = READ_ONCE(next_ctx->parent_ctx);
	if (!parent || parent != next_parent)
		return false;
	bool swapped = false;
	raw_spin_lock(&ctx->lock);
	raw_spin_lock(&next_ctx->lock);
	if (context_equiv(ctx, next_ctx)) {
		// The live context becomes next's and stays on the PMU, and next's idle clone goes to the
		// task leaving. Three things must agree afterwards: each context's task, each task's
		// pointer and cpuctx->task_ctx, which still names the live one.
		WRITE_ONCE(ctx->task, next);
		WRITE_ONCE(next_ctx->task, task);
		// The PMU's data describes the task and not the events, so it is traded back and stays
		// with its task.
		void *data = ctx->task_ctx_data;
		ctx->task_ctx_data = next_ctx->task_ctx_data;
		next_ctx->task_ctx_data = data;
		rcu_assign_pointer(task->perf_event_ctxp[ctxn], next_ctx);
		rcu_assign_pointer(next->perf_event_ctxp[ctxn], ctx);
		perf_event_sync_stat(ctx, next_ctx);
		swapped = true;
	}
	raw_spin_unlock(&next_ctx->lock);
	raw_spin_unlock(&ctx->lock);
	return swapped;
}
} // namespace

void __perf_event_task_sched_out(struct task_struct *task, struct task_struct *next)
{
	perf_pmu_sched_task(task, false);
	if (atomic_read(&nr_switch_events))
		perf_event_switch(task, next, false);
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
		if (!ctx)
			continue;
		struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
		// The context is not live here, so nothing of it is on the PMU.
		if (cpuctx->task_ctx != ctx)
			continue;
		// The PMU keeps its programming when the next task runs a clone of this profile.
		if (perf_event_context_swap(task, next, ctxn, ctx))
			continue;
		perf_ctx_lock(cpuctx, ctx);
		task_ctx_sched_out(cpuctx, ctx, EVENT_ALL);
		perf_ctx_unlock(cpuctx, ctx);
	}
}

void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
		if (!ctx)
			continue;
		struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
		// After a swap the live context already belongs to the incoming task and its events are
		// counting; scheduling it again would be wasted work.
		if (cpuctx->task_ctx == ctx)
			continue;
		perf_ctx_lock(cpuctx, ctx);
		if (ctx->nr_events) {
			perf_pmu_disable(ctx->pmu);
			// Pinned task groups come before the CPU's flexible ones.
			if (!list_empty(&ctx->pinned_groups.list))
				cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
			perf_event_sched_in(cpuctx, ctx);
			perf_pmu_enable(ctx->pmu);
		}
		perf_ctx_unlock(cpuctx, ctx);
	}
	// The record of the switch is written once the task's events are in place, as the one for
	// switching out is written before they leave.
	if (atomic_read(&nr_switch_events))
		perf_event_switch(task, prev, true);
	perf_pmu_sched_task(task, true);
}

bool perf_sched_events_enabled(void) { return static_branch_unlikely(&perf_sched_events); }

// ---------------------------------------------------------------------------------------
// Reading.

namespace {

// Request and answer of a read on another CPU. ret stays 0 when there was nothing to read there.
struct perf_read_data {
	struct perf_event *event;
	bool group;
	int ret;
};

void __perf_event_read(void *info)
{
	struct perf_read_data *data = static_cast<struct perf_read_data *>(info);
	struct perf_event *sub, *event = data->event;
	struct perf_event_context *ctx = event->ctx;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	struct pmu *pmu = event->pmu;
	// The task left this CPU: its count was saved when it switched out.
	if (ctx->task && cpuctx->task_ctx != ctx)
		return;
	raw_spin_lock(&ctx->lock);
	// The counts first, then the times: a clock event's count is then never ahead of the
	// time it was enabled.
	if (event->state == PERF_EVENT_STATE_ACTIVE) {
		if (!data->group) {
			pmu->read(event);
			data->ret = 0;
		} else {
			// A read transaction lets the PMU fetch the whole group at once. The siblings can
			// belong to other PMUs, so each is read through its own.
			pmu->start_txn(pmu, PERF_PMU_TXN_READ);
			pmu->read(event);
			list_for_each_entry(sub, &event->sibling_list, sibling_list) {
				if (sub->state == PERF_EVENT_STATE_ACTIVE)
					sub->pmu->read(sub);
			}
			data->ret = pmu->commit_txn(pmu);
		}
	}
	if (ctx->is_active & EVENT_TIME)
		update_context_time(ctx);
	perf_event_update_time(event);
	if (data->group)
		perf_event_update_sibling_time(event);
	raw_spin_unlock(&ctx->lock);
}

// The event's own count plus what exited children left behind. Live children are not in it;
// __perf_event_read_value adds them one by one.
u64 perf_event_count(struct perf_event *event)
{
	return (u64)local64_read(&event->count) + (u64)atomic64_read(&event->child_count);
}

int perf_event_read(struct perf_event *event, bool group)
{
	int state = READ_ONCE(event->state), ret = 0;
again:
	if (state == PERF_EVENT_STATE_ACTIVE) {
		int event_cpu = READ_ONCE(event->oncpu);
		// oncpu is -1 while the event is being taken off, which reads as a CPU beyond NR_CPUS; the
		// saved count is then used as it is.
		if ((unsigned int)event_cpu >= NR_CPUS)
			return 0;
		struct perf_read_data data = {event, group, 0};
		smp_call_function_single(event_cpu, __perf_event_read, &data, 1);
		ret = data.ret;
	} else if (state == PERF_EVENT_STATE_INACTIVE) {
		struct perf_event_context *ctx = event->ctx;
		unsigned long flags;
		raw_spin_lock_irqsave(&ctx->lock, flags);
		state = event->state;
		// The event may have gone on the PMU before the lock was taken; then the saved count is
		// stale and the read starts again through its CPU.
		if (state != PERF_EVENT_STATE_INACTIVE) {
			raw_spin_unlock_irqrestore(&ctx->lock, flags);
			goto again;
		}
		if (ctx->is_active & EVENT_TIME)
			update_context_time(ctx);
		perf_event_update_time(event);
		if (group)
			perf_event_update_sibling_time(event);
		raw_spin_unlock_irqrestore(&ctx->lock, flags);
	}
	return ret;
}

// Sums the event and its live children. child_mutex keeps children from joining or leaving the
// list during the sum. The times are summed as well, so with several tasks running they can exceed
// the time that passed.
u64 __perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running)
{
	struct perf_event *child;
	u64 total = 0;
	*enabled = 0;
	*running = 0;
	mutex_lock(&event->child_mutex);
	(void)perf_event_read(event, false);
	total += perf_event_count(event);
	*enabled += event->total_time_enabled + (u64)atomic64_read(&event->child_total_time_enabled);
	*running += event->total_time_running + (u64)atomic64_read(&event->child_total_time_running);
	list_for_each_entry(child, &event->child_list, child_list) {
		(void)perf_event_read(child, false);
		total += perf_event_count(child);
		*enabled += child->total_time_enabled;
		*running += child->total_time_running;
	}
	mutex_unlock(&event->child_mutex);
	return total;
}

// Called for the leader and then for each inherited copy of the group, with the same array. Counts
// and times are therefore added, while the ids are stored, since each copy yields the same one.
// Slot 0 belongs to the caller.
int __perf_read_group_add(struct perf_event *leader, u64 read_format, u64 *values)
{
	struct perf_event_context *ctx = leader->ctx;
	struct perf_event *sub;
	unsigned long flags;
	int n = 1;
	int ret = perf_event_read(leader, true);
	if (ret)
		return ret;
	raw_spin_lock_irqsave(&ctx->lock, flags);
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		values[n++] += leader->total_time_enabled + (u64)atomic64_read(&leader->child_total_time_enabled);
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		values[n++] += leader->total_time_running + (u64)atomic64_read(&leader->child_total_time_running);
	values[n++] += perf_event_count(leader);
	if (read_format & PERF_FORMAT_ID)
		values[n++] = primary_event_id(leader);
	list_for_each_entry(sub, &leader->sibling_list, sibling_list) {
		values[n++] += perf_event_count(sub);
		if (read_format & PERF_FORMAT_ID)
			values[n++] = primary_event_id(sub);
	}
	raw_spin_unlock_irqrestore(&ctx->lock, flags);
	return 0;
}

int perf_read_group(struct perf_event *event, u64 read_format, char __user *buf)
{
	struct perf_event *leader = event->group_leader, *child;
	// With total time enabled and ids, a group of two fills six words: 2, enabled, count, id,
	// count, id. The array starts zeroed because the helper adds to it.
	u64 *values = static_cast<u64 *>(kzalloc(event->read_size, GFP_KERNEL));
	if (!values)
		return -ENOMEM;
	values[0] = 1 + (u64)leader->nr_siblings;
	mutex_lock(&leader->child_mutex);
	int ret = __perf_read_group_add(leader, read_format, values);
	if (!ret) {
		list_for_each_entry(child, &leader->child_list, child_list) {
			ret = __perf_read_group_add(child, read_format, values);
			if (ret)
				break;
		}
	}
	mutex_unlock(&leader->child_mutex);
	if (!ret) {
		// On success the result is the number of bytes, as read() expects.
		ret = event->read_size;
		if (copy_to_user(buf, values, event->read_size))
			ret = -EFAULT;
	}
	kfree(values);
	return ret;
}

int perf_read_one(struct perf_event *event, u64 read_format, char __user *buf)
{
	u64 enabled, running, values[4];
	int n = 0;
	values[n++] = __perf_event_read_value(event, &enabled, &running);
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		values[n++] = enabled;
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		values[n++] = running;
	if (read_format & PERF_FORMAT_ID)
		values[n++] = primary_event_id(event);
	if (copy_to_user(buf, values, (size_t)n * sizeof(u64)))
		return -EFAULT;
	return n * (int)sizeof(u64);
}

// An event in error, such as a pinned group without room, reads as end of file. A buffer too small
// for the whole answer gives -ENOSPC and no partial data. Called with the context's mutex held.
ssize_t __perf_read(struct perf_event *event, char __user *buf, size_t count)
{
	u64 read_format = event->attr.read_format;
	if (event->state == PERF_EVENT_STATE_ERROR)
		return 0;
	if (count < event->read_size)
		return -ENOSPC;
	if (read_format & PERF_FORMAT_GROUP)
		return perf_read_group(event, read_format, buf);
	return perf_read_one(event, read_format, buf);
}

} // namespace

u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running)
{
	struct perf_event_context *ctx = perf_event_ctx_lock(event);
	u64 count = __perf_event_read_value(event, enabled, running);
	perf_event_ctx_unlock(ctx);
	return count;
}

namespace {
// Works out the present times without a lock, so it can run in the PMU's interrupt.
// shadow_ctx_time plus the clock gives the context's time while the event is on the PMU.
void calc_timer_values(struct perf_event *event, u64 *now, u64 *enabled, u64 *running)
{
	*now = perf_clock();
	u64 ctx_time = event->shadow_ctx_time + *now;
	__perf_update_times(event, ctx_time, enabled, running);
}
} // namespace

int perf_event_read_local(struct perf_event *event, u64 *value, u64 *enabled, u64 *running)
{
	unsigned long flags;
	int ret = 0;
	// With interrupts off the task cannot switch and the event cannot move, so no lock or cross
	// call is needed. The price is that the event must belong to the current task or to this CPU.
	local_irq_save(flags);
	// The children of an inherited event may be counting on other CPUs, which this function does
	// not reach.
	if (event->attr.inherit) {
		ret = -EOPNOTSUPP;
		goto out;
	}
	if ((event->attach_state & PERF_ATTACH_TASK) && event->hw.target != current) {
		ret = -EINVAL;
		goto out;
	}
	if (!(event->attach_state & PERF_ATTACH_TASK) && event->cpu != (int)smp_processor_id()) {
		ret = -EINVAL;
		goto out;
	}
	// A pinned event that is not running here is in error or elsewhere, and its count would pass
	// for a live one.
	if (event->attr.pinned && event->oncpu != (int)smp_processor_id()) {
		ret = -EBUSY;
		goto out;
	}
	// Only an event that is on this PMU has anything new in the hardware; for another the saved
	// count is complete.
	if (event->oncpu == (int)smp_processor_id())
		event->pmu->read(event);
	*value = (u64)local64_read(&event->count);
	if (enabled || running) {
		u64 now, e, r;
		calc_timer_values(event, &now, &e, &r);
		if (enabled)
			*enabled = e;
		if (running)
			*running = r;
	}
out:
	local_irq_restore(flags);
	return ret;
}

// ---------------------------------------------------------------------------------------
// The control page.

void perf_event_update_userpage(struct perf_event *event)
{
	rcu_read_lock();
	struct perf_buffer *rb = rcu_dereference(event->rb);
	if (rb) {
		u64 enabled, running, now;
		calc_timer_values(event, &now, &enabled, &running);
		struct perf_event_mmap_page *userpg = rb->control_page;
		preempt_disable();
		// The lock word is odd while the fields change. The reader in user space compares it
		// before and after and tries again if it was odd or moved. Preemption is off to keep that
		// window short.
		++userpg->lock;
		barrier();
		// An index of 0 tells the reader that no hardware counter can be read and that offset
		// holds the whole count.
		userpg->index = 0;
		if (event->state == PERF_EVENT_STATE_ACTIVE && !(event->hw.state & PERF_HES_STOPPED))
			userpg->index = (u32)event->pmu->event_idx(event);
		userpg->offset = (s64)perf_event_count(event);
		if (userpg->index)
			userpg->offset -= local64_read(&event->hw.prev_count);
		userpg->time_enabled = enabled + (u64)atomic64_read(&event->child_total_time_enabled);
		userpg->time_running = running + (u64)atomic64_read(&event->child_total_time_running);
		arch_perf_update_userpage(event, userpg, now);
		barrier();
		++userpg->lock;
		preempt_enable();
	}
	rcu_read_unlock();
}

// ---------------------------------------------------------------------------------------
// The buffer's attachment to events, and waking its readers.

namespace perf_internal {

struct perf_buffer *ring_buffer_get(struct perf_event *event)
{
	rcu_read_lock();
	struct perf_buffer *rb = rcu_dereference(event->rb);
	// A buffer whose count has reached zero is on its way out and counts as absent. A caller that
	// gets one gives it back with ring_buffer_put.
	if (rb && !refcount_inc_not_zero(&rb->buffer_refs))
		rb = nullptr;
	rcu_read_unlock();
	return rb;
}

namespace {
void rb_free_rcu(struct rcu_head *head)
{
	struct perf_buffer *rb = container_of(head, struct perf_buffer, free_rcu);
	perf_rb_free(rb);
}
} // namespace

// Each attached event holds a reference, so none can be on the list by the last put. Writers may
// still be using the pages under RCU, hence the delayed free.
void ring_buffer_put(struct perf_buffer *rb)
{
	if (!refcount_dec_and_test(&rb->buffer_refs))
		return;
	WARN_ON_ONCE(!list_empty(&rb->attached_events));
	call_rcu(&rb->free_rcu, rb_free_rcu);
}

void ring_buffer_wakeup(struct perf_event *event)
{
	rcu_read_lock();
	struct perf_buffer *rb = rcu_dereference(event->rb);
	if (rb) {
		// Several events can write to one buffer, and a reader may wait on any of them. The
		// parameter serves as the cursor; it is not needed after rb is fetched.
		list_for_each_entry_rcu(event, &rb->attached_events, rb_entry)
			wake_up_all(&event->waitq);
	}
	rcu_read_unlock();
}

void output_wakeup(struct perf_output_handle *handle)
{
	// This can run inside the PMU's interrupt, where a reader cannot be woken. It marks the buffer
	// as readable and leaves the wake-up to perf_pending_event.
	atomic_set(&handle->rb->poll_mask, EPOLLIN);
	handle->event->pending_wakeup = 1;
	irq_work_queue(&handle->event->pending);
}

} // namespace perf_internal

namespace {

// Moves an event from its present buffer to rb, or to none when rb is null. Callers hold
// event->mmap_mutex. The caller's reference on rb passes to the event, and the event's reference
// on the old buffer is dropped.
void ring_buffer_attach(struct perf_event *event, struct perf_buffer *rb)
{
	struct perf_buffer *old_rb = event->rb;
	unsigned long flags;
	WARN_ON_ONCE(event->parent);
	if (event->rb) {
		old_rb = event->rb;
		spin_lock_irqsave(&old_rb->attach_lock, flags);
		list_del_rcu(&event->rb_entry);
		spin_unlock_irqrestore(&old_rb->attach_lock, flags);
		event->rcu_batches = 0;
		event->rcu_pending = 1;
	}
	if (rb) {
		if (event->rcu_pending) {
			// The event has one link for whichever list it is on. A reader waking the old buffer's
			// events may still stand on it, so it joins the new list only after those readers have
			// finished.
			synchronize_rcu();
			event->rcu_pending = 0;
		}
		spin_lock_irqsave(&rb->attach_lock, flags);
		list_add_tail_rcu(&event->rb_entry, &rb->attached_events);
		spin_unlock_irqrestore(&rb->attach_lock, flags);
	}
	if (has_addr_filter(event) && event->pmu->setup_aux && event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->stop(event, 0);
	rcu_assign_pointer(event->rb, rb);
	if (old_rb) {
		// Reached when no new buffer was given: the wait then falls between clearing the pointer
		// and letting the old buffer go.
		if (event->rcu_pending) {
			synchronize_rcu();
			event->rcu_pending = 0;
		}
		ring_buffer_put(old_rb);
		// Someone may be polling for data from the buffer just left; waking them makes them look
		// again.
		wake_up_all(&event->waitq);
	}
}

__poll_t perf_poll(struct file *file, poll_table *wait)
{
	struct perf_event *event = static_cast<struct perf_event *>(file->private_data);
	// Hang-up is the answer for an event without a buffer, and for one whose task has exited with
	// no children left.
	__poll_t events = EPOLLHUP;
	poll_wait(file, &event->waitq, wait);
	if (event->state <= PERF_EVENT_STATE_EXIT && list_empty(&event->child_list))
		return events;
	mutex_lock(&event->mmap_mutex);
	struct perf_buffer *rb = event->rb;
	// The mask is taken and cleared in one step, so a wake-up is reported once and not lost if it
	// comes between the two.
	if (rb)
		events = (__poll_t)atomic_xchg(&rb->poll_mask, 0);
	mutex_unlock(&event->mmap_mutex);
	return events;
}

ssize_t perf_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct perf_event *event = static_cast<struct perf_event *>(file->private_data);
	int ret = security_perf_event_read(event);
	if (ret)
		return ret;
	struct perf_event_context *ctx = perf_event_ctx_lock(event);
	ssize_t n = __perf_read(event, buf, count);
	perf_event_ctx_unlock(ctx);
	return n;
}

void _perf_event_reset(struct perf_event *event)
{
	(void)perf_event_read(event, false);
	local64_set(&event->count, 0);
	perf_event_update_userpage(event);
}

typedef void (*perf_event_func)(struct perf_event *);

// Applies func to the event and its inherited copies. child_mutex keeps the list whole, so a child
// created at this moment is not half treated. Called with the context's mutex held.
void perf_event_for_each_child(struct perf_event *event, perf_event_func func)
{
	struct perf_event *child;
	WARN_ON_ONCE(event->ctx->parent_ctx);
	mutex_lock(&event->child_mutex);
	func(event);
	list_for_each_entry(child, &event->child_list, child_list)
		func(child);
	mutex_unlock(&event->child_mutex);
}

void perf_event_for_each(struct perf_event *event, perf_event_func func)
{
	struct perf_event *sibling;
	// From any member the whole group is reached through its leader, and each member's children
	// through the member.
	event = event->group_leader;
	perf_event_for_each_child(event, func);
	list_for_each_entry(sibling, &event->sibling_list, sibling_list)
		perf_event_for_each_child(sibling, func);
}

// Allows refresh more overflows and enables the event. Each overflow lowers the limit and the one
// that brings it to zero disables the event, so the event stops by itself. Inherited events are
// refused, since each copy has a limit of its own.
int _perf_event_refresh(struct perf_event *event, int refresh)
{
	if (event->attr.inherit || !is_sampling_event(event))
		return -EINVAL;
	atomic_add(refresh, &event->event_limit);
	_perf_event_enable(event);
	return 0;
}

struct period_event {
	struct perf_event *event;
	u64 value;
};

// Runs where the event is. A running event is stopped so that its count is saved, gets the new
// value and starts again with a reload; one that was throttled is released, as its old rate no
// longer applies.
void __perf_event_period(struct perf_event *event, struct perf_cpu_context *, struct perf_event_context *ctx,
			 void *info)
{
	u64 value = *static_cast<u64 *>(info);
	if (event->attr.freq) {
		event->attr.sample_freq = value;
	} else {
		event->attr.sample_period = value;
		event->hw.sample_period = value;
	}
	bool active = event->state == PERF_EVENT_STATE_ACTIVE;
	if (active) {
		perf_pmu_disable(ctx->pmu);
		if (event->hw.interrupts == MAX_INTERRUPTS) {
			event->hw.interrupts = 0;
			perf_log_throttle(event, 1);
		}
		event->pmu->stop(event, PERF_EF_UPDATE);
	}
	// Whatever remained of the old period is dropped, and the new one counts from its start.
	local64_set(&event->hw.period_left, 0);
	if (active) {
		event->pmu->start(event, PERF_EF_RELOAD);
		perf_pmu_enable(ctx->pmu);
	}
}

// For a frequency event the value is samples a second, bounded by the sysctl. Otherwise it is a
// period, whose top bit must be clear because period_left holds it as a signed number.
int _perf_event_period(struct perf_event *event, u64 value)
{
	if (!is_sampling_event(event))
		return -EINVAL;
	if (!value)
		return -EINVAL;
	if (event->attr.freq && value > (u64)sysctl_perf_event_sample_rate)
		return -EINVAL;
	if (event->pmu->check_period(event, value))
		return -EINVAL;
	if (!event->attr.freq && (value & (1ULL << 63)))
		return -EINVAL;
	event_function_call(event, __perf_event_period, &value);
	return 0;
}

int perf_event_set_output(struct perf_event *event, struct perf_event *output_event);
int perf_event_set_filter(struct perf_event *event, void __user *arg);

// A sample passes the event's perf-event program first: a zero answer drops it. Programs
// never nest on one CPU.
void bpf_overflow_handler(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	struct bpf_perf_event_data_kern ctx = {(bpf_user_pt_regs_t *)&regs->user_regs, data, event};
	int ret = 0;
	preempt_disable();
	__this_cpu_inc(bpf_prog_active);
	if (__this_cpu_read(bpf_prog_active) == 1) {
		rcu_read_lock();
		ret = (int)BPF_PROG_RUN(event->prog, &ctx);
		rcu_read_unlock();
	}
	__this_cpu_dec(bpf_prog_active);
	preempt_enable();
	if (ret)
		event->orig_overflow_handler(event, data, regs);
}

int perf_event_set_bpf_handler(struct perf_event *event, u32 prog_fd)
{
	// A kernel counter's handler has a context of its own to serve.
	if (event->overflow_handler_context)
		return -EINVAL;
	if (event->prog)
		return -EEXIST;
	struct bpf_prog *prog = bpf_prog_get_type_dev(prog_fd, BPF_PROG_TYPE_PERF_EVENT, false);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	// The program and the handler it wraps are in place before the new handler is published, since
	// an overflow may come right after that and uses both.
	event->prog = prog;
	event->orig_overflow_handler = READ_ONCE(event->overflow_handler);
	WRITE_ONCE(event->overflow_handler, bpf_overflow_handler);
	return 0;
}

// A uprobe event, of tracefs or of the uprobe PMU: its programs read the probed registers.
bool perf_event_is_uprobe(struct perf_event *event)
{
	auto *call = static_cast<struct trace_event_call *>(event->tp_event);
	return call && (call->flags & TRACE_EVENT_FL_UPROBE);
}

int perf_event_set_bpf_prog(struct perf_event *event, u32 prog_fd)
{
	bool is_uprobe = perf_event_is_uprobe(event);
	if (event->attr.type != PERF_TYPE_TRACEPOINT && !is_uprobe)
		return perf_event_set_bpf_handler(event, prog_fd);
	struct bpf_prog *prog = bpf_prog_get(prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	if (prog->type != (is_uprobe ? BPF_PROG_TYPE_KPROBE : BPF_PROG_TYPE_TRACEPOINT)) {
		bpf_prog_put(prog);
		return -EINVAL;
	}
	// A tracepoint program may read no byte past the event's fields.
	int off = trace_event_get_offsets(static_cast<struct trace_event_call *>(event->tp_event));
	if (!is_uprobe && prog->aux->max_ctx_offset > (u32)off) {
		bpf_prog_put(prog);
		return -EACCES;
	}
	int ret = perf_event_attach_bpf_prog(event, prog);
	if (ret)
		bpf_prog_put(prog);
	return ret;
}

void perf_event_free_bpf_prog(struct perf_event *event)
{
	if (event->attr.type == PERF_TYPE_TRACEPOINT || perf_event_is_uprobe(event)) {
		perf_event_detach_bpf_prog(event);
		return;
	}
	struct bpf_prog *prog = event->prog;
	// A saved handler exists only if a program was attached. The original handler is put back
	// before the program is released, so no later overflow runs it.
	if (!event->orig_overflow_handler)
		return;
	event->overflow_handler = event->orig_overflow_handler;
	event->prog = nullptr;
	bpf_prog_put(prog);
}
int perf_copy_attr(struct perf_event_attr __user *uattr, struct perf_event_attr *attr);

int perf_fget_light(int fd, struct fd *p)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	// The file operations prove that private_data is an event. On success the caller holds the
	// file until fdput, and the event with it.
	if (f.file->f_op != &perf_fops) {
		fdput(f);
		return -EBADF;
	}
	*p = f;
	return 0;
}

void perf_event_enable_one(struct perf_event *event) { _perf_event_enable(event); }
void perf_event_disable_one(struct perf_event *event) { _perf_event_disable(event); }

// Called with the context's mutex held. Enable, disable and reset only choose a function, which
// runs at the end over the event and its children, or over the whole group when the flag asks for
// it. The other commands finish inside the switch.
long _perf_ioctl(struct perf_event *event, unsigned int cmd, unsigned long arg)
{
	perf_event_func func;
	u32 flags = (u32)arg;
	switch (cmd) {
	case PERF_EVENT_IOC_ENABLE:
		func = perf_event_enable_one;
		break;
	case PERF_EVENT_IOC_DISABLE:
		func = perf_event_disable_one;
		break;
	case PERF_EVENT_IOC_RESET:
		func = _perf_event_reset;
		break;
	case PERF_EVENT_IOC_REFRESH:
		return _perf_event_refresh(event, (int)arg);
	case PERF_EVENT_IOC_PERIOD: {
		u64 value;
		if (!is_sampling_event(event))
			return -EINVAL;
		if (copy_from_user(&value, (u64 __user *)arg, sizeof(value)))
			return -EFAULT;
		return _perf_event_period(event, value);
	}
	case PERF_EVENT_IOC_ID: {
		u64 id = primary_event_id(event);
		if (copy_to_user((void __user *)arg, &id, sizeof(id)))
			return -EFAULT;
		return 0;
	}
	case PERF_EVENT_IOC_SET_OUTPUT: {
		int ret;
		// -1 detaches the event from the buffer it shares. A real descriptor needs to be held only
		// during the call, because the event then has its own reference on the buffer.
		if ((int)arg != -1) {
			struct fd output;
			ret = perf_fget_light((int)arg, &output);
			if (ret)
				return ret;
			struct perf_event *output_event = static_cast<struct perf_event *>(output.file->private_data);
			ret = perf_event_set_output(event, output_event);
			fdput(output);
		} else {
			ret = perf_event_set_output(event, nullptr);
		}
		return ret;
	}
	case PERF_EVENT_IOC_SET_FILTER:
		return perf_event_set_filter(event, (void __user *)arg);
	case PERF_EVENT_IOC_SET_BPF:
		return perf_event_set_bpf_prog(event, (u32)arg);
	case PERF_EVENT_IOC_QUERY_BPF:
		return perf_event_query_prog_array(event, (void __user *)arg);
	case PERF_EVENT_IOC_PAUSE_OUTPUT: {
		struct perf_buffer *rb = ring_buffer_get(event);
		if (!rb || !rb->data_page_count) {
			if (rb)
				ring_buffer_put(rb);
			return -EINVAL;
		}
		// Writers look at this flag by themselves; nothing is stopped here. An event without data
		// pages has no output to pause and is refused.
		WRITE_ONCE(rb->is_paused, (int)(arg != 0));
		ring_buffer_put(rb);
		return 0;
	}
	case PERF_EVENT_IOC_MODIFY_ATTRIBUTES: {
		struct perf_event_attr new_attr;
		int err = perf_copy_attr((struct perf_event_attr __user *)arg, &new_attr);
		if (err)
			return err;
		if (new_attr.type != event->attr.type)
			return -EINVAL;
		if (event->attr.type != PERF_TYPE_BREAKPOINT)
			return -EOPNOTSUPP;
		// The event is off while its breakpoint is changed. It is enabled again whether or not the
		// change was accepted, unless its attribute says that it starts disabled.
		_perf_event_disable(event);
		err = modify_user_hw_breakpoint_check(event, &new_attr, true);
		if (!event->attr.disabled)
			_perf_event_enable(event);
		return err;
	}
	default:
		return -ENOTTY;
	}
	if (flags & PERF_IOC_FLAG_GROUP)
		perf_event_for_each(event, func);
	else
		perf_event_for_each_child(event, func);
	return 0;
}

long perf_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct perf_event *event = static_cast<struct perf_event *>(file->private_data);
	long ret = security_perf_event_write(event);
	if (ret)
		return ret;
	struct perf_event_context *ctx = perf_event_ctx_lock(event);
	ret = _perf_ioctl(event, cmd, arg);
	perf_event_ctx_unlock(ctx);
	return ret;
}

long perf_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	// The commands that carry a pointer name it with 4 bytes in a 32-bit caller.
	switch (_IOC_NR(cmd)) {
	case 6:
	case 7:
	case 10:
	case 11:
		if (_IOC_SIZE(cmd) == sizeof(compat_uptr_t)) {
			// The size is part of the command number. Replacing 4 by the native pointer size makes
			// the command equal to the one that _perf_ioctl's switch knows.
			cmd &= ~(((1U << _IOC_SIZEBITS) - 1) << _IOC_SIZESHIFT);
			cmd |= (unsigned int)sizeof(void *) << _IOC_SIZESHIFT;
		}
		break;
	}
	return perf_ioctl(file, cmd, arg);
}

int perf_fasync(int fd, struct file *filp, int on)
{
	struct inode *inode = file_inode(filp);
	struct perf_event *event = static_cast<struct perf_event *>(filp->private_data);
	// The asynchronous list of a file is changed under its inode lock. A positive answer from the
	// helper only says that the list changed, so it becomes 0.
	inode_lock(inode);
	int retval = fasync_helper(fd, filp, on, &event->fasync);
	inode_unlock(inode);
	return retval < 0 ? retval : 0;
}

} // namespace

namespace {
// The caller's own events and their children, each under its context's lock.
int perf_event_task_apply(perf_event_func func)
{
	struct perf_event *event;
	task_perf_lists(current);
	mutex_lock(&current->perf_event_mutex);
	list_for_each_entry(event, &current->perf_event_list, owner_entry) {
		// The events on this list may belong to different contexts, so each is locked in turn. The
		// outer mutex keeps the list from changing and is taken before a context's.
		struct perf_event_context *ctx = perf_event_ctx_lock(event);
		perf_event_for_each_child(event, func);
		perf_event_ctx_unlock(ctx);
	}
	mutex_unlock(&current->perf_event_mutex);
	return 0;
}
} // namespace

int perf_event_task_enable(void) { return perf_event_task_apply(perf_event_enable_one); }

int perf_event_task_disable(void) { return perf_event_task_apply(perf_event_disable_one); }

void perf_event_enable(struct perf_event *event)
{
	struct perf_event_context *ctx = perf_event_ctx_lock(event);
	_perf_event_enable(event);
	perf_event_ctx_unlock(ctx);
}

void perf_event_disable(struct perf_event *event)
{
	struct perf_event_context *ctx = perf_event_ctx_lock(event);
	_perf_event_disable(event);
	perf_event_ctx_unlock(ctx);
}

// For code already on the event's CPU with interrupts off, where the mutex cannot be taken. The
// event is switched off directly under the context locks.
void perf_event_disable_local(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	// Only where the event's context is live here.
	if (ctx->task && cpuctx->task_ctx != ctx)
		return;
	perf_ctx_lock(cpuctx, ctx->task ? ctx : nullptr);
	__perf_event_disable(event, cpuctx, ctx, nullptr);
	perf_ctx_unlock(cpuctx, ctx->task ? ctx : nullptr);
}

void perf_event_disable_inatomic(struct perf_event *event)
{
	// Callable from an NMI, as it takes no lock. The CPU is recorded so that a handler that runs
	// elsewhere can send the work on. event_sched_out honours the mark if the event leaves first.
	WRITE_ONCE(event->pending_disable, (int)smp_processor_id());
	irq_work_queue(&event->pending);
}

int perf_event_refresh(struct perf_event *event, int refresh)
{
	struct perf_event_context *ctx = perf_event_ctx_lock(event);
	int ret = _perf_event_refresh(event, refresh);
	perf_event_ctx_unlock(ctx);
	return ret;
}

// Hands the ranges to the PMU if they changed since it last took them. The two generations make
// repeated calls cheap, and the lock keeps a filter change from altering the ranges halfway.
void perf_event_addr_filters_sync(struct perf_event *event)
{
	struct perf_addr_filters_head *ifh = perf_event_addr_filters(event);
	if (!has_addr_filter(event))
		return;
	raw_spin_lock(&ifh->lock);
	if (event->addr_filters_gen != event->hw.addr_filters_gen) {
		event->pmu->addr_filters_sync(event);
		event->hw.addr_filters_gen = event->addr_filters_gen;
	}
	raw_spin_unlock(&ifh->lock);
}

// ---------------------------------------------------------------------------------------
// Mapping the buffer.

namespace {

vm_fault_t perf_mmap_fault(struct vm_fault *vmf)
{
	struct perf_event *event = static_cast<struct perf_event *>(vmf->vma->vm_file->private_data);
	vm_fault_t ret = VM_FAULT_SIGBUS;
	// Only the control page may be written by the reader.
	if (vmf->flags & FAULT_FLAG_MKWRITE) {
		// Making a page writable after the fact is allowed for page 0 alone, where the reader
		// stores its position. The data pages are for reading.
		if (vmf->pgoff == 0)
			ret = 0;
		return ret;
	}
	rcu_read_lock();
	struct perf_buffer *rb = rcu_dereference(event->rb);
	if (!rb)
		goto unlock;
	if (vmf->pgoff && (vmf->flags & FAULT_FLAG_WRITE))
		goto unlock;
	// The offset selects the control page, a data page or an AUX page; beyond them there is none,
	// and the access ends in SIGBUS.
	vmf->page = perf_rb_page_of(rb, vmf->pgoff);
	if (!vmf->page)
		goto unlock;
	// The mapping owns a reference on the page, so the page outlives the buffer while a reader
	// still has it mapped.
	get_page(vmf->page);
	vmf->page->mapping = vmf->vma->vm_file->f_mapping;
	vmf->page->index = vmf->pgoff;
	ret = 0;
unlock:
	rcu_read_unlock();
	return ret;
}

void perf_mmap_open(struct vm_area_struct *vma)
{
	struct perf_event *event = static_cast<struct perf_event *>(vma->vm_file->private_data);
	// Three counts are kept: mappings made through this event, mappings of the buffer through any
	// event, and mappings of the AUX area, which starts at a nonzero offset. perf_mmap_close
	// lowers the same ones.
	atomic_inc(&event->mmap_count);
	atomic_inc(&event->rb->mmap_count);
	if (vma->vm_pgoff)
		atomic_inc(&event->rb->aux_map_count);
	if (event->pmu->event_mapped)
		event->pmu->event_mapped(event, vma->vm_mm);
}

void perf_mmap_close(struct vm_area_struct *vma)
{
	struct perf_event *event = static_cast<struct perf_event *>(vma->vm_file->private_data);
	// Held across the function because detaching the event drops the event's own reference, which
	// could be the last.
	struct perf_buffer *rb = ring_buffer_get(event);
	struct user_struct *mmap_user = rb->mmap_user;
	int mmap_locked = (int)rb->mmap_locked;
	unsigned long size = perf_data_size(rb);
	if (event->pmu->event_unmapped)
		event->pmu->event_unmapped(event, vma->vm_mm);
	// The last AUX mapping returns its charges and frees the AUX pages.
	if (rb_has_aux(rb) && vma->vm_pgoff == rb->aux_page_offset && atomic_dec_and_mutex_lock(&rb->aux_map_count, &event->mmap_mutex)) {
		atomic_long_sub((long)rb->aux_page_count - (long)rb->aux_mmap_locked, &mmap_user->locked_vm);
		vma->vm_mm->pinned_vm -= (s64)rb->aux_mmap_locked;
		perf_rb_put_aux(rb);
		mutex_unlock(&event->mmap_mutex);
	}
	atomic_dec(&rb->mmap_count);
	// Takes the mutex only for this event's last mapping. An earlier unmapping leaves the event
	// attached.
	if (!atomic_dec_and_mutex_lock(&event->mmap_count, &event->mmap_mutex))
		goto out_put;
	ring_buffer_attach(event, nullptr);
	mutex_unlock(&event->mmap_mutex);
	// Another event sharing the buffer may still have it mapped; the redirected ones then go on
	// writing into it.
	if (atomic_read(&rb->mmap_count))
		goto out_put;
	{
		// The buffer's last mapping: detach every other event redirected into it.
		struct perf_event *other;
	again:
		rcu_read_lock();
		list_for_each_entry_rcu(other, &rb->attached_events, rb_entry) {
			// An event being freed detaches itself, so it is passed over; the others are held
			// while they are detached.
			if (!atomic_long_inc_not_zero(&other->refcount))
				continue;
			rcu_read_unlock();
			mutex_lock(&other->mmap_mutex);
			// mmap_mutex can sleep and so cannot be taken inside the RCU walk. In between the
			// event may have been given another buffer, which must be left alone.
			if (other->rb == rb)
				ring_buffer_attach(other, nullptr);
			mutex_unlock(&other->mmap_mutex);
			put_event(other);
			// The list may have changed while the walk was interrupted, so it starts from the
			// head. Each round takes an event off, so it comes to an end.
			goto again;
		}
		rcu_read_unlock();
		atomic_long_sub((long)((size >> PAGE_SHIFT) + 1) - mmap_locked, &mmap_user->locked_vm);
		vma->vm_mm->pinned_vm -= mmap_locked;
		free_uid(mmap_user);
	}
out_put:
	ring_buffer_put(rb);
}

const struct vm_operations_struct perf_mmap_vmops = {
	.open = perf_mmap_open,
	.close = perf_mmap_close,
	.fault = perf_mmap_fault,
	.page_mkwrite = perf_mmap_fault,
};

// Offset 0 maps the control page and the data pages, and makes the buffer on the first call.
// Another offset maps the AUX area of a buffer that already exists. Later mappings must have the
// same size and share what is there.
int perf_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct perf_event *event = static_cast<struct perf_event *>(file->private_data);
	unsigned long user_locked, user_lock_limit, locked, lock_limit, extra = 0;
	struct user_struct *user = current_user();
	struct perf_buffer *rb = nullptr;
	unsigned long vma_size, nr_pages;
	long user_extra = 0;
	int ret = 0, flags = 0;
	// Such an event is copied into child tasks on any CPU, and all of them would write into the
	// one buffer.
	if (event->cpu == -1 && event->attr.inherit)
		return -EINVAL;
	if (!(vma->vm_flags & VM_SHARED))
		return -EINVAL;
	ret = security_perf_event_read(event);
	if (ret)
		return ret;
	vma_size = vma->vm_end - vma->vm_start;
	if (vma->vm_pgoff == 0) {
		// One page is the control page: a mapping of 9 pages has 8 data pages, and one of a single
		// page has none.
		nr_pages = (vma_size / PAGE_SIZE) - 1;
	} else {
		// The AUX area, behind an existing buffer.
		u64 aux_offset, aux_size;
		if (!event->rb)
			return -EINVAL;
		nr_pages = vma_size / PAGE_SIZE;
		mutex_lock(&event->mmap_mutex);
		ret = -EINVAL;
		rb = event->rb;
		if (!rb)
			goto aux_unlock;
		// The reader writes the place and size of the AUX area into the control page before
		// mapping it. They are read once each, because user space can change them while they are
		// being checked.
		aux_offset = READ_ONCE(rb->control_page->aux_offset);
		aux_size = READ_ONCE(rb->control_page->aux_size);
		// The area must lie behind the control page and the data pages, start exactly where this
		// mapping starts and be of its size. An area that already exists can only be mapped again
		// as it is.
		if (aux_offset < perf_data_size(rb) + PAGE_SIZE)
			goto aux_unlock;
		if (aux_offset != vma->vm_pgoff << PAGE_SHIFT)
			goto aux_unlock;
		if (rb_has_aux(rb) && rb->aux_page_offset != vma->vm_pgoff)
			goto aux_unlock;
		if (aux_size != vma_size || aux_size != nr_pages * PAGE_SIZE)
			goto aux_unlock;
		if (rb_has_aux(rb) && (unsigned long)rb->aux_page_count != nr_pages)
			goto aux_unlock;
		if (!nr_pages || (nr_pages & (nr_pages - 1)))
			goto aux_unlock;
		// A count of zero means that the last mapping is going away, and the buffer can no longer
		// take an AUX area.
		if (!atomic_inc_not_zero(&rb->mmap_count))
			goto aux_unlock;
		if (rb_has_aux(rb)) {
			atomic_inc(&rb->aux_map_count);
			ret = 0;
			goto unlock;
		}
		atomic_set(&rb->aux_map_count, 1);
		user_extra = (long)nr_pages;
		goto accounting;
	}
	// One control page and a power-of-two number of data pages (or none).
	if (nr_pages != 0 && (nr_pages & (nr_pages - 1)))
		return -EINVAL;
	if (vma_size != PAGE_SIZE * (1 + nr_pages))
		return -EINVAL;
again:
	mutex_lock(&event->mmap_mutex);
	if (event->rb) {
		if ((unsigned long)event->rb->data_page_count != nr_pages) {
			ret = -EINVAL;
			goto unlock;
		}
		// The last mapping is closing but has not detached this event yet. Detaching it here lets
		// the next round make a new buffer.
		if (!atomic_inc_not_zero(&event->rb->mmap_count)) {
			// Being torn down: detach it and start over.
			ring_buffer_attach(event, nullptr);
			mutex_unlock(&event->mmap_mutex);
			goto again;
		}
		goto unlock;
	}
	user_extra = (long)nr_pages + 1;
accounting:
	// The sysctl is in KiB. With 4 KiB pages 516 >> 2 is 129 pages for each online CPU, which is
	// one control page and 128 data pages.
	user_lock_limit = (unsigned long)sysctl_perf_event_mlock >> (PAGE_SHIFT - 10);
	user_lock_limit *= num_online_cpus();
	user_locked = (unsigned long)atomic_long_read(&user->locked_vm);
	if (user_locked > user_lock_limit)
		user_locked = user_lock_limit;
	user_locked += (unsigned long)user_extra;
	if (user_locked > user_lock_limit)
		extra = user_locked - user_lock_limit;
	lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	locked = (unsigned long)vma->vm_mm->pinned_vm + extra;
	if (locked > lock_limit && sysctl_perf_event_paranoid > -1 && !capable(CAP_IPC_LOCK)) {
		ret = -EPERM;
		goto unlock;
	}
	if (vma->vm_flags & VM_WRITE)
		flags |= RING_BUFFER_WRITABLE;
	if (!rb) {
		rb = perf_rb_alloc((int)nr_pages, event->attr.watermark ? (long)event->attr.wakeup_watermark : 0,
				   event->cpu, flags);
		if (!rb) {
			ret = -ENOMEM;
			goto unlock;
		}
		atomic_set(&rb->mmap_count, 1);
		rb->mmap_user = get_uid(current_user());
		rb->mmap_locked = extra;
		ring_buffer_attach(event, rb);
		struct perf_event_mmap_page *userpg = rb->control_page;
		// Tells the reader where the data begins, how long it is and, through size, which fields
		// of the page this kernel fills. The first update then gives it valid counts and times.
		userpg->cap_bit0_is_deprecated = 1;
		userpg->size = __builtin_offsetof(struct perf_event_mmap_page, __reserved);
		userpg->data_offset = PAGE_SIZE;
		userpg->data_size = perf_data_size(rb);
		perf_event_update_userpage(event);
	} else {
		ret = perf_rb_alloc_aux(rb, event, vma->vm_pgoff, (int)nr_pages, event->attr.aux_watermark, flags);
		if (ret) {
			atomic_dec(&rb->mmap_count);
			atomic_set(&rb->aux_map_count, 0);
		} else {
			rb->aux_mmap_locked = extra;
		}
	}
unlock:
	if (!ret) {
		atomic_long_add(user_extra, &user->locked_vm);
		vma->vm_mm->pinned_vm += (s64)extra;
		// Counts this mapping for the event, whether the buffer was made now or shared;
		// perf_mmap_close takes it back.
		atomic_inc(&event->mmap_count);
	}
aux_unlock:
	mutex_unlock(&event->mmap_mutex);
	if (ret)
		return ret;
	// The mapping is not copied by fork, as the counts above do not know of the child, and cannot
	// grow, as the buffer has a fixed size.
	vma->vm_flags |= VM_DONTCOPY | VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_ops = &perf_mmap_vmops;
	if (event->pmu->event_mapped)
		event->pmu->event_mapped(event, vma->vm_mm);
	return ret;
}

int perf_event_set_output(struct perf_event *event, struct perf_event *output_event)
{
	// Redirects the event's records into another event's buffer, or with null lets go of the one
	// it uses. The two must agree in CPU, clock and writing direction, or the records in the
	// buffer could not be put in order.
	struct perf_buffer *rb = nullptr;
	int ret = -EINVAL;
	if (!output_event)
		goto set;
	if (event == output_event)
		goto out;
	if (output_event->cpu != event->cpu)
		goto out;
	// Events that follow a task to any CPU may share a buffer only within one context, because
	// then they do not write from two CPUs at once.
	if (output_event->cpu == -1 && output_event->ctx != event->ctx)
		goto out;
	if (output_event->clock != event->clock)
		goto out;
	if (output_event->attr.write_backward != event->attr.write_backward)
		goto out;
	if (has_addr_filter(event) && output_event->pmu != event->pmu && event->rb && output_event->rb &&
	    rb_has_aux(event->rb) && rb_has_aux(output_event->rb))
		goto out;
set:
	// Both mutexes are needed. Taking the one at the lower address first stops two calls with the
	// events swapped from waiting for each other.
	if (output_event && output_event < event) {
		mutex_lock(&output_event->mmap_mutex);
		mutex_lock_nested(&event->mmap_mutex, 1);
	} else {
		mutex_lock(&event->mmap_mutex);
		if (output_event)
			mutex_lock_nested(&output_event->mmap_mutex, 1);
	}
	// A mapped event keeps its own buffer.
	if (atomic_read(&event->mmap_count))
		goto unlock;
	if (output_event) {
		rb = ring_buffer_get(output_event);
		if (!rb)
			goto unlock;
		// The output event's buffer must still be mapped, as it is otherwise being torn down.
		if (!atomic_read(&rb->mmap_count)) {
			ring_buffer_put(rb);
			goto unlock;
		}
	}
	ring_buffer_attach(event, rb);
	ret = 0;
unlock:
	mutex_unlock(&event->mmap_mutex);
	if (output_event)
		mutex_unlock(&output_event->mmap_mutex);
out:
	return ret;
}

// ---------------------------------------------------------------------------------------
// Address filters.

enum filter_token {
	IF_ACT_NONE = -1,
	IF_ACT_FILTER,
	IF_ACT_START,
	IF_ACT_STOP,
};

bool parse_num(const char *s, size_t len, unsigned long *out)
{
	// The digits end at a slash or an at sign and not at a terminator, so they are copied first.
	// At most 31 characters fit, and base 0 accepts decimal, octal and 0x forms.
	char buf[32];
	if (!len || len >= sizeof(buf))
		return false;
	memcpy(buf, s, len);
	buf[len] = 0;
	return kstrtoul(buf, 0, out) == 0;
}

// The pieces alternate between an action and its source. "filter 0x1000/0x200@/bin/app" keeps
// 0x200 bytes from offset 0x1000 of that file, while "start 0x80" without a path names a kernel
// address. The string is freed on success and failure alike, and filters comes back empty on
// failure.
int perf_event_parse_addr_filter(struct perf_event *event, char *fstr, struct list_head *filters)
{
	struct perf_addr_filter *filter = nullptr;
	char *start, *orig = fstr;
	int ret = -EINVAL;
	while ((start = next_piece(&fstr, " ,\n")) != nullptr) {
		if (!*start)
			continue;
		if (!filter) {
			int action;
			if (!strcmp(start, "filter"))
				action = PERF_ADDR_FILTER_ACTION_FILTER;
			else if (!strcmp(start, "start"))
				action = PERF_ADDR_FILTER_ACTION_START;
			else if (!strcmp(start, "stop"))
				action = PERF_ADDR_FILTER_ACTION_STOP;
			else
				goto fail;
			filter = static_cast<struct perf_addr_filter *>(kzalloc(sizeof(*filter), GFP_KERNEL));
			if (!filter) {
				ret = -ENOMEM;
				goto fail;
			}
			INIT_LIST_HEAD(&filter->entry);
			filter->action = (enum perf_addr_filter_action_t)action;
			// Linked before its source is parsed, so that the failure path, which frees the list,
			// covers the half-built filter too.
			list_add_tail(&filter->entry, filters);
			continue;
		}
		// The source: offset/size@path, address/size, offset@path or address.
		char *at = strchr(start, '@');
		char *path = nullptr;
		size_t numlen = strlen(start);
		if (at) {
			path = at + 1;
			numlen = (size_t)(at - start);
		}
		char *slash = static_cast<char *>(memchr(start, '/', numlen));
		unsigned long offset, size = 0;
		if (slash) {
			if (!parse_num(start, (size_t)(slash - start), &offset) ||
			    !parse_num(slash + 1, numlen - (size_t)(slash - start) - 1, &size))
				goto fail;
		} else if (!parse_num(start, numlen, &offset)) {
			goto fail;
		}
		filter->offset = offset;
		filter->size = size;
		bool kernel = !at;
		if (kernel && event->attr.exclude_kernel)
			goto fail;
		// A range to trace needs a length; start and stop are single points and may leave it out.
		if (filter->action == PERF_ADDR_FILTER_ACTION_FILTER && !filter->size)
			goto fail;
		if (!kernel) {
			if (!path || !*path)
				goto fail;
			// A file range turns into addresses through a task's mappings, and a CPU-wide event
			// has no one task to look at.
			if (!event->ctx->task) {
				ret = -EOPNOTSUPP;
				goto fail;
			}
			struct path p;
			ret = kern_path(path, LOOKUP_FOLLOW, &p);
			if (ret)
				goto fail;
			ret = -EINVAL;
			// The filter holds the inode, so the comparison with later mappings stays valid even
			// if the path comes to name another file. free_filters_list gives it back.
			filter->inode = igrab(d_inode(p.dentry));
			path_put(&p);
			if (!filter->inode || !S_ISREG(filter->inode->i_mode))
				goto fail;
			event->addr_filters.nr_file_filters++;
		}
		filter = nullptr;
	}
	// The string ended after an action without its source.
	if (filter)
		goto fail;
	kfree(orig);
	return 0;
fail:
	free_filters_list(filters);
	kfree(orig);
	return ret;
}

// Stops and restarts an ACTIVE event where it runs, so that its PMU reads the ranges anew.
void __perf_event_restart(struct perf_event *event, struct perf_cpu_context *, struct perf_event_context *, void *)
{
	if (event->state != PERF_EVENT_STATE_ACTIVE)
		return;
	perf_pmu_disable(event->pmu);
	event->pmu->stop(event, PERF_EF_UPDATE);
	event->pmu->start(event, PERF_EF_RELOAD);
	perf_pmu_enable(event->pmu);
}

void perf_event_restart(struct perf_event *event) { event_function_call(event, __perf_event_restart, nullptr); }

// A filter covers at least its first byte, so that a start or stop point belongs to the
// mapping it lies in; a mapping that merely touches a filter's end does not take it.
bool perf_addr_filter_match(struct perf_addr_filter *filter, struct file *file, unsigned long offset,
			    unsigned long size)
{
	if (!file || filter->inode != file_inode(file))
		return false;
	unsigned long covered = filter->size ? filter->size : 1;
	return filter->offset < offset + size && offset < filter->offset + covered;
}

// The addresses at which vma shows the filter's part of its file; false when it shows none.
bool perf_addr_filter_vma_adjust(struct perf_addr_filter *filter, struct vm_area_struct *vma,
				 struct perf_addr_filter_range *fr)
{
	unsigned long vma_size = vma->vm_end - vma->vm_start;
	unsigned long off = vma->vm_pgoff << PAGE_SHIFT;
	if (!perf_addr_filter_match(filter, vma->vm_file, off, vma_size))
		return false;
	// Say the mapping shows the file from 0x2000 at address 0x400000. A filter at 0x1800 of size
	// 0x1000 has its first 0x800 bytes outside, so the range is 0x400000 with 0x800 bytes. One at
	// 0x2800 starts inside, at 0x400800, and is cut only if it runs past the mapping's end.
	if (filter->offset < off) {
		fr->start = vma->vm_start;
		unsigned long rest = filter->size - (off - filter->offset);
		fr->size = rest < vma_size ? rest : vma_size;
	} else {
		fr->start = vma->vm_start + filter->offset - off;
		unsigned long rest = vma->vm_end - fr->start;
		fr->size = rest < filter->size ? rest : filter->size;
	}
	return true;
}

void perf_event_addr_filters_apply(struct perf_event *event)
{
	struct perf_addr_filters_head *ifh = perf_event_addr_filters(event);
	struct task_struct *task = READ_ONCE(event->ctx->task);
	struct perf_addr_filter *filter;
	struct mm_struct *mm = nullptr;
	unsigned long flags;
	int count = 0;
	if (task == TASK_TOMBSTONE)
		return;
	// File filters are resolved against the task's mappings; without any, the PMU is
	// only told to look again.
	if (ifh->nr_file_filters && task) {
		mm = get_task_mm(task);
		if (!mm)
			goto restart;
		// The semaphore can sleep, so it is taken before the spinlock. It keeps the list of
		// mappings still during the walk.
		down_read(&mm->mmap_sem);
	}
	raw_spin_lock_irqsave(&ifh->lock, flags);
	list_for_each_entry(filter, &ifh->list, entry) {
		// The ranges lie in the order of the filters, and perf_addr_filters_remap counts along the
		// list in the same way.
		struct perf_addr_filter_range *fr = &event->addr_filter_ranges[count];
		if (!filter->inode) {
			fr->start = filter->offset;
			fr->size = filter->size;
		} else {
			// A file that is not mapped yet leaves an empty range, which a later mapping of it
			// fills in.
			fr->start = 0;
			fr->size = 0;
			for (struct vm_area_struct *vma = mm ? mm->mmap : nullptr; vma; vma = vma->vm_next)
				if (perf_addr_filter_vma_adjust(filter, vma, fr))
					break;
		}
		count++;
	}
	// The new generation makes the next sync give the ranges to the PMU; the restart that follows
	// brings that about.
	event->addr_filters_gen++;
	raw_spin_unlock_irqrestore(&ifh->lock, flags);
	if (mm) {
		up_read(&mm->mmap_sem);
		mmput(mm);
	}
restart:
	perf_event_restart(event);
}

// Calls fn on every event of the current task's contexts that has file filters.
void for_each_file_filtered_event(void (*fn)(struct perf_event *, void *), void *data)
{
	rcu_read_lock();
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		struct perf_event_context *ctx = rcu_dereference(current->perf_event_ctxp[ctxn]);
		if (!ctx)
			continue;
		struct perf_event *event;
		list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
			if (has_addr_filter(event) && perf_event_addr_filters(event)->nr_file_filters)
				fn(event, data);
		}
	}
	rcu_read_unlock();
}

// A new executable mapping (data) may show a filtered file: its filters take the new
// addresses. After exec (no mapping) the old mappings are gone: file filters wait for the
// new program's. A change restarts the event.
void perf_addr_filters_remap(struct perf_event *event, void *data)
{
	struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(data);
	struct perf_addr_filters_head *ifh = perf_event_addr_filters(event);
	struct perf_addr_filter *filter;
	unsigned long flags;
	unsigned int count = 0;
	bool restart = false;
	raw_spin_lock_irqsave(&ifh->lock, flags);
	list_for_each_entry(filter, &ifh->list, entry) {
		// The index moves on for kernel filters too, although they are skipped, because each
		// filter owns the range at its place in the list.
		struct perf_addr_filter_range *fr = &event->addr_filter_ranges[count++];
		if (!filter->inode)
			continue;
		if (!vma) {
			fr->start = 0;
			fr->size = 0;
			restart = true;
		} else if (perf_addr_filter_vma_adjust(filter, vma, fr)) {
			restart = true;
		}
	}
	if (restart)
		event->addr_filters_gen++;
	raw_spin_unlock_irqrestore(&ifh->lock, flags);
	if (restart)
		perf_event_restart(event);
}

int perf_event_set_addr_filter(struct perf_event *event, char *filter_str)
{
	LIST_HEAD(filters);
	event->addr_filters.nr_file_filters = 0;
	int ret = perf_event_parse_addr_filter(event, filter_str, &filters);
	if (ret) {
		event->addr_filters.nr_file_filters = 0;
		return ret;
	}
	unsigned int n = 0;
	struct perf_addr_filter *f;
	list_for_each_entry(f, &filters, entry)
		n++;
	if (n > event->pmu->nr_addr_filters)
		ret = -EINVAL;
	else
		ret = event->pmu->addr_filters_validate ? event->pmu->addr_filters_validate(&filters) : 0;
	if (ret) {
		free_filters_list(&filters);
		event->addr_filters.nr_file_filters = 0;
		return ret;
	}
	LIST_HEAD(old);
	raw_spin_lock_irq(&event->addr_filters.lock);
	// The lists are exchanged under the lock so that no walker meets a half-changed one. The old
	// filters are freed afterwards, since letting an inode go can sleep.
	list_splice_init(&event->addr_filters.list, &old);
	list_splice_init(&filters, &event->addr_filters.list);
	raw_spin_unlock_irq(&event->addr_filters.lock);
	free_filters_list(&old);
	// The children share the new list but have mappings of their own, so each one resolves the
	// ranges for itself.
	perf_event_for_each_child(event, perf_event_addr_filters_apply);
	return 0;
}

bool perf_event_is_tracing(struct perf_event *event)
{
	return event->attr.type == PERF_TYPE_TRACEPOINT && event->tp_event;
}

int perf_event_set_filter(struct perf_event *event, void __user *arg)
{
	if (!perf_event_is_tracing(event) && !has_addr_filter(event))
		return -EINVAL;
	char *filter_str = strndup_user(static_cast<const char __user *>(arg), PAGE_SIZE);
	if (IS_ERR(filter_str))
		return (int)PTR_ERR(filter_str);
	int ret;
	if (perf_event_is_tracing(event)) {
		// The filter compiler takes the trace-event mutex, which comes before the
		// context's.
		struct perf_event_context *ctx = event->ctx;
		mutex_unlock(&ctx->mutex);
		ret = ftrace_profile_set_filter(event, (int)event->attr.config, filter_str);
		mutex_lock(&ctx->mutex);
		kfree(filter_str);
	} else {
		ret = perf_event_set_addr_filter(event, filter_str);
	}
	return ret;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Overflow, samples and the records that accompany them.

namespace {

// The number is the one seen in the pid namespace of the task that opened the event, which for a
// child is its parent's. A task invisible there reads as 0, and one that has already lost its pid
// as -1.
u32 perf_event_pid(struct perf_event *event, struct task_struct *p)
{
	if (event->parent)
		event = event->parent;
	pid_t nr = __task_pid_nr_ns(p, PIDTYPE_TGID, event->ns);
	if (!nr && !p->thread_pid)
		nr = -1;
	return (u32)nr;
}

u32 perf_event_tid(struct perf_event *event, struct task_struct *p)
{
	if (event->parent)
		event = event->parent;
	pid_t nr = __task_pid_nr_ns(p, PIDTYPE_PID, event->ns);
	if (!nr && !p->thread_pid)
		nr = -1;
	return (u32)nr;
}

// Collects the identity values and grows the header by their size. The matching output call must
// then write the same fields, or the record would not fit its header.
void __perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
				  struct perf_event *event)
{
	u64 sample_type = event->attr.sample_type;
	data->type = sample_type;
	header->size = (u16)(header->size + event->id_header_size);
	if (sample_type & PERF_SAMPLE_TID) {
		data->tid_entry.pid = perf_event_pid(event, current);
		data->tid_entry.tid = perf_event_tid(event, current);
	}
	if (sample_type & PERF_SAMPLE_TIME)
		data->time = event->clock();
	if (sample_type & (PERF_SAMPLE_ID | PERF_SAMPLE_IDENTIFIER))
		data->id = primary_event_id(event);
	if (sample_type & PERF_SAMPLE_STREAM_ID)
		data->stream_id = event->id;
	if (sample_type & PERF_SAMPLE_CPU) {
		data->cpu_entry.cpu = (u32)raw_smp_processor_id();
		data->cpu_entry.reserved = 0;
	}
}

// Writes the identity fields in the order in which they trail a side-band record. It follows
// data->type, stored when the values were collected, so sizing and writing go by the same bits.
void __perf_event__output_id_sample(struct perf_output_handle *handle, struct perf_sample_data *data)
{
	u64 sample_type = data->type;
	if (sample_type & PERF_SAMPLE_TID)
		perf_output_put(handle, data->tid_entry);
	if (sample_type & PERF_SAMPLE_TIME)
		perf_output_put(handle, data->time);
	if (sample_type & PERF_SAMPLE_ID)
		perf_output_put(handle, data->id);
	if (sample_type & PERF_SAMPLE_STREAM_ID)
		perf_output_put(handle, data->stream_id);
	if (sample_type & PERF_SAMPLE_CPU)
		perf_output_put(handle, data->cpu_entry);
	if (sample_type & PERF_SAMPLE_IDENTIFIER)
		perf_output_put(handle, data->id);
}

} // namespace

void perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
				struct perf_event *event)
{
	// Without sample_id_all the record keeps its old form, and the size and the trailing fields
	// must both be left out; perf_event__output_id_sample tests the same bit.
	if (event->attr.sample_id_all)
		__perf_event_header__init_id(header, data, event);
}

void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
				  struct perf_sample_data *sample)
{
	if (event->attr.sample_id_all)
		__perf_event__output_id_sample(handle, sample);
}

namespace perf_internal {
void header_init_id(struct perf_event_header *header, struct perf_sample_data *data, struct perf_event *event)
{
	perf_event_header__init_id(header, data, event);
}
void output_id_sample(struct perf_event *event, struct perf_output_handle *handle, struct perf_sample_data *data)
{
	perf_event__output_id_sample(event, handle, data);
}
} // namespace perf_internal

namespace {

void perf_output_read_one(struct perf_output_handle *handle, struct perf_event *event, u64 enabled, u64 running)
{
	u64 read_format = event->attr.read_format;
	// Room for the count, two times and the id, the most that a single event's read can ask for.
	u64 values[4];
	int n = 0;
	values[n++] = perf_event_count(event);
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		values[n++] = enabled + (u64)atomic64_read(&event->child_total_time_enabled);
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		values[n++] = running + (u64)atomic64_read(&event->child_total_time_running);
	if (read_format & PERF_FORMAT_ID)
		values[n++] = primary_event_id(event);
	perf_output_copy(handle, values, (unsigned int)n * 8);
}

void perf_output_read_group(struct perf_output_handle *handle, struct perf_event *event, u64 enabled, u64 running)
{
	struct perf_event *leader = event->group_leader, *sub;
	u64 read_format = event->attr.read_format;
	// The largest first part is five words: member count, two times, the leader's count and its
	// id. Each sibling is then written from the start of the same array.
	u64 values[5];
	int n = 0;
	values[n++] = 1 + (u64)leader->nr_siblings;
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		values[n++] = enabled;
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		values[n++] = running;
	// Other running members are read now so that their counts belong to the moment of the sample.
	// The event itself is taken as it stands.
	if (leader != event && leader->state == PERF_EVENT_STATE_ACTIVE)
		leader->pmu->read(leader);
	values[n++] = perf_event_count(leader);
	if (read_format & PERF_FORMAT_ID)
		values[n++] = primary_event_id(leader);
	perf_output_copy(handle, values, (unsigned int)n * 8);
	list_for_each_entry(sub, &leader->sibling_list, sibling_list) {
		n = 0;
		if (sub != event && sub->state == PERF_EVENT_STATE_ACTIVE)
			sub->pmu->read(sub);
		values[n++] = perf_event_count(sub);
		if (read_format & PERF_FORMAT_ID)
			values[n++] = primary_event_id(sub);
		perf_output_copy(handle, values, (unsigned int)n * 8);
	}
}

void perf_output_read(struct perf_output_handle *handle, struct perf_event *event)
{
	u64 enabled = 0, running = 0, now;
	if (event->attr.read_format & (PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING))
		calc_timer_values(event, &now, &enabled, &running);
	if (event->attr.read_format & PERF_FORMAT_GROUP)
		perf_output_read_group(handle, event, enabled, running);
	else
		perf_output_read_one(handle, event, enabled, running);
}

// Stands in for a chain that could not be taken. With its length of 0 the sample code can size and
// copy it without a test for null.
struct perf_callchain_entry empty_callchain = {0};

struct perf_callchain_entry *perf_callchain(struct perf_event *event, struct pt_regs *regs)
{
	bool kernel = !event->attr.exclude_callchain_kernel;
	bool user = !event->attr.exclude_callchain_user;
	// The registers belong to the current task, so when the event's context belongs to another
	// task the user stack is left out.
	bool crosstask = event->ctx->task && event->ctx->task != current;
	if (!kernel && !user)
		return &empty_callchain;
	struct perf_callchain_entry *callchain =
		get_perf_callchain(regs, 0, kernel, user, event->attr.sample_max_stack, crosstask, true);
	return callchain ? callchain : &empty_callchain;
}

u64 perf_virt_to_phys(u64 virt)
{
	if (!virt)
		return 0;
	if (virt >= TASK_SIZE) {
		// Only the linear map has a fixed translation.
		if (!is_vmalloc_addr((void *)(uintptr_t)virt) && pfn_valid(PHYS_PFN(__pa(virt))))
			return (u64)virt_to_phys((void *)(uintptr_t)virt);
		return 0;
	}
	// A user page is pinned without sleeping or locks (this runs in the PMU's interrupt),
	// read and let go; a page the walk cannot reach has no address to report.
	if (current->mm) {
		struct page *page;
		if (__get_user_pages_fast((unsigned long)virt, 1, 0, &page) == 1) {
			// The frame gives the page's address and the low bits of virt the place in it: with 4
			// KiB pages an offset of 0x123 is added unchanged.
			u64 phys = (u64)PFN_PHYS(page_to_pfn(page)) + (virt & ~PAGE_MASK);
			put_page(page);
			return phys;
		}
	}
	return 0;
}

} // namespace

void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data, struct perf_event *event,
			 struct pt_regs *regs)
{
	// Works out the record's full size before space is reserved, and keeps in data what it
	// measured. perf_output_sample must write exactly these bytes, so a field added here needs its
	// twin there, under the same bit.
	u64 sample_type = event->attr.sample_type;
	header->type = PERF_RECORD_SAMPLE;
	header->size = (u16)(sizeof(*header) + event->header_size);
	header->misc = 0;
	header->misc |= (u16)perf_misc_flags(regs);
	__perf_event_header__init_id(header, data, event);
	if (sample_type & PERF_SAMPLE_IP)
		data->ip = perf_instruction_pointer(regs);
	if (sample_type & PERF_SAMPLE_CALLCHAIN) {
		// A PMU may have put in a chain of its own; otherwise it is walked here, into the per-CPU
		// scratch entry.
		if (!data->callchain)
			data->callchain = perf_callchain(event, regs);
		header->size = (u16)(header->size + (1 + data->callchain->nr) * sizeof(u64));
	}
	if (sample_type & PERF_SAMPLE_RAW) {
		u32 size = sizeof(u32);
		if (data->raw)
			size += data->raw->size;
		// The 4-byte size field and the data are rounded up to 8 together: 5 bytes of data take 4
		// + 5 = 9, so 16.
		header->size = (u16)(header->size + ((size + 7) & ~7U));
	}
	if (sample_type & PERF_SAMPLE_BRANCH_STACK) {
		u64 size = sizeof(u64);
		if (data->br_stack)
			size += data->br_stack->nr * sizeof(struct perf_branch_entry);
		header->size = (u16)(header->size + size);
	}
	if (sample_type & PERF_SAMPLE_REGS_USER) {
		u64 size = sizeof(u64);
		struct pt_regs *user_regs = nullptr;
		// NONE means that only this word is written. It stays so for kernel threads, which have no
		// user registers.
		data->regs_user.abi = PERF_SAMPLE_REGS_ABI_NONE;
		if (regs && user_mode(regs)) {
			data->regs_user.abi = perf_reg_abi(current);
			user_regs = regs;
		} else if (!(current->flags & PF_KTHREAD) && current->mm) {
			perf_get_regs_user(&data->regs_user, regs);
			user_regs = data->regs_user.regs;
		}
		data->regs_user.regs = user_regs;
		// One 8-byte value for each bit set in the mask; output_sample_regs writes them by the
		// same rule.
		if (data->regs_user.abi)
			size += (u64)__builtin_popcountll(event->attr.sample_regs_user) * sizeof(u64);
		header->size = (u16)(header->size + size);
	}
	if (sample_type & PERF_SAMPLE_STACK_USER) {
		u16 stack_size = (u16)event->attr.sample_stack_user;
		u64 size = sizeof(u64);
		struct pt_regs *uregs = data->regs_user.regs;
		if (!(sample_type & PERF_SAMPLE_REGS_USER)) {
			uregs = nullptr;
			if (regs && user_mode(regs))
				uregs = regs;
			else if (!(current->flags & PF_KTHREAD) && current->mm) {
				struct perf_regs saved;
				perf_get_regs_user(&saved, regs);
				uregs = saved.regs;
			}
		}
		u64 dump = 0;
		if (uregs) {
			u64 sp = user_stack_pointer(uregs);
			if (sp && sp < TASK_SIZE) {
				// The dump must stay below the end of user space and within what a 16-bit size can
				// tell.
				u64 room = TASK_SIZE - sp;
				if (room > 65535)
					room = 65535;
				dump = stack_size < room ? stack_size : room;
				// Keeps the record below 64 KiB, with 16 bytes for the two words around the dump.
				// With 1000 bytes already used, 65535 - 1016 - 8 = 64511 rounds up to 64512, and
				// the record ends at 65528.
				if (header->size + 16 + dump > 65535)
					dump = ((65535 - (header->size + 16) - 8) + 7) & ~7ULL;
			}
		}
		data->stack_user_size = dump;
		// An empty dump is a single zero word. Otherwise the requested length comes before the
		// bytes and the length really copied after them.
		if (dump)
			size += sizeof(u64) + dump;
		header->size = (u16)(header->size + size);
	}
	if (sample_type & PERF_SAMPLE_REGS_INTR) {
		u64 size = sizeof(u64);
		data->regs_intr.regs = regs;
		data->regs_intr.abi = regs ? perf_reg_abi(current) : PERF_SAMPLE_REGS_ABI_NONE;
		if (data->regs_intr.abi)
			size += (u64)__builtin_popcountll(event->attr.sample_regs_intr) * sizeof(u64);
		header->size = (u16)(header->size + size);
	}
	if (sample_type & PERF_SAMPLE_PHYS_ADDR)
		data->phys_addr = perf_virt_to_phys(data->addr);
}

namespace {
// The ABI word, then one value per bit of the mask, lowest register first.
void output_sample_regs(struct perf_output_handle *handle, struct perf_regs *r, u64 mask)
{
	perf_output_put(handle, r->abi);
	// Without an ABI there are no values, just as perf_prepare_sample counted none.
	if (!r->abi)
		return;
	for (int bit = 0; bit < 64; bit++) {
		if (!(mask & (1ULL << bit)))
			continue;
		u64 val = perf_reg_value(r->regs, bit);
		perf_output_put(handle, val);
	}
}
} // namespace

// Writes the sample into space already reserved. The order of the fields is the format that
// readers decode, so it must not change, and each test repeats the one that counted the field's
// size.
void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
			struct perf_sample_data *data, struct perf_event *event)
{
	u64 sample_type = data->type;
	perf_output_put(handle, *header);
	if (sample_type & PERF_SAMPLE_IDENTIFIER)
		perf_output_put(handle, data->id);
	if (sample_type & PERF_SAMPLE_IP)
		perf_output_put(handle, data->ip);
	if (sample_type & PERF_SAMPLE_TID)
		perf_output_put(handle, data->tid_entry);
	if (sample_type & PERF_SAMPLE_TIME)
		perf_output_put(handle, data->time);
	if (sample_type & PERF_SAMPLE_ADDR)
		perf_output_put(handle, data->addr);
	if (sample_type & PERF_SAMPLE_ID)
		perf_output_put(handle, data->id);
	if (sample_type & PERF_SAMPLE_STREAM_ID)
		perf_output_put(handle, data->stream_id);
	if (sample_type & PERF_SAMPLE_CPU)
		perf_output_put(handle, data->cpu_entry);
	if (sample_type & PERF_SAMPLE_PERIOD)
		perf_output_put(handle, data->period);
	if (sample_type & PERF_SAMPLE_READ)
		perf_output_read(handle, event);
	if (sample_type & PERF_SAMPLE_CALLCHAIN) {
		// The chain's length and its entries lie next to each other, so one copy writes both.
		u64 size = 1 + data->callchain->nr;
		perf_output_copy(handle, data->callchain, (unsigned int)(size * sizeof(u64)));
	}
	if (sample_type & PERF_SAMPLE_RAW) {
		struct perf_raw_record *raw = data->raw;
		if (raw) {
			// The size field counts the padding that makes size + 4 a multiple of 8.
			u32 size = ((raw->size + 4 + 7) & ~7U) - 4;
			perf_output_put(handle, size);
			perf_output_copy(handle, raw->data, raw->size);
			// For 5 bytes of data the size field says 12: the 5 bytes and 7 of padding. With the
			// field itself that makes 16, as was reserved.
			perf_output_skip(handle, size - raw->size);
		} else {
			struct {
				u32 size;
				u32 data;
			} raw_empty = {sizeof(u32), 0};
			perf_output_put(handle, raw_empty);
		}
	}
	if (sample_type & PERF_SAMPLE_BRANCH_STACK) {
		if (data->br_stack) {
			perf_output_put(handle, data->br_stack->nr);
			perf_output_copy(handle, data->br_stack->entries,
					 (unsigned int)(data->br_stack->nr * sizeof(struct perf_branch_entry)));
		} else {
			u64 nr = 0;
			perf_output_put(handle, nr);
		}
	}
	if (sample_type & PERF_SAMPLE_REGS_USER)
		output_sample_regs(handle, &data->regs_user, event->attr.sample_regs_user);
	if (sample_type & PERF_SAMPLE_STACK_USER) {
		u64 dump = data->stack_user_size;
		if (!dump) {
			u64 zero = 0;
			perf_output_put(handle, zero);
		} else {
			struct pt_regs *uregs = data->regs_user.regs;
			if (!uregs) {
				struct perf_regs saved;
				perf_get_regs_user(&saved, nullptr);
				uregs = saved.regs;
			}
			u64 sp = user_stack_pointer(uregs);
			perf_output_put(handle, dump);
			u64 copied = 0;
			char chunk[64];
			// Copied in pieces of 64 bytes through the stack. Faults are disabled because this can
			// run in an interrupt, which cannot wait for a page, so a missing page ends the dump
			// early.
			while (copied < dump) {
				u64 n = dump - copied < sizeof(chunk) ? dump - copied : sizeof(chunk);
				pagefault_disable();
				unsigned long rem = copy_from_user(chunk, (const void __user *)(sp + copied), n);
				pagefault_enable();
				if (rem) {
					perf_output_copy(handle, chunk, (unsigned int)(n - rem));
					copied += n - rem;
					break;
				}
				perf_output_copy(handle, chunk, (unsigned int)n);
				copied += n;
			}
			// The space was reserved for the full dump, so the part not copied is skipped and not
			// given back. The last word tells the reader how many bytes are real.
			perf_output_skip(handle, (unsigned int)(dump - copied));
			perf_output_put(handle, copied);
		}
	}
	if (sample_type & PERF_SAMPLE_WEIGHT)
		perf_output_put(handle, data->weight);
	if (sample_type & PERF_SAMPLE_DATA_SRC)
		perf_output_put(handle, data->data_src);
	if (sample_type & PERF_SAMPLE_TRANSACTION)
		perf_output_put(handle, data->txn);
	if (sample_type & PERF_SAMPLE_REGS_INTR)
		output_sample_regs(handle, &data->regs_intr, event->attr.sample_regs_intr);
	if (sample_type & PERF_SAMPLE_PHYS_ADDR)
		perf_output_put(handle, data->phys_addr);
	if (!event->attr.watermark) {
		u32 wakeup_events = event->attr.wakeup_events;
		if (wakeup_events) {
			struct perf_buffer *rb = handle->rb;
			if (atomic_inc_return(&rb->events) >= (int)wakeup_events) {
				// The threshold is subtracted and not cleared, so samples counted by another
				// writer in the meantime are kept for the next wake-up.
				atomic_sub((int)wakeup_events, &rb->events);
				// A wake-up mark the release cannot match: it wakes the readers.
				handle->wakeup = (unsigned long)local64_read(&rb->wakeup_mark) + 1;
			}
		}
	}
}

namespace {

int __perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs,
			int (*output_begin)(struct perf_output_handle *, struct perf_event *, unsigned int))
{
	struct perf_output_handle handle;
	struct perf_event_header header;
	int err;
	// The read lock covers the whole path: the chain in the per-CPU entry and the buffer both have
	// to last until the record is complete.
	rcu_read_lock();
	perf_prepare_sample(&header, data, event, regs);
	// Without space, or without a buffer, the sample is dropped and the caller learns of it
	// through err.
	err = output_begin(&handle, event, header.size);
	if (err)
		goto exit;
	perf_output_sample(&handle, &header, data, event);
	perf_output_end(&handle);
exit:
	rcu_read_unlock();
	return err;
}

} // namespace

void perf_event_output_forward(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	__perf_event_output(event, data, regs, perf_output_begin_forward);
}

void perf_event_output_backward(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	__perf_event_output(event, data, regs, perf_output_begin_backward);
}

int perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	return __perf_event_output(event, data, regs, perf_output_begin);
}

namespace {

// Tells readers that samples stop here (enable 0) or start again (enable 1), so that a gap is not
// taken for a quiet stretch.
void perf_log_throttle(struct perf_event *event, int enable)
{
	struct perf_output_handle handle;
	struct perf_sample_data sample;
	struct {
		struct perf_event_header header;
		u64 time;
		u64 id;
		u64 stream_id;
	} throttle_event = {{PERF_RECORD_THROTTLE, 0, sizeof(throttle_event)}, event->clock(),
			    primary_event_id(event), event->id};
	if (enable)
		throttle_event.header.type = PERF_RECORD_UNTHROTTLE;
	perf_sample_data_init(&sample, 0, 0);
	perf_event_header__init_id(&throttle_event.header, &sample, event);
	if (perf_output_begin(&handle, event, throttle_event.header.size))
		return;
	perf_output_put(&handle, throttle_event);
	perf_event__output_id_sample(event, &handle, &sample);
	perf_output_end(&handle);
}

void perf_log_itrace_start(struct perf_event *event)
{
	if (event->parent)
		event = event->parent;
	// For instruction tracing PMUs, to name the traced task. Once the driver has called
	// perf_event_itrace_started the record is not repeated.
	if (!(event->pmu->capabilities & PERF_PMU_CAP_ITRACE) || (event->attach_state & PERF_ATTACH_ITRACE))
		return;
	struct perf_output_handle handle;
	struct perf_sample_data sample;
	struct {
		struct perf_event_header header;
		u32 pid;
		u32 tid;
	} rec;
	rec.header.type = PERF_RECORD_ITRACE_START;
	rec.header.misc = 0;
	rec.header.size = sizeof(rec);
	rec.pid = perf_event_pid(event, current);
	rec.tid = perf_event_tid(event, current);
	perf_sample_data_init(&sample, 0, 0);
	perf_event_header__init_id(&rec.header, &sample, event);
	if (perf_output_begin(&handle, event, rec.header.size))
		return;
	perf_output_put(&handle, rec);
	perf_event__output_id_sample(event, &handle, &sample);
	perf_output_end(&handle);
}

// Counts the overflows since the last tick. With 400 samples allowed in a tick the 400th throttles
// the event: it is marked, logged and the answer 1 tells the PMU to stop it, until the tick starts
// it again. The first overflow in a tick does not throttle.
int __perf_event_account_interrupt(struct perf_event *event, int throttle)
{
	struct hw_perf_event *hwc = &event->hw;
	struct perf_cpu_state *s = this_state();
	int ret = 0;
	u64 seq = s->throttled_seq;
	if (seq != hwc->interrupts_seq) {
		hwc->interrupts_seq = seq;
		hwc->interrupts = 1;
	} else {
		hwc->interrupts++;
		if (throttle && hwc->interrupts >= (u64)max_samples_per_tick) {
			s->throttled_count++;
			hwc->interrupts = MAX_INTERRUPTS;
			perf_log_throttle(event, 0);
			ret = 1;
		}
	}
	if (event->attr.freq) {
		u64 now = perf_clock();
		s64 delta = (s64)(now - hwc->freq_time_stamp);
		hwc->freq_time_stamp = now;
		// last_period events took delta ns, which gives the present rate. A gap of two ticks or
		// more, 8 ms, says more about the event having been off than about its rate, so it is
		// ignored.
		if (delta > 0 && delta < 2 * (s64)TICK_NSEC_PERF)
			perf_adjust_period(event, (u64)delta, hwc->last_period, true);
	}
	return ret;
}

// Handles one overflow: accounts for it, counts down the limit, writes the sample and arranges for
// the signal. A result of 1 asks the PMU to stop the event. It may run in an NMI, so what needs
// locks or wakes someone goes through irq_work.
int __perf_event_overflow(struct perf_event *event, int throttle, struct perf_sample_data *data,
			  struct pt_regs *regs)
{
	if (!is_sampling_event(event))
		return 0;
	int ret = __perf_event_account_interrupt(event, throttle);
	event->pending_kill = POLL_IN;
	// A limit of 0 means that there is none. The overflow that uses up the limit still gets its
	// sample, reports hang-up instead of input and has the event disabled.
	if (atomic_read(&event->event_limit) && atomic_dec_and_test(&event->event_limit)) {
		ret = 1;
		event->pending_kill = POLL_HUP;
		perf_event_disable_inatomic(event);
	}
	event->overflow_handler(event, data, regs);
	// The signal list is kept with the file, which belongs to the parent; a child finds its
	// readers there.
	struct perf_event *owner_event = event->parent ? event->parent : event;
	if ((event->fasync || owner_event->fasync) && event->pending_kill) {
		event->pending_wakeup = 1;
		irq_work_queue(&event->pending);
	}
	return ret;
}

// The disable must happen on the CPU where the event was running when it was asked for. If this
// handler runs on another one, the work is queued there and the mark is left for it.
void perf_pending_event_disable(struct perf_event *event)
{
	int cpu = READ_ONCE(event->pending_disable);
	if (cpu < 0)
		return;
	if (cpu == (int)smp_processor_id()) {
		// Cleared first, since the disable goes through event_sched_out, which would otherwise
		// find the mark still set.
		WRITE_ONCE(event->pending_disable, -1);
		perf_event_disable_local(event);
		return;
	}
	irq_work_queue_on(&event->pending, cpu);
}

void perf_event_wakeup(struct perf_event *event)
{
	ring_buffer_wakeup(event);
	// pending_kill holds the reason for the signal, input or hang-up, and is cleared once it is
	// sent, so one overflow gives one signal.
	if (event->pending_kill) {
		struct perf_event *owner_event = event->parent ? event->parent : event;
		kill_fasync(event->fasync ? &event->fasync : &owner_event->fasync, SIGIO, event->pending_kill);
		event->pending_kill = 0;
	}
}

void perf_pending_event(struct irq_work *entry)
{
	struct perf_event *event = container_of(entry, struct perf_event, pending);
	// Taking the level keeps software events raised by the wake-ups below from coming back in
	// here. If it was already taken the answer is -1, and there is nothing to give back.
	int rctx = perf_swevent_get_recursion_context();
	perf_pending_event_disable(event);
	if (event->pending_wakeup) {
		event->pending_wakeup = 0;
		perf_event_wakeup(event);
	}
	if (rctx >= 0)
		perf_swevent_put_recursion_context(rctx);
}

} // namespace

int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	return __perf_event_overflow(event, 1, data, regs);
}

void perf_event_account_interrupt(struct perf_event *event) { __perf_event_account_interrupt(event, 1); }

int perf_internal::event_overflow(struct perf_event *event, int throttle, struct perf_sample_data *data,
				  struct pt_regs *regs)
{
	return __perf_event_overflow(event, throttle, data, regs);
}

int perf_swevent_get_recursion_context(void)
{
	struct perf_cpu_state *s = this_state();
	int rctx = in_nmi() ? 3 : in_irq() ? 2 : in_serving_softirq() ? 1 : 0;
	// Refuses a second software event at the same level, which would otherwise recurse through its
	// own handler. A caller that gets -1 drops its event and must not call the put.
	if (s->recursion[rctx])
		return -1;
	s->recursion[rctx]++;
	barrier();
	return rctx;
}

void perf_swevent_put_recursion_context(int rctx)
{
	struct perf_cpu_state *s = this_state();
	barrier();
	s->recursion[rctx]--;
}

// Counts the periods that have ended and moves period_left below zero again. With period 100 and
// 250 left over, (250 + 100) / 100 = 3 periods are reported and -50 remains, so 50 more events
// lead to the next one. A negative value means that no period has ended.
u64 perf_swevent_set_period(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 period = hwc->last_period;
	hwc->last_period = hwc->sample_period;
	s64 old, val;
	u64 nr;
	if (!period)
		return 0;
	do {
		val = local64_read(&hwc->period_left);
		if (val < 0)
			return 0;
		nr = ((u64)val + period) / period;
		old = val;
		val -= (s64)(nr * period);
	} while (local64_cmpxchg(&hwc->period_left, old, val) != old);
	return nr;
}

namespace {

// Reports each ended period as an overflow of its own. An overflow of 0 asks for the number to be
// worked out here. It stops early when the event must stop, and writes nothing while the event is
// throttled.
void perf_swevent_overflow(struct perf_event *event, u64 overflow, struct perf_sample_data *data,
			   struct pt_regs *regs)
{
	struct hw_perf_event *hwc = &event->hw;
	int throttle = 0;
	if (!overflow)
		overflow = perf_swevent_set_period(event);
	if (hwc->interrupts == MAX_INTERRUPTS)
		return;
	for (; overflow; overflow--) {
		if (__perf_event_overflow(event, throttle, data, regs))
			break;
		// The first overflow of a batch does not count towards throttling; the rest of a long
		// batch may be cut short.
		throttle = 1;
	}
}

} // namespace

void perf_internal::swevent_event(struct perf_event *event, u64 nr, struct perf_sample_data *data,
				  struct pt_regs *regs)
{
	// Adds nr to the count, then decides whether a sample is due. Without registers or a sampling
	// period it just counts.
	struct hw_perf_event *hwc = &event->hw;
	local64_add((s64)nr, &event->count);
	if (!regs || !is_sampling_event(event))
		return;
	// When the sample reports its period, each call gives one sample carrying its own weight: nr 5
	// is one sample with period 5, not five samples.
	if ((event->attr.sample_type & PERF_SAMPLE_PERIOD) && !event->attr.freq) {
		data->period = nr;
		return perf_swevent_overflow(event, 1, data, regs);
	}
	data->period = event->hw.last_period;
	// With a period of 1 a single event is one overflow, so the arithmetic on period_left is
	// skipped.
	if (nr == 1 && hwc->sample_period == 1 && !event->attr.freq)
		return perf_swevent_overflow(event, 1, data, regs);
	// Still below zero: the present period has not ended.
	if (local64_add_return((s64)nr, &hwc->period_left) < 0)
		return;
	perf_swevent_overflow(event, 0, data, regs);
}

void perf_bp_event(struct perf_event *bp, void *data)
{
	struct perf_sample_data sample;
	struct pt_regs *regs = static_cast<struct pt_regs *>(data);
	perf_sample_data_init(&sample, bp->hw.info.trigger, 0);
	// A breakpoint hit counts if the event is not stopped and the mode it hit in, user or kernel,
	// is not excluded.
	if (!bp->hw.state && !(bp->attr.exclude_user && user_mode(regs)) &&
	    !(bp->attr.exclude_kernel && !user_mode(regs)))
		perf_internal::swevent_event(bp, 1, &sample, regs);
}

// ---------------------------------------------------------------------------------------
// Side-band records.

namespace {

typedef void (*perf_iterate_f)(struct perf_event *event, void *data);

// Decides whether an event can receive records now: it must be enabled, belong to a context and
// accept this CPU.
bool event_sb_ready(struct perf_event *event)
{
	if (event->state < PERF_EVENT_STATE_INACTIVE)
		return false;
	if (!(event->attach_state & PERF_ATTACH_CONTEXT) && !event->parent && event->ctx == nullptr)
		return false;
	return event_filter_match(event);
}

void perf_iterate_ctx(struct perf_event_context *ctx, perf_iterate_f output, void *data)
{
	struct perf_event *event;
	list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
		if (!event_sb_ready(event))
			continue;
		output(event, data);
	}
}

void perf_iterate_sb_cpu(perf_iterate_f output, void *data)
{
	struct perf_cpu_state *s = this_state();
	struct perf_event *event;
	list_for_each_entry_rcu(event, &s->sb_list, sb_list) {
		// An event enters this list when it is allocated, before it has a context, so the pointer
		// is tested before it is used.
		if (!event->ctx || !event_sb_ready(event))
			continue;
		output(event, data);
	}
}

// Every receiver on this CPU: the CPU-wide side-band list and the current task's contexts.
void perf_iterate_sb(perf_iterate_f output, void *data, struct perf_event_context *task_ctx)
{
	rcu_read_lock();
	preempt_disable();
	// A context is named only at task exit, when it no longer hangs from the task and the walk
	// below would not find it.
	if (task_ctx) {
		perf_iterate_ctx(task_ctx, output, data);
		goto done;
	}
	perf_iterate_sb_cpu(output, data);
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		struct perf_event_context *ctx = rcu_dereference(current->perf_event_ctxp[ctxn]);
		if (ctx)
			perf_iterate_ctx(ctx, output, data);
	}
done:
	preempt_enable();
	rcu_read_unlock();
}

void output_record(struct perf_event *event, const void *body, u16 size, struct perf_event_header *hdr_in)
{
	struct perf_output_handle handle;
	struct perf_sample_data sample;
	// The header is copied because each receiver adds its own identity fields to the size; growing
	// the shared one would add them up from event to event.
	struct perf_event_header header = *hdr_in;
	perf_sample_data_init(&sample, 0, 0);
	perf_event_header__init_id(&header, &sample, event);
	if (perf_output_begin(&handle, event, header.size))
		return;
	perf_output_put(&handle, header);
	perf_output_copy(&handle, body, size);
	perf_event__output_id_sample(event, &handle, &sample);
	perf_output_end(&handle);
}

// COMM
struct comm_event {
	struct task_struct *task;
	const char *comm;
	u16 comm_size;
	bool exec;
};

// comm_size includes the terminator and the padding to 8 bytes, so the body is cut there and not
// sent at its full length. The task's numbers are worked out for each receiver, since its
// namespace decides them.
void perf_event_comm_output(struct perf_event *event, void *data)
{
	struct comm_event *ce = static_cast<struct comm_event *>(data);
	if (!(event->attr.comm || (event->attr.comm_exec && ce->exec)))
		return;
	struct {
		u32 pid;
		u32 tid;
		char comm[16];
	} body = {};
	body.pid = perf_event_pid(event, ce->task);
	body.tid = perf_event_tid(event, ce->task);
	memcpy(body.comm, ce->comm, ce->comm_size);
	u16 size = (u16)(8 + ce->comm_size);
	struct perf_event_header header = {PERF_RECORD_COMM, (u16)(ce->exec ? PERF_RECORD_MISC_COMM_EXEC : 0),
					   (u16)(sizeof(header) + size)};
	output_record(event, &body, size, &header);
}

// FORK / EXIT
struct task_event {
	struct task_struct *task;
	struct perf_event_context *task_ctx;
	u32 type;
};

void perf_event_task_output(struct perf_event *event, void *data)
{
	struct task_event *te = static_cast<struct task_event *>(data);
	if (!(event->attr.comm || event->attr.mmap || event->attr.mmap2 || event->attr.mmap_data || event->attr.task))
		return;
	struct task_struct *task = te->task;
	struct {
		u32 pid, ppid, tid, ptid;
		u64 time;
	} body;
	body.pid = perf_event_pid(event, task);
	body.tid = perf_event_tid(event, task);
	// At a fork the current task is the parent, so its numbers are at hand; at an exit the parent
	// is looked up from the task.
	if (te->type == PERF_RECORD_FORK) {
		body.ppid = perf_event_pid(event, current);
		body.ptid = perf_event_tid(event, current);
	} else {
		// Both the real parent's process id.
		body.ppid = perf_event_pid(event, task->real_parent);
		body.ptid = perf_event_pid(event, task->real_parent);
	}
	body.time = event->clock();
	struct perf_event_header header = {te->type, 0, (u16)(sizeof(header) + sizeof(body))};
	output_record(event, &body, sizeof(body), &header);
}

void perf_event_task(struct task_struct *task, struct perf_event_context *task_ctx, int new_)
{
	// With nobody listening for names, mappings or tasks, a fork or exit costs three reads and no
	// walk.
	if (!atomic_read(&nr_comm_events) && !atomic_read(&nr_mmap_events) && !atomic_read(&nr_task_events))
		return;
	struct task_event te = {task, task_ctx, new_ ? (u32)PERF_RECORD_FORK : (u32)PERF_RECORD_EXIT};
	perf_iterate_sb(perf_event_task_output, &te, task_ctx);
}

// SWITCH
struct switch_event {
	struct task_struct *task;
	struct task_struct *next_prev;
	bool sched_in;
};

void perf_event_switch_output(struct perf_event *event, void *data)
{
	struct switch_event *se = static_cast<struct switch_event *>(data);
	if (!event->attr.context_switch)
		return;
	u16 misc = 0;
	if (!se->sched_in) {
		misc |= PERF_RECORD_MISC_SWITCH_OUT;
		// A task that is switched out while still runnable did not ask to leave, so it was
		// preempted.
		if (se->task->state == TASK_RUNNING)
			misc |= PERF_RECORD_MISC_SWITCH_OUT_PREEMPT;
	}
	// A task's own event knows whose switch it sees, so a bare header is enough. A CPU-wide event
	// also needs to be told which task comes next or came before.
	if (event->ctx->task) {
		struct perf_event_header header = {PERF_RECORD_SWITCH, misc, sizeof(header)};
		output_record(event, nullptr, 0, &header);
	} else {
		struct {
			u32 pid, tid;
		} body = {perf_event_pid(event, se->next_prev), perf_event_tid(event, se->next_prev)};
		struct perf_event_header header = {PERF_RECORD_SWITCH_CPU_WIDE, misc, (u16)(sizeof(header) + 8)};
		output_record(event, &body, sizeof(body), &header);
	}
}

void perf_event_switch(struct task_struct *task, struct task_struct *next_prev, bool sched_in)
{
	struct switch_event se = {task, next_prev, sched_in};
	perf_iterate_sb(perf_event_switch_output, &se, nullptr);
}

// MMAP / MMAP2
struct mmap_event {
	struct vm_area_struct *vma;
	const char *file_name;
	u32 file_size;
	u32 maj, min;
	u64 ino, ino_generation;
	u32 prot, flags;
	u16 misc;
};

// Executable mappings go to events with mmap or mmap2, the others to those with mmap_data. mmap2
// adds the device, inode, protection and flags between the addresses and the name.
void perf_event_mmap_output(struct perf_event *event, void *data)
{
	struct mmap_event *me = static_cast<struct mmap_event *>(data);
	struct vm_area_struct *vma = me->vma;
	bool executable = vma->vm_flags & VM_EXEC;
	if (!(executable ? (event->attr.mmap || event->attr.mmap2) : event->attr.mmap_data))
		return;
	struct {
		u32 pid, tid;
		u64 start, len, pgoff;
	} head = {perf_event_pid(event, current), perf_event_tid(event, current), vma->vm_start,
		  vma->vm_end - vma->vm_start, (u64)vma->vm_pgoff << PAGE_SHIFT};
	struct {
		u32 maj, min;
		u64 ino, ino_generation;
		u32 prot, flags;
	} extra = {me->maj, me->min, me->ino, me->ino_generation, me->prot, me->flags};
	bool two = event->attr.mmap2;
	u16 size = (u16)(sizeof(head) + (two ? sizeof(extra) : 0) + me->file_size);
	struct perf_event_header header = {two ? (u32)PERF_RECORD_MMAP2 : (u32)PERF_RECORD_MMAP, me->misc,
					   (u16)(sizeof(header) + size)};
	struct perf_output_handle handle;
	struct perf_sample_data sample;
	perf_sample_data_init(&sample, 0, 0);
	perf_event_header__init_id(&header, &sample, event);
	if (perf_output_begin(&handle, event, header.size))
		return;
	perf_output_put(&handle, header);
	perf_output_put(&handle, head);
	if (two)
		perf_output_put(&handle, extra);
	perf_output_copy(&handle, me->file_name, me->file_size);
	perf_event__output_id_sample(event, &handle, &sample);
	perf_output_end(&handle);
}

// Names a mapping without a file by what it covers: the heap if it spans the break area, the stack
// if it holds the stack's start. Without an mm nothing can be compared.
const char *perf_anon_name(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!mm)
		return "//anon";
	if (vma->vm_start <= mm->start_brk && vma->vm_end >= mm->brk)
		return "[heap]";
	if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
		return "[stack]";
	return "//anon";
}

} // namespace

void perf_event_mmap(struct vm_area_struct *vma)
{
	// Filters follow new mappings whether or not anyone listens for their records.
	if ((vma->vm_flags & VM_EXEC) && vma->vm_file)
		for_each_file_filtered_event(perf_addr_filters_remap, vma);
	if (!atomic_read(&nr_mmap_events))
		return;
	struct mmap_event me = {};
	me.vma = vma;
	char *buf = nullptr;
	const char *name;
	struct file *file = vma->vm_file;
	if (vma->vm_flags & VM_READ)
		me.prot |= 0x1;
	if (vma->vm_flags & VM_WRITE)
		me.prot |= 0x2;
	if (vma->vm_flags & VM_EXEC)
		me.prot |= 0x4;
	me.flags = (vma->vm_flags & VM_MAYSHARE) ? 0x1 : 0x2;
	if (vma->vm_flags & VM_DENYWRITE)
		me.flags |= 0x800;
	if (vma->vm_flags & VM_MAYEXEC)
		me.flags |= 0x1000;
	if (vma->vm_flags & VM_LOCKED)
		me.flags |= 0x2000;
	if (file) {
		struct inode *inode = file_inode(file);
		buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
		// A mapping without a name is still reported, with a marker in its place, so readers do
		// not lose track of the addresses.
		if (!buf) {
			name = "//enomem";
			goto got_name;
		}
		// Room is left for the padding after the name.
		name = file_path(file, buf, PATH_MAX - 8);
		if (IS_ERR(name)) {
			name = "//toolong";
			goto got_name;
		}
		me.maj = MAJOR(inode->i_sb->s_dev);
		me.min = MINOR(inode->i_sb->s_dev);
		me.ino = inode->i_ino;
		me.ino_generation = inode->i_generation;
	} else {
		name = perf_anon_name(vma);
	}
got_name:
	// The length with its terminator, rounded up to 8: "//anon" has 6 characters and takes 8
	// bytes, a name of 8 characters takes 16.
	me.file_size = (u32)((strlen(name) + 1 + 7) & ~7UL);
	// The name is read past its end up to the padding: give it zeroes there.
	char *padded = static_cast<char *>(kzalloc(me.file_size, GFP_KERNEL));
	if (!padded) {
		kfree(buf);
		return;
	}
	memcpy(padded, name, strlen(name));
	me.file_name = padded;
	me.misc = PERF_RECORD_MISC_USER;
	if (!(vma->vm_flags & VM_EXEC))
		me.misc |= PERF_RECORD_MISC_MMAP_DATA;
	// The same prepared name serves all the receivers, which is why it is built once before the
	// walk; the buffers are freed after it.
	perf_iterate_sb(perf_event_mmap_output, &me, nullptr);
	kfree(padded);
	kfree(buf);
}

void perf_event_comm(struct task_struct *task, bool exec)
{
	if (!atomic_read(&nr_comm_events))
		return;
	// A zeroed array, so that the bytes after the name are clean when the padding is sent. "bash"
	// takes 8 bytes with its terminator and a name of 15 characters takes 16.
	char comm[16] = {};
	copy_name(comm, task->comm, sizeof(comm));
	struct comm_event ce = {task, comm, (u16)((strlen(comm) + 1 + 7) & ~7UL), exec};
	perf_iterate_sb(perf_event_comm_output, &ce, nullptr);
}

void perf_event_fork(struct task_struct *task)
{
	perf_event_task(task, nullptr, 1);
	perf_event_namespaces(task);
}

namespace {
struct namespaces_event {
	struct task_struct *task;
	struct perf_ns_link_info link_info[NR_NAMESPACES];
};

// A namespace is named by its file's device and inode; one the task no longer has (or
// whose file cannot be made) stays zero.
void perf_fill_ns_link_info(struct perf_ns_link_info *info, struct task_struct *task,
			    const struct proc_ns_operations *ns_ops)
{
	struct path path;
	if (ns_get_path(&path, task, ns_ops))
		return;
	struct inode *inode = d_inode(path.dentry);
	info->dev = new_encode_dev(inode->i_sb->s_dev);
	info->ino = inode->i_ino;
	path_put(&path);
}

void perf_event_namespaces_output(struct perf_event *event, void *data)
{
	if (!event->attr.namespaces)
		return;
	struct namespaces_event *ne = static_cast<struct namespaces_event *>(data);
	struct {
		u32 pid, tid;
		u64 nr_namespaces;
		struct perf_ns_link_info link_info[NR_NAMESPACES];
	} body = {};
	body.pid = perf_event_pid(event, ne->task);
	body.tid = perf_event_tid(event, ne->task);
	body.nr_namespaces = NR_NAMESPACES;
	memcpy(body.link_info, ne->link_info, sizeof(body.link_info));
	struct perf_event_header header = {PERF_RECORD_NAMESPACES, 0, (u16)(sizeof(header) + sizeof(body))};
	output_record(event, &body, sizeof(body), &header);
}
} // namespace

void perf_event_namespaces(struct task_struct *task)
{
	if (!atomic_read(&nr_namespaces_events))
		return;
	// The files are found once, outside the delivery, which runs without sleeping.
	struct namespaces_event ne = {};
	ne.task = task;
	perf_fill_ns_link_info(&ne.link_info[MNT_NS_INDEX], task, &mntns_operations);
	perf_fill_ns_link_info(&ne.link_info[NET_NS_INDEX], task, &netns_operations);
	perf_fill_ns_link_info(&ne.link_info[UTS_NS_INDEX], task, &utsns_operations);
	perf_fill_ns_link_info(&ne.link_info[CGROUP_NS_INDEX], task, &cgroupns_operations);
	perf_iterate_sb(perf_event_namespaces_output, &ne, nullptr);
}

void perf_event_ksymbol(u16 ksym_type, u64 addr, u32 len, bool unregister, const char *sym)
{
	if (!atomic_read(&nr_ksymbol_events))
		return;
	if (ksym_type >= PERF_RECORD_KSYMBOL_TYPE_MAX || ksym_type == PERF_RECORD_KSYMBOL_TYPE_UNKNOWN) {
		WARN_ONCE(1, "%s: Invalid KSYMBOL type 0x%x\n", __func__, ksym_type);
		return;
	}
	// The record is copied straight from the start of this struct: 16 bytes of fixed fields with
	// the name right behind them. name_len is for the output alone and stays last, outside what is
	// sent.
	struct ksym_data {
		u64 addr;
		u32 len;
		u16 ksym_type;
		u16 flags;
		char name[192];
		u16 name_len;
	} kd = {};
	kd.addr = addr;
	kd.len = len;
	kd.ksym_type = ksym_type;
	kd.flags = unregister ? PERF_RECORD_KSYMBOL_FLAGS_UNREGISTER : 0;
	copy_name(kd.name, sym, sizeof(kd.name));
	kd.name_len = (u16)((strlen(kd.name) + 1 + 7) & ~7UL);
	perf_iterate_sb(
		[](struct perf_event *event, void *data) {
			if (!event->attr.ksymbol)
				return;
			struct ksym_data *k = static_cast<struct ksym_data *>(data);
			u16 size = (u16)(16 + k->name_len);
			struct perf_event_header header = {PERF_RECORD_KSYMBOL, 0, (u16)(sizeof(header) + size)};
			output_record(event, k, size, &header);
		},
		&kd, nullptr);
}

void perf_event_aux_event(struct perf_event *event, unsigned long head, unsigned long size, u64 flags)
{
	struct {
		u64 offset, size, flags;
	} body = {head, size, flags};
	struct perf_event_header header = {PERF_RECORD_AUX, 0, (u16)(sizeof(header) + sizeof(body))};
	output_record(event, &body, sizeof(body), &header);
}

void perf_log_lost_samples(struct perf_event *event, u64 lost)
{
	struct perf_event_header header = {PERF_RECORD_LOST_SAMPLES, 0, (u16)(sizeof(header) + 8)};
	output_record(event, &lost, sizeof(lost), &header);
}

// Called by the PMU's driver once it has written the start record itself; perf_log_itrace_start
// then stays silent.
void perf_event_itrace_started(struct perf_event *event) { event->attach_state |= PERF_ATTACH_ITRACE; }

int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs)
{
	// One set of callbacks at a time. The pointer is published with release order, so whoever
	// reads it also sees the filled structure.
	if (WARN_ON_ONCE(READ_ONCE(perf_guest_cbs)))
		return -EBUSY;
	smp_store_release(&perf_guest_cbs, cbs);
	return 0;
}

int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *cbs)
{
	if (WARN_ON_ONCE(READ_ONCE(perf_guest_cbs) != cbs))
		return -EINVAL;
	WRITE_ONCE(perf_guest_cbs, nullptr);
	// Readers may still be inside the old callbacks. After the grace period the caller can free
	// them or unload its module.
	synchronize_rcu();
	return 0;
}

namespace {
// Left here for the lazy irq_work, because the sampling interrupt itself cannot print.
struct perf_report {
	u64 avg;
	u64 allowed;
} perf_report_data;
void perf_duration_warn(struct irq_work *)
{
	printk_ratelimited(KERN_INFO "perf: interrupt took too long (%lld > %lld), lowering "
				     "kernel.perf_event_max_sample_rate to %d\n",
			   (long long)perf_report_data.avg, (long long)perf_report_data.allowed,
			   sysctl_perf_event_sample_rate);
}
struct irq_work perf_duration_work = IRQ_WORK_INIT_LAZY(perf_duration_warn);
} // namespace

void perf_sample_event_took(u64 sample_len_ns)
{
	u64 max_len = (u64)READ_ONCE(perf_sample_allowed_ns);
	if (max_len == 0)
		return;
	struct perf_cpu_state *s = this_state();
	u64 running_len = s->running_sample_length;
	// A decaying average: a 128th of the sum leaves and the new length enters. With handlers of
	// 2000 ns the sum settles near 256000, and dividing by 128 gives 2000 again.
	running_len -= running_len / 128;
	running_len += sample_len_ns;
	s->running_sample_length = running_len;
	u64 avg_len = running_len / 128;
	if (avg_len <= max_len)
		return;
	perf_report_data.avg = avg_len;
	perf_report_data.allowed = max_len;
	// A quarter is added so that the new limit leaves some room and is not passed again at once.
	avg_len += avg_len / 4;
	// One percent of a 4,000,000 ns tick is 40000 ns. At 25 percent an average of 4000 ns, raised
	// to 5000, leaves 1000000 / 5000 = 200 samples a tick, so the rate becomes 50000 a second and
	// the period 20000 ns. At least one sample a tick remains.
	u64 budget = (u64)sysctl_perf_cpu_time_max_percent * 40000 / avg_len;
	max_samples_per_tick = budget ? (int)budget : 1;
	WRITE_ONCE(perf_sample_allowed_ns, (int)avg_len);
	sysctl_perf_event_sample_rate = max_samples_per_tick * HZ_TICKS;
	perf_sample_period_ns = 1000000000 / sysctl_perf_event_sample_rate;
	irq_work_queue(&perf_duration_work);
}

// ---------------------------------------------------------------------------------------
// Opening: the attribute copy and its checks, the system call, kernel counters.

namespace {

// The paranoid level works in steps for callers without CAP_SYS_ADMIN: above 1 it closes kernel
// profiling, above 0 CPU-wide events, above -1 raw tracepoints. The default of 2 closes all three.
// The security module is asked in any case.
int perf_allow_kernel(struct perf_event_attr *attr)
{
	if (sysctl_perf_event_paranoid > 1 && !capable(CAP_SYS_ADMIN))
		return -EACCES;
	return security_perf_event_open(attr, PERF_SECURITY_KERNEL);
}

int perf_allow_cpu(struct perf_event_attr *attr)
{
	if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
		return -EACCES;
	return security_perf_event_open(attr, PERF_SECURITY_CPU);
}

} // namespace

int perf_allow_tracepoint(struct perf_event_attr *attr)
{
	if (sysctl_perf_event_paranoid > -1 && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return security_perf_event_open(attr, PERF_SECURITY_TRACEPOINT);
}

namespace {

// Copies an attribute whose size depends on the caller's headers. A shorter one is filled up with
// zeroes, and a longer one is accepted only if the part unknown here is zero. On a size error the
// caller gets this kernel's size written back, so it can try again.
int perf_copy_attr(struct perf_event_attr __user *uattr, struct perf_event_attr *attr)
{
	u32 size;
	int ret;
	// The user's pointer may have any alignment: its size field is reached by address.
	u32 __user *usize = (u32 __user *)((unsigned long)uattr + __builtin_offsetof(struct perf_event_attr, size));
	memset(attr, 0, sizeof(*attr));
	if (get_user(size, usize))
		return -EFAULT;
	// A size of zero comes from callers built for the first layout.
	if (!size)
		size = PERF_ATTR_SIZE_VER0;
	if (size < PERF_ATTR_SIZE_VER0 || size > PAGE_SIZE)
		goto err_size;
	ret = copy_struct_from_user(attr, sizeof(*attr), uattr, size);
	if (ret) {
		if (ret == -E2BIG)
			goto err_size;
		return ret;
	}
	attr->size = size;
	if (attr->__reserved_1 || attr->__reserved_2)
		return -EINVAL;
	// Bits beyond the known ones are refused, so that a caller learns at once that a feature is
	// absent.
	if (attr->sample_type & ~(PERF_SAMPLE_MAX - 1))
		return -EINVAL;
	if (attr->read_format & ~(PERF_FORMAT_MAX - 1))
		return -EINVAL;
	if (attr->sample_type & PERF_SAMPLE_BRANCH_STACK) {
		u64 mask = attr->branch_sample_type;
		if (mask & ~(PERF_SAMPLE_BRANCH_MAX - 1))
			return -EINVAL;
		// Privilege bits alone do not say which branches are wanted.
		if (!(mask & ~(u64)PERF_SAMPLE_BRANCH_PLM_ALL))
			return -EINVAL;
		// No privilege level was named, so the branch stack follows the event's own exclusions.
		// The result can take in kernel branches, which is why the permission is checked after
		// this step.
		if (!(mask & PERF_SAMPLE_BRANCH_PLM_ALL)) {
			if (!attr->exclude_user)
				mask |= PERF_SAMPLE_BRANCH_USER;
			if (!attr->exclude_kernel)
				mask |= PERF_SAMPLE_BRANCH_KERNEL;
			if (!attr->exclude_hv)
				mask |= PERF_SAMPLE_BRANCH_HV;
			attr->branch_sample_type = mask;
		}
		if (mask & (PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV)) {
			ret = perf_allow_kernel(attr);
			if (ret)
				return ret;
		}
	}
	if (attr->sample_type & PERF_SAMPLE_REGS_USER) {
		ret = perf_reg_validate(attr->sample_regs_user);
		if (ret)
			return ret;
	}
	if (attr->sample_type & PERF_SAMPLE_STACK_USER) {
		// The dump's size has to fit a 16-bit record and be a multiple of 8, which makes 65528 the
		// largest accepted value.
		if (attr->sample_stack_user >= 65535)
			return -EINVAL;
		if (attr->sample_stack_user % sizeof(u64))
			return -EINVAL;
	}
	// Zero asks for the default, and get_callchain_buffers later compares the value with the same
	// limit.
	if (!attr->sample_max_stack)
		attr->sample_max_stack = (u16)sysctl_perf_event_max_stack;
	if (attr->sample_type & PERF_SAMPLE_REGS_INTR)
		ret = perf_reg_validate(attr->sample_regs_intr);
	else
		ret = 0;
	return ret;
err_size:
	put_user((u32)sizeof(*attr), usize);
	return -E2BIG;
}

u64 clock_realtime_ns() { return (u64)ktime_get_real(); }
u64 clock_boottime_ns() { return (u64)ktime_get_boottime(); }
u64 clock_tai_ns() { return (u64)ktime_get_clocktai(); }

// Samples can be stamped inside an NMI. The two fast clocks can be read there; the others could
// interrupt their own update, so they are accepted only for a PMU that does not use NMIs.
int perf_event_set_clock(struct perf_event *event, clockid_t clk_id)
{
	bool nmi_safe = false;
	switch (clk_id) {
	case CLOCK_MONOTONIC:
		event->clock = ktime_get_mono_fast_ns;
		nmi_safe = true;
		break;
	case CLOCK_MONOTONIC_RAW:
		event->clock = ktime_get_raw_fast_ns;
		nmi_safe = true;
		break;
	case CLOCK_REALTIME:
		event->clock = clock_realtime_ns;
		break;
	case CLOCK_BOOTTIME:
		event->clock = clock_boottime_ns;
		break;
	case CLOCK_TAI:
		event->clock = clock_tai_ns;
		break;
	default:
		return -EINVAL;
	}
	if (!nmi_safe && !(event->pmu->capabilities & PERF_PMU_CAP_NO_NMI))
		return -EINVAL;
	return 0;
}

// Locks the contexts of a group that is about to move: the one it is in and the one it goes to.
// The lower address is locked first so that two movers cannot block each other. The returned
// context carries a reference, and when both are the same its mutex is taken once.
struct perf_event_context *__perf_event_ctx_lock_double(struct perf_event *group_leader,
							 struct perf_event_context *ctx)
{
	struct perf_event_context *gctx;
again:
	rcu_read_lock();
	gctx = READ_ONCE(group_leader->ctx);
	if (!atomic_inc_not_zero(&gctx->refcount)) {
		rcu_read_unlock();
		goto again;
	}
	rcu_read_unlock();
	if (gctx == ctx) {
		mutex_lock(&ctx->mutex);
	} else if (gctx < ctx) {
		mutex_lock(&gctx->mutex);
		mutex_lock_nested(&ctx->mutex, 1);
	} else {
		mutex_lock(&ctx->mutex);
		mutex_lock_nested(&gctx->mutex, 1);
	}
	// The leader was moved while this waited for the mutexes, so the wrong context is locked; both
	// are released and the leader is looked up again.
	if (group_leader->ctx != gctx) {
		mutex_unlock(&ctx->mutex);
		if (gctx != ctx)
			mutex_unlock(&gctx->mutex);
		put_ctx(gctx);
		goto again;
	}
	return gctx;
}

bool perf_get_aux_event(struct perf_event *event, struct perf_event *group_leader)
{
	if (!group_leader)
		return false;
	if (!group_leader->pmu->setup_aux || !event->pmu->aux_output_match ||
	    !event->pmu->aux_output_match(group_leader))
		return false;
	// The event feeds its output into the leader's AUX area and must keep the leader alive;
	// perf_put_aux_event gives this reference back.
	if (!atomic_long_inc_not_zero(&group_leader->refcount))
		return false;
	event->aux_event = group_leader;
	return true;
}

} // namespace

namespace {
// Undoes the link from either end. An event that uses an AUX event just puts its reference. An AUX
// event goes through its siblings, cuts those that use it and takes them off the PMU, since their
// output has nowhere to go.
void perf_put_aux_event(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	struct perf_event *iter;
	if (event->aux_event) {
		put_event(event->aux_event);
		event->aux_event = nullptr;
		return;
	}
	if (!ctx)
		return;
	// An AUX event going away takes its users off and is itself in error.
	list_for_each_entry(iter, &event->group_leader->sibling_list, sibling_list) {
		if (iter->aux_event != event)
			continue;
		iter->aux_event = nullptr;
		put_event(event);
		struct perf_cpu_context *cpuctx = iter->oncpu >= 0 ? cpu_context_of(ctx->pmu, iter->oncpu) : nullptr;
		if (cpuctx)
			event_sched_out(iter, cpuctx, ctx);
		perf_event_set_state(event, PERF_EVENT_STATE_ERROR);
	}
}

// The last checks, made with the context's mutex held so that the answers stay true until the
// install: the task has not exited, the record fits, and the CPU has not gone offline.
int perf_install_checks(struct perf_event *event, struct perf_event_context *ctx)
{
	if (ctx->task == TASK_TOMBSTONE)
		return -ESRCH;
	if (!perf_event_validate_size(event))
		return -E2BIG;
	if (!ctx->task) {
		struct perf_cpu_context *cpuctx = container_of(ctx, struct perf_cpu_context, ctx);
		if (!cpuctx->online)
			return -ENODEV;
	}
	return 0;
}

} // namespace


// Works in stages: check the attribute and permissions, find the group and the task, allocate the
// event, find its context, check it against the group, make the file, and install it under the
// mutex. What user space can see, the descriptor, comes last. The error labels undo the stages in
// reverse order.
SYSCALL_DEFINE5(perf_event_open, struct perf_event_attr __user *, attr_uptr, pid_t, pid, int, cpu, int, group_fd,
		unsigned long, flags)
{
	struct perf_event *group_leader = nullptr, *output_event = nullptr;
	struct perf_event *event, *sibling;
	struct perf_event_attr attr;
	struct perf_event_context *ctx, *gctx;
	struct file *event_file = nullptr;
	struct fd group = {nullptr, 0};
	struct task_struct *task = nullptr;
	struct pmu *pmu;
	int event_fd;
	bool move_group = false;
	int err;
	int f_flags = O_RDWR;

	if (flags & ~(PERF_FLAG_FD_NO_GROUP | PERF_FLAG_FD_OUTPUT | PERF_FLAG_PID_CGROUP | PERF_FLAG_FD_CLOEXEC))
		return -EINVAL;
	err = perf_copy_attr(attr_uptr, &attr);
	if (err)
		return err;
	err = security_perf_event_open(&attr, PERF_SECURITY_OPEN);
	if (err)
		return err;
	if (!attr.exclude_kernel) {
		err = perf_allow_kernel(&attr);
		if (err)
			return err;
	}
	if (attr.namespaces && !capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (attr.freq) {
		if (attr.sample_freq > (u64)sysctl_perf_event_sample_rate)
			return -EINVAL;
	} else if (attr.sample_period & (1ULL << 63)) {
		return -EINVAL;
	}
	if (attr.sample_type & PERF_SAMPLE_PHYS_ADDR) {
		err = perf_allow_kernel(&attr);
		if (err)
			return err;
	}
	if (attr.sample_type & PERF_SAMPLE_REGS_INTR) {
		err = security_locked_down(LOCKDOWN_PERF);
		if (err)
			return err;
	}
	if ((flags & PERF_FLAG_PID_CGROUP) && (pid == -1 || cpu == -1))
		return -EINVAL;
	if (flags & PERF_FLAG_FD_CLOEXEC)
		f_flags |= O_CLOEXEC;
	// Reserved early because it can fail. Nothing can be reached through the number until
	// fd_install.
	event_fd = get_unused_fd_flags((unsigned int)f_flags);
	if (event_fd < 0)
		return event_fd;
	if (group_fd != -1) {
		err = perf_fget_light(group_fd, &group);
		if (err)
			goto err_fd;
		group_leader = static_cast<struct perf_event *>(group.file->private_data);
		// The same descriptor can name a group, an output buffer or both; with NO_GROUP it serves
		// for the output alone.
		if (flags & PERF_FLAG_FD_OUTPUT)
			output_event = group_leader;
		if (flags & PERF_FLAG_FD_NO_GROUP)
			group_leader = nullptr;
	}
	if (pid != -1 && !(flags & PERF_FLAG_PID_CGROUP)) {
		rcu_read_lock();
		// A pid of 0 is the caller. The reference is taken under the RCU lock, before the task
		// found by number can go away.
		task = pid ? find_task_by_vpid(pid) : current;
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (!task) {
			err = -ESRCH;
			goto err_group_fd;
		}
	}
	if (task && group_leader && group_leader->attr.inherit != attr.inherit) {
		err = -EINVAL;
		goto err_task;
	}
	if (task) {
		// Held until the event is installed, so that the task cannot gain privileges through an
		// exec between the access check and the install.
		err = mutex_lock_interruptible(&task->signal->cred_guard_mutex);
		if (err)
			goto err_task;
		err = -EACCES;
		if (!ptrace_may_access(task, PTRACE_MODE_READ_REALCREDS))
			goto err_cred;
	}
	if (flags & PERF_FLAG_PID_CGROUP) {
		// No cgroup events in this system.
		err = -EINVAL;
		goto err_cred;
	}
	if (!task) {
		err = perf_allow_cpu(&attr);
		if (err)
			goto err_cred;
	}
	event = perf_event_alloc(&attr, cpu, task, group_leader, nullptr, nullptr, nullptr);
	if (IS_ERR(event)) {
		err = (int)PTR_ERR(event);
		goto err_cred;
	}
	if (is_sampling_event(event) && (event->pmu->capabilities & PERF_PMU_CAP_NO_INTERRUPT)) {
		err = -EOPNOTSUPP;
		goto err_alloc;
	}
	pmu = event->pmu;
	if (attr.use_clockid) {
		err = perf_event_set_clock(event, attr.clockid);
		if (err)
			goto err_alloc;
	}
	if (pmu->task_ctx_nr == perf_sw_context)
		event->event_caps |= PERF_EV_CAP_SOFTWARE;
	if (group_leader) {
		// A software event fits into any context, so it joins the hardware group in the leader's
		// context.
		if (is_software_event(event) && !is_software_event(group_leader)) {
			pmu = group_leader->ctx->pmu;
		} else if (!is_software_event(event) && is_software_event(group_leader) &&
			   (group_leader->group_caps & PERF_EV_CAP_SOFTWARE)) {
			// A hardware event joins a group made only of software events. The group must be
			// scheduled with it, so the whole group moves to the hardware context.
			move_group = true;
		}
	}
	ctx = find_get_context(pmu, task, event);
	if (IS_ERR(ctx)) {
		err = (int)PTR_ERR(ctx);
		goto err_alloc;
	}
	// Known before installation, for the output checks; the context reference stays the
	// caller's until then.
	event->ctx = ctx;
	if (group_leader) {
		err = -EINVAL;
		// A group has one level: a sibling cannot lead others. Leader and sibling must also share
		// clock, CPU and task, as they are scheduled together and read as one.
		if (group_leader->group_leader != group_leader)
			goto err_context;
		if (group_leader->clock != event->clock)
			goto err_context;
		if (group_leader->cpu != event->cpu)
			goto err_context;
		if (group_leader->hw.target != task)
			goto err_context;
		if (move_group) {
			// The group comes from a different context when it moves, but both must belong to the
			// same task, or both to a CPU.
			if (group_leader->ctx->task != ctx->task)
				goto err_context;
		} else if (group_leader->ctx != ctx) {
			goto err_context;
		}
		// Pinned and exclusive are properties of the whole group and are set on its leader.
		if (attr.exclusive || attr.pinned)
			goto err_context;
	}
	if (output_event) {
		err = perf_event_set_output(event, output_event);
		if (err)
			goto err_context;
	}
	// From here the file owns the event, and releasing the file frees it. Failures after this
	// point go through fput and no longer through free_event.
	event_file = anon_inode_getfile("[perf_event]", &perf_fops, event, f_flags);
	if (IS_ERR(event_file)) {
		err = (int)PTR_ERR(event_file);
		event_file = nullptr;
		goto err_context;
	}
	if (move_group) {
		gctx = __perf_event_ctx_lock_double(group_leader, ctx);
		if (gctx->task == TASK_TOMBSTONE) {
			err = -ESRCH;
			goto err_locked;
		}
		if (!(group_leader->group_caps & PERF_EV_CAP_SOFTWARE)) {
			if (gctx != ctx) {
				err = -EINVAL;
				goto err_locked;
			}
			move_group = false;
		}
	} else {
		mutex_lock(&ctx->mutex);
		gctx = ctx;
	}
	err = perf_install_checks(event, ctx);
	if (err)
		goto err_locked;
	if (attr.aux_output && !perf_get_aux_event(event, group_leader)) {
		err = -EINVAL;
		goto err_locked;
	}
	if (!exclusive_event_installable(event, ctx)) {
		err = -EBUSY;
		goto err_locked;
	}
	if (move_group) {
		// The members leave with their group links whole, and each drops the reference it had on
		// the old context. The leader goes first, which takes the whole group off the PMU.
		perf_remove_from_context(group_leader, 0);
		put_ctx(gctx);
		list_for_each_entry(sibling, &group_leader->sibling_list, sibling_list) {
			perf_remove_from_context(sibling, 0);
			put_ctx(gctx);
		}
		// Readers may still be walking the old list through these events' links, and the same
		// links are about to join another list.
		synchronize_rcu();
		list_for_each_entry(sibling, &group_leader->sibling_list, sibling_list) {
			// Removal left an enabled member in state OFF, so the starting state is set again from
			// the attribute. Each install uses up one reference on the new context.
			sibling->state = sibling->attr.disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
			get_ctx(ctx);
			perf_install_in_context(ctx, sibling, sibling->cpu);
		}
		group_leader->state = group_leader->attr.disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
		get_ctx(ctx);
		// The leader goes in last, so the group is not scheduled before its siblings are there.
		perf_install_in_context(ctx, group_leader, group_leader->cpu);
	}
	// Recomputed now because the group has its final shape; the values from the size check were
	// provisional.
	perf_event__header_size(event);
	perf_event__id_header_size(event);
	event->owner = current;
	perf_install_in_context(ctx, event, event->cpu);
	perf_unpin_context(ctx);
	if (move_group)
		mutex_unlock(&gctx->mutex);
	mutex_unlock(&ctx->mutex);
	if (move_group)
		put_ctx(gctx);
	if (task) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		put_task_struct(task);
	}
	task_perf_lists(current);
	mutex_lock(&current->perf_event_mutex);
	// Lets prctl reach the events a task has opened, and lets the task's exit clear the owner.
	list_add_tail(&event->owner_entry, &current->perf_event_list);
	mutex_unlock(&current->perf_event_mutex);
	fdput(group);
	// After this another thread can use or close the descriptor, so the event is not touched
	// again.
	fd_install((unsigned int)event_fd, event_file);
	return event_fd;

err_locked:
	if (move_group && gctx != ctx)
		mutex_unlock(&gctx->mutex);
	mutex_unlock(&ctx->mutex);
	if (move_group)
		put_ctx(gctx);
	// The file owns the event now: closing it frees the event.
	perf_unpin_context(ctx);
	put_ctx(ctx);
	event->ctx = nullptr;
	fput(event_file);
	event_file = nullptr;
	goto err_cred;
err_context:
	event->ctx = nullptr;
	perf_unpin_context(ctx);
	put_ctx(ctx);
err_alloc:
	free_event(event);
err_cred:
	if (task)
		mutex_unlock(&task->signal->cred_guard_mutex);
err_task:
	if (task)
		put_task_struct(task);
err_group_fd:
	fdput(group);
err_fd:
	put_unused_fd((unsigned int)event_fd);
	return err;
}

// Kernel counters, with identical CPU-wide requests sharing one event.

namespace {

constexpr int SHARED_SLOTS = 7;
// One table for each CPU. A bit in used says that the slot's event, attribute and user count are
// valid; list_mutex covers all of them.
struct shared_events_table {
	struct mutex list_mutex;
	unsigned long used;
	struct perf_event *events[SHARED_SLOTS];
	struct perf_event_attr attrs[SHARED_SLOTS];
	u32 users[SHARED_SLOTS];
};
struct shared_events_table *shared_events;

// Sharing works only for plain counting on one CPU. A task, a handler or a period would tie the
// event to one user. Without the table, when its allocation failed, nothing is shared.
bool shareable(struct perf_event_attr *attr, int cpu, struct task_struct *task, perf_overflow_handler_t overflow)
{
	return shared_events && !task && !overflow && !attr->sample_period &&
	       (attr->type == PERF_TYPE_HARDWARE || attr->type == PERF_TYPE_RAW) && (unsigned int)cpu < NR_CPUS;
}

// A counter is shared only when the whole request is the same: a request that differs in
// what it excludes, or in being pinned or disabled, counts something else.
struct perf_event *shared_lookup(struct perf_event_attr *attr, int cpu)
{
	struct shared_events_table *t = &shared_events[cpu];
	struct perf_event *found = nullptr;
	mutex_lock(&t->list_mutex);
	for (int i = 0; i < SHARED_SLOTS; i++) {
		if (!(t->used & (1UL << i)))
			continue;
		// The attributes are compared byte by byte, so requests that differ even in an unused
		// field get separate events.
		if (!memcmp(&t->attrs[i], attr, sizeof(*attr))) {
			found = t->events[i];
			found->shared = true;
			__atomic_add_fetch(&t->users[i], 1, __ATOMIC_RELAXED);
			break;
		}
	}
	mutex_unlock(&t->list_mutex);
	return found;
}

void shared_register(struct perf_event *event, struct perf_event_attr *attr, int cpu)
{
	struct shared_events_table *t = &shared_events[cpu];
	mutex_lock(&t->list_mutex);
	// When the seven slots are taken the event is simply not entered. It works as a private one,
	// and shared_release does not find it later.
	for (int i = 0; i < SHARED_SLOTS; i++) {
		if (t->used & (1UL << i))
			continue;
		t->used |= 1UL << i;
		t->attrs[i] = *attr;
		t->events[i] = event;
		t->users[i] = 1;
		break;
	}
	mutex_unlock(&t->list_mutex);
}

// Whether the event still has users after this one let it go.
bool shared_release(struct perf_event *event)
{
	// An event that follows a task has CPU -1, which fails this test as unsigned; such events are
	// not in a table.
	if (!shared_events || (unsigned int)event->cpu >= NR_CPUS)
		return false;
	struct shared_events_table *t = &shared_events[event->cpu];
	bool keep = false;
	mutex_lock(&t->list_mutex);
	for (int i = 0; i < SHARED_SLOTS; i++) {
		if (!(t->used & (1UL << i)) || t->events[i] != event)
			continue;
		if (__atomic_sub_fetch(&t->users[i], 1, __ATOMIC_RELAXED) == 0) {
			t->used &= ~(1UL << i);
			t->events[i] = nullptr;
		} else {
			keep = true;
		}
		break;
	}
	mutex_unlock(&t->list_mutex);
	return keep;
}

} // namespace

// Makes a counter for use inside the kernel, with no file and no descriptor. An identical request
// may return an event that already counts, so a caller must not assume it starts at zero. It is
// given back with perf_event_release_kernel.
struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu, struct task_struct *task,
						    perf_overflow_handler_t overflow_handler, void *context)
{
	struct perf_event_context *ctx;
	struct perf_event *event;
	int err;
	if (attr->aux_output)
		return static_cast<struct perf_event *>(ERR_PTR(-EINVAL));
	bool share = shareable(attr, cpu, task, overflow_handler);
	if (share) {
		event = shared_lookup(attr, cpu);
		if (event)
			return event;
	}
	event = perf_event_alloc(attr, cpu, task, nullptr, nullptr, overflow_handler, context);
	if (IS_ERR(event)) {
		err = (int)PTR_ERR(event);
		goto err;
	}
	// Marks a kernel event: no task owns it and no exit will look for it. Release tests for this
	// value before it takes an owner's mutex.
	event->owner = TASK_TOMBSTONE;
	ctx = find_get_context(event->pmu, task, event);
	if (IS_ERR(ctx)) {
		err = (int)PTR_ERR(ctx);
		goto err_free;
	}
	WARN_ON_ONCE(ctx->parent_ctx);
	mutex_lock(&ctx->mutex);
	if (ctx->task == TASK_TOMBSTONE) {
		err = -ESRCH;
		goto err_unlock;
	}
	// The container_of step holds only for a CPU context, which is embedded in its
	// perf_cpu_context; a task's context stands alone.
	if (!task) {
		struct perf_cpu_context *cpuctx = container_of(ctx, struct perf_cpu_context, ctx);
		if (!cpuctx->online) {
			err = -ENODEV;
			goto err_unlock;
		}
	}
	if (!exclusive_event_installable(event, ctx)) {
		err = -EBUSY;
		goto err_unlock;
	}
	perf_event__header_size(event);
	perf_event__id_header_size(event);
	perf_install_in_context(ctx, event, event->cpu);
	perf_unpin_context(ctx);
	mutex_unlock(&ctx->mutex);
	if (share)
		shared_register(event, attr, cpu);
	return event;
err_unlock:
	mutex_unlock(&ctx->mutex);
	perf_unpin_context(ctx);
	put_ctx(ctx);
err_free:
	free_event(event);
err:
	return static_cast<struct perf_event *>(ERR_PTR(err));
}

// ---------------------------------------------------------------------------------------
// Release.

int perf_event_release_kernel(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	struct perf_event *child, *tmp;
	LIST_HEAD(free_list);
	// An open that failed after its file was made leaves no context, and the event was not
	// installed. Freeing it is all that remains.
	if (!ctx) {
		WARN_ON_ONCE(event->attach_state & (PERF_ATTACH_CONTEXT | PERF_ATTACH_GROUP));
		free_event(event);
		return 0;
	}
	struct task_struct *owner = READ_ONCE(event->owner);
	if (owner && owner != TASK_TOMBSTONE) {
		// The owner may be exiting: hold it and look again under its mutex.
		rcu_read_lock();
		owner = READ_ONCE(event->owner);
		if (owner)
			get_task_struct(owner);
		rcu_read_unlock();
		if (owner) {
			mutex_lock(&owner->perf_event_mutex);
			// The exiting owner clears this field under the same mutex, so either this side or the
			// exit unlinks the event, not both.
			if (event->owner) {
				list_del_init(&event->owner_entry);
				smp_store_release(&event->owner, nullptr);
			}
			mutex_unlock(&owner->perf_event_mutex);
			put_task_struct(owner);
		}
	}
	ctx = perf_event_ctx_lock(event);
	perf_remove_from_context(event, DETACH_GROUP);
	if (shared_release(event)) {
		// Another kernel user still counts with it.
		event->state = event->attr.disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
		perf_install_in_context(ctx, event, event->cpu);
		perf_event_ctx_unlock(ctx);
		perf_event_enable(event);
		return 0;
	}
	raw_spin_lock_irq(&ctx->lock);
	// inherit_event tests for this state under child_mutex, so no child can join once the loop
	// below has taken that mutex.
	perf_event_set_state(event, PERF_EVENT_STATE_DEAD);
	raw_spin_unlock_irq(&ctx->lock);
	perf_event_ctx_unlock(ctx);
again:
	mutex_lock(&event->child_mutex);
	list_for_each_entry(child, &event->child_list, child_list) {
		// A context's mutex comes before child_mutex. To take both, the context is held by a
		// reference, child_mutex is dropped, and then they are locked in the right order.
		ctx = READ_ONCE(child->ctx);
		get_ctx(ctx);
		mutex_unlock(&event->child_mutex);
		mutex_lock(&ctx->mutex);
		mutex_lock(&event->child_mutex);
		tmp = list_first_entry_or_null(&event->child_list, struct perf_event, child_list);
		// The child may have exited while nothing was locked, and then it is already off the list
		// and its own exit frees it. In both cases the walk starts over from the head.
		if (tmp == child) {
			perf_remove_from_context(child, DETACH_GROUP);
			list_move(&child->child_list, &free_list);
			// The child's reference on its parent.
			atomic_long_dec(&event->refcount);
		}
		mutex_unlock(&event->child_mutex);
		mutex_unlock(&ctx->mutex);
		put_ctx(ctx);
		goto again;
	}
	mutex_unlock(&event->child_mutex);
	list_for_each_entry_safe(child, tmp, &free_list, child_list) {
		list_del(&child->child_list);
		// Freed after the locks are dropped, since freeing can sleep and takes mutexes of its own.
		free_event(child);
	}
	// Usually the last reference. If someone still holds one, such as an event being detached from
	// a buffer, the memory lasts until that is put.
	put_event(event);
	return 0;
}

namespace {

int perf_release(struct inode *, struct file *file)
{
	perf_event_release_kernel(static_cast<struct perf_event *>(file->private_data));
	return 0;
}

} // namespace

const struct file_operations perf_fops = {
	.llseek = no_llseek,
	.read = perf_read,
	.poll = perf_poll,
	.unlocked_ioctl = perf_ioctl,
	.compat_ioctl = perf_compat_ioctl,
	.mmap = perf_mmap,
	.release = perf_release,
	.fasync = perf_fasync,
};

struct file *perf_event_get(unsigned int fd)
{
	// Returns the file with a reference, which keeps the event alive; the caller ends it with
	// fput.
	struct file *file = fget(fd);
	if (!file)
		return static_cast<struct file *>(ERR_PTR(-EBADF));
	if (file->f_op != &perf_fops) {
		fput(file);
		return static_cast<struct file *>(ERR_PTR(-EBADF));
	}
	return file;
}

struct perf_event *perf_get_event(struct file *file)
{
	if (file->f_op != &perf_fops)
		return static_cast<struct perf_event *>(ERR_PTR(-EINVAL));
	return static_cast<struct perf_event *>(file->private_data);
}

const struct perf_event_attr *perf_event_attrs(struct perf_event *event)
{
	if (!event)
		return static_cast<const struct perf_event_attr *>(ERR_PTR(-EINVAL));
	return &event->attr;
}

// ---------------------------------------------------------------------------------------
// Inheritance at fork, exit, a failed fork.

namespace {

struct perf_event *inherit_event(struct perf_event *parent_event, struct task_struct *parent,
				 struct perf_event_context *parent_ctx, struct task_struct *child,
				 struct perf_event *group_leader, struct perf_event_context *child_ctx)
{
	// Kept from the event being copied, since parent_event is about to change: the child follows
	// the state in the forking task and not that of the original.
	int parent_state = parent_event->state;
	// A copy of a copy belongs to the original event, so all descendants hang in one flat list and
	// the sums need no recursion.
	if (parent_event->parent)
		parent_event = parent_event->parent;
	struct perf_event *child_event =
		perf_event_alloc(&parent_event->attr, parent_event->cpu, child, group_leader, parent_event, nullptr, nullptr);
	if (IS_ERR(child_event))
		return child_event;
	if ((child_event->attach_state & PERF_ATTACH_TASK_DATA) && !child_ctx->task_ctx_data) {
		child_ctx->task_ctx_data = kzalloc(child_event->pmu->task_ctx_size, GFP_KERNEL);
		if (!child_ctx->task_ctx_data) {
			free_event(child_event);
			return static_cast<struct perf_event *>(ERR_PTR(-ENOMEM));
		}
	}
	mutex_lock(&parent_event->child_mutex);
	// The original may be going away at this moment. DEAD or a zero count means that there is
	// nothing left to inherit from, which is no error: the result is null and the fork goes on.
	if (parent_event->state == PERF_EVENT_STATE_DEAD || !atomic_long_inc_not_zero(&parent_event->refcount)) {
		mutex_unlock(&parent_event->child_mutex);
		free_event(child_event);
		return nullptr;
	}
	get_ctx(child_ctx);
	// The parent's state decides, not its disabled bit.
	child_event->state = parent_state >= PERF_EVENT_STATE_INACTIVE ? PERF_EVENT_STATE_INACTIVE
								       : PERF_EVENT_STATE_OFF;
	// The child starts with the period its parent has found, and so need not begin again at 1.
	if (parent_event->attr.freq) {
		u64 sample_period = parent_event->hw.sample_period;
		struct hw_perf_event *hwc = &child_event->hw;
		hwc->sample_period = sample_period;
		hwc->last_period = sample_period;
		local64_set(&hwc->period_left, (s64)sample_period);
	}
	child_event->ctx = child_ctx;
	child_event->overflow_handler = parent_event->overflow_handler;
	child_event->overflow_handler_context = parent_event->overflow_handler_context;
	perf_event__header_size(child_event);
	perf_event__id_header_size(child_event);
	unsigned long flags;
	raw_spin_lock_irqsave(&child_ctx->lock, flags);
	// The child is not running yet, so linking the event under the lock is enough; it goes on the
	// PMU at the child's first switch in.
	add_event_to_ctx(child_event, child_ctx);
	raw_spin_unlock_irqrestore(&child_ctx->lock, flags);
	list_add_tail(&child_event->child_list, &parent_event->child_list);
	mutex_unlock(&parent_event->child_mutex);
	return child_event;
}

int inherit_group(struct perf_event *parent_event, struct task_struct *parent, struct perf_event_context *parent_ctx,
		  struct task_struct *child, struct perf_event_context *child_ctx)
{
	struct perf_event *leader = inherit_event(parent_event, parent, parent_ctx, child, nullptr, child_ctx);
	if (IS_ERR(leader))
		return (int)PTR_ERR(leader);
	struct perf_event *sub;
	// The siblings are copied in the order of the list, with the new leader, so that the copy can
	// later be matched with its model.
	list_for_each_entry(sub, &parent_event->sibling_list, sibling_list) {
		struct perf_event *child_ctr = inherit_event(sub, parent, parent_ctx, child, leader, child_ctx);
		if (IS_ERR(child_ctr))
			return (int)PTR_ERR(child_ctr);
		if (sub->aux_event == parent_event && child_ctr && !perf_get_aux_event(child_ctr, leader))
			return -EINVAL;
	}
	return 0;
}

int inherit_task_group(struct perf_event *event, struct task_struct *parent, struct perf_event_context *parent_ctx,
		       struct task_struct *child, int ctxn, int *inherited_all)
{
	// An event that stays with the parent makes the two contexts differ, so the child must not be
	// recorded as a clone.
	if (!event->attr.inherit) {
		*inherited_all = 0;
		return 0;
	}
	struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
	// Made on first need: a task whose parent has nothing to inherit gets no context.
	if (!child_ctx) {
		child_ctx = alloc_perf_context(parent_ctx->pmu, child);
		if (!child_ctx)
			return -ENOMEM;
		child->perf_event_ctxp[ctxn] = child_ctx;
	}
	int ret = inherit_group(event, parent, parent_ctx, child, child_ctx);
	if (ret)
		*inherited_all = 0;
	return ret;
}

int perf_event_init_context(struct task_struct *child, int ctxn)
{
	struct task_struct *parent = current;
	int inherited_all = 1;
	int ret = 0;
	if (!parent->perf_event_ctxp[ctxn])
		return 0;
	// Pinned so that the context stays with the parent while the walk sleeps in allocations; a
	// swap would put another task's context in its place.
	struct perf_event_context *parent_ctx = perf_pin_task_context(parent, ctxn);
	if (!parent_ctx)
		return 0;
	mutex_lock(&parent_ctx->mutex);
	struct perf_event *event;
	list_for_each_entry(event, &parent_ctx->pinned_groups.list, group_node) {
		ret = inherit_task_group(event, parent, parent_ctx, child, ctxn, &inherited_all);
		if (ret)
			goto out_unlock;
	}
	// Rotation must not reorder the flexible groups while allocations run unlocked.
	{
		unsigned long flags;
		raw_spin_lock_irqsave(&parent_ctx->lock, flags);
		parent_ctx->rotate_disable = 1;
		raw_spin_unlock_irqrestore(&parent_ctx->lock, flags);
		list_for_each_entry(event, &parent_ctx->flexible_groups.list, group_node) {
			ret = inherit_task_group(event, parent, parent_ctx, child, ctxn, &inherited_all);
			if (ret)
				break;
		}
		raw_spin_lock_irqsave(&parent_ctx->lock, flags);
		parent_ctx->rotate_disable = 0;
		struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
		// Only a complete copy counts as a clone, the condition for swapping contexts at a switch.
		// A clone of a clone names the original profile and its generation, so cousins can be
		// swapped as well.
		if (!ret && child_ctx && inherited_all) {
			struct perf_event_context *cloned_ctx = parent_ctx->parent_ctx;
			if (cloned_ctx) {
				child_ctx->parent_ctx = cloned_ctx;
				child_ctx->parent_gen = parent_ctx->parent_gen;
			} else {
				child_ctx->parent_ctx = parent_ctx;
				child_ctx->parent_gen = parent_ctx->generation;
			}
			// The child's context keeps its profile alive until it is uncloned or freed.
			get_ctx(child_ctx->parent_ctx);
		}
		raw_spin_unlock_irqrestore(&parent_ctx->lock, flags);
	}
out_unlock:
	mutex_unlock(&parent_ctx->mutex);
	perf_unpin_context(parent_ctx);
	put_ctx(parent_ctx);
	return ret;
}

void perf_event_free_child(struct perf_event *event)
{
	struct perf_event *parent = event->parent;
	if (parent) {
		mutex_lock(&parent->child_mutex);
		list_del_init(&event->child_list);
		mutex_unlock(&parent->child_mutex);
		// Gives back the reference that inherit_event took on the parent.
		put_event(parent);
	}
	raw_spin_lock_irq(&event->ctx->lock);
	perf_group_detach(event);
	list_del_event(event, event->ctx);
	raw_spin_unlock_irq(&event->ctx->lock);
	free_event(event);
}

// Written when a task exits, for events that keep counts for each task: it names the task and
// carries its final values, which are about to be folded into the parent's.
void perf_event_read_event(struct perf_event *event, struct task_struct *task)
{
	struct perf_output_handle handle;
	struct perf_sample_data sample;
	struct {
		struct perf_event_header header;
		u32 pid;
		u32 tid;
	} read_event = {{PERF_RECORD_READ, 0, (u16)(sizeof(read_event) + event->read_size)},
			perf_event_pid(event, task), perf_event_tid(event, task)};
	perf_sample_data_init(&sample, 0, 0);
	perf_event_header__init_id(&read_event.header, &sample, event);
	if (perf_output_begin(&handle, event, read_event.header.size))
		return;
	perf_output_put(&handle, read_event);
	perf_output_read(&handle, event);
	perf_event__output_id_sample(event, &handle, &sample);
	perf_output_end(&handle);
}

void sync_child_event(struct perf_event *child_event, struct task_struct *child)
{
	struct perf_event *parent_event = child_event->parent;
	if (child_event->attr.inherit_stat)
		perf_event_read_event(child_event, child);
	u64 child_val = (u64)local64_read(&child_event->count);
	// Added to separate atomic totals, so the parent's own count, which its PMU may be updating at
	// this moment, is not touched.
	atomic64_add((s64)child_val, &parent_event->child_count);
	atomic64_add((s64)child_event->total_time_enabled, &parent_event->child_total_time_enabled);
	atomic64_add((s64)child_event->total_time_running, &parent_event->child_total_time_running);
}

void perf_event_exit_event(struct perf_event *event, struct perf_event_context *ctx, struct task_struct *child)
{
	struct perf_event *parent_event = event->parent;
	raw_spin_lock_irq(&ctx->lock);
	// Children leave their groups; a top-level group stays whole for its file.
	if (parent_event)
		perf_group_detach(event);
	list_del_event(event, ctx);
	perf_event_set_state(event, PERF_EVENT_STATE_EXIT);
	raw_spin_unlock_irq(&ctx->lock);
	// A top-level event stays with its file, which can still read the final count. Its waiters are
	// woken so that poll can report the hang-up.
	if (!parent_event) {
		wake_up_all(&event->waitq);
		return;
	}
	sync_child_event(event, child);
	mutex_lock(&parent_event->child_mutex);
	list_del_init(&event->child_list);
	mutex_unlock(&parent_event->child_mutex);
	wake_up_all(&parent_event->waitq);
	// The child's single reference ends here, and then the one it held on its parent, which may
	// already have lost its file and go with it.
	free_event(event);
	put_event(parent_event);
}

void perf_event_exit_task_context(struct task_struct *child, int ctxn)
{
	struct perf_event_context *child_ctx = perf_pin_task_context(child, ctxn);
	if (!child_ctx)
		return;
	mutex_lock(&child_ctx->mutex);
	raw_spin_lock_irq(&child_ctx->lock);
	{
		struct perf_cpu_context *cpuctx = __get_cpu_context(child_ctx);
		if (cpuctx->task_ctx == child_ctx) {
			raw_spin_lock(&cpuctx->ctx.lock);
			task_ctx_sched_out(cpuctx, child_ctx, EVENT_ALL);
			raw_spin_unlock(&cpuctx->ctx.lock);
		}
	}
	// The task no longer leads to the context, whose first reference stood for this pointer. The
	// pin keeps another one until the end of the function.
	RCU_INIT_POINTER(child->perf_event_ctxp[ctxn], nullptr);
	put_ctx(child_ctx);
	// Cross calls and installs test for the tombstone and give up, so nothing is scheduled for a
	// task that is gone. The context's reference on the task is returned with it.
	WRITE_ONCE(child_ctx->task, TASK_TOMBSTONE);
	put_task_struct(child);
	struct perf_event_context *clone_ctx = child_ctx->parent_ctx;
	child_ctx->parent_ctx = nullptr;
	child_ctx->generation++;
	raw_spin_unlock_irq(&child_ctx->lock);
	if (clone_ctx)
		put_ctx(clone_ctx);
	// Sent while the events are still in the context. It is passed explicitly because the task's
	// pointer has been cleared.
	perf_event_task(child, child_ctx, 0);
	struct perf_event *child_event, *next;
	list_for_each_entry_safe(child_event, next, &child_ctx->event_list, event_entry)
		perf_event_exit_event(child_event, child_ctx, child);
	mutex_unlock(&child_ctx->mutex);
	put_ctx(child_ctx);
}

} // namespace

int perf_event_init_task(struct task_struct *child)
{
	// Cleared before anything else, so that no pointer left in the new task struct passes for a
	// context of its own; perf_event_free_task can then be called after any failure below.
	memset(child->perf_event_ctxp, 0, sizeof(child->perf_event_ctxp));
	mutex_init(&child->perf_event_mutex);
	INIT_LIST_HEAD(&child->perf_event_list);
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		int ret = perf_event_init_context(child, ctxn);
		if (ret) {
			perf_event_free_task(child);
			return ret;
		}
	}
	return 0;
}

void perf_event_exit_task(struct task_struct *child)
{
	struct perf_event *event, *tmp;
	task_perf_lists(child);
	mutex_lock(&child->perf_event_mutex);
	// The events outlive their opener, for the files may have been passed on. Only the owner link
	// is cut, with release order, because perf_event_release_kernel first reads it without the
	// mutex.
	list_for_each_entry_safe(event, tmp, &child->perf_event_list, owner_entry) {
		list_del_init(&event->owner_entry);
		smp_store_release(&event->owner, nullptr);
	}
	mutex_unlock(&child->perf_event_mutex);
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
		perf_event_exit_task_context(child, ctxn);
	// After the contexts are gone, the CPU-wide receivers are told of the exit.
	perf_event_task(child, nullptr, 0);
}

void perf_event_free_task(struct task_struct *task)
{
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
		if (!ctx)
			continue;
		mutex_lock(&ctx->mutex);
		raw_spin_lock_irq(&ctx->lock);
		RCU_INIT_POINTER(task->perf_event_ctxp[ctxn], nullptr);
		// This task did not get to run, so its events are not on a PMU and can be taken apart
		// under the lock without a cross call.
		WRITE_ONCE(ctx->task, TASK_TOMBSTONE);
		put_task_struct(task);
		raw_spin_unlock_irq(&ctx->lock);
		struct perf_event *event, *tmp;
		list_for_each_entry_safe(event, tmp, &ctx->event_list, event_entry)
			perf_event_free_child(event);
		mutex_unlock(&ctx->mutex);
		// A release of a parent may still be freeing some of these children.
		while (atomic_read(&ctx->refcount) > 1)
			schedule_timeout_uninterruptible(1);
		put_ctx(ctx);
	}
}

void perf_event_delayed_put(struct task_struct *task)
{
	// By now exit must have emptied the pointers; one that is left would point to a context nobody
	// frees.
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
		WARN_ON_ONCE(task->perf_event_ctxp[ctxn]);
}

// enable_on_exec, and the file ranges of address filters that an exec makes stale.
namespace {
void perf_event_enable_on_exec(int ctxn)
{
	struct perf_event_context *ctx;
	unsigned long flags;
	int event_type = 0, enabled = 0;
	// With interrupts off the task stays on this CPU and keeps its context until the locks are
	// taken.
	local_irq_save(flags);
	ctx = current->perf_event_ctxp[ctxn];
	if (!ctx || !ctx->nr_events)
		goto out;
	{
		struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
		perf_ctx_lock(cpuctx, ctx);
		ctx_sched_out(ctx, cpuctx, EVENT_TIME);
		struct perf_event *event;
		list_for_each_entry(event, &ctx->event_list, event_entry) {
			if (!event->attr.enable_on_exec)
				continue;
			// Works once: the bit is cleared, so a second exec does not enable an event that was
			// disabled in the meantime.
			event->attr.enable_on_exec = 0;
			if (event->state >= PERF_EVENT_STATE_INACTIVE)
				continue;
			perf_event_set_state(event, PERF_EVENT_STATE_INACTIVE);
			event_type |= get_event_type(event);
			enabled = 1;
		}
		if (enabled) {
			// The context now differs from its clones, in which the events are still off, so it
			// must not be swapped with them.
			unclone_ctx(ctx);
			ctx_resched(cpuctx, ctx, event_type);
		} else {
			// Nothing was enabled; the clock stopped above has to run again.
			ctx_sched_in(ctx, cpuctx, EVENT_TIME);
		}
		perf_ctx_unlock(cpuctx, ctx);
	}
out:
	local_irq_restore(flags);
}
} // namespace

void perf_event_exec(void)
{
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
		perf_event_enable_on_exec(ctxn);
	for_each_file_filtered_event(perf_addr_filters_remap, nullptr);
}

// ---------------------------------------------------------------------------------------
// PMU registration, the "event_source" bus and the PMU's files.

namespace {

// PMUs with the same kind of task context share one set of CPU contexts, so that their events are
// scheduled together and can form groups. A negative kind has none to share and gets its own.
struct perf_cpu_context *find_pmu_context(int ctxn)
{
	if (ctxn < 0)
		return nullptr;
	struct pmu *pmu;
	list_for_each_entry(pmu, &pmus, entry) {
		if (pmu->task_ctx_nr == ctxn)
			return pmu->pmu_cpu_context;
	}
	return nullptr;
}

ssize_t type_show(struct device *dev, struct device_attribute *, char *page)
{
	struct pmu *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
	return snprintf(page, PAGE_SIZE - 1, "%d\n", pmu->type);
}
DEVICE_ATTR_RO(type);

ssize_t perf_event_mux_interval_ms_show(struct device *dev, struct device_attribute *, char *page)
{
	struct pmu *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
	return snprintf(page, PAGE_SIZE - 1, "%d\n", pmu->hrtimer_interval_ms);
}

DEFINE_MUTEX(mux_interval_mutex);

struct mux_restart {
	struct perf_cpu_context *cpuctx;
};

// Runs on the timer's own CPU with interrupts off. The running timer is cancelled and started
// again, or it would keep the old interval until its next expiry.
void mux_restart_on_cpu(void *info)
{
	struct perf_cpu_context *cpuctx = static_cast<struct mux_restart *>(info)->cpuctx;
	unsigned long flags;
	raw_spin_lock_irqsave(&cpuctx->hrtimer_lock, flags);
	hrtimer_cancel(&cpuctx->hrtimer);
	cpuctx->hrtimer_active = 0;
	raw_spin_unlock_irqrestore(&cpuctx->hrtimer_lock, flags);
	perf_mux_hrtimer_restart(cpuctx);
}

ssize_t perf_event_mux_interval_ms_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pmu *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
	int timer, ret = kstrtoint(buf, 0, &timer);
	if (ret)
		return ret;
	if (timer < 1)
		return -EINVAL;
	if (timer == pmu->hrtimer_interval_ms)
		return (ssize_t)count;
	// Two writers must not mix their values among the CPUs, and the hot-plug lock keeps the set of
	// online CPUs fixed until each has the new interval.
	mutex_lock(&mux_interval_mutex);
	pmu->hrtimer_interval_ms = timer;
	cpus_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct perf_cpu_context *cpuctx = cpu_context_of(pmu, (int)cpu);
		cpuctx->hrtimer_interval = (u64)timer * NSEC_PER_MSEC;
		struct mux_restart r = {cpuctx};
		if (pmu->task_ctx_nr != perf_sw_context)
			smp_call_function_single((int)cpu, mux_restart_on_cpu, &r, 1);
	}
	cpus_read_unlock();
	mutex_unlock(&mux_interval_mutex);
	return (ssize_t)count;
}
DEVICE_ATTR_RW(perf_event_mux_interval_ms);

struct attribute *pmu_dev_attrs[] = {&dev_attr_type.attr, &dev_attr_perf_event_mux_interval_ms.attr, nullptr};
const struct attribute_group pmu_dev_group = {nullptr, nullptr, nullptr, pmu_dev_attrs, nullptr};
const struct attribute_group *pmu_dev_groups[] = {&pmu_dev_group, nullptr};

struct bus_type pmu_bus = {
	.name = "event_source",
	.dev_groups = pmu_dev_groups,
};

ssize_t nr_addr_filters_show(struct device *dev, struct device_attribute *, char *page)
{
	struct pmu *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
	return snprintf(page, PAGE_SIZE - 1, "%d\n", pmu->nr_addr_filters);
}
DEVICE_ATTR_RO(nr_addr_filters);

void pmu_dev_release(struct device *dev) { kfree(dev); }

// Makes the PMU's device on the bus, with its attribute files. From device_initialize on the
// memory belongs to the device's reference count, so errors end in put_device, which frees it
// through pmu_dev_release.
int pmu_dev_alloc(struct pmu *pmu)
{
	int ret = -ENOMEM;
	pmu->dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!pmu->dev)
		goto out;
	pmu->dev->groups = pmu->attr_groups;
	device_initialize(pmu->dev);
	ret = dev_set_name(pmu->dev, "%s", pmu->name);
	if (ret)
		goto free_dev;
	// The attribute files find their PMU through this pointer, so it is set before device_add
	// makes them visible.
	dev_set_drvdata(pmu->dev, pmu);
	pmu->dev->bus = &pmu_bus;
	pmu->dev->release = pmu_dev_release;
	ret = device_add(pmu->dev);
	if (ret)
		goto free_dev;
	if (pmu->nr_addr_filters)
		ret = device_create_file(pmu->dev, &dev_attr_nr_addr_filters);
	if (ret)
		goto del_dev;
	if (pmu->attr_update)
		ret = sysfs_update_groups(&pmu->dev->kobj, pmu->attr_update);
	if (ret)
		goto del_dev;
out:
	return ret;
del_dev:
	device_del(pmu->dev);
free_dev:
	put_device(pmu->dev);
	pmu->dev = nullptr;
	goto out;
}

} // namespace

int perf_pmu_register(struct pmu *pmu, const char *name, int type)
{
	int cpu, ret, max = PERF_TYPE_MAX;
	mutex_lock(&pmus_lock);
	ret = -ENOMEM;
	pmu->pmu_disable_count = static_cast<int *>(kcalloc(NR_CPUS, sizeof(int), GFP_KERNEL));
	if (!pmu->pmu_disable_count)
		goto unlock;
	pmu->type = -1;
	// A PMU without a name gets type -1 and no device. It cannot be asked for by number and is
	// reached only through the walk in perf_init_event.
	if (!name)
		goto skip_type;
	pmu->name = name;
	// Several PMUs share the software type, so it is not entered in the table of numbers. A
	// negative type asks for the next free number from PERF_TYPE_MAX up, while a fixed one is
	// tried at its own value.
	if (type != PERF_TYPE_SOFTWARE) {
		if (type >= 0)
			max = type;
		ret = idr_alloc(&pmu_idr, pmu, max, 0, GFP_KERNEL);
		if (ret < 0)
			goto free_pdc;
		WARN_ON(type >= 0 && ret != type);
		type = ret;
	}
	pmu->type = type;
	if (pmu_bus_running) {
		ret = pmu_dev_alloc(pmu);
		if (ret)
			goto free_idr;
	}
skip_type:
	if (pmu->task_ctx_nr == perf_hw_context) {
		static int hw_context_taken = 0;
		// One hardware-context owner, unless every later one is heterogeneous.
		if (hw_context_taken && !(pmu->capabilities & PERF_PMU_CAP_HETEROGENEOUS_CPUS)) {
			WARN_ON_ONCE(1);
			pmu->task_ctx_nr = perf_invalid_context;
		}
		hw_context_taken = 1;
	}
	// An earlier PMU of the same kind lends its CPU contexts, and then the set-up of contexts and
	// timers below must not run again.
	pmu->pmu_cpu_context = find_pmu_context(pmu->task_ctx_nr);
	if (pmu->pmu_cpu_context)
		goto got_cpu_context;
	ret = -ENOMEM;
	pmu->pmu_cpu_context =
		static_cast<struct perf_cpu_context *>(kcalloc(NR_CPUS, sizeof(struct perf_cpu_context), GFP_KERNEL));
	if (!pmu->pmu_cpu_context)
		goto free_dev;
	for (cpu = 0; cpu < (int)NR_CPUS; cpu++) {
		struct perf_cpu_context *cpuctx = cpu_context_of(pmu, cpu);
		__perf_event_init_context(&cpuctx->ctx);
		cpuctx->ctx.pmu = pmu;
		// CPUs that came up before this registration are not announced again, so their state is
		// taken from the mask.
		cpuctx->online = cpumask_test_cpu((unsigned int)cpu, &perf_online_mask);
		cpuctx->cpu = cpu;
		INIT_LIST_HEAD(&cpuctx->sched_cb_entry);
		__perf_mux_hrtimer_init(cpuctx, pmu);
	}
got_cpu_context:
	// A PMU that shares another's CPU contexts runs on their multiplexing timer: its file
	// shows that timer's interval, not the 0 of a timer it never set up.
	if (!pmu->hrtimer_interval_ms && pmu->task_ctx_nr != perf_sw_context &&
	    pmu->task_ctx_nr != perf_invalid_context)
		pmu->hrtimer_interval_ms = (int)(cpu_context_of(pmu, 0)->hrtimer_interval / NSEC_PER_MSEC);
	// A PMU without transactions gets the defaults. If it can be switched off they pause it for
	// the length of the transaction, and otherwise they do nothing.
	if (!pmu->start_txn) {
		if (pmu->pmu_enable) {
			pmu->start_txn = perf_pmu_start_txn;
			pmu->commit_txn = perf_pmu_commit_txn;
			pmu->cancel_txn = perf_pmu_cancel_txn;
		} else {
			pmu->start_txn = perf_pmu_nop_txn;
			pmu->commit_txn = perf_pmu_nop_int;
			pmu->cancel_txn = perf_pmu_nop_void;
		}
	}
	if (!pmu->pmu_enable) {
		pmu->pmu_enable = perf_pmu_nop_void;
		pmu->pmu_disable = perf_pmu_nop_void;
	}
	if (!pmu->check_period)
		pmu->check_period = perf_event_nop_int;
	if (!pmu->event_idx)
		pmu->event_idx = perf_event_idx_default;
	// Published last, when the operations and contexts are complete, because the switch hooks walk
	// this list without the mutex.
	list_add_tail_rcu(&pmu->entry, &pmus);
	atomic_set(&pmu->exclusive_cnt, 0);
	ret = 0;
unlock:
	mutex_unlock(&pmus_lock);
	return ret;
free_dev:
	if (pmu->dev) {
		device_del(pmu->dev);
		put_device(pmu->dev);
		pmu->dev = nullptr;
	}
free_idr:
	if (pmu->type >= PERF_TYPE_MAX)
		idr_remove(&pmu_idr, (unsigned long)pmu->type);
free_pdc:
	kfree(pmu->pmu_disable_count);
	goto unlock;
}

void perf_pmu_unregister(struct pmu *pmu)
{
	mutex_lock(&pmus_lock);
	list_del_rcu(&pmu->entry);
	// After the removal a switch may still be using the PMU in its walk; the counters and contexts
	// are freed once such walks have ended.
	synchronize_rcu();
	kfree(pmu->pmu_disable_count);
	if (pmu->type >= PERF_TYPE_MAX)
		idr_remove(&pmu_idr, (unsigned long)pmu->type);
	if (pmu_bus_running && pmu->dev) {
		if (pmu->nr_addr_filters)
			device_remove_file(pmu->dev, &dev_attr_nr_addr_filters);
		device_del(pmu->dev);
		put_device(pmu->dev);
		pmu->dev = nullptr;
	}
	// Contexts of a shared kind may still serve other PMUs and are kept; these were the PMU's own.
	if (pmu->task_ctx_nr == perf_invalid_context)
		kfree(pmu->pmu_cpu_context);
	mutex_unlock(&pmus_lock);
}

namespace {
int perf_event_sysfs_init(void)
{
	mutex_lock(&pmus_lock);
	int ret = bus_register(&pmu_bus);
	if (ret)
		goto unlock;
	struct pmu *pmu;
	// Catches up with the PMUs registered before the bus existed. The flag is set under the same
	// mutex, so a registration at this moment falls on one side or the other.
	list_for_each_entry(pmu, &pmus, entry) {
		if (!pmu->name || pmu->type < 0)
			continue;
		int err = pmu_dev_alloc(pmu);
		WARN(err, "Failed to register pmu: %s, reason %d\n", pmu->name, err);
	}
	pmu_bus_running = true;
	ret = 0;
unlock:
	mutex_unlock(&pmus_lock);
	return ret;
}
device_initcall(perf_event_sysfs_init);
} // namespace

void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu)
{
	struct perf_event_context *src_ctx = &cpu_context_of(pmu, src_cpu)->ctx;
	struct perf_event_context *dst_ctx = &cpu_context_of(pmu, dst_cpu)->ctx;
	struct perf_event *event, *tmp;
	LIST_HEAD(events);
	// The address decides the order of the two mutexes, as in __perf_event_ctx_lock_double, so
	// that two opposite moves cannot block each other.
	if (src_ctx < dst_ctx) {
		mutex_lock(&src_ctx->mutex);
		mutex_lock_nested(&dst_ctx->mutex, 1);
	} else {
		mutex_lock(&dst_ctx->mutex);
		mutex_lock_nested(&src_ctx->mutex, 1);
	}
	list_for_each_entry_safe(event, tmp, &src_ctx->event_list, event_entry) {
		perf_remove_from_context(event, 0);
		// The event's reference on the old context; the get_ctx further down takes the matching
		// one on the new context.
		put_ctx(src_ctx);
		list_add(&event->migrate_entry, &events);
	}
	// Readers of the old context's list must be done with these events before their links are used
	// in the new one.
	synchronize_rcu();
	// Siblings first, so that a leader never goes on without them.
	for (int pass = 0; pass < 2; pass++) {
		list_for_each_entry_safe(event, tmp, &events, migrate_entry) {
			bool leader = event->group_leader == event;
			if (pass == 0 && leader)
				continue;
			list_del(&event->migrate_entry);
			if (event->state >= PERF_EVENT_STATE_OFF)
				event->state = PERF_EVENT_STATE_INACTIVE;
			get_ctx(dst_ctx);
			perf_install_in_context(dst_ctx, event, dst_cpu);
		}
	}
	mutex_unlock(&dst_ctx->mutex);
	mutex_unlock(&src_ctx->mutex);
}

// ---------------------------------------------------------------------------------------
// CPU hot-plug and reboot.

namespace {
// Empties a CPU's context on that CPU. This is the CPU's own context, so its lock alone is enough,
// and the clock is stopped first so that the final times are right.
void __perf_event_exit_context(void *info)
{
	struct perf_event_context *ctx = static_cast<struct perf_event_context *>(info);
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	raw_spin_lock(&ctx->lock);
	ctx_sched_out(ctx, cpuctx, EVENT_TIME);
	struct perf_event *event, *tmp;
	list_for_each_entry_safe(event, tmp, &ctx->event_list, event_entry)
		__perf_remove_from_context(event, cpuctx, ctx, (void *)DETACH_GROUP);
	raw_spin_unlock(&ctx->lock);
}

void perf_event_exit_cpu_context(int cpu)
{
	struct pmu *pmu;
	mutex_lock(&pmus_lock);
	list_for_each_entry(pmu, &pmus, entry) {
		struct perf_cpu_context *cpuctx = cpu_context_of(pmu, cpu);
		struct perf_event_context *ctx = &cpuctx->ctx;
		// Openers check the online flag under this mutex. An event is therefore either installed
		// before and removed here, or refused with -ENODEV afterwards.
		mutex_lock(&ctx->mutex);
		if (cpu_online((unsigned int)cpu))
			smp_call_function_single(cpu, __perf_event_exit_context, ctx, 1);
		cpuctx->online = 0;
		mutex_unlock(&ctx->mutex);
	}
	cpumask_clear_cpu((unsigned int)cpu, &perf_online_mask);
	mutex_unlock(&pmus_lock);
}
} // namespace

int perf_event_init_cpu(unsigned int cpu)
{
	struct pmu *pmu;
	mutex_lock(&pmus_lock);
	perf_swevent_cpu_up(cpu);
	cpumask_set_cpu(cpu, &perf_online_mask);
	list_for_each_entry(pmu, &pmus, entry) {
		struct perf_cpu_context *cpuctx = cpu_context_of(pmu, (int)cpu);
		mutex_lock(&cpuctx->ctx.mutex);
		// Set under the context's mutex, which the openers hold while they test it. Contexts
		// shared by several PMUs are simply marked more than once.
		cpuctx->online = 1;
		mutex_unlock(&cpuctx->ctx.mutex);
	}
	mutex_unlock(&pmus_lock);
	return 0;
}

int perf_event_exit_cpu(unsigned int cpu)
{
	perf_event_exit_cpu_context((int)cpu);
	return 0;
}

namespace {
// Takes the events off each CPU before the machine goes down, so that no counter interrupt arrives
// during the restart.
int perf_reboot(struct notifier_block *, unsigned long, void *)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		perf_event_exit_cpu(cpu);
	return NOTIFY_OK;
}

struct notifier_block perf_reboot_notifier = {
	.notifier_call = perf_reboot,
	.next = nullptr,
	.priority = INT_MIN,
};

// ---------------------------------------------------------------------------------------
// Sysctls.

int perf_proc_update_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Without dynamic throttling the rate is the only brake; it stays as it is.
	if (write && (sysctl_perf_cpu_time_max_percent == 100 || sysctl_perf_cpu_time_max_percent == 0))
		return -EINVAL;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	// Rounded up, so a low rate still allows a sample: 100 a second with 250 ticks gives 1, and
	// 1000 gives 4. The time limit is then worked out again from the new period.
	max_samples_per_tick = (sysctl_perf_event_sample_rate + HZ_TICKS - 1) / HZ_TICKS;
	perf_sample_period_ns = 1000000000 / sysctl_perf_event_sample_rate;
	update_perf_cpu_limits();
	return 0;
}

// Both ends of the range mean no limit: perf_sample_event_took returns at once when the allowed
// time is 0. Any other value takes effect through the present sample period.
int perf_cpu_time_max_percent_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	if (sysctl_perf_cpu_time_max_percent == 100 || sysctl_perf_cpu_time_max_percent == 0) {
		printk(KERN_WARNING "perf: Dynamic interrupt throttling disabled, can hang your system!\n");
		WRITE_ONCE(perf_sample_allowed_ns, 0);
	} else {
		update_perf_cpu_limits();
	}
	return 0;
}

int one_value = 1;
int one_hundred = 100;
int zero_value = 0;

// The sample rate and the CPU share have handlers of their own because other limits are derived
// from them; the remaining two are read where they are used.
struct ctl_table perf_sysctls[] = {
	{"perf_event_paranoid", &sysctl_perf_event_paranoid, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{"perf_event_mlock_kb", &sysctl_perf_event_mlock, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"perf_event_max_sample_rate", &sysctl_perf_event_sample_rate, sizeof(int), 0644, nullptr,
	 perf_proc_update_handler, nullptr, &one_value, nullptr},
	{"perf_cpu_time_max_percent", &sysctl_perf_cpu_time_max_percent, sizeof(int), 0644, nullptr,
	 perf_cpu_time_max_percent_handler, nullptr, &zero_value, &one_hundred},
	{},
};

int perf_sysctls_init(void)
{
	register_sysctl_init("kernel", perf_sysctls);
	return 0;
}
subsys_initcall(perf_sysctls_init);

} // namespace

int perf_event_init(void)
{
	// The limits are worked out before a PMU exists, so the first sample already finds them set.
	perf_sample_period_ns = 1000000000 / sysctl_perf_event_sample_rate;
	max_samples_per_tick = (sysctl_perf_event_sample_rate + HZ_TICKS - 1) / HZ_TICKS;
	update_perf_cpu_limits();
	shared_events = static_cast<struct shared_events_table *>(
		kcalloc(NR_CPUS, sizeof(struct shared_events_table), GFP_KERNEL));
	// Without the table the kernel's counters still work; each request then gets an event of its
	// own.
	if (!shared_events)
		pr_warn("alloc_percpu failed for shared_events struct\n");
	else
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			mutex_init(&shared_events[cpu].list_mutex);
	unsigned int cpu;
	// The CPUs already online are marked before the software PMUs register, so that their contexts
	// start out online.
	for_each_online_cpu(cpu)
		perf_event_init_cpu(cpu);
	register_reboot_notifier(&perf_reboot_notifier);
	int ret = perf_swevent_register_pmus();
	WARN(ret, "perf: software PMUs failed to register: %d\n", ret);
	return 0;
}

namespace {
// The breakpoint layer sizes its slot tables by what the architecture found at its own
// initcall, which runs after start-up's early steps.
int perf_breakpoint_init(void)
{
	int ret = init_hw_breakpoint();
	WARN(ret, "hw_breakpoint initialization failed with: %d", ret);
	return ret;
}
subsys_initcall(perf_breakpoint_init);
} // namespace
