// PLACEHOLDER for the zero-copy transmit records (the packet-helpers issue deletes this file):
// the calls packet code makes on a record whose completion is its own callback, the only
// kind that can exist before socket records do.
#include "skbuff_internal.h"

#include <ombri/export.h>

// Completes the record first and clears the flags after it, since the flags mark the skb as
// carrying one. The callback gets zerocopy_success, so the sender can tell a real zero-copy send
// from a copied one.
void skb_zcopy_clear(struct sk_buff *skb, bool zerocopy_success)
{
	struct ubuf_info *uarg = skb_zcopy_ubuf(skb);
	if (uarg)
		uarg->callback(uarg, zerocopy_success);
	// SKBTX_SHARED_FRAG can be set without a record, so it is tested on its own and cleared as
	// well.
	if (skb_zcopy(skb) || (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG))
		skb_shinfo(skb)->tx_flags &= (u8) ~(SKBTX_DEV_ZEROCOPY | SKBTX_SHARED_FRAG);
}

// Moves the payload out of the sender's pages into freshly allocated ones, then completes the
// record as copied. The old fragments stay in place until every new page is allocated and filled,
// so a failed allocation leaves them intact.
int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask)
{
	int num_frags = skb_shinfo(skb)->nr_frags;
	// The fragment array is rewritten below, so no other holder or clone may be looking at it. A
	// failed unclone is also reported as -EINVAL.
	if (skb_shared(skb) || skb_unclone(skb, gfp_mask))
		return -EINVAL;
	// With no fragments there is nothing to copy, but the record must still be completed.
	if (!num_frags)
		goto release;

	{
		u32 total = 0;
		for (int i = 0; i < num_frags; i++)
			total += skb_frag_size(&skb_shinfo(skb)->frags[i]);
		// Rounds up to whole pages. With 4096-byte pages, fragments of 3000 and 3000 bytes total
		// 6000 and need 2 pages: the first is full and the second holds 1904.
		int new_frags = (int)((total + PAGE_SIZE - 1) >> PAGE_SHIFT);
		struct page *pages[MAX_SKB_FRAGS];
		if (new_frags > MAX_SKB_FRAGS)
			return -EINVAL;
		for (int i = 0; i < new_frags; i++) {
			pages[i] = alloc_page(gfp_mask);
			if (!pages[i]) {
				while (i--)
					put_page(pages[i]);
				return -ENOMEM;
			}
		}
		// Fill each new page completely before the next.
		u32 d_off = 0;
		int n = 0;
		for (int i = 0; i < num_frags; i++) {
			skb_frag_t *f = &skb_shinfo(skb)->frags[i];
			const u8 *src = (const u8 *)skb_frag_address(f);
			u32 left = skb_frag_size(f);
			while (left) {
				// A piece ends at whichever comes first, the end of the fragment or of the page.
				// In the example above the pieces are 3000, 1096 and 1904 bytes.
				u32 room = PAGE_SIZE - d_off, piece = left < room ? left : room;
				memcpy((u8 *)page_address(pages[n]) + d_off, src, piece);
				src += piece;
				left -= piece;
				d_off += piece;
				if (d_off == PAGE_SIZE) {
					d_off = 0;
					n++;
				}
			}
		}
		// The old pages are let go only now, because the copy loop was still reading them.
		for (int i = 0; i < num_frags; i++)
			skb_frag_unref(skb, i);
		for (int i = 0; i < new_frags - 1; i++)
			__skb_fill_page_desc(skb, i, pages[i], 0, PAGE_SIZE);
		__skb_fill_page_desc(skb, new_frags - 1, pages[new_frags - 1], 0,
				     (int)(total - (u32)(new_frags - 1) * PAGE_SIZE));
		skb_shinfo(skb)->nr_frags = (u8)new_frags;
	}
release:
	skb_zcopy_clear(skb, false);
	return 0;
}
EXPORT_SYMBOL(skb_copy_ubufs);

int skb_orphan_frags(struct sk_buff *skb, gfp_t gfp_mask)
{
	if (!skb_zcopy_ubuf(skb))
		return 0;
	return skb_copy_ubufs(skb, gfp_mask);
}

// Lets nskb, which takes over fragments of orig, hold orig's record too. The record must not
// complete until both are done with the pages, hence the extra reference.
int skb_zcopy_share(struct sk_buff *nskb, struct sk_buff *orig, gfp_t gfp_mask)
{
	struct ubuf_info *orig_uarg = skb_zcopy_ubuf(orig);
	if (!orig_uarg)
		return 0;
	struct ubuf_info *uarg = skb_zcopy_ubuf(nskb);
	if (uarg) {
		if (WARN_ON_ONCE(!gfp_mask))
			return -ENOMEM;
		if (uarg == orig_uarg)
			return 0;
		// nskb can point at one record only. If it carries a different one, its own fragments are
		// copied first, which completes that record and frees the slot.
		if (skb_copy_ubufs(nskb, GFP_ATOMIC))
			return -EIO;
	}
	refcount_inc(&orig_uarg->refcnt);
	skb_shinfo(nskb)->destructor_arg = orig_uarg;
	skb_shinfo(nskb)->tx_flags |= SKBTX_DEV_ZEROCOPY | SKBTX_SHARED_FRAG;
	return 0;
}
