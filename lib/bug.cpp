// Reporting BUG and WARN sites found through the bug table, and printing where we are.
#include <ombri/bug.h>
#include <ombri/irqflags.h>
#include <ombri/module.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/version.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>

// Looks up the table entry for a trapping address, prints the report its flags ask for and tells
// the trap caller whether it was a warning, a bug or no known site. Built-in entries are searched
// before those of modules. Stack dumps are a separate path, kept from mixing across CPUs by one
// owner word that is taken and released with interrupts off.
extern "C" struct bug_entry __start___bug_table[] __weak;
extern "C" struct bug_entry __stop___bug_table[] __weak;

// The CPU now printing a dump, or -1 when none is.
int dump_stack_owner_cpu = -1;

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		if (bug_addr(bug) == bugaddr)
			return bug;
	return module_find_bug(bugaddr);
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	struct bug_entry *bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;

	bool warning = bug->flags & BUGFLAG_WARNING;
	bool once = bug->flags & BUGFLAG_ONCE;
	bool done = bug->flags & BUGFLAG_DONE;
	if (warning && once) {
		// A once-only site that has already fired still answers as a warning, but prints nothing.
		// The flag is set before printing, so meeting the same site again while printing ends
		// here.
		if (done)
			return BUG_TRAP_TYPE_WARN;
		// Two CPUs meeting the same site at once may both print it; that is acceptable.
		bug->flags |= BUGFLAG_DONE;
	}

	if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
		printk(KERN_DEFAULT "------------[ cut here ]------------\n");

	if (warning) {
		__warn(nullptr, 0, (void *)bugaddr, BUG_GET_TAINT(bug), regs, nullptr, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)bugaddr);
	return BUG_TRAP_TYPE_BUG;
}

void generic_bug_clear_once(void)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		bug->flags &= (u16)~BUGFLAG_DONE;
	module_bug_clear_once();
}

void dump_stack_print_info(const char *log_lvl)
{
	// Only the first word is printed: the scan stops at the first blank, giving version_len 2 and
	// "#1".
	static const char version[] = "#1 SMP PREEMPT";
	int version_len = 0;
	while (version[version_len] && version[version_len] != ' ')
		version_len++;
	struct task_struct *tsk = current;
	printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s\n", log_lvl, raw_smp_processor_id(),
	       tsk ? tsk->pid : 0, tsk ? tsk->comm : "", "", print_tainted(), OMBRI_RELEASE, version_len, version);
}

void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
}

void dump_stack(void)
{
	unsigned long flags;
	bool was_free;

	for (;;) {
		// Interrupts go off before the owner word is tried, so the owner cannot be moved to
		// another CPU while it holds it. A waiting CPU turns them back on before it spins.
		local_irq_save(flags);
		int cpu = (int)raw_smp_processor_id();
		int old = -1;
		was_free = __atomic_compare_exchange_n(&dump_stack_owner_cpu, &old, cpu, false, __ATOMIC_ACQUIRE,
						       __ATOMIC_RELAXED);
		// A dump interrupted on this CPU by another one prints at once instead of
		// waiting for itself.
		if (was_free || old == cpu)
			break;
		local_irq_restore(flags);
		while (__atomic_load_n(&dump_stack_owner_cpu, __ATOMIC_RELAXED) != -1)
			cpu_relax();
	}
	dump_stack_print_info(KERN_DEFAULT);
	dump_backtrace(nullptr, nullptr);
	// A nested dump did not take the word and must leave it to the outer one, or another CPU could
	// start printing in the middle.
	if (was_free)
		__atomic_store_n(&dump_stack_owner_cpu, -1, __ATOMIC_RELEASE);
	local_irq_restore(flags);
}
