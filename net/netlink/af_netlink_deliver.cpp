// Moving netlink messages: unicast to one port, broadcast to a group with the overrun rule
// that tells a listener it lost messages, errors set on a group, the monitoring taps, and
// the user socket's sendmsg and recvmsg.
#include "af_netlink.h"

#include <ombri/security.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/export.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/netns_ids.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/scm.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>

namespace {

// Taps are copied only from these protocols.
bool netlink_filter_tap(const struct sk_buff *skb)
{
	// A buffer with no owning socket switches on -1U, which matches no case, so it returns false.
	switch (skb->sk ? skb->sk->sk_protocol : -1U) {
	case NETLINK_ROUTE:
	case NETLINK_USERSOCK:
	case NETLINK_SOCK_DIAG:
	case NETLINK_NFLOG:
	case NETLINK_XFRM:
	case NETLINK_FIB_LOOKUP:
	case NETLINK_NETFILTER:
	case NETLINK_GENERIC:
		return true;
	}
	return false;
}

// A tap needs a device of netlink type, and devices come with the device core: until then
// the list stays empty and nothing is copied.
LIST_HEAD(netlink_tap_all);
DEFINE_MUTEX(netlink_tap_lock);

void netlink_deliver_tap(struct sk_buff *skb)
{
	if (list_empty(&netlink_tap_all))
		return;
	(void)netlink_filter_tap(skb);
}

void netlink_deliver_tap_kernel(struct sock *dst, struct sock *src, struct sk_buff *skb)
{
	// Traffic between two kernel sockets stays out of the taps; one user end is enough for the
	// message to be offered.
	if (!(netlink_is_kernel(dst) && netlink_is_kernel(src)))
		netlink_deliver_tap(skb);
}

} // namespace

int netlink_add_tap(struct netlink_tap *nt)
{
	// No device of netlink type exists yet.
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(netlink_add_tap);

// Unlinks the tap under the mutex, then waits for a grace period before returning 0, so the caller
// must be able to sleep. A tap that is not on the list gives a warning and -ENODEV, with no wait.
int netlink_remove_tap(struct netlink_tap *nt)
{
	mutex_lock(&netlink_tap_lock);
	bool found = false;
	struct netlink_tap *tmp;
	list_for_each_entry(tmp, &netlink_tap_all, list)
		if (tmp == nt) {
			list_del_rcu(&nt->list);
			found = true;
			break;
		}
	mutex_unlock(&netlink_tap_lock);
	if (!found) {
		printk(KERN_WARNING "__netlink_remove_tap: %p not found\n", nt);
		return -ENODEV;
	}
	// An RCU reader may still be standing on the unlinked entry. Only after this wait can the
	// caller release the tap's memory.
	synchronize_rcu();
	return 0;
}
EXPORT_SYMBOL_GPL(netlink_remove_tap);

/* ---- buffers ---- */

void netlink_skb_destructor(struct sk_buff *skb)
{
	// A large message's head lives in a virtual area, which the heap cannot free.
	if (is_vmalloc_addr(skb->head)) {
		// Clones share one head and count themselves in dataref, so only the last holder frees the
		// area. A buffer that was never cloned skips the count.
		if (!skb->cloned || !atomic_dec_return(&skb_shinfo(skb)->dataref))
			vfree(skb->head);
		// With the head cleared, the generic free path does not try to release the same memory
		// again.
		skb->head = nullptr;
	}
	if (skb->sk != nullptr)
		sock_rfree(skb);
}

// Charges the buffer's truesize to the receiver. The destructor gives the charge back through
// sock_rfree, so truesize must not change while the buffer is owned, which is why trimming comes
// earlier.
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	WARN_ON(skb->sk != nullptr);
	skb->sk = sk;
	skb->destructor = netlink_skb_destructor;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, (int)skb->truesize);
}

namespace {

// Small messages and all group messages come from alloc_skb. A larger unicast message gets a
// vmalloc area, which avoids needing physically contiguous pages. Returns null when either
// allocation fails.
struct sk_buff *netlink_alloc_large_skb(unsigned int size, int broadcast)
{
	if (size <= NLMSG_GOODSIZE || broadcast)
		return alloc_skb(size, GFP_KERNEL);
	// The area must hold the aligned data and, behind it, the shared info that __build_skb places
	// at the end.
	size = (unsigned int)SKB_DATA_ALIGN(size) + (unsigned int)SKB_SHINFO_SIZE;
	void *data = vmalloc(size);
	if (data == nullptr)
		return nullptr;
	struct sk_buff *skb = __build_skb(data, size);
	if (skb == nullptr)
		vfree(data);
	else
		skb->destructor = netlink_skb_destructor;
	return skb;
}

// Gives back unused tail room so that the receiver is not charged for it. With a truesize of 4096,
// 1000 spare bytes leave the buffer alone (2000 < 4096), while 3000 cause a trim (6000 is not
// less). The caller must go on with the returned pointer, since the old one may have been
// consumed.
struct sk_buff *netlink_trim(struct sk_buff *skb, gfp_t allocation)
{
	WARN_ON(skb->sk != nullptr);
	if (is_vmalloc_addr(skb->head))
		return skb;
	int delta = (int)(skb->end - skb->tail);
	if (delta * 2 < (int)skb->truesize)
		return skb;
	// The head of a buffer with other holders must not be reallocated, so a private clone is
	// trimmed instead. If cloning fails, the untrimmed buffer is still good to send.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, allocation);
		if (!nskb)
			return skb;
		consume_skb(skb);
		skb = nskb;
	}
	// Trimming is only an economy: the flags keep the allocator from trying hard or warning, and a
	// failure is ignored.
	pskb_expand_head(skb, 0, -delta, (allocation & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
	return skb;
}

} // namespace

void netlink_overrun(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
		// The error is raised once per congestion. The bit stays set until the reader empties its
		// queue (netlink_rcv_wake), so further losses in between only add to sk_drops.
		if (!test_and_set_bit(NETLINK_S_CONGESTED, &nlk->state)) {
			sk->sk_err = ENOBUFS;
			sk->sk_error_report(sk);
		}
	}
	atomic_inc(&sk->sk_drops);
}

namespace {

// Attaches the message to the receiver, waiting for room if the sender may; 0 when
// attached, 1 to look the receiver up again, or an error with the message freed.
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	// The test looks at what is already queued, not at the new message. With a limit of 1000 and
	// 900 charged, a 500 byte buffer is accepted and takes the charge to 1400; the next sender has
	// to wait.
	if ((atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_S_CONGESTED, &nlk->state))) {
		DECLARE_WAITQUEUE(wait, current);
		if (!*timeo) {
			// A user sender sees -EAGAIN and can try again, so the receiver has lost nothing yet.
			// A kernel sender's message counts as lost, and the receiver is told.
			if (!ssk || netlink_is_kernel(ssk))
				netlink_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		add_wait_queue(&nlk->wait, &wait);
		// Tested again after joining the wait queue: room made between the first test and
		// add_wait_queue would otherwise be a missed wakeup. A dead socket will not drain, so
		// there is no sleep for it.
		if ((atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_S_CONGESTED, &nlk->state)) &&
		    !sock_flag(sk, SOCK_DEAD))
			*timeo = schedule_timeout(*timeo);
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nlk->wait, &wait);
		// The receiver may have closed during the sleep, so its reference is dropped and the
		// caller has to look the port up afresh.
		sock_put(sk);
		if (signal_pending(current)) {
			kfree_skb(skb);
			return sock_intr_errno(*timeo);
		}
		return 1;
	}
	netlink_skb_set_owner_r(skb, sk);
	return 0;
}

} // namespace

int __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	// Read before queueing: once the buffer is on the queue, a reader may take and free it at any
	// moment.
	int len = (int)skb->len;
	netlink_deliver_tap(skb);
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk);
	return len;
}

namespace {

int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	int len = __netlink_sendskb(sk, skb);
	sock_put(sk);
	return len;
}

// Runs the kernel socket's handler directly in the sender's context, with no queue. The result is
// the message length whatever the handler did, or -ECONNREFUSED without a handler. The buffer and
// the lookup's reference are both used up either way.
int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	int ret = -ECONNREFUSED;
	if (nlk->netlink_rcv != nullptr) {
		ret = (int)skb->len;
		netlink_skb_set_owner_r(skb, sk);
		NETLINK_CB(skb).sk = ssk;
		netlink_deliver_tap_kernel(sk, ssk, skb);
		nlk->netlink_rcv(skb);
		consume_skb(skb);
	} else {
		kfree_skb(skb);
	}
	sock_put(sk);
	return ret;
}

struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid)
{
	struct sock *sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
	if (!sock)
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	// A connected socket talks only to its peer.
	struct netlink_sock *nlk = nlk_sk(sock);
	if (sock->sk_state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
		sock_put(sock);
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	}
	return sock;
}

} // namespace

// Consumes the buffer on every path. Returns the message length or a negative error.
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
	struct sock *sk;
	int err;
	long timeo;

	skb = netlink_trim(skb, in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
	// The remaining time is kept across retries, because netlink_attachskb updates it through the
	// pointer. Repeated waits therefore share one timeout.
	timeo = sock_sndtimeo(ssk, nonblock);
retry:
	sk = netlink_getsockbyportid(ssk, portid);
	if (IS_ERR(sk)) {
		kfree_skb(skb);
		return (int)PTR_ERR(sk);
	}
	if (netlink_is_kernel(sk))
		return netlink_unicast_kernel(sk, skb, ssk);

	// A message refused by the receiver's own filter counts as sent: the sender gets its length,
	// not an error.
	if (sk_filter_trim_cap(sk, skb, 1)) {
		err = (int)skb->len;
		kfree_skb(skb);
		sock_put(sk);
		return err;
	}
	err = netlink_attachskb(sk, skb, &timeo, ssk);
	if (err == 1)
		goto retry;
	if (err)
		return err;
	return netlink_sendskb(sk, skb);
}
EXPORT_SYMBOL(netlink_unicast);

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	BUG_ON(!netlink_is_kernel(sk));
	int res = 0;
	rcu_read_lock();
	struct listeners *listeners = rcu_dereference(nl_table[sk->sk_protocol].listeners);
	// Group numbers start at 1. Group 0 wraps to the largest unsigned value and fails the range
	// test.
	if (listeners && group - 1 < nl_table[sk->sk_protocol].groups)
		res = test_bit(group - 1, listeners->masks);
	rcu_read_unlock();
	return res;
}
EXPORT_SYMBOL_GPL(netlink_has_listeners);

namespace {

// Returns -1 when there is no room, leaving the buffer with the caller. Otherwise the buffer is
// queued, and the result is 1 if more than half the receive limit is now charged, else 0.
int netlink_broadcast_deliver(struct sock *sk, struct sk_buff *skb)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && !test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
		netlink_skb_set_owner_r(skb, sk);
		__netlink_sendskb(sk, skb);
		return atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
	}
	return -1;
}

// State carried from listener to listener. skb is the original; skb2 is the reference or clone
// being offered, null when the next listener needs a new one.
struct netlink_broadcast_data {
	struct sock *exclude_sk;
	struct net *net;
	u32 portid;
	u32 group;
	int failure;
	int delivery_failure;
	int congested;
	int delivered;
	gfp_t allocation;
	struct sk_buff *skb, *skb2;
	int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
	void *tx_data;
};

void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	int val;

	if (p->exclude_sk == sk)
		return;
	if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
		return;
	if (!net_eq(sock_net(sk), p->net)) {
		if (!(nlk->flags & NETLINK_F_LISTEN_ALL_NSID))
			return;
		if (!peernet_has_id(sock_net(sk), p->net))
			return;
		if (!file_ns_capable(sk->sk_socket ? sk->sk_socket->file : nullptr, p->net->user_ns,
				     CAP_NET_BROADCAST))
			return;
	}
	if (p->failure) {
		netlink_overrun(sk);
		return;
	}
	sock_hold(sk);
	if (p->skb2 == nullptr) {
		// While an earlier listener still holds the original, the next one needs a clone. If that
		// listener has already freed it, the original itself can be used again.
		if (skb_shared(p->skb)) {
			p->skb2 = skb_clone(p->skb, p->allocation);
		} else {
			p->skb2 = skb_get(p->skb);
			// The previous receiver's ownership goes with the reference it keeps.
			skb_orphan(p->skb2);
		}
	}
	if (p->skb2 == nullptr) {
		netlink_overrun(sk);
		// Every later listener learns of the loss too.
		p->failure = 1;
		if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
			p->delivery_failure = 1;
		goto out;
	}
	if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		goto out;
	}
	if (sk_filter_trim_cap(sk, p->skb2, 1)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		goto out;
	}
	// The id is the sender's namespace as this receiver numbers it, so it is worked out anew for
	// each listener.
	NETLINK_CB(p->skb2).nsid = peernet2id(sock_net(sk), p->net);
	if (NETLINK_CB(p->skb2).nsid != NETNSA_NSID_NOT_ASSIGNED)
		NETLINK_CB(p->skb2).nsid_is_set = true;
	val = netlink_broadcast_deliver(sk, p->skb2);
	if (val < 0) {
		netlink_overrun(sk);
		if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
			p->delivery_failure = 1;
	} else {
		p->congested |= val;
		p->delivered = 1;
		// The receiver's queue now owns this reference. After a failed delivery skb2 stays set
		// instead, and the next listener is offered the same buffer.
		p->skb2 = nullptr;
	}
out:
	sock_put(sk);
}

} // namespace

int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data)
{
	struct net *net = sock_net(ssk);
	struct netlink_broadcast_data info;
	struct netlink_sock *nlk;

	skb = netlink_trim(skb, allocation);
	info.exclude_sk = ssk;
	info.net = net;
	info.portid = portid;
	info.group = group;
	info.failure = 0;
	info.delivery_failure = 0;
	info.congested = 0;
	info.delivered = 0;
	info.allocation = allocation;
	info.skb = skb;
	info.skb2 = nullptr;
	info.tx_filter = filter;
	info.tx_data = filter_data;

	netlink_lock_table();
	hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, mc_node)
		do_one_broadcast(&nlk->sk, &info);
	consume_skb(skb);
	netlink_unlock_table();

	// One failed listener that asked for send errors decides the result, even if others got the
	// message.
	if (info.delivery_failure) {
		kfree_skb(info.skb2);
		return -ENOBUFS;
	}
	consume_skb(info.skb2);
	if (info.delivered) {
		if (info.congested && gfpflags_allow_blocking(allocation))
			yield();
		return 0;
	}
	return -ESRCH;
}
EXPORT_SYMBOL(netlink_broadcast_filtered);

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
	return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}
EXPORT_SYMBOL(netlink_broadcast);

int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
	struct netlink_sock *nlk;
	int ret = 0;
	// Callers pass a negative code; the socket keeps the positive number.
	read_lock(&nl_table_lock);
	hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, mc_node)
	{
		struct sock *sk = &nlk->sk;
		if (sk == ssk)
			continue;
		// Unlike a broadcast, this stays within the sender's namespace, even for listeners with
		// NETLINK_F_LISTEN_ALL_NSID.
		if (!net_eq(sock_net(sk), sock_net(ssk)))
			continue;
		if (nlk->portid == portid || group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
			continue;
		if (code == ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
			ret = 1;
			continue;
		}
		sk->sk_err = code;
		sk->sk_error_report(sk);
	}
	read_unlock(&nl_table_lock);
	return ret;
}
EXPORT_SYMBOL(netlink_set_err);

/* ---- the user socket's calls ---- */

int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *addr = (struct sockaddr_nl *)msg->msg_name;
	u32 dst_portid;
	u32 dst_group;
	struct sk_buff *skb;
	int err;
	u32 netlink_skb_flags = 0;

	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (len == 0) {
		static bool said;
		if (!said) {
			said = true;
			printk(KERN_WARNING "Zero length message leads to an empty skb\n");
		}
		return -ENODATA;
	}

	// Control messages may pass files or credentials; netlink takes the sender's own
	// credentials whatever they claim, and passes no files.
	if (msg->msg_controllen) {
		struct scm_cookie scm;
		memset(&scm, 0, sizeof(scm));
		err = __scm_send(sock, msg, &scm);
		if (err < 0)
			return err;
		__scm_destroy(&scm);
	}

	if (msg->msg_namelen) {
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_nl))
			goto out;
		if (addr->nl_family != AF_NETLINK)
			goto out;
		dst_portid = addr->nl_pid;
		// Only the lowest group in the mask is used: 0x6 has its first set bit at position 1,
		// giving group 2, and group 3 gets nothing.
		dst_group = addr->nl_groups ? (u32)__builtin_ctz(addr->nl_groups) + 1 : 0;
		err = -EPERM;
		if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
			goto out;
		netlink_skb_flags |= NETLINK_SKB_DST;
	} else {
		dst_portid = nlk->dst_portid;
		dst_group = nlk->dst_group;
	}

	if (!nlk->bound) {
		err = netlink_autobind(sock);
		if (err)
			goto out;
	} else {
		// The port id is visible once `bound` is.
		smp_rmb();
	}

	err = -EMSGSIZE;
	if (len > (size_t)sk->sk_sndbuf - 32)
		goto out;
	err = -ENOBUFS;
	skb = netlink_alloc_large_skb((unsigned int)len, dst_group);
	if (skb == nullptr)
		goto out;

	NETLINK_CB(skb).portid = nlk->portid;
	NETLINK_CB(skb).dst_group = dst_group;
	NETLINK_CB(skb).creds.pid = task_tgid_vnr(current);
	NETLINK_CB(skb).creds.uid = from_kuid_munged(current_user_ns(), current_uid());
	NETLINK_CB(skb).creds.gid = from_kgid_munged(current_user_ns(), current_gid());
	NETLINK_CB(skb).flags = netlink_skb_flags;

	err = -EFAULT;
	if (!copy_from_iter_full(skb_put(skb, (unsigned int)len), len, &msg->msg_iter)) {
		kfree_skb(skb);
		goto out;
	}

	// The modules judge the messages themselves, so they see the copied bytes.
	err = security_netlink_send(sk, skb);
	if (err) {
		kfree_skb(skb);
		goto out;
	}

	if (dst_group) {
		// Broadcast and unicast each consume a reference, so the second send needs its own. The
		// broadcast's result is dropped; the caller sees only the unicast's.
		refcount_inc(&skb->users);
		netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
	}
	err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
out:
	return err;
}

namespace {

void netlink_cmsg_recv_pktinfo(struct msghdr *msg, struct sk_buff *skb)
{
	struct nl_pktinfo info;
	info.group = NETLINK_CB(skb).dst_group;
	put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
}

void netlink_cmsg_listen_all_nsid(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	if (!NETLINK_CB(skb).nsid_is_set)
		return;
	put_cmsg(msg, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, sizeof(int), &NETLINK_CB(skb).nsid);
}

void netlink_rcv_wake(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	// Congestion ends only with an empty queue. Until then blocked senders are not woken, even if
	// some room has appeared.
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(NETLINK_S_CONGESTED, &nlk->state);
	if (!test_bit(NETLINK_S_CONGESTED, &nlk->state))
		wake_up_interruptible(&nlk->wait);
}

} // namespace

int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	int noblock = flags & MSG_DONTWAIT;
	size_t copied;
	struct sk_buff *skb, *data_skb;
	int err, ret;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	copied = 0;
	skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (skb == nullptr)
		goto out;
	data_skb = skb;

	// Remembers the largest buffer the reader has offered, capped at NETLINK_MAX_DUMP_LEN.
	nlk->max_recv_len = max(nlk->max_recv_len, len);
	nlk->max_recv_len = min_t(size_t, nlk->max_recv_len, NETLINK_MAX_DUMP_LEN);

	copied = data_skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(data_skb, 0, msg, (int)copied);

	if (msg->msg_name) {
		struct sockaddr_nl *addr = (struct sockaddr_nl *)msg->msg_name;
		addr->nl_family = AF_NETLINK;
		addr->nl_pad = 0;
		addr->nl_pid = NETLINK_CB(skb).portid;
		// The group goes back as a mask bit: group 5 gives 1 << 4, or 16. Groups above 32 do not
		// fit the field and are reported as 0.
		addr->nl_groups = NETLINK_CB(skb).dst_group && NETLINK_CB(skb).dst_group <= 32
					  ? 1U << (NETLINK_CB(skb).dst_group - 1)
					  : 0;
		msg->msg_namelen = sizeof(*addr);
	}

	if (nlk->flags & NETLINK_F_RECV_PKTINFO)
		netlink_cmsg_recv_pktinfo(msg, skb);
	if (nlk->flags & NETLINK_F_LISTEN_ALL_NSID)
		netlink_cmsg_listen_all_nsid(sk, msg, skb);
	if (test_bit(SOCK_PASSCRED, &sock->flags)) {
		struct ucred creds = {(u32)NETLINK_CB(skb).creds.pid, NETLINK_CB(skb).creds.uid,
				      NETLINK_CB(skb).creds.gid};
		put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(creds), &creds);
	}

	// A caller passing MSG_TRUNC gets the full message length, even when fewer bytes were copied.
	if (flags & MSG_TRUNC)
		copied = data_skb->len;

	skb_free_datagram(sk, skb);

	// A running dump is continued from the reader's side, once at most half the limit is charged.
	// This must follow skb_free_datagram, which lowers the charge.
	if (nlk->cb_running && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
		ret = netlink_dump(sk);
		// The dump's failure goes to the socket error, not to err, because the message just read
		// was still delivered.
		if (ret) {
			sk->sk_err = -ret;
			sk->sk_error_report(sk);
		}
	}
	netlink_rcv_wake(sk);
out:
	return err ? err : (int)copied;
}
