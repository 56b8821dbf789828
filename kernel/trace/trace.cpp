// The trace core's arrays: recording switches, nesting stops, resets, references, buffer
// sizing, the clock and the option word with its side effects.
#include "trace_events_internal.h"
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/ring_buffer.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/trace_clock.h>
#include <ombri/vmalloc.h>

// Holds the state of a trace array and carries changes of it into the array's ring buffer. An
// array may have no ring, so the recording switch, clock and options are stored in the array and
// passed on to a ring only if there is one. Option text runs from trace_options_apply through
// option_word_apply to trace_option_set, which performs the side effects. tracer_lock covers
// references, locked resizes, the clock and option text, while stop nesting has a spinlock of its
// own. The snapshot calls at the end only warn or return fixed results.
struct trace_array global_trace_array = {
	.link = LIST_HEAD_INIT(global_trace_array.link),
	.name = nullptr,
	.trace_buf = { &global_trace_array, nullptr, nullptr, 0, 0 },
	.switch_lock = {},
	.record_off = 0,
	.stop_depth = 0,
	.clock_index = 0,
	.tracer_opt_set_count = 0,
	.tracer_opt_sets = nullptr,
	.needs_reset = false,
	.wake_percent = 0,
	.err_count = 0,
	.active_tracer = &nop_tracer,
	.option_bits = TRACE_DEFAULT_FLAGS,
	.option_index = {},
	.array_flags = 0,
	.stop_lock = {},
	.err_list = LIST_HEAD_INIT(global_trace_array.err_list),
	.dir = nullptr,
	.options_dir = nullptr,
	.cpu_dir = nullptr,
	.events_dir = nullptr,
	.subsystem_list = LIST_HEAD_INIT(global_trace_array.subsystem_list),
	.event_file_list = LIST_HEAD_INIT(global_trace_array.event_file_list),
	.marker_event_file = nullptr,
	.cpu_filter_mask = {},
	.refs = 0,
	.abs_ts_users = 0,
	.filtered_pids = nullptr,
};
LIST_HEAD(trace_array_list);
DEFINE_MUTEX(tracer_lock);

// The position is the bit number: option_word_apply turns index i into 1U << i, so "hex" at index
// 5 stands for 0x20. Inserting or reordering a name shifts the bits of those after it.
const char *const trace_option_names[TRACE_OPT_COUNT + 1] = {
	"print-parent", "sym-offset",	    "sym-addr",	    "verbose",		"raw",		    "hex",
	"bin",		"block",	    "trace_printk", "annotate",		"userstacktrace",   "sym-userobj",
	"printk-msg-only", "context-info",  "latency-format", "record-cmd",	"record-tgid",	    "overwrite",
	"disable_on_free", "irq-info",	    "markers",	    "event-fork",	"stacktrace",	    "",
};

bool trace_core_ready;
bool tracer_registering;
bool tracer_selftests_off;
// Once true, trace_expand_buffers leaves the sizes alone.
bool buffers_expanded;
// Bytes per CPU, 1408 KiB, applied by trace_expand_buffers.
unsigned long default_buffer_bytes = 1441792;
struct cpumask buffer_cpu_mask;
struct ring_buffer *trigger_scratch_buffer;
unsigned long threshold_ns;
// Published with a release store after tgid_table_max is written, so a reader that loads the
// pointer with acquire also sees the matching limit.
int *tgid_table;
long tgid_table_max;

namespace {

bool is_global(struct trace_array *tr) { return tr == &global_trace_array; }

} // namespace

// Sets both the ring's own switch and record_off. The second is what trace_array_is_recording
// answers from while the array has no ring.
void trace_array_record_on(struct trace_array *tr)
{
	if (tr->trace_buf.ring)
		ring_buffer_record_on(tr->trace_buf.ring);
	tr->record_off = 0;
	smp_wmb();
}

void trace_array_record_off(struct trace_array *tr)
{
	if (tr->trace_buf.ring)
		ring_buffer_record_off(tr->trace_buf.ring);
	tr->record_off = 1;
	smp_wmb();
}

bool trace_array_is_recording(struct trace_array *tr)
{
	if (tr->trace_buf.ring)
		return ring_buffer_record_is_on(tr->trace_buf.ring);
	return !tr->record_off;
}

void tracing_on(void) { trace_array_record_on(&global_trace_array); }
void tracing_off(void) { trace_array_record_off(&global_trace_array); }
int tracing_is_on(void) { return trace_array_is_recording(&global_trace_array); }

int __disable_trace_on_warning;

// Acts only if the flag is nonzero. Recording then stays off until someone turns it on again, so
// later events do not overwrite what led up to the warning.
void disable_trace_on_warning(void)
{
	if (__disable_trace_on_warning)
		trace_array_record_off(&global_trace_array);
}

namespace {

// Stops nest: only the step from 0 to 1 disables the ring. Two stops and two starts take the depth
// through 1, 2, 1, 0, and only the first and last touch the ring. With take_switch, switch_lock is
// taken inside stop_lock; array_start uses the same order, and reversing it in one place could
// deadlock.
void array_stop(struct trace_array *tr, bool take_switch)
{
	unsigned long flags;
	spin_lock_irqsave(&tr->stop_lock, flags);
	if (tr->stop_depth++ == 0) {
		if (take_switch)
			raw_spin_lock(&tr->switch_lock);
		if (tr->trace_buf.ring)
			ring_buffer_record_disable(tr->trace_buf.ring);
		if (take_switch)
			raw_spin_unlock(&tr->switch_lock);
	}
	spin_unlock_irqrestore(&tr->stop_lock, flags);
}

void array_start(struct trace_array *tr, bool take_switch)
{
	unsigned long flags;
	spin_lock_irqsave(&tr->stop_lock, flags);
	// A start at depth 0 gives -1, which is nonzero, so it lands in this branch: the depth goes
	// back to 0 and the ring is not touched.
	if (--tr->stop_depth) {
		if (tr->stop_depth < 0) {
			// An unbalanced start must not enable the ring a second time.
			WARN_ON_ONCE(1);
			tr->stop_depth = 0;
		}
	} else {
		if (take_switch)
			raw_spin_lock(&tr->switch_lock);
		if (tr->trace_buf.ring)
			ring_buffer_record_enable(tr->trace_buf.ring);
		if (take_switch)
			raw_spin_unlock(&tr->switch_lock);
	}
	spin_unlock_irqrestore(&tr->stop_lock, flags);
}

} // namespace

void tracing_stop(void) { array_stop(&global_trace_array, true); }

void tracing_start(void)
{
	if (!trace_core_ready)
		return;
	array_start(&global_trace_array, true);
}

void trace_array_stop(struct trace_array *tr)
{
	if (is_global(tr))
		tracing_stop();
	else
		array_stop(tr, false);
}

void trace_array_start(struct trace_array *tr)
{
	if (is_global(tr))
		tracing_start();
	else if (trace_core_ready)
		array_start(tr, false);
}

// Clears the online CPUs' buffers only. It sleeps in synchronize_rcu, so it must not be called
// from atomic context or inside an RCU read section.
void trace_buffer_reset_online(struct trace_buffer *buf)
{
	struct ring_buffer *ring = buf->ring;
	if (!ring)
		return;
	ring_buffer_record_disable(ring);
	// Writers that saw the ring enabled finish before its pages are cleared.
	synchronize_rcu();
	buf->start_time = ring_buffer_time_stamp(ring, buf->max_cpu);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		ring_buffer_reset_cpu(ring, (int)cpu);
	ring_buffer_record_enable(ring);
}

// Recording pauses on the whole ring although just one CPU's buffer is cleared, and the RCU wait
// serves the same purpose as in trace_buffer_reset_online.
void trace_buffer_reset_cpu(struct trace_buffer *buf, int cpu)
{
	struct ring_buffer *ring = buf->ring;
	if (!ring)
		return;
	ring_buffer_record_disable(ring);
	synchronize_rcu();
	ring_buffer_reset_cpu(ring, cpu);
	ring_buffer_record_enable(ring);
}

// Handles the arrays flagged needs_reset and leaves the rest untouched. The dynamic-event code
// calls it after removing events, still under trace_event_mutex.
void trace_reset_pending_arrays(void)
{
	struct trace_array *tr;
	list_for_each_entry(tr, &trace_array_list, link) {
		if (!tr->needs_reset)
			continue;
		tr->needs_reset = false;
		trace_buffer_reset_online(&tr->trace_buf);
	}
}

// The tail of the list counts as the top array, so code that adds another array has to insert it
// ahead of that entry.
struct trace_array *top_trace_array(void)
{
	if (list_empty(&trace_array_list))
		return NULL;
	return list_entry(trace_array_list.prev, struct trace_array, link);
}

// Compares tr with the list entries before touching it, so a pointer to an array that has left the
// list gives -ENODEV without being dereferenced.
int trace_array_get_ref(struct trace_array *tr)
{
	int ret = -ENODEV;
	mutex_lock(&tracer_lock);
	struct trace_array *t;
	list_for_each_entry(t, &trace_array_list, link) {
		if (t == tr) {
			tr->refs++;
			ret = 0;
			break;
		}
	}
	mutex_unlock(&tracer_lock);
	return ret;
}

void trace_array_put_ref(struct trace_array *tr)
{
	if (!tr)
		return;
	mutex_lock(&tracer_lock);
	// At zero the count stays put; a decrement would make it wrong for every later holder.
	if (WARN_ON(!tr->refs))
		;
	else
		tr->refs--;
	mutex_unlock(&tracer_lock);
}

// On success with a non-null tr the caller owns a reference and must drop it with
// trace_array_put_ref. A null tr runs the lockdown and readiness checks alone.
int trace_open_check(struct trace_array *tr)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	if (!trace_core_ready)
		return -ENODEV;
	if (tr && trace_array_get_ref(tr))
		return -ENODEV;
	return 0;
}

// Leaves no ring behind on failure: if the per-CPU state cannot be allocated, the ring is freed
// and its pointer cleared, so the other functions see an array without a buffer.
int trace_array_alloc_buffer(struct trace_array *tr, unsigned long size)
{
	tr->trace_buf.owner = tr;
	// The overwrite mode is fixed here from the option word; a later change reaches the ring
	// through trace_option_set.
	unsigned int rb_flags = (tr->option_bits & TRACE_ITER_OVERWRITE) ? RB_FL_OVERWRITE : 0;
	tr->trace_buf.ring = ring_buffer_alloc(size, rb_flags);
	if (!tr->trace_buf.ring)
		return -ENOMEM;
	tr->trace_buf.cpu_state =
		(struct trace_cpu_state *)kcalloc(nr_cpu_ids, sizeof(struct trace_cpu_state), GFP_KERNEL);
	if (!tr->trace_buf.cpu_state) {
		ring_buffer_free(tr->trace_buf.ring);
		tr->trace_buf.ring = nullptr;
		return -ENOMEM;
	}
	// The size is read back from the ring for CPU 0 and recorded for every possible CPU id, so
	// size_bytes holds what the ring reports, not what was requested.
	unsigned long bytes = ring_buffer_size(tr->trace_buf.ring, 0);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		tr->trace_buf.cpu_state[cpu].size_bytes = bytes;
	// Per-CPU state may be touched from any fault path.
	vmalloc_sync_mappings();
	return 0;
}

// Clears both pointers, so a second call does nothing.
void trace_array_free_buffer(struct trace_array *tr)
{
	if (tr->trace_buf.ring)
		ring_buffer_free(tr->trace_buf.ring);
	tr->trace_buf.ring = nullptr;
	kfree(tr->trace_buf.cpu_state);
	tr->trace_buf.cpu_state = nullptr;
}

int trace_array_resize(struct trace_array *tr, unsigned long size, int cpu)
{
	// A size anyone asked for replaces the default expansion.
	buffers_expanded = true;
	if (!tr->trace_buf.ring)
		return 0;
	int ret = ring_buffer_resize(tr->trace_buf.ring, size, cpu);
	if (ret < 0)
		return ret;
	// size_bytes changes only after the ring accepted the new size, so a failed resize leaves the
	// recorded sizes as they were.
	if (cpu == RING_BUFFER_ALL_CPUS) {
		unsigned int c;
		for_each_cpu(c, &buffer_cpu_mask)
			tr->trace_buf.cpu_state[c].size_bytes = size;
	} else {
		tr->trace_buf.cpu_state[cpu].size_bytes = size;
	}
	return 0;
}

int trace_array_resize_locked(struct trace_array *tr, unsigned long size, int cpu)
{
	int ret;
	mutex_lock(&tracer_lock);
	// The range test has to come before the mask test, which needs a valid CPU number. Whatever
	// error the resize itself returns is reported as -ENOMEM.
	if (cpu != RING_BUFFER_ALL_CPUS && (cpu < 0 || cpu >= (int)nr_cpu_ids || !cpumask_test_cpu(cpu, &buffer_cpu_mask))) {
		ret = -EINVAL;
	} else {
		ret = trace_array_resize(tr, size, cpu);
		if (ret < 0)
			ret = -ENOMEM;
	}
	mutex_unlock(&tracer_lock);
	return ret;
}

// Expands once: trace_array_resize sets buffers_expanded, so further calls return 0, as they do
// after an explicit resize.
int trace_expand_buffers(void)
{
	int ret = 0;
	mutex_lock(&tracer_lock);
	if (!buffers_expanded)
		ret = trace_array_resize(&global_trace_array, default_buffer_bytes, RING_BUFFER_ALL_CPUS);
	mutex_unlock(&tracer_lock);
	return ret;
}

// An unknown name returns -EINVAL before anything changes. The ring gets its new clock before the
// reset, so start_time is taken after the switch.
int trace_array_set_clock(struct trace_array *tr, const char *name)
{
	int i;
	for (i = 0; i < TRACE_CLOCK_COUNT; i++)
		if (!strcmp(name, trace_clocks[i].name))
			break;
	if (i == TRACE_CLOCK_COUNT)
		return -EINVAL;
	mutex_lock(&tracer_lock);
	tr->clock_index = i;
	if (tr->trace_buf.ring)
		ring_buffer_set_clock(tr->trace_buf.ring, trace_clocks[i].func);
	// Records of two clocks cannot be ordered against each other.
	trace_buffer_reset_online(&tr->trace_buf);
	mutex_unlock(&tracer_lock);
	return 0;
}

bool trace_array_clock_in_ns(struct trace_array *tr) { return trace_clocks[tr->clock_index].in_ns; }

// Counts users: the first "on" switches the ring to absolute time stamps and the last "off"
// switches it back. An "off" without a user warns and returns -EINVAL, keeping the count from
// going below zero.
int trace_array_use_abs_ts(struct trace_array *tr, bool on)
{
	int ret = 0;
	mutex_lock(&tracer_lock);
	if (on) {
		if (tr->abs_ts_users++ == 0 && tr->trace_buf.ring)
			ring_buffer_set_time_stamp_abs(tr->trace_buf.ring, true);
	} else if (!tr->abs_ts_users) {
		WARN_ON_ONCE(1);
		ret = -EINVAL;
	} else if (--tr->abs_ts_users == 0 && tr->trace_buf.ring) {
		ring_buffer_set_time_stamp_abs(tr->trace_buf.ring, false);
	}
	mutex_unlock(&tracer_lock);
	return ret;
}

int trace_tgid_table_alloc(void)
{
	if (__atomic_load_n(&tgid_table, __ATOMIC_ACQUIRE))
		return 0;
	// pid_max itself is a valid index, hence the extra entry: a pid_max of 32768 allocates 32769
	// ints.
	tgid_table_max = pid_max;
	int *table = (int *)kvzalloc(((size_t)tgid_table_max + 1) * sizeof(int), GFP_KERNEL);
	if (!table)
		return -ENOMEM;
	__atomic_store_n(&tgid_table, table, __ATOMIC_RELEASE);
	return 0;
}

// Expects a single-bit mask, since the side effects compare it for equality; two bits at once
// would change the word and skip them. Setting an option to the value it already has returns 0
// with no side effects.
int trace_option_set(struct trace_array *tr, u32 mask, int enabled)
{
	enabled = !!enabled;
	if (!!(tr->option_bits & mask) == enabled)
		return 0;
	// The active tracer can veto the change, and is asked before the word is modified.
	if (tr->active_tracer && tr->active_tracer->option_check && tr->active_tracer->option_check(tr, mask, enabled))
		return -EINVAL;
	if (enabled)
		tr->option_bits |= mask;
	else
		tr->option_bits &= ~mask;

	if (mask == TRACE_ITER_RECORD_CMD)
		event_files_record_cmdline(enabled);
	if (mask == TRACE_ITER_EVENT_FORK)
		event_pid_follow_fork(tr, enabled);
	if (mask == TRACE_ITER_RECORD_TGID) {
		if (trace_tgid_table_alloc()) {
			// Takes the bit back, so the word does not claim tgid recording without a table to
			// record into.
			tr->option_bits &= ~TRACE_ITER_RECORD_TGID;
			return -ENOMEM;
		}
		event_files_record_tgid(enabled);
	}
	if (mask == TRACE_ITER_OVERWRITE && tr->trace_buf.ring)
		ring_buffer_change_overwrite(tr->trace_buf.ring, enabled);
	if (mask == TRACE_ITER_PRINTK) {
		if (printk_buffers_ready) {
			if (enabled)
				cmdline_recorder_start();
			else
				cmdline_recorder_stop();
		}
		trace_printk_set_enabled(enabled);
	}
	return 0;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A leading "no" always means clear: "nooverwrite" clears "overwrite". Core names are tried before
// the active tracer's own, so a tracer option sharing a core name is unreachable here.
int option_word_apply(struct trace_array *tr, char *word)
{
	bool clear = !strncmp(word, "no", 2);
	const char *name = clear ? word + 2 : word;
	for (int i = 0; i < TRACE_OPT_COUNT; i++)
		if (!strcmp(name, trace_option_names[i]))
			return trace_option_set(tr, 1U << i, !clear);
	struct tracer *t = tr->active_tracer;
	if (t && t->options && t->options->entries)
		for (struct tracer_option *o = t->options->entries; o->name; o++)
			if (!strcmp(name, o->name))
				return tracer_option_apply(tr, t->options, o, clear);
	return -EINVAL;
}

} // namespace

// Trims the text in place and restores the cut afterwards. For "raw\n" the newline at index 3
// becomes the terminator and is then replaced by a space, leaving "raw ". The buffer must
// therefore be writable.
int trace_options_apply(struct trace_array *tr, char *text)
{
	size_t len = strlen(text);
	char *start = text;
	while (is_space(*start))
		start++;
	char *end = start + strlen(start);
	char *cut = nullptr;
	while (end > start && is_space(end[-1]))
		end--;
	if (*end) {
		cut = end;
		*end = '\0';
	}
	// trace_event_mutex is the outer lock and tracer_lock the inner one; taking them the other way
	// round elsewhere could deadlock.
	mutex_lock(&trace_event_mutex);
	mutex_lock(&tracer_lock);
	int ret = option_word_apply(tr, start);
	mutex_unlock(&tracer_lock);
	mutex_unlock(&trace_event_mutex);
	// The boot text is walked again when the boot tracer starts.
	if (cut && (size_t)(cut - text) < len)
		*cut = ' ';
	return ret;
}

namespace {

bool snapshot_warned;

// Each flag silences its own message after the first print. tracing_snapshot and
// tracing_snapshot_alloc share one flag, so only the first call of either prints.
void snapshot_warn(bool *once, const char *what)
{
	if (*once)
		return;
	*once = true;
	pr_warn("%s", what);
}

} // namespace

void tracing_snapshot(void)
{
	snapshot_warn(&snapshot_warned, "Snapshot feature not enabled, but internal snapshot used\n");
}

void tracing_snapshot_alloc(void) { tracing_snapshot(); }

void tracing_snapshot_cond(struct trace_array *tr, void *cond_data)
{
	static bool warned;
	snapshot_warn(&warned, "Snapshot feature not enabled, but internal conditional snapshot used\n");
}

int tracing_alloc_snapshot(void)
{
	static bool warned;
	snapshot_warn(&warned, "Snapshot feature not enabled, but snapshot allocation used\n");
	return -ENODEV;
}

void *tracing_cond_snapshot_data(struct trace_array *tr) { return nullptr; }

int tracing_snapshot_cond_enable(struct trace_array *tr, void *cond_data, int (*update)(struct trace_array *, void *))
{
	return -ENODEV;
}

int tracing_snapshot_cond_disable(struct trace_array *tr) { return 0; }
