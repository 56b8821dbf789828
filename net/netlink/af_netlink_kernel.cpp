// The kernel's own netlink sockets: creation per protocol and namespace, the group count,
// the request loop a protocol's input runs with its acknowledgements and error replies,
// notifications, the sender's capability checks, and dumps that fill one buffer at a time
// as the reader drains them.
#include "af_netlink.h"

#include <ombri/capability.h>
#include <ombri/export.h>
#include <ombri/file.h>
#include <ombri/module.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

/* ---- kernel sockets ---- */

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg)
{
	struct socket *sock;
	struct sock *sk;
	struct netlink_sock *nlk;
	struct listeners *listeners = nullptr;
	struct mutex *cb_mutex = cfg ? cfg->cb_mutex : nullptr;
	unsigned int groups;

	BUG_ON(!nl_table);
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
		return nullptr;
	if (__netlink_create(net, sock, cb_mutex, unit, 1) < 0)
		goto out_sock_release_nosk;

	sk = sock->sk;
	// A null cfg, or one asking for fewer than 32 groups, gets 32; a cfg asking for 100 keeps 100.
	groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
	// Allocated ahead of the table lock because GFP_KERNEL may sleep. If the protocol turns out to
	// be registered already, the block is not needed and is freed below.
	listeners = (struct listeners *)kzalloc(sizeof(*listeners) + NLGRPSZ(groups), GFP_KERNEL);
	if (!listeners)
		goto out_sock_release;

	sk->sk_data_ready = [](struct sock *) {};
	if (cfg && cfg->input)
		nlk_sk(sk)->netlink_rcv = cfg->input;
	// Port id 0 is the kernel's own address on a netlink protocol, so user messages sent to port 0
	// find this socket.
	if (netlink_insert(sk, 0))
		goto out_sock_release;

	nlk = nlk_sk(sk);
	nlk->flags |= NETLINK_F_KERNEL_SOCKET;

	netlink_table_grab();
	// The table entry belongs to the protocol, not to one namespace. The first socket fills it in;
	// later ones only raise the count, and the groups, hooks and flags in their cfg are ignored.
	// Their input function still counts, since it was stored in the socket itself.
	if (!nl_table[unit].registered) {
		nl_table[unit].groups = groups;
		rcu_assign_pointer(nl_table[unit].listeners, listeners);
		nl_table[unit].cb_mutex = cb_mutex;
		nl_table[unit].module = module;
		if (cfg) {
			nl_table[unit].bind = cfg->bind;
			nl_table[unit].unbind = cfg->unbind;
			nl_table[unit].flags = cfg->flags;
			if (cfg->compare)
				nl_table[unit].compare = cfg->compare;
		}
		nl_table[unit].registered = 1;
	} else {
		kfree(listeners);
		nl_table[unit].registered++;
	}
	netlink_table_ungrab();
	return sk;

out_sock_release:
	// Here listeners is either null or not yet published in the table, so a plain kfree is enough
	// and no reader can hold it. The other label serves the case where no sock was made and only
	// the socket has to go.
	kfree(listeners);
	netlink_kernel_release(sk);
	return nullptr;

out_sock_release_nosk:
	sock_release(sock);
	return nullptr;
}
EXPORT_SYMBOL(__netlink_kernel_create);

void netlink_kernel_release(struct sock *sk)
{
	if (sk == nullptr || sk->sk_socket == nullptr)
		return;
	sock_release(sk->sk_socket);
}
EXPORT_SYMBOL(netlink_kernel_release);

// The caller holds the table lock, hence GFP_ATOMIC. A new block is made only when the rounded
// mask size grows; otherwise just the number changes, and a lower number keeps the larger block.
int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	struct netlink_table *tbl = &nl_table[sk->sk_protocol];
	if (groups < 32)
		groups = 32;
	if (NLGRPSZ(tbl->groups) < NLGRPSZ(groups)) {
		struct listeners *new_ = (struct listeners *)kzalloc(sizeof(*new_) + NLGRPSZ(groups), GFP_ATOMIC);
		if (!new_)
			return -ENOMEM;
		struct listeners *old = tbl->listeners;
		if (old)
			memcpy(new_->masks, old->masks, NLGRPSZ(tbl->groups));
		// The old masks are copied before the pointer is published, so a reader without the lock
		// sees the full set of listeners in either block. The old block is freed only after the
		// RCU readers have left it.
		rcu_assign_pointer(tbl->listeners, new_);
		if (old)
			kfree_rcu(old, rcu);
	}
	tbl->groups = groups;
	return 0;
}

int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	netlink_table_grab();
	int err = __netlink_change_ngroups(sk, groups);
	netlink_table_ungrab();
	return err;
}
EXPORT_SYMBOL(netlink_change_ngroups);

void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
	struct netlink_table *tbl = &nl_table[ksk->sk_protocol];
	struct netlink_sock *nlk;
	struct hlist_node *tmp;
	// Groups count from 1, so group 5 tests 4 < ngroups, and group 0 wraps to a huge value and is
	// skipped. The safe walk allows the update to unlink the socket being visited.
	hlist_for_each_entry_safe(nlk, tmp, &tbl->mc_list, mc_node)
		if (group - 1 < nlk->ngroups)
			netlink_update_socket_mc(nlk, (int)group, 0);
}

/* ---- capabilities of a message's sender ---- */

bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *user_ns, int cap)
{
	const struct sock *sk = nsp->sk;
	// The sender proves the capability twice: whoever opened its socket had it, or it
	// named this destination itself; and the task sending now has it.
	return ((nsp->flags & NETLINK_SKB_DST) ||
		(sk && sk->sk_socket && file_ns_capable(sk->sk_socket->file, user_ns, cap))) &&
	       ns_capable(user_ns, cap);
}
EXPORT_SYMBOL(__netlink_ns_capable);

bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
	return __netlink_ns_capable(&NETLINK_CB(skb), user_ns, cap);
}
EXPORT_SYMBOL(netlink_ns_capable);

bool netlink_capable(const struct sk_buff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }
EXPORT_SYMBOL(netlink_capable);

// Asks in the user namespace owning the socket's network namespace, so a container's administrator
// can pass here while netlink_capable, tied to init_user_ns, would refuse.
bool netlink_net_capable(const struct sk_buff *skb, int cap)
{
	return netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, cap);
}
EXPORT_SYMBOL(netlink_net_capable);

bool netlink_strict_get_check(struct sk_buff *skb)
{
	const struct netlink_sock *nlk = nlk_sk(NETLINK_CB(skb).sk);
	return nlk->flags & NETLINK_F_STRICT_CHK;
}
EXPORT_SYMBOL(netlink_strict_get_check);

struct sock *netlink_getsockbyfilp(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	if (!S_ISSOCK(inode->i_mode))
		return (struct sock *)ERR_PTR(-ENOTSOCK);
	struct sock *sock = SOCKET_I(inode)->sk;
	if (sock->sk_family != AF_NETLINK)
		return (struct sock *)ERR_PTR(-EINVAL);
	// The caller gets a counted reference and must drop it. Failures come back as ERR_PTR values,
	// not as null.
	sock_hold(sock);
	return sock;
}

/* ---- acknowledgements and the request loop ---- */

void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err, const struct netlink_ext_ack *extack)
{
	struct sk_buff *skb;
	struct nlmsghdr *rep;
	struct nlmsgerr *errmsg;
	// The sizes are added up under the same conditions that later guard each nla_put. Change one
	// side and the other must follow, or the attributes no longer fit and the WARN_ON fires.
	size_t payload = sizeof(*errmsg);
	size_t tlvlen = 0;
	struct netlink_sock *nlk = nlk_sk(NETLINK_CB(in_skb).sk);
	unsigned int flags = 0;
	bool nlk_has_extack = nlk->flags & NETLINK_F_EXT_ACK;

	if (nlk_has_extack && extack && extack->_msg)
		tlvlen += (size_t)nla_total_size((int)strlen(extack->_msg) + 1);

	// An error echoes the whole request unless the socket asked for capped replies. For a 36-byte
	// request the payload is 20 bytes of nlmsgerr, which already holds the 16-byte header, plus 20
	// of body: 40 in all.
	if (err && !(nlk->flags & NETLINK_F_CAP_ACK))
		payload += nlmsg_len(nlh);
	else
		flags |= NLM_F_CAPPED;
	if (err && nlk_has_extack && extack && extack->bad_attr)
		tlvlen += (size_t)nla_total_size(sizeof(u32));
	if (!err && nlk_has_extack && extack && extack->cookie_len)
		tlvlen += (size_t)nla_total_size(extack->cookie_len);
	if (tlvlen)
		flags |= NLM_F_ACK_TLVS;

	skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
	if (!skb) {
		// With no memory for a reply, the sender learns of the loss through its socket error
		// instead.
		NETLINK_CB(in_skb).sk->sk_err = ENOBUFS;
		NETLINK_CB(in_skb).sk->sk_error_report(NETLINK_CB(in_skb).sk);
		return;
	}

	rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, (int)payload, (int)flags);
	errmsg = (struct nlmsgerr *)nlmsg_data(rep);
	errmsg->error = err;
	memcpy(&errmsg->msg, nlh, payload > sizeof(*errmsg) ? nlh->nlmsg_len : sizeof(*nlh));

	if (nlk_has_extack && extack) {
		if (extack->_msg)
			WARN_ON(nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->_msg));
		if (err && extack->bad_attr) {
			const unsigned char *bad = (const unsigned char *)extack->bad_attr;
			const unsigned char *start = (const unsigned char *)nlh;
			// The offset counts from the message's own header, not from the start of the buffer,
			// which may hold several messages. A pointer outside the buffer yields no offset
			// attribute.
			if (!WARN_ON(bad < in_skb->data || bad >= in_skb->data + in_skb->len))
				WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_OFFS, (u32)(bad - start)));
		}
		if (!err && extack->cookie_len)
			WARN_ON(nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie));
	}
	nlmsg_end(skb, rep);
	netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
}
EXPORT_SYMBOL(netlink_ack);

// Handles the messages of one buffer in order. An error from cb goes to its sender as a reply and
// does not stop the messages behind it; the return value is 0 in every case.
int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *))
{
	struct netlink_ext_ack extack;
	struct nlmsghdr *nlh;
	int err;

	while (skb->len >= (unsigned int)nlmsg_total_size(0)) {
		int msglen;
		memset(&extack, 0, sizeof(extack));
		nlh = nlmsg_hdr(skb);
		err = 0;
		// A length below the header size would keep the loop from advancing properly, and one
		// beyond the buffer would read past it, so either ends the walk without a reply.
		if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
			return 0;
		// Only requests are handled; control messages are acknowledged untouched.
		if (!(nlh->nlmsg_flags & NLM_F_REQUEST))
			goto ack;
		if (nlh->nlmsg_type < NLMSG_MIN_TYPE)
			goto ack;
		err = cb(skb, nlh, &extack);
		if (err == -EINTR)
			goto skip;
	ack:
		if (nlh->nlmsg_flags & NLM_F_ACK || err)
			netlink_ack(skb, nlh, err, &extack);
	skip:
		// Messages start on 4-byte bounds: a length of 37 moves on by 40. The last message may
		// lack its padding, so the step is cut to what is left.
		msglen = (int)NLMSG_ALIGN(nlh->nlmsg_len);
		if (msglen > (int)skb->len)
			msglen = (int)skb->len;
		skb_pull(skb, (unsigned int)msglen);
	}
	return 0;
}
EXPORT_SYMBOL(netlink_rcv_skb);

int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags)
{
	int err = 0;
	if (group) {
		u32 exclude_portid = 0;
		if (report) {
			// The multicast and the unicast each consume one reference, so sending both needs a
			// second one. Excluding portid from the multicast keeps the requester from getting the
			// notice twice.
			refcount_inc(&skb->users);
			exclude_portid = portid;
		}
		err = nlmsg_multicast(sk, skb, exclude_portid, group, flags);
		// Nobody listening is no error for a notice.
		if (err == -ESRCH)
			err = 0;
	}
	if (report) {
		int err2 = nlmsg_unicast(sk, skb, portid);
		if (!err)
			err = err2;
	}
	return err;
}
EXPORT_SYMBOL(nlmsg_notify);

/* ---- dumps ---- */

int netlink_dump(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_ext_ack extack = {};
	struct netlink_callback *cb;
	struct sk_buff *skb = nullptr;
	struct nlmsghdr *nlh;
	struct module *module;
	int err = -ENOBUFS;
	int alloc_min_size;
	int alloc_size;

	mutex_lock(nlk->cb_mutex);
	// Tested under the mutex because the dump may have ended before this caller got the lock.
	if (!nlk->cb_running) {
		err = -EINVAL;
		goto errout_skb;
	}
	// A full receive queue leaves cb_running set, so the dump can go on once the reader has made
	// room.
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		goto errout_skb;

	cb = &nlk->cb;
	alloc_min_size = max_t(int, cb->min_dump_alloc, (int)NLMSG_GOODSIZE);
	// A reader that showed a bigger buffer gets bigger pieces, if memory is at hand now.
	if (alloc_min_size < (int)nlk->max_recv_len) {
		alloc_size = (int)nlk->max_recv_len;
		skb = alloc_skb((unsigned int)alloc_size,
				(GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
	}
	if (!skb) {
		alloc_size = alloc_min_size;
		skb = alloc_skb((unsigned int)alloc_size, GFP_KERNEL);
	}
	if (!skb)
		goto errout_skb;

	// The heap may have rounded the size up: the dump gets exactly what it asked for.
	skb_reserve(skb, skb_tailroom(skb) - alloc_size);
	netlink_skb_set_owner_r(skb, sk);

	// A positive value means more data may follow; zero or a negative value is the final result.
	// When that result came but NLMSG_DONE did not fit, the next call skips the callback and only
	// sends the trailer.
	if (nlk->dump_done_errno > 0) {
		cb->extack = &extack;
		nlk->dump_done_errno = cb->dump(skb, cb);
		cb->extack = nullptr;
	}

	if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(sizeof(nlk->dump_done_errno))) {
		mutex_unlock(nlk->cb_mutex);
		if (sk_filter_trim_cap(sk, skb, 1))
			kfree_skb(skb);
		else
			__netlink_sendskb(sk, skb);
		return 0;
	}

	nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
			sizeof(nlk->dump_done_errno), NLM_F_MULTI | cb->answer_flags);
	if (WARN_ON(!nlh))
		goto errout_skb;
	nl_dump_check_consistent(cb, nlh);
	memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));
	if (extack._msg && nlk->flags & NETLINK_F_EXT_ACK) {
		nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
		if (!nla_put_string(skb, NLMSGERR_ATTR_MSG, extack._msg))
			nlmsg_end(skb, nlh);
	}

	if (sk_filter_trim_cap(sk, skb, 1))
		kfree_skb(skb);
	else
		__netlink_sendskb(sk, skb);

	if (cb->done)
		cb->done(cb);
	nlk->cb_running = false;
	// Once the mutex is released a new dump may overwrite nlk->cb, so the module and the request
	// are copied out first and their references dropped afterwards.
	module = cb->module;
	skb = cb->skb;
	mutex_unlock(nlk->cb_mutex);
	module_put(module);
	consume_skb(skb);
	return 0;

errout_skb:
	mutex_unlock(nlk->cb_mutex);
	kfree_skb(skb);
	return err;
}

int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control)
{
	struct netlink_sock *nlk, *nlk2;
	struct netlink_callback *cb;
	struct sock *sk;
	int ret;

	// This reference keeps the request, and the nlh inside it, alive across later reads. It is
	// dropped when the dump ends, or below if it never starts.
	refcount_inc(&skb->users);
	// The dump state lives in the requester's socket, found by its port id, not in the kernel
	// socket ssk. A socket can thus run one dump at a time, and a second request gets -EBUSY.
	sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
	if (sk == nullptr) {
		ret = -ECONNREFUSED;
		goto error_free;
	}
	nlk = nlk_sk(sk);
	mutex_lock(nlk->cb_mutex);
	if (nlk->cb_running) {
		ret = -EBUSY;
		goto error_unlock;
	}
	if (!try_module_get(control->module)) {
		ret = -EPROTONOSUPPORT;
		goto error_unlock;
	}

	cb = &nlk->cb;
	memset(cb, 0, sizeof(*cb));
	cb->dump = control->dump;
	cb->done = control->done;
	cb->nlh = nlh;
	cb->data = control->data;
	cb->module = control->module;
	cb->min_dump_alloc = control->min_dump_alloc;
	cb->skb = skb;
	nlk2 = nlk_sk(NETLINK_CB(skb).sk);
	cb->strict_check = !!(nlk2->flags & NETLINK_F_STRICT_CHK);

	if (control->start) {
		ret = control->start(cb);
		if (ret)
			goto error_put;
	}

	nlk->cb_running = true;
	// Any positive start value makes the first netlink_dump call the callback. The mutex must be
	// released before that call, which takes it again.
	nlk->dump_done_errno = INT_MAX;
	mutex_unlock(nlk->cb_mutex);

	ret = netlink_dump(sk);
	sock_put(sk);
	if (ret)
		return ret;
	// No acknowledgement for a request that started a dump.
	return -EINTR;

error_put:
	module_put(control->module);
error_unlock:
	sock_put(sk);
	mutex_unlock(nlk->cb_mutex);
error_free:
	kfree_skb(skb);
	return ret;
}
EXPORT_SYMBOL(__netlink_dump_start);

void nl_dump_check_consistent(struct netlink_callback *cb, struct nlmsghdr *nlh)
{
	// A zero prev_seq means there is nothing to compare yet. If one message saw seq 7 and the next
	// sees 8, the data changed in between and the reader is told by NLM_F_DUMP_INTR.
	if (cb->prev_seq && cb->seq != cb->prev_seq)
		nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
	cb->prev_seq = cb->seq;
}
EXPORT_SYMBOL(nl_dump_check_consistent);
