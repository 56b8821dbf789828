/* Packet checksums: Internet sums over any byte range of a packet (head, fragments, frag
 * list), copying while summing, completing received sums, keeping a complete sum right as
 * bytes are pulled or trimmed, and preparing partial checksums of TCP and UDP packets. */
#define pr_fmt(fmt) "skbuff: " fmt

#include "skbuff_internal.h"

#include <ombri/netdevice.h>

#include <ombri/crc32.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/export.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>

static __wsum csum_partial_ext(const void *buff, int len, __wsum sum) { return csum_partial(buff, len, sum); }
// Internet sums work on 16-bit words, so a block that starts at an odd offset has its bytes in the
// other halves. csum_block_add corrects for this: a block at offset 3 is byte-swapped before
// adding, one at offset 4 is not.
static __wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len)
{
	(void)len;
	return csum_block_add(csum, csum2, offset);
}

static const struct skb_checksum_ops default_csum_ops = {
	.update = csum_partial_ext,
	.combine = csum_block_add_ext,
};

/* CRC32c through the same walk: the library's CRC and its combination of two blocks. */
static __wsum crc32c_csum_update(const void *buff, int len, __wsum sum)
{
	return (__wsum)__crc32c_le((u32)sum, (const unsigned char *)buff, (size_t)len);
}
// A CRC depends on how many bytes follow, so combining needs the length of the second block, where
// the Internet sum needs its offset.
static __wsum crc32c_csum_combine(__wsum csum, __wsum csum2, int offset, int len)
{
	(void)offset;
	return (__wsum)__crc32c_le_combine((u32)csum, (u32)csum2, (size_t)len);
}
static const struct skb_checksum_ops crc32c_csum_ops = {
	.update = crc32c_csum_update,
	.combine = crc32c_csum_combine,
};
const struct skb_checksum_ops *crc32c_csum_stub = &crc32c_csum_ops;
EXPORT_SYMBOL(crc32c_csum_stub);

// Walks head, page fragments and frag list in packet order. start is the packet offset at which
// the current part begins, and pos counts the bytes summed so far. The range must lie within the
// packet; BUG_ON stops the system if bytes are left over.
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum, const struct skb_checksum_ops *ops)
{
	int start = (int)skb_headlen(skb);
	// With a 100-byte head, an offset of 40 and a len of 200, copy is 60. After the head, offset
	// is 100, len 140 and pos 60, and the fragments supply the rest. An offset beyond the head
	// makes copy zero or negative, and the head is skipped.
	int i, copy = start - offset, pos = 0;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		csum = ops->update(skb->data + offset, copy, csum);
		if ((len -= copy) == 0)
			return csum;
		offset += copy;
		pos = copy;
	}
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		BUG_ON(start > offset + len);
		int end = start + (int)skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			// A fragment may cover several contiguous pages, so p_off can exceed PAGE_SIZE; it is
			// split into a page index and an offset within that page.
			u32 p_off = skb_frag_off(frag) + (u32)(offset - start);
			struct page *page = skb_frag_page(frag);
			int left = copy;
			// One page at a time, as a mapping of high memory would go.
			while (left) {
				u32 in_page = p_off & (PAGE_SIZE - 1);
				int piece = (int)(PAGE_SIZE - in_page);
				if (piece > left)
					piece = left;
				const u8 *vaddr = (const u8 *)page_address(page + (p_off >> PAGE_SHIFT)) + in_page;
				// Each piece is summed from 0 and then merged by its position, since a piece that
				// starts at an odd pos can't simply continue the running sum.
				__wsum csum2 = ops->update(vaddr, piece, 0);
				csum = ops->combine(csum, csum2, pos, piece);
				pos += piece;
				p_off += (u32)piece;
				left -= piece;
			}
			if (!(len -= copy))
				return csum;
			offset += copy;
		}
		start = end;
	}
	struct sk_buff *frag_iter;
	skb_walk_frags(skb, frag_iter) {
		BUG_ON(start > offset + len);
		int end = start + (int)frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			// Offsets inside a list member count from its own first byte. The member may have
			// fragments and a list of its own, so the function calls itself.
			__wsum csum2 = __skb_checksum(frag_iter, offset - start, copy, 0, ops);
			csum = ops->combine(csum, csum2, pos, copy);
			if ((len -= copy) == 0)
				return csum;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	BUG_ON(len);
	return csum;
}
EXPORT_SYMBOL(__skb_checksum);

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
	return __skb_checksum(skb, offset, len, csum, &default_csum_ops);
}
EXPORT_SYMBOL(skb_checksum);

__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum)
{
	// The sum of a copy equals the sum of its source: copy, then sum the copied range.
	if (len <= 0)
		return csum;
	BUG_ON(skb_copy_bits(skb, offset, to, len));
	return csum_partial(to, len, csum);
}
EXPORT_SYMBOL(skb_copy_and_csum_bits);

// Copies the whole packet, so to must have room for skb->len bytes. For a partial checksum, the
// part from the checksum start is summed on the way and the result is stored in the copy; the
// packet itself stays unchanged.
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
	long csstart = skb->ip_summed == CHECKSUM_PARTIAL ? skb_checksum_start_offset(skb) : (long)skb_headlen(skb);
	// The plain memcpy reads linear data, so the checksum must not start beyond the head.
	BUG_ON(csstart > (long)skb_headlen(skb));
	memcpy(to, skb->data, (size_t)csstart);
	__wsum csum = 0;
	if (csstart != (long)skb->len)
		csum = skb_copy_and_csum_bits(skb, (int)csstart, to + csstart, (int)(skb->len - csstart), 0);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		long csstuff = csstart + skb->csum_offset;
		__sum16 folded = csum_fold(csum);
		memcpy(to + csstuff, &folded, sizeof(folded));
	}
}
EXPORT_SYMBOL(skb_copy_and_csum_dev);

/* Hardware claimed a complete sum that software had to confirm: the device's fault. */

__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
	// skb->csum seeds the sum, for instance with the pseudo header. Correct data adds up to all
	// ones, which csum_fold turns into 0, so 0 means valid.
	__sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
	if (likely(!sum)) {
		if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
			netdev_rx_csum_fault(skb->dev, skb);
	}
	// Other holders of a shared header may be reading these fields, so the verdict is cached just
	// for a sole user.
	if (!skb_shared(skb))
		skb->csum_valid = !sum;
	return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete_head);

__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
	__wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
	__sum16 sum = csum_fold(csum_add(skb->csum, csum));
	if (likely(!sum)) {
		if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
			netdev_rx_csum_fault(skb->dev, skb);
	}
	if (!skb_shared(skb)) {
		// The sum of the data alone is stored, without the seed that was in skb->csum.
		// csum_complete_sw records that software computed it, so a later check doesn't blame the
		// device.
		skb->csum = csum;
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum_complete_sw = 1;
		skb->csum_valid = !sum;
	}
	return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete);

// A complete sum covers the whole packet, so the bytes cut off must be taken out of it before they
// are gone.
int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		int delta = (int)(skb->len - len);
		// Trimming 60 bytes to 46 subtracts the sum of the 14 bytes at offset 46. The offset is
		// passed along because an odd one swaps the bytes of that sum.
		skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, (int)len, delta, 0), (int)len);
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		int hdlen = len > skb_headlen(skb) ? (int)skb_headlen(skb) : (int)len;
		int offset = skb_checksum_start_offset(skb) + skb->csum_offset;
		// The checksum field has to survive the trim and stay in the linear head, as it will still
		// be written; otherwise the trim is refused and the packet left as it was.
		if (offset + (int)sizeof(__sum16) > hdlen)
			return -EINVAL;
	}
	return __pskb_trim(skb, len);
}
EXPORT_SYMBOL(pskb_trim_rcsum_slow);

void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
	unsigned char *data = skb->data;
	BUG_ON(len > skb->len);
	__skb_pull(skb, len);
	// The old data pointer is needed to find the bytes just pulled, which must leave a complete
	// sum as well.
	skb_postpull_rcsum(skb, data, len);
	return skb->data;
}
EXPORT_SYMBOL(skb_pull_rcsum);

// start counts from skb->data and off from start. With 64 bytes of headroom, a start of 34 and an
// off of 16, csum_start becomes 98 and the two-byte field must end by byte 52 of the head.
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
	// Both sums are made in 32 bits so that large 16-bit inputs can't wrap round and pass the
	// test. csum_start is stored in 16 bits, hence the limit of U16_MAX.
	u32 csum_end = (u32)start + (u32)off + sizeof(__sum16);
	u32 csum_start = skb_headroom(skb) + (u32)start;
	if (unlikely(csum_start > U16_MAX || csum_end > skb_headlen(skb))) {
		pr_warn_ratelimited("bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", start, off,
				    skb_headroom(skb), skb_headlen(skb));
		return false;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)csum_start;
	skb->csum_offset = off;
	skb_set_transport_header(skb, start);
	return true;
}
EXPORT_SYMBOL(skb_partial_csum_set);

// len is what the caller must have, max what it would like to have in one go. A successful pull
// may reallocate the head, so pointers into the packet have to be read again afterwards.
static int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max)
{
	if (skb_headlen(skb) >= len)
		return 0;
	if (max > skb->len)
		max = skb->len;
	if (__pskb_pull_tail(skb, (int)(max - skb_headlen(skb))) == nullptr)
		return -ENOMEM;
	// The whole packet was shorter than needed: a malformed packet, as distinct from a lack of
	// memory.
	if (skb_headlen(skb) < len)
		return -EPROTO;
	return 0;
}

#define MAX_TCP_HDR_LEN (15 * 4)

// Returns the address of the transport checksum field, or an error pointer. The address is worked
// out after the pull, which may have moved the head. Protocols other than TCP and UDP give
// -EPROTO.
static __sum16 *skb_checksum_setup_ip(struct sk_buff *skb, u8 proto, unsigned int off)
{
	int err;
	switch (proto) {
	case IPPROTO_TCP:
		err = skb_maybe_pull_tail(skb, off + 20, off + MAX_TCP_HDR_LEN);
		if (!err && !skb_partial_csum_set(skb, (u16)off, 16))
			err = -EPROTO;
		return err ? (__sum16 *)ERR_PTR(err) : (__sum16 *)(skb->data + off + 16);
	case IPPROTO_UDP:
		err = skb_maybe_pull_tail(skb, off + 8, off + 8);
		if (!err && !skb_partial_csum_set(skb, (u16)off, 6))
			err = -EPROTO;
		return err ? (__sum16 *)ERR_PTR(err) : (__sum16 *)(skb->data + off + 6);
	}
	return (__sum16 *)ERR_PTR(-EPROTO);
}

/* The largest IPv4 header the set-up pulls: enough for a header with options and the
 * start of a transport header. */
#define MAX_IP_HDR_LEN 128

static int skb_checksum_setup_ipv4(struct sk_buff *skb, bool recalculate)
{
	int err = skb_maybe_pull_tail(skb, 20, MAX_IP_HDR_LEN);
	if (err < 0)
		return err;
	const u8 *iph = skb->data + skb_network_offset(skb);
	u16 frag_off = get_unaligned_be16(iph + 6);
	// More fragments, or an offset: not a whole datagram.
	if (frag_off & 0x3fff)
		return -EPROTO;
	// The low four bits give the header length in 32-bit words: 0x45 means 5 words, or 20 bytes.
	// off is later applied to skb->data, so the network header must sit there.
	unsigned int off = (unsigned int)(iph[0] & 0x0f) * 4;
	__sum16 *csum = skb_checksum_setup_ip(skb, iph[9], off);
	if (IS_ERR(csum))
		return (int)PTR_ERR(csum);
	if (recalculate) {
		// skb_checksum_setup_ip may have moved the head, so the old iph can't be used.
		iph = skb->data + skb_network_offset(skb);
		__be32 saddr, daddr;
		memcpy(&saddr, iph + 12, 4);
		memcpy(&daddr, iph + 16, 4);
		// The field gets the uncomplemented pseudo-header sum. Whoever finishes the partial
		// checksum sums from the transport header on, this field included, and stores the
		// complement.
		__sum16 v = (__sum16)~csum_tcpudp_magic(saddr, daddr, skb->len - off, iph[9], 0);
		memcpy(csum, &v, sizeof(v));
	}
	return 0;
}

#define MAX_IPV6_HDR_LEN 256
#define OPT_HDR(type, skb, off) ((const u8 *)((skb)->data + skb_network_offset(skb) + (off)))

// Follows the extension headers to the transport header, with off and nexthdr describing the
// header about to be read. Each must be in the linear head before its length byte is used.
static int skb_checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
	int err = skb_maybe_pull_tail(skb, 40, MAX_IPV6_HDR_LEN);
	if (err < 0)
		return err;
	const u8 *ip6 = skb->data + skb_network_offset(skb);
	u8 nexthdr = ip6[6];
	unsigned int off = 40;
	unsigned int payload_len = get_unaligned_be16(ip6 + 4);
	bool fragment = false, done = false;

	// The walk ends at the first type that is not an extension header, or with done still false
	// once off passes the end that the payload length gives. Each step adds at least 8 bytes, so
	// it can't loop for ever.
	while (off <= 40 + payload_len && !done) {
		switch (nexthdr) {
		case IPPROTO_DSTOPTS:
		case IPPROTO_HOPOPTS:
		case IPPROTO_ROUTING: {
			err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN);
			if (err < 0)
				return err;
			const u8 *hp = OPT_HDR(ipv6_opt_hdr, skb, off);
			nexthdr = hp[0];
			// The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
			off += ((unsigned int)hp[1] + 1) * 8;
			break;
		}
		case IPPROTO_AH: {
			err = skb_maybe_pull_tail(skb, off + 12, MAX_IPV6_HDR_LEN);
			if (err < 0)
				return err;
			const u8 *hp = OPT_HDR(ip_auth_hdr, skb, off);
			nexthdr = hp[0];
			// The authentication header counts 4-byte units less two, so a length byte of 4 means
			// 24 bytes.
			off += ((unsigned int)hp[1] + 2) * 4;
			break;
		}
		case IPPROTO_FRAGMENT: {
			err = skb_maybe_pull_tail(skb, off + 8, MAX_IPV6_HDR_LEN);
			if (err < 0)
				return err;
			const u8 *hp = OPT_HDR(frag_hdr, skb, off);
			// Offset or more-fragments set: this is one piece of a datagram.
			if (get_unaligned_be16(hp + 2) & 0xfff9)
				fragment = true;
			nexthdr = hp[0];
			off += 8;
			break;
		}
		default:
			done = true;
			break;
		}
	}
	if (!done || fragment)
		return -EPROTO;
	__sum16 *csum = skb_checksum_setup_ip(skb, nexthdr, off);
	if (IS_ERR(csum))
		return (int)PTR_ERR(csum);
	if (recalculate) {
		ip6 = skb->data + skb_network_offset(skb);
		__sum16 v = (__sum16)~csum_ipv6_magic(ip6 + 8, ip6 + 24, skb->len - off, nexthdr, 0);
		memcpy(csum, &v, sizeof(v));
	}
	return 0;
}

int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
	switch (be16_to_cpu(skb->protocol)) {
	case ETH_P_IP:
		return skb_checksum_setup_ipv4(skb, recalculate);
	case ETH_P_IPV6:
		return skb_checksum_setup_ipv6(skb, recalculate);
	}
	return -EPROTO;
}
EXPORT_SYMBOL(skb_checksum_setup);

// Returns skb itself if it already ends with the transport data, a trimmed clone if bytes follow,
// and null if the packet is too short or memory runs out. The caller's packet keeps its length.
static struct sk_buff *skb_checksum_maybe_trim(struct sk_buff *skb, unsigned int transport_len)
{
	unsigned int len = (unsigned int)skb_transport_offset(skb) + transport_len;
	if (skb->len < len)
		return nullptr;
	if (skb->len == len)
		return skb;
	struct sk_buff *skb_chk = skb_clone(skb, GFP_ATOMIC);
	if (!skb_chk)
		return nullptr;
	if (pskb_trim_rcsum(skb_chk, len)) {
		kfree_skb(skb_chk);
		return nullptr;
	}
	return skb_chk;
}

// skb_chkf sees the packet starting at its transport header and returns 0 for a good checksum. The
// result may be skb or a new clone; the caller must free it if it differs from skb. On failure skb
// remains the caller's.
struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
				     __sum16 (*skb_chkf)(struct sk_buff *skb))
{
	unsigned int offset = (unsigned int)skb_transport_offset(skb);
	struct sk_buff *skb_chk = skb_checksum_maybe_trim(skb, transport_len);
	if (!skb_chk)
		goto err;
	if (!pskb_may_pull(skb_chk, offset))
		goto err;
	skb_pull_rcsum(skb_chk, offset);
	{
		__sum16 ret = skb_chkf(skb_chk);
		// The pull is undone before the verdict is looked at, because skb_chk may be the caller's
		// own packet and must get its data pointer and sum back either way.
		skb_push_rcsum(skb_chk, offset);
		if (ret)
			goto err;
	}
	return skb_chk;
err:
	// Just the clone made here is freed, not the caller's packet.
	if (skb_chk && skb_chk != skb)
		kfree_skb(skb_chk);
	return nullptr;
}
EXPORT_SYMBOL(skb_checksum_trimmed);
