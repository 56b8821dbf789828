// Cross-CPU function calls: each CPU has a lock-free queue of call records; a caller pushes
// a record onto the target's queue and interrupts the target only when the queue was empty,
// so a burst of calls costs one IPI. Also the boot's bring-up of the secondary CPUs.
#include <ombri/smp.h>
#include <ombri/suspend.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/hardirq.h>
#include <ombri/init.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/llist.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smpboot.h>
#include <ombri/stop_machine.h>
#include <ombri/workqueue.h>
#include <asm/processor.h>

namespace {

// Functions run on other CPUs through call records whose lock bit shows that they are in use. A
// sender locks a record, fills it and pushes it on the target's call_single_queue; the target's
// interrupt enters flush_smp_call_function_queue, which runs the function and unlocks the record.
// Waiting callers spin on that bit. The on_each_cpu functions add a local run with interrupts off,
// while smp_call_on_cpu goes through a workqueue instead. At boot, the early parameters limit
// which CPUs smp_init brings up.
struct call_function_data {
	// An array indexed by target CPU, so one sender can have a call under way to several CPUs at
	// once.
	call_single_data_t *csd;
	struct cpumask cpumask;
	// The targets whose queue was empty at the push, and so the ones that need an interrupt.
	struct cpumask cpumask_ipi;
};

DEFINE_PER_CPU(struct call_function_data, cfd_data);
DEFINE_PER_CPU(struct llist_head, call_single_queue);
// The sending CPU's single record for calls that don't wait.
DEFINE_PER_CPU(call_single_data_t, csd_data);
bool offline_warned;

// The acquire load pairs with the release store in csd_unlock, so a waiter that sees the bit clear
// also sees what the function wrote.
void csd_lock_wait(call_single_data_t *csd)
{
	while (__atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
		cpu_relax();
}

// Spins while an earlier call still holds the record, so even a call made without wait may be
// delayed here.
void csd_lock(call_single_data_t *csd)
{
	csd_lock_wait(csd);
	csd->flags |= CSD_FLAG_LOCK;
	// The record is ours before anything is written into it.
	smp_wmb();
}

// Storing zero clears the synchronous flag along with the lock, so the next user doesn't inherit
// it.
void csd_unlock(call_single_data_t *csd)
{
	WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
	__atomic_store_n(&csd->flags, 0U, __ATOMIC_RELEASE);
}

// The record must arrive locked. The local and error paths unlock it here, and a queued one is
// unlocked by the target, so a caller may follow with csd_lock_wait in all cases.
int generic_exec_single(int cpu, call_single_data_t *csd, smp_call_func_t func, void *info)
{
	if (cpu == (int)smp_processor_id()) {
		unsigned long flags;
		// The caller may reuse the record as soon as we run.
		csd_unlock(csd);
		// Interrupts go off to give the function the same conditions as on a remote CPU, where it
		// runs from the interrupt.
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}
	if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online((unsigned int)cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	csd->func = func;
	csd->info = info;
	// A queue that was not empty has an interrupt on its way that will see this record.
	if (llist_add(&csd->llist, per_cpu_ptr(&call_single_queue, cpu)))
		arch_send_call_function_single_ipi(cpu);
	return 0;
}

void flush_smp_call_function_queue(bool warn_cpu_offline)
{
	struct llist_head *head = this_cpu_ptr(&call_single_queue);
	// Takes the whole list in one step. A record pushed afterwards finds the queue empty and
	// raises its own interrupt.
	struct llist_node *entry = llist_del_all(head);
	// Pushes go to the head, so calls queued as A, B, C come off as C, B, A; reversing restores
	// the order they were made in.
	entry = llist_reverse_order(entry);

	if (unlikely(warn_cpu_offline && !cpu_online(smp_processor_id()) && !offline_warned && entry)) {
		offline_warned = true;
		WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
		for (struct llist_node *n = entry; n; n = n->next)
			pr_warn("smp: IPI callback %pS sent to offline CPU\n",
				(void *)container_of(n, call_single_data_t, llist)->func);
	}
	while (entry) {
		call_single_data_t *csd = container_of(entry, call_single_data_t, llist);
		// Nothing of an asynchronous record is touched after its unlock: its owner may
		// reuse it at once.
		entry = entry->next;
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		// A synchronous record is unlocked last, because the unlock ends the sender's wait, and
		// the record may sit on the sender's stack.
		if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
			func(info);
			csd_unlock(csd);
		} else {
			csd_unlock(csd);
			func(info);
		}
	}
	// The same interrupt serves the interrupt-context work items.
	irq_work_run();
}

// Waiting for another CPU with interrupts off deadlocks when that CPU waits for us.
void check_wait_context(bool after_boot)
{
	unsigned int cpu = smp_processor_id();
	WARN_ON_ONCE(cpu_online(cpu) && irqs_disabled() && !oops_in_progress && after_boot);
	WARN_ON_ONCE(!in_task());
}

} // namespace

void call_function_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		init_llist_head(per_cpu_ptr(&call_single_queue, cpu));
	smpcfd_prepare_cpu(smp_processor_id());
}

int smpcfd_prepare_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = per_cpu_ptr(&cfd_data, cpu);
	cpumask_clear(&cfd->cpumask);
	cpumask_clear(&cfd->cpumask_ipi);
	// An array left from an earlier preparation is kept, so preparing a CPU twice doesn't leak it.
	if (cfd->csd)
		return 0;
	// Must be in place before this CPU sends to more than one target, as smp_call_function_many
	// indexes it without a check.
	cfd->csd = static_cast<call_single_data_t *>(kcalloc(NR_CPUS, sizeof(call_single_data_t), GFP_KERNEL));
	return cfd->csd ? 0 : -ENOMEM;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = per_cpu_ptr(&cfd_data, cpu);
	kfree(cfd->csd);
	cfd->csd = nullptr;
	return 0;
}

int smpcfd_dying_cpu(unsigned int)
{
	// Calls may still be queued for this CPU as it goes: run them without the warning.
	flush_smp_call_function_queue(false);
	return 0;
}

void generic_smp_call_function_single_interrupt(void) { flush_smp_call_function_queue(true); }

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	// A waiting call can use its own stack, since it doesn't return until the record is unlocked.
	// The record starts out locked, so it needs no csd_lock.
	call_single_data_t csd_stack = { { nullptr }, nullptr, nullptr, CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS };
	call_single_data_t *csd = &csd_stack;
	preempt_disable();
	check_wait_context(true);
	if (!wait) {
		// Without a wait the record must outlive this function, so the per-CPU one is used;
		// disabled preemption keeps the task on the CPU that owns it.
		csd = this_cpu_ptr(&csd_data);
		csd_lock(csd);
	}
	int err = generic_exec_single(cpu, csd, func, info);
	if (wait)
		csd_lock_wait(csd);
	preempt_enable();
	return err;
}

// The caller owns the record, sets func and info beforehand and must keep it alive until it is
// unlocked. If it is still in use, this warns and waits.
int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	preempt_disable();
	if (WARN_ON_ONCE(csd->flags & CSD_FLAG_LOCK))
		csd_lock_wait(csd);
	csd->flags = CSD_FLAG_LOCK;
	smp_wmb();
	int err = generic_exec_single(cpu, csd, csd->func, csd->info);
	preempt_enable();
	return err;
}

// Prefers the current CPU when the mask has it. If no CPU of the mask is online, the search yields
// nr_cpu_ids and the call returns -ENXIO.
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	unsigned int cpu = get_cpu();
	if (!cpumask_test_cpu(cpu, mask)) {
		// One memory node: any online CPU of the mask is as near as another.
		cpu = cpumask_next_and(-1, mask, cpu_online_mask);
	}
	int ret = smp_call_function_single((int)cpu, func, info, wait);
	put_cpu();
	return ret;
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	unsigned int this_cpu = smp_processor_id();
	check_wait_context(system_state >= SYSTEM_RUNNING);

	// Looks for up to two online targets other than this CPU. With mask {0, 2} on CPU 0, cpu moves
	// from 0 to 2 and next finds nothing, so the cheaper single call is used. The caller must have
	// preemption off, since this_cpu and the per-CPU data depend on it.
	unsigned int cpu = cpumask_first(mask);
	if (cpu == this_cpu || (cpu < nr_cpu_ids && !cpu_online(cpu)))
		cpu = cpumask_next_and((int)cpu, mask, cpu_online_mask);
	if (cpu == this_cpu)
		cpu = cpumask_next_and((int)cpu, mask, cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		return;
	unsigned int next = cpumask_next_and((int)cpu, mask, cpu_online_mask);
	if (next == this_cpu)
		next = cpumask_next_and((int)next, mask, cpu_online_mask);
	if (next >= nr_cpu_ids) {
		smp_call_function_single((int)cpu, func, info, wait);
		return;
	}

	struct call_function_data *cfd = this_cpu_ptr(&cfd_data);
	cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
	__clear_bit(this_cpu, cpumask_bits(&cfd->cpumask));
	if (cpumask_empty(&cfd->cpumask))
		return;
	cpumask_clear(&cfd->cpumask_ipi);
	int c;
	for_each_cpu(c, &cfd->cpumask) {
		call_single_data_t *csd = &cfd->csd[c];
		// The slot for this target may still be held by an earlier call that didn't wait.
		csd_lock(csd);
		if (wait)
			csd->flags |= CSD_FLAG_SYNCHRONOUS;
		csd->func = func;
		csd->info = info;
		if (llist_add(&csd->llist, per_cpu_ptr(&call_single_queue, c)))
			__set_bit((unsigned int)c, cpumask_bits(&cfd->cpumask_ipi));
	}
	arch_send_call_function_ipi_mask(&cfd->cpumask_ipi);
	// Waiting starts only after all targets have been queued and interrupted, so they run in
	// parallel.
	if (wait) {
		for_each_cpu(c, &cfd->cpumask)
			csd_lock_wait(&cfd->csd[c]);
	}
}

void smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	preempt_enable();
}

// The local run comes last; with wait set, the other CPUs have finished before it starts.
void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	unsigned long flags;
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	preempt_enable();
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	unsigned int cpu = get_cpu();
	smp_call_function_many(mask, func, info, wait);
	if (cpumask_test_cpu(cpu, mask)) {
		unsigned long flags;
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}
	put_cpu();
}

// cond_func runs on the calling CPU, once for each CPU of the mask and with preemption off; func
// then goes only to the CPUs it accepted.
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait, gfp_t gfp,
			   const struct cpumask *mask)
{
	(void)gfp;
	// On the stack: the mask is a word here, and no allocation can fail.
	struct cpumask cpus;
	cpumask_clear(&cpus);
	preempt_disable();
	int cpu;
	for_each_cpu(cpu, mask)
		if (cond_func(cpu, info))
			__set_bit((unsigned int)cpu, cpumask_bits(&cpus));
	on_each_cpu_mask(&cpus, func, info, wait);
	preempt_enable();
}

void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait, gfp_t gfp)
{
	on_each_cpu_cond_mask(cond_func, func, info, wait, gfp, cpu_online_mask);
}

namespace {
void do_nothing(void *) {}
} // namespace

void kick_all_cpus_sync(void)
{
	// Orders the caller's earlier writes before the calls. The wait for an empty function then
	// shows that each other online CPU has taken the interrupt.
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
	preempt_disable();
	int cpu;
	for_each_online_cpu(cpu) {
		if ((unsigned int)cpu == smp_processor_id())
			continue;
		// Suspend-to-idle needs every CPU back in its idle loop, isolated ones too.
		if (cpu_isolated((unsigned int)cpu) && !s2idle_entering())
			continue;
		wake_up_if_idle(cpu);
	}
	preempt_enable();
}

namespace {
struct smp_call_on_cpu_struct {
	struct work_struct work;
	struct completion done;
	int (*func)(void *);
	void *data;
	int ret;
	int cpu;
};

void smp_call_on_cpu_callback(struct work_struct *work)
{
	struct smp_call_on_cpu_struct *sscs = container_of(work, struct smp_call_on_cpu_struct, work);
	sscs->ret = sscs->func(sscs->data);
	complete(&sscs->done);
}
} // namespace

// The request lives on this stack, so the wait must last until the callback completes it. The
// caller must be able to sleep.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
	if (cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -ENXIO;
	struct smp_call_on_cpu_struct sscs = {};
	INIT_WORK(&sscs.work, smp_call_on_cpu_callback);
	init_completion(&sscs.done);
	sscs.func = func;
	sscs.data = par;
	sscs.cpu = phys ? (int)cpu : -1;
	queue_work_on((int)cpu, system_wq, &sscs.work);
	wait_for_completion(&sscs.done);
	return sscs.ret;
}

// ---- Boot bring-up ----

unsigned int setup_max_cpus = NR_CPUS;
namespace {
struct cpumask boot_cpus;
// Tells an absent parameter, which allows all CPUs, from a list that was given.
bool boot_cpus_given;

int nosmp(char *)
{
	setup_max_cpus = 0;
	return 0;
}
early_param("nosmp", nosmp);

// A count in decimal; a missing or malformed one is refused.
int parse_cpu_count(const char *str, unsigned long *n)
{
	if (!str || *str < '0' || *str > '9')
		return -EINVAL;
	*n = 0;
	// The bound prevents overflow yet keeps the result above NR_CPUS. If NR_CPUS were 8, "1000"
	// would stop at 100, which is past 80. Parsing ends at the first character that isn't a digit.
	while (*str >= '0' && *str <= '9' && *n < NR_CPUS * 10UL)
		*n = *n * 10 + (unsigned long)(*str++ - '0');
	return 0;
}

int nrcpus(char *str)
{
	unsigned long n;
	if (parse_cpu_count(str, &n))
		return -EINVAL;
	// Can only lower the limit; zero or a larger number is ignored.
	if (n > 0 && n < nr_cpu_ids)
		nr_cpu_ids = (unsigned int)n;
	return 0;
}
early_param("nr_cpus", nrcpus);

int maxcpus(char *str)
{
	unsigned long n;
	if (parse_cpu_count(str, &n))
		return -EINVAL;
	setup_max_cpus = n > NR_CPUS ? NR_CPUS : (unsigned int)n;
	return 0;
}
early_param("maxcpus", maxcpus);

int boot_cpus_setup(char *str)
{
	struct cpumask parsed;
	cpumask_clear(&parsed);
	if (!str || bitmap_parselist(str, cpumask_bits(&parsed), NR_CPUS) < 0) {
		pr_warn("smp: SMP: Incorrect boot_cpus cpumask\n");
		return -EINVAL;
	}
	// Stored only after the whole list has parsed, so a bad one leaves no partial mask.
	boot_cpus = parsed;
	boot_cpus_given = true;
	return 0;
}
early_param("boot_cpus", boot_cpus_setup);
} // namespace

void setup_nr_cpu_ids(void)
{
	unsigned int highest = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		highest = (unsigned int)cpu;
	nr_cpu_ids = highest + 1;
}

void smp_init(void)
{
	// The idle and hotplug threads are set up before the first cpu_up.
	idle_threads_init();
	cpuhp_threads_init();
	pr_info("smp: Bringing up secondary CPUs ...\n");
	int cpu;
	for_each_present_cpu(cpu) {
		// The count includes the boot CPU: a maximum of 2 adds one secondary, and 0 or 1 adds
		// none. It is read again each time round, so a CPU that fails to come up doesn't use up a
		// place.
		if (num_online_cpus() >= setup_max_cpus)
			break;
		if (cpu_online((unsigned int)cpu))
			continue;
		if (boot_cpus_given && !cpumask_test_cpu((unsigned int)cpu, &boot_cpus))
			continue;
		cpu_up((unsigned int)cpu);
	}
	unsigned int nodes = 1, cpus = num_online_cpus();
	pr_info("smp: Brought up %d node%s, %d CPU%s\n", nodes, nodes > 1 ? "s" : "", cpus, cpus > 1 ? "s" : "");
	smp_cpus_done(setup_max_cpus);
}
