/* Socket buffer allocation and freeing: general buffers from the slab heap, receive
 * buffers from the per-CPU page-fragment caches, buffers built around memory a driver
 * filled, buffers whose data lives in pages, and the frees that tell a drop from normal
 * consumption, honour the fast-clone pair and batch header frees in NAPI context. */
#define pr_fmt(fmt) "skbuff: " fmt

#include <ombri/netdevice.h>
#include "skbuff_internal.h"

#include <ombri/slab.h>
#include <ombri/init.h>
#include <ombri/preempt.h>
#include <ombri/hardirq.h>
#include <ombri/irqflags.h>
#include <ombri/bottom_half.h>
#include <ombri/printk.h>
#include <ombri/export.h>
#include <ombri/rbtree.h>

#define TRACE_EVENT_CREATE
#include <trace/events/skb.h>

// Standalone headers come from the first cache and fast-clone pairs from the second;
// skb_free_header chooses the cache to return a header to from skb->fclone.
struct kmem_cache *skbuff_head_cache;
struct kmem_cache *skbuff_fclone_cache;
struct kmem_cache *skbuff_ext_cache;

// The fragment caches carry no lock. Hard interrupt and interrupts-off callers use this one,
// softirq callers use the page part of skb_napi_cache, so neither can interrupt the other halfway
// through an update.
DEFINE_PER_CPU(struct page_frag_cache, skb_irq_frag_cache);
DEFINE_PER_CPU(struct napi_alloc_cache, skb_napi_cache);

unsigned int skb_ext_total_length(void);

void skb_init(void)
{
	// SLAB_PANIC stops the boot when a cache can't be made, which is why no result is checked
	// here. The usercopy window is limited to cb, so hardened copies to or from user space may
	// touch that part of a header and no other.
	skbuff_head_cache = kmem_cache_create_usercopy("skbuff_head_cache", sizeof(struct sk_buff), 0,
						       SLAB_HWCACHE_ALIGN | SLAB_PANIC,
						       offsetof(struct sk_buff, cb), sizeof(((struct sk_buff *)nullptr)->cb),
						       nullptr);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct sk_buff_fclones), 0,
						SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	skbuff_ext_cache = kmem_cache_create("skbuff_ext_cache", skb_ext_total_length(), 0,
					     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

static void skb_frag_cache_drain(struct page_frag_cache *nc)
{
	if (!nc->va)
		return;
	// The cache takes page references in bulk, and pagecnt_bias counts those not yet handed out.
	// Giving back just these lets the page live on until the last outstanding fragment is freed.
	__page_frag_cache_drain(virt_to_head_page(nc->va), nc->pagecnt_bias);
	nc->va = nullptr;
}

// This reaches into another CPU's caches without a lock, so that CPU must not be allocating from
// them meanwhile. Headers waiting in skb_cache are not touched; __kfree_skb_flush handles those
// for the running CPU.
void skb_frag_caches_drain_cpu(unsigned int cpu)
{
	skb_frag_cache_drain(&per_cpu(skb_irq_frag_cache, cpu));
	skb_frag_cache_drain(&per_cpu(skb_napi_cache, cpu).page);
}

/* The data area: from the heap without touching reserves first; a caller that may use
 * them gets them on a second try, and the buffer is marked as living on them. */
static void *kmalloc_reserve(size_t size, gfp_t flags, bool *pfmemalloc)
{
	bool ret_pfmemalloc = false;
	// A failure here may be followed by a second try, so the allocator is told to stay quiet about
	// it.
	void *obj = kmalloc(size, flags | __GFP_NOMEMALLOC | __GFP_NOWARN);
	if (!obj && gfp_pfmemalloc_allowed(flags)) {
		obj = kmalloc(size, flags);
		ret_pfmemalloc = true;
	}
	if (pfmemalloc)
		*pfmemalloc = obj && ret_pfmemalloc;
	return obj;
}

// Clearing stops at dataref, which starts at 1 for the single owner. Whatever lies behind it stays
// uninitialised, and nr_frags of 0 keeps readers away from the fragment slots.
static void skb_init_shinfo(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	memset(shinfo, 0, offsetof(struct skb_shared_info, dataref));
	atomic_set(&shinfo->dataref, 1);
}

// Makes two allocations, header then data, and undoes the first if the second fails. The result
// has no headroom, a length of 0 and one user; node is ignored.
struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags, int node)
{
	(void)node;
	struct kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
	if (sk_memalloc_socks() && (flags & SKB_ALLOC_RX))
		gfp_mask |= __GFP_MEMALLOC;

	// A DMA zone request concerns the bytes a device touches, so it is masked out for the header
	// and kept for the data.
	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(cache, gfp_mask & ~__GFP_DMA);
	if (!skb)
		return nullptr;
	__builtin_prefetch(skb, 1);

	// The shared info sits behind the data in the same block. With 64-byte cache lines, a request
	// for 100 bytes becomes 128 plus SKB_SHINFO_SIZE.
	size = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
	bool pfmemalloc;
	u8 *data = (u8 *)kmalloc_reserve(size, gfp_mask, &pfmemalloc);
	if (!data) {
		kmem_cache_free(cache, skb);
		return nullptr;
	}
	// Slack in the heap's bucket becomes tailroom.
	size = (unsigned int)SKB_WITH_OVERHEAD(ksize(data));

	// Clearing stops at tail, so tail, end, head, data, truesize and users must be set by hand
	// below. A new field placed behind tail needs its own initialisation here and in
	// __build_skb_around.
	memset((void *)skb, 0, offsetof(struct sk_buff, tail));
	skb->truesize = SKB_TRUESIZE(size);
	skb->pfmemalloc = pfmemalloc;
	refcount_set(&skb->users, 1);
	skb->head = data;
	skb->data = data;
	skb_reset_tail_pointer(skb);
	skb->end = size;
	// All ones marks a header offset as not set; zero would be a valid offset.
	skb->mac_header = (u16)~0U;
	skb->transport_header = (u16)~0U;
	skb_init_shinfo(skb);

	// Both halves of the pair live in one object and share fclone_ref. It starts at 1, for this
	// header; skb_clone raises it to 2 when it takes skb2, which is marked now so that its free
	// finds the pair.
	if (flags & SKB_ALLOC_FCLONE) {
		struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
		skb->fclone = SKB_FCLONE_ORIG;
		refcount_set(&fclones->fclone_ref, 1);
		fclones->skb2.fclone = SKB_FCLONE_CLONE;
	}
	return skb;
}
EXPORT_SYMBOL(__alloc_skb);

// The shared info is carved from the end of data, so the memory must have room for it. A frag_size
// of 0 means heap memory, whose size is asked of the slab. If the shared info takes 320 bytes, a
// 2048-byte fragment leaves an end of 1728.
static void __build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size)
{
	unsigned int size = frag_size ? frag_size : (unsigned int)ksize(data);
	size -= SKB_SHINFO_SIZE;
	skb->truesize = SKB_TRUESIZE(size);
	refcount_set(&skb->users, 1);
	skb->head = (unsigned char *)data;
	skb->data = (unsigned char *)data;
	skb_reset_tail_pointer(skb);
	skb->end = size;
	skb->mac_header = (u16)~0U;
	skb->transport_header = (u16)~0U;
	skb_init_shinfo(skb);
}

// On failure data still belongs to the caller, as skb_rx_wrap relies on.
struct sk_buff *__build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	memset((void *)skb, 0, offsetof(struct sk_buff, tail));
	__build_skb_around(skb, data, frag_size);
	return skb;
}

struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = __build_skb(data, frag_size);
	if (skb && frag_size) {
		// head_frag decides whether skb_free_head gives the memory to page_frag_free or to kfree,
		// so it must be set for page fragments and stay clear for heap memory.
		skb->head_frag = 1;
		if (page_is_pfmemalloc(virt_to_head_page(data)))
			skb->pfmemalloc = 1;
	}
	return skb;
}
EXPORT_SYMBOL(build_skb);

// Unlike __build_skb this doesn't clear the header, so the caller must hand in one whose fields
// ahead of tail are already initialised.
struct sk_buff *build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size)
{
	if (!skb)
		return nullptr;
	__build_skb_around(skb, data, frag_size);
	if (frag_size) {
		skb->head_frag = 1;
		if (page_is_pfmemalloc(virt_to_head_page(data)))
			skb->pfmemalloc = 1;
	}
	return skb;
}

static bool skb_use_irq_cache(void) { return in_hardirq() || irqs_disabled(); }

// Uses the NAPI cache with no protection of its own, so the caller must run in softirq or with
// bottom halves disabled.
void *napi_alloc_frag(unsigned int fragsz)
{
	struct napi_alloc_cache *nc = this_cpu_ptr(&skb_napi_cache);
	return page_frag_alloc(&nc->page, SKB_DATA_ALIGN(fragsz), GFP_ATOMIC);
}

void *netdev_alloc_frag(unsigned int fragsz)
{
	fragsz = SKB_DATA_ALIGN(fragsz);
	if (skb_use_irq_cache())
		return page_frag_alloc(this_cpu_ptr(&skb_irq_frag_cache), fragsz, GFP_ATOMIC);
	// In process context a softirq on this CPU could otherwise enter the same cache, and the task
	// could move to another CPU between finding the cache and using it.
	local_bh_disable();
	void *data = page_frag_alloc(&this_cpu_ptr(&skb_napi_cache)->page, fragsz, GFP_ATOMIC);
	local_bh_enable();
	return data;
}

/* The heap serves small receive buffers (a tiny packet must not pin a fragment page and
 * under-report its size), large ones, and callers that may sleep or need DMA memory. */
static bool skb_rx_takes_heap(unsigned int len, gfp_t gfp_mask)
{
	// With 4096-byte pages and 320 bytes of shared info, lengths up to 704 and above 3776 go to
	// the heap, and those between come from a fragment.
	return len <= SKB_WITH_OVERHEAD(1024) || len > SKB_WITH_OVERHEAD(PAGE_SIZE) ||
	       (gfp_mask & (__GFP_DIRECT_RECLAIM | __GFP_DMA));
}

// Takes over data: if no header can be had, the fragment is freed here and the caller has nothing
// to undo.
static struct sk_buff *skb_rx_wrap(void *data, unsigned int len, bool pfmemalloc)
{
	struct sk_buff *skb = __build_skb(data, len);
	if (!skb) {
		page_frag_free(data);
		return nullptr;
	}
	if (pfmemalloc)
		skb->pfmemalloc = 1;
	skb->head_frag = 1;
	return skb;
}

/* A receive buffer of len bytes (headroom included) from the heap or from a fragment of
 * the cache that napi (true: the NAPI cache, as the caller runs in softirq) or the context
 * picks. */
static struct sk_buff *skb_rx_alloc(unsigned int len, gfp_t gfp_mask, bool napi)
{
	if (skb_rx_takes_heap(len, gfp_mask))
		return __alloc_skb(len, gfp_mask, SKB_ALLOC_RX, -1);
	// From here on len includes the shared info, which is the frag_size that __build_skb_around
	// expects.
	len = SKB_DATA_ALIGN(len + SKB_SHINFO_SIZE);
	if (sk_memalloc_socks())
		gfp_mask |= __GFP_MEMALLOC;
	void *data;
	bool pfmemalloc;
	if (napi) {
		struct page_frag_cache *nc = &this_cpu_ptr(&skb_napi_cache)->page;
		data = page_frag_alloc(nc, len, gfp_mask);
		pfmemalloc = nc->pfmemalloc;
	} else if (skb_use_irq_cache()) {
		struct page_frag_cache *nc = this_cpu_ptr(&skb_irq_frag_cache);
		data = page_frag_alloc(nc, len, gfp_mask);
		pfmemalloc = nc->pfmemalloc;
	} else {
		local_bh_disable();
		struct page_frag_cache *nc = &this_cpu_ptr(&skb_napi_cache)->page;
		data = page_frag_alloc(nc, len, gfp_mask);
		// The flag describes the cache's current page, so it is read before bottom halves come
		// back and another user can replace that page.
		pfmemalloc = nc->pfmemalloc;
		local_bh_enable();
	}
	if (!data)
		return nullptr;
	return skb_rx_wrap(data, len, pfmemalloc);
}

// The headroom of NET_SKB_PAD is added to the request and then reserved, so the caller still gets
// len bytes of room behind data.
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp_mask)
{
	struct sk_buff *skb = skb_rx_alloc(len + NET_SKB_PAD, gfp_mask, false);
	if (!skb)
		return nullptr;
	skb_reserve(skb, NET_SKB_PAD);
	skb->dev = dev;
	return skb;
}
EXPORT_SYMBOL(__netdev_alloc_skb);


struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int len, gfp_t gfp_mask)
{
	struct sk_buff *skb = skb_rx_alloc(len + NET_SKB_PAD, gfp_mask, true);
	if (!skb)
		return nullptr;
	skb_reserve(skb, NET_SKB_PAD);
	skb->dev = napi ? napi_device(napi) : nullptr;
	return skb;
}
EXPORT_SYMBOL(__napi_alloc_skb);

// The fragment takes over the caller's page reference. truesize is the memory used up rather than
// the bytes received: 1500 bytes in a 2048-byte half page are charged as 2048.
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize)
{
	skb_fill_page_desc(skb, i, page, off, size);
	skb->len += size;
	skb->data_len += size;
	skb->truesize += truesize;
}

// Lengthens fragment i when new bytes directly follow it in the same page. No page reference is
// taken or dropped here, so a surplus one is the caller's to release.
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
	skb_frag_size_add(&skb_shinfo(skb)->frags[i], size);
	skb->len += size;
	skb->data_len += size;
	skb->truesize += truesize;
}

// Fills in the page fragments but leaves len and data_len to the caller. errcode is written on
// success too (-ENOBUFS), so the returned pointer is what tells success from failure.
struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
				     int *errcode, gfp_t gfp_mask)
{
	// Rounds up to whole pages: with 4096-byte pages, 5000 bytes need 2.
	unsigned long npages = (data_len + (PAGE_SIZE - 1)) >> PAGE_SHIFT;
	*errcode = -EMSGSIZE;
	if (npages > MAX_SKB_FRAGS)
		return nullptr;
	*errcode = -ENOBUFS;
	struct sk_buff *skb = alloc_skb((unsigned int)header_len, gfp_mask);
	if (!skb)
		return nullptr;
	skb->truesize += (unsigned int)(npages << PAGE_SHIFT);

	// High orders are a bonus, so those attempts neither reclaim directly nor warn. The order-0
	// fallback below uses the caller's own flags.
	gfp_t high_gfp = (gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN;
	for (int i = 0; npages > 0; i++) {
		int order = max_page_order;
		struct page *page = nullptr;
		// Looks for the largest order that the remaining pages fill. With 9 pages left and a
		// maximum order of 3, the first fragment takes 8 pages; for the last page no higher order
		// fits, and alloc_page supplies it.
		while (order) {
			if (npages >= (1UL << order)) {
				page = alloc_pages(high_gfp, (unsigned int)order);
				if (page)
					break;
				// One failure at a high order: the rest of this buffer stays at order 0.
				max_page_order = 0;
			}
			order--;
		}
		if (!page) {
			page = alloc_page(gfp_mask);
			if (!page) {
				// Dropping the packet also releases the pages attached in earlier rounds.
				kfree_skb(skb);
				return nullptr;
			}
		}
		unsigned long chunk = min_t(unsigned long, data_len, PAGE_SIZE << order);
		skb_fill_page_desc(skb, i, page, 0, (int)chunk);
		data_len -= chunk;
		npages -= 1UL << order;
	}
	return skb;
}
EXPORT_SYMBOL(alloc_skb_with_frags);

/* ---- freeing ---- */

void skb_free_head(struct sk_buff *skb)
{
	unsigned char *head = skb->head;
	if (skb->head_frag)
		page_frag_free(head);
	else
		kfree(head);
}

// Drops this header's hold on the data and frees the data with the last one. dataref keeps two
// counts, all references in the low part and payload-only references above SKB_DATAREF_SHIFT; a
// nohdr owner is in both and must subtract from both.
void skb_release_shared_data(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (skb->cloned && atomic_sub_return(skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1, &shinfo->dataref))
		return;
	for (int i = 0; i < shinfo->nr_frags; i++)
		__skb_frag_unref(&shinfo->frags[i]);
	if (shinfo->frag_list)
		kfree_skb_list(shinfo->frag_list);
	// The shared info lies inside the head block, so everything that reads it has to come before
	// skb_free_head.
	skb_zcopy_clear(skb, true);
	skb_free_head(skb);
}

static void skb_release_data(struct sk_buff *skb)
{
	if (skb->head)
		skb_release_shared_data(skb);
}

// A reference marked SKB_DST_NOREF was borrowed without a count, so it is cleared without a
// release. Zeroing the field makes a second call harmless.
void skb_dst_drop(struct sk_buff *skb)
{
	if (skb->_skb_refdst) {
		if (!(skb->_skb_refdst & SKB_DST_NOREF))
			dst_release(skb_dst(skb));
		skb->_skb_refdst = 0UL;
	}
}

void skb_release_head_state(struct sk_buff *skb)
{
	skb_dst_drop(skb);
	// Destructors may do work that is not allowed in hard interrupt context, hence the warning.
	if (skb->destructor) {
		WARN_ON(in_hardirq());
		skb->destructor(skb);
	}
	// No connection-tracking entry can be attached yet: _nfct stays 0.
	if (skb->active_extensions)
		__skb_ext_put(skb->extensions);
}

// Frees the header alone, after its state and data are gone. A fast-clone pair is one slab object,
// so it goes back when the second of the two headers lets go.
static void skb_free_header(struct sk_buff *skb)
{
	struct sk_buff_fclones *fclones;
	switch (skb->fclone) {
	case SKB_FCLONE_UNAVAILABLE:
		kmem_cache_free(skbuff_head_cache, skb);
		return;
	case SKB_FCLONE_ORIG:
		fclones = container_of(skb, struct sk_buff_fclones, skb1);
		// The sole owner frees without an atomic operation.
		if (refcount_read(&fclones->fclone_ref) == 1)
			break;
		if (!refcount_dec_and_test(&fclones->fclone_ref))
			return;
		break;
	default:
		fclones = container_of(skb, struct sk_buff_fclones, skb2);
		if (!refcount_dec_and_test(&fclones->fclone_ref))
			return;
		break;
	}
	kmem_cache_free(skbuff_fclone_cache, fclones);
}

static void skb_release_all(struct sk_buff *skb)
{
	skb_release_head_state(skb);
	skb_release_data(skb);
}

void skb_release_all_state(struct sk_buff *skb) { skb_release_all(skb); }

void __kfree_skb(struct sk_buff *skb)
{
	skb_release_all(skb);
	skb_free_header(skb);
}
EXPORT_SYMBOL(__kfree_skb);

// Differs from consume_skb in the trace event alone: this one reports a drop together with the
// caller's address.
void kfree_skb(struct sk_buff *skb)
{
	if (!skb_unref(skb))
		return;
	trace_kfree_skb(skb, __builtin_return_address(0));
	__kfree_skb(skb);
}
EXPORT_SYMBOL(kfree_skb);

void consume_skb(struct sk_buff *skb)
{
	if (!skb_unref(skb))
		return;
	trace_consume_skb(skb);
	__kfree_skb(skb);
}
EXPORT_SYMBOL(consume_skb);

void kfree_skb_list(struct sk_buff *segs)
{
	while (segs) {
		// The link must be read first, as the free may release the header that holds it.
		struct sk_buff *next = segs->next;
		kfree_skb(segs);
		segs = next;
	}
}
EXPORT_SYMBOL(kfree_skb_list);

// Skips both the user count and skb_release_head_state, so the caller must be the last user of a
// packet whose destination, destructor and extensions are already gone.
void __consume_stateless_skb(struct sk_buff *skb)
{
	trace_consume_skb(skb);
	skb_release_data(skb);
	skb_free_header(skb);
}

// With head_stolen the data now belongs to another packet, so just the state and header are
// released. The header goes straight to skbuff_head_cache, so it must not be part of a fast-clone
// pair.
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
	if (head_stolen) {
		skb_release_head_state(skb);
		kmem_cache_free(skbuff_head_cache, skb);
	} else {
		__kfree_skb(skb);
	}
}

void __kfree_skb_flush(void)
{
	struct napi_alloc_cache *nc = this_cpu_ptr(&skb_napi_cache);
	if (nc->skb_count) {
		kmem_cache_free_bulk(skbuff_head_cache, nc->skb_count, nc->skb_cache);
		nc->skb_count = 0;
	}
}

// State and data are released at once; the bare header waits for a bulk free. Emptying the array
// as soon as it fills guarantees a free slot for the next call. Headers must come from
// skbuff_head_cache, and the per-CPU array needs softirq context.
static void _kfree_skb_defer(struct sk_buff *skb)
{
	struct napi_alloc_cache *nc = this_cpu_ptr(&skb_napi_cache);
	skb_release_all(skb);
	nc->skb_cache[nc->skb_count++] = skb;
	if (nc->skb_count == NAPI_SKB_CACHE_SIZE) {
		kmem_cache_free_bulk(skbuff_head_cache, NAPI_SKB_CACHE_SIZE, nc->skb_cache);
		nc->skb_count = 0;
	}
}

void __kfree_skb_defer(struct sk_buff *skb) { _kfree_skb_defer(skb); }

void napi_consume_skb(struct sk_buff *skb, int budget)
{
	if (!skb)
		return;
	// A caller outside NAPI (netpoll) may be in any context.
	if (!budget) {
		__dev_kfree_skb_any(skb, 0);
		return;
	}
	if (!skb_unref(skb))
		return;
	trace_consume_skb(skb);
	// The bulk free returns headers to skbuff_head_cache, where half of a fast-clone pair doesn't
	// belong.
	if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
		__kfree_skb(skb);
		return;
	}
	_kfree_skb_defer(skb);
}
EXPORT_SYMBOL(napi_consume_skb);

/* ---- queues ---- */

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	unsigned long flags;
	// The queue functions disable interrupts while holding the lock, so a list may be shared with
	// interrupt handlers. The packet's reference moves with it, onto the list here and to the
	// caller on dequeue.
	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_head(list, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_tail(list, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	struct sk_buff *skb = __skb_dequeue(list);
	spin_unlock_irqrestore(&list->lock, flags);
	return skb;
}

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	struct sk_buff *skb = __skb_dequeue_tail(list);
	spin_unlock_irqrestore(&list->lock, flags);
	return skb;
}

// The packet must be on this very list; nothing here checks it.
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_unlink(skb, list);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_after(list, old, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;
	// The lock is taken afresh for each packet and is not held during the free, so destructors run
	// outside it. Packets queued meanwhile are purged as well.
	while ((skb = skb_dequeue(list)) != nullptr)
		kfree_skb(skb);
}

// Takes no lock, so the caller must keep others off the tree. The returned sum of truesize lets it
// correct its memory accounting.
unsigned int skb_rbtree_purge(struct rb_root *root)
{
	struct rb_node *p = rb_first(root);
	unsigned int sum = 0;
	while (p) {
		struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);
		// The successor is found while the node is still linked; after the erase and free it could
		// no longer be reached.
		p = rb_next(p);
		rb_erase(&skb->rbnode, root);
		sum += skb->truesize;
		kfree_skb(skb);
	}
	return sum;
}
