/* A packet's bytes lie in three places, in this order: the linear part, the paged
 * fragments and the buffers on the frag list. These routines address bytes by offset
 * across all three and move bytes between them. Every page lives in the direct map, so a
 * fragment's bytes are reached through its page's address, across page boundaries too. */
#define pr_fmt(fmt) "skbuff: " fmt

#include "skbuff_internal.h"

#include <ombri/slab.h>
#include <ombri/printk.h>
#include <ombri/export.h>

/* Copies len packet bytes at offset to or from buf: the head, each fragment and each
 * frag-list member in turn. */
static int skb_bits(const struct sk_buff *skb, int offset, u8 *buf, int len, bool store)
{
	int start = (int)skb_headlen(skb);
	// The count is subtracted from skb->len rather than added to offset, so a large offset cannot
	// overflow the sum. With skb->len 100, offset 90 and len 20, 90 > 80 fails the call before a
	// byte has moved.
	if (offset > (int)skb->len - len)
		return -EFAULT;
	auto move = [store](u8 *packet, u8 *b, int n) {
		if (store)
			memcpy(packet, b, (size_t)n);
		else
			memcpy(b, packet, (size_t)n);
	};

	// copy is how much this part can supply. With a 100-byte head and a 200-byte first fragment,
	// offset 80 and len 50 take 20 bytes from the head; offset is then 100 and len 30, and the
	// fragment's 200 bytes are clipped to 30, starting at its own byte 0.
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		move(skb->data + offset, buf, copy);
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		buf += copy;
	}
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *f = &skb_shinfo(skb)->frags[i];
		WARN_ON(start > offset + len);
		int end = start + (int)skb_frag_size(f);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			move((u8 *)skb_frag_address(f) + (offset - start), buf, copy);
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			buf += copy;
		}
		start = end;
	}
	struct sk_buff *frag_iter;
	skb_walk_frags(skb, frag_iter) {
		WARN_ON(start > offset + len);
		int end = start + (int)frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			// A member is a packet with its own head, fragments and list, so the walk recurses
			// with the offset rebased to it.
			if (skb_bits(frag_iter, offset - start, buf, copy, store))
				return -EFAULT;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			buf += copy;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	return skb_bits(skb, offset, (u8 *)to, len, false);
}
EXPORT_SYMBOL(skb_copy_bits);

int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
	return skb_bits(skb, offset, (u8 *)from, len, true);
}
EXPORT_SYMBOL(skb_store_bits);

// Taking the address of the link lets one helper clear both a frag_list head and the next pointer
// of a member in mid-chain.
static void skb_drop_list(struct sk_buff **listp)
{
	kfree_skb_list(*listp);
	*listp = nullptr;
}

static void skb_drop_fraglist(struct sk_buff *skb) { skb_drop_list(&skb_shinfo(skb)->frag_list); }

// Cuts the packet down to its first len bytes, with the cut in the head, in a fragment or in the
// frag list. len must not exceed skb->len, as the difference is subtracted unchecked. Returns zero
// or a negative error; on an error skb->len is still the old one.
int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	int offset = (int)skb_headlen(skb);
	int nfrags = skb_shinfo(skb)->nr_frags;
	int err;
	// Clones share the descriptors and list links edited below, so the data area is made private
	// first; otherwise the other clones would be cut too.
	if (skb_cloned(skb) && (err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC)))
		return err;

	int i = 0, end;
	struct sk_buff **fragp;
	struct sk_buff *frag;
	// When the head alone reaches len, the jump enters the loop body with i at 0, so every
	// fragment is released along with the frag list.
	if (offset >= (int)len)
		goto drop_pages;
	for (; i < nfrags; i++) {
		end = offset + (int)skb_frag_size(&skb_shinfo(skb)->frags[i]);
		if (end < (int)len) {
			offset = end;
			continue;
		}
		// Example: head 100, fragments of 200 and 300, len 250. The first ends at 300, so it loses
		// 50 bytes and keeps 150; i++ steps past it and only the second is released. A fragment
		// ending exactly at len loses nothing but still ends the walk here.
		skb_frag_size_sub(&skb_shinfo(skb)->frags[i++], end - (int)len);
drop_pages:
		skb_shinfo(skb)->nr_frags = (u8)i;
		for (; i < nfrags; i++)
			skb_frag_unref(skb, i);
		if (skb_has_frag_list(skb))
			skb_drop_fraglist(skb);
		goto done;
	}
	for (fragp = &skb_shinfo(skb)->frag_list; (frag = *fragp) != nullptr; fragp = &frag->next) {
		end = offset + (int)frag->len;
		// A member that others hold must not be trimmed or relinked, so a clone takes its place in
		// the chain, inheriting next before the old reference is dropped.
		if (skb_shared(frag)) {
			struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);
			if (!nfrag)
				return -ENOMEM;
			nfrag->next = frag->next;
			consume_skb(frag);
			frag = nfrag;
			*fragp = frag;
		}
		if (end < (int)len) {
			offset = end;
			continue;
		}
		// offset is where this member starts: with offset 400 and len 450, a 100-byte member is
		// trimmed to 50.
		if (end > (int)len && (err = pskb_trim(frag, len - (unsigned int)offset)))
			return err;
		if (frag->next)
			skb_drop_list(&frag->next);
		break;
	}
done:
	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb_set_tail_pointer(skb, (int)len);
	}
	// Condensing rewrites truesize, which a socket's memory account may have been charged with, so
	// it is done only for a buffer without an owner.
	if (!skb->sk)
		skb_condense(skb);
	return 0;
}
EXPORT_SYMBOL(___pskb_trim);

// Pulls the paged bytes into the head when they fit its tailroom, which releases their pages, then
// sets truesize to the cost of the head alone. A buffer whose paged bytes do not fit, or are
// shared with a clone, is left as it is.
void skb_condense(struct sk_buff *skb)
{
	if (skb->data_len) {
		if (skb->data_len > skb->end - skb->tail || skb_cloned(skb))
			return;
		// The fragments fit in the tailroom: the pull cannot fail.
		__pskb_pull_tail(skb, (int)skb->data_len);
	}
	skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
}

// Moves delta bytes from the paged part to the end of the head and returns the new tail, or null
// when memory runs out. The bytes are copied first and then taken off the frag list and the
// fragments. The head may be reallocated, so pointers into it must be fetched again after a call.
void *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	// eat is first the shortage of tailroom. With tail 180, end 200 and delta 50 it is 30, and the
	// head grows by 30 + 128 = 158 bytes.
	int eat = (int)(skb->tail + (unsigned int)delta) - (int)skb->end;
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	// The copy has to come before any bookkeeping, since skb_copy_bits finds the bytes through the
	// old lengths and fragments.
	BUG_ON(skb_copy_bits(skb, (int)skb_headlen(skb), skb_tail_pointer(skb), delta));

	int i, k;
	// Without a frag list the fragments hold every byte asked for.
	if (!skb_has_frag_list(skb))
		goto pull_pages;
	// eat now counts down what the fragments cannot supply: with delta 500 and two fragments of
	// 200, 100 bytes must come from the list.
	eat = delta;
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int size = (int)skb_frag_size(&skb_shinfo(skb)->frags[i]);
		if (size >= eat)
			goto pull_pages;
		eat -= size;
	}
	{
		struct sk_buff *list = skb_shinfo(skb)->frag_list;
		struct sk_buff *clone = nullptr, *insp = nullptr;
		do {
			// Members used up whole are only stepped over here, and insp marks the first that
			// stays. They are freed after the last step that can fail, so a null return leaves the
			// chain complete.
			if (list->len <= (unsigned int)eat) {
				eat -= (int)list->len;
				list = list->next;
				insp = list;
			} else {
				if (skb_shared(list)) {
					clone = skb_clone(list, GFP_ATOMIC);
					if (!clone)
						return nullptr;
					insp = list->next;
					list = clone;
				} else {
					insp = list;
				}
				if (!pskb_pull(list, (unsigned int)eat)) {
					kfree_skb(clone);
					return nullptr;
				}
				break;
			}
		} while (eat);
		struct sk_buff *l;
		while ((l = skb_shinfo(skb)->frag_list) != insp) {
			skb_shinfo(skb)->frag_list = l->next;
			consume_skb(l);
		}
		if (clone) {
			clone->next = insp;
			skb_shinfo(skb)->frag_list = clone;
		}
	}
pull_pages:
	// The second pass edits the fragments, with k packing the survivors at the front. With delta
	// 250 and fragments of 200, 100 and 50, the first is released, the second keeps its last 50
	// bytes and two remain.
	eat = delta;
	k = 0;
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int size = (int)skb_frag_size(&skb_shinfo(skb)->frags[i]);
		if (size <= eat) {
			skb_frag_unref(skb, i);
			eat -= size;
		} else {
			skb_frag_t *frag = &skb_shinfo(skb)->frags[k];
			*frag = skb_shinfo(skb)->frags[i];
			if (eat) {
				skb_frag_off_add(frag, eat);
				skb_frag_size_sub(frag, eat);
				eat = 0;
			}
			k++;
		}
	}
	skb_shinfo(skb)->nr_frags = (u8)k;

	// len does not change, because the head gains exactly what data_len loses.
	skb->tail += (unsigned int)delta;
	skb->data_len -= (unsigned int)delta;
	if (!skb->data_len)
		skb_zcopy_clear(skb, false);
	return skb_tail_pointer(skb);
}
EXPORT_SYMBOL(__pskb_pull_tail);

// Splits inside the head: bytes len to pos are appended to skb1, which needs the tailroom, and the
// fragments move over without reference changes, as each descriptor still has one owner. skb1 must
// hold no paged data, since its descriptors and data_len are overwritten.
static void skb_split_inside_header(struct sk_buff *skb, struct sk_buff *skb1, const u32 len, const int pos)
{
	memcpy(skb_put(skb1, (unsigned int)pos - len), skb->data + len, (size_t)pos - len);
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		skb_shinfo(skb1)->frags[i] = skb_shinfo(skb)->frags[i];
	skb_shinfo(skb1)->nr_frags = skb_shinfo(skb)->nr_frags;
	skb_shinfo(skb)->nr_frags = 0;
	skb1->data_len = skb->data_len;
	skb1->len += skb1->data_len;
	skb->data_len = 0;
	skb->len = len;
	skb_set_tail_pointer(skb, (int)len);
}

// Splits at or past the head; skb1 must be empty, as its lengths are assigned outright. With pos
// 100, len 250 and fragments of 200 and 300, skb keeps 150 bytes of the first, and skb1 gets the
// other 50 and the whole second: 350, which equals 600 - 250.
static void skb_split_no_header(struct sk_buff *skb, struct sk_buff *skb1, const u32 len, int pos)
{
	const int nfrags = skb_shinfo(skb)->nr_frags;
	int k = 0;
	skb_shinfo(skb)->nr_frags = 0;
	skb1->len = skb1->data_len = skb->len - len;
	skb->len = len;
	skb->data_len = len - (unsigned int)pos;
	for (int i = 0; i < nfrags; i++) {
		int size = (int)skb_frag_size(&skb_shinfo(skb)->frags[i]);
		if (pos + size > (int)len) {
			skb_shinfo(skb1)->frags[k] = skb_shinfo(skb)->frags[i];
			if (pos < (int)len) {
				// The fragment straddles the cut: both halves keep a reference.
				skb_frag_ref(skb, i);
				// A straddling fragment is necessarily the first one skb1 receives, hence index 0.
				skb_frag_off_add(&skb_shinfo(skb1)->frags[0], (int)len - pos);
				skb_frag_size_sub(&skb_shinfo(skb1)->frags[0], (int)len - pos);
				skb_frag_size_set(&skb_shinfo(skb)->frags[i], len - (unsigned int)pos);
				skb_shinfo(skb)->nr_frags++;
			}
			k++;
		} else {
			skb_shinfo(skb)->nr_frags++;
		}
		pos += size;
	}
	skb_shinfo(skb1)->nr_frags = (u8)k;
}

void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len)
{
	int pos = (int)skb_headlen(skb);
	skb_shinfo(skb1)->tx_flags |= skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;
	skb_zcopy_share(skb1, skb, 0);
	if (len < (u32)pos)
		skb_split_inside_header(skb, skb1, len, pos);
	else
		skb_split_no_header(skb, skb1, len, pos);
}
EXPORT_SYMBOL(skb_split);

/* A head this buffer cannot give away as a fragment. */
static bool skb_head_is_locked(const struct sk_buff *skb) { return !skb->head_frag || skb_cloned(skb); }

// Appends the bytes of from to to, by copying if they fit the tailroom and otherwise by taking
// over pages. On false neither buffer has changed. On true the caller still has to release from;
// with *fragstolen set, its head memory belongs to to, and only the sk_buff itself may be freed.
bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize)
{
	int i, delta, len = (int)from->len;
	*fragstolen = false;
	if (skb_cloned(to))
		return false;
	if (len <= skb_tailroom(to)) {
		if (len)
			BUG_ON(skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len));
		*delta_truesize = 0;
		return true;
	}
	struct skb_shared_info *to_shinfo = skb_shinfo(to), *from_shinfo = skb_shinfo(from);
	if (to_shinfo->frag_list || from_shinfo->frag_list)
		return false;
	if (skb_zcopy(to) || skb_zcopy(from))
		return false;

	if (skb_headlen(from) != 0) {
		// The head needs a slot of its own, hence >= here and > in the other branch.
		if (to_shinfo->nr_frags + from_shinfo->nr_frags >= MAX_SKB_FRAGS)
			return false;
		if (skb_head_is_locked(from))
			return false;
		// The stolen head keeps its header's rounded size out of the count.
		delta = (int)from->truesize - (int)SKB_DATA_ALIGN(sizeof(struct sk_buff));
		struct page *page = virt_to_head_page(from->head);
		unsigned int offset = (unsigned int)(from->data - (unsigned char *)page_address(page));
		// No get_page here, unlike in skb_append_pagefrags: the reference from held on its head
		// passes to to.
		skb_fill_page_desc(to, to_shinfo->nr_frags, page, (int)offset, (int)skb_headlen(from));
		*fragstolen = true;
	} else {
		if (to_shinfo->nr_frags + from_shinfo->nr_frags > MAX_SKB_FRAGS)
			return false;
		delta = (int)from->truesize - (int)SKB_TRUESIZE(skb_end_offset(from));
	}
	WARN_ON_ONCE(delta < len);

	memcpy(to_shinfo->frags + to_shinfo->nr_frags, from_shinfo->frags,
	       from_shinfo->nr_frags * sizeof(skb_frag_t));
	to_shinfo->nr_frags += from_shinfo->nr_frags;
	// An unshared from gives its references away, and the zero count keeps its release from
	// dropping them. A cloned one still shares its descriptors, so to needs references of its own.
	if (!skb_cloned(from))
		from_shinfo->nr_frags = 0;
	else
		for (i = 0; i < from_shinfo->nr_frags; i++)
			__skb_frag_ref(&from_shinfo->frags[i]);

	to->truesize += (unsigned int)delta;
	to->len += (unsigned int)len;
	to->data_len += (unsigned int)len;
	*delta_truesize = delta;
	return true;
}
EXPORT_SYMBOL(skb_try_coalesce);

/* A data area made private for a shift keeps the buffer's truesize: the bytes do not move
 * between sockets' accounts by it. */
static int skb_prepare_for_shift(struct sk_buff *skb)
{
	if (!skb_cloned(skb))
		return 0;
	unsigned int truesize = skb->truesize;
	int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
	skb->truesize = truesize;
	return ret;
}

// Moves shiftlen bytes from the front of skb to the end of tgt by handing over fragments. Returns
// shiftlen, or 0 if nothing was moved. skb may hold no linear bytes, and neither buffer may be
// zerocopy.
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen)
{
	BUG_ON(shiftlen > (int)skb->len);
	if (skb_headlen(skb) || skb_zcopy(tgt) || skb_zcopy(skb))
		return 0;

	int todo = shiftlen, from = 0, to = skb_shinfo(tgt)->nr_frags, merge = -1;
	skb_frag_t *fragfrom = &skb_shinfo(skb)->frags[from];
	// A first fragment that continues tgt's last one is merged into it, but only once
	// everything else is known to fit, so that a refusal leaves both buffers as they were.
	if (to && skb_can_coalesce(tgt, to, skb_frag_page(fragfrom), (int)skb_frag_off(fragfrom))) {
		merge = to - 1;
		todo -= (int)skb_frag_size(fragfrom);
		if (todo < 0) {
			if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
				return 0;
			// Both areas may have moved.
			fragfrom = &skb_shinfo(skb)->frags[from];
			skb_frag_size_add(&skb_shinfo(tgt)->frags[merge], shiftlen);
			skb_frag_size_sub(fragfrom, shiftlen);
			skb_frag_off_add(fragfrom, shiftlen);
			goto done;
		}
		from++;
	}

	// All of skb that cannot fit is not worth making private first.
	if (shiftlen == (int)skb->len && skb_shinfo(skb)->nr_frags - from > MAX_SKB_FRAGS - to)
		return 0;
	if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
		return 0;

	// Descriptors are copied, not yet taken: until tgt's count is committed below, skb
	// still holds every one of them.
	while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
		// Out of slots: tgt's nr_frags is still the old one, so the descriptors written past it do
		// not count, and skb has not been edited yet.
		if (to == MAX_SKB_FRAGS)
			return 0;
		fragfrom = &skb_shinfo(skb)->frags[from];
		skb_frag_t *fragto = &skb_shinfo(tgt)->frags[to];
		if (todo >= (int)skb_frag_size(fragfrom)) {
			*fragto = *fragfrom;
			todo -= (int)skb_frag_size(fragfrom);
			from++;
			to++;
		} else {
			// The fragment is split: tgt takes its leading part, both hold the page.
			__skb_frag_ref(fragfrom);
			*fragto = *fragfrom;
			skb_frag_size_set(fragto, (unsigned int)todo);
			skb_frag_off_add(fragfrom, todo);
			skb_frag_size_sub(fragfrom, todo);
			todo = 0;
			to++;
			break;
		}
	}

	skb_shinfo(tgt)->nr_frags = (u8)to;
	if (merge >= 0) {
		fragfrom = &skb_shinfo(skb)->frags[0];
		skb_frag_size_add(&skb_shinfo(tgt)->frags[merge], (int)skb_frag_size(fragfrom));
		__skb_frag_unref(fragfrom);
	}
	// What skb keeps moves to the front.
	to = 0;
	while (from < skb_shinfo(skb)->nr_frags)
		skb_shinfo(skb)->frags[to++] = skb_shinfo(skb)->frags[from++];
	skb_shinfo(skb)->nr_frags = (u8)to;
	BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);

done:
	tgt->ip_summed = CHECKSUM_PARTIAL;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->len -= (unsigned int)shiftlen;
	skb->data_len -= (unsigned int)shiftlen;
	skb->truesize -= (unsigned int)shiftlen;
	tgt->len += (unsigned int)shiftlen;
	tgt->data_len += (unsigned int)shiftlen;
	tgt->truesize += (unsigned int)shiftlen;
	return shiftlen;
}
EXPORT_SYMBOL(skb_shift);

// A range that continues the last fragment only lengthens it and takes no new reference; a new
// descriptor takes one. len, data_len and truesize are not updated here, so that falls to the
// caller.
int skb_append_pagefrags(struct sk_buff *skb, struct page *page, int offset, size_t size)
{
	int i = skb_shinfo(skb)->nr_frags;
	if (skb_can_coalesce(skb, i, page, offset)) {
		skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], (int)size);
	} else if (i < MAX_SKB_FRAGS) {
		get_page(page);
		skb_fill_page_desc(skb, i, page, offset, (int)size);
	} else {
		return -EMSGSIZE;
	}
	return 0;
}
EXPORT_SYMBOL(skb_append_pagefrags);

/* ---- carving a prefix off a private clone ---- */

static void *skb_carve_area(struct sk_buff *skb, unsigned int size, gfp_t gfp_mask, unsigned int *usable)
{
	if (skb->pfmemalloc)
		gfp_mask |= __GFP_MEMALLOC;
	// The first attempt keeps off the memory reserves; the second may use them if the flags allow
	// it.
	void *data = kmalloc(size, gfp_mask | __GFP_NOMEMALLOC | __GFP_NOWARN);
	if (!data && gfp_pfmemalloc_allowed(gfp_mask))
		data = kmalloc(size, gfp_mask);
	// The allocator may round the size up, so the shared info's place, data + usable, is derived
	// from the real size.
	if (data)
		*usable = (unsigned int)SKB_WITH_OVERHEAD(ksize(data));
	return data;
}

// Drops the first off bytes when the cut lies in the head. With headlen 100 and off 30, 70 bytes
// go to the start of a new area without headroom, while fragments and frag list are kept whole.
static int pskb_carve_inside_header(struct sk_buff *skb, const u32 off, const int headlen, gfp_t gfp_mask)
{
	unsigned int size = SKB_DATA_ALIGN(skb_end_offset(skb)) + SKB_SHINFO_SIZE, usable;
	u8 *data = (u8 *)skb_carve_area(skb, size, gfp_mask, &usable);
	if (!data)
		return -ENOMEM;
	memcpy(data, skb->data + off, (size_t)headlen - off);
	memcpy((struct skb_shared_info *)(data + usable), skb_shinfo(skb),
	       offsetof(struct skb_shared_info, frags[skb_shinfo(skb)->nr_frags]));
	// A shared old area stays with its other users, so the new one needs its own reference to each
	// fragment and list member. An unshared skb hands its references over, and only the old head
	// is freed.
	if (skb_cloned(skb)) {
		if (skb_orphan_frags(skb, gfp_mask)) {
			kfree(data);
			return -ENOMEM;
		}
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
			skb_frag_ref(skb, i);
		struct sk_buff *list;
		skb_walk_frags(skb, list)
			skb_get(list);
		skb_release_shared_data(skb);
	} else {
		skb_free_head(skb);
	}
	skb->head = data;
	skb->data = data;
	skb->head_frag = 0;
	skb->end = usable;
	skb_set_tail_pointer(skb, headlen - (int)off);
	skb_headers_offset_update(skb, 0);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	skb->len -= off;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	return 0;
}

static int pskb_carve(struct sk_buff *skb, const u32 len, gfp_t gfp);

/* Carves `eat` bytes off the frag list of the new shared info. */
static int pskb_carve_frag_list(struct skb_shared_info *shinfo, int eat, gfp_t gfp_mask)
{
	// The caller has taken an extra reference on each member, so the one at the cut counts as
	// shared and is carved through a clone. The members' links, still used by the old area, are
	// thus not rewritten.
	struct sk_buff *list = shinfo->frag_list, *clone = nullptr, *insp = nullptr;
	do {
		if (!list) {
			pr_err("Not enough bytes to eat. Want %d\n", eat);
			return -EFAULT;
		}
		// With eat 150 and members of 100 and 200, the first is passed over, eat drops to 50 and
		// the second is carved by 50.
		if (list->len <= (unsigned int)eat) {
			eat -= (int)list->len;
			list = list->next;
			insp = list;
		} else {
			if (skb_shared(list)) {
				clone = skb_clone(list, gfp_mask);
				if (!clone)
					return -ENOMEM;
				insp = list->next;
				list = clone;
			} else {
				insp = list;
			}
			if (pskb_carve(list, (u32)eat, gfp_mask) < 0) {
				kfree_skb(clone);
				return -ENOMEM;
			}
			break;
		}
	} while (eat);
	struct sk_buff *l;
	while ((l = shinfo->frag_list) != insp) {
		shinfo->frag_list = l->next;
		consume_skb(l);
	}
	if (clone) {
		clone->next = insp;
		shinfo->frag_list = clone;
	}
	return 0;
}

// Drops the first off bytes when the cut is at or past the head's end; pos comes in as the head
// length. The result has no linear bytes. With head 100, fragments of 200 and 300 and off 250, the
// first keeps its last 50 bytes, the second is whole, and len falls from 600 to 350.
static int pskb_carve_inside_nonlinear(struct sk_buff *skb, const u32 off, int pos, gfp_t gfp_mask)
{
	const int nfrags = skb_shinfo(skb)->nr_frags;
	unsigned int size = SKB_DATA_ALIGN(skb_end_offset(skb)) + SKB_SHINFO_SIZE, usable;
	u8 *data = (u8 *)skb_carve_area(skb, size, gfp_mask, &usable);
	if (!data)
		return -ENOMEM;
	struct skb_shared_info *shinfo = (struct skb_shared_info *)(data + usable);
	memcpy(shinfo, skb_shinfo(skb), offsetof(struct skb_shared_info, frags[nfrags]));
	if (skb_orphan_frags(skb, gfp_mask)) {
		kfree(data);
		return -ENOMEM;
	}
	int k = 0;
	for (int i = 0; i < nfrags; i++) {
		int fsize = (int)skb_frag_size(&skb_shinfo(skb)->frags[i]);
		if (pos + fsize > (int)off) {
			shinfo->frags[k] = skb_shinfo(skb)->frags[i];
			if (pos < (int)off) {
				skb_frag_off_add(&shinfo->frags[0], (int)off - pos);
				skb_frag_size_sub(&shinfo->frags[0], (int)off - pos);
			}
			skb_frag_ref(skb, i);
			k++;
		}
		pos += fsize;
	}
	shinfo->nr_frags = (u8)k;
	if (skb_has_frag_list(skb)) {
		struct sk_buff *list;
		skb_walk_frags(skb, list)
			skb_get(list);
	}
	if (k == 0) {
		// The point lies in the frag list.
		int err = pskb_carve_frag_list(shinfo, (int)off - pos, gfp_mask);
		if (err) {
			// Gives back the list references taken above. With k at 0 no fragment reference was
			// taken, and skb still has its old area.
			struct sk_buff *list = shinfo->frag_list;
			while (list) {
				struct sk_buff *next = list->next;
				consume_skb(list);
				list = next;
			}
			kfree(data);
			return err;
		}
	}
	// The old area is let go only after the last step that can fail.
	skb_release_shared_data(skb);
	skb->head = data;
	skb->head_frag = 0;
	skb->data = data;
	skb->end = usable;
	skb_reset_tail_pointer(skb);
	skb_headers_offset_update(skb, 0);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	skb->len -= off;
	skb->data_len = skb->len;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	return 0;
}

// len is the number of bytes to drop, not to keep. A cut exactly at the head's end takes the
// nonlinear path, as no linear byte would remain.
static int pskb_carve(struct sk_buff *skb, const u32 len, gfp_t gfp)
{
	int headlen = (int)skb_headlen(skb);
	if (len < (u32)headlen)
		return pskb_carve_inside_header(skb, len, headlen, gfp);
	return pskb_carve_inside_nonlinear(skb, len, headlen, gfp);
}

// Returns a new buffer holding to_copy bytes of skb from off, or null. Carving goes first, so the
// trim counts from off: off 100 and to_copy 50 yield bytes 100 to 149. Both steps work on a clone.
struct sk_buff *pskb_extract(struct sk_buff *skb, int off, int to_copy, gfp_t gfp)
{
	struct sk_buff *clone = skb_clone(skb, gfp);
	if (!clone)
		return nullptr;
	if (pskb_carve(clone, (u32)off, gfp) < 0 || pskb_trim(clone, (unsigned int)to_copy)) {
		kfree_skb(clone);
		return nullptr;
	}
	return clone;
}
EXPORT_SYMBOL(pskb_extract);
