/* Neighbour tables: a protocol address on a device mapped to a link-layer address and a
 * reachability state. The protocols register their tables (key, hash, constructors,
 * default parameters); entries queue packets while an address is resolved, send at once
 * when it is known, and are collected when unused. */
#ifndef OMBRI_NEIGHBOUR_H
#define OMBRI_NEIGHBOUR_H

#include <ombri/atomic.h>
#include <ombri/bitmap.h>
#include <ombri/jiffies.h>
#include <ombri/list.h>
#include <ombri/netdevice.h>
#include <ombri/netdev_datapath.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/proc_fs.h>
#include <ombri/sysctl.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/seq_file.h>
#include <ombri/seqlock.h>
#include <ombri/skbuff.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/neighbour.h>

struct netlink_ext_ack;
struct neigh_table;
struct ctl_table;
struct ctl_table_header;

/* The states with a timer pending: something is due to happen when time runs out, be it another
   probe or the end of reachability. Stale is left out, since such an entry waits for traffic
   instead. */
#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
/* The states whose link-layer address can be used. Incomplete is missing because no address is
   known yet, while stale, delay and probe still send to the old address as it is being checked. */
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
/* The states that need no confirmation before sending. This is a subset of NUD_VALID: 0xde without
   stale (0x04), delay (0x08) and probe (0x10) leaves 0xc2. */
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)
static_assert(NUD_IN_TIMER == 0x1b && NUD_VALID == 0xde && NUD_CONNECTED == 0xc2, "state groups");

/* The stored parameter values; 13-20 are sysctl names only. */
enum {
	NEIGH_VAR_MCAST_PROBES,
	NEIGH_VAR_UCAST_PROBES,
	NEIGH_VAR_APP_PROBES,
	NEIGH_VAR_MCAST_REPROBES,
	NEIGH_VAR_RETRANS_TIME,
	NEIGH_VAR_BASE_REACHABLE_TIME,
	NEIGH_VAR_DELAY_PROBE_TIME,
	NEIGH_VAR_GC_STALETIME,
	NEIGH_VAR_QUEUE_LEN_BYTES,
	NEIGH_VAR_PROXY_QLEN,
	NEIGH_VAR_ANYCAST_DELAY,
	NEIGH_VAR_PROXY_DELAY,
	NEIGH_VAR_LOCKTIME,
/* A macro takes no enumerator, so LOCKTIME is 12, this is 13, and QUEUE_LEN below is 13 as well. A
   new stored value belongs above LOCKTIME; one placed after it would index past the end of
   neigh_parms.data. */
#define NEIGH_VAR_DATA_MAX (NEIGH_VAR_LOCKTIME + 1)
	NEIGH_VAR_QUEUE_LEN,
	NEIGH_VAR_RETRANS_TIME_MS,
	NEIGH_VAR_BASE_REACHABLE_TIME_MS,
	NEIGH_VAR_GC_INTERVAL,
	NEIGH_VAR_GC_THRESH1,
	NEIGH_VAR_GC_THRESH2,
	NEIGH_VAR_GC_THRESH3,
	NEIGH_VAR_PROBE,
	NEIGH_VAR_MAX
};

/* The memory charge of one full-sized Ethernet frame. */
#define SKB_TRUESIZE_ETH_FRAME 2154

/* One set of tunables, either the default embedded in a neigh_table or one made for a device. It
   is counted and carries an rcu_head, so a reader that found it on the list can finish before the
   memory goes. */
struct neigh_parms {
	struct net *net;
	struct net_device *dev;
	struct list_head list;
	int (*neigh_setup)(struct neighbour *n);
	struct neigh_table *tbl;
	void *sysctl_table;
	int dead;
	refcount_t refcnt;
	struct rcu_head rcu_head;
	/* The reachable time in use, kept apart from the configured base so that it can be varied at
	   random around it (see neigh_rand_reach_time) and entries do not all expire together. */
	int reachable_time;
	int data[NEIGH_VAR_DATA_MAX];
	/* One bit for each slot of data, set once that slot was given a value of its own through
	   neigh_var_set. */
	DECLARE_BITMAP(data_state, NEIGH_VAR_DATA_MAX);
};

static inline void neigh_var_set(struct neigh_parms *p, int index, int val)
{
	/* The bit marks the value as set on purpose, which lets a later change of the defaults tell it
	   from an inherited one and leave it alone. */
	set_bit(index, p->data_state);
	p->data[index] = val;
}
#define NEIGH_VAR(p, attr) ((p)->data[NEIGH_VAR_##attr])
#define NEIGH_VAR_SET(p, attr, val) neigh_var_set(p, NEIGH_VAR_##attr, val)
/* Stores the value without marking it. NEIGH_VAR_SET(p, LOCKTIME, 5) sets bit 12 and data[12];
   this macro writes data[12] only, so the slot still counts as a default. */
#define NEIGH_VAR_INIT(p, attr, val) (NEIGH_VAR(p, attr) = val)

struct neigh_statistics {
	unsigned long allocs;
	unsigned long destroys;
	unsigned long hash_grows;
	unsigned long res_failed;
	unsigned long lookups;
	unsigned long hits;
	unsigned long rcv_probes_mcast;
	unsigned long rcv_probes_ucast;
	unsigned long periodic_gc_runs;
	unsigned long forced_gc_runs;
	unsigned long unres_discards;
	unsigned long table_fulls;
};
/* Preemption stays off from finding this CPU's record to the increment; otherwise the task could
   move in between and update another CPU's counter while that CPU does the same, losing a count. A
   total has to be summed over the CPUs. */
#define NEIGH_CACHE_STAT_INC(tbl, field)                   \
	do {                                               \
		preempt_disable();                         \
		raw_cpu_ptr((tbl)->stats)->field++;        \
		preempt_enable();                          \
	} while (0)

/* A cached link-layer header, right-aligned in 16-byte units. */
#define HH_DATA_MOD 16
/* Rounds up to a multiple of 16, which works by masking because 16 is a power of two. An Ethernet
   header of 14 gives (14 + 15) & ~15 = 16, 16 stays 16, and 17 becomes 32. */
#define HH_DATA_ALIGN(len) (((len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1))
#define LL_MAX_HEADER 128
struct hh_cache {
	unsigned int hh_len;
	seqlock_t hh_lock;
	/* 128 bytes, declared as longs so that it is aligned for copying a word at a time. With right
	   alignment, a 14-byte header starts at offset 2 and ends on the 16-byte boundary, directly
	   before the payload. */
	unsigned long hh_data[HH_DATA_ALIGN(LL_MAX_HEADER) / sizeof(long)];
};

/* One address mapping. The reference count keeps the memory alive, and the rcu_head lets lookups
   walk the hash chain without a lock. Since an entry can be unlinked while still referenced, a
   holder finds out from dead, not from the pointer, that it has left the table. */
struct neighbour {
	struct neighbour *next;
	struct neigh_table *tbl;
	struct neigh_parms *parms;
	unsigned long confirmed;
	unsigned long updated;
	rwlock_t lock;
	refcount_t refcnt;
	/* Counts bytes of queued packets, not packets, to be held against the QUEUE_LEN_BYTES
	   parameter. */
	unsigned int arp_queue_len_bytes;
	struct sk_buff_head arp_queue;
	struct timer_list timer;
	unsigned long used;
	atomic_t probes;
	u8 flags;
	u8 nud_state;
	u8 type;
	u8 dead;
	u8 protocol;
	/* Lets senders copy ha without blocking an update: a reader that overlaps a write sees the
	   sequence change and copies again, so it does not use half of an old address and half of a
	   new one. */
	seqlock_t ha_lock;
	unsigned char ha[32] __attribute__((aligned(8)));
	struct hh_cache hh;
	/* The current way to send. It is switched between the output and connected_output of ops as
	   the state changes, so the sending path calls one pointer and need not test the state first. */
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	const struct neigh_ops *ops;
	struct list_head gc_list;
	struct rcu_head rcu;
	struct net_device *dev;
	/* The protocol address follows the record in the same allocation, key_len bytes long. sizeof
	   leaves it out, so space must be added when allocating, and the member has to stay last. */
	u8 primary_key[0];
};

struct neigh_ops {
	int family;
	void (*solicit)(struct neighbour *n, struct sk_buff *skb);
	void (*error_report)(struct neighbour *n, struct sk_buff *skb);
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	int (*connected_output)(struct neighbour *n, struct sk_buff *skb);
};

struct pneigh_entry {
	struct pneigh_entry *next;
	struct net *net;
	struct net_device *dev;
	u8 flags;
	u8 protocol;
	u8 key[0];
};

#define NEIGH_NUM_HASH_RND 4
/* Buckets, size and seeds are kept in one record, so growing can publish a new table by changing a
   single pointer. Readers still on the old one keep a matching set until the grace period ends. */
struct neigh_hash_table {
	struct neighbour **hash_buckets;
	unsigned int hash_shift;
	u32 hash_rnd[NEIGH_NUM_HASH_RND];
	struct rcu_head rcu;
};

/* The mask for 16 buckets, numbered 0 to 15. Unlike the main hash, the proxy hash has no size
   field and does not grow. */
#define PNEIGH_HASHMASK 0xF

struct neigh_table {
	int family;
	unsigned int entry_size;
	unsigned int key_len;
	__be16 protocol;
	u32 (*hash)(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
	bool (*key_eq)(const struct neighbour *n, const void *pkey);
	int (*constructor)(struct neighbour *n);
	int (*pconstructor)(struct pneigh_entry *n);
	void (*pdestructor)(struct pneigh_entry *n);
	void (*proxy_redo)(struct sk_buff *skb);
	bool (*allow_add)(const struct net_device *dev, struct netlink_ext_ack *extack);
	const char *id;
	/* The defaults, held by value, so they live as long as the table itself. */
	struct neigh_parms parms;
	struct list_head parms_list;
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_flush;
	struct delayed_work gc_work;
	struct timer_list proxy_timer;
	struct sk_buff_head proxy_queue;
	atomic_t entries;
	/* Entries open to collection, counted apart from the total above because ___neigh_create can
	   make an entry exempt. Limits checked against this count are not used up by exempt entries. */
	atomic_t gc_entries;
	struct list_head gc_list;
	rwlock_t lock;
	unsigned long last_rand;
	struct neigh_statistics __percpu *stats;
	struct neigh_hash_table *nht;
	struct pneigh_entry **phash_buckets;
};

enum {
	NEIGH_ARP_TABLE = 0,
	NEIGH_ND_TABLE = 1,
	NEIGH_DN_TABLE = 2,
	NEIGH_NR_TABLES,
	/* Equal to NEIGH_NR_TABLES, so 3, one past the last element of neigh_table_slots. It stands
	   for sending without a table and has to be handled before the index is used. */
	NEIGH_LINK_TABLE = NEIGH_NR_TABLES,
};

#define NEIGH_UPDATE_F_OVERRIDE 0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x00000002
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004
#define NEIGH_UPDATE_F_USE 0x10000000
#define NEIGH_UPDATE_F_EXT_LEARNED 0x20000000
#define NEIGH_UPDATE_F_ISROUTER 0x40000000
/* The top bit of a 32-bit word, so these flags must travel in a u32 as neigh_update takes them.
   The u8 flags of ___neigh_create cannot hold them. */
#define NEIGH_UPDATE_F_ADMIN 0x80000000

/* The view of a packet's control block on the proxy queue. */
struct neighbour_cb {
	unsigned long sched_next;
	unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
/* Views the packet's cb bytes in place, with no copy. Whatever another layer kept there is
   overwritten, so the fields mean something only while the packet is on the proxy queue. */
#define NEIGH_CB(skb) ((struct neighbour_cb *)(skb)->cb)

/* The /proc iterator behind a protocol's table listing. */
#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH 0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004
struct neigh_seq_state {
	/* Kept first because the seq_file namespace helpers treat the private pointer as a
	   seq_net_private. */
	struct seq_net_private p;
	struct neigh_table *tbl;
	struct neigh_hash_table *nht;
	void *(*neigh_sub_iter)(struct neigh_seq_state *state, struct neighbour *n, loff_t *pos);
	unsigned int bucket;
	unsigned int flags;
};

__BEGIN_DECLS
extern struct neigh_table *neigh_table_slots[NEIGH_NR_TABLES];
extern int sysctl_neigh_probe;

void neigh_table_init(int index, struct neigh_table *tbl);
int neigh_table_clear(int index, struct neigh_table *tbl);
struct neigh_table *neigh_find_table(int family);
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey);
/* With want_ref false the entry comes back without a reference of its own, so it may be used only
   within the RCU read section and must not be passed to neigh_release. */
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref);
struct neighbour *___neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, u8 flags,
				  bool exempt_from_gc, bool want_ref);
void neigh_destroy(struct neighbour *n);
bool neigh_remove_one(struct neighbour *n, struct neigh_table *tbl);
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
int neigh_carrier_down(struct neigh_table *tbl, struct net_device *dev);
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
u32 arp_hashfn(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
bool neigh_key_eq32(const struct neighbour *n, const void *pkey);
int neigh_gc_forced(struct neigh_table *tbl);
void neigh_gc_list_update(struct neighbour *n);

int __neigh_event_send(struct neighbour *n, struct sk_buff *skb);
int neigh_update(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid);
int neigh_update_ext(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
		     struct netlink_ext_ack *extack);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev);
void __neigh_set_probe_once(struct neighbour *n);
int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *n, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *n, struct sk_buff *skb);
int neigh_blackhole(struct neighbour *n, struct sk_buff *skb);
int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb);
void neigh_app_ns(struct neighbour *n);
void neigh_msg_notify(struct neighbour *n, int type, int flags, u32 pid);
void neigh_change_notify(struct neighbour *n, u32 pid);
void neigh_timer_handler(struct timer_list *t);

struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
				     struct net_device *dev);
struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
				   struct net_device *dev, int creat);
int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *key, struct net_device *dev);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);
void pneigh_queue_purge(struct sk_buff_head *list, struct net *net);
u32 pneigh_hash(const void *pkey, unsigned int key_len);
void neigh_proxy_process(struct timer_list *t);

unsigned long neigh_rand_reach_time(unsigned long base);
struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
void neigh_parms_put(struct neigh_parms *parms);
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler *handler);
void neigh_sysctl_unregister(struct neigh_parms *p);
int neigh_proc_dointvec(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int neigh_stat_proc_create(struct neigh_table *tbl);
void neigh_stat_proc_remove(struct neigh_table *tbl);
void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);

int neigh_nl_fill(struct sk_buff *skb, struct neighbour *n, u32 pid, u32 seq, int type, unsigned int flags);
size_t neigh_nlmsg_size(void);
int neigh_rtnl_init(void);
__END_DECLS

static inline void neigh_hold(struct neighbour *n) { refcount_inc(&n->refcnt); }
static inline struct neighbour *neigh_clone(struct neighbour *n)
{
	/* Accepts null and hands it back, so a pointer that may be unset can be cloned in one
	   expression; neigh_hold has no such check. */
	if (n)
		refcount_inc(&n->refcnt);
	return n;
}
static inline void neigh_release(struct neighbour *n)
{
	/* The decrement and the test are one atomic step, so just one of several releasing CPUs sees
	   zero and destroys the entry. The caller must not touch it afterwards. */
	if (refcount_dec_and_test(&n->refcnt))
		neigh_destroy(n);
}

/* Called before sending. 0 means the caller may send the packet now; otherwise __neigh_event_send
   decides, and a nonzero result means the caller must not send it. */
static inline int neigh_event_send(struct neighbour *n, struct sk_buff *skb)
{
	unsigned long now = jiffies;
	/* Writes only when the tick has changed. Many packets within one jiffy then share the cache
	   line for reading instead of pulling it from CPU to CPU. */
	if (READ_ONCE(n->used) != now)
		WRITE_ONCE(n->used, now);
	/* Read without the lock, as a quick filter. The mask is 0xc2 | 0x08 | 0x10 = 0xda, so
	   reachable (0x02) returns 0 at once, while stale (0x04), incomplete (0x01) or no state at all
	   takes the slow path. */
	if (!(READ_ONCE(n->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(n, skb);
	return 0;
}

/* The link-layer header of a packet through its device's header operations. */
static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
				  const void *daddr, const void *saddr, unsigned int len)
{
	/* Devices without link-layer headers may leave out the table or just this operation. The 0
	   then tells the caller that no header was added, which is not an error. */
	if (!dev->header_ops || !dev->header_ops->create)
		return 0;
	return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

#endif
