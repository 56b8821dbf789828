// Per-CPU reference counts. While per-CPU, the shared count holds a bias of 2^63 plus the
// references taken before the switch, so it can never reach zero; the switch to atomic
// mode waits a grace period (every CPU then sees the atomic bit), folds the per-CPU sums in
// and removes the bias in one add.
#include <ombri/percpu-refcount.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>

#define PERCPU_COUNT_BIAS (1LU << (BITS_PER_LONG - 1))

namespace {

// Serialises every mode change of every reference.
DEFINE_SPINLOCK(percpu_ref_switch_lock);
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

unsigned long __percpu *percpu_count_ptr(struct percpu_ref *ref)
{
	return (unsigned long __percpu *)(ref->percpu_count_ptr & ~(unsigned long)__PERCPU_REF_ATOMIC_DEAD);
}

} // namespace

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	size_t align = max(sizeof(unsigned long), (size_t)1 << __PERCPU_REF_FLAG_BITS);
	ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;
	ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	ref->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;
	unsigned long start_count = 0;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
		ref->allow_reinit = true;
	} else {
		start_count += PERCPU_COUNT_BIAS;
	}
	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;
	atomic_long_set(&ref->count, (long)start_count);
	ref->release = release;
	ref->confirm_switch = NULL;
	return 0;
}

namespace {

// Once only, whoever comes second (an exit and a finishing switch may both try).
void free_percpu_counters(struct percpu_ref *ref)
{
	unsigned long old = xchg(&ref->percpu_count_ptr, (unsigned long)__PERCPU_REF_ATOMIC_DEAD);
	auto *percpu_count = (unsigned long __percpu *)(old & ~(unsigned long)__PERCPU_REF_ATOMIC_DEAD);
	if (percpu_count)
		free_percpu(percpu_count);
}

} // namespace

void percpu_ref_exit(struct percpu_ref *ref)
{
	// A switch in flight has yet to fold the counters after its grace period: freeing them
	// now would have it read freed memory. It frees them itself once it is through; the
	// barriers pair with its own, so that one of the two always sees the other.
	if (!percpu_count_ptr(ref))
		return;
	if (WARN_ON_ONCE(READ_ONCE(ref->confirm_switch))) {
		ref->allow_reinit = false;
		smp_mb();
		if (READ_ONCE(ref->confirm_switch))
			return;
	}
	free_percpu_counters(ref);
}

namespace {

void percpu_ref_call_confirm_rcu(struct rcu_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
	ref->confirm_switch(ref);
	WRITE_ONCE(ref->confirm_switch, NULL);
	// Pairs with an exit meanwhile, which leaves the counters to this step.
	smp_mb();
	if (!ref->allow_reinit)
		free_percpu_counters(ref);
	wake_up_all(&percpu_ref_switch_waitq);
	// Drop the reference that kept the object alive until now.
	percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);
	// The per-CPU sums and the bias removal in one add: no moment at zero in between.
	atomic_long_add((long)(count - PERCPU_COUNT_BIAS), &ref->count);
	WARN_ONCE(atomic_long_read(&ref->count) <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
		  ref->release, atomic_long_read(&ref->count));
	percpu_ref_call_confirm_rcu(rcu);
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref) { (void)ref; }

void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}
	ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
	ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
	percpu_ref_get(ref); // put after confirmation
	call_rcu(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	BUG_ON(!percpu_count);
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;
	if (WARN_ON_ONCE(!ref->allow_reinit))
		return;
	atomic_long_add((long)PERCPU_COUNT_BIAS, &ref->count);
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;
	// Whoever sees per-CPU mode sees the zeroed counters.
	__atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~(unsigned long)__PERCPU_REF_ATOMIC,
			 __ATOMIC_RELEASE);
}

// Called with the switch lock held; waits out a switch of this reference in progress.
void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	while (ref->confirm_switch) {
		spin_unlock_irq(&percpu_ref_switch_lock);
		wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->confirm_switch));
		spin_lock_irq(&percpu_ref_switch_lock);
	}
	if (ref->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

} // namespace

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, NULL);
	wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->confirm_switch));
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = false;
	__percpu_ref_switch_mode(ref, NULL);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %ps!",
		  "percpu_ref_kill_and_confirm", ref->release);
	ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	__percpu_ref_switch_mode(ref, confirm_kill);
	percpu_ref_put(ref);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	percpu_ref_resurrect(ref);
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
	unsigned long flags;
	unsigned long __percpu *percpu_count;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ON_ONCE(!(ref->percpu_count_ptr & __PERCPU_REF_DEAD));
	WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));
	ref->percpu_count_ptr &= ~(unsigned long)__PERCPU_REF_DEAD;
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, NULL);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}
