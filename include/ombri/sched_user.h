/* Per-user accounting: one shared, reference-counted record per user id that owns live
 * credentials, found by uid through a 128-bucket hash. */
#ifndef OMBRI_SCHED_USER_H
#define OMBRI_SCHED_USER_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/ratelimit.h>
#include <ombri/refcount.h>
#include <ombri/uidgid.h>

struct user_struct {
	refcount_t __count;
	atomic_t processes;
	atomic_t sigpending;
	atomic_long_t epoll_watches;
	unsigned long locked_shm;
	unsigned long unix_inflight;
	atomic_long_t pipe_bufs;
	struct hlist_node uidhash_node;
	kuid_t uid;
	atomic_long_t locked_vm;
	struct ratelimit_state ratelimit;
	u64 reserved[2];
};

#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)
/* The bucket of a uid: folding the next seven bits in spreads consecutive blocks of ids. */
#define __uidhashfn(uid) ((((uid) >> UIDHASH_BITS) + (uid)) & UIDHASH_MASK)

__BEGIN_DECLS
extern struct user_struct root_user;
#define INIT_USER (&root_user)

struct user_struct *find_user(kuid_t uid);
struct user_struct *alloc_uid(kuid_t uid);
void free_uid(struct user_struct *up);
int user_accounting_init(void);
/* The chain a uid hashes to, for tests that check the placement. */
struct hlist_head *uidhashentry(kuid_t uid);
__END_DECLS

static inline struct user_struct *get_uid(struct user_struct *u)
{
	refcount_inc(&u->__count);
	return u;
}

#endif
