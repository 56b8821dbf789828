// The check of per-CPU use from code that could move: a task that reads its CPU's number or
// its CPU's copy of a per-CPU variable while it is preemptible can be moved to another CPU
// between finding the copy and using it, and then works on the old CPU's copy beside that
// CPU's own user. Only the test image turns the check on; every use then costs a call.
#include <ombri/cpumask.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/string.h>

bool percpu_use_checked;

namespace {

// Functions whose per-CPU use from preemptible code is harmless by intent: the answer is a
// hint, or any CPU's answer is right for the caller.
constexpr const char *const percpu_intended_sites[] = {
	// A new timer names a first base (or CPU); starting it locks and may change it.
	"hrtimer_init",
	"init_timer_key",
	// A new mount's first reference, in a slot of its per-CPU count that nobody else sees
	// yet: only the sum over the CPUs is ever read.
	"mount_alloc",
	// "Is the CPU we print (or trace) from online?": a task that can be preempted runs on an
	// online CPU, whichever it is; the question matters only where a CPU comes or goes,
	// with interrupts off.
	"console_unlock",
	"call_console_drivers",
	"trace_emulated",
	// Every CPU's ASID width was checked against the boot CPU's as it came up.
	"asid_allocator_init",
	// The event stream is set up the same on every online CPU (on, or off by option).
	"arch_timer_evtstrm_available",
	// Placement hints: a stale CPU costs a needless or a missed move, which the move itself
	// (run on the task's CPU by its stopper) and the next balance make good.
	"sched_exec",
	// The CPU only skews the rounding, so that CPUs do not all wake at once.
	"round_jiffies_relative",
	// A reader that waited for the writer counts itself in some CPU's slot with an atomic
	// add: only the sum over the CPUs means anything, and its drop may come from another.
	"__percpu_down_read",
	// A report of free memory shows one CPU's list length, a snapshot like every other
	// figure in it.
	"show_free_areas",
};

// A site is reported once; the table only keeps the flood of one fault out of the log.
unsigned long reported_sites[64];
unsigned int reported_count;

// The symbol table's name, or the name's own part of a C++ one (an anonymous namespace's
// "_ZN12_GLOBAL__N_18functionEv" holds "8function").
bool names_site(const char *symbol, const char *site)
{
	if (!strcmp(symbol, site))
		return true;
	char part[KSYM_NAME_LEN];
	size_t len = strlen(site);
	if (len + 4 >= sizeof(part))
		return false;
	snprintf(part, sizeof(part), "%zu%s", len, site);
	const char *at = strstr(symbol, part);
	if (!at || at == symbol)
		return false;
	// The length is the whole number before the name: not the end of a longer one, but for
	// the anonymous namespace's own name, which ends in a digit.
	constexpr size_t anon_len = sizeof("_GLOBAL__N_1") - 1;
	if (at[-1] < '0' || at[-1] > '9')
		return true;
	return (size_t)(at - symbol) >= anon_len && !strncmp(at - anon_len, "_GLOBAL__N_1", anon_len);
}

bool intended(unsigned long site)
{
	char name[KSYM_NAME_LEN];
	if (lookup_symbol_name(site, name))
		return false;
	for (const char *s : percpu_intended_sites)
		if (s && names_site(name, s))
			return true;
	return false;
}

bool first_report(unsigned long site)
{
	unsigned int n = __atomic_load_n(&reported_count, __ATOMIC_ACQUIRE);
	for (unsigned int i = 0; i < n && i < ARRAY_SIZE(reported_sites); i++)
		if (__atomic_load_n(&reported_sites[i], __ATOMIC_RELAXED) == site)
			return false;
	unsigned int slot = __atomic_fetch_add(&reported_count, 1, __ATOMIC_RELAXED);
	if (slot < ARRAY_SIZE(reported_sites))
		__atomic_store_n(&reported_sites[slot], site, __ATOMIC_RELAXED);
	return true;
}

} // namespace

noinline void percpu_use_check(void)
{
	unsigned long site = (unsigned long)__builtin_return_address(0);
	// Before the other CPUs start (or with all but one down) there is nowhere to move to.
	if (!preemptible() || system_state < SYSTEM_SCHEDULING || num_online_cpus() <= 1)
		return;
	struct task_struct *p = current;
	// Bound to one CPU (per-CPU threads, idle tasks): it cannot move either.
	if (p->nr_cpus_allowed == 1)
		return;
	// From here on this function's own per-CPU uses are not preemptible.
	preempt_disable();
	if (!intended(site) && first_report(site)) {
		pr_err("BUG: per-CPU data used from preemptible code: %s/%d, caller %pS\n", p->comm, p->pid,
		       (void *)site);
		dump_stack();
	}
	preempt_enable();
}
