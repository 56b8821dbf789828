// Tracers and their selection, the trace core's boot options, its start-up, and the console
// dump of the global buffer on an oops or a panic.
#include <ombri/trace.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/cmdline.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/ring_buffer.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/trace_clock.h>
#include <ombri/trace_output.h>
#include <ombri/tracefs.h>

// Keeps the list of tracers, switches the active one, stores the boot options, starts the trace
// core and prints the buffer to the console when the kernel fails. The boot handlers only record
// text and flags, which trace_core_alloc and trace_register_tracer act on later. A tracer named at
// boot is started when it registers, and a late initcall reports a name that is still unclaimed.
// tracer_lock covers changes to the list and the switch of the active tracer. ftrace_dump does not
// take that lock itself; it relies on a counter, with interrupts off and recording stopped.
#define MAX_TRACER_SIZE 100

struct tracer *tracer_list;
bool tracer_options_ready;
enum ftrace_dump_mode ftrace_dump_on_oops;
int tracepoint_printk;
char boot_event_list[4096];

namespace {

char boot_tracer_buf[MAX_TRACER_SIZE];
char *boot_tracer_name;
char boot_options_buf[MAX_TRACER_SIZE];
char boot_clock_buf[MAX_TRACER_SIZE];
char *boot_clock_name;

struct tracer_option empty_tracer_options[] = { { nullptr, 0 } };

// Copies at most size - 1 characters and terminates the result: with size 100, a text of 120 keeps
// its first 99. A null src gives an empty string.
void copy_boot_text(char *dst, const char *src, size_t size)
{
	size_t n = 0;
	for (; src && src[n] && n + 1 < size; n++)
		dst[n] = src[n];
	dst[n] = '\0';
}

} // namespace

/* Boot options. Each returns 1 when it handled its word. */
int trace_boot_ftrace_setup(char *str)
{
	copy_boot_text(boot_tracer_buf, str, MAX_TRACER_SIZE);
	boot_tracer_name = boot_tracer_buf;
	// Makes trace_core_alloc ask for default_buffer_bytes at once, and trace_array_set_tracer then
	// skips its resize.
	buffers_expanded = true;
	return 1;
}
__setup("ftrace=", trace_boot_ftrace_setup);

int trace_boot_dump_on_oops_setup(char *str)
{
	// str is what follows the registered prefix, so the bare word arrives as an empty string and a
	// value arrives with its equals sign. Any other ending returns 0 as not handled.
	if (!str || !*str || !strcmp(str, "=")) {
		ftrace_dump_on_oops = DUMP_ALL;
		return 1;
	}
	if (!strcmp(str, "=orig_cpu")) {
		ftrace_dump_on_oops = DUMP_ORIG;
		return 1;
	}
	return 0;
}
__setup("ftrace_dump_on_oops", trace_boot_dump_on_oops_setup);

int trace_boot_traceoff_on_warning_setup(char *str)
{
	// Switching the option off still counts as handled; the flag just keeps its value.
	if (str && (!strcmp(str, "=0") || !strcmp(str, "=off")))
		return 1;
	__disable_trace_on_warning = 1;
	return 1;
}
__setup("traceoff_on_warning", trace_boot_traceoff_on_warning_setup);

int trace_boot_alloc_snapshot_setup(char *str)
{
	buffers_expanded = true;
	return 1;
}
__setup("alloc_snapshot", trace_boot_alloc_snapshot_setup);

int trace_boot_options_setup(char *str)
{
	copy_boot_text(boot_options_buf, str, MAX_TRACER_SIZE);
	return 1;
}
__setup("trace_options=", trace_boot_options_setup);

int trace_boot_clock_setup(char *str)
{
	copy_boot_text(boot_clock_buf, str, MAX_TRACER_SIZE);
	boot_clock_name = boot_clock_buf;
	return 1;
}
__setup("trace_clock=", trace_boot_clock_setup);

int trace_boot_tp_printk_setup(char *str)
{
	// The prefix also matches longer words that begin with tp_printk_. Returning 0 leaves those to
	// other handlers.
	if (str && *str == '_')
		return 0;
	if (str && (!strcmp(str, "=0") || !strcmp(str, "=off")))
		return 1;
	tracepoint_printk = 1;
	return 1;
}
__setup("tp_printk", trace_boot_tp_printk_setup);

int trace_boot_buf_size_setup(char *str)
{
	if (!str)
		return 0;
	unsigned long size = (unsigned long)memparse(str, &str);
	// memparse takes size suffixes, so 64K gives 65536. Anything up to 4096, including the 0 from
	// text without a number, becomes 4096.
	if (size <= 4096)
		size = 4096;
	default_buffer_bytes = size;
	return 1;
}
__setup("trace_buf_size=", trace_boot_buf_size_setup);

int trace_boot_thresh_setup(char *str)
{
	unsigned long usecs;
	if (!str || kstrtoul(str, 0, &usecs))
		return 0;
	// The option is given in microseconds: 50 is stored as 50000 ns.
	threshold_ns = usecs * 1000;
	return 1;
}
__setup("tracing_thresh=", trace_boot_thresh_setup);

int trace_boot_event_setup(char *str)
{
	copy_boot_text(boot_event_list, str, sizeof(boot_event_list));
	buffers_expanded = true;
	tracer_selftests_off = true;
	return 1;
}
__setup("trace_event=", trace_boot_event_setup);

// Default option_hook, which accepts every change, so tracer_option_apply can call the hook
// without a null check.
int tracer_set_flag_stub(struct trace_array *tr, u32 old_flags, u32 bit, int set) { return 0; }

int tracer_option_apply(struct trace_array *tr, struct tracer_option_set *set, struct tracer_option *opt, int clear)
{
	struct tracer *t = set->owner;
	// The hook is asked first, with the old value and the wanted state of the bit. A nonzero
	// result refuses the change and leaves value as it was.
	int ret = t->option_hook(tr, set->value, opt->bit, !clear);
	if (ret)
		return ret;
	if (clear)
		set->value &= ~opt->bit;
	else
		set->value |= opt->bit;
	return 0;
}

int tracer_start_on(struct tracer *t, struct trace_array *tr)
{
	// The reset has to come before init, which may begin recording at once.
	trace_buffer_reset_online(&tr->trace_buf);
	return t->init(tr);
}

void trace_boot_options_apply(void)
{
	char *buf = boot_options_buf;
	for (;;) {
		// Each comma becomes a terminator for one call and is then put back, because the same text
		// is applied at start-up and again when the boot tracer registers. For "a,,b" the calls
		// get a and b, and the empty piece is skipped.
		char *comma = strchr(buf, ',');
		if (comma)
			*comma = '\0';
		if (*buf)
			trace_options_apply(&global_trace_array, buf);
		if (!comma)
			break;
		*comma = ',';
		buf = comma + 1;
	}
}

int trace_register_tracer(struct tracer *t)
{
	int ret;
	if (!t->name) {
		pr_info("Tracer must have a name\n");
		return -1;
	}
	// The same limit sizes boot_tracer_buf, so a name accepted here, 99 characters at most, can
	// also be given in full with ftrace=.
	if (strlen(t->name) >= MAX_TRACER_SIZE) {
		pr_info("Tracer has a name longer than %d\n", MAX_TRACER_SIZE);
		return -1;
	}
	if (security_locked_down(LOCKDOWN_TRACEFS)) {
		pr_warn("Can not register tracer %s due to lockdown\n", t->name);
		return -1;
	}
	mutex_lock(&tracer_lock);
	tracer_registering = true;
	// Names are the key by which trace_array_set_tracer finds a tracer, so a duplicate is refused
	// before any field of t is changed.
	for (struct tracer *o = tracer_list; o; o = o->next) {
		if (!strcmp(o->name, t->name)) {
			pr_info("Tracer %s already registered\n", t->name);
			ret = -1;
			goto out;
		}
	}
	if (!t->option_hook)
		t->option_hook = tracer_set_flag_stub;
	// A tracer without options gets an empty set of its own, whose entries point at the shared
	// empty list. Later code can then rely on options, entries and owner being set.
	if (!t->options) {
		t->options = (struct tracer_option_set *)kzalloc(sizeof(*t->options), GFP_KERNEL);
		if (!t->options) {
			ret = -ENOMEM;
			goto out;
		}
		t->options->entries = empty_tracer_options;
	}
	if (!t->options->entries)
		t->options->entries = empty_tracer_options;
	t->options->owner = t;
	t->next = tracer_list;
	tracer_list = t;
	tracer_options_create(&global_trace_array, t);
	ret = 0;
out:
	tracer_registering = false;
	mutex_unlock(&tracer_lock);
	if (ret)
		return ret;
	// Runs after the unlock because trace_array_set_tracer takes tracer_lock itself, and a mutex
	// cannot be taken twice by the same task.
	if (boot_tracer_name && !strncmp(boot_tracer_name, t->name, MAX_TRACER_SIZE)) {
		pr_info("Starting tracer '%s'\n", t->name);
		trace_array_set_tracer(&global_trace_array, t->name);
		// Cleared so that trace_boot_tracer_check does not report the name as missing.
		boot_tracer_name = nullptr;
		trace_boot_options_apply();
		tracer_selftests_off = true;
	}
	return 0;
}

int trace_array_set_tracer(struct trace_array *tr, const char *name)
{
	int ret = 0;
	struct tracer *t;
	mutex_lock(&tracer_lock);
	// The first selection brings a minimal start-up buffer to its full size. A resize result above
	// 0 is turned into 0, so callers see plain success.
	if (!buffers_expanded) {
		ret = trace_array_resize(tr, default_buffer_bytes, RING_BUFFER_ALL_CPUS);
		if (ret < 0)
			goto out;
		ret = 0;
	}
	for (t = tracer_list; t; t = t->next)
		if (!strcmp(t->name, name))
			break;
	if (!t) {
		ret = -EINVAL;
		goto out;
	}
	// Selecting the tracer that is already active succeeds without resetting or restarting it.
	if (t == tr->active_tracer)
		goto out;
	// This refusal only warns: ret is still 0 and the current tracer stays in place.
	if (system_state < SYSTEM_RUNNING && t->not_at_boot) {
		pr_warn("Tracer '%s' is not allowed on command line, ignored\n", t->name);
		goto out;
	}
	if (tr != &global_trace_array && !t->for_instances) {
		ret = -EINVAL;
		goto out;
	}
	// All refusals come before the teardown below, so a busy or unsuitable request leaves the old
	// tracer running.
	if (tr->active_tracer->readers) {
		ret = -EBUSY;
		goto out;
	}
	tr->active_tracer->users--;
	if (tr->active_tracer->reset)
		tr->active_tracer->reset(tr);
	// nop_tracer fills the gap between the old tracer's reset and the new one's init. If init
	// fails, it stays active and the caller gets the error.
	tr->active_tracer = &nop_tracer;
	if (t->init) {
		ret = tracer_start_on(t, tr);
		if (ret)
			goto out;
	}
	tr->active_tracer = t;
	t->users++;
out:
	mutex_unlock(&tracer_lock);
	return ret;
}

namespace {

int panic_notify(struct notifier_block *nb, unsigned long event, void *data)
{
	if (ftrace_dump_on_oops)
		ftrace_dump(ftrace_dump_on_oops);
	return NOTIFY_OK;
}

int die_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	// Only the oops itself, not the traps that come before one.
	if (val == 1 && ftrace_dump_on_oops)
		ftrace_dump(ftrace_dump_on_oops);
	return NOTIFY_OK;
}

struct notifier_block trace_panic_notifier = { panic_notify, nullptr, 150 };
struct notifier_block trace_die_notifier = { die_notify, nullptr, 200 };
bool notifiers_registered;

} // namespace

int trace_core_alloc(void)
{
	if (security_locked_down(LOCKDOWN_TRACEFS)) {
		pr_warn("Tracing disabled due to lockdown\n");
		return -EPERM;
	}
	// Without a boot option that needs full buffers, only a minimal size is requested;
	// trace_array_set_tracer enlarges it on first use.
	unsigned long size = buffers_expanded ? default_buffer_bytes : 1;
	cpumask_copy(&buffer_cpu_mask, cpu_possible_mask);
	cpumask_setall(&global_trace_array.cpu_filter_mask);
	spin_lock_init(&global_trace_array.stop_lock);

	int ret = cpuhp_setup_state_multi(CPUHP_TRACE_RB_PREPARE, "trace/RB:preapre", trace_rb_cpu_prepare, nullptr);
	// A host test that starts the core a second time finds the state taken.
	bool own_state = ret == 0;
	// -EBUSY is accepted as a state that is already set up. own_state is false then, so the error
	// path does not remove a state this call did not install.
	if (ret < 0 && ret != -EBUSY)
		return ret;
	trigger_scratch_buffer = ring_buffer_alloc(4096, RB_FL_OVERWRITE);
	if (!trigger_scratch_buffer) {
		ret = -ENOMEM;
		goto out_hotplug;
	}
	ret = trace_cmdlines_alloc(128);
	if (ret)
		goto out_scratch;
	ret = trace_array_alloc_buffer(&global_trace_array, size);
	if (ret) {
		pr_err("tracer: failed to allocate ring buffer!\n");
		WARN_ON(1);
		goto out_cmdlines;
	}
	if (global_trace_array.record_off)
		tracing_off();
	if (boot_clock_name && trace_array_set_clock(&global_trace_array, boot_clock_name))
		pr_warn("Trace clock %s not defined, going back to default\n", boot_clock_name);
	raw_spin_lock_init(&global_trace_array.switch_lock);
	// Set before any tracer registers, since registration can lead straight to
	// trace_array_set_tracer, which reads active_tracer without a null check.
	global_trace_array.active_tracer = &nop_tracer;
	// Starts as an identity map: slot 5 holds 5.
	for (int i = 0; i < (int)sizeof(global_trace_array.option_index); i++)
		global_trace_array.option_index[i] = (unsigned char)i;
	trace_register_tracer(&nop_tracer);
	trace_core_ready = true;
	// Guards against a second run adding the same notifier blocks again, which would corrupt the
	// chains.
	if (!notifiers_registered) {
		notifiers_registered = true;
		atomic_notifier_chain_register(&panic_notifier_list, &trace_panic_notifier);
		register_die_notifier(&trace_die_notifier);
	}
	global_trace_array.array_flags |= TRACE_ARRAY_FL_GLOBAL;
	INIT_LIST_HEAD(&global_trace_array.subsystem_list);
	INIT_LIST_HEAD(&global_trace_array.event_file_list);
	INIT_LIST_HEAD(&global_trace_array.err_list);
	list_add(&global_trace_array.link, &trace_array_list);
	trace_boot_options_apply();
	return 0;

// The labels undo in reverse order, each falling through to the ones below, so a failure releases
// just what was set up before it.
out_cmdlines:
	trace_cmdlines_alloc(0);
out_scratch:
	ring_buffer_free(trigger_scratch_buffer);
	trigger_scratch_buffer = nullptr;
out_hotplug:
	if (own_state)
		cpuhp_remove_multi_state(CPUHP_TRACE_RB_PREPARE);
	return ret;
}

void trace_core_events_register(void) { init_events(); }

void early_trace_init(void)
{
	trace_tp_printk_prepare();
	trace_core_alloc();
	trace_core_events_register();
}

void trace_init(void) { trace_event_init(); }

// A name still set this late was not matched by a registered tracer. Clearing it also keeps a
// tracer that registers afterwards from being started by the boot option.
int trace_boot_tracer_check(void)
{
	if (boot_tracer_name) {
		pr_info("ftrace bootup tracer '%s' not registered.\n", boot_tracer_name);
		boot_tracer_name = nullptr;
	}
	return 0;
}
late_initcall(trace_boot_tracer_check);

namespace {

atomic_t dump_in_progress;
// Too big for the stack of whoever is in trouble, and one dump runs at a time.
struct trace_iterator dump_iter;

void dump_print_seq(struct trace_seq *s)
{
	// At most 1000 bytes of an entry are printed: of 1500, the last 500 are lost when the sequence
	// is reset. The second limit keeps the terminator inside the buffer if len reaches its size.
	unsigned int len = s->seq.len;
	if (len > 1000)
		len = 1000;
	if (WARN_ON_ONCE(len >= s->seq.size))
		len = s->seq.size - 1;
	s->buffer[len] = '\0';
	printk(KERN_EMERG "%s", s->buffer);
	trace_seq_init(s);
}

// Zeroes seq and everything declared after it, while the members before seq keep their values
// between entries. The order of members in trace_iterator therefore matters here.
void dump_iter_clear(struct trace_iterator *iter)
{
	memset((char *)iter + offsetof(struct trace_iterator, seq), 0,
	       sizeof(struct trace_iterator) - offsetof(struct trace_iterator, seq));
}

} // namespace

void ftrace_dump(enum ftrace_dump_mode oops_dump_mode)
{
	// Only the caller that raises the count from 0 to 1 goes on. A nested or parallel call takes
	// its increment back and returns, because dump_iter is shared.
	if (atomic_inc_return(&dump_in_progress) != 1) {
		atomic_dec(&dump_in_progress);
		return;
	}
	struct trace_array *tr = &global_trace_array;
	// Recording is not switched on again at the end, so the buffer stays stopped after a dump.
	tracing_off();
	unsigned long flags;
	local_irq_save(flags);
	printk_nmi_direct_enter();

	struct trace_iterator *iter = &dump_iter;
	// dump_iter is static and still holds what an earlier dump left in it.
	memset(iter, 0, sizeof(*iter));
	iter->tr = tr;
	iter->trace = tr->active_tracer;
	iter->cpu_file = RING_BUFFER_ALL_CPUS;
	iter->trace_buffer = &tr->trace_buf;
	if (iter->trace && iter->trace->open)
		iter->trace->open(iter);
	if (tr->trace_buf.ring && ring_buffer_overruns(tr->trace_buf.ring))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	if (trace_array_clock_in_ns(tr))
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
	cpumask_setall(&iter->started);

	unsigned int cpu;
	if (tr->trace_buf.cpu_state)
		for_each_cpu(cpu, &buffer_cpu_mask)
			atomic_inc(&tr->trace_buf.cpu_state[cpu].disabled);
	// Only this one bit is remembered, so the OR at the end restores it if it was set and leaves
	// the other options alone.
	u32 old_userobj = tr->option_bits & TRACE_ITER_SYM_USEROBJ;
	tr->option_bits &= ~TRACE_ITER_SYM_USEROBJ;

	switch (oops_dump_mode) {
	case DUMP_ALL:
		iter->cpu_file = RING_BUFFER_ALL_CPUS;
		break;
	case DUMP_ORIG:
		// Interrupts are off, so the task cannot move and this stays the CPU that asked for the
		// dump.
		iter->cpu_file = (int)raw_smp_processor_id();
		break;
	case DUMP_NONE:
		goto out;
	default:
		printk(KERN_EMERG "Bad dumping mode, switching to all CPUs dump\n");
		iter->cpu_file = RING_BUFFER_ALL_CPUS;
	}
	if (!tr->trace_buf.ring)
		goto out;
	{
		printk(KERN_EMERG "Dumping ftrace buffer:\n");
		bool printed = false;
		while (!trace_iter_empty(iter)) {
			if (!printed)
				printk(KERN_EMERG "---------------------------------\n");
			printed = true;
			dump_iter_clear(iter);
			trace_seq_init(&iter->seq);
			iter->iter_flags |= TRACE_FILE_LAT_FMT;
			iter->pos = -1;
			// Consuming each printed entry is what moves the loop towards an empty buffer. A
			// result of TRACE_TYPE_NO_CONSUME means the entry is not consumed here.
			if (trace_next_entry_advance(iter)) {
				if (trace_print_line(iter) != TRACE_TYPE_NO_CONSUME)
					trace_iter_consume(iter);
			}
			dump_print_seq(&iter->seq);
		}
		if (!printed)
			printk(KERN_EMERG "   (ftrace buffer empty)\n");
		else
			printk(KERN_EMERG "---------------------------------\n");
	}
// The early exits come here too, after the per-CPU counters were raised and the option bit
// cleared, so every path past the entry check undoes the same steps.
out:
	tr->option_bits |= old_userobj;
	if (tr->trace_buf.cpu_state)
		for_each_cpu(cpu, &buffer_cpu_mask)
			atomic_dec(&tr->trace_buf.cpu_state[cpu].disabled);
	atomic_dec(&dump_in_progress);
	printk_nmi_direct_exit();
	local_irq_restore(flags);
}
