// Kernel stack records that follow each record with "stacktrace" on, starting at the
// writer's caller; and the console dump of the trace buffer on a panic: records written
// before a BUG come out between the two rules, consumed, with their context columns.
#include <ombri/bug.h>
#include <ombri/kallsyms.h>
#include <ombri/ktest.h>
#include <ombri/mutex.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/ring_buffer.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/trace.h>

#define TRACE_EVENT_CREATE
#define TRACE_SYSTEM ktest_stack
#include <ombri/trace_event_define.h>

TRACE_EVENT(ktest_stack_sample,
	TP_PROTO(int v),
	TP_ARGS(v),
	TP_STRUCT__entry(
		__field(int, v)
	),
	TP_fast_assign(
		__entry->v = v;
	),
	TP_printk("v=%d", __entry->v));

namespace {

// The barriers keep the calls from becoming tail calls, which would leave no caller frame.
noinline void puts_caller()
{
	__trace_puts(_THIS_IP_, "stacked", 7);
	barrier();
}
noinline void printk_caller()
{
	__trace_printk(_THIS_IP_, "text %d", 1);
	barrier();
}
noinline void bprintk_caller()
{
	__trace_bprintk(_THIS_IP_, "packed %d", 2);
	barrier();
}
noinline void event_caller()
{
	trace_ktest_stack_sample(3);
	barrier();
}

// The first frame of the stack record that follows the record of the given type, or 0.
unsigned long first_frame_after(int type)
{
	struct ring_buffer *ring = global_trace_array.trace_buf.ring;
	int cpu = (int)raw_smp_processor_id();
	unsigned long frame = 0;
	bool seen = false;
	while (struct ring_buffer_event *e = ring_buffer_consume(ring, cpu, nullptr, nullptr)) {
		struct trace_entry *ent = (struct trace_entry *)ring_buffer_event_data(e);
		if (ent->type == type) {
			seen = true;
		} else if (seen && ent->type == TRACE_STACK && !frame) {
			int n;
			memcpy(&n, (char *)ent + sizeof(struct trace_entry), sizeof(n));
			if (n > 0)
				memcpy(&frame, (char *)ent + 16, sizeof(frame));
		}
	}
	return frame;
}

bool inside(unsigned long addr, void (*fn)())
{
	unsigned long size = 0, offset = 0;
	char name[KSYM_NAME_LEN];
	return kallsyms_lookup(addr, &size, &offset, nullptr, name) && addr - offset == (unsigned long)fn;
}

int option_set(u32 mask, int on)
{
	mutex_lock(&trace_event_mutex);
	mutex_lock(&tracer_lock);
	int ret = trace_option_set(&global_trace_array, mask, on);
	mutex_unlock(&tracer_lock);
	mutex_unlock(&trace_event_mutex);
	return ret;
}

void stack_records_start_at_the_caller(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, option_set(TRACE_ITER_STACKTRACE, 1), 0);
	mutex_lock(&trace_event_mutex);
	struct trace_event_file *file = event_file_find(&global_trace_array, "ktest_stack", "ktest_stack_sample");
	KTEST_EXPECT(t, file != nullptr);
	if (file)
		KTEST_EXPECT_EQ(t, event_file_enable_disable(file, 1, 0), 0);
	mutex_unlock(&trace_event_mutex);
	trace_printk_init_buffers();
	// Written and read back on one CPU.
	preempt_disable();
	first_frame_after(0);
	puts_caller();
	unsigned long puts_frame = first_frame_after(TRACE_PRINT);
	printk_caller();
	unsigned long printk_frame = first_frame_after(TRACE_PRINT);
	bprintk_caller();
	unsigned long bprintk_frame = first_frame_after(TRACE_BPRINT);
	event_caller();
	unsigned long event_frame = first_frame_after(event_ktest_stack_sample.event.type);
	preempt_enable();
	printk("# trace_puts stack starts at %pS, the event's at %pS\n", (void *)puts_frame, (void *)event_frame);
	printk("# trace_printk stacks start at %pS and %pS\n", (void *)printk_frame, (void *)bprintk_frame);
	KTEST_EXPECT(t, inside(puts_frame, puts_caller));
	KTEST_EXPECT(t, inside(printk_frame, printk_caller));
	KTEST_EXPECT(t, inside(bprintk_frame, bprintk_caller));
	KTEST_EXPECT(t, inside(event_frame, event_caller));
	mutex_lock(&trace_event_mutex);
	if (file)
		event_file_enable_disable(file, 0, 0);
	mutex_unlock(&trace_event_mutex);
	KTEST_EXPECT_EQ(t, option_set(TRACE_ITER_STACKTRACE, 0), 0);
}

void records_then_bug(struct ktest *t)
{
	KTEST_EXPECT(t, trace_core_ready);
	KTEST_EXPECT_EQ(t, __trace_puts(_THIS_IP_, "dump-one", 8), 8);
	KTEST_EXPECT_EQ(t, __trace_puts(_THIS_IP_, "dump-two\n", 9), 9);
	BUG();
}

void empty_then_bug(struct ktest *t)
{
	KTEST_EXPECT(t, trace_core_ready);
	BUG();
}

const struct ktest_case stack_cases[] = {KTEST_CASE(stack_records_start_at_the_caller), {}};
const struct ktest_case records_cases[] = {KTEST_CASE(records_then_bug), {}};
const struct ktest_case empty_cases[] = {KTEST_CASE(empty_then_bug), {}};

} // namespace

KTEST_SUITE(trace_stack, stack_cases);
KTEST_SUITE(trace_dump_panic, records_cases);
KTEST_SUITE(trace_dump_empty_panic, empty_cases);
