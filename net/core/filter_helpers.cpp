// The helpers networking programs call on packets: byte loads and stores, checksum
// updates, redirects, hashes and the packet's shape, and the packet's socket. Each takes
// five 64-bit arguments and answers a 64-bit value, errors as negative numbers.
#include <ombri/bpf.h>
#include <ombri/cgroup.h>
#include <ombri/checksum.h>
#include <ombri/errno.h>
#include <ombri/filter_skb.h>
#include <ombri/flow_dissector.h>
#include <uapi/ombri/if_ether.h>
#include <ombri/net_core.h>
#include <ombri/net_utils.h>
#include <ombri/netdevice.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/skbuff.h>
#include <ombri/sock.h>
#include <ombri/sock_cgroup.h>
#include <ombri/string.h>
#include <ombri/uidgid.h>
#include <uapi/ombri/if_arp.h>

namespace {

// The largest linear packet the resizing helpers build without segmentation offload.
constexpr u32 kSkbMaxLen = 16000;
// 128 words are 512 bytes, the limit bpf_csum_diff puts on its old and new block together, for
// example 256 bytes of each.
constexpr u32 kCsumScratchWords = 128;

// Carries the target and flags from bpf_redirect to skb_do_redirect. Both must run on the same
// CPU, with no other bpf_redirect call on that CPU in between, or the later target wins.
DEFINE_PER_CPU(struct bpf_redirect_info, redirect_info);
// Work area of bpf_csum_diff. It takes no lock, so a call has to finish on the CPU it began on
// before another one uses the buffer there.
DEFINE_PER_CPU(u32[kCsumScratchWords], csum_scratch);

struct sk_buff *skb_of(u64 r) { return (struct sk_buff *)(unsigned long)r; }
void *ptr_of(u64 r) { return (void *)(unsigned long)r; }
// The int results passed in are sign-extended on the way to 64 bits, so -22 becomes
// 0xffffffffffffffea and a program reading a signed value still sees -22.
u64 ret_of(long v) { return (u64)v; }

// Makes the first write_len bytes writable and linear and computes the window again.
int try_make_writable(struct sk_buff *skb, u32 write_len)
{
	int err = skb_ensure_writable(skb, (int)write_len);
	// Making bytes writable can reallocate the head, which leaves the program's data and data_end
	// stale. The window is computed on failure as well, so callers can return the error straight
	// away.
	bpf_compute_data_pointers(skb);
	return err;
}

// The stored checksum is the complement of the sum. It is inverted to get the running sum back,
// diff is added, and csum_fold reduces the result to 16 bits and complements it again.
void csum_replace_diff(__sum16 *sum, __wsum diff) { *sum = csum_fold(csum_add(diff, ~csum_unfold(*sum))); }

void csum_replace_word(__sum16 *sum, __be32 from, __be32 to)
{
	// Takes the old word out of the inverted checksum and adds the new one, so the rest of the
	// header need not be read. With a stored 0xfff0 and a word going from 1 to 5, the result is
	// 0xffec: the sum rises by 4 and its complement falls by 4.
	__wsum tmp = csum_sub(~csum_unfold(*sum), (__wsum)from);
	*sum = csum_fold(csum_add(tmp, (__wsum)to));
}

void skb_invalidate_hash(struct sk_buff *skb)
{
	// The value and both marks go together: a mark left set would make skb_get_hash accept the 0
	// as a computed hash instead of hashing the packet again.
	skb->hash = 0;
	skb->sw_hash = 0;
	skb->l4_hash = 0;
}

} // namespace

// Has external linkage, unlike the per-CPU variable's helpers above. The pointer holds good just
// while the caller stays on this CPU.
struct bpf_redirect_info *bpf_redirect_info_this_cpu(void) { return this_cpu_ptr(&redirect_info); }

extern "C" {
// The definitions further down stand outside this block and get their C linkage from these
// declarations, so a new helper needs a line here too. Unused arguments stay in the signature
// because the calling convention passes five registers.
u64 bpf_skb_load_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64);
u64 bpf_skb_load_bytes_relative(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_flow_dissector_load_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64);
u64 bpf_skb_store_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_skb_pull_data(u64 r1, u64 r2, u64, u64, u64);
u64 sk_skb_pull_data(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_l3_csum_replace(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_l4_csum_replace(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_csum_diff(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_csum_update(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_redirect(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_clone_redirect(u64 r1, u64 r2, u64 r3, u64, u64);
u64 bpf_get_cgroup_classid(u64, u64, u64, u64, u64);
u64 bpf_get_route_realm(u64, u64, u64, u64, u64);
u64 bpf_get_hash_recalc(u64 r1, u64, u64, u64, u64);
u64 bpf_set_hash_invalid(u64 r1, u64, u64, u64, u64);
u64 bpf_set_hash(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_skb_change_type(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_skb_change_tail(u64 r1, u64 r2, u64 r3, u64, u64);
u64 sk_skb_change_tail(u64 r1, u64 r2, u64 r3, u64, u64);
u64 bpf_skb_adjust_room(u64 r1, u64 r2, u64 r3, u64 r4, u64);
u64 bpf_get_socket_cookie(u64 r1, u64, u64, u64, u64);
u64 bpf_get_socket_uid(u64 r1, u64, u64, u64, u64);
u64 bpf_sk_fullsock(u64 r1, u64, u64, u64, u64);
u64 bpf_lwt_push_encap(u64, u64, u64, u64, u64);
u64 bpf_skb_vlan_push(u64 r1, u64 r2, u64 r3, u64, u64);
u64 bpf_skb_vlan_pop(u64 r1, u64, u64, u64, u64);
u64 bpf_skb_change_head(u64 r1, u64 r2, u64 r3, u64, u64);
u64 sk_skb_change_head(u64 r1, u64 r2, u64 r3, u64, u64);
u64 bpf_skb_under_cgroup(u64 r1, u64 r2, u64 r3, u64, u64);
u64 bpf_skb_cgroup_id(u64 r1, u64, u64, u64, u64);
u64 bpf_skb_ancestor_cgroup_id(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_skb_change_proto(u64 r1, u64 proto, u64 flags, u64, u64);
u64 bpf_skb_ecn_set_ce(u64 r1, u64, u64, u64, u64);
}

/* ---- byte access ---- */

u64 bpf_skb_load_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	const struct sk_buff *skb = skb_of(r1);
	s32 offset = (s32)r2;
	void *to = ptr_of(r3);
	u32 len = (u32)r4;
	if (offset >= 0) {
		// Returns a pointer into the linear data when the range lies there; otherwise it gathers
		// the bytes from the fragments into the buffer and returns that buffer, in which case the
		// copy below is skipped. Null means the range runs past the packet.
		const void *p = skb_header_pointer(skb, offset, (int)len, to);
		if (p) {
			if (p != to)
				memcpy(to, p, len);
			return 0;
		}
	}
	// The prototype lets a program pass uninitialized memory, so the buffer has to be filled on
	// failure too, or the program could read leftover stack bytes.
	memset(to, 0, len);
	return ret_of(-EFAULT);
}

// Reads relative to the MAC or network header instead of the current data pointer, so the answer
// does not depend on how far the data was pulled. Bytes in fragments are not reached: the range
// has to end at or before the linear tail.
u64 bpf_skb_load_bytes_relative(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	const struct sk_buff *skb = skb_of(r1);
	u32 offset = (u32)r2, len = (u32)r4;
	void *to = ptr_of(r3);
	const u8 *tail = skb_tail_pointer(skb), *ptr = nullptr;
	// With the offset capped at 65535 the pointer sums below stay small. An unknown start in r5,
	// or a MAC header that was not set, leaves ptr null and ends in the zeroing path.
	if (offset <= 0xffff) {
		if (r5 == BPF_HDR_START_MAC && skb_mac_header_was_set(skb))
			ptr = skb_mac_header(skb) + offset;
		else if (r5 == BPF_HDR_START_NET)
			ptr = skb_network_header(skb) + offset;
	}
	// The lower bound matters as well as the upper one: a header offset is relative to skb->head,
	// and the copy must not begin in front of the buffer.
	if (ptr && ptr + len <= tail && ptr >= skb->head) {
		memcpy(to, ptr, len);
		return 0;
	}
	memset(to, 0, len);
	return ret_of(-EFAULT);
}

u64 bpf_flow_dissector_load_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	const auto *ctx = (const struct bpf_flow_dissector *)ptr_of(r1);
	u32 offset = (u32)r2, len = (u32)r4;
	void *to = ptr_of(r3);
	// The dissector runs either on a packet or on a bare data range with no sk_buff. The packet is
	// preferred, since it can also reach bytes in fragments.
	if (offset <= 0xffff && ctx->skb) {
		const void *p = skb_header_pointer(ctx->skb, (int)offset, (int)len, to);
		if (p) {
			if (p != to)
				memcpy(to, p, len);
			return 0;
		}
	} else if (offset <= 0xffff && ctx->data) {
		// Added in 64 bits, so a large len cannot wrap around and pass. With 60 bytes of data,
		// offset 40 and len 20 pass, while len 21 is refused.
		if ((u64)offset + len <= (u64)((const u8 *)ctx->data_end - (const u8 *)ctx->data)) {
			memcpy(to, (const u8 *)ctx->data + offset, len);
			return 0;
		}
	}
	memset(to, 0, len);
	return ret_of(-EFAULT);
}

u64 bpf_skb_store_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64 flags)
{
	struct sk_buff *skb = skb_of(r1);
	s32 offset = (s32)r2;
	const void *from = ptr_of(r3);
	u32 len = (u32)r4;
	if (flags & ~(BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH))
		return ret_of(-EINVAL);
	if (offset < 0 || (u64)offset + len > 0xffffffffULL)
		return ret_of(-EFAULT);
	if (try_make_writable(skb, (u32)offset + len))
		return ret_of(-EFAULT);
	// Taken after the bytes were made writable, because that step may have moved the head.
	u8 *ptr = skb->data + offset;
	// For a complete checksum the old bytes are subtracted before the copy and the new ones added
	// after it, while each set is in place. The offset is passed along because a byte at an odd
	// offset falls in the other half of its 16-bit word.
	if (flags & BPF_F_RECOMPUTE_CSUM)
		__skb_postpull_rcsum(skb, ptr, len, (unsigned)offset);
	memcpy(ptr, from, len);
	if (flags & BPF_F_RECOMPUTE_CSUM)
		__skb_postpush_rcsum(skb, ptr, len, (unsigned)offset);
	// Wanted when the bytes written are part of the flow's addresses or ports, which a stored hash
	// would still describe as they were.
	if (flags & BPF_F_INVALIDATE_HASH)
		skb_invalidate_hash(skb);
	return 0;
}

u64 bpf_skb_pull_data(u64 r1, u64 r2, u64, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	u32 len = (u32)r2;
	// 0 asks for the whole head.
	return ret_of(try_make_writable(skb, len ? len : skb_headlen(skb)));
}

u64 sk_skb_pull_data(u64 r1, u64 r2, u64, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	u32 len = (u32)r2;
	int err = skb_ensure_writable(skb, (int)(len ? len : skb_headlen(skb)));
	// Programs on socket streams use their own end-of-data computation, which is why this does not
	// go through try_make_writable. The computation runs whether or not the call above failed.
	bpf_compute_data_end_sk_skb(skb);
	return ret_of(err);
}

/* ---- checksums ---- */

u64 bpf_l3_csum_replace(u64 r1, u64 r2, u64 from, u64 to, u64 flags)
{
	struct sk_buff *skb = skb_of(r1);
	u32 offset = (u32)r2;
	// The flags carry just the width of the changed field: 2 or 4 bytes, or 0 when the caller
	// passes a ready-made difference such as bpf_csum_diff returns.
	if (flags & ~BPF_F_HDR_FIELD_MASK)
		return ret_of(-EINVAL);
	// A checksum field is 16 bits wide and aligned, so an odd offset cannot be one.
	if ((offset & 1) || offset > 0xffff)
		return ret_of(-EFAULT);
	if (try_make_writable(skb, offset + sizeof(__sum16)))
		return ret_of(-EFAULT);
	auto *ptr = (__sum16 *)(skb->data + offset);
	switch (flags & BPF_F_HDR_FIELD_MASK) {
	case 0:
		// In this mode the difference travels in to and there is no old value. A nonzero from
		// means the caller mixed up the two forms.
		if (from != 0)
			return ret_of(-EINVAL);
		csum_replace_diff(ptr, (__wsum)to);
		break;
	case 2:
		// Cut to 16 bits and widened with zeros, the value sums as one 16-bit word, so the 32-bit
		// routine gives the right result for a 2-byte field.
		csum_replace_word(ptr, (__be32)(u16)from, (__be32)(u16)to);
		break;
	case 4:
		csum_replace_word(ptr, (__be32)from, (__be32)to);
		break;
	default:
		return ret_of(-EINVAL);
	}
	return 0;
}

// Like bpf_l3_csum_replace, but for TCP, UDP and similar checksums, which also cover a pseudo
// header with the IP addresses. The helpers it calls take the packet as well, since skb->ip_summed
// decides what has to be updated.
u64 bpf_l4_csum_replace(u64 r1, u64 r2, u64 from, u64 to, u64 flags)
{
	struct sk_buff *skb = skb_of(r1);
	u32 offset = (u32)r2;
	// Set when the changed field, such as an IP address, is part of the pseudo header. With a
	// partial checksum the field holds just the pseudo header's sum, so a change in the payload
	// must leave it alone and a change of address must not.
	bool is_pseudo = flags & BPF_F_PSEUDO_HDR;
	bool is_mmzero = flags & BPF_F_MARK_MANGLED_0;
	bool do_mforce = flags & BPF_F_MARK_ENFORCE;
	if (flags & ~(BPF_F_MARK_MANGLED_0 | BPF_F_MARK_ENFORCE | BPF_F_PSEUDO_HDR | BPF_F_HDR_FIELD_MASK))
		return ret_of(-EINVAL);
	if ((offset & 1) || offset > 0xffff)
		return ret_of(-EFAULT);
	if (try_make_writable(skb, offset + sizeof(__sum16)))
		return ret_of(-EFAULT);
	auto *ptr = (__sum16 *)(skb->data + offset);
	// A UDP checksum of 0 means "none": it stays so.
	if (is_mmzero && !do_mforce && !*ptr)
		return 0;
	switch (flags & BPF_F_HDR_FIELD_MASK) {
	case 0:
		if (from != 0)
			return ret_of(-EINVAL);
		inet_proto_csum_replace_by_diff(ptr, skb, (__wsum)to, is_pseudo);
		break;
	case 2: {
		// The 16-bit values sit in the low halves of words whose upper halves are 0.
		__be32 f = (__be32)(u16)from, t = (__be32)(u16)to;
		inet_proto_csum_replace4(ptr, skb, f, t, is_pseudo);
		break;
	}
	case 4:
		inet_proto_csum_replace4(ptr, skb, (__be32)from, (__be32)to, is_pseudo);
		break;
	default:
		return ret_of(-EINVAL);
	}
	// An update can arrive at 0, which UDP would read as no checksum at all. 0xffff is the same
	// value in one's complement arithmetic and is stored instead.
	if (is_mmzero && !*ptr)
		*ptr = (__sum16)0xffff;
	return 0;
}

// Computes the sum of the new block minus the old one, starting from seed. An empty from gives the
// sum of added data and an empty to that of removed data; the result suits the width 0 mode of the
// two replace helpers.
u64 bpf_csum_diff(u64 r1, u64 from_size, u64 r3, u64 to_size, u64 seed)
{
	const auto *from = (const __be32 *)ptr_of(r1);
	const auto *to = (const __be32 *)ptr_of(r3);
	u32 diff_size = (u32)(from_size + to_size);
	// Both sizes have to be multiples of 4 because the loops copy whole words. Each is bounded on
	// its own in 64 bits first, so the truncated diff_size cannot hide a huge value.
	if ((from_size | to_size) & 3 || from_size > kCsumScratchWords * 4 || to_size > kCsumScratchWords * 4 ||
	    diff_size > kCsumScratchWords * 4)
		return ret_of(-EINVAL);
	u32 *sp = *this_cpu_ptr(&csum_scratch);
	u32 j = 0;
	for (u32 i = 0; i < from_size / 4; i++, j++)
		sp[j] = ~from[i];
	for (u32 i = 0; i < to_size / 4; i++, j++)
		sp[j] = to[i];
	// Goes through u32, so a sum with its top bit set is not extended into something that looks
	// like a negative error.
	return (u64)(u32)csum_partial(sp, (int)diff_size, (__wsum)seed);
}

u64 bpf_csum_update(u64 r1, u64 r2, u64, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	// In the other checksum states skb->csum does not hold a sum over the packet, so there is
	// nothing meaningful to add to.
	if (skb->ip_summed != CHECKSUM_COMPLETE)
		return ret_of(-ENOTSUPP);
	skb->csum = csum_add(skb->csum, (__wsum)r2);
	return (u64)(u32)skb->csum;
}

/* ---- redirects ---- */

namespace {

// Tells whether packets sent to the device carry a link-layer header. The listed types, tunnels
// and raw IP among them, take packets that start at the network header; tx_or_rx_redirect chooses
// the path by this.
bool dev_is_mac_header_xmit(const struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_TUNNEL:
	case ARPHRD_TUNNEL6:
	case ARPHRD_SIT:
	case ARPHRD_IPGRE:
	case ARPHRD_PIMREG:
	case ARPHRD_RAWIP:
	case ARPHRD_NONE:
	case ARPHRD_VOID:
		return false;
	default:
		return true;
	}
}

int xmit_recursion() { return this_cpu_ptr(&softnet_data)->xmit.recursion; }

// Takes ownership of the packet on both paths: it is freed at the limit and otherwise handed to
// dev_queue_xmit.
int bpf_transmit(struct sk_buff *skb, struct net_device *dev)
{
	// A program on the target device may redirect again and nest this call on the same stack. The
	// per-CPU counter ends such loops: a call that finds it equal to the limit still goes through,
	// one above it drops the packet.
	if (xmit_recursion() > XMIT_RECURSION_LIMIT) {
		if (net_ratelimit())
			pr_warn("bpf: recursion limit reached on datapath, buggy bpf program?\n");
		kfree_skb(skb);
		return -ENETDOWN;
	}
	skb->dev = dev;
	// A receive timestamp left here could be taken for a departure time by the sending side's
	// queueing.
	skb->tstamp = 0;
	this_cpu_ptr(&softnet_data)->xmit.recursion++;
	int ret = dev_queue_xmit(skb);
	this_cpu_ptr(&softnet_data)->xmit.recursion--;
	return ret;
}

// Strips what lies in front of the network header and delivers to a device without link-layer
// headers. The packet is consumed whatever the result.
int redirect_no_mac(struct sk_buff *skb, struct net_device *dev, u32 flags)
{
	int mlen = skb_network_offset(skb);
	// Nothing would remain after the pull, so the packet is dropped. For a 14-byte offset it needs
	// at least 15 bytes.
	if (mlen >= (int)skb->len) {
		kfree_skb(skb);
		return -ERANGE;
	}
	if (mlen > 0) {
		__skb_pull(skb, (unsigned int)mlen);
		// At ingress a complete checksum already leaves the MAC header out, and subtracting it a
		// second time would spoil the sum.
		if (!skb->tc_at_ingress)
			skb_postpull_rcsum(skb, skb_mac_header(skb), (unsigned int)mlen);
	}
	skb_reset_mac_header(skb);
	skb->mac_len = 0;
	if (!(flags & BPF_F_INGRESS))
		return bpf_transmit(skb, dev);
	if (!is_skb_forwardable(dev, skb)) {
		atomic_long_inc(&dev->rx_dropped);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	// Must come before skb->dev is changed: the namespaces compared are those of the old and the
	// new device, and state tied to the old one is dropped when they differ.
	skb_scrub_packet(skb, !net_eq(dev_net(dev), dev_net(skb->dev)));
	skb->priority = 0;
	skb->dev = dev;
	return netif_rx(skb);
}

int redirect_with_mac(struct sk_buff *skb, struct net_device *dev, u32 flags)
{
	// The packet must still carry its link-layer header.
	if (!skb_mac_header_was_set(skb) || skb->mac_header >= skb->network_header || !skb->len) {
		kfree_skb(skb);
		return -ERANGE;
	}
	if (flags & BPF_F_INGRESS) {
		// dev_forward_skb takes the link-layer header off again together with its share of the
		// checksum, so at ingress, where the sum leaves it out, it is added first.
		if (skb->tc_at_ingress)
			skb_postpush_rcsum(skb, skb_mac_header(skb), skb->mac_len);
		return dev_forward_skb(dev, skb);
	}
	return bpf_transmit(skb, dev);
}

int tx_or_rx_redirect(struct sk_buff *skb, struct net_device *dev, u32 flags)
{
	if (dev_is_mac_header_xmit(dev))
		return redirect_with_mac(skb, dev, flags);
	return redirect_no_mac(skb, dev, flags);
}

} // namespace

// Only records the target; the packet moves later, when the caller acts on TC_ACT_REDIRECT by way
// of skb_do_redirect. Errors are reported as the drop action, not a negative number, because
// programs return this value as their verdict. Whether the device exists is not known at this
// point.
u64 bpf_redirect(u64 ifindex, u64 flags, u64, u64, u64)
{
	if (flags & ~BPF_F_INGRESS)
		return TC_ACT_SHOT;
	struct bpf_redirect_info *ri = bpf_redirect_info_this_cpu();
	ri->flags = (u32)flags;
	ri->tgt_index = (u32)ifindex;
	return TC_ACT_REDIRECT;
}

// Finishes a bpf_redirect and owns the packet from here on, also on error. The device is found
// without taking a reference, so the caller has to be inside an RCU read section until the packet
// is handed over.
int skb_do_redirect(struct sk_buff *skb)
{
	struct bpf_redirect_info *ri = bpf_redirect_info_this_cpu();
	struct net_device *dev = skb->dev ? dev_get_by_index_rcu(dev_net(skb->dev), (int)ri->tgt_index) : nullptr;
	// Clears the request so that a later call without a fresh bpf_redirect finds no device rather
	// than the old target.
	ri->tgt_index = 0;
	if (!dev) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return tx_or_rx_redirect(skb, dev, ri->flags);
}

// Sends a copy at once and leaves the original with the program, unlike bpf_redirect. An early
// error leaves the original in place, and the clone is consumed by the redirect or freed here.
u64 bpf_clone_redirect(u64 r1, u64 ifindex, u64 flags, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	if (flags & ~BPF_F_INGRESS)
		return ret_of(-EINVAL);
	struct net_device *dev = skb->dev ? dev_get_by_index_rcu(dev_net(skb->dev), (int)ifindex) : nullptr;
	if (!dev)
		return ret_of(-EINVAL);
	// The clone shares the packet's data. It is made before the original is given a private head,
	// since cloning is what makes the head shared.
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone)
		return ret_of(-ENOMEM);
	// The source packet may be written by the program again: it needs a head of its own.
	if (try_make_writable(skb, skb_headlen(skb))) {
		kfree_skb(clone);
		return ret_of(-ENOMEM);
	}
	return ret_of(tx_or_rx_redirect(clone, dev, (u32)flags));
}

/* ---- metadata and shape ---- */

// Network class identifiers and routing realms are not built.
u64 bpf_get_cgroup_classid(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_get_route_realm(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_get_hash_recalc(u64 r1, u64, u64, u64, u64) { return skb_get_hash(skb_of(r1)); }

u64 bpf_set_hash_invalid(u64 r1, u64, u64, u64, u64)
{
	skb_invalidate_hash(skb_of(r1));
	return 0;
}

u64 bpf_set_hash(u64 r1, u64 hash, u64, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	skb->hash = (u32)hash;
	// Both marks are set so that bpf_get_hash_recalc returns the program's value instead of
	// computing one over it.
	skb->sw_hash = 1;
	skb->l4_hash = 1;
	return 0;
}

u64 bpf_skb_change_type(u64 r1, u64 type, u64, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	// Host, broadcast, multicast and other host only.
	if (skb->pkt_type > PACKET_OTHERHOST || type > PACKET_OTHERHOST)
		return ret_of(-EINVAL);
	skb->pkt_type = (u8)type;
	return 0;
}

namespace {

u32 skb_min_len(const struct sk_buff *skb)
{
	// The transport header's offset, or the network header's when none is set.
	u32 min_len;
	if (skb->transport_header != (u16)~0U)
		min_len = (u32)(skb_transport_header(skb) - skb->data);
	else
		min_len = (u32)skb_network_offset(skb);
	// A pending checksum has to keep its field inside the packet, or the later fill-in would write
	// past the end. For Ethernet, IPv4 without options and TCP that is 34 + 16 + 2 = 52 bytes.
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		min_len = (u32)(skb_checksum_start_offset(skb) + skb->csum_offset + sizeof(__sum16));
	return min_len;
}

// Sets the packet's length, cutting the end or adding zeros. The two callers differ in the window
// they compute afterwards; they do so on failure too, since the head may have moved before the
// error.
int change_tail(struct sk_buff *skb, u32 new_len, u64 flags)
{
	u32 len = skb->len;
	if (new_len > kSkbMaxLen || flags || new_len < skb_min_len(skb))
		return -EINVAL;
	if (skb->encapsulation)
		return -ENOTSUPP;
	// Asking for the full length makes the whole packet linear and private, so the tail can be
	// extended or cut in place.
	int err = skb_ensure_writable(skb, (int)len);
	if (err)
		return err;
	if (new_len > len) {
		// The sum covered the old length. Dropping to CHECKSUM_NONE makes the stack verify in
		// software instead of trusting a stale value.
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		u32 grow = new_len - len;
		if (skb_is_nonlinear(skb) && skb_linearize(skb))
			return -ENOMEM;
		// Only the shortfall is allocated: with 10 bytes of tail room and 30 to add, 20 more are
		// requested.
		if (skb_tailroom(skb) < (int)grow && pskb_expand_head(skb, 0, (int)grow - skb_tailroom(skb), GFP_ATOMIC))
			return -ENOMEM;
		// The added bytes are cleared so that old memory contents do not enter the packet.
		memset(__skb_put(skb, grow), 0, grow);
	} else if (new_len < len) {
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		err = pskb_trim(skb, new_len);
		if (err)
			return err;
	}
	// Segmentation offload state no longer describes the packet.
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_segs = 0;
	skb_shinfo(skb)->gso_type = 0;
	return 0;
}

} // namespace

u64 bpf_skb_change_tail(u64 r1, u64 new_len, u64 flags, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	int ret = change_tail(skb, (u32)new_len, flags);
	bpf_compute_data_pointers(skb);
	return ret_of(ret);
}

u64 sk_skb_change_tail(u64 r1, u64 new_len, u64 flags, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	int ret = change_tail(skb, (u32)new_len, flags);
	bpf_compute_data_end_sk_skb(skb);
	return ret_of(ret);
}

namespace {

constexpr u64 kAdjRoomMask = BPF_F_ADJ_ROOM_FIXED_GSO | BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L3_IPV6 |
			     BPF_F_ADJ_ROOM_ENCAP_L4_GRE | BPF_F_ADJ_ROOM_ENCAP_L4_UDP |
			     BPF_F_ADJ_ROOM_ENCAP_L2(BPF_ADJ_ROOM_ENCAP_L2_MASK);
// One call can add or remove at most 4095 bytes.
constexpr u32 kMaxLenDiff = 0xfff;

u32 mac_header_len(const struct sk_buff *skb) { return (u32)(skb->network_header - skb->mac_header); }

// The fixed header length, 20 for IPv4 and 40 for IPv6, options not counted. Zero marks another
// protocol, which adjust_room refuses.
u32 net_hdr_min(const struct sk_buff *skb)
{
	return skb->protocol == cpu_to_be16(ETH_P_IP) ? 20 : skb->protocol == cpu_to_be16(ETH_P_IPV6) ? 40 : 0;
}

// Room made or removed at off bytes from the data, and when asked the room is an outer header
// in front of the packet's own.
int adjust_room(struct sk_buff *skb, s32 len_diff, u32 mode, u64 flags)
{
	if (flags & ~kAdjRoomMask)
		return -EINVAL;
	// Negated in 64 bits because the smallest 32-bit value has no positive 32-bit counterpart.
	u32 len_abs = len_diff < 0 ? (u32)-(s64)len_diff : (u32)len_diff;
	if (len_abs > kMaxLenDiff)
		return -EFAULT;
	u32 l3_min = net_hdr_min(skb);
	if (!l3_min)
		return -ENOTSUPP;
	u32 off;
	// MAC mode works right behind the link-layer header, NET mode behind the fixed network header
	// too. For Ethernet and IPv4 that is offset 14 or 34.
	if (mode == BPF_ADJ_ROOM_MAC)
		off = mac_header_len(skb);
	else if (mode == BPF_ADJ_ROOM_NET)
		off = mac_header_len(skb) + l3_min;
	else
		return -ENOTSUPP;
	if (skb_is_gso(skb))
		return -ENOTSUPP;
	if (len_diff < 0) {
		u32 behind = skb->len - (u32)skb_network_offset(skb);
		// What remains from the network header on must still hold a full fixed header. With 60
		// bytes there and IPv4, at most 40 can go.
		if (behind < len_abs + l3_min)
			return -ENOTSUPP;
		if (flags & ~BPF_F_ADJ_ROOM_FIXED_GSO)
			return -EINVAL;
		int err = skb_ensure_writable(skb, (int)(off + len_abs));
		if (err)
			return err;
		memmove(skb->data + len_abs, skb->data, off);
		skb_postpull_rcsum(skb, skb->data + off, len_abs);
		__skb_pull(skb, len_abs);
		skb->mac_header = (u16)(skb->mac_header + len_abs);
		skb->network_header = (u16)(skb->network_header + len_abs);
		if (mode == BPF_ADJ_ROOM_NET)
			skb->transport_header = (u16)(skb->network_header + l3_min);
		return 0;
	}
	if (skb->len + len_abs > kSkbMaxLen)
		return -ENOTSUPP;
	bool encap = flags & (BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L3_IPV6);
	// The inner link header's length is packed into the top of the flags and takes effect only for
	// encapsulation.
	u32 inner_mac_len = (u32)(flags >> BPF_ADJ_ROOM_ENCAP_L2_SHIFT) & BPF_ADJ_ROOM_ENCAP_L2_MASK;
	if (encap) {
		// One outer family, at most one outer transport, and room for the inner link header.
		if ((flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV4) && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6))
			return -EINVAL;
		if ((flags & BPF_F_ADJ_ROOM_ENCAP_L4_GRE) && (flags & BPF_F_ADJ_ROOM_ENCAP_L4_UDP))
			return -EINVAL;
		// There is one set of inner header offsets, so a packet that is already encapsulated
		// cannot be wrapped again.
		if (skb->encapsulation)
			return -EALREADY;
		if (inner_mac_len > len_abs)
			return -EINVAL;
	}
	// Ensures private head room before the push below. The encapsulation flags are checked first,
	// so a bad combination leaves the packet untouched.
	int err = skb_cow_head(skb, len_abs);
	if (err)
		return err;
	if (off > skb_headlen(skb))
		return -EFAULT;
	u32 mac_len = mac_header_len(skb);
	__skb_push(skb, len_abs);
	// The headers in front of off slide down to the new start of the data, and the gap they leave
	// is cleared for the program to fill.
	memmove(skb->data, skb->data + len_abs, off);
	memset(skb->data + off, 0, len_abs);
	skb->mac_header = (u16)(skb->mac_header - len_abs);
	if (encap) {
		// The old headers become the inner ones, behind the room the program fills with
		// the outer network (and transport) header and the inner link header.
		skb->inner_mac_header = (u16)(skb->network_header - inner_mac_len);
		skb->inner_network_header = skb->network_header;
		skb->inner_transport_header = skb->transport_header;
		skb->inner_protocol = skb->protocol;
		skb->encapsulation = 1;
		skb->network_header = (u16)(skb->mac_header + mac_len);
		bool outer_v4 = flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV4;
		if (flags & (BPF_F_ADJ_ROOM_ENCAP_L4_GRE | BPF_F_ADJ_ROOM_ENCAP_L4_UDP))
			skb->transport_header = (u16)(skb->network_header + (outer_v4 ? 20 : 40));
		skb->protocol = cpu_to_be16(outer_v4 ? ETH_P_IP : ETH_P_IPV6);
		return 0;
	}
	skb->network_header = (u16)(skb->network_header - len_abs);
	if (mode == BPF_ADJ_ROOM_NET)
		skb->transport_header = (u16)(skb->network_header + l3_min + len_abs);
	return 0;
}

} // namespace

u64 bpf_skb_adjust_room(u64 r1, u64 len_diff, u64 mode, u64 flags, u64)
{
	struct sk_buff *skb = skb_of(r1);
	int ret = adjust_room(skb, (s32)len_diff, (u32)mode, flags);
	bpf_compute_data_pointers(skb);
	return ret_of(ret);
}

/* ---- network protocol and congestion marks ---- */

namespace {

// The difference between the IPv6 and the IPv4 fixed header.
constexpr u32 kIpHeaderDiff = 40 - 20;

bool gso_is_tcp(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6); }

// An offload packet whose headers changed family: its headers are checked again before it is
// segmented, and its segments counted again.
void gso_change_family(struct sk_buff *skb, u32 from, u32 to)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	// Only the family bit is swapped and gso_size stays, so segments keep their payload size.
	if (shinfo->gso_type & from) {
		shinfo->gso_type &= ~from;
		shinfo->gso_type |= to;
	}
	shinfo->gso_type |= SKB_GSO_DODGY;
	shinfo->gso_segs = 0;
}

// Opens 20 zeroed bytes between the link-layer and the IPv4 header, making 40 in total for the
// IPv6 header. With MAC 100, network 114 and transport 134, the first two become 80 and 94 and the
// transport header stays put, now 40 bytes on.
int proto_4_to_6(struct sk_buff *skb)
{
	// Changing the family of an offload packet is supported for TCP alone, the one case
	// gso_change_family has type bits for.
	if (skb_is_gso(skb) && !gso_is_tcp(skb))
		return -ENOTSUPP;
	int err = skb_cow(skb, kIpHeaderDiff);
	if (err)
		return err;
	u32 off = mac_header_len(skb);
	// Noted before the offsets move. When the transport header was merely set equal to the network
	// header, it has to follow it.
	bool trans_same = skb->transport_header == skb->network_header;
	__skb_push(skb, kIpHeaderDiff);
	memmove(skb->data, skb->data + kIpHeaderDiff, off);
	// Zero bytes add nothing to a complete checksum, and 20 is even, so the sum needs no update
	// here.
	memset(skb->data + off, 0, kIpHeaderDiff);
	skb->mac_header = (u16)(skb->mac_header - kIpHeaderDiff);
	skb->network_header = (u16)(skb->network_header - kIpHeaderDiff);
	if (trans_same)
		skb->transport_header = skb->network_header;
	if (skb_is_gso(skb))
		gso_change_family(skb, SKB_GSO_TCPV4, SKB_GSO_TCPV6);
	return 0;
}

// The reverse of proto_4_to_6: cuts 20 bytes behind the link-layer header. With network 114 and
// transport 154, the network header ends at 134, leaving 20 bytes for IPv4.
int proto_6_to_4(struct sk_buff *skb)
{
	if (skb_is_gso(skb) && !gso_is_tcp(skb))
		return -ENOTSUPP;
	int err = skb_unclone(skb, GFP_ATOMIC);
	if (err)
		return err;
	u32 off = mac_header_len(skb);
	if (!pskb_may_pull(skb, off + kIpHeaderDiff))
		return -ENOMEM;
	bool trans_same = skb->transport_header == skb->network_header;
	// The bytes being cut are subtracted while they are still intact; the memmove after this
	// writes over part of them.
	skb_postpull_rcsum(skb, skb->data + off, kIpHeaderDiff);
	memmove(skb->data + kIpHeaderDiff, skb->data, off);
	__skb_pull(skb, kIpHeaderDiff);
	skb->mac_header = (u16)(skb->mac_header + kIpHeaderDiff);
	skb->network_header = (u16)(skb->network_header + kIpHeaderDiff);
	if (trans_same)
		skb->transport_header = skb->network_header;
	if (skb_is_gso(skb))
		gso_change_family(skb, SKB_GSO_TCPV6, SKB_GSO_TCPV4);
	return 0;
}

// Only room is made or taken: the network header's bytes are the program's to rewrite.
int change_proto(struct sk_buff *skb, __be16 proto, u64 flags)
{
	if (flags)
		return -EINVAL;
	int ret;
	if (skb->protocol == cpu_to_be16(ETH_P_IP) && proto == cpu_to_be16(ETH_P_IPV6))
		ret = proto_4_to_6(skb);
	else if (skb->protocol == cpu_to_be16(ETH_P_IPV6) && proto == cpu_to_be16(ETH_P_IP))
		ret = proto_6_to_4(skb);
	else
		ret = -ENOTSUPP;
	// Done only on success, so a refused change leaves protocol and hash as they were. The old
	// hash was taken over addresses the program is about to replace.
	if (!ret) {
		skb->protocol = proto;
		skb_invalidate_hash(skb);
	}
	return ret;
}

constexpr int kVlanMaxDepth = 7;

bool eth_type_vlan(__be16 type) { return type == cpu_to_be16(ETH_P_8021Q) || type == cpu_to_be16(ETH_P_8021AD); }

// The network protocol behind the packet's VLAN tags, 0 when a tag cannot be read or there
// are more than seven.
__be16 protocol_behind_tags(const struct sk_buff *skb)
{
	__be16 type = skb->protocol;
	if (!eth_type_vlan(type))
		return type;
	// skb->protocol names the first tag's type, so the walk starts at the tag itself: the last 4
	// bytes of the MAC header, or right behind a plain Ethernet header when mac_len is 0. With
	// mac_len 18 it starts at 14.
	int at = skb->mac_len ? (int)skb->mac_len - 4 : ETH_HLEN;
	if (at < 0)
		return 0;
	for (int depth = 0; eth_type_vlan(type); depth++) {
		u8 buf[4];
		if (depth == kVlanMaxDepth)
			return 0;
		const u8 *tag = (const u8 *)skb_header_pointer(skb, at, 4, buf);
		if (!tag)
			return 0;
		// The second half of a tag holds the type of what follows, copied bytewise because the
		// address may be unaligned.
		memcpy(&type, tag + 2, 2);
		at += 4;
	}
	return type;
}

// A shared head is not written: the packet's clones would see the mark too, and making the
// head private would move the data under the program's packet pointers.
bool head_writable(const struct sk_buff *skb, u32 len)
{
	// Bytes in fragments count as not writable too, since nh is dereferenced directly by the
	// caller.
	return skb_network_header(skb) + len <= skb_tail_pointer(skb) && !skb_header_cloned(skb);
}

// The two ECN bits read 0 for a flow that does not support marking, 1 or 2 for one that does, and
// 3 for congestion experienced.
constexpr u8 kEcnMask = 3, kEcnCe = 3;

// Returns 1 when the packet carries the mark afterwards, including when it already did, and 0 when
// it could not be marked.
int ecn_set_ce(struct sk_buff *skb)
{
	__be16 proto = protocol_behind_tags(skb);
	u8 *nh = skb_network_header(skb);
	if (proto == cpu_to_be16(ETH_P_IP)) {
		if (!head_writable(skb, 20))
			return 0;
		u8 ecn = nh[1] & kEcnMask;
		if (!ecn)
			return 0; // not ECN-capable
		if (ecn == kEcnCe)
			return 1;
		__be32 from, to;
		// The first 4 header bytes are saved before and after the change because the checksum
		// update works on whole words. The IPv4 header checksum absorbs the change, so the
		// header's total, and with it a complete checksum over the packet, stays the same.
		memcpy(&from, nh, 4);
		nh[1] |= kEcnCe;
		memcpy(&to, nh, 4);
		__sum16 check;
		memcpy(&check, nh + 10, 2);
		csum_replace_word(&check, from, to);
		memcpy(nh + 10, &check, 2);
		return 1;
	}
	if (proto == cpu_to_be16(ETH_P_IPV6)) {
		if (!head_writable(skb, 40))
			return 0;
		// The traffic class straddles the first two bytes; its ECN bits are bits 4 and 5
		// of the second.
		u8 ecn = (nh[1] >> 4) & kEcnMask;
		if (!ecn)
			return 0;
		__be32 from, to;
		memcpy(&from, nh, 4);
		// Sets both bits, for example 0x20 to 0x30, and leaves the flow label's high bits in the
		// lower half alone.
		nh[1] |= kEcnCe << 4;
		memcpy(&to, nh, 4);
		// IPv6 has no header checksum to balance the change, so a complete checksum over the
		// packet has to be corrected here.
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->csum = csum_add(csum_sub(skb->csum, (__wsum)from), (__wsum)to);
		return 1;
	}
	return 0;
}

} // namespace

u64 bpf_skb_change_proto(u64 r1, u64 proto, u64 flags, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	int ret = change_proto(skb, (__be16)proto, flags);
	bpf_compute_data_pointers(skb);
	return ret_of(ret);
}

// Needs no new window: ecn_set_ce writes in place and declines rather than move the head.
u64 bpf_skb_ecn_set_ce(u64 r1, u64, u64, u64, u64) { return (u64)ecn_set_ce(skb_of(r1)); }

/* ---- VLAN tags and head room ---- */

namespace {

// At the ingress of traffic control the MAC header is pulled from the data, and a complete
// checksum leaves it out: while a tag goes in or out the header is counted again.
void push_mac_rcsum(struct sk_buff *skb)
{
	if (skb->tc_at_ingress)
		skb_postpush_rcsum(skb, skb_mac_header(skb), skb->mac_len);
}

void pull_mac_rcsum(struct sk_buff *skb)
{
	// Reads the header position and length afresh, so it subtracts the header as it is after the
	// tag change, not as push_mac_rcsum added it.
	if (skb->tc_at_ingress)
		skb_postpull_rcsum(skb, skb_mac_header(skb), skb->mac_len);
}

int change_head(struct sk_buff *skb, u32 head_room, u64 flags)
{
	u32 new_len = skb->len + head_room;
	// The last test catches 32-bit wraparound: length 100 plus 0xffffffff gives 99. Offload
	// packets skip the size limit, so for them it is the only bound on the sum.
	if (flags || (!skb_is_gso(skb) && new_len > kSkbMaxLen) || new_len < skb->len)
		return -EINVAL;
	int err = skb_cow(skb, head_room);
	if (err)
		return err;
	__skb_push(skb, head_room);
	memset(skb->data, 0, head_room);
	// The new bytes become the link-layer header, which lets a packet without one be sent to a
	// device that needs it. The network header stays, so mac_len is worked out again from the new
	// start.
	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);
	return 0;
}

} // namespace

u64 bpf_skb_vlan_push(u64 r1, u64 vlan_proto, u64 vlan_tci, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	__be16 proto = (__be16)vlan_proto;
	// Any other value, 0 included, selects the 802.1Q tag instead of failing.
	if (proto != cpu_to_be16(ETH_P_8021Q) && proto != cpu_to_be16(ETH_P_8021AD))
		proto = cpu_to_be16(ETH_P_8021Q);
	push_mac_rcsum(skb);
	int ret = skb_vlan_push(skb, proto, (u16)vlan_tci);
	pull_mac_rcsum(skb);
	// The tag helpers can reallocate the head or shift the data, so the window is computed
	// whatever they returned.
	bpf_compute_data_pointers(skb);
	return ret_of(ret);
}

u64 bpf_skb_vlan_pop(u64 r1, u64, u64, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	push_mac_rcsum(skb);
	int ret = skb_vlan_pop(skb);
	pull_mac_rcsum(skb);
	bpf_compute_data_pointers(skb);
	return ret_of(ret);
}

u64 bpf_skb_change_head(u64 r1, u64 head_room, u64 flags, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	int ret = change_head(skb, (u32)head_room, flags);
	bpf_compute_data_pointers(skb);
	return ret_of(ret);
}

u64 sk_skb_change_head(u64 r1, u64 head_room, u64 flags, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	int ret = change_head(skb, (u32)head_room, flags);
	bpf_compute_data_end_sk_skb(skb);
	return ret_of(ret);
}

/* ---- control groups of the packet's socket ---- */

namespace {

// The full socket behind the packet, if any (its cgroup is the one asked about).
struct sock *full_sk_of(const struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	// Reduced sockets, such as those in TIME_WAIT, lack most fields of struct sock, the cgroup
	// data among them, and count as no socket.
	return sk && sk_fullsock(sk) ? sk : nullptr;
}

// A socket no cgroup took (made before the hierarchy, or by the kernel) is the root's.
struct cgroup *sk_cgroup(struct sock *sk)
{
	struct cgroup *cgrp = sock_cgroup_ptr(&sk->sk_cgrp_data);
	// With this fallback the result is not null, so the callers use it without a test.
	return cgrp ? cgrp : &cgrp_dfl_root.cgrp;
}

} // namespace

// Answers 1 or 0 for inside or outside the cgroup stored at the index, and a negative error for no
// full socket, an index out of range or an empty slot, so programs must not treat nonzero as a
// yes.
u64 bpf_skb_under_cgroup(u64 r1, u64 r2, u64 index, u64, u64)
{
	struct sock *sk = full_sk_of(skb_of(r1));
	if (!sk)
		return ret_of(-ENOENT);
	struct bpf_array *array = container_of((struct bpf_map *)ptr_of(r2), struct bpf_array, map);
	if ((u32)index >= array->map.max_entries)
		return ret_of(-E2BIG);
	// Another CPU may replace the slot at the same time, so it is read once and that one value is
	// both tested and used.
	struct cgroup *cgrp = (struct cgroup *)READ_ONCE(array->ptrs[(u32)index]);
	if (!cgrp)
		return ret_of(-EAGAIN);
	return cgroup_is_descendant(sk_cgroup(sk), cgrp) ? 1 : 0;
}

u64 bpf_skb_cgroup_id(u64 r1, u64, u64, u64, u64)
{
	struct sock *sk = full_sk_of(skb_of(r1));
	return sk ? cgroup_ino(sk_cgroup(sk)) : 0;
}

// Levels count from the root at 0. Comparing the ID at a fixed level lets a program match a whole
// subtree; 0 means no full socket or no ancestor at that level.
u64 bpf_skb_ancestor_cgroup_id(u64 r1, u64 level, u64, u64, u64)
{
	struct sock *sk = full_sk_of(skb_of(r1));
	if (!sk)
		return 0;
	struct cgroup *ancestor = cgroup_ancestor(sk_cgroup(sk), (int)level);
	return ancestor ? cgroup_ino(ancestor) : 0;
}

/* ---- sockets ---- */

u64 bpf_get_socket_cookie(u64 r1, u64, u64, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	// Reduced sockets are accepted here, unlike in bpf_get_socket_uid, because the cookie is in
	// the part shared by the socket kinds.
	return skb->sk ? sock_gen_cookie(skb->sk) : 0;
}

u64 bpf_get_socket_uid(u64 r1, u64, u64, u64, u64)
{
	struct sk_buff *skb = skb_of(r1);
	struct sock *sk = skb->sk && sk_fullsock(skb->sk) ? skb->sk : nullptr;
	if (!sk)
		return (u64)(u32)overflowuid;
	// The owner is translated into the user namespace that owns the socket's network namespace;
	// one without a mapping there comes out as the overflow UID.
	return (u64)from_kuid_munged(sock_net(sk)->user_ns, sk->sk_uid);
}

u64 bpf_sk_fullsock(u64 r1, u64, u64, u64, u64)
{
	auto *sk = (struct sock *)ptr_of(r1);
	// Hands the same pointer back, now typed as a full socket by the prototype's return type, or
	// 0, which the program has to test for before using it.
	return sk_fullsock(sk) ? r1 : 0;
}

// Lightweight tunnels are not built.
u64 bpf_lwt_push_encap(u64, u64, u64, u64, u64) { return ret_of(-EINVAL); }

// Builds the description the verifier checks calls against, named after the helper. Designated
// initializers have to follow the order of the struct's fields, and fields left out are zero,
// including the types of unused arguments.
#define SKB_PROTO(name, ...) const struct bpf_func_proto name##_proto = {.func = name, __VA_ARGS__}
extern "C" {
// The buffer may be uninitialized and is treated as filled after the call, which obliges the
// helper to write len bytes on failure too. The three load helpers share this contract.
SKB_PROTO(bpf_skb_load_bytes, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_PTR_TO_UNINIT_MEM, .arg4_type = ARG_CONST_SIZE);
SKB_PROTO(bpf_skb_load_bytes_relative, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX,
	  .arg2_type = ARG_ANYTHING, .arg3_type = ARG_PTR_TO_UNINIT_MEM, .arg4_type = ARG_CONST_SIZE,
	  .arg5_type = ARG_ANYTHING);
SKB_PROTO(bpf_flow_dissector_load_bytes, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX,
	  .arg2_type = ARG_ANYTHING, .arg3_type = ARG_PTR_TO_UNINIT_MEM, .arg4_type = ARG_CONST_SIZE);
// Unlike for the loads, the source must be initialized memory, because its bytes go into the
// packet.
SKB_PROTO(bpf_skb_store_bytes, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_PTR_TO_MEM, .arg4_type = ARG_CONST_SIZE, .arg5_type = ARG_ANYTHING);
SKB_PROTO(bpf_skb_pull_data, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING);
SKB_PROTO(sk_skb_pull_data, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING);
SKB_PROTO(bpf_l3_csum_replace, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING, .arg4_type = ARG_ANYTHING, .arg5_type = ARG_ANYTHING);
SKB_PROTO(bpf_l4_csum_replace, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING, .arg4_type = ARG_ANYTHING, .arg5_type = ARG_ANYTHING);
// pkt_access lets a program pass pointers into the packet directly. Either block may be null with
// size 0, the form used for purely added or removed data.
SKB_PROTO(bpf_csum_diff, .pkt_access = true, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_MEM_OR_NULL,
	  .arg2_type = ARG_CONST_SIZE_OR_ZERO, .arg3_type = ARG_PTR_TO_MEM_OR_NULL,
	  .arg4_type = ARG_CONST_SIZE_OR_ZERO, .arg5_type = ARG_ANYTHING);
SKB_PROTO(bpf_csum_update, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING);
// Takes no context: the helper does not see the packet, which is why the target is kept per CPU.
SKB_PROTO(bpf_redirect, .ret_type = RET_INTEGER, .arg1_type = ARG_ANYTHING, .arg2_type = ARG_ANYTHING);
SKB_PROTO(bpf_clone_redirect, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING);
SKB_PROTO(bpf_get_cgroup_classid, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SKB_PROTO(bpf_get_route_realm, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SKB_PROTO(bpf_get_hash_recalc, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SKB_PROTO(bpf_set_hash_invalid, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SKB_PROTO(bpf_set_hash, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING);
SKB_PROTO(bpf_skb_change_type, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING);
SKB_PROTO(bpf_skb_change_tail, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING);
SKB_PROTO(sk_skb_change_tail, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING);
SKB_PROTO(bpf_skb_adjust_room, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING, .arg4_type = ARG_ANYTHING);
SKB_PROTO(bpf_skb_vlan_push, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING);
SKB_PROTO(bpf_skb_vlan_pop, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SKB_PROTO(bpf_skb_change_head, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING);
SKB_PROTO(sk_skb_change_head, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING);
// The second argument must be a map known to the verifier, since the helper steps from it to the
// enclosing bpf_array without a check of its own.
SKB_PROTO(bpf_skb_under_cgroup, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX,
	  .arg2_type = ARG_CONST_MAP_PTR, .arg3_type = ARG_ANYTHING);
SKB_PROTO(bpf_skb_cgroup_id, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SKB_PROTO(bpf_skb_ancestor_cgroup_id, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX,
	  .arg2_type = ARG_ANYTHING);
SKB_PROTO(bpf_skb_change_proto, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_ANYTHING);
SKB_PROTO(bpf_skb_ecn_set_ce, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SKB_PROTO(bpf_get_socket_cookie, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SKB_PROTO(bpf_get_socket_uid, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX);
SKB_PROTO(bpf_sk_fullsock, .ret_type = RET_PTR_TO_SOCKET_OR_NULL, .arg1_type = ARG_PTR_TO_SOCK_COMMON);
SKB_PROTO(bpf_lwt_push_encap, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING,
	  .arg3_type = ARG_PTR_TO_MEM, .arg4_type = ARG_CONST_SIZE);
// Rewritten by the verifier into the tail-call instruction; never called.
const struct bpf_func_proto bpf_tail_call_proto = {.func = nullptr,
						   .pkt_access = false,
						   .ret_type = RET_VOID,
						   .arg1_type = ARG_PTR_TO_CTX,
						   .arg2_type = ARG_CONST_MAP_PTR,
						   .arg3_type = ARG_ANYTHING};
}
