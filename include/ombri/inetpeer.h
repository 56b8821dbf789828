/* The inet peer store: per-namespace records of remote hosts, kept in a tree by address,
 * that carry the rate limits of ICMP errors and redirects towards each host and the
 * fragment counter of reassembly's distance check. */
#ifndef OMBRI_INETPEER_H
#define OMBRI_INETPEER_H

#include <ombri/rbtree.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/seqlock.h>
#include <ombri/types.h>
#include <uapi/ombri/rtnetlink.h>

/* IPv4 keys compare the address and the vif, IPv6 keys the four address words. */
struct inetpeer_addr {
	union {
		struct {
			__be32 addr;
			int vif;
		} a4;
		__be32 a6[4];
		u32 key[4];
	};
	__u16 family;
};

struct inet_peer {
	struct rb_node rb_node;
	struct inetpeer_addr daddr;
	u32 metrics[RTAX_MAX];
	u32 rate_tokens;
	u32 n_redirects;
	unsigned long rate_last;
	atomic_t rid; /* counts the fragments from this host, for reassembly's distance check */
	u32 dtime;    /* jiffies of the last release */
	refcount_t refcnt;
	struct rcu_head rcu;
};

struct inet_peer_base {
	struct rb_root rb_root;
	seqlock_t lock;
	int total;
};

/* The lock word of a fresh peer's metrics: every metric still unset. */
#define INETPEER_METRICS_NEW (~(u32)0)

extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

#ifdef __cplusplus
extern "C" {
#endif
void inet_peer_base_init(struct inet_peer_base *bp);
void inet_initpeers(void);
/* The collection threshold for a machine of ram_pages pages. */
int inet_peer_threshold_for(unsigned long ram_pages);
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create);
struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr, int vif, int create);
void inet_putpeer(struct inet_peer *p);
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);
void inetpeer_invalidate_tree(struct inet_peer_base *base);
#ifdef __cplusplus
}
#endif

#endif
