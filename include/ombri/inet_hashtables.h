/* The tables a connection protocol finds its sockets in: bound ports (bind buckets), the
 * listeners by port and by address and port, and the established table, which holds
 * request and time-wait sockets too. */
#ifndef OMBRI_INET_HASHTABLES_H
#define OMBRI_INET_HASHTABLES_H

#include <ombri/inet_connection_sock.h>
#include <ombri/jhash.h>
#include <ombri/list_nulls.h>
#include <ombri/netns_ipv4.h>

struct inet_timewait_death_row;
struct inet_timewait_sock;

/* The chain ends in a marker carrying a value instead of a null pointer. A lockless reader whose
   socket was moved to another chain meanwhile can see from the marker that it ended in the wrong
   one and start again. */
struct inet_ehash_bucket {
	struct hlist_nulls_head chain;
};

#define FASTREUSEPORT_ANY 1
#define FASTREUSEPORT_STRICT 2

/* Namespace, l3mdev and port together identify a bucket. The fast fields take no part in finding
   it. */
struct inet_bind_bucket {
	struct net *ib_net;
	int l3mdev;
	unsigned short port;
	signed char fastreuse;
	signed char fastreuseport;
	kuid_t fastuid;
	u8 fast_v6_rcv_saddr[16];
	__be32 fast_rcv_saddr;
	unsigned short fast_sk_family;
	bool fast_ipv6_only;
	struct hlist_node node;
	struct hlist_head owners;
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain;
};

/* A listening bucket: in listening_hash a nulls chain through the listeners' skc_nulls_node,
 * in lhash2 a chain through their icsk_listen_portaddr_node. */
struct inet_listen_hashbucket {
	spinlock_t lock;
	unsigned int count;
	/* Which member is live depends on the table the bucket belongs to. Zeroed memory is an empty
	   hlist but not an empty nulls chain, whose end must be a marker, so the two kinds need
	   different initialisation. */
	union {
		struct hlist_head head;
		struct hlist_nulls_head nulls_head;
	};
};

#define INET_LHTABLE_SIZE 32
#define LISTENING_NULLS_BASE (1U << 29)

struct inet_hashinfo {
	struct inet_ehash_bucket *ehash;
	spinlock_t *ehash_locks;
	/* Both masks are a power of two less one, as they are ANDed with the hash to give an index. */
	unsigned int ehash_mask;
	unsigned int ehash_locks_mask;
	struct kmem_cache *bind_bucket_cachep;
	struct inet_bind_hashbucket *bhash;
	unsigned int bhash_size;
	unsigned int lhash2_mask;
	struct inet_listen_hashbucket *lhash2;
	struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE];
};

/* Lets the same port or address in different namespaces fall into different buckets. It only
   spreads the entries, so lookups must still compare the namespace. */
static inline u32 net_hash_mix(const struct net *net) { return net->hash_mix; }

static inline u32 inet_bhashfn(const struct net *net, const __u16 lport, const u32 bhash_size)
{
	/* The mask works only if bhash_size is a power of two. With 1024 buckets and a mix of 5, port
	   8080 gives 8085 & 1023 = 917. The port is in host order. */
	return (lport + net_hash_mix(net)) & (bhash_size - 1);
}
static inline u32 inet_lhashfn(const struct net *net, const unsigned short num)
{
	/* Only the port and the namespace count, so listeners on one port share a chain whatever
	   address they are bound to. With a mix of 0, port 80 lands in bucket 16. */
	return (num + net_hash_mix(net)) & (INET_LHTABLE_SIZE - 1);
}
static inline u32 ipv4_portaddr_hash(const struct net *net, __be32 saddr, unsigned int port)
{
	/* The port is XORed in after the hash, so a hash made with port 0 can be kept and combined
	   with a port later to give the same value. */
	return jhash_1word(saddr, net_hash_mix(net)) ^ port;
}
static inline struct inet_ehash_bucket *inet_ehash_bucket(struct inet_hashinfo *hashinfo, unsigned int hash)
{
	return &hashinfo->ehash[hash & hashinfo->ehash_mask];
}
static inline spinlock_t *inet_ehash_lockp(struct inet_hashinfo *hashinfo, unsigned int hash)
{
	/* Several buckets may share a lock. With masks 0xffff and 0xff, hash 0x12345 picks bucket
	   0x2345 and lock 0x45. The lock mask must have no bit that the bucket mask lacks, or two
	   hashes of one bucket could take different locks. */
	return &hashinfo->ehash_locks[hash & hashinfo->ehash_locks_mask];
}

__BEGIN_DECLS
u32 inet_ehashfn(const struct net *net, const __be32 laddr, const __u16 lport, const __be32 faddr,
		 const __be16 fport);
/* The local port is passed in host order and the remote one in network order; swapping the
   conventions would give another hash and miss the socket. */
u32 inet_established_hash(const struct net *net, __be32 laddr, __u16 lport, __be32 faddr, __be16 fport);
int inet_hashinfo_init(struct inet_hashinfo *h);
int inet_hashinfo2_init_mod(struct inet_hashinfo *h);
/* The boot-time lhash2, sized by memory, with the connect-time perturbation table. */
void inet_hashinfo2_init(struct inet_hashinfo *h, const char *name, unsigned long numentries, int scale,
			 unsigned long low_limit, unsigned long high_limit);
extern struct inet_hashinfo tcp_hashinfo;
int inet_ehash_locks_alloc(struct inet_hashinfo *hashinfo);
void inet_ehash_locks_free(struct inet_hashinfo *hashinfo);
struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head, const unsigned short snum,
						 int l3mdev);
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, const unsigned short snum);
void inet_put_port(struct sock *sk);
int __inet_inherit_port(const struct sock *sk, struct sock *child);
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb, int doff,
				    const __be32 saddr, const __be16 sport, const __be32 daddr,
				    const unsigned short hnum, const int dif, const int sdif);
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo, const __be32 saddr,
				       const __be16 sport, const __be32 daddr, const u16 hnum, const int dif,
				       const int sdif);
bool inet_ehash_insert(struct sock *sk, struct sock *osk, bool *found_dup_sk);
bool inet_ehash_nolisten(struct sock *sk, struct sock *osk, bool *found_dup_sk);
int __inet_hash(struct sock *sk, struct sock *osk);
int inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u64 port_offset,
			int (*check_established)(struct inet_timewait_death_row *, struct sock *, __u16,
						 struct inet_timewait_sock **));
void sock_gen_put(struct sock *sk);
void sock_edemux(struct sk_buff *skb);
__END_DECLS

/* The bucket of (namespace, l3mdev, port) in a bind chain whose lock the caller holds. */
static inline struct inet_bind_bucket *inet_bind_bucket_find(struct inet_bind_hashbucket *head, const struct net *net,
							     int l3mdev, unsigned short port)
{
	struct inet_bind_bucket *tb;
	/* Unrelated ports and namespaces can share a chain, so the hash alone proves nothing and all
	   three parts are compared. */
	hlist_for_each_entry(tb, &head->chain, node)
		if (net_eq(tb->ib_net, net) && tb->l3mdev == l3mdev && tb->port == port)
			return tb;
	/* A caller that adds a bucket after this result must still hold the same chain lock, or
	   another CPU could add the same one in between. */
	return nullptr;
}

static inline struct inet_hashinfo *sk_hashinfo(const struct sock *sk)
{
	/* Nothing checks the cast, so this holds only for sockets of protocols whose table pointer
	   leads to an inet_hashinfo. */
	return (struct inet_hashinfo *)sk->sk_prot->h;
}

/* The four-tuple match of the established table, as one 64-bit address pair and one
 * 32-bit port pair. */
static inline bool inet_match(struct net *net, const struct sock *sk, const u64 cookie, const u32 ports,
			      const int dif, const int sdif)
{
	/* The fields are read without the socket's lock, so a match is a snapshot. A lockless lookup
	   has to match again once it holds a reference, since the socket may have changed in between. */
	if (!net_eq(sock_net(sk), net) || READ_ONCE(sk->sk_portpair) != ports || sk->sk_addrpair != cookie)
		return false;
	int bound = READ_ONCE(sk->sk_bound_dev_if);
	/* An unbound socket has 0 here and so matches only when dif or sdif is 0. With dif 2 and sdif
	   0 it matches; with dif 2 and sdif 3 it does not, and the socket must be bound to 2 or 3. */
	return bound == dif || bound == sdif;
}
/* Declares a variable literally named __name_cookie, so it can be used once per scope. The source
   goes in the low half and the destination in the high half, which must agree with how sk_addrpair
   reads as one number, or inet_match misses the right socket. */
#define INET_ADDR_COOKIE(saddr, daddr) const u64 __name_cookie = ((u64)(daddr) << 32) | (u32)(saddr)
/* Source 0x1234 and destination 0x01bb give 0x01bb1234. The source is not masked, so it must be a
   16-bit value or it would spill into the destination half. */
#define INET_COMBINED_PORTS(__sport, __dport) ((((u32)(__dport) << 16) | (__sport)))

#endif
