/* The written-down order of the locks that priority inheritance nests, checked in the host
 * build: a futex bucket lock (two of them in address order), then an rt-mutex's wait_lock,
 * then a task's pi_lock, then a run-queue lock. A lock may be taken only while no lock of
 * its class or a later one is held; a try-lock is exempt (the chain walk goes against the
 * order with try-locks and backs off). The image compiles the checks away.
 *
 * Sleeping locks taken before any of these, in this order (written down, not checked: the
 * check follows what a CPU holds, and a sleeping lock's holder moves between CPUs):
 * pernet_ops_rwsem, then the RTNL mutex. Spin locks under the RTNL: fib_info_table_lock
 * (bottom halves off) is taken with the RTNL held and takes nothing further. The RTNL, then
 * a socket's owner lock (the SOL_IP options 35 to 48, which change multicast state). Inet
 * socket tables: a listening bucket's lock, then its lhash2 bucket's; a bind chain's lock,
 * then an established slot's lock (connect-time port choice and time-wait takeover). */
#ifndef KERNEL_LOCKING_LOCK_ORDER_H
#define KERNEL_LOCKING_LOCK_ORDER_H

#include <ombri/types.h>

enum lock_order_class {
	LOCK_CLASS_BUCKET,
	LOCK_CLASS_WAIT_LOCK,
	LOCK_CLASS_PI_LOCK,
	LOCK_CLASS_RQ,
	LOCK_CLASS_NR,
};

#ifdef OMBRI_HOST
__BEGIN_DECLS
/* Times a lock was taken out of order since boot; each one also warns. */
extern unsigned long lock_order_violations;
void lock_order_acquire(enum lock_order_class cls);
/* The second bucket of a two-bucket operation, which futex_double_lock orders by address. */
void lock_order_acquire_nested(enum lock_order_class cls);
void lock_order_trylocked(enum lock_order_class cls);
void lock_order_release(enum lock_order_class cls);
__END_DECLS
#else
static inline void lock_order_acquire(enum lock_order_class) {}
static inline void lock_order_acquire_nested(enum lock_order_class) {}
static inline void lock_order_trylocked(enum lock_order_class) {}
static inline void lock_order_release(enum lock_order_class) {}
#endif

#endif
