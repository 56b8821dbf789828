/* Per-CPU reference counts: while live, gets and puts touch only this CPU's counter; a
 * kill switches the reference, after an RCU grace period, to one shared atomic count whose
 * last put calls the release function. */
#ifndef OMBRI_PERCPU_REFCOUNT_H
#define OMBRI_PERCPU_REFCOUNT_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/gfp.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

enum {
	__PERCPU_REF_ATOMIC = 1LU << 0, /* in atomic mode */
	__PERCPU_REF_DEAD = 1LU << 1,   /* killed */
	__PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD,
	__PERCPU_REF_FLAG_BITS = 2,
};

enum {
	PERCPU_REF_INIT_ATOMIC = 1 << 0,
	PERCPU_REF_INIT_DEAD = 1 << 1,
	PERCPU_REF_ALLOW_REINIT = 1 << 2,
};

struct percpu_ref {
	atomic_long_t count;
	unsigned long percpu_count_ptr; /* counters' address with the flag bits */
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_switch; /* non-null while a switch is in progress */
	bool force_atomic : 1;
	bool allow_reinit : 1;
	struct rcu_head rcu;
};

__BEGIN_DECLS
int __must_check percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
				 gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);
__END_DECLS

static inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, NULL); }

/* In per-CPU mode (no flag bits) gives the counters; the load pairs with the release store
 * that leaves atomic mode, so zeroed counters are seen with the mode. */
static inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long __percpu **percpu_countp)
{
	unsigned long percpu_ptr = __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_ACQUIRE);
	if (unlikely(percpu_ptr & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*percpu_countp = (unsigned long __percpu *)percpu_ptr;
	return true;
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *percpu_count;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		preempt_disable();
		*this_cpu_ptr(percpu_count) += nr;
		preempt_enable();
	} else {
		atomic_long_add((long)nr, &ref->count);
	}
	rcu_read_unlock();
}
static inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	bool ret;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		preempt_disable();
		*this_cpu_ptr(percpu_count) += 1;
		preempt_enable();
		ret = true;
	} else {
		ret = atomic_long_inc_not_zero(&ref->count);
	}
	rcu_read_unlock();
	return ret;
}

static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	bool ret = false;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		preempt_disable();
		*this_cpu_ptr(percpu_count) += 1;
		preempt_enable();
		ret = true;
	} else if (!(ref->percpu_count_ptr & __PERCPU_REF_DEAD)) {
		ret = atomic_long_inc_not_zero(&ref->count);
	}
	rcu_read_unlock();
	return ret;
}

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *percpu_count;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		preempt_disable();
		*this_cpu_ptr(percpu_count) -= nr;
		preempt_enable();
	} else if (unlikely(atomic_long_sub_and_test((long)nr, &ref->count))) {
		ref->release(ref);
	}
	rcu_read_unlock();
}
static inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
	return ref->percpu_count_ptr & __PERCPU_REF_DEAD;
}

static inline bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	if (__ref_is_percpu(ref, &percpu_count))
		return false;
	return !atomic_long_read(&ref->count);
}

#endif
