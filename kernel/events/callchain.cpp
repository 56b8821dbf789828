// Sampled call chains: per-CPU scratch entries, one for each context that can nest (task,
// softirq, hard interrupt, NMI), shared by every event that samples chains and sized by
// the two depth limits, which can change only while no such event exists.
#include "internal.h"

#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/mutex.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sysctl.h>
#include <ombri/uaccess.h>
#include <asm/ptrace.h>

// Walks the kernel and user stacks at a sample into memory allocated beforehand, since a sample
// may be taken where nothing can be allocated. The first event that asks for chains allocates a
// block for each CPU under callchain_mutex, and the last one to leave hands the blocks to RCU. A
// walk claims its context's level on this CPU, fills the matching entry under the RCU read lock
// and gives the level back. The entry returned is scratch memory: the next walk in the same
// context on that CPU overwrites it.
int sysctl_perf_event_max_stack = PERF_MAX_STACK_DEPTH;
int sysctl_perf_event_max_contexts_per_stack = PERF_MAX_CONTEXTS_PER_STACK;

namespace {

constexpr int PERF_NR_CONTEXTS = 4;

struct callchain_cpus_entries {
	struct rcu_head rcu_head;
	struct perf_callchain_entry *cpu_entries[NR_CPUS];
};

int callchain_recursion[NR_CPUS][PERF_NR_CONTEXTS];
atomic_t nr_callchain_events;
DEFINE_MUTEX(callchain_mutex);
struct callchain_cpus_entries *callchain_cpus_entries;

// With limits of 100 frames and 8 contexts an entry is its header plus 108 slots of 8 bytes. The
// result follows the two limits, so allocation and lookup agree only while neither changes.
size_t perf_callchain_entry_size()
{
	return sizeof(struct perf_callchain_entry) +
	       sizeof(u64) * (size_t)(sysctl_perf_event_max_stack + sysctl_perf_event_max_contexts_per_stack);
}

void release_callchain_buffers_rcu(struct rcu_head *head)
{
	struct callchain_cpus_entries *entries = container_of(head, struct callchain_cpus_entries, rcu_head);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		kfree(entries->cpu_entries[cpu]);
	kfree(entries);
}

void release_callchain_buffers()
{
	struct callchain_cpus_entries *entries = callchain_cpus_entries;
	// Walks that start now find null, while those that already fetched the old pointer may go on
	// using the blocks until the grace period ends.
	RCU_INIT_POINTER(callchain_cpus_entries, nullptr);
	call_rcu(&entries->rcu_head, release_callchain_buffers_rcu);
}

int alloc_callchain_buffers()
{
	struct callchain_cpus_entries *entries =
		static_cast<struct callchain_cpus_entries *>(kzalloc(sizeof(*entries), GFP_KERNEL));
	if (!entries)
		return -ENOMEM;
	// The four contexts' entries lie side by side in one block; get_perf_callchain finds its own
	// at rctx times the entry size.
	size_t size = perf_callchain_entry_size() * PERF_NR_CONTEXTS;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		entries->cpu_entries[cpu] = static_cast<struct perf_callchain_entry *>(kmalloc(size, GFP_KERNEL));
		if (!entries->cpu_entries[cpu]) {
			for (unsigned int i = 0; i < cpu; i++)
				kfree(entries->cpu_entries[i]);
			kfree(entries);
			return -ENOMEM;
		}
	}
	rcu_assign_pointer(callchain_cpus_entries, entries);
	return 0;
}

int get_recursion_context(int *recursion)
{
	int rctx = in_nmi() ? 3 : in_irq() ? 2 : in_serving_softirq() ? 1 : 0;
	// A second walk in the same context on this CPU would overwrite the entry the first is
	// filling, so it is refused.
	if (recursion[rctx])
		return -1;
	recursion[rctx]++;
	barrier();
	return rctx;
}

} // namespace

namespace perf_internal {
bool callchain_in_use() { return atomic_read(&nr_callchain_events) != 0; }
} // namespace perf_internal

int get_callchain_buffers(int event_max_stack)
{
	int err = 0;
	mutex_lock(&callchain_mutex);
	// The count rises before the checks, so that the step from 0 to 1 is seen under the mutex; a
	// failure takes it back at exit.
	int count = atomic_inc_return(&nr_callchain_events);
	if (WARN_ON_ONCE(count < 1)) {
		err = -EINVAL;
		goto exit;
	}
	// A request beyond the global cap is told apart from other failures.
	if (event_max_stack > sysctl_perf_event_max_stack) {
		err = -EOVERFLOW;
		goto exit;
	}
	if (count == 1)
		err = alloc_callchain_buffers();
exit:
	if (err)
		atomic_dec(&nr_callchain_events);
	mutex_unlock(&callchain_mutex);
	return err;
}

void put_callchain_buffers(void)
{
	// The mutex is taken only when the count reaches zero, and a new first user waits for it
	// before allocating again.
	if (atomic_dec_and_mutex_lock(&nr_callchain_events, &callchain_mutex)) {
		release_callchain_buffers();
		mutex_unlock(&callchain_mutex);
	}
}

struct perf_callchain_entry *get_perf_callchain(struct pt_regs *regs, u32 init_nr, bool kernel, bool user,
						u32 max_stack, bool crosstask, bool add_mark)
{
	int *recursion = callchain_recursion[smp_processor_id()];
	int rctx = get_recursion_context(recursion);
	if (rctx == -1)
		return nullptr;
	struct perf_callchain_entry *entry = nullptr;
	rcu_read_lock();
	struct callchain_cpus_entries *entries = rcu_dereference(callchain_cpus_entries);
	if (entries) {
		entry = reinterpret_cast<struct perf_callchain_entry *>(
			reinterpret_cast<char *>(entries->cpu_entries[smp_processor_id()]) +
			(size_t)rctx * perf_callchain_entry_size());
		struct perf_callchain_entry_ctx ctx;
		ctx.entry = entry;
		ctx.max_stack = max_stack;
		ctx.nr = entry->nr = init_nr;
		ctx.contexts = 0;
		ctx.contexts_maxed = false;
		if (kernel && regs && !user_mode(regs)) {
			if (add_mark)
				perf_callchain_store_context(&ctx, PERF_CONTEXT_KERNEL);
			perf_callchain_kernel(&ctx, regs);
		}
		if (user) {
			struct pt_regs *uregs = regs;
			// A sample that hit kernel code finds the user registers through perf_get_regs_user,
			// provided the task has an mm; a task without one gets no user part.
			if ((!uregs || !user_mode(uregs)) && current->mm) {
				struct perf_regs saved;
				perf_get_regs_user(&saved, regs);
				uregs = saved.regs;
			} else if (!uregs || !user_mode(uregs)) {
				uregs = nullptr;
			}
			if (uregs && !crosstask) {
				if (add_mark)
					perf_callchain_store_context(&ctx, PERF_CONTEXT_USER);
				// The walker reads user memory from whatever context sampled.
				unsigned long limit = current->thread_info.addr_limit;
				current->thread_info.addr_limit = USER_DS;
				perf_callchain_user(&ctx, uregs);
				current->thread_info.addr_limit = limit;
			}
		}
	}
	rcu_read_unlock();
	barrier();
	recursion[rctx]--;
	return entry;
}

namespace {

int perf_callchain_limit_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int *value = static_cast<int *>(table->data);
	// The number is parsed into a copy, so a bad or refused write leaves the live limit as it was.
	// With chain events present a valid write gives -EBUSY, because the blocks in use were sized
	// by the old limits.
	int new_value = *value;
	struct ctl_table new_table = *table;
	new_table.data = &new_value;
	int ret = proc_dointvec_minmax(&new_table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	mutex_lock(&callchain_mutex);
	if (atomic_read(&nr_callchain_events))
		ret = -EBUSY;
	else
		*value = new_value;
	mutex_unlock(&callchain_mutex);
	return ret;
}

int zero_value = 0;
int six_hundred_forty_kb = 655360;
int one_thousand = 1000;

struct ctl_table callchain_sysctls[] = {
	{"perf_event_max_stack", &sysctl_perf_event_max_stack, sizeof(int), 0644, nullptr,
	 perf_callchain_limit_handler, nullptr, &zero_value, &six_hundred_forty_kb},
	{"perf_event_max_contexts_per_stack", &sysctl_perf_event_max_contexts_per_stack, sizeof(int), 0644, nullptr,
	 perf_callchain_limit_handler, nullptr, &zero_value, &one_thousand},
	{},
};

int callchain_sysctls_init(void)
{
	register_sysctl_init("kernel", callchain_sysctls);
	return 0;
}
subsys_initcall(callchain_sysctls_init);

} // namespace
