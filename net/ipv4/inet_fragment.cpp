// The fragment-queue engine. A queue is made hashed, with its timer armed and three
// references (table, timer, caller); it leaves the table once, when it becomes complete.
// Fragments are kept as runs: a run is a chain of fragments each starting where the
// previous one ended, and only a run's first fragment is a node of the queue's tree, so
// in-order arrival appends in constant time and the tree stays small.
#include <ombri/bug.h>
#include <ombri/inet_frag.h>
#include <ombri/net_core.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/sock.h>

// ECN verdicts by the mask of codepoints a datagram's fragments carried.
const u8 ip_frag_ecn_table[16] = {
	0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff,
};

namespace {

inline struct sk_buff *rb_to_skb(struct rb_node *n) { return n ? rb_entry(n, struct sk_buff, rbnode) : nullptr; }
inline struct sk_buff *skb_rb_first(const struct rb_root *root) { return rb_to_skb(rb_first(root)); }

// A fragment that starts a run of its own.
inline void fragcb_clear(struct sk_buff *skb)
{
	RB_CLEAR_NODE(&skb->rbnode);
	FRAG_CB(skb)->next_frag = nullptr;
	FRAG_CB(skb)->frag_run_len = (int)skb->len;
}

// Appends skb to the run that ends highest.
inline void fragrun_append_to_last(struct inet_frag_queue *q, struct sk_buff *skb)
{
	fragcb_clear(skb);
	FRAG_CB(q->last_run_head)->frag_run_len += (int)skb->len;
	FRAG_CB(q->fragments_tail)->next_frag = skb;
	q->fragments_tail = skb;
}

// Starts a new run above the highest one.
inline void fragrun_create(struct inet_frag_queue *q, struct sk_buff *skb)
{
	fragcb_clear(skb);
	if (q->last_run_head)
		rb_link_node(&skb->rbnode, &q->last_run_head->rbnode, &q->last_run_head->rbnode.rb_right);
	else
		rb_link_node(&skb->rbnode, nullptr, &q->rb_fragments.rb_node);
	rb_insert_color(&skb->rbnode, &q->rb_fragments);
	q->fragments_tail = skb;
	q->last_run_head = skb;
}

void inet_frag_destroy_rcu(struct rcu_head *head)
{
	struct inet_frag_queue *q = container_of(head, struct inet_frag_queue, rcu);
	struct inet_frags *f = q->fqdir->f;
	if (f->destructor)
		f->destructor(q);
	kmem_cache_free(f->frags_cachep, q);
}

// Tear-down of a queue still hashed when its directory goes.
void inet_frags_free_cb(void *ptr, void *)
{
	struct inet_frag_queue *fq = (struct inet_frag_queue *)ptr;
	int count = del_timer_sync(&fq->timer) ? 1 : 0;
	spin_lock_bh(&fq->lock);
	if (!(fq->flags & INET_FRAG_COMPLETE)) {
		fq->flags |= INET_FRAG_COMPLETE;
		count++;
	} else if (fq->flags & INET_FRAG_HASH_DEAD) {
		count++;
	}
	spin_unlock_bh(&fq->lock);
	if (refcount_sub_and_test(count, &fq->refcnt))
		inet_frag_destroy(fq);
}

void fqdir_work_fn(struct work_struct *work)
{
	struct fqdir *fqdir = container_of(work, struct fqdir, destroy_work);
	struct inet_frags *f = fqdir->f;
	rhashtable_free_and_destroy(&fqdir->rhashtable, inet_frags_free_cb, nullptr);
	// The deferred queue frees still read the directory.
	rcu_barrier();
	if (refcount_dec_and_test(&f->refcnt))
		complete(&f->completion);
	kfree(fqdir);
}

// Drops a reference that is never the last one; a count that would reach zero is a leak
// report, not a free.
inline void frag_ref_drop(struct inet_frag_queue *q)
{
	if (refcount_dec_and_test(&q->refcnt))
		WARN_ON_ONCE(1);
}

struct inet_frag_queue *inet_frag_alloc(struct fqdir *fqdir, struct inet_frags *f, void *arg)
{
	struct inet_frag_queue *q = (struct inet_frag_queue *)kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC | __GFP_NOWARN);
	if (!q)
		return nullptr;
	q->fqdir = fqdir;
	f->constructor(q, arg);
	add_frag_mem_limit(fqdir, f->qsize);
	timer_setup(&q->timer, f->frag_expire, 0);
	spin_lock_init(&q->lock);
	refcount_set(&q->refcnt, 3);
	return q;
}

struct inet_frag_queue *inet_frag_create(struct fqdir *fqdir, void *arg, struct inet_frag_queue **prev)
{
	struct inet_frags *f = fqdir->f;
	struct inet_frag_queue *q = inet_frag_alloc(fqdir, f, arg);
	if (!q) {
		*prev = (struct inet_frag_queue *)ERR_PTR(-ENOMEM);
		return nullptr;
	}
	mod_timer(&q->timer, jiffies + (unsigned long)fqdir->timeout);
	*prev = (struct inet_frag_queue *)rhashtable_lookup_get_insert_fast(&fqdir->rhashtable, &q->node);
	if (*prev) {
		// Another CPU's queue for the key won, or the table refused: this one goes.
		q->flags |= INET_FRAG_COMPLETE;
		inet_frag_kill(q);
		inet_frag_destroy(q);
		return nullptr;
	}
	return q;
}

} // namespace

int inet_frags_init(struct inet_frags *f)
{
	f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, 0, nullptr);
	if (!f->frags_cachep)
		return -ENOMEM;
	refcount_set(&f->refcnt, 1);
	init_completion(&f->completion);
	return 0;
}

void inet_frags_fini(struct inet_frags *f)
{
	if (refcount_dec_and_test(&f->refcnt))
		complete(&f->completion);
	wait_for_completion(&f->completion);
	kmem_cache_destroy(f->frags_cachep);
	f->frags_cachep = nullptr;
}

int fqdir_init(struct fqdir **fqdirp, struct inet_frags *f, struct net *net)
{
	struct fqdir *fqdir = (struct fqdir *)kzalloc(sizeof(*fqdir), GFP_KERNEL);
	if (!fqdir)
		return -ENOMEM;
	fqdir->f = f;
	fqdir->net = net;
	int res = rhashtable_init(&fqdir->rhashtable, &f->rhash_params);
	if (res < 0) {
		kfree(fqdir);
		return res;
	}
	refcount_inc(&f->refcnt);
	*fqdirp = fqdir;
	return 0;
}

void fqdir_exit(struct fqdir *fqdir)
{
	INIT_WORK(&fqdir->destroy_work, fqdir_work_fn);
	queue_work(system_unbound_wq, &fqdir->destroy_work);
}

void inet_frag_kill(struct inet_frag_queue *fq)
{
	if (del_timer(&fq->timer))
		frag_ref_drop(fq);
	if (!(fq->flags & INET_FRAG_COMPLETE)) {
		struct fqdir *fqdir = fq->fqdir;
		fq->flags |= INET_FRAG_COMPLETE;
		rcu_read_lock();
		// A dying directory's table is the tear-down's: it counts the table's reference.
		if (!READ_ONCE(fqdir->dead)) {
			rhashtable_remove_fast(&fqdir->rhashtable, &fq->node);
			frag_ref_drop(fq);
		} else {
			fq->flags |= INET_FRAG_HASH_DEAD;
		}
		rcu_read_unlock();
	}
}

unsigned int inet_frag_rbtree_purge(struct rb_root *root)
{
	struct rb_node *p = rb_first(root);
	unsigned int sum = 0;
	while (p) {
		struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);
		p = rb_next(p);
		rb_erase(&skb->rbnode, root);
		while (skb) {
			struct sk_buff *next = FRAG_CB(skb)->next_frag;
			sum += skb->truesize;
			kfree_skb(skb);
			skb = next;
		}
	}
	return sum;
}

void inet_frag_destroy(struct inet_frag_queue *q)
{
	WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
	WARN_ON(del_timer(&q->timer) != 0);
	struct fqdir *fqdir = q->fqdir;
	struct inet_frags *f = fqdir->f;
	unsigned int sum_truesize = inet_frag_rbtree_purge(&q->rb_fragments);
	unsigned int sum = sum_truesize + f->qsize;
	call_rcu(&q->rcu, inet_frag_destroy_rcu);
	sub_frag_mem_limit(fqdir, sum);
}

struct inet_frag_queue *inet_frag_find(struct fqdir *fqdir, void *key)
{
	long high_thresh = READ_ONCE(fqdir->high_thresh);
	struct inet_frag_queue *fq = nullptr, *prev;
	if (!high_thresh || frag_mem_limit(fqdir) > high_thresh)
		return nullptr;
	rcu_read_lock();
	prev = (struct inet_frag_queue *)rhashtable_lookup(&fqdir->rhashtable, key);
	if (!prev)
		fq = inet_frag_create(fqdir, key, &prev);
	if (!IS_ERR_OR_NULL(prev)) {
		fq = prev;
		if (!refcount_inc_not_zero(&fq->refcnt))
			fq = nullptr;
	}
	rcu_read_unlock();
	return fq;
}

int inet_frag_queue_insert(struct inet_frag_queue *q, struct sk_buff *skb, int offset, int end)
{
	struct sk_buff *last = q->fragments_tail;
	if (!last) {
		fragrun_create(q, skb);
	} else if (last->ip_defrag_offset + (int)last->len < end) {
		int tail_end = last->ip_defrag_offset + (int)last->len;
		if (offset < tail_end)
			return IPFRAG_OVERLAP;
		if (offset == tail_end)
			fragrun_append_to_last(q, skb);
		else
			fragrun_create(q, skb);
	} else {
		// Below the tail's end: find the gap in the tree of runs.
		struct rb_node **rbn = &q->rb_fragments.rb_node, *parent = nullptr;
		do {
			parent = *rbn;
			struct sk_buff *curr = rb_to_skb(parent);
			int curr_run_end = curr->ip_defrag_offset + FRAG_CB(curr)->frag_run_len;
			if (end <= curr->ip_defrag_offset)
				rbn = &parent->rb_left;
			else if (offset >= curr_run_end)
				rbn = &parent->rb_right;
			else if (offset >= curr->ip_defrag_offset && end <= curr_run_end)
				return IPFRAG_DUP;
			else
				return IPFRAG_OVERLAP;
		} while (*rbn);
		fragcb_clear(skb);
		rb_link_node(&skb->rbnode, parent, rbn);
		rb_insert_color(&skb->rbnode, &q->rb_fragments);
	}
	skb->ip_defrag_offset = offset;
	return IPFRAG_OK;
}

void *inet_frag_reasm_prepare(struct inet_frag_queue *q, struct sk_buff *skb, struct sk_buff *parent)
{
	struct sk_buff *fp, *head = skb_rb_first(&q->rb_fragments);
	struct sk_buff **nextp;
	int delta;

	if (head != skb) {
		// The completing fragment must become the datagram: a clone takes its place in
		// the queue and it takes over the first fragment's contents.
		fp = skb_clone(skb, GFP_ATOMIC);
		if (!fp)
			return nullptr;
		FRAG_CB(fp)->next_frag = FRAG_CB(skb)->next_frag;
		if (RB_EMPTY_NODE(&skb->rbnode))
			FRAG_CB(parent)->next_frag = fp;
		else
			rb_replace_node(&skb->rbnode, &fp->rbnode, &q->rb_fragments);
		if (q->fragments_tail == skb)
			q->fragments_tail = fp;
		if (q->last_run_head == skb)
			q->last_run_head = fp;
		skb_morph(skb, head);
		FRAG_CB(skb)->next_frag = FRAG_CB(head)->next_frag;
		rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
		consume_skb(head);
		head = skb;
	}
	WARN_ON(head->ip_defrag_offset != 0);

	delta = -(int)head->truesize;
	if (skb_unclone(head, GFP_ATOMIC))
		return nullptr;
	delta += (int)head->truesize;
	if (delta)
		add_frag_mem_limit(q->fqdir, delta);

	// A head that is itself a chain: its list moves to a packet of its own, which becomes
	// the head's only list member, and the rest is linked after it.
	if (skb_has_frag_list(head)) {
		struct sk_buff *clone = alloc_skb(0, GFP_ATOMIC);
		if (!clone)
			return nullptr;
		skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
		skb_shinfo(head)->frag_list = nullptr;
		int plen = 0;
		for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
			plen += (int)skb_shinfo(head)->frags[i].bv_len;
		clone->data_len = head->data_len - (unsigned int)plen;
		clone->len = clone->data_len;
		head->truesize += clone->truesize;
		clone->csum = 0;
		clone->ip_summed = head->ip_summed;
		add_frag_mem_limit(q->fqdir, clone->truesize);
		skb_shinfo(head)->frag_list = clone;
		nextp = &clone->next;
	} else {
		nextp = &skb_shinfo(head)->frag_list;
	}
	return nextp;
}

void inet_frag_reasm_finish(struct inet_frag_queue *q, struct sk_buff *head, void *reasm_data, bool try_coalesce)
{
	struct sk_buff **nextp = (struct sk_buff **)reasm_data;
	struct rb_node *rbn;
	struct sk_buff *fp;
	int sum_truesize;

	skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

	// Walk the head's run, then each later run in offset order.
	fp = FRAG_CB(head)->next_frag;
	rbn = rb_next(&head->rbnode);
	rb_erase(&head->rbnode, &q->rb_fragments);

	sum_truesize = (int)head->truesize;
	while (rbn || fp) {
		// fp: the next fragment of this run; rbn: the head of the next run.
		while (fp) {
			struct sk_buff *next_frag = FRAG_CB(fp)->next_frag;
			bool stolen;
			int delta;
			sum_truesize += (int)fp->truesize;
			if (head->ip_summed != fp->ip_summed)
				head->ip_summed = CHECKSUM_NONE;
			else if (head->ip_summed == CHECKSUM_COMPLETE)
				head->csum = csum_add(head->csum, fp->csum);
			if (try_coalesce && skb_try_coalesce(head, fp, &stolen, &delta)) {
				kfree_skb_partial(fp, stolen);
			} else {
				fp->prev = nullptr;
				memset(&fp->rbnode, 0, sizeof(fp->rbnode));
				fp->sk = nullptr;
				head->data_len += fp->len;
				head->len += fp->len;
				head->truesize += fp->truesize;
				*nextp = fp;
				nextp = &fp->next;
			}
			fp = next_frag;
		}
		if (rbn) {
			struct rb_node *rbnext = rb_next(rbn);
			fp = rb_to_skb(rbn);
			rb_erase(rbn, &q->rb_fragments);
			rbn = rbnext;
		}
	}
	sub_frag_mem_limit(q->fqdir, sum_truesize);
	*nextp = nullptr;
	head->next = nullptr;
	head->prev = nullptr;
	head->tstamp = q->stamp;
}

struct sk_buff *inet_frag_pull_head(struct inet_frag_queue *q)
{
	struct sk_buff *head = skb_rb_first(&q->rb_fragments), *skb;
	if (!head)
		return nullptr;
	skb = FRAG_CB(head)->next_frag;
	if (skb)
		rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
	else
		rb_erase(&head->rbnode, &q->rb_fragments);
	memset(&head->rbnode, 0, sizeof(head->rbnode));
	barrier();
	if (head == q->fragments_tail)
		q->fragments_tail = nullptr;
	sub_frag_mem_limit(q->fqdir, head->truesize);
	return head;
}
