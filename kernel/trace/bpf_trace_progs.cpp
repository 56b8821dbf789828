// The tracing program types: what a kprobe, tracepoint, raw-tracepoint (plain and
// writable) or perf-event program may call, which bytes of its context it may read, and
// the helpers only tracing offers (kernel reads, the trace buffer's printk, user writes,
// signals, perf counters and perf-event-array output).
#include <ombri/bpf.h>
#include <ombri/bpf_verifier.h>
#include <ombri/cgroup.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/filter.h>
#include <ombri/filter_skb.h>
#include <ombri/hardirq.h>
#include <ombri/init.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/percpu.h>
#include <ombri/perf_event.h>
#include <ombri/preempt.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <ombri/uaccess.h>
#include <asm/ptrace.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/bpf_perf_event.h>

#include "bpf_trace_printk_check.h"

namespace {

// ---------------------------------------------------------------------------------------
// Kernel reads.

u64 bpf_probe_read(u64 r1, u64 r2, u64 r3, u64, u64)
{
	// The verifier lets a program pass uninitialised stack memory here and treats it as written
	// afterwards, so all size bytes have to be filled whether the read succeeds, faults or is
	// refused by lockdown.
	void *dst = (void *)(uintptr_t)r1;
	u32 size = (u32)r2;
	int ret = security_locked_down(LOCKDOWN_BPF_READ);
	if (!ret)
		ret = (int)probe_kernel_read(dst, (const void *)(uintptr_t)r3, size);
	// No stale stack bytes reach the program.
	if (ret < 0)
		memset(dst, 0, size);
	// The error is widened through s64 so that the program sees a negative 64-bit number: -14
	// comes back as 0xfffffffffffffff2, not as 0x00000000fffffff2.
	return (u64)(s64)ret;
}
const struct bpf_func_proto bpf_probe_read_proto = {
	bpf_probe_read, false, RET_INTEGER, ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING,
};

// Works like bpf_probe_read but stops at the string's NUL, which the result counts: "abc" read
// into 8 bytes returns 4, and read into 3 bytes it is cut to "ab" plus NUL and returns 3. A size
// of zero copies nothing and returns 0.
u64 bpf_probe_read_str(u64 r1, u64 r2, u64 r3, u64, u64)
{
	char *dst = (char *)(uintptr_t)r1;
	u32 size = (u32)r2;
	long ret = security_locked_down(LOCKDOWN_BPF_READ);
	if (!ret)
		ret = size ? strncpy_from_unsafe(dst, (const void *)(uintptr_t)r3, size) : 0;
	if (ret < 0)
		memset(dst, 0, size);
	return (u64)ret;
}
const struct bpf_func_proto bpf_probe_read_str_proto = {
	bpf_probe_read_str, false, RET_INTEGER, ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING,
};

// ---------------------------------------------------------------------------------------
// The trace buffer's printk.

// One argument as the format reads it: 32 bits, a long, or a long long.
template <typename T> T arg_as(u64 v) { return (T)v; }
using printk3 = int (*)(const char *fmt, u64 a, u64 b, u64 c);
// Casts each register to the type its conversion reads before the variadic call, which carries no
// type information of its own. All 27 instances share the printk3 signature so that they fit one
// table.
template <typename A, typename B, typename C> int printk_with(const char *fmt, u64 a, u64 b, u64 c)
{
	return __trace_printk(0, fmt, arg_as<A>(a), arg_as<B>(b), arg_as<C>(c));
}
// A row varies the third argument's type, a plane the second's and the table the first's. The
// order u32, long, long long must match the widths 0, 1 and 2 that bpf_trace_printk_check stores
// in mod.
#define PRINTK_ROW(A, B) {printk_with<A, B, u32>, printk_with<A, B, long>, printk_with<A, B, long long>}
#define PRINTK_PLANE(A) {PRINTK_ROW(A, u32), PRINTK_ROW(A, long), PRINTK_ROW(A, long long)}
// Indexed by mod[0], mod[1] and mod[2] in turn. The format "%d %s %llx" yields mod {0, 1, 2} and
// so picks printk_with<u32, long, long long>.
const printk3 printk_by_width[3][3][3] = {PRINTK_PLANE(u32), PRINTK_PLANE(long), PRINTK_PLANE(long long)};
#undef PRINTK_ROW
#undef PRINTK_PLANE

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
u64 bpf_trace_printk(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	const char *fmt = (const char *)(uintptr_t)r1;
	struct bpf_trace_printk_args a;
	// Must come before any use of a: a format that passes has at most three conversions, widths
	// from 0 to 2 and a str_index from -1 to 2, which keeps the table and args lookups below in
	// range.
	int ret = bpf_trace_printk_check(fmt, (u32)r2, &a);
	if (ret)
		return (u64)(s64)ret;
	u64 args[3] = {r3, r4, r5};
	char buf[64];
	if (a.str_index >= 0) {
		// The string is copied without faulting: an unreadable one prints as empty.
		buf[0] = 0;
		if (strncpy_from_unsafe(buf, (const void *)(uintptr_t)args[a.str_index], sizeof(buf)) < 0)
			buf[0] = 0;
		// The address travels as a long, the width the check gives %s. buf has to outlive the
		// print call below, so it is declared outside this block.
		args[a.str_index] = (u64)(uintptr_t)buf;
	}
	return (u64)(s64)printk_by_width[a.mod[0]][a.mod[1]][a.mod[2]](fmt, args[0], args[1], args[2]);
}
#pragma clang diagnostic pop
const struct bpf_func_proto bpf_trace_printk_proto = {
	bpf_trace_printk, false, RET_INTEGER, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
};

// ---------------------------------------------------------------------------------------
// Tasks, user memory and signals.

u64 bpf_get_current_task(u64, u64, u64, u64, u64) { return (u64)(uintptr_t)current; }
// The task's address is returned as a plain integer, so a program cannot dereference it directly
// and has to read its fields through bpf_probe_read.
const struct bpf_func_proto bpf_get_current_task_proto = {bpf_get_current_task, false, RET_INTEGER};

// A user write lands in the address space of current, so it is refused where that is not a
// sensible target: in interrupts and NMIs, where current is just whoever was running, in kernel
// threads and in exiting tasks.
bool task_may_be_written_for()
{
	if (in_interrupt() || in_nmi())
		return false;
	if (current->flags & (PF_KTHREAD | PF_EXITING))
		return false;
	// Under KERNEL_DS the user-access limit covers kernel addresses too, so a range check would
	// let a kernel address pass as a user one.
	return current->thread_info.addr_limit != KERNEL_DS;
}

u64 bpf_probe_write_user(u64 r1, u64 r2, u64 r3, u64, u64)
{
	if (!task_may_be_written_for())
		return (u64)(s64)-EPERM;
	return (u64)probe_user_write((void __user *)(uintptr_t)r1, (const void *)(uintptr_t)r2, (size_t)r3);
}
const struct bpf_func_proto bpf_probe_write_user_proto = {
	bpf_probe_write_user, false, RET_INTEGER, ARG_ANYTHING, ARG_PTR_TO_MEM, ARG_CONST_SIZE,
};

// The warning is logged when a program being loaded asks for the helper, not on each call, so
// current here is the task that loads it.
const struct bpf_func_proto *bpf_get_probe_write_proto()
{
	pr_warn_ratelimited("%s[%d] is installing a program with bpf_probe_write_user helper that may corrupt user memory!\n",
			    current->comm, task_pid_nr(current));
	return &bpf_probe_write_user_proto;
}

struct send_signal_irq_work {
	struct irq_work irq_work;
	struct task_struct *task;
	u32 sig;
};
// One slot per CPU, so at most one deferred signal can wait on each. IRQ_WORK_BUSY in the embedded
// work tells whether the slot is taken.
struct send_signal_irq_work send_signal_work[NR_CPUS];

void do_bpf_send_signal(struct irq_work *entry)
{
	auto *work = container_of(entry, struct send_signal_irq_work, irq_work);
	group_send_sig_info((int)work->sig, SEND_SIG_PRIV, work->task, PIDTYPE_TGID);
}

// Sends sig to the whole thread group of current. With interrupts on it sends at once and returns
// the real result; with interrupts off it queues the send, and 0 then means only that it was
// queued.
u64 bpf_send_signal(u64 r1, u64, u64, u64, u64)
{
	u32 sig = (u32)r1;
	// Kernel threads, the exiting and the system's first process get no signals from here.
	if (current->flags & (PF_KTHREAD | PF_EXITING))
		return (u64)(s64)-EPERM;
	if (current->thread_info.addr_limit == KERNEL_DS)
		return (u64)(s64)-EPERM;
	if (current->tgid == 1)
		return (u64)(s64)-EPERM;
	// The deferred send drops its result, so the signal number is checked before queueing. As sig
	// is unsigned, a negative number such as -1 becomes 4294967295 and is turned down too.
	if (irqs_disabled()) {
		// Signal locks cannot be taken here: a work item sends it once interrupts are on.
		if (sig > _NSIG)
			return (u64)(s64)-EINVAL;
		struct send_signal_irq_work *work = &send_signal_work[smp_processor_id()];
		// A slot that is still busy holds an earlier request's task and sig. Writing over them
		// would change that signal, so the new request gets -EBUSY instead.
		if (READ_ONCE(work->irq_work.flags) & IRQ_WORK_BUSY)
			return (u64)(s64)-EBUSY;
		// Both fields have to be filled before the work is queued, because the handler may run as
		// soon as interrupts are on again.
		work->task = current;
		work->sig = sig;
		irq_work_queue(&work->irq_work);
		return 0;
	}
	return (u64)(s64)group_send_sig_info((int)sig, SEND_SIG_PRIV, current, PIDTYPE_TGID);
}
const struct bpf_func_proto bpf_send_signal_proto = {bpf_send_signal, false, RET_INTEGER, ARG_ANYTHING};

// Whether the current task lies in the subtree of the cgroup in a cgroup array's slot.
u64 bpf_current_task_under_cgroup(u64 r1, u64 r2, u64, u64, u64)
{
	struct bpf_array *array = container_of((struct bpf_map *)(unsigned long)r1, struct bpf_array, map);
	u32 idx = (u32)r2;
	if (idx >= array->map.max_entries)
		return (u64)(s64)-E2BIG;
	// Slots can change while programs run, so the pointer is read once and then tested and used
	// from the local copy. An empty slot gives -EAGAIN, distinct from the 0 for a task outside the
	// subtree.
	struct cgroup *cgrp = (struct cgroup *)READ_ONCE(array->ptrs[idx]);
	if (!cgrp)
		return (u64)(s64)-EAGAIN;
	return cgroup_is_descendant(task_dfl_cgroup(current), cgrp) ? 1 : 0;
}
const struct bpf_func_proto bpf_current_task_under_cgroup_proto = {
	bpf_current_task_under_cgroup, false, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_ANYTHING,
};


// ---------------------------------------------------------------------------------------
// Perf counters and perf-event arrays.

// The entry of a perf-event array that flags name: its low 32 bits, or this CPU's slot.
int perf_array_entry(struct bpf_map *map, u64 flags, struct bpf_event_entry **out)
{
	// Bits above the index are refused, not ignored: 0x100000002 gives -EINVAL, while 2 names slot
	// 2.
	if (flags & ~BPF_F_INDEX_MASK)
		return -EINVAL;
	u64 index = flags & BPF_F_INDEX_MASK;
	if (index == BPF_F_CURRENT_CPU)
		index = smp_processor_id();
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	// Checked after the CPU number has replaced BPF_F_CURRENT_CPU, so a map with 4 entries used on
	// CPU 6 gives -E2BIG instead of a read past its slots.
	if (index >= array->map.max_entries)
		return -E2BIG;
	auto *ee = static_cast<struct bpf_event_entry *>(READ_ONCE(array->ptrs[index]));
	if (!ee)
		return -ENOENT;
	*out = ee;
	return 0;
}

int get_map_perf_counter(struct bpf_map *map, u64 flags, u64 *value, u64 *enabled, u64 *running)
{
	struct bpf_event_entry *ee;
	int err = perf_array_entry(map, flags, &ee);
	if (err)
		return err;
	return perf_event_read_local(ee->event, value, enabled, running);
}

u64 bpf_perf_event_read(u64 r1, u64 flags, u64, u64, u64)
{
	u64 value = 0;
	int err = get_map_perf_counter((struct bpf_map *)(uintptr_t)r1, flags, &value, nullptr, nullptr);
	// The count itself is the answer: one that looks like an error number cannot be told
	// from one. perf_event_read_value has no such ambiguity.
	if (err)
		return (u64)(s64)err;
	return value;
}
const struct bpf_func_proto bpf_perf_event_read_proto = {
	bpf_perf_event_read, false, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_ANYTHING,
};

u64 bpf_perf_event_read_value(u64 r1, u64 flags, u64 r3, u64 size, u64)
{
	auto *buf = (struct bpf_perf_event_value *)(uintptr_t)r3;
	int err = -EINVAL;
	// The size has to match the structure exactly, because its three fields are written without
	// further checks. Any other size keeps err at -EINVAL, and the memset then clears the range
	// the program declared.
	if (size == sizeof(struct bpf_perf_event_value))
		err = get_map_perf_counter((struct bpf_map *)(uintptr_t)r1, flags, &buf->counter, &buf->enabled,
					   &buf->running);
	if (err)
		memset(buf, 0, (size_t)size);
	return (u64)(s64)err;
}
const struct bpf_func_proto bpf_perf_event_read_value_proto = {
	bpf_perf_event_read_value, false, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_PTR_TO_UNINIT_MEM,
	ARG_CONST_SIZE,
};

// How many uses may be stacked on one CPU. A program can be interrupted by another that calls the
// same helpers, so each level needs storage of its own, both for samples and for raw-tracepoint
// registers.
constexpr int kOutputNest = 3;

struct output_slots {
	int nest_level;
	struct perf_sample_data sds[kOutputNest];
};
struct output_slots bpf_trace_sds[NR_CPUS];

int perf_event_output_to(struct pt_regs *regs, struct bpf_map *map, u64 flags, struct perf_sample_data *sd,
			 struct perf_raw_record *raw)
{
	struct bpf_event_entry *ee;
	int err = perf_array_entry(map, flags, &ee);
	if (err)
		return err;
	struct perf_event *event = ee->event;
	if (event->attr.type != PERF_TYPE_SOFTWARE || event->attr.config != PERF_COUNT_SW_BPF_OUTPUT)
		return -EINVAL;
	// An event is written only from the CPU it is running on; naming another CPU's slot in flags
	// gives -EOPNOTSUPP.
	if (event->oncpu != (int)smp_processor_id())
		return -EOPNOTSUPP;
	// The init comes first so that it cannot wipe data_src and raw. The record raw points to lives
	// in the caller's stack frame and is gone once bpf_perf_event_output returns.
	perf_sample_data_init(sd, 0, 0);
	sd->data_src = PERF_MEM_NA_VALUE;
	sd->raw = raw;
	return perf_event_output(event, sd, regs);
}

// Claims this CPU's next sample slot, wraps the program's bytes in a raw record and passes both
// on. r1 must already point to registers, as it does for kprobe programs; the other types come in
// through the wrappers below.
u64 bpf_perf_event_output(u64 r1, u64 r2, u64 flags, u64 r4, u64 size)
{
	struct output_slots *slots = &bpf_trace_sds[smp_processor_id()];
	int nest_level = ++slots->nest_level;
	int err;
	// Levels 1 to 3 use sds[0] to sds[2]; a fourth gets -EBUSY rather than a slot beyond the
	// array.
	if (WARN_ON_ONCE(nest_level > kOutputNest)) {
		err = -EBUSY;
	} else {
		struct perf_raw_record raw = {(u32)size, (const void *)(uintptr_t)r4};
		err = perf_event_output_to((struct pt_regs *)(uintptr_t)r1, (struct bpf_map *)(uintptr_t)r2, flags,
					   &slots->sds[nest_level - 1], &raw);
	}
	// Undoes the increment on the -EBUSY path as well; a missed decrement would use up one level
	// on this CPU for good.
	slots->nest_level--;
	return (u64)(s64)err;
}
const struct bpf_func_proto bpf_perf_event_output_proto = {
	bpf_perf_event_output, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_PTR_TO_MEM,
	ARG_CONST_SIZE_OR_ZERO,
};

// Tracepoint and perf-event programs find the registers in their context's first word.
u64 bpf_perf_event_output_tp(u64 r1, u64 r2, u64 flags, u64 r4, u64 size)
{
	return bpf_perf_event_output((u64)(uintptr_t)*(struct pt_regs **)(uintptr_t)r1, r2, flags, r4, size);
}
const struct bpf_func_proto bpf_perf_event_output_proto_tp = {
	bpf_perf_event_output_tp, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_PTR_TO_MEM,
	ARG_CONST_SIZE_OR_ZERO,
};

u64 bpf_get_stackid_tp(u64 r1, u64 r2, u64 flags, u64 r4, u64 r5)
{
	return bpf_get_stackid((u64)(uintptr_t)*(struct pt_regs **)(uintptr_t)r1, r2, flags, r4, r5);
}
const struct bpf_func_proto bpf_get_stackid_proto_tp = {
	bpf_get_stackid_tp, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING,
};

u64 bpf_get_stack_tp(u64 r1, u64 r2, u64 size, u64 flags, u64 r5)
{
	return bpf_get_stack((u64)(uintptr_t)*(struct pt_regs **)(uintptr_t)r1, r2, size, flags, r5);
}
const struct bpf_func_proto bpf_get_stack_proto_tp = {
	bpf_get_stack_tp, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE_OR_ZERO,
	ARG_ANYTHING,
};

// Raw-tracepoint programs have no registers in their context: the caller's are captured
// into a slot of this CPU's.
struct raw_tp_regs {
	int nest_level;
	struct pt_regs regs[kOutputNest];
};
struct raw_tp_regs bpf_raw_tp_regs[NR_CPUS];

// Hands out this CPU's next register slot, or null when all three are in use. A non-null result
// has to be paired with put_bpf_raw_tp_regs on the same CPU, because that looks the counter up
// again by the current CPU number.
struct pt_regs *get_bpf_raw_tp_regs()
{
	struct raw_tp_regs *tp_regs = &bpf_raw_tp_regs[smp_processor_id()];
	int nest_level = ++tp_regs->nest_level;
	if (WARN_ON_ONCE(nest_level > kOutputNest)) {
		// A failed claim takes back its own increment, so the caller must not call
		// put_bpf_raw_tp_regs after a null.
		tp_regs->nest_level--;
		return nullptr;
	}
	return &tp_regs->regs[nest_level - 1];
}

void put_bpf_raw_tp_regs() { bpf_raw_tp_regs[smp_processor_id()].nest_level--; }

// Runs call with this CPU's next register slot holding the caller's registers.
template <typename F> u64 with_raw_tp_regs(F call)
{
	struct pt_regs *regs = get_bpf_raw_tp_regs();
	if (!regs)
		return (u64)(s64)-EBUSY;
	// The registers are captured only once the slot is claimed, so a program that interrupts this
	// one fills a different slot.
	perf_fetch_caller_regs(regs);
	u64 ret = call((u64)(uintptr_t)regs);
	put_bpf_raw_tp_regs();
	return ret;
}

u64 bpf_perf_event_output_raw_tp(u64, u64 r2, u64 flags, u64 r4, u64 size)
{
	return with_raw_tp_regs([&](u64 regs) { return bpf_perf_event_output(regs, r2, flags, r4, size); });
}
const struct bpf_func_proto bpf_perf_event_output_proto_raw_tp = {
	bpf_perf_event_output_raw_tp, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING,
	ARG_PTR_TO_MEM, ARG_CONST_SIZE_OR_ZERO,
};

u64 bpf_get_stackid_raw_tp(u64, u64 r2, u64 flags, u64, u64)
{
	return with_raw_tp_regs([&](u64 regs) { return bpf_get_stackid(regs, r2, flags, 0, 0); });
}
const struct bpf_func_proto bpf_get_stackid_proto_raw_tp = {
	bpf_get_stackid_raw_tp, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING,
};

u64 bpf_get_stack_raw_tp(u64, u64 r2, u64 size, u64 flags, u64)
{
	return with_raw_tp_regs([&](u64 regs) { return bpf_get_stack(regs, r2, size, flags, 0); });
}
const struct bpf_func_proto bpf_get_stack_proto_raw_tp = {
	bpf_get_stack_raw_tp, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING,
};

// Reads the counter of the event in the program's own context, so no map or index is needed. A
// wrong size or a failed read clears the buffer, as in bpf_perf_event_read_value.
u64 bpf_perf_prog_read_value(u64 r1, u64 r2, u64 size, u64, u64)
{
	auto *ctx = (struct bpf_perf_event_data_kern *)(uintptr_t)r1;
	auto *buf = (struct bpf_perf_event_value *)(uintptr_t)r2;
	int err = -EINVAL;
	if (size == sizeof(struct bpf_perf_event_value))
		err = perf_event_read_local(ctx->event, &buf->counter, &buf->enabled, &buf->running);
	if (err)
		memset(buf, 0, (size_t)size);
	return (u64)(s64)err;
}
const struct bpf_func_proto bpf_perf_prog_read_value_proto = {
	bpf_perf_prog_read_value, false, RET_INTEGER, ARG_PTR_TO_CTX, ARG_PTR_TO_UNINIT_MEM, ARG_CONST_SIZE,
};

// ---------------------------------------------------------------------------------------
// What each type may call.

const struct bpf_func_proto *tracing_func_proto(enum bpf_func_id func_id, const struct bpf_prog *)
{
	// The helpers common to the program types here. Each type's own function tries its special
	// cases first and falls back to this one, where null means the helper is not available.
	switch (func_id) {
	case BPF_FUNC_map_lookup_elem:
		return &bpf_map_lookup_elem_proto;
	case BPF_FUNC_map_update_elem:
		return &bpf_map_update_elem_proto;
	case BPF_FUNC_map_delete_elem:
		return &bpf_map_delete_elem_proto;
	case BPF_FUNC_map_push_elem:
		return &bpf_map_push_elem_proto;
	case BPF_FUNC_map_pop_elem:
		return &bpf_map_pop_elem_proto;
	case BPF_FUNC_map_peek_elem:
		return &bpf_map_peek_elem_proto;
	case BPF_FUNC_probe_read:
		return &bpf_probe_read_proto;
	case BPF_FUNC_ktime_get_ns:
		return &bpf_ktime_get_ns_proto;
	case BPF_FUNC_ktime_get_boot_ns:
		return &bpf_ktime_get_boot_ns_proto;
	case BPF_FUNC_tail_call:
		return &bpf_tail_call_proto;
	case BPF_FUNC_get_current_pid_tgid:
		return &bpf_get_current_pid_tgid_proto;
	case BPF_FUNC_get_current_task:
		return &bpf_get_current_task_proto;
	case BPF_FUNC_get_current_uid_gid:
		return &bpf_get_current_uid_gid_proto;
	case BPF_FUNC_get_current_comm:
		return &bpf_get_current_comm_proto;
	// This case and probe_write_user call a function instead of returning an address, because
	// handing out the helper has a side effect: buffers are set up here, a warning is logged
	// there.
	case BPF_FUNC_trace_printk:
		return bpf_get_trace_printk_proto();
	case BPF_FUNC_get_smp_processor_id:
		return &bpf_get_smp_processor_id_proto;
	case BPF_FUNC_get_numa_node_id:
		return &bpf_get_numa_node_id_proto;
	case BPF_FUNC_perf_event_read:
		return &bpf_perf_event_read_proto;
	case BPF_FUNC_probe_write_user:
		return bpf_get_probe_write_proto();
	case BPF_FUNC_get_prandom_u32:
		return &bpf_get_prandom_u32_proto;
	case BPF_FUNC_probe_read_str:
		return &bpf_probe_read_str_proto;
	case BPF_FUNC_get_current_cgroup_id:
		return &bpf_get_current_cgroup_id_proto;
	case BPF_FUNC_send_signal:
		return &bpf_send_signal_proto;
	case BPF_FUNC_current_task_under_cgroup:
		return &bpf_current_task_under_cgroup_proto;
	default:
		return nullptr;
	}
}

const struct bpf_func_proto *kprobe_prog_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_perf_event_output:
		return &bpf_perf_event_output_proto;
	case BPF_FUNC_get_stackid:
		return &bpf_get_stackid_proto;
	case BPF_FUNC_get_stack:
		return &bpf_get_stack_proto;
	// Only this table lists the helper; for the other types the lookup ends in tracing_func_proto,
	// which answers null.
	case BPF_FUNC_perf_event_read_value:
		return &bpf_perf_event_read_value_proto;
	default:
		return tracing_func_proto(func_id, prog);
	}
}

// The plain helpers would take the tracepoint context itself for a register set, so the three that
// need registers are swapped for variants that load the register pointer first.
const struct bpf_func_proto *tp_prog_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_perf_event_output:
		return &bpf_perf_event_output_proto_tp;
	case BPF_FUNC_get_stackid:
		return &bpf_get_stackid_proto_tp;
	case BPF_FUNC_get_stack:
		return &bpf_get_stack_proto_tp;
	default:
		return tracing_func_proto(func_id, prog);
	}
}

const struct bpf_func_proto *raw_tp_prog_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_perf_event_output:
		return &bpf_perf_event_output_proto_raw_tp;
	case BPF_FUNC_get_stackid:
		return &bpf_get_stackid_proto_raw_tp;
	case BPF_FUNC_get_stack:
		return &bpf_get_stack_proto_raw_tp;
	default:
		return tracing_func_proto(func_id, prog);
	}
}

const struct bpf_func_proto *pe_prog_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	// A perf-event context also begins with a pointer to the registers, so the tracepoint variants
	// serve here unchanged.
	case BPF_FUNC_perf_event_output:
		return &bpf_perf_event_output_proto_tp;
	case BPF_FUNC_get_stackid:
		return &bpf_get_stackid_proto_tp;
	case BPF_FUNC_get_stack:
		return &bpf_get_stack_proto_tp;
	case BPF_FUNC_perf_prog_read_value:
		return &bpf_perf_prog_read_value_proto;
	default:
		return tracing_func_proto(func_id, prog);
	}
}

// ---------------------------------------------------------------------------------------
// Context access.

bool kprobe_prog_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				 struct bpf_insn_access_aux *info)
{
	return bpf_tracing_ctx_access_ok(BPF_PROG_TYPE_KPROBE, off, size, type);
}

bool tp_prog_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
			     struct bpf_insn_access_aux *info)
{
	return bpf_tracing_ctx_access_ok(BPF_PROG_TYPE_TRACEPOINT, off, size, type);
}

// An access has to end within the 96 bytes of arguments: 8 bytes at offset 88 pass, 8 bytes at
// offset 96 do not.
bool raw_tp_prog_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				 struct bpf_insn_access_aux *info)
{
	return bpf_tracing_ctx_access_ok(BPF_PROG_TYPE_RAW_TRACEPOINT, off, size, type);
}

bool raw_tp_writable_prog_is_valid_access(int off, int size, enum bpf_access_type type,
					  const struct bpf_prog *prog, struct bpf_insn_access_aux *info)
{
	if (!bpf_tracing_ctx_access_ok(BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE, off, size, type))
		return false;
	// The first argument points into the tracepoint's writable buffer.
	if (off == 0)
		info->reg_type = PTR_TO_TP_BUFFER;
	return true;
}

bool pe_prog_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
			     struct bpf_insn_access_aux *info)
{
	if (!bpf_tracing_ctx_access_ok(BPF_PROG_TYPE_PERF_EVENT, off, size, type))
		return false;
	// Narrow loads of the two fields load the whole word and keep the low bytes.
	if (off >= (int)__builtin_offsetof(struct bpf_perf_event_data, sample_period))
		info->ctx_field_size = 8;
	return true;
}

// Turns a load from bpf_perf_event_data, the layout programs see, into loads from
// bpf_perf_event_data_kern, which holds pointers to the registers and the sample. dst_reg first
// receives the pointer and then, through it, the value, so no further register is needed and two
// instructions are written in each case.
u32 pe_prog_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
			       struct bpf_prog *prog, u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	switch (si->off) {
	case __builtin_offsetof(struct bpf_perf_event_data, sample_period):
		*insn++ = BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg,
				      __builtin_offsetof(struct bpf_perf_event_data_kern, data));
		*insn++ = BPF_LDX_MEM(BPF_DW, si->dst_reg, si->dst_reg, __builtin_offsetof(struct perf_sample_data, period));
		*target_size = 8;
		break;
	case __builtin_offsetof(struct bpf_perf_event_data, addr):
		*insn++ = BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg,
				      __builtin_offsetof(struct bpf_perf_event_data_kern, data));
		*insn++ = BPF_LDX_MEM(BPF_DW, si->dst_reg, si->dst_reg, __builtin_offsetof(struct perf_sample_data, addr));
		*target_size = 8;
		break;
	// Any offset that is not the start of one of the two fields is used unchanged as an offset
	// into the saved registers.
	default:
		*insn++ = BPF_LDX_MEM(BPF_DW, si->dst_reg, si->src_reg,
				      __builtin_offsetof(struct bpf_perf_event_data_kern, regs));
		*insn++ = BPF_LDX_MEM(BPF_DW, si->dst_reg, si->dst_reg, si->off);
		*target_size = 8;
		break;
	}
	return (u32)(insn - insn_buf);
}

} // namespace

// bpf_send_signal queues these works without giving them a handler, so each CPU's work has to be
// prepared here at boot.
int send_signal_irq_work_init(void)
{
	for (auto &w : send_signal_work)
		init_irq_work(&w.irq_work, do_bpf_send_signal);
	return 0;
}
subsys_initcall(send_signal_irq_work_init);

const struct bpf_func_proto *bpf_get_trace_printk_proto(void)
{
	// The first user brings the per-CPU buffers trace_printk writes through.
	trace_printk_init_buffers();
	return &bpf_trace_printk_proto;
}

const struct bpf_verifier_ops kprobe_verifier_ops = {kprobe_prog_func_proto, kprobe_prog_is_valid_access};
const struct bpf_prog_ops kprobe_prog_ops = {};
const struct bpf_verifier_ops tracepoint_verifier_ops = {tp_prog_func_proto, tp_prog_is_valid_access};
const struct bpf_prog_ops tracepoint_prog_ops = {};
const struct bpf_verifier_ops raw_tracepoint_verifier_ops = {raw_tp_prog_func_proto, raw_tp_prog_is_valid_access};
const struct bpf_prog_ops raw_tracepoint_prog_ops = {};
// Shares the helper table with the plain raw-tracepoint type and differs only in its context
// check.
const struct bpf_verifier_ops raw_tracepoint_writable_verifier_ops = {raw_tp_prog_func_proto,
								       raw_tp_writable_prog_is_valid_access};
const struct bpf_prog_ops raw_tracepoint_writable_prog_ops = {};
// The one type here that rewrites its context loads, since the layout programs see is not the one
// the kernel passes.
const struct bpf_verifier_ops perf_event_verifier_ops = {
	.get_func_proto = pe_prog_func_proto,
	.is_valid_access = pe_prog_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = pe_prog_convert_ctx_access,
};
const struct bpf_prog_ops perf_event_prog_ops = {};
