// Socket memory: the protocol pools with their pressure rules, the ownership links between
// packets and socks, receive queueing, send-buffer allocation that waits for room, option
// memory, the socket-level per-message settings, and the page fragments appends fill.
#include <ombri/memcontrol.h>
#include <ombri/capability.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/dst.h>

#define TRACE_EVENT_CREATE
#include <trace/events/sock.h>

/* ---- the protocol pools ---- */

void sk_enter_memory_pressure(struct sock *sk)
{
	// Only the protocol's hook counts here; unlike sk_set_memory_pressure, a protocol with nothing
	// but a flag is left alone.
	if (!sk->sk_prot->enter_memory_pressure)
		return;
	sk->sk_prot->enter_memory_pressure(sk);
}

void sk_leave_memory_pressure(struct sock *sk)
{
	if (sk->sk_prot->leave_memory_pressure) {
		sk->sk_prot->leave_memory_pressure(sk);
	} else {
		// The flag is shared by all socks of the protocol, so it is written only when set, which
		// spares the other CPUs a cache miss.
		unsigned long *memory_pressure = sk->sk_prot->memory_pressure;
		if (memory_pressure && READ_ONCE(*memory_pressure))
			WRITE_ONCE(*memory_pressure, 0);
	}
}

namespace {
// Prefers the hook and falls back to the plain flag; a protocol with neither has no pressure state
// to set.
void sk_set_memory_pressure(struct sock *sk)
{
	if (sk->sk_prot->enter_memory_pressure)
		sk->sk_prot->enter_memory_pressure(sk);
	else if (sk->sk_prot->memory_pressure)
		WRITE_ONCE(*sk->sk_prot->memory_pressure, 1);
}

// Counts in memory quanta, not bytes, and returns the total with this charge included.
long sk_memory_allocated_add(struct sock *sk, int amt)
{
	return atomic_long_add_return(amt, sk->sk_prot->memory_allocated);
}

void sk_memory_allocated_sub(struct sock *sk, int amt) { atomic_long_sub(amt, sk->sk_prot->memory_allocated); }

// A protocol without a counter yields 0, which makes the fair-share test in
// __sk_mem_raise_allocated pass for any positive limit.
long sk_sockets_allocated_read_positive(struct sock *sk)
{
	return sk->sk_prot->sockets_allocated ? percpu_counter_read_positive(sk->sk_prot->sockets_allocated) : 0;
}

// Stream socks over their share moderate their own send buffer, so they block on it
// instead of failing charges.
void sk_stream_moderate_sndbuf(struct sock *sk)
{
	// A send buffer the user fixed is not adjusted.
	if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
		return;
	// Shrinks the buffer to half of what is queued and never raises it above SOCK_MIN_SNDBUF. With
	// 100000 bytes queued, a buffer of 80000 drops to 50000.
	int val = sk->sk_sndbuf < (sk->sk_wmem_queued >> 1) ? sk->sk_sndbuf : (sk->sk_wmem_queued >> 1);
	WRITE_ONCE(sk->sk_sndbuf, val > SOCK_MIN_SNDBUF ? val : SOCK_MIN_SNDBUF);
}
} // namespace

// Returns 1 when the charge stands and 0 when it was undone. size is the request in bytes, amt the
// same request in quanta; the caller has already adjusted sk_forward_alloc.
int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind)
{
	struct proto *prot = sk->sk_prot;
	// Charged first and judged afterwards, so concurrent callers see each other's charges. Each
	// path that returns 0 must take it back.
	long allocated = sk_memory_allocated_add(sk, amt);
	// A sock of an accounting group charges the group too; a refusal suppresses at once.
	bool memcg_charge = mem_cgroup_sockets_enabled() && sk->sk_memcg;
	bool charged = true;
	if (memcg_charge && !(charged = mem_cgroup_charge_skmem(sk->sk_memcg, (unsigned int)amt)))
		goto suppress_allocation;

	// Up to limit 0 the charge passes and pressure ends. Between limits 0 and 1 the pressure state
	// stays as it was, which keeps it from flapping; above 1 it is set, and above 2 the charge is
	// suppressed.
	if (allocated <= sk_prot_mem_limits(sk, 0)) {
		sk_leave_memory_pressure(sk);
		return 1;
	}
	if (allocated > sk_prot_mem_limits(sk, 1))
		sk_set_memory_pressure(sk);
	if (allocated > sk_prot_mem_limits(sk, 2))
		goto suppress_allocation;

	// A sock below its guaranteed minimum gets its memory even under pressure, so that it can
	// still make progress.
	if (kind == SK_MEM_RECV) {
		if (atomic_read(&sk->sk_rmem_alloc) < sk_get_rmem0(sk))
			return 1;
	} else {
		int wmem0 = sk_get_wmem0(sk);
		// Stream socks are measured by their queued bytes, the others by the packets charged to
		// sk_wmem_alloc.
		if (sk->sk_type == SOCK_STREAM) {
			if (sk->sk_wmem_queued < wmem0)
				return 1;
		} else if ((int)refcount_read(&sk->sk_wmem_alloc) < wmem0) {
			return 1;
		}
	}

	if (sk->sk_prot->memory_pressure) {
		if (!sk_under_memory_pressure(sk))
			return 1;
		// Fair share: the charge passes if all sockets could use as much as this one within limit
		// 2. With a limit of 1000 quanta and 100 sockets, a sock using 8 passes (800), while one
		// using 12 does not (1200).
		long alloc = sk_sockets_allocated_read_positive(sk);
		if (sk_prot_mem_limits(sk, 2) >
		    alloc * sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc))
			return 1;
	}

suppress_allocation:
	if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
		sk_stream_moderate_sndbuf(sk);
		// Over its own limit the sock waits for room instead of failing.
		if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
			return 1;
	}
	if (kind == SK_MEM_SEND || (kind == SK_MEM_RECV && charged))
		trace_sock_exceed_buf_limit(sk, prot, allocated, kind);
	// Both charges are undone together, or the protocol's and the group's totals would drift
	// apart.
	sk_memory_allocated_sub(sk, amt);
	if (memcg_charge)
		mem_cgroup_uncharge_skmem(sk->sk_memcg, (unsigned int)amt);
	return 0;
}
EXPORT_SYMBOL(__sk_mem_raise_allocated);

// Rounds the request up to whole quanta and leaves the excess in sk_forward_alloc for later. With
// a 4096-byte quantum, 5000 bytes reserve 8192. A refused charge leaves sk_forward_alloc as it
// was.
int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
	int amt = sk_mem_pages(size);
	sk->sk_forward_alloc += amt << SK_MEM_QUANTUM_SHIFT;
	int ret = __sk_mem_raise_allocated(sk, size, amt, kind);
	if (!ret)
		sk->sk_forward_alloc -= amt << SK_MEM_QUANTUM_SHIFT;
	return ret;
}
EXPORT_SYMBOL(__sk_mem_schedule);

// amount is in quanta, as __sk_mem_reclaim passes it. It must match what was charged, since the
// group is credited with the same number.
void __sk_mem_reduce_allocated(struct sock *sk, int amount)
{
	sk_memory_allocated_sub(sk, amount);
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
		mem_cgroup_uncharge_skmem(sk->sk_memcg, (unsigned int)amount);
	// Pressure is the protocol's, or the sock's group's.
	bool pressure = sk_under_memory_pressure(sk) ||
			(sk->sk_prot->memory_pressure && mem_cgroup_sockets_enabled() && sk->sk_memcg &&
			 mem_cgroup_under_socket_pressure(sk->sk_memcg));
	// Pressure ends only below limit 0, not as soon as use falls under limit 1 where it began.
	if (pressure && sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0))
		sk_leave_memory_pressure(sk);
}
EXPORT_SYMBOL(__sk_mem_reduce_allocated);

// Rounds down, so a partial quantum stays with the sock: with a 4096-byte quantum, 10000 bytes
// return 8192 and keep 1808.
void __sk_mem_reclaim(struct sock *sk, int amount)
{
	amount >>= SK_MEM_QUANTUM_SHIFT;
	sk->sk_forward_alloc -= amount << SK_MEM_QUANTUM_SHIFT;
	__sk_mem_reduce_allocated(sk, amount);
}
EXPORT_SYMBOL(__sk_mem_reclaim);

/* ---- ownership and destructors ---- */

void sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	unsigned int len = skb->truesize;
	// A packet of truesize 768 gives back 767 before the wakeup and the last 1 after it.
	if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
		// Keep the sock's own unit while its writers are woken, so it cannot be freed
		// under them.
		WARN_ON(refcount_sub_and_test(len - 1, &sk->sk_wmem_alloc));
		sk->sk_write_space(sk);
		len = 1;
	}
	if (refcount_sub_and_test(len, &sk->sk_wmem_alloc))
		__sk_free(sk);
}
EXPORT_SYMBOL(sock_wfree);

// Releases the charge in one step and wakes no writers.
void __sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	if (refcount_sub_and_test(skb->truesize, &sk->sk_wmem_alloc))
		__sk_free(sk);
}

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	// Runs the previous destructor first, so an earlier owner gets its charge back before skb->sk
	// is overwritten.
	skb_orphan(skb);
	skb->sk = sk;
	// A sock that is not a full one has no write accounting, so the packet holds a plain reference
	// that sock_efree drops.
	if (unlikely(!sk_fullsock(sk))) {
		skb->destructor = sock_efree;
		sock_hold(sk);
		return;
	}
	skb->destructor = sock_wfree;
	skb->hash = sk->sk_txhash;
	skb->l4_hash = sk->sk_txhash ? 1 : 0;
	// Never takes the count to zero: the sock still holds its own unit.
	refcount_add(skb->truesize, &sk->sk_wmem_alloc);
}
EXPORT_SYMBOL(skb_set_owner_w);

void skb_orphan_partial(struct sk_buff *skb)
{
	// A pure acknowledgement is so small that orphaning it would cost more than it frees.
	if (skb->truesize == 2)
		return;
	// Trades the write charge for a reference: the sender gets its buffer room back while skb->sk
	// stays valid. The reference must come first, because dropping the charge could otherwise let
	// the sock go.
	if (skb->destructor == sock_wfree && refcount_inc_not_zero(&skb->sk->sk_refcnt)) {
		WARN_ON(refcount_sub_and_test(skb->truesize, &skb->sk->sk_wmem_alloc));
		skb->destructor = sock_efree;
	} else {
		skb_orphan(skb);
	}
}
EXPORT_SYMBOL(skb_orphan_partial);

void sock_rfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	unsigned int len = skb->truesize;
	// Undoes the receive charge; the bytes return to sk_forward_alloc, and not directly to the
	// protocol's pool.
	atomic_sub((int)len, &sk->sk_rmem_alloc);
	sk_mem_uncharge(sk, (int)len);
}
EXPORT_SYMBOL(sock_rfree);

void sock_efree(struct sk_buff *skb) { sock_put(skb->sk); }
EXPORT_SYMBOL(sock_efree);

/* ---- receive queueing ---- */

int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff_head *list = &sk->sk_receive_queue;
	// The packet's own size is not counted, so the last one accepted may overshoot: at 999 of 1000
	// bytes, any packet still passes this test. On failure the caller keeps the packet.
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		atomic_inc(&sk->sk_drops);
		trace_sock_rcvqueue_full(sk, skb);
		return -ENOMEM;
	}
	if (!sk_rmem_schedule(sk, skb, (int)skb->truesize)) {
		atomic_inc(&sk->sk_drops);
		return -ENOBUFS;
	}
	// The queued packet holds no reference on the device, which may be gone by the time it is
	// read.
	skb->dev = nullptr;
	skb_set_owner_r(skb, sk);
	// The packet outlives the receive path's read section: a borrowed route must become
	// a held one, or be dropped when it is already going.
	skb_dst_force(skb);

	unsigned long flags;
	// Interrupts are off because packets can be queued from interrupt context. The drop count is
	// stamped under the lock, just before the packet becomes visible.
	spin_lock_irqsave(&list->lock, flags);
	*sock_skb_dropcount(skb) = sock_flag(sk, SOCK_RXQ_OVFL) ? (u32)atomic_read(&sk->sk_drops) : 0;
	__skb_queue_tail(list, skb);
	spin_unlock_irqrestore(&list->lock, flags);

	// A reader may already have taken and freed the packet, so only the sock is used from here on.
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);
	return 0;
}
EXPORT_SYMBOL(__sock_queue_rcv_skb);

int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	// The filter may cut the packet, but to no less than 1 byte. On an error the packet is still
	// the caller's.
	int err = sk_filter_trim_cap(sk, skb, 1);
	if (err)
		return err;
	return __sock_queue_rcv_skb(sk, skb);
}
EXPORT_SYMBOL(sock_queue_rcv_skb);

/* ---- send-side allocation ---- */

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	// Only the memory already in use is compared, so one packet may exceed the limit; force skips
	// the test altogether.
	if (force || (int)refcount_read(&sk->sk_wmem_alloc) < READ_ONCE(sk->sk_sndbuf)) {
		struct sk_buff *skb = alloc_skb((unsigned int)size, priority);
		if (skb) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(sock_wmalloc);

namespace {
// Destructor of sock_omalloc packets. It credits truesize, the amount charged there, and not the
// size that was asked for.
void sock_ofree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	atomic_sub((int)skb->truesize, &sk->sk_omem_alloc);
}
} // namespace

struct sk_buff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority)
{
	// The real truesize is unknown before the allocation, so the overhead is estimated for this
	// test.
	if ((unsigned long)atomic_read(&sk->sk_omem_alloc) + SOCK_OMEM_OVERHEAD + size >
	    (unsigned long)sysctl_optmem_max)
		return nullptr;
	struct sk_buff *skb = alloc_skb((unsigned int)size, priority);
	if (!skb)
		return nullptr;
	atomic_add((int)skb->truesize, &sk->sk_omem_alloc);
	skb->sk = sk;
	skb->destructor = sock_ofree;
	return skb;
}

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
	// The unsigned comparison also turns away a negative size. With a limit of 20480 and 20000 in
	// use, 400 bytes fit but 480 do not, since reaching the limit counts as full.
	if ((unsigned int)size <= (unsigned int)sysctl_optmem_max &&
	    atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
		// The charge comes first, so two allocations racing cannot both pass the limit.
		atomic_add(size, &sk->sk_omem_alloc);
		void *mem = kmalloc((size_t)size, priority);
		if (mem)
			return mem;
		atomic_sub(size, &sk->sk_omem_alloc);
	}
	return nullptr;
}
EXPORT_SYMBOL(sock_kmalloc);

namespace {
// size must be the one given to sock_kmalloc, as nothing stores it and a different value would
// skew sk_omem_alloc for good. nullify wipes the memory before it is freed, for keys and the like.
inline void __sock_kfree_s(struct sock *sk, void *mem, int size, bool nullify)
{
	if (WARN_ON_ONCE(!mem))
		return;
	if (nullify)
		kzfree(mem);
	else
		kfree(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}
} // namespace

void sock_kfree_s(struct sock *sk, void *mem, int size) { __sock_kfree_s(sk, mem, size, false); }
EXPORT_SYMBOL(sock_kfree_s);

void sock_kzfree_s(struct sock *sk, void *mem, int size) { __sock_kfree_s(sk, mem, size, true); }
EXPORT_SYMBOL(sock_kzfree_s);

namespace {
// Returns the time left, 0 once it has run out. It does not say why the wait ended, so the caller
// tests errors, shutdown and room again.
long sock_wait_for_wmem(struct sock *sk, long timeo)
{
	DEFINE_WAIT(wait);
	sk_clear_bit(SOCKWQ_ASYNC_NOSPACE, sk);
	for (;;) {
		if (!timeo)
			break;
		if (signal_pending(current))
			break;
		// The flag and the wait entry are set before the room is tested. Tested first, a wakeup
		// arriving in between would be lost and the task would sleep on.
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if ((int)refcount_read(&sk->sk_wmem_alloc) < READ_ONCE(sk->sk_sndbuf))
			break;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			break;
		if (sk->sk_err)
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk_sleep(sk), &wait);
	return timeo;
}
} // namespace

// Returns null with *errcode set on failure. header_len goes into the linear part and data_len
// into page fragments of up to max_page_order.
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len,
				     int noblock, int *errcode, int max_page_order)
{
	long timeo = sock_sndtimeo(sk, noblock);
	int err;
	for (;;) {
		// Errors and shutdown are looked at on each round before the room, so a sock that failed
		// during the wait does not get a packet.
		err = sock_error(sk);
		if (err != 0)
			goto failure;
		err = -EPIPE;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			goto failure;
		if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf))
			break;
		// Set even when the call will not block, so that a poller or asynchronous writer is told
		// once room appears.
		sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		err = -EAGAIN;
		if (!timeo)
			goto failure;
		if (signal_pending(current))
			goto interrupted;
		timeo = sock_wait_for_wmem(sk, timeo);
	}
	{
		// Failure here reports through errcode by itself, so the labels below are not used.
		struct sk_buff *skb =
			alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
		if (skb)
			skb_set_owner_w(skb, sk);
		return skb;
	}
interrupted:
	// The error depends on the time left: a wait without limit may be restarted, one with a
	// timeout ends in -EINTR.
	err = sock_intr_errno(timeo);
failure:
	*errcode = err;
	return nullptr;
}
EXPORT_SYMBOL(sock_alloc_send_pskb);

struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
	return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}
EXPORT_SYMBOL(sock_alloc_send_skb);

/* ---- socket-level per-message settings ---- */

int __sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct cmsghdr *cmsg, struct sockcm_cookie *sockc)
{
	u32 tsflags;
	switch (cmsg->cmsg_type) {
	case SO_MARK:
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
			return -EINVAL;
		sockc->mark = *(u32 *)CMSG_DATA(cmsg);
		break;
	case SO_TIMESTAMPING_OLD:
		if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
			return -EINVAL;
		tsflags = *(u32 *)CMSG_DATA(cmsg);
		// Only the record bits may be given per message; the reporting options belong to the sock.
		if (tsflags & ~(u32)SOF_TIMESTAMPING_TX_RECORD_MASK)
			return -EINVAL;
		// The old record bits are cleared first, so the message replaces the sock's choice instead
		// of adding to it.
		sockc->tsflags &= (u16)~SOF_TIMESTAMPING_TX_RECORD_MASK;
		sockc->tsflags |= (u16)tsflags;
		break;
	case SCM_TXTIME:
		// A send time is refused unless the sock has turned the feature on.
		if (!sock_flag(sk, SOCK_TXTIME))
			return -EINVAL;
		if (cmsg->cmsg_len != CMSG_LEN(sizeof(u64)))
			return -EINVAL;
		memcpy(&sockc->transmit_time, CMSG_DATA(cmsg), sizeof(u64));
		break;
	// The descriptor and credential messages belong to the control-message layer.
	case SCM_RIGHTS:
	// Accepted without action, so that a message carrying them is not rejected here.
	case SCM_CREDENTIALS:
		break;
	default:
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(__sock_cmsg_send);

int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc)
{
	struct cmsghdr *cmsg;
	for_each_cmsghdr(cmsg, msg) {
		// Checked before any field is used, since the header's length comes from the sender and
		// could reach past the control buffer.
		if (!cmsg_ok(msg, cmsg))
			return -EINVAL;
		// Other levels are skipped, not refused, as the protocol parses them itself.
		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;
		int ret = __sock_cmsg_send(sk, msg, cmsg, sockc);
		if (ret)
			return ret;
	}
	return 0;
}
EXPORT_SYMBOL(sock_cmsg_send);

/* ---- page fragments ---- */

#define SKB_FRAG_PAGE_ORDER 3

// Ensures room for sz bytes at pfrag->offset. The caller advances the offset and takes a page
// reference for each piece it hands out. sz must not exceed PAGE_SIZE, as a reused or fresh page
// is not checked against it.
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp)
{
	if (pfrag->page) {
		// A count of 1 means only pfrag still holds the page, so all earlier pieces are gone and
		// it can be filled from the start.
		if (atomic_read(&pfrag->page->_refcount) == 1) {
			pfrag->offset = 0;
			return true;
		}
		if (pfrag->offset + sz <= pfrag->size)
			return true;
		// Drops only pfrag's reference; packets still using pieces keep the page alive. In a
		// 32768-byte block at offset 32740, a request for 32 bytes ends up here.
		put_page(pfrag->page);
	}
	pfrag->offset = 0;
	if (SKB_FRAG_PAGE_ORDER && !static_branch_unlikely(&net_high_order_alloc_disable_key)) {
		// Without direct reclaim: a large page is a bonus, never worth a stall.
		pfrag->page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY,
					  SKB_FRAG_PAGE_ORDER);
		if (likely(pfrag->page)) {
			pfrag->size = PAGE_SIZE << SKB_FRAG_PAGE_ORDER;
			return true;
		}
	}
	// The fallback uses the caller's own flags, so this one may sleep. If it fails too,
	// pfrag->page is left null and the next call starts afresh.
	pfrag->page = alloc_page(gfp);
	if (likely(pfrag->page)) {
		pfrag->size = PAGE_SIZE;
		return true;
	}
	return false;
}
EXPORT_SYMBOL(skb_page_frag_refill);

bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
	// Asks for as little as 32 bytes, so the caller must limit its copy to what is left in the
	// fragment.
	if (likely(skb_page_frag_refill(32U, pfrag, sk->sk_allocation)))
		return true;
	// With no page to be had, the protocol is told and the sock's send buffer shrinks, so that the
	// sender waits for queued data to drain.
	sk_enter_memory_pressure(sk);
	sk_stream_moderate_sndbuf(sk);
	return false;
}
EXPORT_SYMBOL(sk_page_frag_refill);
