// The socket-diagnostics core. Each address family registers one handler that lists and
// destroys its sockets; this file owns the per-namespace NETLINK_SOCK_DIAG kernel socket,
// dispatches requests to the handlers (asking for a family's module when its handler is
// missing), hands out the cookies that name sockets across requests, fills the memory and
// filter attributes every handler's replies share and tells the destroy groups' listeners
// of sockets that went away.
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/export.h>
#include <ombri/filter.h>
#include <ombri/mutex.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/sock_diag.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/filter.h>
#include <uapi/ombri/in.h>

namespace {

// Indexed by address family, with a null slot where no handler is registered. The lockless
// READ_ONCE peeks only decide whether to ask for a module; a pointer that will be called is read
// again under sock_diag_table_lock.
const struct sock_diag_handler *sock_diag_handler_table[AF_MAX];
// Serves the older TCPDIAG_GETSOCK and DCCPDIAG_GETSOCK requests and follows the same locking as
// the table.
int (*sock_diag_inet_compat_fn)(struct sk_buff *skb, struct nlmsghdr *nlh);
// Held across handler calls as well as table updates, so unregistering waits for a running
// callback. A callback must therefore not register or unregister anything itself.
DEFINE_MUTEX(sock_diag_table_lock);
// The outer of the two locks: taken for a whole incoming buffer, before sock_diag_table_lock, and
// shared by all namespaces.
DEFINE_MUTEX(sock_diag_rcv_lock);
struct workqueue_struct *sock_diag_event_wq;

// The message a family handler fills for a destroy notice.
constexpr size_t destroy_notice_size = 332;

// Carries one dying sock to the worker, which destroys the sock and then frees this.
struct broadcast_work {
	struct work_struct work;
	struct sock *sk;
};

} // namespace

// Both words equal to INET_DIAG_NOCOOKIE accept whatever sock was found. Otherwise both halves
// must match, and -ESTALE says the request named a different sock.
int sock_diag_check_cookie(struct sock *sk, const u32 *cookie)
{
	if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE)
		return 0;
	u64 res = sock_gen_cookie(sk);
	if ((u32)res != cookie[0] || (u32)(res >> 32) != cookie[1])
		return -ESTALE;
	return 0;
}
EXPORT_SYMBOL_GPL(sock_diag_check_cookie);

// Stores the low word first, the order sock_diag_check_cookie compares in: 0x0000000500000007
// becomes cookie[0] = 7 and cookie[1] = 5.
void sock_diag_save_cookie(struct sock *sk, u32 *cookie)
{
	u64 res = sock_gen_cookie(sk);
	cookie[0] = (u32)res;
	cookie[1] = (u32)(res >> 32);
}
EXPORT_SYMBOL_GPL(sock_diag_save_cookie);

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype)
{
	u32 mem[SK_MEMINFO_VARS];
	sk_get_meminfo(sk, mem);
	return nla_put(skb, attrtype, sizeof(mem), mem);
}
EXPORT_SYMBOL_GPL(sock_diag_put_meminfo);

int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb, int attrtype)
{
	if (!may_report_filterinfo) {
		// Written whether or not a filter is attached, so the reply does not tell the two cases
		// apart.
		nla_reserve(skb, attrtype, 0);
		return 0;
	}
	int err = 0;
	// The read section keeps the filter and its program alive until the copy is done, even if the
	// sock's filter is replaced meanwhile.
	rcu_read_lock();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	if (filter) {
		// Only a classic program kept its text.
		struct sock_fprog_kern *fprog = filter->prog->orig_prog;
		if (fprog) {
			// The length counts instructions, not bytes: four instructions of 8 bytes give a
			// 32-byte attribute.
			unsigned int flen = fprog->len * (unsigned int)sizeof(struct sock_filter);
			struct nlattr *attr = nla_reserve(skb, attrtype, (int)flen);
			if (!attr)
				err = -EMSGSIZE;
			else
				memcpy(nla_data(attr), fprog->filter, flen);
		}
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(sock_diag_put_filterinfo);

// SOCK_RAW is ruled out first because a raw sock can carry IPPROTO_TCP or IPPROTO_UDP too and
// would otherwise be announced as a TCP or UDP sock.
int sock_diag_destroy_group(const struct sock *sk)
{
	switch (sk->sk_family) {
	case AF_INET:
		if (sk->sk_type == SOCK_RAW)
			return SKNLGRP_NONE;
		switch (sk->sk_protocol) {
		case IPPROTO_TCP:
			return SKNLGRP_INET_TCP_DESTROY;
		case IPPROTO_UDP:
			return SKNLGRP_INET_UDP_DESTROY;
		default:
			return SKNLGRP_NONE;
		}
	case AF_INET6:
		if (sk->sk_type == SOCK_RAW)
			return SKNLGRP_NONE;
		switch (sk->sk_protocol) {
		case IPPROTO_TCP:
			return SKNLGRP_INET6_TCP_DESTROY;
		case IPPROTO_UDP:
			return SKNLGRP_INET6_UDP_DESTROY;
		default:
			return SKNLGRP_NONE;
		}
	default:
		return SKNLGRP_NONE;
	}
}

// Ask this before sock_diag_broadcast_destroy: the worker warns when it is handed a sock that has
// no group.
bool sock_diag_has_destroy_listeners(const struct sock *sk)
{
	const struct net *n = sock_net(sk);
	int group = sock_diag_destroy_group(sk);
	return group != SKNLGRP_NONE && n->diag_nlsk && netlink_has_listeners(n->diag_nlsk, (unsigned int)group);
}

namespace {

void sock_diag_broadcast_destroy_work(struct work_struct *work)
{
	struct broadcast_work *bsk = container_of(work, struct broadcast_work, work);
	struct sock *sk = bsk->sk;
	int group = sock_diag_destroy_group(sk);
	WARN_ON(group == SKNLGRP_NONE);
	struct sk_buff *skb = nlmsg_new(destroy_notice_size - NLMSG_HDRLEN, GFP_KERNEL);
	if (skb) {
		// Stays set when the family has no handler or the handler has no get_info, so the empty
		// message is freed instead of sent.
		int err = -ENOENT;
		mutex_lock(&sock_diag_table_lock);
		const struct sock_diag_handler *hndl = sock_diag_handler_table[sk->sk_family];
		if (hndl && hndl->get_info)
			err = hndl->get_info(skb, sk);
		mutex_unlock(&sock_diag_table_lock);
		// The multicast consumes the message, so only the unsent one is freed here.
		if (!err)
			nlmsg_multicast(sock_net(sk)->diag_nlsk, skb, 0, (unsigned int)group, GFP_KERNEL);
		else
			kfree_skb(skb);
	}
	// Reached even when no notice could be built. It has to come last, since get_info and sock_net
	// still read the sock.
	sk_destruct(sk);
	kfree(bsk);
}

} // namespace

// Takes over the sock: both paths end in sk_destruct, so the caller must not touch it afterwards.
void sock_diag_broadcast_destroy(struct sock *sk)
{
	// Often called where nothing may sleep: the notice is sent from the queue.
	auto *bsk = (struct broadcast_work *)kmalloc(sizeof(struct broadcast_work), GFP_ATOMIC);
	if (!bsk) {
		// Without memory for the work item the listeners miss this sock, but it is still
		// destroyed.
		sk_destruct(sk);
		return;
	}
	bsk->sk = sk;
	INIT_WORK(&bsk->work, sock_diag_broadcast_destroy_work);
	queue_work(sock_diag_event_wq, &bsk->work);
}

void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
	mutex_lock(&sock_diag_table_lock);
	sock_diag_inet_compat_fn = fn;
	mutex_unlock(&sock_diag_table_lock);
}
EXPORT_SYMBOL_GPL(sock_diag_register_inet_compat);

void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
	mutex_lock(&sock_diag_table_lock);
	sock_diag_inet_compat_fn = nullptr;
	mutex_unlock(&sock_diag_table_lock);
}
EXPORT_SYMBOL_GPL(sock_diag_unregister_inet_compat);

// The first handler of a family wins and a second gets -EBUSY. Only the pointer is stored, so the
// handler must stay valid until it is unregistered.
int sock_diag_register(const struct sock_diag_handler *hndl)
{
	if (hndl->family >= AF_MAX)
		return -EINVAL;
	int err = 0;
	mutex_lock(&sock_diag_table_lock);
	if (sock_diag_handler_table[hndl->family])
		err = -EBUSY;
	else
		sock_diag_handler_table[hndl->family] = hndl;
	mutex_unlock(&sock_diag_table_lock);
	return err;
}
EXPORT_SYMBOL_GPL(sock_diag_register);

void sock_diag_unregister(const struct sock_diag_handler *hnld)
{
	int family = hnld->family;
	if (family >= AF_MAX)
		return;
	// Once this lock has been held, no callback of the old handler is still running and none can
	// start.
	mutex_lock(&sock_diag_table_lock);
	WARN_ON(sock_diag_handler_table[family] != hnld);
	sock_diag_handler_table[family] = nullptr;
	mutex_unlock(&sock_diag_table_lock);
}
EXPORT_SYMBOL_GPL(sock_diag_unregister);

namespace {

int __sock_diag_cmd(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	// Checked before the payload is touched, since a shorter message would have the family read
	// from beyond its end.
	if (nlmsg_len(nlh) < (int)sizeof(struct sock_diag_req))
		return -EINVAL;
	auto *req = (struct sock_diag_req *)nlmsg_data(nlh);
	if (req->sdiag_family >= AF_MAX)
		return -EINVAL;
	// Clamped by a mask rather than a branch, so that a mispredicted check cannot index
	// past the table.
	unsigned int family = req->sdiag_family & (0U - (unsigned int)(req->sdiag_family < AF_MAX));
	// The module is requested without the table lock, because its sock_diag_register call needs
	// that lock. Loading can fail, so the slot is read again below and may still be empty.
	if (!READ_ONCE(sock_diag_handler_table[family]))
		sock_load_diag_module((int)family, 0);

	int err;
	mutex_lock(&sock_diag_table_lock);
	const struct sock_diag_handler *hndl = sock_diag_handler_table[family];
	if (!hndl)
		err = -ENOENT;
	else if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY)
		err = hndl->dump ? hndl->dump(skb, nlh) : -EOPNOTSUPP;
	else
		err = hndl->destroy ? hndl->destroy(skb, nlh) : -EOPNOTSUPP;
	mutex_unlock(&sock_diag_table_lock);
	return err;
}

int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	switch (nlh->nlmsg_type) {
	case TCPDIAG_GETSOCK:
	case DCCPDIAG_GETSOCK: {
		if (!READ_ONCE(sock_diag_inet_compat_fn))
			sock_load_diag_module(AF_INET, 0);
		int ret;
		mutex_lock(&sock_diag_table_lock);
		ret = sock_diag_inet_compat_fn ? sock_diag_inet_compat_fn(skb, nlh) : -EOPNOTSUPP;
		mutex_unlock(&sock_diag_table_lock);
		return ret;
	}
	case SOCK_DIAG_BY_FAMILY:
	case SOCK_DESTROY:
		return __sock_diag_cmd(skb, nlh);
	default:
		return -EINVAL;
	}
}

void sock_diag_rcv(struct sk_buff *skb)
{
	mutex_lock(&sock_diag_rcv_lock);
	netlink_rcv_skb(skb, &sock_diag_rcv_msg);
	mutex_unlock(&sock_diag_rcv_lock);
}

// A destroy notice needs the family's get_info, so joining a group is the moment to ask for the
// module. The bind succeeds even if none loads.
int sock_diag_bind(struct net *net, int group)
{
	switch (group) {
	case SKNLGRP_INET_TCP_DESTROY:
	case SKNLGRP_INET_UDP_DESTROY:
		if (!READ_ONCE(sock_diag_handler_table[AF_INET]))
			sock_load_diag_module(AF_INET, 0);
		break;
	case SKNLGRP_INET6_TCP_DESTROY:
	case SKNLGRP_INET6_UDP_DESTROY:
		if (!READ_ONCE(sock_diag_handler_table[AF_INET6]))
			sock_load_diag_module(AF_INET6, 0);
		break;
	}
	return 0;
}

int diag_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = SKNLGRP_MAX;
	cfg.input = sock_diag_rcv;
	cfg.bind = sock_diag_bind;
	// Lets processes without privilege join the multicast groups.
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	net->diag_nlsk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
	return net->diag_nlsk == nullptr ? -ENOMEM : 0;
}

void diag_net_exit(struct net *net)
{
	netlink_kernel_release(net->diag_nlsk);
	net->diag_nlsk = nullptr;
}

struct pernet_operations diag_net_ops = {
	.init = diag_net_init,
	.exit = diag_net_exit,
};

} // namespace

int sock_diag_destroy(struct sock *sk, int err)
{
	// The capability is checked against the user namespace that owns the sock's network namespace,
	// not the initial one.
	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (!sk->sk_prot->diag_destroy)
		return -EOPNOTSUPP;
	return sk->sk_prot->diag_destroy(sk, err);
}
EXPORT_SYMBOL_GPL(sock_diag_destroy);

int sock_diag_setup(void)
{
	// The queue must exist before the registration, which opens the diag sockets through which
	// listeners can appear.
	sock_diag_event_wq = alloc_workqueue("sock_diag_events", 0, 0);
	BUG_ON(!sock_diag_event_wq);
	return register_pernet_subsys(&diag_net_ops);
}
