// The last line of failure handling: panic, the oops bracket, warnings and the taint mask.
#include <ombri/atomic.h>
#include <ombri/barrier.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/string.h>
#include <ombri/console.h>
#include <ombri/kernel.h>
#include <ombri/kmsg_dump.h>
#include <ombri/irqflags.h>
#include <ombri/notifier.h>
#include <ombri/module.h>
#include <ombri/panic.h>
#include <ombri/smp_ipi.h>
#include <ombri/printk.h>
#include <ombri/trace.h>
#include <ombri/reboot.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>

const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{'P', 'G', true},  {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false}, {'M', ' ', false},
	{'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false}, {'A', ' ', false}, {'W', ' ', false},
	{'C', ' ', true},  {'I', ' ', false}, {'O', ' ', true},  {'E', ' ', true},  {'L', ' ', false},
	{'K', ' ', true},  {'X', ' ', true},  {'T', ' ', true},
};

int panic_timeout = -1;
unsigned long panic_print;
int pause_on_oops;
int panic_on_warn;
bool crash_kexec_post_notifiers;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
int panic_on_oops = 1;
unsigned int warn_limit;
atomic_t warn_count = ATOMIC_INIT(0);
int panic_cpu = PANIC_CPU_INVALID;
int panic_reboot_mode = -1;
int oops_in_progress;

namespace {

unsigned long tainted_mask;
u64 oops_id;
DEFINE_SPINLOCK(pause_on_oops_lock);
bool pause_on_oops_flag;
int pause_on_oops_countdown;

long no_blink(int) { return 0; }

// The boot parameters and settings only count time; the delays stay busy loops because a
// panicking CPU cannot sleep.
void busy_mdelay(unsigned long ms)
{
	for (unsigned long i = 0; i < ms * 100000; i++)
		cpu_relax();
}

void do_oops_enter_exit()
{
	unsigned long flags;
	static int spin_counter;

	if (!pause_on_oops)
		return;
	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (!pause_on_oops_flag) {
		// The first CPU in goes on printing.
		pause_on_oops_flag = true;
	} else if (!spin_counter) {
		// The second one counts the pause down for everybody.
		spin_counter = pause_on_oops;
		do {
			spin_unlock(&pause_on_oops_lock);
			busy_mdelay(1000);
			spin_lock(&pause_on_oops_lock);
		} while (--spin_counter);
		pause_on_oops_flag = false;
	} else {
		while (spin_counter) {
			spin_unlock(&pause_on_oops_lock);
			busy_mdelay(1);
			spin_lock(&pause_on_oops_lock);
		}
	}
	pause_on_oops_countdown = spin_counter;
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

__noreturn void panic_stop_self()
{
	for (;;)
		cpu_relax();
}

char panic_buf[1024];

// Consoles print everything from here on, whatever level they were set to.
void console_verbose_now()
{
	if (console_loglevel)
		console_loglevel = 15;
}

} // namespace

long (*panic_blink)(int state);

void add_taint(unsigned int flag, int lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");
	__atomic_full(__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST));
}

bool test_taint(unsigned int flag)
{
	return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1;
}

unsigned long get_taint(void)
{
	return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);
}

const char *print_tainted(void)
{
	static char buf[TAINT_FLAGS_COUNT + sizeof("Tainted: ")];
	static_assert(sizeof(buf) <= 28, "the taint text fits its buffer");
	unsigned long mask = get_taint();
	if (!mask)
		return "Not tainted";
	char *s = buf;
	for (const char *p = "Tainted: "; *p; p++)
		*s++ = *p;
	for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
		*s++ = (mask >> i) & 1 ? taint_flags[i].c_true : taint_flags[i].c_false;
	*s = 0;
	return buf;
}

bool oops_may_print(void)
{
	return !pause_on_oops_flag;
}

void oops_enter(void)
{
	debug_locks_off();
	do_oops_enter_exit();
}

void print_oops_end_marker(void)
{
	// Random at first use would be better; no entropy source exists at that point yet.
	if (!oops_id)
		oops_id = 0x2f5a6c3d1e0b7a49ULL ^ (u64)get_taint();
	else
		oops_id++;
	pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	kmsg_dump(KMSG_DUMP_OOPS);
}

void check_panic_on_warn(const char *origin)
{
	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);
	unsigned int count = (unsigned int)atomic_inc_return(&warn_count);
	if (warn_limit && count >= warn_limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, warn_limit);
}

void __warn(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
	    const char *fmt, va_list *args)
{
	struct task_struct *tsk = current;
	int pid = tsk ? tsk->pid : 0;
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(), pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), pid, caller);
	if (fmt)
		vprintk(fmt, *args);
	print_modules();
	check_panic_on_warn("kernel");
	if (regs)
		show_regs(regs);
	else
		dump_stack();
	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
	// "traceoff_on_warning": the trace leading up to the first warning is kept.
	disable_trace_on_warning();
}

void __warn_printk(const char *fmt, ...)
{
	va_list args;
	pr_warn("------------[ cut here ]------------\n");
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void panic(const char *fmt, ...)
{
	va_list args;

	// A warning on the way down must not start a second panic.
	if (panic_on_warn)
		panic_on_warn = 0;

	local_irq_disable();
	if (current)
		current->thread_info.preempt.count++;
	int this_cpu = (int)raw_smp_processor_id();
	int old = PANIC_CPU_INVALID;
	if (!__atomic_full(__atomic_compare_exchange_n(&panic_cpu, &old, this_cpu, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) &&
	    old != this_cpu)
		panic_stop_self();

	console_verbose_now();
	bust_spinlocks(1);
	va_start(args, fmt);
	size_t len = (size_t)vscnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	va_end(args);
	if (len && panic_buf[len - 1] == '\n')
		panic_buf[len - 1] = 0;
	pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);

	// The other CPUs stop where they are: nothing of theirs runs on while this one reports.
	smp_send_stop();
	printk_safe_flush_on_panic();
	atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
	// What the notifiers printed from where the log lock could not be taken.
	printk_safe_flush_on_panic();
	kmsg_dump(KMSG_DUMP_PANIC);
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);

	bust_spinlocks(0);
	debug_locks_off();
	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		long elapsed = 0, next_blink = 0;
		int state = 0;
		for (long i = 0; i < panic_timeout * 1000L; i += 100) {
			if (i >= next_blink) {
				state ^= 1;
				elapsed += panic_blink(state);
				next_blink = i + 200 + elapsed;
			}
			busy_mdelay(100);
		}
	}
	if (panic_timeout != 0) {
		kmsg_dump(KMSG_DUMP_EMERG);
		machine_restart(nullptr);
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
	suppress_printk = 1;
	local_irq_enable();
	for (int state = 0;; state ^= 1) {
		panic_blink(state);
		busy_mdelay(100);
	}
}

void nmi_panic(struct pt_regs *regs, const char *msg)
{
	int this_cpu = (int)raw_smp_processor_id();
	int old = PANIC_CPU_INVALID;
	if (__atomic_full(__atomic_compare_exchange_n(&panic_cpu, &old, this_cpu, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)))
		panic("%s", msg);
	else if (old != this_cpu)
		panic_stop_self();
}

// "oops=panic": an oops panics (the build's default already); other values are ignored.
int oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);
