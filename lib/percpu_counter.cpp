// Per-CPU counters. An add touches only this CPU's slot until its magnitude reaches the
// batch; then the slot folds into the shared total under the counter's lock. Slots of a
// CPU that goes away are folded by the dead-CPU callback, which is why summation may look
// at online CPUs only.
#include <ombri/percpu_counter.h>
#include <ombri/bug.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>

int percpu_counter_batch = 32;

namespace {

// Every initialised counter, for the dead-CPU fold; nests outside each counter's lock.
LIST_HEAD(pcpu_counter_list);
DEFINE_RAW_SPINLOCK(pcpu_counter_list_lock);

} // namespace

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&fbc->lock, flags);
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	preempt_disable();
	s32 *slot = this_cpu_ptr(fbc->counters);
	s32 old = __atomic_load_n(slot, __ATOMIC_RELAXED);
	s64 count = old + amount;
	if (count >= batch || count <= -batch) {
		unsigned long flags;
		raw_spin_lock_irqsave(&fbc->lock, flags);
		fbc->count += count;
		// Keep only what an interrupt on this CPU may have added meanwhile.
		__atomic_fetch_sub(slot, old, __ATOMIC_RELAXED);
		raw_spin_unlock_irqrestore(&fbc->lock, flags);
	} else {
		__atomic_fetch_add(slot, (s32)amount, __ATOMIC_RELAXED);
	}
	preempt_enable();
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&fbc->lock, flags);
	s64 ret = fbc->count;
	int cpu;
	for_each_online_cpu(cpu)
		ret += __atomic_load_n(per_cpu_ptr(fbc->counters, cpu), __ATOMIC_RELAXED);
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
	return ret;
}

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, void *key)
{
	(void)key;
	raw_spin_lock_init(&fbc->lock);
	fbc->count = amount;
	fbc->counters = (s32 __percpu *)__alloc_percpu_gfp(sizeof(s32), __alignof__(s32), gfp);
	if (!fbc->counters)
		return -ENOMEM;
	unsigned long flags;
	raw_spin_lock_irqsave(&pcpu_counter_list_lock, flags);
	list_add(&fbc->list, &pcpu_counter_list);
	raw_spin_unlock_irqrestore(&pcpu_counter_list_lock, flags);
	return 0;
}

void percpu_counter_destroy(struct percpu_counter *fbc)
{
	if (!fbc->counters)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pcpu_counter_list_lock, flags);
	list_del(&fbc->list);
	raw_spin_unlock_irqrestore(&pcpu_counter_list_lock, flags);
	free_percpu(fbc->counters);
	fbc->counters = NULL;
}

int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);
	// The rough total decides when it is further off than every slot together can be.
	s64 diff = count - rhs;
	if ((diff < 0 ? -diff : diff) > (s64)(s32)((u32)batch * num_online_cpus()))
		return count > rhs ? 1 : -1;
	count = __percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

int compute_batch_value(unsigned int cpu)
{
	(void)cpu;
	int nr = (int)num_online_cpus();
	percpu_counter_batch = max(32, nr * 2);
	return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
	compute_batch_value(cpu);
	raw_spin_lock_irq(&pcpu_counter_list_lock);
	struct percpu_counter *fbc;
	list_for_each_entry(fbc, &pcpu_counter_list, list) {
		raw_spin_lock(&fbc->lock);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
		raw_spin_unlock(&fbc->lock);
	}
	raw_spin_unlock_irq(&pcpu_counter_list_lock);
	return 0;
}

// The batch follows every CPU that comes up, and a dead CPU's slots fold in before anything
// could sum them again. A refused registration costs only accuracy: start-up goes on.
int percpu_counter_startup(void)
{
	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value, nullptr);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
					percpu_counter_cpu_dead);
	WARN_ON(ret < 0);
	return 0;
}
device_initcall(percpu_counter_startup);
