// The paths every record takes into a trace buffer: the header fill, reserve, commit and
// discard, the per-CPU page that events with a filter or soft-disable build in, the event
// commit, kernel stack records, exports and the echo of events to the kernel log.
#include <ombri/trace.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/irqflags.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/ring_buffer.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/stacktrace.h>
#include <ombri/stm.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/trace_output.h>
#include "trace_events_filter.h"

namespace {

DEFINE_PER_CPU(void *, buffered_event_page);
DEFINE_PER_CPU(atomic_t, buffered_event_users);
DEFINE_PER_CPU(bool, taskinfo_pending);
int buffered_event_refs;

struct stack_scratch_t {
	int nesting;
	unsigned long calls[4][1024];
};
DEFINE_PER_CPU(struct stack_scratch_t, stack_scratch);

struct trace_export *export_list;
DEFINE_MUTEX(export_lock);
bool exports_enabled;

struct trace_iterator *tp_print_iter;
bool tp_printk_key;
DEFINE_SPINLOCK(tp_print_lock);
DEFINE_MUTEX(tp_printk_mutex);

// The record header of a buffered page sits in its first word, the length in its second.
constexpr unsigned int kBufferedHeader = 8;

} // namespace

void tracing_generic_entry_update(struct trace_entry *entry, unsigned short type, unsigned long flags, int pc)
{
	entry->preempt_count = (unsigned char)(pc & 0xff);
	entry->pid = current ? current->pid : 0;
	entry->type = type;
	unsigned char f = irqs_disabled_flags(flags) ? TRACE_FLAG_IRQS_OFF : 0;
	if (current && tif_need_resched())
		f |= TRACE_FLAG_NEED_RESCHED;
	if (pc & 0xf0000)
		f |= TRACE_FLAG_HARDIRQ;
	if (pc & 0x100)
		f |= TRACE_FLAG_SOFTIRQ;
	if (current && test_preempt_need_resched())
		f |= TRACE_FLAG_PREEMPT_RESCHED;
	if (pc & 0x100000)
		f |= TRACE_FLAG_NMI;
	entry->flags = f;
}

struct ring_buffer_event *trace_record_reserve(struct ring_buffer *ring, int type, unsigned long len,
					       unsigned long flags, int pc)
{
	struct ring_buffer_event *event = ring_buffer_lock_reserve(ring, len);
	if (event)
		tracing_generic_entry_update((struct trace_entry *)ring_buffer_event_data(event), (unsigned short)type,
					     flags, pc);
	return event;
}

void trace_record_commit(struct ring_buffer *ring, struct ring_buffer_event *event)
{
	__this_cpu_write(taskinfo_pending, true);
	if (__this_cpu_read(buffered_event_page) == (void *)event) {
		u32 len;
		memcpy(&len, (char *)event + 4, sizeof(len));
		ring_buffer_write(ring, len, (char *)event + kBufferedHeader);
		atomic_dec(this_cpu_ptr(&buffered_event_users));
		return;
	}
	ring_buffer_unlock_commit(ring, event);
}

void trace_record_discard(struct ring_buffer *ring, struct ring_buffer_event *event)
{
	if (__this_cpu_read(buffered_event_page) == (void *)event) {
		atomic_dec(this_cpu_ptr(&buffered_event_users));
		return;
	}
	ring_buffer_discard_commit(ring, event);
}

void trace_record_commit_stack(struct trace_array *tr, struct ring_buffer *ring, struct ring_buffer_event *event,
			       unsigned long flags, int pc, struct pt_regs *regs)
{
	trace_record_commit(ring, event);
	// Without registers the walk skips this function and the event's commit and probe, so
	// that the record starts at the code that fired the tracepoint.
	if (tr->option_bits & TRACE_ITER_STACKTRACE)
		trace_stack_record(ring, flags, regs ? 0 : 2, pc, regs);
}

struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned long flags, int pc)
{
	*current_rb = trace_file->tr ? trace_file->tr->trace_buf.ring : NULL;
	if (!*current_rb)
		return NULL;
	if (!ring_buffer_time_stamp_abs(*current_rb) &&
	    (trace_file->flags & (EVENT_FILE_FL_FILTERED | EVENT_FILE_FL_SOFT_DISABLED))) {
		preempt_disable();
		void *page = __this_cpu_read(buffered_event_page);
		if (page) {
			int users = atomic_inc_return(this_cpu_ptr(&buffered_event_users));
			if (users == 1 && len <= TRACE_BUFFERED_EVENT_MAX) {
				struct trace_entry *ent = (struct trace_entry *)((char *)page + kBufferedHeader);
				tracing_generic_entry_update(ent, (unsigned short)type, flags, pc);
				u32 l = (u32)len;
				memcpy((char *)page + 4, &l, sizeof(l));
				preempt_enable();
				return (struct ring_buffer_event *)page;
			}
			atomic_dec(this_cpu_ptr(&buffered_event_users));
		}
		preempt_enable();
	}
	struct ring_buffer_event *event = trace_record_reserve(*current_rb, type, len, flags, pc);
	if (!event && (trace_file->flags & EVENT_FILE_FL_TRIGGER_COND)) {
		// Conditional triggers still see the record when the array's buffer is full.
		*current_rb = trigger_scratch_buffer;
		event = trace_record_reserve(*current_rb, type, len, flags, pc);
	}
	return event;
}

namespace {

void trace_tp_printk_output(struct trace_event_buffer *fbuffer)
{
	if (WARN_ON_ONCE(!tp_print_iter))
		return;
	struct trace_event_call *call = fbuffer->trace_file->event_call;
	struct trace_event *event = &call->event;
	if (!event->funcs || !event->funcs->trace)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tp_print_lock, flags);
	struct trace_iterator *iter = tp_print_iter;
	trace_seq_init(&iter->seq);
	iter->ent = (struct trace_entry *)fbuffer->entry;
	event->funcs->trace(iter, 0, event);
	trace_seq_putc(&iter->seq, 0);
	printk("%s", iter->seq.buffer);
	spin_unlock_irqrestore(&tp_print_lock, flags);
}

} // namespace

void trace_event_buffer_commit(struct trace_event_buffer *fb, unsigned long len)
{
	struct trace_event_file *file = fb->trace_file;
	if (__atomic_load_n(&tp_printk_key, __ATOMIC_RELAXED))
		trace_tp_printk_output(fb);
	unsigned int post = 0;
	if (file->flags & EVENT_FILE_FL_TRIGGER_COND)
		post = event_triggers_call(file, fb->entry, fb->event);
	unsigned long gate = EVENT_FILE_FL_SOFT_DISABLED | EVENT_FILE_FL_FILTERED | EVENT_FILE_FL_PID_FILTER;
	bool discard = false;
	if (file->flags & gate) {
		if (file->flags & EVENT_FILE_FL_SOFT_DISABLED)
			discard = true;
		else if ((file->flags & EVENT_FILE_FL_FILTERED) && !filter_match_preds(file->filter, fb->entry))
			discard = true;
		else if ((file->flags & EVENT_FILE_FL_PID_FILTER) && trace_event_ignore_this_pid(file))
			discard = true;
	}
	if (discard) {
		trace_record_discard(fb->buffer, fb->event);
	} else {
		if (len)
			stm_trace(STM_FLAG_TIMESTAMPED, OST_ENTITY_FTRACE_EVENTS, 0, fb->entry, len);
		trace_record_commit_stack(file->tr, fb->buffer, fb->event, fb->flags, fb->pc, NULL);
	}
	if (post)
		event_triggers_post_call(file, post);
}

void trace_buffered_events_get(void)
{
	WARN_ON_ONCE(!mutex_is_locked(&trace_event_mutex));
	if (buffered_event_refs++)
		return;
	unsigned int cpu;
	for_each_cpu(cpu, &buffer_cpu_mask) {
		void *page = (void *)__get_free_page(GFP_KERNEL | __GFP_NORETRY);
		if (!page) {
			trace_buffered_events_put();
			return;
		}
		memset(page, 0, 4);
		per_cpu(buffered_event_page, cpu) = page;
	}
}

void trace_buffered_events_put(void)
{
	WARN_ON_ONCE(!mutex_is_locked(&trace_event_mutex));
	if (WARN_ON_ONCE(!buffered_event_refs))
		return;
	if (--buffered_event_refs)
		return;
	unsigned int cpu;
	// Block every CPU's page so no new writer takes it, let writers inside finish, free.
	for_each_cpu(cpu, &buffer_cpu_mask)
		atomic_inc(&per_cpu(buffered_event_users, cpu));
	synchronize_rcu();
	for_each_cpu(cpu, &buffer_cpu_mask) {
		void *page = per_cpu(buffered_event_page, cpu);
		per_cpu(buffered_event_page, cpu) = nullptr;
		if (page)
			free_page((unsigned long)page);
	}
	smp_wmb();
	for_each_cpu(cpu, &buffer_cpu_mask) {
		smp_rmb();
		atomic_dec(&per_cpu(buffered_event_users, cpu));
	}
}

int register_ftrace_export(struct trace_export *export_)
{
	if (WARN_ON_ONCE(!export_->write))
		return -1;
	mutex_lock(&export_lock);
	export_->next = export_list;
	__atomic_store_n(&export_list, export_, __ATOMIC_RELEASE);
	exports_enabled = true;
	mutex_unlock(&export_lock);
	return 0;
}

int unregister_ftrace_export(struct trace_export *export_)
{
	int ret = -1;
	mutex_lock(&export_lock);
	for (struct trace_export **p = &export_list; *p; p = &(*p)->next) {
		if (*p == export_) {
			__atomic_store_n(p, export_->next, __ATOMIC_RELEASE);
			ret = 0;
			break;
		}
	}
	if (!export_list)
		exports_enabled = false;
	mutex_unlock(&export_lock);
	if (!ret)
		synchronize_rcu();
	return ret;
}

void trace_function_record(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned long flags,
			   int pc)
{
	struct ring_buffer *ring = tr->trace_buf.ring;
	if (!ring)
		return;
	struct ring_buffer_event *event = trace_record_reserve(ring, TRACE_FN, 24, flags, pc);
	if (!event)
		return;
	char *payload = (char *)ring_buffer_event_data(event) + sizeof(struct trace_entry);
	memcpy(payload, &ip, sizeof(ip));
	memcpy(payload + sizeof(ip), &parent_ip, sizeof(parent_ip));
	if (__atomic_load_n(&exports_enabled, __ATOMIC_RELAXED)) {
		rcu_read_lock();
		for (struct trace_export *e = __atomic_load_n(&export_list, __ATOMIC_ACQUIRE); e; e = e->next)
			e->write(e, ring_buffer_event_data(event), ring_buffer_event_length(event));
		rcu_read_unlock();
	}
	trace_record_commit(ring, event);
}

void trace_stack_record(struct ring_buffer *ring, unsigned long flags, int skip, int pc, struct pt_regs *regs)
{
	if (!ring)
		return;
	if (!regs)
		skip++;
	preempt_disable();
	struct stack_scratch_t *scratch = this_cpu_ptr(&stack_scratch);
	int level = ++scratch->nesting;
	if (level > 4) {
		WARN_ON_ONCE(1);
		goto out;
	}
	{
		unsigned long *calls = scratch->calls[level - 1];
		unsigned int n = stack_trace_save_tsk(current, calls, 1024, (unsigned int)skip);
		struct ring_buffer_event *event = trace_record_reserve(ring, TRACE_STACK, 16 + 8 * n, flags, pc);
		if (event) {
			char *ent = (char *)ring_buffer_event_data(event);
			int size = (int)n;
			memcpy(ent + sizeof(struct trace_entry), &size, sizeof(size));
			memcpy(ent + 16, calls, 8 * n);
			trace_record_commit(ring, event);
		}
	}
out:
	scratch->nesting--;
	preempt_enable();
}

void trace_dump_stack(int skip)
{
	if (!trace_core_ready || tracer_registering)
		return;
	unsigned long flags;
	local_save_flags(flags);
	trace_stack_record(global_trace_array.trace_buf.ring, flags, skip + 1, (int)preempt_count(), NULL);
}

void trace_tp_printk_prepare(void)
{
	if (!tracepoint_printk)
		return;
	tp_print_iter = (struct trace_iterator *)kmalloc(sizeof(struct trace_iterator), GFP_KERNEL);
	if (WARN_ON(!tp_print_iter))
		tracepoint_printk = 0;
	else
		tp_printk_key = true;
}

int tracepoint_printk_sysctl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&tp_printk_mutex);
	int save = tracepoint_printk;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// The echo needs the iterator that only start-up allocates.
	if (!tp_print_iter)
		tracepoint_printk = 0;
	if (save != tracepoint_printk)
		__atomic_store_n(&tp_printk_key, tracepoint_printk != 0, __ATOMIC_RELAXED);
	mutex_unlock(&tp_printk_mutex);
	return ret;
}

bool trace_taskinfo_pending_take(void)
{
	return __this_cpu_read(taskinfo_pending);
}

void trace_taskinfo_pending_clear(void) { __this_cpu_write(taskinfo_pending, false); }
