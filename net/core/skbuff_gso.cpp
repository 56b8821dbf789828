// Software segmentation of GSO packets and the GRO merges of received ones: segments share
// the input's pages when the device gathers and checksums, and merges move fragment
// descriptors or steal page-fragment heads before they fall back to chaining packets.
#define pr_fmt(fmt) "skbuff: " fmt

#include "skbuff_internal.h"

#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sock.h>

namespace {

// A frag-list member's page-fragment head as one fragment descriptor.
skb_frag_t head_frag_desc(const struct sk_buff *frag_skb)
{
	// Takes no page reference; skb_segment does that once the descriptor is in place. The offset
	// counts from the start of the compound page and skips the member's headroom.
	struct page *page = virt_to_head_page(frag_skb->head);
	skb_frag_t f;
	f.bv_page = page;
	f.bv_offset = (unsigned int)(frag_skb->data - (unsigned char *)page_address(page));
	f.bv_len = skb_headlen(frag_skb);
	return f;
}

// A member whose linear data lies in a kmalloc'ed head cannot be shared as a fragment.
bool has_private_head_member(const struct sk_buff *skb)
{
	const struct sk_buff *iter;
	skb_walk_frags(skb, iter)
		if (skb_headlen(iter) && !iter->head_frag)
			return true;
	return false;
}

// Can the payload be cut at multiples of mss into frag-list-member sized pieces that a
// device segmenting the rest (without partial offload) takes as they are.
bool fraglist_fits_partial(const struct sk_buff *head_skb, netdev_features_t features, unsigned int len)
{
	// Every member but the last must be as long as the first, and what remains after subtracting
	// them all, the head packet's own payload, must have that length too. With a payload of 4800
	// and members of 1400, 1400 and 600, 1400 remains and the packet fits.
	const struct sk_buff *list_skb = skb_shinfo(head_skb)->frag_list;
	if (!list_skb || !net_gso_ok(features, skb_shinfo(head_skb)->gso_type))
		return false;
	unsigned int frag_len = list_skb->len;
	const struct sk_buff *iter;
	skb_walk_frags(head_skb, iter) {
		if (frag_len != iter->len && iter->next)
			return false;
		if (skb_headlen(iter) && !iter->head_frag)
			return false;
		len -= iter->len;
	}
	return len == frag_len;
}

// The payload checksum a device that cannot checksum needs, over the segment's bytes.
void store_payload_csum(struct sk_buff *nskb, unsigned int doffset, __wsum csum)
{
	if (!nskb->remcsum_offload)
		nskb->ip_summed = CHECKSUM_NONE;
	SKB_GSO_CB(nskb)->csum = csum;
	// Counted from the buffer's head, so it points at the first payload byte behind the copied
	// headers.
	SKB_GSO_CB(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
}

bool needs_linearize(const struct sk_buff *skb, netdev_features_t features)
{
	return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
					 (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

} // namespace

// Expects data to point at the payload with the headers in front of it. Returns new packets linked
// by next, or an ERR_PTR; the input is not freed in either case and is left with its headers
// pushed.
struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features)
{
	struct sk_buff *segs = nullptr, *tail = nullptr;
	struct sk_buff *list_skb = skb_shinfo(head_skb)->frag_list;
	struct sk_buff *frag_skb = head_skb;
	unsigned int mss = skb_shinfo(head_skb)->gso_size;
	unsigned int doffset = (unsigned int)(head_skb->data - skb_mac_header(head_skb));
	unsigned int offset = doffset;
	unsigned int tnl_hlen = (unsigned int)skb_tnl_header_len(head_skb);
	unsigned int partial_segs = 0;
	unsigned int payload = head_skb->len;
	int nfrags = skb_shinfo(head_skb)->nr_frags;
	int i = 0; // fragment index in frag_skb; -1 stands for frag_skb's page-fragment head
	int err = -ENOMEM;

	// Such members cannot become page fragments and would trip the head_frag check in the fragment
	// walk. Without scatter-gather the payload is copied instead and that walk is never reached.
	if ((skb_shinfo(head_skb)->gso_type & SKB_GSO_DODGY) && mss != GSO_BY_FRAGS && mss != skb_headlen(head_skb) &&
	    has_private_head_member(head_skb))
		features &= ~NETIF_F_SG;

	// From here on lengths and offsets count from the MAC header, whereas payload and the linear
	// length compared above were taken without the headers.
	__skb_push(head_skb, doffset);
	__be16 proto = skb_network_protocol(head_skb, nullptr);
	if (!proto)
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	bool sg = features & NETIF_F_SG;
	bool csum = can_checksum_protocol(features, proto);

	if (sg && csum && mss != GSO_BY_FRAGS &&
	    ((features & NETIF_F_GSO_PARTIAL) || fraglist_fits_partial(head_skb, features, payload))) {
		if (!(features & NETIF_F_GSO_PARTIAL))
			payload = skb_shinfo(head_skb)->frag_list->len;
		// Each output packet then carries several segments for the device to cut. A payload of
		// 64000 with a gso_size of 1448 gives 44, so mss becomes 63712 and a second packet takes
		// the remaining 288 bytes.
		partial_segs = payload / mss;
		if (partial_segs > 1)
			mss *= partial_segs;
		else
			partial_segs = 0;
	}

	unsigned int headroom = skb_headroom(head_skb);
	// The position in the whole packet where fragment i of frag_skb starts. It only moves past
	// fragments that are used up, so it can lie before offset.
	unsigned int pos = skb_headlen(head_skb);
	unsigned int len;
	do {
		struct sk_buff *nskb;
		if (mss == GSO_BY_FRAGS) {
			len = list_skb->len;
		} else {
			len = head_skb->len - offset;
			if (len > mss)
				len = mss;
		}
		// The part of this segment still in the head packet's linear area. With 254 linear bytes,
		// offset 54 and len 1448, 200 bytes are copied and 1248 come from fragments.
		unsigned int hsize = skb_headlen(head_skb) > offset ? skb_headlen(head_skb) - offset : 0;
		if (hsize > len || !sg)
			hsize = len;

		if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) &&
		    (skb_headlen(list_skb) == len || sg)) {
			// The segment starts with a whole member: share it by cloning.
			BUG_ON(skb_headlen(list_skb) > len);
			i = 0;
			nfrags = skb_shinfo(list_skb)->nr_frags;
			frag_skb = list_skb;
			pos += skb_headlen(list_skb);
			// Steps over the member's fragments that end inside this segment. One that reaches
			// further stays current, so the next segment resumes with it.
			while (pos < offset + len) {
				BUG_ON(i >= nfrags);
				unsigned int size = skb_frag_size(&skb_shinfo(frag_skb)->frags[i]);
				if (pos + size > offset + len)
					break;
				i++;
				pos += size;
			}
			nskb = skb_clone(list_skb, GFP_ATOMIC);
			list_skb = list_skb->next;
			if (!nskb)
				goto err;
			if (pskb_trim(nskb, len)) {
				// Not linked into segs yet, so the error path would miss it.
				kfree_skb(nskb);
				goto err;
			}
			unsigned int old_end = skb_end_offset(nskb);
			// The clone shares its head with the member, so it needs a writable one with room for
			// the headers before they are written.
			if (skb_cow_head(nskb, doffset + headroom)) {
				kfree_skb(nskb);
				goto err;
			}
			nskb->truesize += skb_end_offset(nskb) - old_end;
			// Drops the references the clone holds before skb_copy_header_fields overwrites them.
			skb_release_head_state(nskb);
			__skb_push(nskb, doffset);
		} else {
			nskb = __alloc_skb(hsize + doffset + headroom, GFP_ATOMIC,
					   head_skb->pfmemalloc ? SKB_ALLOC_RX : 0, NUMA_NO_NODE);
			if (!nskb)
				goto err;
			skb_reserve(nskb, (int)headroom);
			__skb_put(nskb, doffset);
		}

		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;

		skb_copy_header_fields(nskb, head_skb);
		// Header offsets count from the buffer's head, so they shift by the difference in
		// headroom.
		skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)headroom);
		skb_reset_mac_len(nskb);
		// Tunnel headers lie in front of data, so the copy starts tnl_hlen bytes earlier.
		memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + tnl_hlen);

		// A cloned member that already fills the segment needs no payload added.
		if (nskb->len == len + doffset)
			goto perform_csum_check;

		if (!sg) {
			u8 *to = (u8 *)skb_put(nskb, len);
			if (!csum)
				store_payload_csum(nskb, doffset, skb_copy_and_csum_bits(head_skb, (int)offset, to, (int)len, 0));
			else
				skb_copy_bits(head_skb, (int)offset, to, (int)len);
			// In a do-while loop this jumps to the condition, which still advances offset.
			continue;
		}

		memcpy(skb_put(nskb, hsize), head_skb->data + offset, hsize);
		skb_shinfo(nskb)->tx_flags |= skb_shinfo(head_skb)->tx_flags & SKBTX_SHARED_FRAG;
		if (skb_orphan_frags(frag_skb, GFP_ATOMIC) || skb_zcopy_share(nskb, frag_skb, GFP_ATOMIC))
			goto err;

		while (pos < offset + len) {
			// The current packet's fragments are used up, so the walk moves to the next list
			// member, beginning with its page-fragment head if it has linear data.
			if (i >= nfrags) {
				BUG_ON(!list_skb);
				i = 0;
				nfrags = skb_shinfo(list_skb)->nr_frags;
				frag_skb = list_skb;
				if (!skb_headlen(list_skb)) {
					BUG_ON(!nfrags);
				} else {
					BUG_ON(!list_skb->head_frag);
					i = -1;
				}
				if (skb_orphan_frags(frag_skb, GFP_ATOMIC) ||
				    skb_zcopy_share(nskb, frag_skb, GFP_ATOMIC))
					goto err;
				list_skb = list_skb->next;
			}
			if (unlikely(skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS)) {
				pr_warn_ratelimited("skb_segment: too many frags: %u %u\n", pos, mss);
				err = -EINVAL;
				goto err;
			}
			skb_frag_t *nskb_frag = &skb_shinfo(nskb)->frags[skb_shinfo(nskb)->nr_frags];
			*nskb_frag = i < 0 ? head_frag_desc(frag_skb) : skb_shinfo(frag_skb)->frags[i];
			// The segment needs its own page reference, since the source packet keeps and later
			// drops its own.
			__skb_frag_ref(nskb_frag);
			// Read before trimming, because the end of the source fragment is worked out from its
			// full size. Take a fragment at 1000 of 3000 bytes and a segment from 1500 to 2948:
			// the front loses 500, the back 4000 - 2948 = 1052, and 1448 remain.
			unsigned int size = skb_frag_size(nskb_frag);
			if (pos < offset) {
				skb_frag_off_add(nskb_frag, (int)(offset - pos));
				skb_frag_size_sub(nskb_frag, (int)(offset - pos));
			}
			skb_shinfo(nskb)->nr_frags++;
			if (pos + size <= offset + len) {
				i++;
				pos += size;
			} else {
				skb_frag_size_sub(nskb_frag, (int)(pos + size - (offset + len)));
				// Neither i nor pos moves, so the next segment starts with the rest of this
				// fragment.
				break;
			}
		}
		nskb->data_len = len - hsize;
		nskb->len += nskb->data_len;
		nskb->truesize += nskb->data_len;

perform_csum_check:
		if (!csum) {
			// Shared pages may change after the sum is taken, so the data is first copied into
			// private memory.
			if (skb_has_shared_frag(nskb) && skb_linearize(nskb))
				goto err;
			store_payload_csum(nskb, doffset, skb_checksum(nskb, (int)doffset, (int)(nskb->len - doffset), 0));
		}
	} while ((offset += len) < head_skb->len);

	// Lets a caller reach the last segment without walking the list.
	segs->prev = tail;

	if (partial_segs) {
		unsigned short gso_size = skb_shinfo(head_skb)->gso_size;
		unsigned int type = skb_shinfo(head_skb)->gso_type;
		if (features & NETIF_F_GSO_PARTIAL)
			type |= SKB_GSO_PARTIAL;
		type &= ~SKB_GSO_DODGY;
		for (struct sk_buff *iter = segs; iter; iter = iter->next) {
			skb_shinfo(iter)->gso_size = gso_size;
			skb_shinfo(iter)->gso_segs = (unsigned short)partial_segs;
			skb_shinfo(iter)->gso_type = type;
			SKB_GSO_CB(iter)->data_offset = (int)(skb_headroom(iter) + doffset);
		}
		// A tail of at most one gso_size is an ordinary packet and must not be segmented again. A
		// longer one gets its own count: 3000 bytes at 1448 make 3 segments.
		if (tail->len - doffset <= gso_size)
			skb_shinfo(tail)->gso_size = 0;
		else if (tail != segs)
			skb_shinfo(tail)->gso_segs = (unsigned short)DIV_ROUND_UP(tail->len - doffset, gso_size);
	}

	// The socket's send memory is given back only when the last segment is freed.
	if (head_skb->destructor == sock_wfree) {
		// The truesize moves along with the destructor because sock_wfree gives back that amount,
		// which must match what the socket was charged.
		swap(head_skb->truesize, tail->truesize);
		swap(head_skb->destructor, tail->destructor);
		swap(head_skb->sk, tail->sk);
	}
	return segs;

err:
	kfree_skb_list(segs);
	return (struct sk_buff *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(skb_segment);

// Turns a packet whose list members are complete packets back into separate ones without copying
// payload: the input becomes the first segment and the members follow it. On failure the members
// are freed and the input stays with the caller.
struct sk_buff *skb_segment_list(struct sk_buff *skb, netdev_features_t features, unsigned int offset)
{
	struct sk_buff *list_skb = skb_shinfo(skb)->frag_list;
	unsigned int tnl_hlen = (unsigned int)skb_tnl_header_len(skb);
	unsigned int delta_truesize = 0, delta_len = 0;
	struct sk_buff *tail = nullptr;

	// Moves data to offset bytes before the network header, so that the link header is included.
	skb_push(skb, (unsigned int)(-skb_network_offset(skb) + (int)offset));
	skb_shinfo(skb)->frag_list = nullptr;

	while (list_skb) {
		struct sk_buff *nskb = list_skb;
		list_skb = list_skb->next;
		int err = 0;
		// Headers are about to be written, so a member with other users is replaced by a clone
		// with a head of its own.
		if (skb_shared(nskb)) {
			struct sk_buff *tmp = skb_clone(nskb, GFP_ATOMIC);
			if (tmp) {
				consume_skb(nskb);
				nskb = tmp;
				err = skb_unclone(nskb, GFP_ATOMIC);
			} else {
				err = -ENOMEM;
			}
		}
		if (!tail)
			skb->next = nskb;
		else
			tail->next = nskb;
		if (err) {
			// Links the members not yet handled back in, so that the error path frees them as
			// well.
			nskb->next = list_skb;
			goto err_linearize;
		}
		tail = nskb;
		// Taken before the push, because the input's totals counted each member without its
		// headers.
		delta_len += nskb->len;
		delta_truesize += nskb->truesize;

		skb_push(nskb, (unsigned int)(-skb_network_offset(nskb) + (int)offset));
		skb_release_head_state(nskb);
		skb_copy_header_fields(nskb, skb);
		skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)skb_headroom(skb));
		// Only what precedes the network header is replaced; each member keeps its own network and
		// transport headers.
		memcpy(nskb->data - tnl_hlen, skb->data - tnl_hlen, offset + tnl_hlen);
		if (needs_linearize(nskb, features) && skb_linearize(nskb))
			goto err_linearize;
	}

	skb->truesize -= delta_truesize;
	skb->data_len -= delta_len;
	skb->len -= delta_len;
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_segs = 0;
	skb_shinfo(skb)->gso_type = 0;
	skb->prev = tail;
	if (needs_linearize(skb, features) && skb_linearize(skb))
		goto err_linearize;
	// The input is also the head of the result, so the returned list gets a reference besides the
	// caller's.
	skb_get(skb);
	return skb;

err_linearize:
	kfree_skb_list(skb->next);
	skb->next = nullptr;
	return (struct sk_buff *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL_GPL(skb_segment_list);

// Adds the payload of skb to the held packet p. Fragments go to the packet at the end of p's
// chain, and if they do not fit there, skb itself is chained. On -E2BIG nothing has changed.
int skb_gro_receive(struct sk_buff *p, struct sk_buff *skb)
{
	struct skb_shared_info *skbinfo = skb_shinfo(skb);
	unsigned int offset = skb_gro_offset(skb);
	unsigned int headlen = skb_headlen(skb);
	unsigned int len = skb_gro_len(skb);
	unsigned int delta_truesize;
	struct sk_buff *lp;

	if (unlikely(p->len + len >= 65536 || NAPI_GRO_CB(skb)->flush))
		return -E2BIG;

	lp = NAPI_GRO_CB(p)->last;
	struct skb_shared_info *pinfo = skb_shinfo(lp);

	if (headlen <= offset) {
		// Only headers in the linear part: move the fragment descriptors over.
		int n = skbinfo->nr_frags;
		// Tested before anything is modified, since the fallback needs the original offset and
		// descriptors.
		if (pinfo->nr_frags + n > MAX_SKB_FRAGS)
			goto merge;
		// What is left are header bytes inside the first fragment, which are cut from its front
		// below.
		offset -= headlen;
		skb_frag_t *first = &pinfo->frags[pinfo->nr_frags];
		memcpy(first, skbinfo->frags, sizeof(skb_frag_t) * (size_t)n);
		pinfo->nr_frags = (u8)(pinfo->nr_frags + n);
		// The page references went along with the descriptors, so freeing skb must not drop them.
		skbinfo->nr_frags = 0;
		if (n) {
			skb_frag_off_add(first, (int)offset);
			skb_frag_size_sub(first, (int)offset);
		}
		// Only the fragments' memory moves to p; skb's own head and structures are not charged to
		// it.
		delta_truesize = skb->truesize - SKB_TRUESIZE(skb_end_offset(skb));
		skb->truesize -= skb->data_len;
		skb->len -= skb->data_len;
		skb->data_len = 0;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
		goto done;
	} else if (skb->head_frag) {
		// Steal the page-fragment head: its payload becomes a fragment of the held packet.
		int nr_frags = pinfo->nr_frags;
		if (nr_frags + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS)
			goto merge;
		struct page *page = virt_to_head_page(skb->head);
		skb_frag_t *frag = &pinfo->frags[nr_frags];
		frag->bv_page = page;
		frag->bv_offset = (unsigned int)(skb->data - (unsigned char *)page_address(page)) + offset;
		frag->bv_len = headlen - offset;
		memcpy(frag + 1, skbinfo->frags, sizeof(*frag) * skbinfo->nr_frags);
		pinfo->nr_frags = (u8)(nr_frags + 1 + skbinfo->nr_frags);
		// The head's memory now belongs to the held packet, so just the sk_buff structure is left
		// out.
		delta_truesize = skb->truesize - SKB_DATA_ALIGN(sizeof(struct sk_buff));
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
		goto done;
	}

merge:
	delta_truesize = skb->truesize;
	// Headers reach into the first fragment. With offset 66 and 54 linear bytes, 12 are cut from
	// the fragment and the pull below removes the other 54.
	if (offset > headlen) {
		unsigned int eat = offset - headlen;
		skb_frag_off_add(&skbinfo->frags[0], (int)eat);
		skb_frag_size_sub(&skbinfo->frags[0], (int)eat);
		skb->data_len -= eat;
		skb->len -= eat;
		offset = headlen;
	}
	__skb_pull(skb, offset);
	if (NAPI_GRO_CB(p)->last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		NAPI_GRO_CB(p)->last->next = skb;
	NAPI_GRO_CB(p)->last = skb;
	__skb_header_release(skb);
	// The chained packet already has its own totals, so only p's are raised below.
	lp = p;

done:
	NAPI_GRO_CB(p)->count++;
	p->data_len += len;
	p->truesize += delta_truesize;
	p->len += len;
	// The fragments went into a chained member, whose totals must grow together with p's.
	if (lp != p) {
		lp->data_len += len;
		lp->truesize += delta_truesize;
		lp->len += len;
	}
	NAPI_GRO_CB(skb)->same_flow = 1;
	return 0;
}
EXPORT_SYMBOL_GPL(skb_gro_receive);

int skb_gro_receive_list(struct sk_buff *p, struct sk_buff *skb)
{
	if (unlikely(p->len + skb->len >= 65536))
		return -E2BIG;
	if (NAPI_GRO_CB(p)->last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		NAPI_GRO_CB(p)->last->next = skb;
	// The pulled headers stay in the headroom, where skb_segment_list can push them back. The
	// totals below use the length after the pull.
	skb_pull(skb, skb_gro_offset(skb));
	NAPI_GRO_CB(p)->last = skb;
	NAPI_GRO_CB(p)->count++;
	p->data_len += skb->len;
	p->truesize += skb->truesize;
	p->len += skb->len;
	NAPI_GRO_CB(skb)->same_flow = 1;
	return 0;
}
EXPORT_SYMBOL_GPL(skb_gro_receive_list);

namespace {

// The upper four bits of byte 12 give the header length in 32-bit words: 0x80 means 8 words, or 32
// bytes.
unsigned int tcp_header_len(const unsigned char *th) { return (unsigned int)(th[12] >> 4) * 4; }

// Bytes of one segment from its transport header on: the transport headers and gso_size.
unsigned int skb_gso_transport_seglen(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int thlen = 0;
	bool tcp = shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
	if (skb->encapsulation) {
		const unsigned char *inner_th = skb->head + skb->inner_transport_header;
		thlen = (unsigned int)(inner_th - skb_transport_header(skb));
		if (tcp)
			thlen += tcp_header_len(inner_th);
	} else if (tcp) {
		thlen = tcp_header_len(skb_transport_header(skb));
	} else if (shinfo->gso_type & SKB_GSO_SCTP) {
		thlen = 12;
	} else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
		thlen = 8;
	}
	// For GSO_BY_FRAGS this adds the marker value itself, which skb_gso_size_check subtracts
	// again.
	return thlen + shinfo->gso_size;
}

bool skb_gso_size_check(const struct sk_buff *skb, unsigned int seg_len, unsigned int max_len)
{
	if (skb_shinfo(skb)->gso_size != GSO_BY_FRAGS)
		return seg_len <= max_len;
	// Each member is one segment: its linear part is the payload behind the headers.
	seg_len -= GSO_BY_FRAGS;
	const struct sk_buff *iter;
	skb_walk_frags(skb, iter)
		if (seg_len + skb_headlen(iter) > max_len)
			return false;
	return true;
}

} // namespace

// Tests the size of a segment, not of the whole packet: 20 bytes of IP header, 32 of TCP and a
// gso_size of 1448 just fit an mtu of 1500.
bool skb_gso_validate_network_len(const struct sk_buff *skb, unsigned int mtu)
{
	unsigned int hdr_len = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
	return skb_gso_size_check(skb, hdr_len + skb_gso_transport_seglen(skb), mtu);
}
EXPORT_SYMBOL_GPL(skb_gso_validate_network_len);

bool skb_gso_validate_mac_len(const struct sk_buff *skb, unsigned int len)
{
	// Counts the link header too, so the same segment behind a 14-byte Ethernet header needs 1514.
	unsigned int hdr_len = (unsigned int)(skb_transport_header(skb) - skb_mac_header(skb));
	return skb_gso_size_check(skb, hdr_len + skb_gso_transport_seglen(skb), len);
}
EXPORT_SYMBOL_GPL(skb_gso_validate_mac_len);

void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
	pr_warn_ratelimited("%s: received packets cannot be forwarded while LRO is enabled\n", skb_dev_name(skb->dev));
}
EXPORT_SYMBOL(__skb_warn_lro_forwarding);
