/* Grace-period sequence numbers: the two low bits are the phase (0 idle, 1 and 2 running),
 * the rest counts grace periods. Every comparison is in wrap-around order. */
#ifndef KERNEL_RCU_RCU_H
#define KERNEL_RCU_RCU_H

#include <ombri/bug.h>
#include <ombri/compiler.h>
#include <ombri/kernel.h>
#include <asm/barrier.h>

#define ULONG_CMP_GE(a, b)	(ULONG_MAX / 2 >= (unsigned long)(a) - (unsigned long)(b))
#define ULONG_CMP_LT(a, b)	(ULONG_MAX / 2 < (unsigned long)(a) - (unsigned long)(b))

#define RCU_SEQ_CTR_SHIFT	2
#define RCU_SEQ_STATE_MASK	((1UL << RCU_SEQ_CTR_SHIFT) - 1)

static inline unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }
static inline int rcu_seq_state(unsigned long s) { return (int)(s & RCU_SEQ_STATE_MASK); }

static inline void rcu_seq_set_state(unsigned long *sp, int newstate)
{
	int oldstate = rcu_seq_state(*sp);
	WARN_ON_ONCE((unsigned long)newstate & ~RCU_SEQ_STATE_MASK);
	WRITE_ONCE(*sp, *sp + (unsigned long)(newstate - oldstate));
}

static inline void rcu_seq_start(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb(); // what the grace period waits for comes after its start
	WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

static inline unsigned long rcu_seq_endval(unsigned long *sp) { return (*sp | RCU_SEQ_STATE_MASK) + 1; }

static inline void rcu_seq_end(unsigned long *sp)
{
	smp_mb(); // the grace period's work is done before its end is seen
	WARN_ON_ONCE(!rcu_seq_state(*sp));
	WRITE_ONCE(*sp, rcu_seq_endval(sp));
}

/* The end value of the first grace period that starts after now: the next one when none
 * runs, the one after the running one otherwise. */
static inline unsigned long rcu_seq_snap(unsigned long *sp)
{
	unsigned long s = (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
	smp_mb(); // later accesses are ordered after the snapshot
	return s;
}

static inline unsigned long rcu_seq_current(unsigned long *sp) { return READ_ONCE(*sp); }

/* Started once the sequence has moved past the idle value just before that grace period. */
static inline bool rcu_seq_started(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_LT((s - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(*sp));
}

/* A grace period ended between old and new (a counter's earlier and later values). */
static inline bool rcu_seq_completed_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT(old, new_ & ~RCU_SEQ_STATE_MASK);
}

/* A grace period started between old and new. */
static inline bool rcu_seq_new_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, new_);
}

static inline bool rcu_seq_done(unsigned long *sp, unsigned long s) { return ULONG_CMP_GE(READ_ONCE(*sp), s); }

#endif
