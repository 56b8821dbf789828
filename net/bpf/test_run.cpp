// BPF_PROG_TEST_RUN of the packet program types: a program runs on data and an optional
// context from user space, without being attached anywhere, and the resulting data, the
// program's value and its mean run time go back.
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/etherdevice.h>
#include <ombri/filter_skb.h>
#include <ombri/flow_dissector.h>
#include <uapi/ombri/if_ether.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/nsproxy.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <ombri/xdp.h>
#include <trace/events/bpf_test_run.h>

namespace {

// Skb runs reserve this much zeroed space before the packet, so that a program has room to push
// headers. The tail room holds the skb_shared_info that build_skb() places at the end of the
// buffer. Without it that structure would overlap packet bytes.
constexpr u32 kSkbHeadroom = 64;
constexpr u32 kMinData = ETH_HLEN;
constexpr u32 kSkbTailroom = SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
constexpr u32 kXdpHeadroom = 256;

void __user *uptr(u64 v) { return (void __user *)(unsigned long)v; }

// Default callback of test_run_repeat(), for contexts the program can take as they are. The flow
// dissector passes run_flow_dissector() instead, because its call needs more arguments.
u32 run_prog(struct bpf_prog *prog, void *ctx) { return BPF_PROG_RUN(prog, ctx); }

// The timed loop: run(prog, ctx) repeat times (0 meaning once), the mean time in *time.
int test_run_repeat(struct bpf_prog *prog, void *ctx, u32 repeat, u32 *retval, u32 *time,
		    u32 (*run)(struct bpf_prog *, void *) = run_prog)
{
	// Starts all null, so that the failure path below can walk the whole array even when only some
	// types were allocated.
	struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE] = {};
	for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++) {
		storage[stype] = bpf_cgroup_storage_alloc(prog, (enum bpf_cgroup_storage_type)stype);
		if (IS_ERR(storage[stype])) {
			// An error pointer must not reach the free loop below, so the failed slot goes back to
			// null first.
			storage[stype] = nullptr;
			for (int i = 0; i < MAX_BPF_CGROUP_STORAGE_TYPE; i++)
				bpf_cgroup_storage_free(storage[i]);
			return -ENOMEM;
		}
	}
	if (!repeat)
		repeat = 1;
	int ret = 0;
	u64 elapsed = 0;
	// The program runs under the RCU read lock with preemption off, so the task stays on one CPU
	// between setting the storage and running the program.
	rcu_read_lock();
	preempt_disable();
	u64 start = ktime_get_ns();
	u32 i;
	// The same ctx goes into each run and nothing resets it, so changes add up: a program that
	// trims 4 bytes per run has trimmed 12 after a repeat of 3.
	for (i = 0; i < repeat; i++) {
		// Set again on each pass, because the rescheduling below may let other programs run here
		// or move the task to another CPU.
		bpf_cgroup_storage_set(storage);
		*retval = run(prog, ctx);
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		// Long repeats must give up the CPU. The clock is stopped before preemption comes back on
		// and restarted after the locks are retaken, so time spent scheduled out does not count
		// towards the mean.
		if (need_resched()) {
			elapsed += ktime_get_ns() - start;
			preempt_enable();
			rcu_read_unlock();
			cond_resched();
			rcu_read_lock();
			preempt_disable();
			start = ktime_get_ns();
		}
	}
	elapsed += ktime_get_ns() - start;
	preempt_enable();
	rcu_read_unlock();
	// An interrupt during the first run leaves i at 0, hence the divisor of 1. The mean is in
	// nanoseconds and is capped at the 32-bit maximum instead of wrapping.
	u64 mean = elapsed / (i ? i : 1);
	*time = mean > 0xffffffffULL ? 0xffffffffU : (u32)mean;
	for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++)
		bpf_cgroup_storage_free(storage[stype]);
	return ret;
}

// Reports one finished run to user space. For a size of 100 and a data_size_out of 64, 64 bytes
// are copied, 100 is written back as the size and the result is -ENOSPC, from which the caller
// learns how much room to offer. A data_size_out of 0 sets no limit, and a null data_out skips
// only the data copy.
int test_run_finish(const union bpf_attr *kattr, union bpf_attr __user *uattr, const void *data, u32 size,
		    u32 retval, u32 duration)
{
	void __user *data_out = uptr(kattr->test.data_out);
	u32 copy_size = size;
	int err = -EFAULT;
	// A short room gets what fits, the full size and -ENOSPC.
	if (kattr->test.data_size_out && copy_size > kattr->test.data_size_out) {
		copy_size = kattr->test.data_size_out;
		err = -ENOSPC;
	}
	if (data_out && copy_to_user(data_out, data, copy_size))
		goto out;
	if (copy_to_user(&uattr->test.data_size_out, &size, sizeof(size)) ||
	    copy_to_user(&uattr->test.retval, &retval, sizeof(retval)) ||
	    copy_to_user(&uattr->test.duration, &duration, sizeof(duration)))
		goto out;
	if (err != -ENOSPC)
		err = 0;
out:
	trace_bpf_test_finish(&err);
	return err;
}

// The data buffer: zeroed room around exactly the bytes the caller passed.
void *test_data_init(const union bpf_attr *kattr, u32 size, u32 headroom, u32 tailroom)
{
	void __user *data_in = uptr(kattr->test.data_in);
	// The lower bound guarantees a whole Ethernet header, which the callers read without checking
	// again. The upper bound keeps room and data within 4096 bytes: an XDP run with 256 bytes of
	// head room takes 14 to 3840 bytes.
	if (size < kMinData || size > 4096 - headroom - tailroom)
		return ERR_PTR(-EINVAL);
	void *data = kzalloc(headroom + SKB_DATA_ALIGN(size) + tailroom, GFP_USER);
	if (!data)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user((u8 *)data + headroom, data_in, size)) {
		kfree(data);
		return ERR_PTR(-EFAULT);
	}
	return data;
}

// The optional context: what the caller gave of it, the rest zero; nullptr without one.
void *test_ctx_init(const union bpf_attr *kattr, u32 max_size)
{
	void __user *ctx_in = uptr(kattr->test.ctx_in);
	void __user *ctx_out = uptr(kattr->test.ctx_out);
	u32 size = kattr->test.ctx_size_in;
	// Asking only for output is enough to get a context, which then starts out zeroed.
	if (!ctx_in && !ctx_out)
		return nullptr;
	void *ctx = kzalloc(max_size, GFP_USER);
	if (!ctx)
		return ERR_PTR(-ENOMEM);
	if (ctx_in) {
		// A caller may pass a structure larger than max_size as long as the excess bytes are zero.
		// The size is then cut to max_size, so the copy cannot overrun the allocation.
		int err = bpf_check_uarg_tail_zero(ctx_in, max_size, size);
		if (err) {
			kfree(ctx);
			return ERR_PTR(err);
		}
		size = size < max_size ? size : max_size;
		if (copy_from_user(ctx, ctx_in, size)) {
			kfree(ctx);
			return ERR_PTR(-EFAULT);
		}
	}
	return ctx;
}

// Does nothing and succeeds when there is no context or no place to put it. Unlike data_size_out,
// a ctx_size_out of 0 is a real limit: nothing is copied, the full size is reported and -ENOSPC
// comes back.
int test_ctx_finish(const union bpf_attr *kattr, union bpf_attr __user *uattr, const void *ctx, u32 size)
{
	void __user *ctx_out = uptr(kattr->test.ctx_out);
	if (!ctx || !ctx_out)
		return 0;
	u32 copy_size = size;
	int err = -EFAULT;
	if (copy_size > kattr->test.ctx_size_out) {
		copy_size = kattr->test.ctx_size_out;
		err = -ENOSPC;
	}
	if (copy_to_user(ctx_out, ctx, copy_size) || copy_to_user(&uattr->test.ctx_size_out, &size, sizeof(size)))
		return -EFAULT;
	return err == -ENOSPC ? err : 0;
}

// Only priority and the cb[] words may be set in a packet run's context.
bool range_is_zero(const void *buf, size_t from, size_t to)
{
	const u8 *p = (const u8 *)buf;
	for (size_t i = from; i < to; i++)
		if (p[i])
			return false;
	return true;
}

// Offsets of a field's first byte and of the byte just past it, used to build the half-open ranges
// that range_is_zero() checks.
#define SKB_CTX(f) __builtin_offsetof(struct __sk_buff, f)
#define SKB_CTX_END(f) (SKB_CTX(f) + sizeof(((struct __sk_buff *)0)->f))

int convert___skb_to_skb(struct sk_buff *skb, const struct __sk_buff *__skb)
{
	if (!__skb)
		return 0;
	// Three ranges cover everything before priority, between priority and cb, and after cb. A
	// nonzero byte in any of them is refused, so a caller learns that a field is not supported
	// rather than having it ignored.
	if (!range_is_zero(__skb, 0, SKB_CTX(priority)) ||
	    !range_is_zero(__skb, SKB_CTX_END(priority), SKB_CTX(cb)) ||
	    !range_is_zero(__skb, SKB_CTX_END(cb), sizeof(struct __sk_buff)))
		return -EINVAL;
	skb->priority = __skb->priority;
	memcpy(&((struct qdisc_skb_cb *)skb->cb)->data, __skb->cb, QDISC_CB_PRIV_LEN);
	return 0;
}

// Mirrors convert___skb_to_skb() after the run. Only the two settable fields are refreshed; the
// rest of the context is still zero from the input check.
void convert_skb_to___skb(const struct sk_buff *skb, struct __sk_buff *__skb)
{
	if (!__skb)
		return;
	__skb->priority = skb->priority;
	memcpy(__skb->cb, &((const struct qdisc_skb_cb *)skb->cb)->data, QDISC_CB_PRIV_LEN);
}

struct net *current_net() { return current->nsproxy->net_ns; }

} // namespace

// Builds a linear skb around the caller's bytes, runs the program on it and copies back packet,
// value, time and context. The program type decides whether the program sees the Ethernet header
// and whether the direct packet access pointers are set up.
int bpf_prog_test_run_skb(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr)
{
	bool is_l2 = false, is_direct_pkt_access = false;
	u32 size = kattr->test.data_size_in, retval = 0, duration = 0;
	switch (prog->type) {
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
		is_l2 = true;
		[[fallthrough]];
	case BPF_PROG_TYPE_LWT_IN:
	case BPF_PROG_TYPE_LWT_OUT:
	case BPF_PROG_TYPE_LWT_XMIT:
		is_direct_pkt_access = true;
		break;
	default:
		break;
	}
	void *data = test_data_init(kattr, size, kSkbHeadroom, kSkbTailroom);
	if (IS_ERR(data))
		return (int)PTR_ERR(data);
	auto *ctx = (struct __sk_buff *)test_ctx_init(kattr, sizeof(struct __sk_buff));
	if (IS_ERR(ctx)) {
		kfree(data);
		return (int)PTR_ERR(ctx);
	}
	struct net *net = current_net();
	// A bare socket made just for this run, giving the skb an sk that leads to the caller's
	// network namespace. It is never shared, so it is freed by hand at the end.
	auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_USER);
	if (!sk) {
		kfree(data);
		kfree(ctx);
		return -ENOMEM;
	}
	sk->sk_net = net;
	sock_init_data(nullptr, sk);
	// A fragment size of 0 tells build_skb() that the buffer came from kmalloc. Once this succeeds
	// the skb owns data and kfree_skb() releases it; until then each error path frees it itself.
	struct sk_buff *skb = build_skb(data, 0);
	if (!skb) {
		kfree(data);
		kfree(ctx);
		kfree(sk);
		return -ENOMEM;
	}
	skb->sk = sk;
	skb_reserve(skb, kSkbHeadroom);
	__skb_put(skb, size);
	// eth_type_trans() pulls the Ethernet header, so the network header is set at the byte after
	// it. Link-layer programs then get the 14 bytes pushed back: 60 bytes of input become 46 and
	// then 60 again.
	skb->protocol = eth_type_trans(skb, net->loopback_dev);
	skb_reset_network_header(skb);
	if (is_l2)
		__skb_push(skb, ETH_HLEN);
	// Has to follow the push, since the pointers are computed from the skb's current data
	// position.
	if (is_direct_pkt_access)
		bpf_compute_data_pointers(skb);
	int ret = convert___skb_to_skb(skb, ctx);
	if (ret)
		goto out;
	ret = test_run_repeat(prog, skb, kattr->test.repeat, &retval, &duration);
	if (ret)
		goto out;
	if (!is_l2) {
		// The output always starts with a link-layer header, zero where the program had none.
		if (skb_headroom(skb) < ETH_HLEN) {
			// Rounds the missing room up to a multiple of 16: with 10 bytes of headroom left, 4
			// are missing and 16 are added.
			int nhead = (int)((ETH_HLEN - skb_headroom(skb) + 15) & ~15U);
			if (pskb_expand_head(skb, nhead, 0, GFP_USER)) {
				ret = -ENOMEM;
				goto out;
			}
		}
		memset(__skb_push(skb, ETH_HLEN), 0, ETH_HLEN);
	}
	convert_skb_to___skb(skb, ctx);
	// Taken after the program and the header push, so it reflects any resizing and counts the
	// added 14 bytes.
	size = skb->len;
	// Programs never make a linear test packet paged.
	if (WARN_ON_ONCE(skb_is_nonlinear(skb)))
		size = skb_headlen(skb);
	ret = test_run_finish(kattr, uattr, skb->data, size, retval, duration);
	// A short data buffer gives -ENOSPC above, and then the context is not copied back either.
	if (!ret)
		ret = test_ctx_finish(kattr, uattr, ctx, sizeof(struct __sk_buff));
out:
	// Detaches the socket before the skb is freed, as the socket is released separately below,
	// after its BPF storage.
	skb->sk = nullptr;
	kfree_skb(skb);
	bpf_sk_storage_free(sk);
	kfree(sk);
	kfree(ctx);
	return ret;
}

namespace {

// The run of a dissector program over the data after its link-layer header.
struct flow_run {
	struct bpf_flow_dissector ctx;
	__be16 proto;
	u32 flags;
	int hlen;
};

u32 run_flow_dissector(struct bpf_prog *prog, void *arg)
{
	auto *r = (struct flow_run *)arg;
	return bpf_flow_dissect(prog, &r->ctx, r->proto, ETH_HLEN, r->hlen, r->flags);
}

} // namespace

// Runs on a plain buffer without an skb. What goes back as output data is the resulting flow keys,
// not the packet.
int bpf_prog_test_run_flow_dissector(struct bpf_prog *prog, const union bpf_attr *kattr,
				     union bpf_attr __user *uattr)
{
	if (prog->type != BPF_PROG_TYPE_FLOW_DISSECTOR)
		return -EINVAL;
	u32 size = kattr->test.data_size_in, retval = 0, duration = 0;
	void *data = test_data_init(kattr, size, 0, 0);
	if (IS_ERR(data))
		return (int)PTR_ERR(data);
	auto *user_keys = (struct bpf_flow_keys *)test_ctx_init(kattr, sizeof(struct bpf_flow_keys));
	if (IS_ERR(user_keys)) {
		kfree(data);
		return (int)PTR_ERR(user_keys);
	}
	int ret = 0;
	struct bpf_flow_keys flow_keys = {};
	struct flow_run r = {};
	if (user_keys) {
		// Only the dissection flags may be given.
		if (!range_is_zero(user_keys, 0, __builtin_offsetof(struct bpf_flow_keys, flags)) ||
		    !range_is_zero(user_keys, __builtin_offsetof(struct bpf_flow_keys, flow_label),
				   sizeof(struct bpf_flow_keys))) {
			ret = -EINVAL;
			goto out;
		}
		r.flags = user_keys->flags;
	}
	r.ctx.flow_keys = &flow_keys;
	r.ctx.data = data;
	r.ctx.data_end = (u8 *)data + size;
	// Kept in network byte order. Reading it is within bounds because test_data_init() refuses
	// fewer than 14 bytes.
	r.proto = ((const struct ethhdr *)data)->h_proto;
	r.hlen = (int)size;
	ret = test_run_repeat(prog, &r, kattr->test.repeat, &retval, &duration, run_flow_dissector);
	if (ret)
		goto out;
	ret = test_run_finish(kattr, uattr, &flow_keys, sizeof(flow_keys), retval, duration);
	// The dissector writes to flow_keys, not to user_keys, so the context returns just as it was
	// given.
	if (!ret)
		ret = test_ctx_finish(kattr, uattr, user_keys, sizeof(struct bpf_flow_keys));
out:
	kfree(user_keys);
	kfree(data);
	return ret;
}

// A frame in a buffer with XDP's head room, received on the loopback device's first queue.
int bpf_prog_test_run_xdp(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr)
{
	// XDP runs take no context, so asking for one in either direction is refused before anything
	// is allocated.
	if (kattr->test.ctx_in || kattr->test.ctx_out)
		return -EINVAL;
	u32 size = kattr->test.data_size_in, retval = 0, duration = 0;
	void *data = test_data_init(kattr, size, kXdpHeadroom, 0);
	if (IS_ERR(data))
		return (int)PTR_ERR(data);
	struct netdev_rx_queue *rxqueue = __netif_get_rx_queue(current_net()->loopback_dev, 0);
	struct xdp_buff xdp = {};
	xdp.data_hard_start = data;
	xdp.data = (u8 *)data + kXdpHeadroom;
	// Metadata starts out empty, as data_meta equals data.
	xdp.data_meta = xdp.data;
	xdp.data_end = (u8 *)xdp.data + size;
	xdp.rxq = &rxqueue->xdp_rxq;
	int ret = test_run_repeat(prog, &xdp, kattr->test.repeat, &retval, &duration);
	if (ret)
		goto out;
	// A program that moved the head or the tail hands back the frame as it left it.
	if (xdp.data != (u8 *)data + kXdpHeadroom || xdp.data_end != (u8 *)xdp.data + size)
		size = (u32)((u8 *)xdp.data_end - (u8 *)xdp.data);
	// Copies from the current xdp.data, not from the original start: a 60-byte frame whose head
	// was moved 14 bytes forward into the head room goes back as 74 bytes.
	ret = test_run_finish(kattr, uattr, xdp.data, size, retval, duration);
out:
	kfree(data);
	return ret;
}
