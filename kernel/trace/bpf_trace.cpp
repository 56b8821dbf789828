// BPF programs on trace events: the programs of an event opened through perf, run with a
// per-CPU guard against recursion; raw-tracepoint programs run straight from a
// tracepoint with its arguments as u64 words; attaching, detaching and listing the programs
// of a perf trace event; and the registry of raw tracepoints, built in and from modules.
#include <ombri/bpf.h>
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/filter.h>
#include <ombri/init.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/percpu.h>
#include <ombri/perf_event.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/trace_events.h>
#include <ombri/tracepoint.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/bpf.h>

#include "../bpf/bpf_prog_services.h"

extern "C" struct bpf_raw_event_map __start___bpf_raw_tp_map[] __attribute__((weak));
extern "C" struct bpf_raw_event_map __stop___bpf_raw_tp_map[] __attribute__((weak));

namespace {

// Changes of every event's program array, and the lists of them.
DEFINE_MUTEX(bpf_event_mutex);

struct bpf_trace_module {
	struct module *module;
	struct list_head list;
};
LIST_HEAD(bpf_trace_modules);
DEFINE_MUTEX(bpf_module_mutex);

struct bpf_prog_array *prog_array_of(struct trace_event_call *call)
{
	return static_cast<struct bpf_prog_array *>(call->prog_array);
}

void publish_prog_array(struct trace_event_call *call, struct bpf_prog_array *array)
{
	rcu_assign_pointer(call->prog_array, array);
}

} // namespace

unsigned int trace_call_bpf(struct trace_event_call *call, void *ctx)
{
	// An NMI may have interrupted a program of this very CPU: record, but run nothing.
	if (in_nmi())
		return 1;
	unsigned int ret = 1;
	preempt_disable();
	__this_cpu_inc(bpf_prog_active);
	if (__this_cpu_read(bpf_prog_active) != 1) {
		// A program on this CPU made this event fire: neither run nor record it.
		ret = 0;
		goto out;
	}
	rcu_read_lock();
	{
		auto *array = static_cast<struct bpf_prog_array *>(rcu_dereference(call->prog_array));
		if (array)
			for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
				ret &= BPF_PROG_RUN(item->prog, ctx);
	}
	rcu_read_unlock();
out:
	__this_cpu_dec(bpf_prog_active);
	preempt_enable();
	return ret;
}

namespace {

// Raw-tracepoint programs see the arguments as an array; they run without the guard, so a
// program can watch the tracepoints other programs fire.
inline void bpf_trace_run_args(struct bpf_prog *prog, const u64 *args)
{
	rcu_read_lock();
	preempt_disable();
	(void)BPF_PROG_RUN(prog, args);
	preempt_enable();
	rcu_read_unlock();
}

} // namespace

#define BPF_TRACE_RUN_DEFN(n, ...) \
	void bpf_trace_run##n(struct bpf_prog *prog, __VA_ARGS__)
BPF_TRACE_RUN_DEFN(1, u64 a1)
{
	u64 args[] = {a1};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(2, u64 a1, u64 a2)
{
	u64 args[] = {a1, a2};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(3, u64 a1, u64 a2, u64 a3)
{
	u64 args[] = {a1, a2, a3};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(4, u64 a1, u64 a2, u64 a3, u64 a4)
{
	u64 args[] = {a1, a2, a3, a4};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(5, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5)
{
	u64 args[] = {a1, a2, a3, a4, a5};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(6, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6)
{
	u64 args[] = {a1, a2, a3, a4, a5, a6};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(7, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7)
{
	u64 args[] = {a1, a2, a3, a4, a5, a6, a7};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(8, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8)
{
	u64 args[] = {a1, a2, a3, a4, a5, a6, a7, a8};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(9, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8, u64 a9)
{
	u64 args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(10, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8, u64 a9, u64 a10)
{
	u64 args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(11, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8, u64 a9, u64 a10, u64 a11)
{
	u64 args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
	bpf_trace_run_args(prog, args);
}
BPF_TRACE_RUN_DEFN(12, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8, u64 a9, u64 a10, u64 a11,
		   u64 a12)
{
	u64 args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
	bpf_trace_run_args(prog, args);
}
#undef BPF_TRACE_RUN_DEFN

// ---------------------------------------------------------------------------------------
// Programs of perf trace events.

int perf_event_attach_bpf_prog(struct perf_event *event, struct bpf_prog *prog)
{
	// Overriding a probed function's result is for kprobes, which this system has none of.
	if (prog->kprobe_override)
		return -EINVAL;
	auto *call = static_cast<struct trace_event_call *>(event->tp_event);
	int ret = -EEXIST;
	mutex_lock(&bpf_event_mutex);
	if (event->prog)
		goto unlock;
	{
		struct bpf_prog_array *old_array = prog_array_of(call);
		if (old_array && bpf_prog_array_length(old_array) >= BPF_TRACE_MAX_PROGS) {
			ret = -E2BIG;
			goto unlock;
		}
		struct bpf_prog_array *new_array;
		ret = bpf_prog_array_copy(old_array, nullptr, prog, &new_array);
		if (ret < 0)
			goto unlock;
		event->prog = prog;
		publish_prog_array(call, new_array);
		bpf_prog_array_free(old_array);
	}
unlock:
	mutex_unlock(&bpf_event_mutex);
	return ret;
}

void perf_event_detach_bpf_prog(struct perf_event *event)
{
	mutex_lock(&bpf_event_mutex);
	if (!event->prog)
		goto unlock;
	{
		auto *call = static_cast<struct trace_event_call *>(event->tp_event);
		struct bpf_prog_array *old_array = prog_array_of(call);
		struct bpf_prog_array *new_array;
		int ret = bpf_prog_array_copy(old_array, event->prog, nullptr, &new_array);
		if (ret == -ENOENT)
			goto unlock;
		if (ret < 0) {
			// Without memory for a copy the entry becomes the dummy in place.
			bpf_prog_array_delete_safe(old_array, event->prog);
		} else {
			publish_prog_array(call, new_array);
			bpf_prog_array_free(old_array);
		}
		bpf_prog_put(event->prog);
		event->prog = nullptr;
	}
unlock:
	mutex_unlock(&bpf_event_mutex);
}

int perf_event_query_prog_array(struct perf_event *event, void __user *info)
{
	auto __user *uquery = static_cast<struct perf_event_query_bpf __user *>(info);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (event->attr.type != PERF_TYPE_TRACEPOINT)
		return -EINVAL;
	u32 ids_len;
	if (copy_from_user(&ids_len, &uquery->ids_len, sizeof(ids_len)))
		return -EFAULT;
	if (ids_len > BPF_TRACE_MAX_PROGS)
		return -E2BIG;
	u32 *ids = static_cast<u32 *>(kcalloc(ids_len, sizeof(u32), GFP_USER | __GFP_NOWARN));
	// A zero length asks only for the count.
	if (!ids && ids_len)
		return -ENOMEM;
	u32 prog_cnt = 0;
	mutex_lock(&bpf_event_mutex);
	auto *call = static_cast<struct trace_event_call *>(event->tp_event);
	int ret = bpf_prog_array_copy_info(prog_array_of(call), ids, ids_len, &prog_cnt);
	mutex_unlock(&bpf_event_mutex);
	if (copy_to_user(&uquery->prog_cnt, &prog_cnt, sizeof(prog_cnt)) ||
	    copy_to_user(uquery->ids, ids, ids_len * sizeof(u32)))
		ret = -EFAULT;
	kfree(ids);
	return ret;
}

int bpf_get_perf_event_info(const struct perf_event *event, u32 *prog_id, u32 *fd_type, const char **buf,
			    u64 *probe_offset, u64 *probe_addr)
{
	struct bpf_prog *prog = event->prog;
	if (!prog)
		return -ENOENT;
	// A perf-event program belongs to its event, not to a trace event.
	if (prog->type == BPF_PROG_TYPE_PERF_EVENT)
		return -EOPNOTSUPP;
	*prog_id = prog->aux->id;
	auto *call = static_cast<struct trace_event_call *>(event->tp_event);
	if (call && (call->flags & TRACE_EVENT_FL_TRACEPOINT)) {
		*fd_type = BPF_FD_TYPE_TRACEPOINT;
		*buf = call->tp->name;
		*probe_offset = 0;
		*probe_addr = 0;
		return 0;
	}
	// Uprobe events answer for themselves once they exist.
	return -EOPNOTSUPP;
}

// ---------------------------------------------------------------------------------------
// The raw-tracepoint registry.

struct bpf_raw_event_map *bpf_get_raw_tracepoint(const char *name)
{
	for (struct bpf_raw_event_map *btp = __start___bpf_raw_tp_map; btp < __stop___bpf_raw_tp_map; btp++)
		if (!strcmp(btp->tp->name, name))
			return btp;
	struct bpf_raw_event_map *found = nullptr;
	mutex_lock(&bpf_module_mutex);
	struct bpf_trace_module *btm;
	list_for_each_entry(btm, &bpf_trace_modules, list) {
		auto *maps = static_cast<struct bpf_raw_event_map *>(btm->module->bpf_raw_events);
		for (unsigned int i = 0; i < btm->module->num_bpf_raw_events; i++) {
			if (strcmp(maps[i].tp->name, name))
				continue;
			// A module on its way out hands out none of its tracepoints.
			if (try_module_get(btm->module))
				found = &maps[i];
			goto out;
		}
	}
out:
	mutex_unlock(&bpf_module_mutex);
	return found;
}

void bpf_put_raw_tracepoint(struct bpf_raw_event_map *btp)
{
	preempt_disable();
	struct module *mod = __module_address((unsigned long)btp);
	module_put(mod);
	preempt_enable();
}

int bpf_probe_register(struct bpf_raw_event_map *btp, struct bpf_prog *prog)
{
	// The program may read no argument the tracepoint does not pass, and write no byte
	// past what the tracepoint lets it write.
	if (prog->aux->max_ctx_offset > btp->num_args * sizeof(u64))
		return -EINVAL;
	if (prog->aux->max_tp_access > btp->writable_size)
		return -EINVAL;
	return tracepoint_probe_register_may_exist(btp->tp, btp->bpf_func, prog);
}

int bpf_probe_unregister(struct bpf_raw_event_map *btp, struct bpf_prog *prog)
{
	return tracepoint_probe_unregister(btp->tp, btp->bpf_func, prog);
}

namespace {

int bpf_event_notify(struct notifier_block *, unsigned long op, void *module)
{
	auto *mod = static_cast<struct module *>(module);
	if (!mod->num_bpf_raw_events || (op != MODULE_STATE_COMING && op != MODULE_STATE_GOING))
		return 0;
	mutex_lock(&bpf_module_mutex);
	if (op == MODULE_STATE_COMING) {
		auto *btm = static_cast<struct bpf_trace_module *>(kzalloc(sizeof(struct bpf_trace_module), GFP_KERNEL));
		if (btm) {
			btm->module = mod;
			list_add(&btm->list, &bpf_trace_modules);
		}
	} else {
		struct bpf_trace_module *btm, *tmp;
		list_for_each_entry_safe(btm, tmp, &bpf_trace_modules, list) {
			if (btm->module == mod) {
				list_del(&btm->list);
				kfree(btm);
				break;
			}
		}
	}
	mutex_unlock(&bpf_module_mutex);
	return 0;
}

struct notifier_block bpf_module_nb = {bpf_event_notify, nullptr, 0};

} // namespace

int bpf_event_init(void)
{
	register_module_notifier(&bpf_module_nb);
	return 0;
}
fs_initcall(bpf_event_init);
