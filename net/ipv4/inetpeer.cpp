// The inet peer store: a tree per namespace of remote hosts, keyed by address. Readers walk
// it without a lock inside a sequence-count section and fall back to the writer's lock when
// a writer moved the tree under them; every insertion walk also collects up to 32 of the
// idle peers it passed, sooner the fuller the store is. Peers are freed after a grace
// period, so a lock-free reader never touches freed memory.
#include <ombri/inetpeer.h>

#include <ombri/jiffies.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/socket.h>

int inet_peer_threshold = 65536 + 128; // collect regardless of age from this many peers on
int inet_peer_minttl = 120 * HZ;       // the idle time after which a full store collects a peer
int inet_peer_maxttl = 10 * 60 * HZ;   // ... and an empty one

namespace {

struct kmem_cache *peer_cachep;

constexpr int PEER_MAX_GC = 32;

int inetpeer_addr_cmp(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
	int n = a->family == AF_INET ? 2 : 4;
	for (int i = 0; i < n; i++) {
		if (a->key[i] == b->key[i])
			continue;
		return a->key[i] < b->key[i] ? -1 : 1;
	}
	return 0;
}

void inetpeer_free_rcu(struct rcu_head *head)
{
	struct inet_peer *p = container_of(head, struct inet_peer, rcu);
	if (peer_cachep)
		kmem_cache_free(peer_cachep, p);
	else
		kfree(p);
}

// Walks the tree for daddr. Lock-free walks (seq ≥ 0) stop when a writer interferes;
// the locked walk (gc_stack set) remembers up to PEER_MAX_GC of the peers it passed.
struct inet_peer *lookup(const struct inetpeer_addr *daddr, struct inet_peer_base *base, unsigned int seq,
			 struct inet_peer **gc_stack, unsigned int *gc_cnt, struct rb_node **parent_p,
			 struct rb_node ***pp_p)
{
	struct rb_node **pp = &base->rb_root.rb_node, *parent = nullptr, *next;
	while (1) {
		next = rcu_dereference_raw(*pp);
		if (!next)
			break;
		parent = next;
		struct inet_peer *p = rb_entry(parent, struct inet_peer, rb_node);
		int cmp = inetpeer_addr_cmp(daddr, &p->daddr);
		if (cmp == 0) {
			// A peer whose count already reached 0 is on its way out.
			if (!refcount_inc_not_zero(&p->refcnt))
				break;
			return p;
		}
		if (gc_stack) {
			if (*gc_cnt < PEER_MAX_GC)
				gc_stack[(*gc_cnt)++] = p;
		} else if (read_seqretry(&base->lock, seq)) {
			break;
		}
		pp = cmp < 0 ? &next->rb_left : &next->rb_right;
	}
	*parent_p = parent;
	*pp_p = pp;
	return nullptr;
}

void inet_peer_gc(struct inet_peer_base *base, struct inet_peer **gc_stack, unsigned int gc_cnt)
{
	int ttl;
	int peer_threshold = READ_ONCE(inet_peer_threshold);
	int peer_maxttl = READ_ONCE(inet_peer_maxttl);
	int peer_minttl = READ_ONCE(inet_peer_minttl);
	if (base->total >= peer_threshold)
		ttl = 0; // a full store takes every idle peer it meets
	else
		ttl = peer_maxttl - (peer_maxttl - peer_minttl) / HZ * base->total / peer_threshold * HZ;
	u32 now = (u32)jiffies;
	for (unsigned int i = 0; i < gc_cnt; i++) {
		struct inet_peer *p = gc_stack[i];
		u32 delta = now - READ_ONCE(p->dtime);
		// Only peers the tree alone holds; the count's 1-to-0 step stops new lookups.
		if (delta < (u32)ttl || !refcount_dec_if_one(&p->refcnt))
			gc_stack[i] = nullptr;
	}
	for (unsigned int i = 0; i < gc_cnt; i++) {
		struct inet_peer *p = gc_stack[i];
		if (p) {
			rb_erase(&p->rb_node, &base->rb_root);
			base->total--;
			call_rcu(&p->rcu, inetpeer_free_rcu);
		}
	}
}

} // namespace

int inet_peer_threshold_for(unsigned long ram_pages)
{
	const int dflt = 65536 + 128;
	if (ram_pages <= 2048)
		return dflt / 16;
	if (ram_pages <= 4096)
		return dflt / 4;
	if (ram_pages <= 8192)
		return dflt / 2;
	return dflt;
}

void inet_initpeers(void)
{
	inet_peer_threshold = inet_peer_threshold_for(totalram_pages());
	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

void inet_peer_base_init(struct inet_peer_base *bp)
{
	bp->rb_root = RB_ROOT;
	seqlock_init(&bp->lock);
	bp->total = 0;
}

struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create)
{
	struct inet_peer *gc_stack[PEER_MAX_GC];
	struct rb_node **pp, *parent;
	unsigned int gc_cnt = 0;

	// The lock-free pass: most look-ups find their peer here.
	rcu_read_lock();
	unsigned int seq = read_seqbegin(&base->lock);
	struct inet_peer *p = lookup(daddr, base, seq, nullptr, &gc_cnt, &parent, &pp);
	bool invalidated = read_seqretry(&base->lock, seq);
	rcu_read_unlock();
	if (p)
		return p;
	if (!create && !invalidated)
		return nullptr;

	// Again under the writer's lock, exactly, gathering collection candidates.
	write_seqlock_bh(&base->lock);
	gc_cnt = 0;
	p = lookup(daddr, base, 0, gc_stack, &gc_cnt, &parent, &pp);
	if (!p && create) {
		p = peer_cachep ? (struct inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC)
				: (struct inet_peer *)kmalloc(sizeof(*p), GFP_ATOMIC);
		if (p) {
			p->daddr = *daddr;
			p->dtime = (u32)jiffies;
			refcount_set(&p->refcnt, 2); // the tree's and the caller's
			atomic_set(&p->rid, 0);
			p->metrics[RTAX_LOCK - 1] = INETPEER_METRICS_NEW;
			p->rate_tokens = 0;
			p->n_redirects = 0;
			// A minute in the past: the first rate check starts with a full bucket.
			p->rate_last = jiffies - 60 * HZ;
			rb_link_node_rcu(&p->rb_node, parent, pp);
			rb_insert_color(&p->rb_node, &base->rb_root);
			base->total++;
		}
	}
	if (gc_cnt)
		inet_peer_gc(base, gc_stack, gc_cnt);
	write_sequnlock_bh(&base->lock);
	return p;
}

struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr, int vif, int create)
{
	struct inetpeer_addr daddr = {};
	daddr.a4.addr = v4daddr;
	daddr.a4.vif = vif;
	daddr.family = AF_INET;
	return inet_getpeer(base, &daddr, create);
}

void inet_putpeer(struct inet_peer *p)
{
	WRITE_ONCE(p->dtime, (u32)jiffies);
	if (refcount_dec_and_test(&p->refcnt))
		call_rcu(&p->rcu, inetpeer_free_rcu);
}

bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
	if (!peer)
		return true;
	unsigned long now = jiffies;
	unsigned long token = peer->rate_tokens;
	token += now - peer->rate_last;
	peer->rate_last = now;
	// A burst of six messages at most.
	if (token > (unsigned long)(6 * timeout))
		token = (unsigned long)(6 * timeout);
	bool rc = false;
	if (token >= (unsigned long)timeout) {
		rc = true;
		token -= (unsigned long)timeout;
	}
	peer->rate_tokens = (u32)token;
	return rc;
}

// Namespace exit: every peer leaves the tree and loses the tree's reference. The walk is
// in post-order and the tree is emptied as a whole, so no rebalancing moves nodes the walk
// has not reached yet.
void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
	write_seqlock_bh(&base->lock);
	struct rb_node *p = rb_first_postorder(&base->rb_root);
	base->rb_root = RB_ROOT;
	base->total = 0;
	write_sequnlock_bh(&base->lock);
	while (p) {
		struct inet_peer *peer = rb_entry(p, struct inet_peer, rb_node);
		p = rb_next_postorder(p);
		inet_putpeer(peer);
	}
}
