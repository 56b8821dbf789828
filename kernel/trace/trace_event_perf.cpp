// Trace events as perf event sources: finding the event a perf event names by its type
// number, the right to see its raw data, the class's perf probe attached once for all perf
// users of the event, the per-CPU lists the probe feeds, the scratch buffers in which
// records are built, and the perf side of event filters.
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/irqflags.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/perf_event.h>
#include <ombri/preempt.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <ombri/tracepoint.h>
#include <ombri/uaccess.h>
#include <asm/ptrace.h>

#include "trace_events_filter.h"
#include "trace_uprobe_local.h"

extern "C" struct trace_event_call event_function;

static_assert(PERF_TRACE_NR_CONTEXTS == 4, "one buffer per nesting level: task, softirq, irq, NMI");

int perf_trace_buf_users;

namespace {

// One buffer per nesting level, PERF_MAX_TRACE_SIZE bytes on every CPU.
struct perf_trace_buf_t {
	char buf[PERF_MAX_TRACE_SIZE];
} __attribute__((aligned(8)));

struct perf_trace_buf_t __percpu *perf_trace_buf[PERF_TRACE_NR_CONTEXTS];

// The caller's registers, one set per nesting level and CPU.
struct perf_regs_set {
	struct pt_regs regs[PERF_TRACE_NR_CONTEXTS];
};
struct perf_regs_set __perf_regs[NR_CPUS];

void perf_trace_bufs_free()
{
	for (auto &b : perf_trace_buf) {
		free_percpu(b);
		b = nullptr;
	}
}

int perf_trace_bufs_alloc()
{
	for (auto &b : perf_trace_buf) {
		b = alloc_percpu(struct perf_trace_buf_t);
		if (!b) {
			perf_trace_bufs_free();
			return -ENOMEM;
		}
	}
	return 0;
}

int perf_trace_event_perm(struct trace_event_call *tp_event, struct perf_event *p_event)
{
	if (tp_event->perf_perm) {
		int ret = tp_event->perf_perm(tp_event, p_event);
		if (ret)
			return ret;
	}
	// An inherited child was checked when its parent was opened.
	if (p_event->parent)
		return 0;
	if (perf_trace_is_function_event(tp_event)) {
		int ret = perf_allow_tracepoint(&p_event->attr);
		if (ret)
			return ret;
		if (!is_sampling_event(p_event))
			return 0;
		// The function event fires everywhere: a user stack walk from each would be too
		// costly, so a sampling one must leave the user stack out.
		if (!p_event->attr.exclude_callchain_user)
			return -EINVAL;
		if (p_event->attr.sample_type & PERF_SAMPLE_STACK_USER)
			return -EINVAL;
	}
	// Counting alone shows no record content.
	if (!(p_event->attr.sample_type & PERF_SAMPLE_RAW))
		return 0;
	if (p_event->attach_state == PERF_ATTACH_TASK && (tp_event->flags & TRACE_EVENT_FL_CAP_ANY))
		return 0;
	return perf_allow_tracepoint(&p_event->attr);
}

// The first perf user of an event brings the lists, the first user of any event the
// buffers, then the class's perf probe; a failure takes back what it took.
int perf_trace_event_reg(struct trace_event_call *tp_event, struct perf_event *p_event)
{
	p_event->tp_event = tp_event;
	if (tp_event->perf_refcount++ > 0)
		return 0;
	int ret = -ENOMEM;
	struct list_head __percpu *list = alloc_percpu(struct list_head);
	if (!list)
		goto fail;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_LIST_HEAD(per_cpu_ptr(list, cpu));
	tp_event->perf_events = list;
	if (!perf_trace_buf_users) {
		ret = perf_trace_bufs_alloc();
		if (ret)
			goto fail;
	}
	ret = tp_event->class_->reg(tp_event, TRACE_REG_PERF_REGISTER, nullptr);
	if (ret)
		goto fail;
	perf_trace_buf_users++;
	return 0;
fail:
	if (!perf_trace_buf_users)
		perf_trace_bufs_free();
	if (!--tp_event->perf_refcount) {
		free_percpu(tp_event->perf_events);
		tp_event->perf_events = nullptr;
	}
	return ret;
}

void perf_trace_event_unreg(struct perf_event *p_event)
{
	auto *tp_event = static_cast<struct trace_event_call *>(p_event->tp_event);
	if (--tp_event->perf_refcount > 0)
		goto out;
	tp_event->class_->reg(tp_event, TRACE_REG_PERF_UNREGISTER, nullptr);
	// No probe may still be walking the lists when they go.
	tracepoint_synchronize_unregister();
	free_percpu(tp_event->perf_events);
	tp_event->perf_events = nullptr;
	if (!--perf_trace_buf_users)
		perf_trace_bufs_free();
out:
	module_put(tp_event->mod);
}

int perf_trace_event_open(struct perf_event *p_event)
{
	auto *tp_event = static_cast<struct trace_event_call *>(p_event->tp_event);
	return tp_event->class_->reg(tp_event, TRACE_REG_PERF_OPEN, p_event);
}

void perf_trace_event_close(struct perf_event *p_event)
{
	auto *tp_event = static_cast<struct trace_event_call *>(p_event->tp_event);
	tp_event->class_->reg(tp_event, TRACE_REG_PERF_CLOSE, p_event);
}

int perf_trace_event_init(struct trace_event_call *tp_event, struct perf_event *p_event)
{
	int ret = perf_trace_event_perm(tp_event, p_event);
	if (ret)
		return ret;
	ret = perf_trace_event_reg(tp_event, p_event);
	if (ret)
		return ret;
	ret = perf_trace_event_open(p_event);
	if (ret) {
		// The unregistration drops a module reference the caller still holds for this
		// failure: take one more so that the caller's release balances.
		__module_get(tp_event->mod);
		perf_trace_event_unreg(p_event);
		return ret;
	}
	return 0;
}

} // namespace

int perf_trace_init(struct perf_event *p_event)
{
	int ret = -EINVAL;
	u64 event_id = p_event->attr.config;
	mutex_lock(&trace_event_mutex);
	struct trace_event_call *tp_event;
	list_for_each_entry(tp_event, &event_call_list, list) {
		// Type 0 is no record type: an event without one is not registered.
		if (tp_event->event.type <= 0 || (u64)tp_event->event.type != event_id)
			continue;
		if (!tp_event->class_ || !tp_event->class_->reg)
			continue;
		if (!try_module_get(tp_event->mod))
			continue;
		ret = perf_trace_event_init(tp_event, p_event);
		if (ret)
			module_put(tp_event->mod);
		break;
	}
	mutex_unlock(&trace_event_mutex);
	return ret;
}

void perf_trace_destroy(struct perf_event *p_event)
{
	mutex_lock(&trace_event_mutex);
	perf_trace_event_close(p_event);
	perf_trace_event_unreg(p_event);
	mutex_unlock(&trace_event_mutex);
}

int perf_uprobe_init(struct perf_event *p_event, unsigned long ref_ctr_offset, bool is_retprobe)
{
	if (!p_event->attr.uprobe_path)
		return -EINVAL;
	char *path = strndup_user((const char __user *)(uintptr_t)p_event->attr.uprobe_path, PATH_MAX);
	if (IS_ERR(path)) {
		int ret = (int)PTR_ERR(path);
		return ret == -EINVAL ? -E2BIG : ret;
	}
	int ret = -EINVAL;
	if (path[0] == '\0')
		goto out;
	{
		struct trace_event_call *tp_event =
			uprobe_event_create_local(path, p_event->attr.probe_offset, ref_ctr_offset, is_retprobe);
		if (IS_ERR(tp_event)) {
			ret = (int)PTR_ERR(tp_event);
			goto out;
		}
		mutex_lock(&trace_event_mutex);
		ret = perf_trace_event_init(tp_event, p_event);
		if (ret)
			uprobe_event_destroy_local(tp_event);
		mutex_unlock(&trace_event_mutex);
	}
out:
	kfree(path);
	return ret;
}

void perf_uprobe_destroy(struct perf_event *p_event)
{
	mutex_lock(&trace_event_mutex);
	perf_trace_event_close(p_event);
	perf_trace_event_unreg(p_event);
	mutex_unlock(&trace_event_mutex);
	uprobe_event_destroy_local(static_cast<struct trace_event_call *>(p_event->tp_event));
}

int perf_trace_add(struct perf_event *p_event, int flags)
{
	auto *tp_event = static_cast<struct trace_event_call *>(p_event->tp_event);
	if (!(flags & PERF_EF_START))
		p_event->hw.state = PERF_HES_STOPPED;
	// A non-zero answer means the event's own code keeps the perf event.
	if (!tp_event->class_->reg(tp_event, TRACE_REG_PERF_ADD, p_event)) {
		auto *pcpu_list = static_cast<struct list_head __percpu *>(tp_event->perf_events);
		if (WARN_ON_ONCE(!pcpu_list))
			return -EINVAL;
		list_add_rcu(&p_event->hlist_entry, this_cpu_ptr(pcpu_list));
	}
	return 0;
}

void perf_trace_del(struct perf_event *p_event, int)
{
	auto *tp_event = static_cast<struct trace_event_call *>(p_event->tp_event);
	if (!tp_event->class_->reg(tp_event, TRACE_REG_PERF_DEL, p_event))
		list_del_rcu(&p_event->hlist_entry);
}

bool perf_trace_is_function_event(struct trace_event_call *call) { return call == &event_function; }

struct list_head *perf_trace_event_list(struct trace_event_call *call)
{
	return this_cpu_ptr(static_cast<struct list_head __percpu *>(call->perf_events));
}

void *perf_trace_buf_alloc(int size, struct pt_regs **regs, int *rctxp)
{
	if (WARN_ONCE(size > PERF_MAX_TRACE_SIZE, "perf buffer not large enough"))
		return nullptr;
	int rctx = perf_swevent_get_recursion_context();
	*rctxp = rctx;
	if (rctx < 0)
		return nullptr;
	unsigned int cpu = smp_processor_id();
	if (regs)
		*regs = &__perf_regs[cpu].regs[rctx];
	char *raw_data = per_cpu_ptr(perf_trace_buf[rctx], cpu)->buf;
	// The record's alignment padding goes to user space: no stale bytes in it.
	memset(&raw_data[size - sizeof(u64)], 0, sizeof(u64));
	return raw_data;
}

void perf_trace_buf_update(void *record, u16 type)
{
	int pc = preempt_count();
	unsigned long flags;
	local_save_flags(flags);
	tracing_generic_entry_update(static_cast<struct trace_entry *>(record), type, flags, pc);
}

int ftrace_profile_set_filter(struct perf_event *event, int, const char *filter_str)
{
	struct event_filter *filter = nullptr;
	mutex_lock(&trace_event_mutex);
	auto *call = static_cast<struct trace_event_call *>(event->tp_event);
	int err = -EINVAL;
	if (!call)
		goto out_unlock;
	err = -EEXIST;
	if (event->filter)
		goto out_unlock;
	err = event_filter_create(nullptr, call, filter_str, false, &filter);
	if (err)
		goto free_filter;
	if (perf_trace_is_function_event(call)) {
		// The function event's filter is the function tracer's business.
		err = -ENODEV;
		goto free_filter;
	}
	event->filter = filter;
	filter = nullptr;
free_filter:
	if (filter)
		event_filter_free(filter);
out_unlock:
	mutex_unlock(&trace_event_mutex);
	return err;
}

void ftrace_profile_free_filter(struct perf_event *event)
{
	auto *filter = static_cast<struct event_filter *>(event->filter);
	event->filter = nullptr;
	if (filter)
		event_filter_free(filter);
}
