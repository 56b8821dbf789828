/* The fragment-queue engine every IP reassembler shares: a protocol's descriptor, each
 * namespace's directory of queues with its memory limit and timeout, one queue per
 * datagram in a resizable hash table, the received fragments kept as runs in a red-black
 * tree, the joining of the runs into one packet, and the tear-down. */
#ifndef OMBRI_INET_FRAG_H
#define OMBRI_INET_FRAG_H

#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/ip.h>
#include <ombri/rbtree.h>
#include <ombri/refcount.h>
#include <ombri/rhashtable.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/in6.h>

struct net;
struct kmem_cache;

/* high_thresh and low_thresh are signed longs like the total in mem, so the comparison with it
   stays free of unsigned conversion. */
struct fqdir {
	long high_thresh;
	long low_thresh;
	int timeout;
	int max_dist;
	struct inet_frags *f;
	struct net *net;
	bool dead;
	alignas(64) struct rhashtable rhashtable;
	/* Changes as fragment memory is charged and released, so it gets a cache line apart from the
	   limits above, which are mostly read. Sharing one would make readers of the limits miss on
	   each charge. */
	alignas(64) atomic_long_t mem;
	struct work_struct destroy_work;
};

struct frag_v4_compare_key {
	__be32 saddr;
	__be32 daddr;
	u32 user;
	u32 vif;
	__be16 id;
	u16 protocol;
};
/* Four 4-byte fields and two 2-byte ones make 16 + 4 = 20 bytes, so there is no padding whose
   stray contents could make two equal keys differ as raw bytes. */
static_assert(sizeof(struct frag_v4_compare_key) == 20, "IPv4 queue key");

struct frag_v6_compare_key {
	struct in6_addr saddr;
	struct in6_addr daddr;
	u32 user;
	__be32 id;
	u32 iif;
};

/* Each flag is a bit of its own, so the flags byte of a queue can hold several at once: first and
   last together are 0x3. */
#define INET_FRAG_FIRST_IN 0x1
#define INET_FRAG_LAST_IN 0x2
#define INET_FRAG_COMPLETE 0x4
#define INET_FRAG_HASH_DEAD 0x8

struct inet_frag_queue {
	struct rhash_head node;
	/* The two layouts share storage, 20 bytes for v4 and 44 for v6, and nothing in the queue tells
	   which one is in use. The length to hash must therefore follow the protocol, not the size of
	   the union. */
	union {
		struct frag_v4_compare_key v4;
		struct frag_v6_compare_key v6;
	} key;
	struct timer_list timer;
	spinlock_t lock;
	refcount_t refcnt;
	struct rb_root rb_fragments;
	struct sk_buff *fragments_tail;
	struct sk_buff *last_run_head;
	ktime_t stamp;
	int len;
	int meat;
	u8 flags;
	u16 max_size;
	struct fqdir *fqdir;
	struct rcu_head rcu;
};

struct inet_frags {
	unsigned int qsize;
	void (*constructor)(struct inet_frag_queue *q, const void *arg);
	void (*destructor)(struct inet_frag_queue *q);
	void (*frag_expire)(struct timer_list *t);
	struct kmem_cache *frags_cachep;
	const char *frags_cache_name;
	struct rhashtable_params rhash_params;
	refcount_t refcnt;
	struct completion completion;
};

/* The engine's part of a fragment's control block, after the protocol's parameters. */
struct frag_skb_cb {
	/* Stays first, so that code reading skb->cb as an inet_skb_parm still finds its fields while
	   the fragment is queued. */
	struct inet_skb_parm h4;
	struct sk_buff *next_frag;
	int frag_run_len;
};
#define FRAG_CB(skb) ((struct frag_skb_cb *)((skb)->cb))
/* A larger block would write past cb into the sk_buff fields behind it. */
static_assert(sizeof(struct frag_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb), "fragment control block");

/* Insert results. */
#define IPFRAG_OK 0
#define IPFRAG_DUP 1
#define IPFRAG_OVERLAP 2

/* Each value is 1 shifted by the two-bit ECN field: 0, 1, 2 and 3 give 1, 2, 4 and 8. ORing them
   over the fragments records which were seen, as an index from 0 to 15 into ip_frag_ecn_table;
   ECT_0 with CE gives 0x0c, entry 12. */
#define IPFRAG_ECN_NOT_ECT 0x01
#define IPFRAG_ECN_ECT_1 0x02
#define IPFRAG_ECN_ECT_0 0x04
#define IPFRAG_ECN_CE 0x08

__BEGIN_DECLS
extern const u8 ip_frag_ecn_table[16];

int inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);
int fqdir_init(struct fqdir **fqdirp, struct inet_frags *f, struct net *net);
void fqdir_exit(struct fqdir *fqdir);
struct inet_frag_queue *inet_frag_find(struct fqdir *fqdir, void *key);
void inet_frag_kill(struct inet_frag_queue *q);
void inet_frag_destroy(struct inet_frag_queue *q);
unsigned int inet_frag_rbtree_purge(struct rb_root *root);
int inet_frag_queue_insert(struct inet_frag_queue *q, struct sk_buff *skb, int offset, int end);
void *inet_frag_reasm_prepare(struct inet_frag_queue *q, struct sk_buff *skb, struct sk_buff *parent);
void inet_frag_reasm_finish(struct inet_frag_queue *q, struct sk_buff *head, void *reasm_data, bool try_coalesce);
struct sk_buff *inet_frag_pull_head(struct inet_frag_queue *q);
__END_DECLS

static inline void fqdir_pre_exit(struct fqdir *fqdir)
{
	/* With a limit of zero, any memory still charged counts as over the limit. WRITE_ONCE keeps
	   each store whole for readers without a lock, but does not order the two stores for other
	   CPUs. */
	WRITE_ONCE(fqdir->high_thresh, 0);
	WRITE_ONCE(fqdir->dead, true);
}

static inline void inet_frag_put(struct inet_frag_queue *q)
{
	/* Whoever drops the last reference destroys the queue, so a caller must not touch q after the
	   put. */
	if (refcount_dec_and_test(&q->refcnt))
		inet_frag_destroy(q);
}

/* A snapshot only: another CPU may charge or release memory between this read and whatever the
   caller decides from it. */
static inline long frag_mem_limit(const struct fqdir *fqdir) { return atomic_long_read(&fqdir->mem); }
static inline void sub_frag_mem_limit(struct fqdir *fqdir, long val) { atomic_long_sub(val, &fqdir->mem); }
static inline void add_frag_mem_limit(struct fqdir *fqdir, long val) { atomic_long_add(val, &fqdir->mem); }

#endif
