// The nop tracer, the default of every array, and the task-name recorder: probes on the
// scheduler's tracepoints that let the trace core save the names of tasks that wrote.
#include <ombri/trace.h>
#include <ombri/errno.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <trace/events/sched.h>

namespace {

constexpr u32 kNopTestAccept = 0x1;
constexpr u32 kNopTestRefuse = 0x2;

struct tracer_option nop_options[] = {
	{ "test_nop_accept", kNopTestAccept },
	{ "test_nop_refuse", kNopTestRefuse },
	{ nullptr, 0 },
};

struct tracer_option_set nop_option_set = { 0, nop_options, nullptr };

int nop_init(struct trace_array *tr) { return 0; }
void nop_reset(struct trace_array *tr) {}

int nop_set_flag(struct trace_array *tr, u32 old_flags, u32 bit, int set)
{
	if (bit == kNopTestAccept) {
		pr_debug("nop_test_accept flag set to %d: we accept. Now cat trace_options to see the result\n", set);
		return 0;
	}
	if (bit == kNopTestRefuse) {
		pr_debug("nop_test_refuse flag set to %d: we refuse. Now cat trace_options to see the result\n", set);
		return -EINVAL;
	}
	return 0;
}

} // namespace

struct tracer nop_tracer = {
	.name = "nop",
	.init = nop_init,
	.reset = nop_reset,
	.option_hook = nop_set_flag,
	.options = &nop_option_set,
	.for_instances = true,
};

namespace {

DEFINE_MUTEX(sched_recorder_mutex);
int sched_cmdline_refs;
int sched_tgid_refs;

int recorder_flags()
{
	int flags = 0;
	if (__atomic_load_n(&sched_cmdline_refs, __ATOMIC_RELAXED))
		flags |= TRACE_RECORD_CMDLINE;
	if (__atomic_load_n(&sched_tgid_refs, __ATOMIC_RELAXED))
		flags |= TRACE_RECORD_TGID;
	return flags;
}

void sched_recorder_wakeup_probe(void *data, struct task_struct *p)
{
	int flags = recorder_flags();
	if (flags)
		tracing_record_taskinfo(current, flags);
}

void sched_recorder_switch_probe(void *data, bool preempt, struct task_struct *prev, struct task_struct *next)
{
	int flags = recorder_flags();
	if (flags)
		tracing_record_taskinfo_sched_switch(prev, next, flags);
}

void recorder_attach()
{
	if (register_trace_sched_wakeup(sched_recorder_wakeup_probe, nullptr)) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup\n");
		return;
	}
	if (register_trace_sched_wakeup_new(sched_recorder_wakeup_probe, nullptr)) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup_new\n");
		unregister_trace_sched_wakeup(sched_recorder_wakeup_probe, nullptr);
		return;
	}
	if (register_trace_sched_switch(sched_recorder_switch_probe, nullptr)) {
		pr_info("sched trace: Couldn't activate tracepoint probe to kernel_sched_switch\n");
		unregister_trace_sched_wakeup_new(sched_recorder_wakeup_probe, nullptr);
		unregister_trace_sched_wakeup(sched_recorder_wakeup_probe, nullptr);
	}
}

void recorder_detach()
{
	unregister_trace_sched_switch(sched_recorder_switch_probe, nullptr);
	unregister_trace_sched_wakeup_new(sched_recorder_wakeup_probe, nullptr);
	unregister_trace_sched_wakeup(sched_recorder_wakeup_probe, nullptr);
}

void sched_recorder_start(int *counter)
{
	mutex_lock(&sched_recorder_mutex);
	bool idle = !sched_cmdline_refs && !sched_tgid_refs;
	__atomic_store_n(counter, *counter + 1, __ATOMIC_RELAXED);
	if (idle)
		recorder_attach();
	mutex_unlock(&sched_recorder_mutex);
}

void sched_recorder_stop(int *counter)
{
	mutex_lock(&sched_recorder_mutex);
	if (!WARN_ON_ONCE(!*counter)) {
		__atomic_store_n(counter, *counter - 1, __ATOMIC_RELAXED);
		if (!sched_cmdline_refs && !sched_tgid_refs)
			recorder_detach();
	}
	mutex_unlock(&sched_recorder_mutex);
}

} // namespace

void cmdline_recorder_start(void) { sched_recorder_start(&sched_cmdline_refs); }
void cmdline_recorder_stop(void) { sched_recorder_stop(&sched_cmdline_refs); }
void tgid_recorder_start(void) { sched_recorder_start(&sched_tgid_refs); }
void tgid_recorder_stop(void) { sched_recorder_stop(&sched_tgid_refs); }
