// Initcalls: the start-up functions of every subsystem and built-in driver, run once in
// level order, each with the checks that keep one bad initcall from spoiling the next.
#include <ombri/init.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/list.h>
#include <ombri/memblock.h>
#include <ombri/moduleparam.h>
#include <ombri/panic.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

#define TRACE_EVENT_CREATE
#define TRACE_SYSTEM initcall
#include <ombri/trace_event_define.h>

TRACE_EVENT(initcall_level,
	TP_PROTO(const char *level),
	TP_ARGS(level),
	TP_STRUCT__entry(
		__string(level, level)
	),
	TP_fast_assign(
		__assign_str(level, level);
	),
	TP_printk("level=%s", __get_str(level)));

TRACE_EVENT(initcall_start,
	TP_PROTO(initcall_t func),
	TP_ARGS(func),
	TP_STRUCT__entry(
		__field(initcall_t, func)
	),
	TP_fast_assign(
		__entry->func = func;
	),
	TP_printk("func=%pS", __entry->func));

TRACE_EVENT(initcall_finish,
	TP_PROTO(initcall_t func, int ret),
	TP_ARGS(func, ret),
	TP_STRUCT__entry(
		__field(initcall_t, func)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->func = func;
		__entry->ret = ret;
	),
	TP_printk("func=%pS ret=%d", __entry->func, __entry->ret));

__BEGIN_DECLS
extern char *saved_command_line, *initcall_param_line;
int boot_restore_equals(char *param, char *val, const char *doing, void *arg);
int initcall_blacklist(char *str);
extern ktime_t initcall_start_time;
__END_DECLS

bool initcall_debug;
__module_param_call("", initcall_debug, &param_ops_bool, &initcall_debug, 0644, -1, 0);

ktime_t initcall_start_time;

#ifdef OMBRI_HOST
// The host build links no image sections: tests point the bounds at tables of their own.
initcall_t *initcall_level_bounds[INITCALL_LEVELS + 1];
initcall_t *initcall_early_start, *initcall_early_end;
initcall_t *console_initcall_start, *console_initcall_end;
#else
extern "C" initcall_t __con_initcall_start[], __con_initcall_end[];
initcall_t *console_initcall_start = __con_initcall_start, *console_initcall_end = __con_initcall_end;
extern "C" initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[], __initcall2_start[],
	__initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[], __initcall7_start[],
	__initcall_end[];
initcall_t *initcall_level_bounds[INITCALL_LEVELS + 1] = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
	__initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};
initcall_t *initcall_early_start = __initcall_start, *initcall_early_end = __initcall0_start;
#endif

const char *const initcall_level_labels[INITCALL_LEVELS] = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

namespace {

struct blacklist_entry {
	struct list_head next;
	char *buf;
};
static_assert(sizeof(struct blacklist_entry) == 24, "blacklist entries are 24 bytes");

LIST_HEAD(blacklisted_initcalls);

bool initcall_blacklisted(initcall_t fn)
{
	char fn_name[KSYM_SYMBOL_LEN];

	if (list_empty(&blacklisted_initcalls))
		return false;
	symbol_to_text(fn_name, (unsigned long)fn, 0, 0);
	// A symbol from a module carries " [module]" after its name.
	char *blank = strchr(fn_name, ' ');
	if (blank)
		*blank = '\0';

	struct blacklist_entry *entry;
	list_for_each_entry(entry, &blacklisted_initcalls, next) {
		if (!strcmp(fn_name, entry->buf)) {
			printk(KERN_DEBUG "initcall %s blacklisted\n", fn_name);
			return true;
		}
	}
	return false;
}

void *blacklist_alloc(size_t size)
{
	void *p = memblock_alloc(size, SMP_CACHE_BYTES);
	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", "initcall_blacklist", size);
	return p;
}

void trace_initcall_start_cb(void *data, initcall_t fn)
{
	ktime_t *calltime = (ktime_t *)data;
	printk(KERN_DEBUG "calling  %pS @ %i\n", fn, current->pid);
	*calltime = ktime_get();
}

void trace_initcall_finish_cb(void *data, initcall_t fn, int ret)
{
	ktime_t *calltime = (ktime_t *)data;
	// The figure is "usecs" by tradition: the shift divides by 1,024, not 1,000.
	long long duration = (long long)(ktime_get() - *calltime) >> 10;
	printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", fn, ret, duration);
}

// Appends to the warning text; the two reasons always fit the buffer.
void msg_append(char *buf, size_t size, const char *text)
{
	size_t used = strlen(buf), len = strlen(text);
	if (used + len < size)
		memcpy(buf + used, text, len + 1);
}

void initcall_run_table(initcall_t *start, initcall_t *end)
{
	for (initcall_t *fn = start; fn < end; fn++)
		do_one_initcall(*fn);
}

} // namespace

int initcall_blacklist(char *str)
{
	char *p = str;

	while (p && *p) {
		char *comma = strchr(p, ',');
		if (comma)
			*comma = '\0';
		if (*p) {
			printk(KERN_DEBUG "blacklisting initcall %s\n", p);
			struct blacklist_entry *entry = (struct blacklist_entry *)blacklist_alloc(sizeof(struct blacklist_entry));
			size_t len = strlen(p) + 1;
			entry->buf = (char *)blacklist_alloc(len);
			memcpy(entry->buf, p, len);
			list_add(&entry->next, &blacklisted_initcalls);
		}
		p = comma ? comma + 1 : nullptr;
	}
	return 1;
}
__setup("initcall_blacklist=", initcall_blacklist);

#ifdef OMBRI_HOST
// Host programs that boot again and again start each boot with no list; its entries lived
// in the previous boot's memory.
extern "C" void initcall_blacklist_reset_for_test(void)
{
	INIT_LIST_HEAD(&blacklisted_initcalls);
}
#endif

void initcall_debug_attach(void)
{
	int ret = register_trace_initcall_start(trace_initcall_start_cb, &initcall_start_time);
	ret |= register_trace_initcall_finish(trace_initcall_finish_cb, &initcall_start_time);
	WARN(ret, "Failed to register initcall tracepoints\n");
}

int do_one_initcall(initcall_t fn)
{
	int count = preempt_count();
	char msgbuf[64];
	int ret;

	if (initcall_blacklisted(fn))
		return -EPERM;

	trace_initcall_start(fn);
	ret = fn();
	trace_initcall_finish(fn, ret);

	msgbuf[0] = 0;
	if (preempt_count() != count) {
		msg_append(msgbuf, sizeof(msgbuf), "preemption imbalance ");
		preempt_count_set((u64)count);
	}
	if (irqs_disabled()) {
		msg_append(msgbuf, sizeof(msgbuf), "disabled interrupts ");
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", fn, msgbuf);

	add_device_randomness(nullptr, 0);
	return ret;
}

void initcall_run_early(void)
{
	trace_initcall_level("early");
	initcall_run_table(initcall_early_start, initcall_early_end);
}

void initcall_run_level(int level)
{
	memcpy(initcall_param_line, saved_command_line, strlen(saved_command_line) + 1);
	parse_args(initcall_level_labels[level], initcall_param_line, __start___param,
		   (unsigned)(__stop___param - __start___param), (s16)level, (s16)level, nullptr, boot_restore_equals);
	trace_initcall_level(initcall_level_labels[level]);
	initcall_run_table(initcall_level_bounds[level], initcall_level_bounds[level + 1]);
}
