// The connection protocols' socket tables: bind buckets, the two listening tables, the
// established table with its lock-free lookup and replacing insertion, and the choice of a
// local port when a socket connects unbound.
#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/inet_hashtables.h>
#include <ombri/inet_timewait_sock.h>
#include <ombri/prandom.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/secure_seq.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/snmp.h>
#include <ombri/sock_reuseport.h>
#include <ombri/netns_ipv4.h>
#include <ombri/err.h>
#include <ombri/log2.h>

namespace {

// Keys the established hash. It is drawn once, on the first hash: a later change would leave
// sockets already in the table under hashes that lookups no longer compute.
constinit u32 inet_ehash_secret;
constinit int inet_ehash_secret_ready;
constinit DEFINE_SPINLOCK(inet_ehash_secret_lock);

// The connect-time search's perturbation: one word per 16-bit slot of the port offset.
constexpr unsigned int INET_TABLE_PERTURB_SIZE = 1U << 16;
// One table shared by every inet_hashinfo. An init function allocates it, and the first connect
// that has to pick a port fills it with random words.
constinit u32 *table_perturb;
constinit int table_perturb_filled;
constinit DEFINE_SPINLOCK(table_perturb_lock);

bool sk_unhashed(const struct sock *sk) { return hlist_nulls_unhashed(&sk->sk_nulls_node); }

// Passes the local side first, as the packet lookup does with its daddr and hnum, so a socket and
// the packets addressed to it get the same hash.
u32 sk_ehashfn(const struct sock *sk)
{
	return inet_ehashfn(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
}

struct inet_listen_hashbucket *inet_lhash2_bucket(struct inet_hashinfo *h, u32 hash)
{
	return &h->lhash2[hash & h->lhash2_mask];
}

// The bucket follows from namespace, local address and port, so none of these may change while the
// socket is listening: inet_unhash2 computes the bucket again to find its lock and count.
struct inet_listen_hashbucket *inet_lhash2_bucket_of(struct inet_hashinfo *h, const struct sock *sk)
{
	return inet_lhash2_bucket(h, ipv4_portaddr_hash(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num));
}

void table_perturb_fill()
{
	if (READ_ONCE(table_perturb_filled))
		return;
	spin_lock_bh(&table_perturb_lock);
	// Tested again under the lock, so a CPU that waited here does not overwrite words that
	// connects have already advanced.
	if (!table_perturb_filled) {
		get_random_bytes(table_perturb, INET_TABLE_PERTURB_SIZE * sizeof(*table_perturb));
		smp_store_release(&table_perturb_filled, 1);
	}
	spin_unlock_bh(&table_perturb_lock);
}

// Rates how well a listener fits, or gives -1 for no match. An unbound IPv6 socket scores 1, an
// unbound IPv4 one 2, and an IPv4 socket bound to the device whose preferred CPU is this one
// scores 4.
int inet_listener_score(struct sock *sk, struct net *net, const unsigned short hnum, const __be32 daddr,
			const int dif, const int sdif)
{
	if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum || (sk->sk_family == AF_INET6 && sk->sk_ipv6only))
		return -1;
	// Exact comparison only: a wildcard listener matches when the caller passes INADDR_ANY as
	// daddr, which is the second pass of __inet_lookup_listener.
	if (sk->sk_rcv_saddr != daddr)
		return -1;
	int bound = sk->sk_bound_dev_if;
	if (bound && bound != dif && bound != sdif)
		return -1;
	int score = bound ? 2 : 1;
	if (sk->sk_family == AF_INET)
		score++;
	if (READ_ONCE(sk->sk_incoming_cpu) == (int)raw_smp_processor_id())
		score++;
	return score;
}

// Returns the best-scoring listener of one bucket, taking no reference; the caller must be inside
// an RCU read section. The result may also be an error pointer from the reuseport selection, which
// __inet_lookup_listener turns into null.
struct sock *inet_listener_bucket_walk(struct net *net, struct inet_listen_hashbucket *ilb2, struct sk_buff *skb,
				       int doff, const __be32 saddr, __be16 sport, const __be32 daddr,
				       const unsigned short hnum, const int dif, const int sdif)
{
	struct sock *result = nullptr;
	int hiscore = 0;
	struct inet_connection_sock *icsk;
	hlist_for_each_entry_rcu(icsk, &ilb2->head, icsk_listen_portaddr_node) {
		struct sock *sk = (struct sock *)icsk;
		int score = inet_listener_score(sk, net, hnum, daddr, dif, sdif);
		// Strictly greater, so among equal scores the socket nearer the front of the chain wins,
		// and a score of -1 never beats the initial 0.
		if (score > hiscore) {
			if (sk->sk_reuseport) {
				u32 phash = inet_ehashfn(net, daddr, hnum, saddr, sport);
				// The flow hash picks the group member, so packets of one flow tend to reach the
				// same listener. A null answer falls back to sk itself, and the walk goes on
				// looking for a better score.
				struct sock *chosen = reuseport_select_sock(sk, phash, skb, doff);
				if (chosen)
					return chosen;
			}
			result = sk;
			hiscore = score;
		}
	}
	return result;
}

// Joins the group of a listener already in the bucket that agrees on family, v6only, device, bind
// bucket, owner and address, or else starts a new group. The caller holds the bucket lock, so two
// matching listeners cannot miss each other and end up in separate groups.
int inet_reuseport_join(struct sock *sk, struct inet_listen_hashbucket *ilb)
{
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	kuid_t uid = sock_i_uid(sk);
	struct hlist_nulls_node *node;
	struct sock *sk2;
	hlist_nulls_for_each_entry(sk2, node, &ilb->nulls_head, sk_nulls_node) {
		if (sk2 != sk && sk2->sk_family == sk->sk_family && sk2->sk_ipv6only == sk->sk_ipv6only &&
		    sk2->sk_bound_dev_if == sk->sk_bound_dev_if && inet_csk(sk2)->icsk_bind_hash == tb &&
		    sk2->sk_reuseport && uid_eq(uid, sock_i_uid(sk2)) && inet_rcv_saddr_equal(sk, sk2, false))
			return reuseport_add_sock(sk, sk2, inet_rcv_saddr_any(sk));
	}
	return reuseport_alloc(sk, inet_rcv_saddr_any(sk));
}

void inet_hash2(struct inet_hashinfo *h, struct sock *sk)
{
	struct inet_listen_hashbucket *ilb2 = inet_lhash2_bucket_of(h, sk);
	spin_lock(&ilb2->lock);
	// Reuseport IPv6 listeners go to the tail, behind sockets already there. The list head keeps
	// no tail pointer, so the last node is found by walking, under the lock.
	if (sk->sk_reuseport && sk->sk_family == AF_INET6) {
		struct hlist_node *last = nullptr;
		for (struct hlist_node *n = ilb2->head.first; n; n = n->next)
			last = n;
		if (last)
			hlist_add_behind_rcu(&inet_csk(sk)->icsk_listen_portaddr_node, last);
		else
			hlist_add_head_rcu(&inet_csk(sk)->icsk_listen_portaddr_node, &ilb2->head);
	} else {
		hlist_add_head_rcu(&inet_csk(sk)->icsk_listen_portaddr_node, &ilb2->head);
	}
	ilb2->count++;
	spin_unlock(&ilb2->lock);
}

// Undoes inet_hash2. Like it, this runs with the listening_hash bucket's lock held, so the lock
// order is listening_hash first, lhash2 second.
void inet_unhash2(struct inet_hashinfo *h, struct sock *sk)
{
	struct inet_listen_hashbucket *ilb2 = inet_lhash2_bucket_of(h, sk);
	if (WARN_ON_ONCE(hlist_unhashed(&inet_csk(sk)->icsk_listen_portaddr_node)))
		return;
	spin_lock(&ilb2->lock);
	hlist_del_init_rcu(&inet_csk(sk)->icsk_listen_portaddr_node);
	ilb2->count--;
	spin_unlock(&ilb2->lock);
}

/* An entry of the chain with the socket's own four-tuple, device and namespace. */
struct sock *inet_ehash_lookup_by_sk(struct sock *sk, struct hlist_nulls_head *list)
{
	const u64 cookie = sk->sk_addrpair;
	const u32 ports = sk->sk_portpair;
	struct hlist_nulls_node *node;
	struct sock *esk;
	hlist_nulls_for_each_entry(esk, node, list, sk_nulls_node) {
		if (esk->sk_hash != sk->sk_hash || esk->sk_family != sk->sk_family)
			continue;
		// For IPv6 the 32-bit address pair that inet_match compares is not the whole address, so
		// both 128-bit addresses are compared first.
		if (sk->sk_family == AF_INET6 &&
		    (memcmp(esk->__sk_common.skc_v6_daddr, sk->__sk_common.skc_v6_daddr, 16) ||
		     memcmp(esk->__sk_common.skc_v6_rcv_saddr, sk->__sk_common.skc_v6_rcv_saddr, 16)))
			continue;
		if (inet_match(sock_net(sk), esk, cookie, ports, sk->sk_bound_dev_if, 0))
			return esk;
	}
	return nullptr;
}

// Asks the protocol whether sk may take over the four-tuple of a time-wait socket. A protocol
// without the hook answers 0, which means the port stays in use.
int twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
	const struct timewait_sock_ops *ops = sk->sk_prot->twsk_prot;
	if (ops && ops->twsk_unique)
		return ops->twsk_unique(sk, sktw, twp);
	return 0;
}

// Claims local port lport for sk if its four-tuple is free, and hashes sk in the same step. Test
// and insertion share one hold of the chain's lock, so two connects cannot both claim the tuple.
// Returns -EADDRNOTAVAIL if a live socket, or a time-wait one that may not be reused, has it.
int inet_check_established_unique(struct inet_timewait_death_row *death_row, struct sock *sk, __u16 lport,
				  struct inet_timewait_sock **twp)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_sock *inet = inet_sk(sk);
	// Addresses are named as an incoming packet sees them: daddr is this socket's own address and
	// saddr the peer's, which gives the cookie the layout used by __inet_lookup_established.
	__be32 daddr = inet->inet_rcv_saddr;
	__be32 saddr = inet->inet_daddr;
	int dif = sk->sk_bound_dev_if;
	struct net *net = sock_net(sk);
	const u64 cookie = ((u64)daddr << 32) | (u32)saddr;
	const u32 ports = INET_COMBINED_PORTS(inet->inet_dport, lport);
	unsigned int hash = inet_ehashfn(net, daddr, lport, saddr, inet->inet_dport);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hinfo, hash);
	spinlock_t *lock = inet_ehash_lockp(hinfo, hash);
	struct inet_timewait_sock *tw = nullptr;
	struct hlist_nulls_node *node;
	struct sock *sk2;

	spin_lock(lock);
	hlist_nulls_for_each_entry(sk2, node, &head->chain, sk_nulls_node) {
		if (sk2->sk_hash != hash)
			continue;
		if (likely(inet_match(net, sk2, cookie, ports, dif, 0))) {
			if (sk2->sk_state == TCP_TIME_WAIT) {
				tw = inet_twsk(sk2);
				// Leaving the loop here keeps tw set, which marks it for replacement below; every
				// other match ends in failure.
				if (twsk_unique(sk, sk2, twp))
					break;
			}
			spin_unlock(lock);
			return -EADDRNOTAVAIL;
		}
	}
	// Port and hash are written before the socket is linked, since lock-free readers can match it
	// as soon as it is in the chain.
	inet->inet_num = lport;
	inet->inet_sport = cpu_to_be16(lport);
	sk->sk_hash = hash;
	WARN_ON(!sk_unhashed(sk));
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
	if (tw) {
		// The chain's reference of the time-wait socket goes with its place.
		hlist_nulls_del_init_rcu(&tw->tw_node);
		// A plain decrement, so this must not be the last reference: tw is still used below or by
		// the caller.
		refcount_dec(&tw->tw_refcnt);
		__NET_INC_STATS(net, OMBRI_MIB_TIMEWAITRECYCLED);
	}
	spin_unlock(lock);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	// A caller that passes twp takes over the time-wait socket, or null if there was none, and
	// must deschedule it itself. Otherwise that is done here, after the chain lock is dropped.
	if (twp)
		*twp = tw;
	else if (tw)
		inet_twsk_deschedule_put(tw);
	return 0;
}

// Gives the port search a keyed starting point per address pair and destination port.
// __inet_hash_connect uses the low 16 bits as the perturbation slot and the high 32 bits as the
// base offset.
u64 inet_sk_port_offset(const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);
	return secure_ipv4_port_ephemeral(inet->inet_rcv_saddr, inet->inet_daddr, inet->inet_dport);
}

} // namespace

extern "C" {

u32 inet_ehashfn(const struct net *net, const __be32 laddr, const __u16 lport, const __be32 faddr,
		 const __be16 fport)
{
	if (!READ_ONCE(inet_ehash_secret_ready)) {
		spin_lock_bh(&inet_ehash_secret_lock);
		// Checked again under the lock: two CPUs may both see the flag clear, and a second draw
		// would change a secret that hashes were already made with.
		if (!inet_ehash_secret_ready) {
			get_random_bytes(&inet_ehash_secret, sizeof(inet_ehash_secret));
			smp_store_release(&inet_ehash_secret_ready, 1);
		}
		spin_unlock_bh(&inet_ehash_secret_lock);
	}
	// The ports share one word, the foreign one on top in network order. On a little-endian
	// machine foreign port 80 reads 0x5000, so with local port 40000 (0x9c40) the word is
	// 0x50009c40.
	const u32 words[3] = { laddr, faddr, ((u32)fport << 16) | lport };
	// The namespace's mix is added to the seed, so equal four-tuples in different namespaces
	// usually land in different chains.
	return jhash2(words, 3, inet_ehash_secret + net_hash_mix(net));
}

u32 inet_established_hash(const struct net *net, __be32 laddr, __u16 lport, __be32 faddr, __be16 fport)
{
	return inet_ehashfn(net, laddr, lport, faddr, fport);
}

int inet_hashinfo_init(struct inet_hashinfo *h)
{
	for (unsigned int i = 0; i < INET_LHTABLE_SIZE; i++) {
		spin_lock_init(&h->listening_hash[i].lock);
		// The end marker carries the chain's index plus a base. __inet_lookup_established compares
		// the marker it stops at with its own slot, and the base keeps listening markers apart
		// from those.
		INIT_HLIST_NULLS_HEAD(&h->listening_hash[i].nulls_head, i + LISTENING_NULLS_BASE);
		h->listening_hash[i].count = 0;
	}
	h->lhash2 = nullptr;
	return 0;
}

// Sets up lhash2 at run time with a fixed size. The perturbation table is allocated only if no
// earlier caller did so, and it stays in place even when the lhash2 allocation then fails.
int inet_hashinfo2_init_mod(struct inet_hashinfo *h)
{
	if (!READ_ONCE(table_perturb)) {
		u32 *t = (u32 *)kmalloc(INET_TABLE_PERTURB_SIZE * sizeof(u32), GFP_KERNEL);
		if (!t)
			return -ENOMEM;
		// If another caller installed its table first, cmpxchg returns that one and this copy is
		// freed.
		if (cmpxchg(&table_perturb, (u32 *)nullptr, t))
			kfree(t);
	}
	h->lhash2 = (struct inet_listen_hashbucket *)kmalloc_array(INET_LHTABLE_SIZE, sizeof(*h->lhash2), GFP_KERNEL);
	if (!h->lhash2)
		return -ENOMEM;
	// Buckets are chosen with hash & mask, so INET_LHTABLE_SIZE has to be a power of two.
	h->lhash2_mask = INET_LHTABLE_SIZE - 1;
	for (unsigned int i = 0; i <= h->lhash2_mask; i++) {
		spin_lock_init(&h->lhash2[i].lock);
		INIT_HLIST_HEAD(&h->lhash2[i].head);
		h->lhash2[i].count = 0;
	}
	return 0;
}

/* The boot-time form: lhash2 sized by memory and the perturbation table beside it, both
 * needed before any socket exists. */
void inet_hashinfo2_init(struct inet_hashinfo *h, const char *name, unsigned long numentries, int scale,
			 unsigned long low_limit, unsigned long high_limit)
{
	h->lhash2 = (struct inet_listen_hashbucket *)alloc_large_system_hash(
		name, sizeof(*h->lhash2), numentries, scale, 0, nullptr, &h->lhash2_mask, low_limit, high_limit);
	for (unsigned int i = 0; i <= h->lhash2_mask; i++) {
		spin_lock_init(&h->lhash2[i].lock);
		INIT_HLIST_HEAD(&h->lhash2[i].head);
		h->lhash2[i].count = 0;
	}
	table_perturb = (u32 *)kmalloc(INET_TABLE_PERTURB_SIZE * sizeof(u32), GFP_KERNEL);
	if (!table_perturb)
		panic("TCP: failed to alloc table_perturb");
}

// Allocates the locks that established chains share; ehash_mask must be set before this call.
int inet_ehash_locks_alloc(struct inet_hashinfo *hashinfo)
{
	// 32 locks per possible CPU, rounded up to a power of two but no more than there are chains.
	// Six CPUs give 192, rounded to 256; with ehash_mask 63 that drops to 64, and the lock mask
	// becomes 63.
	unsigned int nblocks = roundup_pow_of_two(32 * num_possible_cpus());
	nblocks = min(nblocks, hashinfo->ehash_mask + 1);
	hashinfo->ehash_locks = (spinlock_t *)kvmalloc_node(nblocks * sizeof(spinlock_t), GFP_KERNEL, -1);
	if (!hashinfo->ehash_locks)
		return -ENOMEM;
	for (unsigned int i = 0; i < nblocks; i++)
		spin_lock_init(&hashinfo->ehash_locks[i]);
	hashinfo->ehash_locks_mask = nblocks - 1;
	return 0;
}

void inet_ehash_locks_free(struct inet_hashinfo *hashinfo)
{
	kvfree(hashinfo->ehash_locks);
	hashinfo->ehash_locks = nullptr;
}

// The caller holds head->lock, hence the atomic allocation. The new bucket has no owners and zero
// reuse flags; the connect path sets both flags to -1 afterwards.
struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head, const unsigned short snum,
						 int l3mdev)
{
	struct inet_bind_bucket *tb = (struct inet_bind_bucket *)kmem_cache_alloc(cachep, GFP_ATOMIC);
	if (!tb)
		return nullptr;
	tb->ib_net = net;
	tb->l3mdev = l3mdev;
	tb->port = snum;
	tb->fastreuse = 0;
	tb->fastreuseport = 0;
	INIT_HLIST_HEAD(&tb->owners);
	hlist_add_head(&tb->node, &head->chain);
	return tb;
}

// Frees the bucket only once its last owner is gone, so it can be called after each removal. The
// caller holds the bucket chain's lock.
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
	if (hlist_empty(&tb->owners)) {
		__hlist_del(&tb->node);
		kmem_cache_free(cachep, tb);
	}
}

void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, const unsigned short snum)
{
	inet_sk(sk)->inet_num = snum;
	hlist_add_head(&sk->sk_bind_node, &tb->owners);
	inet_csk(sk)->icsk_bind_hash = tb;
}

// Gives the port back. The socket leaves the owners list before the destroy call, which tests that
// list for emptiness; with icsk_bind_hash cleared, a second call does nothing.
void inet_put_port(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = sk_hashinfo(sk);
	const int bhash = (int)inet_bhashfn(sock_net(sk), inet_sk(sk)->inet_num, hashinfo->bhash_size);
	struct inet_bind_hashbucket *head = &hashinfo->bhash[bhash];

	spin_lock_bh(&head->lock);
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	if (tb) {
		__hlist_del(&sk->sk_bind_node);
		INIT_HLIST_NODE(&sk->sk_bind_node);
		inet_csk(sk)->icsk_bind_hash = nullptr;
		inet_sk(sk)->inet_num = 0;
		inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
	}
	spin_unlock_bh(&head->lock);
}

// Adds a child connection to the bind bucket of its local port, normally the listener's own. Fails
// with -ENOENT if the listener has already given up its port, or -ENOMEM if a new bucket is needed
// and cannot be had.
int __inet_inherit_port(const struct sock *sk, struct sock *child)
{
	struct inet_hashinfo *table = sk_hashinfo(sk);
	unsigned short port = inet_sk(child)->inet_num;
	struct net *net = sock_net(sk);
	struct inet_bind_hashbucket *head = &table->bhash[inet_bhashfn(net, port, table->bhash_size)];

	spin_lock(&head->lock);
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	if (unlikely(!tb)) {
		spin_unlock(&head->lock);
		return -ENOENT;
	}
	if (tb->port != port) {
		// A transparent proxy redirected the connection to this listener: the child
		// keeps the port it was addressed to.
		tb = inet_bind_bucket_find(head, net, 0, port);
		if (!tb) {
			tb = inet_bind_bucket_create(table->bind_bucket_cachep, net, head, port, 0);
			if (!tb) {
				spin_unlock(&head->lock);
				return -ENOMEM;
			}
		}
		// The bucket is new or belongs to other sockets, so its reuse flags must take the child
		// into account before it becomes an owner.
		inet_csk_update_fastreuse(tb, child);
	}
	inet_bind_hash(child, tb, port);
	spin_unlock(&head->lock);
	return 0;
}

struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb, int doff,
				    const __be32 saddr, const __be16 sport, const __be32 daddr,
				    const unsigned short hnum, const int dif, const int sdif)
{
	rcu_read_lock();
	u32 hash2 = ipv4_portaddr_hash(net, daddr, hnum);
	struct sock *result = inet_listener_bucket_walk(net, inet_lhash2_bucket(hashinfo, hash2), skb, doff, saddr,
							sport, daddr, hnum, dif, sdif);
	// The wildcard bucket is searched only when no listener on the exact address matched, so a
	// specific address wins whatever the scores.
	if (!result) {
		hash2 = ipv4_portaddr_hash(net, cpu_to_be32(INADDR_ANY), hnum);
		result = inet_listener_bucket_walk(net, inet_lhash2_bucket(hashinfo, hash2), skb, doff, saddr, sport,
						   cpu_to_be32(INADDR_ANY), hnum, dif, sdif);
	}
	rcu_read_unlock();
	if (IS_ERR(result))
		return nullptr;
	return result;
}

// Finds the entry for a packet's four-tuple without taking a lock. The result may be a full,
// time-wait or request socket and carries a reference, which the caller drops with sock_gen_put.
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo, const __be32 saddr,
				       const __be16 sport, const __be32 daddr, const u16 hnum, const int dif,
				       const int sdif)
{
	const u64 cookie = ((u64)daddr << 32) | (u32)saddr;
	const u32 ports = INET_COMBINED_PORTS(sport, hnum);
	unsigned int hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
	unsigned int slot = hash & hashinfo->ehash_mask;
	struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
	struct hlist_nulls_node *node;
	struct sock *sk;

	rcu_read_lock();
begin:
	hlist_nulls_for_each_entry_rcu(sk, node, &head->chain, sk_nulls_node) {
		if (sk->sk_hash != hash)
			continue;
		if (likely(inet_match(net, sk, cookie, ports, dif, sdif))) {
			// A count of 0 is an entry on its way out: what replaces it stands further
			// down the chain, so the walk goes on rather than giving up.
			if (unlikely(!refcount_inc_not_zero(&sk->sk_refcnt)))
				continue;
			// Until the reference was taken, the object could have been freed and reused for
			// another connection, so its keys are compared once more. On a mismatch the node may
			// sit in another chain, and the walk starts over.
			if (unlikely(!inet_match(net, sk, cookie, ports, dif, sdif))) {
				sock_gen_put(sk);
				goto begin;
			}
			goto found;
		}
	}
	// Ending on another chain's marker: an entry moved under us.
	if (get_nulls_value(node) != slot)
		goto begin;
	sk = nullptr;
found:
	rcu_read_unlock();
	return sk;
}

// Hashes sk in one of three ways: in place of osk, after a search for a duplicate when
// found_dup_sk is given, or unconditionally. It returns false when sk was not inserted.
bool inet_ehash_insert(struct sock *sk, struct sock *osk, bool *found_dup_sk)
{
	struct inet_hashinfo *hashinfo = sk_hashinfo(sk);
	bool ret = true;

	WARN_ON_ONCE(!sk_unhashed(sk));
	sk->sk_hash = sk_ehashfn(sk);
	struct hlist_nulls_head *list = &inet_ehash_bucket(hashinfo, sk->sk_hash)->chain;
	spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

	spin_lock(lock);
	if (osk) {
		// Only one chain lock is held, so the replaced socket must have the same hash as the new
		// one.
		WARN_ON_ONCE(sk->sk_hash != osk->sk_hash);
		if (!hlist_nulls_unhashed(&osk->sk_nulls_node)) {
			// The new socket is in the chain before the old one leaves it, so a
			// reader always finds one of them.
			hlist_nulls_add_tail_rcu(&sk->sk_nulls_node, list);
			hlist_nulls_del_init_rcu(&osk->sk_nulls_node);
			refcount_dec(&osk->sk_refcnt);
		} else {
			// Someone else already removed osk, so its successor, if any, is not ours to add; sk
			// stays unhashed and *found_dup_sk is not written.
			ret = false;
		}
		spin_unlock(lock);
		return ret;
	}
	if (found_dup_sk) {
		struct sock *dup = inet_ehash_lookup_by_sk(sk, list);
		*found_dup_sk = dup != nullptr;
		if (dup)
			ret = false;
	}
	if (ret)
		hlist_nulls_add_head_rcu(&sk->sk_nulls_node, list);
	spin_unlock(lock);
	return ret;
}

// Inserts sk and counts it as in use. On failure the socket is consumed: it is counted as an
// orphan, closed, marked dead and destroyed, so a caller must not touch it after a false return.
bool inet_ehash_nolisten(struct sock *sk, struct sock *osk, bool *found_dup_sk)
{
	bool ok = inet_ehash_insert(sk, osk, found_dup_sk);
	if (ok) {
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	} else {
		percpu_counter_inc(sk->sk_prot->orphan_count);
		inet_sk_set_state(sk, TCP_CLOSE);
		sock_set_flag(sk, SOCK_DEAD);
		inet_csk_destroy_sock(sk);
	}
	return ok;
}

// Listening sockets enter both listening tables, any other state goes to the established table.
// The bucket locks are taken without disabling bottom halves, so the caller must have done that,
// as inet_hash does.
int __inet_hash(struct sock *sk, struct sock *osk)
{
	struct inet_hashinfo *hashinfo = sk_hashinfo(sk);
	int err = 0;

	if (sk->sk_state != TCP_LISTEN) {
		inet_ehash_nolisten(sk, osk, nullptr);
		return 0;
	}
	WARN_ON(!sk_unhashed(sk));
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_lhashfn(sock_net(sk), sk->sk_num)];

	spin_lock(&ilb->lock);
	if (sk->sk_reuseport) {
		// Joining comes before linking, so a failure here leaves nothing to undo in either table.
		err = inet_reuseport_join(sk, ilb);
		if (err)
			goto unlock;
	}
	if (sk->sk_reuseport && sk->sk_family == AF_INET6)
		hlist_nulls_add_tail_rcu(&sk->sk_nulls_node, &ilb->nulls_head);
	else
		hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &ilb->nulls_head);
	inet_hash2(hashinfo, sk);
	ilb->count++;
	// Lookups return listeners without a reference, so the socket's memory has to outlive the RCU
	// readers that may still hold a pointer to it.
	sock_set_flag(sk, SOCK_RCU_FREE);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
unlock:
	spin_unlock(&ilb->lock);
	return err;
}

int inet_hash(struct sock *sk)
{
	int err = 0;
	if (sk->sk_state != TCP_CLOSE) {
		local_bh_disable();
		err = __inet_hash(sk, nullptr);
		local_bh_enable();
	}
	return err;
}

void inet_unhash(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = sk_hashinfo(sk);
	struct inet_listen_hashbucket *ilb = nullptr;
	spinlock_t *lock;

	if (sk_unhashed(sk))
		return;
	// The state decides which table and lock are used, so a listener must be unhashed before its
	// state leaves TCP_LISTEN.
	if (sk->sk_state == TCP_LISTEN) {
		ilb = &hashinfo->listening_hash[inet_lhashfn(sock_net(sk), sk->sk_num)];
		lock = &ilb->lock;
	} else {
		lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
	}
	spin_lock_bh(lock);
	// The first test ran without the lock; another CPU may have unhashed the socket since, and a
	// second removal would upset the counts.
	if (sk_unhashed(sk))
		goto unlock;
	if (rcu_access_pointer(sk->sk_reuseport_cb))
		reuseport_detach_sock(sk);
	if (ilb) {
		inet_unhash2(hashinfo, sk);
		ilb->count--;
	}
	hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
unlock:
	spin_unlock_bh(lock);
}

// Finds a local port for an outgoing connection and hashes the socket. With a port already bound
// only that one is tried; otherwise the local range is scanned in steps of two, one parity per
// pass.
int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u64 port_offset,
			int (*check_established)(struct inet_timewait_death_row *, struct sock *, __u16,
						 struct inet_timewait_sock **))
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_timewait_sock *tw = nullptr;
	struct inet_bind_hashbucket *head;
	int port = inet_sk(sk)->inet_num;
	struct net *net = sock_net(sk);
	struct inet_bind_bucket *tb;
	u32 remaining, offset, index;
	int ret, i, low, high;
	const int l3mdev = 0;

	if (port) {
		head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
		tb = inet_csk(sk)->icsk_bind_hash;
		spin_lock_bh(&head->lock);
		// sk is the port's only owner, so no other socket in the bucket can hold the same
		// four-tuple and the uniqueness check is skipped.
		if (hlist_entry_safe(tb->owners.first, struct sock, sk_bind_node) == sk && !sk->sk_bind_node.next) {
			inet_ehash_nolisten(sk, nullptr, nullptr);
			spin_unlock_bh(&head->lock);
			return 0;
		}
		spin_unlock_bh(&head->lock);
		return check_established(death_row, sk, (u16)port, nullptr);
	}

	inet_get_local_port_range(net, &low, &high);
	high++; // [low, high]: the scan's end is one past the last port
	remaining = (u32)(high - low);
	// An even count keeps the parity when the scan wraps. The range 32768 to 60999 gives high
	// 61000 and remaining 28232; a range of one port stays at 1.
	if (likely(remaining > 1))
		remaining &= ~1U;

	table_perturb_fill();
	index = (u32)port_offset & (INET_TABLE_PERTURB_SIZE - 1);
	offset = READ_ONCE(table_perturb[index]) + (u32)(port_offset >> 32);
	offset %= remaining;
	// The first pass takes the ports of low's parity, which automatic binds take last.
	offset &= ~1U;

other_parity_scan:
	port = low + (int)offset;
	for (i = 0; i < (int)remaining; i += 2, port += 2) {
		// With that range and offset 28000 the scan starts at 60768 and runs to 60998; the next
		// value, 61000, wraps to 32768. The second pass starts at 60769 and wraps from 61001 to
		// 32769.
		if (unlikely(port >= high))
			port -= (int)remaining;
		if (inet_is_local_reserved_port(net, (unsigned short)port))
			continue;
		head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
		spin_lock_bh(&head->lock);
		tb = inet_bind_bucket_find(head, net, l3mdev, (unsigned short)port);
		if (tb) {
			// A port bound by bind() is never shared with a connect.
			if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
				goto next_port;
			WARN_ON(hlist_empty(&tb->owners));
			// Other connects may own this port too, as long as the four-tuples differ. On success
			// the check has already hashed sk and may have handed back a time-wait socket in tw.
			if (!check_established(death_row, sk, (u16)port, &tw))
				goto ok;
			goto next_port;
		}
		tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, (u16)port, l3mdev);
		if (!tb) {
			spin_unlock_bh(&head->lock);
			return -ENOMEM;
		}
		// -1 marks a bucket made by connect, which later scans may share. The zeros set at
		// creation would make it look bound by bind().
		tb->fastreuse = -1;
		tb->fastreuseport = -1;
		goto ok;
next_port:
		spin_unlock_bh(&head->lock);
		cond_resched();
	}
	// After the first pass offset turns odd and the other parity is tried; after the second it is
	// even again and the search gives up.
	offset++;
	if ((offset & 1) && remaining > 1)
		goto other_parity_scan;
	return -EADDRNOTAVAIL;

ok:
	{
		// Moves the slot past the port just found, so the next connect to this destination starts
		// further on. Success at i = 6 with a random 4 adds 8, one step beyond that port; at i = 0
		// with a random 14 it adds 16.
		int step = max(i, (int)(prandom_u32() & 7) * 2);
		WRITE_ONCE(table_perturb[index], READ_ONCE(table_perturb[index]) + (u32)step + 2);
	}
	inet_bind_hash(sk, tb, (u16)port);
	// Still unhashed only when the bucket was newly created, since check_established hashes the
	// socket itself.
	if (sk_unhashed(sk)) {
		inet_sk(sk)->inet_sport = cpu_to_be16((u16)port);
		inet_ehash_nolisten(sk, (struct sock *)tw, nullptr);
	}
	if (tw)
		inet_twsk_bind_unhash(tw, hinfo);
	// The bucket lock is held until the socket is both an owner and hashed, so another connect
	// scanning this port sees it complete.
	spin_unlock_bh(&head->lock);
	if (tw)
		inet_twsk_deschedule_put(tw);
	ret = 0;
	return ret;
}

int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	u64 port_offset = 0;
	// The offset only matters to the port search, so a socket that already has a port passes 0.
	if (!inet_sk(sk)->inet_num)
		port_offset = inet_sk_port_offset(sk);
	return __inet_hash_connect(death_row, sk, port_offset, inet_check_established_unique);
}

// Drops a reference to whatever kind of entry an established lookup returned. The last one frees
// it, and the state tells which of the three object types it is.
void sock_gen_put(struct sock *sk)
{
	if (!refcount_dec_and_test(&sk->sk_refcnt))
		return;
	if (sk->sk_state == TCP_TIME_WAIT)
		inet_twsk_free(inet_twsk(sk));
	else if (sk->sk_state == TCP_NEW_SYN_RECV)
		reqsk_free(inet_reqsk(sk));
	else
		sk_free(sk);
}

// Drops the socket reference that the packet holds in skb->sk, which may be a time-wait or request
// socket as well as a full one.
void sock_edemux(struct sk_buff *skb) { sock_gen_put(skb->sk); }

}
