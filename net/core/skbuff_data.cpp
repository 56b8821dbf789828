/* A packet's linear data grows and shrinks as headers come and go; owners share a packet by
 * cloning only its header and take private copies before writing bytes others may see.
 * Over- and under-runs of the linear area are the caller's bug and stop the system. */
#define pr_fmt(fmt) "skbuff: " fmt

#include "skbuff_internal.h"

#include <ombri/slab.h>
#include <ombri/printk.h>
#include <ombri/export.h>
#include <ombri/hexdump.h>

static void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[])
{
	pr_emerg("%s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr, skb->len, sz,
		 skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
		 skb->dev ? skb_dev_name(skb->dev) : "<NULL>");
	BUG();
}

void skb_over_panic(struct sk_buff *skb, unsigned int sz, void *addr) { skb_panic(skb, sz, addr, __func__); }
void skb_under_panic(struct sk_buff *skb, unsigned int sz, void *addr) { skb_panic(skb, sz, addr, __func__); }

// Appends len bytes and returns where they start, for the caller to fill in. The packet must be
// linear, since tail marks the end of the packet only then.
void *skb_put(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(skb_is_nonlinear(skb));
	void *tmp = __skb_put(skb, len);
	// The test comes after the move, so the report shows the pointers as the overrun left them,
	// before any byte is written.
	if (unlikely(skb->tail > skb->end))
		skb_over_panic(skb, len, __builtin_return_address(0));
	return tmp;
}
EXPORT_SYMBOL(skb_put);

// tail is skb itself or the last packet in its frag list. In the second case skb_put updates just
// tail, so the totals of the outer packet are raised here.
void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len)
{
	if (tail != skb) {
		skb->data_len += len;
		skb->len += len;
	}
	return skb_put(tail, (unsigned int)len);
}

// Opens len bytes in front of the data and returns the new start. The caller must have enough
// headroom; running below head stops the system.
void *skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	if (unlikely(skb->data < skb->head))
		skb_under_panic(skb, len, __builtin_return_address(0));
	return skb->data;
}
EXPORT_SYMBOL(skb_push);

void *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	return __skb_pull(skb, len);
}
EXPORT_SYMBOL(skb_pull);

// Can't lengthen a packet: a len at or above the present length changes nothing.
void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len > len)
		__skb_trim(skb, len);
}
EXPORT_SYMBOL(skb_trim);

// Zeroes pad bytes behind the packet without adding them to len. On failure the packet is freed if
// free_on_error is set, and the caller must not touch it again.
int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error)
{
	if (!skb_cloned(skb) && !skb_is_nonlinear(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, (size_t)pad);
		return 0;
	}
	// Tailroom must take both the paged data, which is about to be made linear, and the padding.
	// The result may be negative for a clone: an end of 320, a tail of 100 and a pad of 20 give
	// -200, and the private copy is made with 120 bytes, aligned up.
	int ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
	int err;
	if (skb_cloned(skb) || ntail > 0) {
		err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
		if (err)
			goto free_skb;
	}
	err = skb_linearize(skb);
	if (err)
		goto free_skb;
	memset(skb->data + skb->len, 0, (size_t)pad);
	return 0;
free_skb:
	if (free_on_error)
		kfree_skb(skb);
	return err;
}

// Header positions are offsets from head, so they all shift when the data moves by off bytes
// relative to head.
void skb_headers_offset_update(struct sk_buff *skb, int off)
{
	// An offset left "not set" stays so.
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		skb->csum_start += off;
	if (skb_transport_header_was_set(skb))
		skb->transport_header += off;
	skb->network_header += off;
	if (skb_mac_header_was_set(skb))
		skb->mac_header += off;
	skb->inner_transport_header += off;
	skb->inner_network_header += off;
	skb->inner_mac_header += off;
}

static void skb_dst_copy(struct sk_buff *n, const struct sk_buff *old)
{
	// The duplicate counts its own reference unless the original merely borrowed the destination;
	// then both borrow it under the same conditions.
	n->_skb_refdst = old->_skb_refdst;
	if (n->_skb_refdst && !(n->_skb_refdst & SKB_DST_NOREF))
		dst_hold(skb_dst(n));
}

/* Everything a duplicate takes over from its original, apart from the data. */
void skb_copy_header_fields(struct sk_buff *n, const struct sk_buff *old)
{
	n->tstamp = old->tstamp;
	n->dev = old->dev;
	memcpy(n->cb, old->cb, sizeof(old->cb));
	skb_dst_copy(n, old);
	skb_ext_copy_ref(n, old);
	n->_nfct = old->_nfct;
	n->queue_mapping = old->queue_mapping;
	// Copies the block of fields between the two markers in one go. A field that duplicates should
	// inherit can be placed there, one that must differ should not.
	memcpy(&n->headers_start, &old->headers_start,
	       offsetof(struct sk_buff, headers_end) - offsetof(struct sk_buff, headers_start));
	n->reserved_word1 = (n->reserved_word1 & ~1ULL) | (old->reserved_word1 & 1ULL);
}

// Also copies the segmentation fields, which live in the shared info. A clone uses the same shared
// info and gets by with skb_copy_header_fields.
void skb_copy_header(struct sk_buff *n, const struct sk_buff *old)
{
	skb_copy_header_fields(n, old);
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

// Builds an empty-headed packet whose whole content is first, hung on the frag list. It takes over
// the caller's reference to first, so freeing the result frees first too.
struct sk_buff *alloc_skb_for_msg(struct sk_buff *first)
{
	struct sk_buff *n = alloc_skb(0, GFP_ATOMIC);
	if (!n)
		return nullptr;
	n->len = first->len;
	n->data_len = first->len;
	n->truesize = first->truesize;
	skb_shinfo(n)->frag_list = first;
	skb_copy_header_fields(n, first);
	// first keeps its own destructor, so the wrapper must not run one as well.
	n->destructor = nullptr;
	return n;
}
EXPORT_SYMBOL(alloc_skb_for_msg);

// Fills n as a second header on skb's data; n must already have its fclone value. Both are marked
// cloned, which makes skb_release_shared_data consult dataref and makes writers copy first.
static struct sk_buff *skb_clone_into(struct sk_buff *n, struct sk_buff *skb)
{
	n->next = n->prev = nullptr;
	n->sk = nullptr;
	skb_copy_header_fields(n, skb);
	n->len = skb->len;
	n->data_len = skb->data_len;
	n->mac_len = skb->mac_len;
	// hdr_len limits how far from head a clone may write, as skb_clone_writable checks. For a
	// nohdr original the header space is up for use, and the limit is its headroom.
	n->hdr_len = skb->nohdr ? (u16)skb_headroom(skb) : skb->hdr_len;
	n->cloned = 1;
	n->nohdr = 0;
	n->peeked = 0;
	n->pfmemalloc = skb->pfmemalloc;
	n->head_frag = skb->head_frag;
	n->destructor = nullptr;
	n->tail = skb->tail;
	n->end = skb->end;
	n->head = skb->head;
	n->data = skb->data;
	n->truesize = skb->truesize;
	refcount_set(&n->users, 1);
	atomic_inc(&skb_shinfo(skb)->dataref);
	skb->cloned = 1;
	return n;
}

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
	if (skb_orphan_frags(skb, gfp_mask))
		return nullptr;
	struct sk_buff *n;
	// This is mere address arithmetic; the result is meaningful just when fclone says ORIG, which
	// is tested before it is read.
	struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
	if (skb->fclone == SKB_FCLONE_ORIG && refcount_read(&fclones->fclone_ref) == 1) {
		n = &fclones->skb2;
		// A count of 1 means that skb2 is unused, so a plain store is enough and no allocation is
		// needed.
		refcount_set(&fclones->fclone_ref, 2);
	} else {
		if (skb->pfmemalloc)
			gfp_mask |= __GFP_MEMALLOC;
		n = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp_mask);
		if (!n)
			return nullptr;
		n->fclone = SKB_FCLONE_UNAVAILABLE;
	}
	return skb_clone_into(n, skb);
}
EXPORT_SYMBOL(skb_clone);

// dst becomes a clone of src in place: the reassembler keeps the caller's packet object
// while it takes over another fragment's contents.
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
	// dst lets go of its old state and data but keeps its header. After this the old contents are
	// gone for good.
	skb_release_all_state(dst);
	return skb_clone_into(dst, src);
}
EXPORT_SYMBOL(skb_morph);

static int skb_alloc_rx_flag(const struct sk_buff *skb) { return skb->pfmemalloc ? SKB_ALLOC_RX : 0; }

// Makes a private, fully linear copy, with room for the paged data as well. Headroom is kept at
// the same size, so the copied header offsets remain right.
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
	int headerlen = (int)skb_headroom(skb);
	unsigned int size = skb_end_offset(skb) + skb->data_len;
	struct sk_buff *n = __alloc_skb(size, gfp_mask, skb_alloc_rx_flag(skb), -1);
	if (!n)
		return nullptr;
	skb_reserve(n, headerlen);
	skb_put(n, skb->len);
	// The negative offset starts the copy at head, so headers that were already pulled come along.
	BUG_ON(skb_copy_bits(skb, -headerlen, n->head, headerlen + (int)skb->len));
	skb_copy_header(n, skb);
	return n;
}
EXPORT_SYMBOL(skb_copy);

// Copies the linear head and shares the paged data, taking a reference on each fragment and list
// member. The head can then be written freely; the shared pages can't.
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone)
{
	unsigned int size = skb_headlen(skb) + (unsigned int)headroom;
	int flags = skb_alloc_rx_flag(skb) | (fclone ? SKB_ALLOC_FCLONE : 0);
	struct sk_buff *n = __alloc_skb(size, gfp_mask, flags, -1);
	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	skb_put(n, skb_headlen(skb));
	memcpy(n->data, skb->data, n->len);
	// The shared bytes are charged to the copy in full, though they exist once.
	n->truesize += skb->data_len;
	n->data_len = skb->data_len;
	n->len = skb->len;

	if (skb_shinfo(skb)->nr_frags) {
		if (skb_orphan_frags(skb, gfp_mask) || skb_zcopy_share(n, skb, gfp_mask)) {
			kfree_skb(n);
			return nullptr;
		}
		int i;
		for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
			skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
			skb_frag_ref(skb, i);
		}
		skb_shinfo(n)->nr_frags = (u8)i;
	}
	if (skb_has_frag_list(skb)) {
		skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
		struct sk_buff *list;
		skb_walk_frags(n, list)
			skb_get(list);
	}
	skb_copy_header(n, skb);
	return n;
}
EXPORT_SYMBOL(__pskb_copy_fclone);

// Moves the head to a new private block with nhead more bytes in front and ntail behind. The
// header must have a single user. On failure the packet is unchanged; on success every pointer
// into the old head is stale and must be worked out again.
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
	unsigned int osize = skb_end_offset(skb);
	BUG_ON(nhead < 0);
	BUG_ON(skb_shared(skb));

	unsigned int size = SKB_DATA_ALIGN(osize + (unsigned int)nhead + (unsigned int)ntail);
	if (skb->pfmemalloc)
		gfp_mask |= __GFP_MEMALLOC;
	u8 *data = (u8 *)kmalloc(size + SKB_SHINFO_SIZE, gfp_mask | __GFP_NOMEMALLOC | __GFP_NOWARN);
	if (!data && gfp_pfmemalloc_allowed(gfp_mask))
		data = (u8 *)kmalloc(size + SKB_SHINFO_SIZE, gfp_mask);
	if (!data)
		return -ENOMEM;
	size = (unsigned int)SKB_WITH_OVERHEAD(ksize(data));

	memcpy(data + nhead, skb->head, skb_tail_pointer(skb) - skb->head);
	// The shared info moves with the head, but no further than the fragment slots in use.
	memcpy((struct skb_shared_info *)(data + size), skb_shinfo(skb),
	       offsetof(struct skb_shared_info, frags[skb_shinfo(skb)->nr_frags]));

	// Other headers still use the old data, so the new shared info needs its own references to the
	// pages and list members. They must be taken before the old block is let go, or that release
	// could free them.
	if (skb_cloned(skb)) {
		if (skb_orphan_frags(skb, gfp_mask)) {
			kfree(data);
			return -ENOMEM;
		}
		struct ubuf_info *uarg = skb_zcopy_ubuf(skb);
		if (uarg)
			refcount_inc(&uarg->refcnt);
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
			skb_frag_ref(skb, i);
		struct sk_buff *list;
		if (skb_has_frag_list(skb))
			skb_walk_frags(skb, list)
				skb_get(list);
		skb_release_shared_data(skb);
	} else {
		// Sole owner: the fragment references simply move to the new shared info, and just the old
		// head block is freed.
		skb_free_head(skb);
	}
	// data is a pointer and moves by the distance between the blocks plus nhead, whereas tail and
	// the header positions are offsets from head and move by nhead alone.
	long off = (data + nhead) - skb->head;
	skb->head = data;
	skb->head_frag = 0;
	skb->data += off;
	skb->end = size;
	skb->tail += (unsigned int)nhead;
	skb_headers_offset_update(skb, nhead);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	skb_shinfo(skb)->meta_len = 0;
	// A socket's charge is the socket layer's to change.
	if (!skb->sk)
		skb->truesize += size - osize;
	return 0;
}
EXPORT_SYMBOL(pskb_expand_head);

// Returns a new packet with at least the wanted headroom; skb stays with the caller. If there is
// enough already, the copy is made with the same headroom, so its header offsets need no
// correction.
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
	int delta = (int)headroom - (int)skb_headroom(skb);
	if (delta <= 0)
		return __pskb_copy_fclone(skb, (int)skb_headroom(skb), GFP_ATOMIC, false);
	struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
	if (skb2 && pskb_expand_head(skb2, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC)) {
		kfree_skb(skb2);
		skb2 = nullptr;
	}
	return skb2;
}
EXPORT_SYMBOL(skb_realloc_headroom);

// Like skb_copy, but with chosen head- and tailroom, so the header offsets are shifted by the
// difference in headroom.
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask)
{
	struct sk_buff *n = __alloc_skb((unsigned int)(newheadroom + (int)skb->len + newtailroom), gfp_mask,
					skb_alloc_rx_flag(skb), -1);
	if (!n)
		return nullptr;
	int oldheadroom = (int)skb_headroom(skb);
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);
	// Copies as much old headroom as fits, right up against the data. Going from 32 to 64 bytes
	// copies 32 to offset 32; going from 64 to 32 keeps the 32 nearest the data.
	int head_copy_len = oldheadroom < newheadroom ? oldheadroom : newheadroom;
	int head_copy_off = newheadroom - head_copy_len;
	BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, (int)skb->len + head_copy_len));
	skb_copy_header(n, skb);
	skb_headers_offset_update(n, newheadroom - oldheadroom);
	return n;
}
EXPORT_SYMBOL(skb_copy_expand);

static bool skb_clone_writable(const struct sk_buff *skb, unsigned int len)
{
	// Headroom plus len is where the write would end, counted from head; it must stay within the
	// part reserved for this header.
	return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->hdr_len;
}

// After success the first write_len bytes are linear and may be written without other owners
// seeing it. The head may have moved, so the caller must read its pointers again.
int skb_ensure_writable(struct sk_buff *skb, int write_len)
{
	if (!pskb_may_pull(skb, (unsigned int)write_len))
		return -ENOMEM;
	if (!skb_cloned(skb) || skb_clone_writable(skb, (unsigned int)write_len))
		return 0;
	return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL(skb_ensure_writable);

void skb_ext_reset(struct sk_buff *skb);

// Clears what belonged to the packet's former path. xnet means that it crosses into another
// network namespace, where mark and tstamp must not carry over either.
void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
	skb->pkt_type = PACKET_HOST;
	skb->skb_iif = 0;
	skb->ignore_df = 0;
	skb_dst_drop(skb);
	skb_ext_reset(skb);
	skb->_nfct = 0;
	skb->nf_trace = 0;
	if (!xnet)
		return;
	skb->mark = 0;
	skb->tstamp = 0;
}
EXPORT_SYMBOL(skb_scrub_packet);

/* ---- debugging print ---- */

static atomic_t skb_dump_full_left = ATOMIC_INIT(5);

// Takes one of the few full dumps allowed since boot. A failed exchange reloads old, so the loop
// retries with the current count and stops at 0; concurrent callers can't take more than there
// are.
static bool skb_dump_take_full(void)
{
	int old = atomic_read(&skb_dump_full_left);
	while (old > 0) {
		if (atomic_try_cmpxchg(&skb_dump_full_left, &old, old - 1))
			return true;
	}
	return false;
}

static void skb_dump_one(const char *level, const struct sk_buff *skb, bool full_pkt)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	bool has_mac = skb_mac_header_was_set(skb);
	bool has_trans = skb_transport_header_was_set(skb);
	int headroom = (int)skb_headroom(skb);
	int headlen = (int)skb_headlen(skb);
	int tailroom = skb_tailroom(skb);
	int len;

	// When the allowance is used up, a full dump quietly becomes a limited one, which also leaves
	// out headroom, tailroom and frag list.
	if (full_pkt)
		full_pkt = skb_dump_take_full();
	// A limited dump shows the first 272 bytes of packet data.
	if (full_pkt)
		len = (int)skb->len;
	else
		len = (int)skb->len < 272 ? (int)skb->len : 272;

	printk("%sskb len=%u headroom=%u headlen=%u tailroom=%u\n"
	       "mac=(%d,%d) net=(%d,%d) trans=%d\n"
	       "shinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
	       "csum(0x%x ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
	       "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\n",
	       level, skb->len, headroom, headlen, tailroom, has_mac ? skb->mac_header : -1,
	       has_mac ? (int)(skb->network_header - skb->mac_header) : -1, skb->network_header,
	       has_trans ? (int)skb_network_header_len(skb) : -1, has_trans ? skb->transport_header : -1,
	       sh->tx_flags, sh->nr_frags, sh->gso_size, sh->gso_type, sh->gso_segs, skb->csum, skb->ip_summed,
	       skb->csum_complete_sw, skb->csum_valid, skb->csum_level, skb->hash, skb->sw_hash, skb->l4_hash,
	       be16_to_cpu(skb->protocol), skb->pkt_type, skb->skb_iif);

	if (full_pkt && headroom)
		print_hex_dump(level, "skb headroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->head, (size_t)headroom, false);
	int seg_len = headlen < len ? headlen : len;
	if (seg_len)
		print_hex_dump(level, "skb linear:   ", DUMP_PREFIX_OFFSET, 16, 1, skb->data, (size_t)seg_len, false);
	// len is the budget still to be printed. With a 100-byte head, a limited dump has 172 bytes
	// left for the fragments.
	len -= seg_len;
	if (full_pkt && tailroom)
		print_hex_dump(level, "skb tailroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb_tail_pointer(skb),
			       (size_t)tailroom, false);
	for (int i = 0; len && i < sh->nr_frags; i++) {
		skb_frag_t *frag = &sh->frags[i];
		u32 off = skb_frag_off(frag), left = skb_frag_size(frag);
		struct page *page = skb_frag_page(frag);
		while (left && len) {
			u32 in_page = (off & (PAGE_SIZE - 1));
			u32 piece = PAGE_SIZE - in_page;
			if (piece > left)
				piece = left;
			if ((int)piece > len)
				piece = (u32)len;
			u8 *vaddr = (u8 *)page_address(page + (off >> PAGE_SHIFT)) + in_page;
			print_hex_dump(level, "skb frag:     ", DUMP_PREFIX_OFFSET, 16, 1, vaddr, piece, false);
			off += piece;
			left -= piece;
			len -= (int)piece;
		}
	}
	if (full_pkt && skb_has_frag_list(skb)) {
		printk("skb fraglist:\n");
		struct sk_buff *list;
		// Each list member asks for a full dump of its own and so uses up the allowance too; those
		// that come too late are printed in limited form.
		skb_walk_frags(skb, list)
			skb_dump_one(level, list, true);
	}
}

void skb_dump(const char *level, const struct sk_buff *skb, bool full_pkt) { skb_dump_one(level, skb, full_pkt); }
EXPORT_SYMBOL(skb_dump);
