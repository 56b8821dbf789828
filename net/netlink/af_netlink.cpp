// The netlink family: the table of the 32 protocols, the socket record, creation and
// release, port ids with their automatic choice, bind and connect, group memberships with
// the per-protocol listener masks, the SOL_NETLINK options, /proc/net/netlink and the
// family's start-up.
#include "af_netlink.h"

#include <ombri/bitops.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/export.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/pid.h>
#include <ombri/prandom.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>

// Keeps one table entry per netlink protocol, holding its bound sockets hashed by namespace and
// port id, its list of sockets with group memberships and the settings of its kernel side. A
// socket copies the hooks from its entry when created, enters the hash when bound and leaves it
// first on release. Sleeping readers of the table count themselves in, and writers wait until that
// count is zero. Hash lookups run under RCU, so a released socket drops its last references only
// after a grace period.
struct netlink_table *nl_table;
// Writers take this through netlink_table_grab, which also waits for the readers counted in
// nl_table_users.
DEFINE_RWLOCK(nl_table_lock);
// Generic netlink sockets that have left the table but whose unbind hooks have not all run yet.
// netlink_release wakes the queue below when it falls to zero.
atomic_t genl_sk_destructing_cnt = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);

struct proto netlink_proto = {
	.obj_size = sizeof(struct netlink_sock),
	.name = "NETLINK",
};

namespace {

// Readers that have released the lock but still rely on the table staying as it is.
atomic_t nl_table_users = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
BLOCKING_NOTIFIER_HEAD(netlink_chain);

// With no functions given, rhashtable hashes and compares the key as raw bytes.
const struct rhashtable_params netlink_rhashtable_params = {
	.nelem_hint = 0,
	.key_len = NETLINK_HASH_KEY_LEN,
	.key_offset = offsetof(struct netlink_sock, key),
	.head_offset = offsetof(struct netlink_sock, node),
	.max_size = 0,
	.min_size = 0,
	.automatic_shrinking = true,
	.hashfn = nullptr,
	.obj_hashfn = nullptr,
	.obj_cmpfn = nullptr,
};

struct netlink_hash_key netlink_key(struct net *net, u32 portid)
{
	struct netlink_hash_key k;
	// The whole key is compared as bytes, so padding left unset could make two equal keys differ.
	memset(&k, 0, sizeof(k));
	k.net = net;
	k.portid = portid;
	return k;
}

} // namespace

/* ---- the table lock ---- */

void netlink_table_grab(void)
{
	write_lock_irq(&nl_table_lock);
	if (atomic_read(&nl_table_users)) {
		DECLARE_WAITQUEUE(wait, current);
		add_wait_queue_exclusive(&nl_table_wait, &wait);
		for (;;) {
			// The state is set before the count is read, so a wake-up arriving between the check
			// and schedule() is not lost.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (atomic_read(&nl_table_users) == 0)
				break;
			write_unlock_irq(&nl_table_lock);
			schedule();
			write_lock_irq(&nl_table_lock);
		}
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nl_table_wait, &wait);
	}
}

void netlink_table_ungrab(void)
{
	write_unlock_irq(&nl_table_lock);
	// Waiters are exclusive and one wake-up releases one of them, so each writer passes the turn
	// on when it leaves.
	wake_up(&nl_table_wait);
}

void netlink_lock_table(void)
{
	unsigned long flags;
	// Readers may sleep: they count themselves in and let the lock go.
	read_lock_irqsave(&nl_table_lock, flags);
	atomic_inc(&nl_table_users);
	read_unlock_irqrestore(&nl_table_lock, flags);
}

void netlink_unlock_table(void)
{
	// Only the last reader out wakes a writer, since a writer can do nothing while the count is
	// above zero.
	if (atomic_dec_and_test(&nl_table_users))
		wake_up(&nl_table_wait);
}

/* ---- port ids ---- */

struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
	struct netlink_hash_key k = netlink_key(net, portid);
	rcu_read_lock();
	struct netlink_sock *nlk = (struct netlink_sock *)rhashtable_lookup(&nl_table[protocol].hash, &k);
	struct sock *sk = nlk ? &nlk->sk : nullptr;
	// A socket found under RCU may already be on its way out. A count of zero cannot be revived,
	// so such a socket is treated as not found. On success the caller owns a reference.
	if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
		sk = nullptr;
	rcu_read_unlock();
	return sk;
}

int netlink_insert(struct sock *sk, u32 portid)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	int err;
	lock_sock(sk);
	// This result stands only if the socket is already bound: success for the same port id, -EBUSY
	// for another one. Otherwise the insertion below overwrites it.
	err = nlk->portid == portid ? 0 : -EBUSY;
	if (nlk->bound)
		goto out;
	nlk->portid = portid;
	nlk->key = netlink_key(sock_net(sk), portid);
	// The hash table owns this reference. netlink_remove drops it, as does the failure path below.
	sock_hold(sk);
	err = rhashtable_lookup_insert_fast(&table->hash, &nlk->node);
	if (err) {
		if (err == -EEXIST)
			err = -EADDRINUSE;
		else if (err == -EBUSY)
			err = -EOVERFLOW;
		sock_put(sk);
		goto out;
	}
	// Whoever sees the socket bound must also find it in the table.
	smp_wmb();
	nlk->bound = true;
out:
	release_sock(sk);
	return err;
}

namespace {

void netlink_remove(struct sock *sk)
{
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	// Removal fails for a socket that was never bound. The table then holds no reference, so none
	// is dropped.
	if (!rhashtable_remove_fast(&table->hash, &nlk_sk(sk)->node)) {
		// __sock_put lowers the count without freeing, so the table's reference must not be the
		// last one.
		WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
		__sock_put(sk);
	}
	netlink_table_grab();
	if (nlk_sk(sk)->subscriptions) {
		hlist_del_init(&nlk_sk(sk)->mc_node);
		netlink_update_listeners(sk);
	}
	// Counted while the table is held, so whoever grabs the table afterwards and finds the socket
	// gone also sees the count raised.
	if (sk->sk_protocol == NETLINK_GENERIC)
		atomic_inc(&genl_sk_destructing_cnt);
	netlink_table_ungrab();
}

} // namespace

int netlink_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	// The first choice is the process id as seen in the caller's own pid namespace.
	s32 portid = task_tgid_vnr(current);
	s32 rover = -4096;
	bool ok;
	int err;
// Reached again when a candidate is taken, and also when another socket claims it between the
// lookup and the insertion.
retry:
	cond_resched();
	rcu_read_lock();
	{
		struct netlink_hash_key k = netlink_key(net, (u32)portid);
		ok = !rhashtable_lookup(&table->hash, &k);
	}
	rcu_read_unlock();
	if (!ok) {
		// The process's own id is taken: go down through the negative ids from a random
		// start, never into the -4096..-1 range that programs pick by hand.
		if (rover == -4096)
			rover = S32_MIN + (s32)prandom_u32_max((u32)(-4096 - (S32_MIN)));
		else if (rover >= -4096)
			rover = -4097;
		portid = rover;
		// Below the lowest id the count wraps to the top, which the rule above turns back.
		rover = (s32)((u32)rover - 1);
		goto retry;
	}
	err = netlink_insert(sk, (u32)portid);
	if (err == -EADDRINUSE)
		goto retry;
	// Another caller bound the socket meanwhile: that is success.
	if (err == -EBUSY)
		err = 0;
	return err;
}

/* ---- memberships ---- */

void netlink_update_listeners(struct sock *sk)
{
	struct netlink_table *tbl = &nl_table[sk->sk_protocol];
	struct listeners *listeners = tbl->listeners;
	if (!listeners)
		return;
	for (unsigned long i = 0; i < NLGRPLONGS(tbl->groups); i++) {
		unsigned long mask = 0;
		struct netlink_sock *nlk;
		// Sockets may have shorter group arrays than the protocol has now, and their missing words
		// count as empty.
		hlist_for_each_entry(nlk, &tbl->mc_list, mc_node)
			if (i < NLGRPLONGS(nlk->ngroups))
				mask |= nlk->groups[i];
		listeners->masks[i] = mask;
	}
}

void netlink_update_socket_mc(struct netlink_sock *nlk, int group, int new_)
{
	// Subtracting the old bit keeps the count right on repeats: joining a group twice changes it
	// by -1 + 1 = 0.
	int old = test_bit((unsigned int)group - 1, nlk->groups);
	nlk->subscriptions = (u32)((int)nlk->subscriptions - old + new_);
	if (new_)
		__set_bit((unsigned int)group - 1, nlk->groups);
	else
		__clear_bit((unsigned int)group - 1, nlk->groups);
	struct netlink_table *tbl = &nl_table[nlk->sk.sk_protocol];
	// A socket is on mc_list exactly while it has a subscription, so it is linked on its first
	// group and unlinked after its last.
	if (nlk->subscriptions && hlist_unhashed(&nlk->mc_node))
		hlist_add_head(&nlk->mc_node, &tbl->mc_list);
	else if (!nlk->subscriptions && !hlist_unhashed(&nlk->mc_node))
		hlist_del_init(&nlk->mc_node);
	netlink_update_listeners(&nlk->sk);
}

// Grows the socket's group array to the protocol's current group count and never shrinks it. Group
// numbers must not be used to index the array before this has succeeded.
int netlink_realloc_groups(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	int err = 0;
	netlink_table_grab();
	unsigned int groups = nl_table[sk->sk_protocol].groups;
	if (!nl_table[sk->sk_protocol].registered) {
		err = -ENOENT;
		goto out_unlock;
	}
	if (nlk->ngroups >= groups)
		goto out_unlock;
	{
		// The table lock is held with interrupts off, so the allocation must not sleep. If it
		// fails, the old array stays in place and valid.
		unsigned long *new_groups = (unsigned long *)krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC);
		if (!new_groups) {
			err = -ENOMEM;
			goto out_unlock;
		}
		// krealloc leaves the added part unset, and stray bits there would count as memberships.
		memset((char *)new_groups + NLGRPSZ(nlk->ngroups), 0, NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
		nlk->groups = new_groups;
		nlk->ngroups = groups;
	}
out_unlock:
	netlink_table_ungrab();
	return err;
}

// Passes when the protocol opens this operation to everyone, or when the caller has CAP_NET_ADMIN
// in the user namespace that owns the socket's network namespace.
bool netlink_allowed(const struct socket *sock, unsigned int flag)
{
	return (nl_table[sock->sk->sk_protocol].flags & flag) ||
	       ns_capable(sock_net(sock->sk)->user_ns, CAP_NET_ADMIN);
}

namespace {

// Calls the unbind hook for the requested groups below index `group`. If the hook for bit 3 failed
// with bits 0 and 3 requested, only group 1 is undone.
void netlink_undo_bind(int group, long unsigned int groups, struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (!nlk->netlink_unbind)
		return;
	for (int undo = 0; undo < group; undo++)
		if (test_bit((unsigned int)undo, &groups))
			nlk->netlink_unbind(sock_net(sk), undo + 1);
}

int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;
	unsigned long groups;
	bool bound;
	int err;

	if (addr_len < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	groups = nladdr->nl_groups;
	if (groups) {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		err = netlink_realloc_groups(sk);
		if (err)
			return err;
	}
	// Drops groups the protocol does not have: with 4 groups, 0x13 becomes 0x3. The test avoids a
	// shift by the full word width, which is undefined.
	if (nlk->ngroups < BITS_PER_LONG)
		groups &= (1UL << nlk->ngroups) - 1;

	bound = nlk->bound;
	if (bound) {
		// The port id is visible once `bound` is.
		smp_rmb();
		// A bound socket may bind again to change its groups, but not its port id.
		if (nladdr->nl_pid != nlk->portid)
			return -EINVAL;
	}

	// The hooks and the insertion may sleep, so the table is held by count and not by its lock.
	netlink_lock_table();
	if (nlk->netlink_bind && groups) {
		// nl_groups has 32 bits, so higher groups can be joined only through
		// NETLINK_ADD_MEMBERSHIP.
		for (int group = 0; group < (int)nlk->ngroups && group < 32; group++) {
			if (!test_bit((unsigned int)group, &groups))
				continue;
			err = nlk->netlink_bind(net, group + 1);
			if (!err)
				continue;
			netlink_undo_bind(group, groups, sk);
			goto unlock;
		}
	}
	if (!bound) {
		err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
		if (err) {
			netlink_undo_bind((int)nlk->ngroups, groups, sk);
			goto unlock;
		}
	}
	if (!groups && (nlk->groups == nullptr || !(u32)nlk->groups[0])) {
		err = 0;
		goto unlock;
	}
	// The count must be given back before the grab below, which would otherwise wait for this very
	// task.
	netlink_unlock_table();

	netlink_table_grab();
	{
		u32 old = nlk->groups ? (u32)nlk->groups[0] : 0;
		// Only the first 32 groups are replaced, so only their bits are counted. Going from 0x3 to
		// 0x6 adds 2 and subtracts 2.
		nlk->subscriptions = nlk->subscriptions + hweight32((u32)groups) - hweight32(old);
		// Memberships above group 32 in the same word came from the socket option and are kept.
		nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | (u32)groups;
		struct netlink_table *tbl = &nl_table[sk->sk_protocol];
		if (nlk->subscriptions && hlist_unhashed(&nlk->mc_node))
			hlist_add_head(&nlk->mc_node, &tbl->mc_list);
		else if (!nlk->subscriptions && !hlist_unhashed(&nlk->mc_node))
			hlist_del_init(&nlk->mc_node);
		netlink_update_listeners(sk);
	}
	netlink_table_ungrab();
	return 0;

unlock:
	netlink_unlock_table();
	return err;
}

int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;
	int err = 0;

	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;
	// AF_UNSPEC dissolves the connection but leaves the port id and the memberships alone.
	if (addr->sa_family == AF_UNSPEC) {
		sk->sk_state = NETLINK_UNCONNECTED;
		nlk->dst_portid = 0;
		nlk->dst_group = 0;
		return 0;
	}
	if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
		return -EPERM;
	if (!nlk->bound)
		err = netlink_autobind(sock);
	if (err == 0) {
		sk->sk_state = NETLINK_CONNECTED;
		nlk->dst_portid = nladdr->nl_pid;
		// One destination group is kept, the lowest in the mask: 0x6 gives group 2.
		nlk->dst_group = nladdr->nl_groups ? (u32)__builtin_ctz(nladdr->nl_groups) + 1 : 0;
	}
	return err;
}

int netlink_getname(struct socket *sock, struct sockaddr *addr, int peer)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;
	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	if (peer) {
		nladdr->nl_pid = nlk->dst_portid;
		// The reverse of the step in connect: group 2 becomes 0x2. A group above 32 has no bit in
		// the mask and reads as 0.
		nladdr->nl_groups = nlk->dst_group && nlk->dst_group <= 32 ? 1U << (nlk->dst_group - 1) : 0;
	} else {
		nladdr->nl_pid = nlk->portid;
		netlink_lock_table();
		nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
		netlink_unlock_table();
	}
	return sizeof(*nladdr);
}

int netlink_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) { return -ENOIOCTLCMD; }

int netlink_setsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
		       unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	unsigned int val = 0;
	int err;

	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	// With fewer than four bytes nothing is read and the value stays 0, which clears a flag and is
	// refused as a group number.
	if (optlen >= sizeof(int) && sockopt_read(&val, optval, sizeof(val)))
		return -EFAULT;

	// One flag option: the value switches the flag.
	auto flag_option = [&](unsigned int flag) {
		if (val)
			nlk->flags |= flag;
		else
			nlk->flags &= ~flag;
		return 0;
	};

	switch (optname) {
	case NETLINK_PKTINFO:
		return flag_option(NETLINK_F_RECV_PKTINFO);
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		err = netlink_realloc_groups(sk);
		if (err)
			return err;
		// Group numbers start at 1. With 32 groups, 32 is accepted while 0 and 33 are refused.
		if (!val || val - 1 >= nlk->ngroups)
			return -EINVAL;
		// The hook runs before the join so that it can refuse it with nothing to undo. On a drop,
		// the unbind hook runs after the group is gone.
		if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
			err = nlk->netlink_bind(sock_net(sk), (int)val);
			if (err)
				return err;
		}
		netlink_table_grab();
		netlink_update_socket_mc(nlk, (int)val, optname == NETLINK_ADD_MEMBERSHIP);
		netlink_table_ungrab();
		if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
			nlk->netlink_unbind(sock_net(sk), (int)val);
		return 0;
	}
	case NETLINK_BROADCAST_ERROR:
		return flag_option(NETLINK_F_BROADCAST_SEND_ERROR);
	case NETLINK_NO_ENOBUFS:
		if (val) {
			nlk->flags |= NETLINK_F_RECV_NO_ENOBUFS;
			// Without overrun errors the congested state must not linger, so it is cleared and the
			// tasks sleeping on the queue look again.
			clear_bit(NETLINK_S_CONGESTED, &nlk->state);
			wake_up_interruptible(&nlk->wait);
		} else {
			nlk->flags &= ~NETLINK_F_RECV_NO_ENOBUFS;
		}
		return 0;
	case NETLINK_LISTEN_ALL_NSID:
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_BROADCAST))
			return -EPERM;
		return flag_option(NETLINK_F_LISTEN_ALL_NSID);
	case NETLINK_CAP_ACK:
		return flag_option(NETLINK_F_CAP_ACK);
	case NETLINK_EXT_ACK:
		return flag_option(NETLINK_F_EXT_ACK);
	case NETLINK_GET_STRICT_CHK:
		return flag_option(NETLINK_F_STRICT_CHK);
	default:
		return -ENOPROTOOPT;
	}
}

int netlink_getsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
		       struct sockopt_buf optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	int len, val;

	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	// The length is read once and a negative one refused for every option: the
	// membership copy below compares it with unsigned sizes.
	if (sockopt_read(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	auto flag_value = [&](unsigned int flag) {
		if (len < (int)sizeof(int))
			return -EINVAL;
		len = sizeof(int);
		val = nlk->flags & flag ? 1 : 0;
		if (sockopt_write(optlen, &len, sizeof(len)) || sockopt_write(optval, &val, sizeof(val)))
			return -EFAULT;
		return 0;
	};

	switch (optname) {
	case NETLINK_PKTINFO:
		return flag_value(NETLINK_F_RECV_PKTINFO);
	case NETLINK_BROADCAST_ERROR:
		return flag_value(NETLINK_F_BROADCAST_SEND_ERROR);
	case NETLINK_NO_ENOBUFS:
		return flag_value(NETLINK_F_RECV_NO_ENOBUFS);
	case NETLINK_LIST_MEMBERSHIPS: {
		int err = 0;
		// The copies to the caller may sleep. The count keeps netlink_realloc_groups from
		// replacing the array meanwhile.
		netlink_lock_table();
		for (int pos = 0; pos * 8 < (int)nlk->ngroups; pos += (int)sizeof(u32)) {
			// A buffer that is too short gets as many whole words as fit, without an error.
			if (len - pos < (int)sizeof(u32))
				break;
			// Splits each long into 32-bit words: on a 64-bit machine, position 4 is groups[0]
			// shifted right by 32.
			u32 word = (u32)(nlk->groups[pos / sizeof(unsigned long)] >>
					 (8 * (pos % sizeof(unsigned long))));
			if (sockopt_write(sockopt_advance(optval, (size_t)pos), &word, sizeof(word))) {
				err = -EFAULT;
				break;
			}
		}
		int need = (int)ALIGN(nlk->ngroups / 8, sizeof(u32));
		if (sockopt_write(optlen, &need, sizeof(need)))
			err = -EFAULT;
		netlink_unlock_table();
		return err;
	}
	case NETLINK_CAP_ACK:
		return flag_value(NETLINK_F_CAP_ACK);
	case NETLINK_EXT_ACK:
		return flag_value(NETLINK_F_EXT_ACK);
	case NETLINK_GET_STRICT_CHK:
		return flag_value(NETLINK_F_STRICT_CHK);
	default:
		return -ENOPROTOOPT;
	}
}

void deferred_put_nlk_sk(struct rcu_head *head);

void netlink_sock_destruct_work(struct work_struct *work)
{
	struct netlink_sock *nlk = container_of(work, struct netlink_sock, work);
	sk_free(&nlk->sk);
}

int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	struct netlink_sock *nlk = nlk_sk(sk);

	// First of all, so that no new lookup finds the socket and no listener mask names it while it
	// is taken apart.
	netlink_remove(sk);
	// Marks the socket dead, which netlink_sock_destruct insists on before its final checks.
	sock_orphan(sk);

	// Runs the hook for every group still joined. The bits are still there because the array is
	// freed only after the grace period.
	if (nlk->netlink_unbind) {
		for (unsigned int i = 0; i < nlk->ngroups; i++)
			if (test_bit(i, nlk->groups))
				nlk->netlink_unbind(sock_net(sk), (int)i + 1);
	}
	if (sk->sk_protocol == NETLINK_GENERIC && atomic_dec_return(&genl_sk_destructing_cnt) == 0)
		wake_up(&genl_sk_destructing_waitq);

	sock->sk = nullptr;
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->sk_write_queue);

	// Listeners on the chain hear only of sockets that had a non-zero port id.
	if (nlk->portid && nlk->bound) {
		struct netlink_notify n = {sock_net(sk), nlk->portid, sk->sk_protocol};
		blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
	}

	if (netlink_is_kernel(sk)) {
		netlink_table_grab();
		struct netlink_table *tbl = &nl_table[sk->sk_protocol];
		// The last kernel socket of a protocol takes its entry's settings with it, and
		// netlink_create then finds the protocol unregistered.
		if (--tbl->registered == 0) {
			struct listeners *old = tbl->listeners;
			tbl->listeners = nullptr;
			// RCU readers may still be looking at the masks, so the memory goes after a grace
			// period.
			if (old)
				kfree_rcu(old, rcu);
			tbl->module = nullptr;
			tbl->bind = nullptr;
			tbl->unbind = nullptr;
			tbl->flags = 0;
			tbl->registered = 0;
		}
		netlink_table_ungrab();
	}

	sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
	// Lookups under RCU may still be touching the socket, so the group array and this reference
	// wait for them to finish.
	call_rcu(&nlk->rcu, deferred_put_nlk_sk);
	return 0;
}

void deferred_put_nlk_sk(struct rcu_head *head)
{
	struct netlink_sock *nlk = container_of(head, struct netlink_sock, rcu);
	struct sock *sk = &nlk->sk;
	kfree(nlk->groups);
	nlk->groups = nullptr;
	// Someone else may still hold the socket, and then their last put frees it.
	if (!refcount_dec_and_test(&sk->sk_refcnt))
		return;
	// A dump's done callback may sleep: not from here.
	if (nlk->cb_running && nlk->cb.done) {
		INIT_WORK(&nlk->work, netlink_sock_destruct_work);
		schedule_work(&nlk->work);
		return;
	}
	sk_free(sk);
}

} // namespace

void netlink_sock_destruct(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	// A dump was cut short: its done callback runs here, then its module reference and its request
	// buffer are given back.
	if (nlk->cb_running) {
		if (nlk->cb.done)
			nlk->cb.done(&nlk->cb);
		module_put(nlk->cb.module);
		kfree_skb(nlk->cb.skb);
	}
	skb_queue_purge(&sk->sk_receive_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
		return;
	}
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(refcount_read(&sk->sk_wmem_alloc));
	// deferred_put_nlk_sk has already freed the array and cleared the pointer.
	WARN_ON(nlk_sk(sk)->groups);
}

int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol, int kern)
{
	sock->ops = &netlink_ops;
	struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	struct netlink_sock *nlk = nlk_sk(sk);
	// Sockets of a protocol that supplies a mutex share it for their dumps. The others use the one
	// inside the socket.
	if (cb_mutex) {
		nlk->cb_mutex = cb_mutex;
	} else {
		nlk->cb_mutex = &nlk->cb_def_mutex;
		mutex_init(nlk->cb_mutex);
	}
	init_waitqueue_head(&nlk->wait);
	INIT_HLIST_NODE(&nlk->mc_node);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = (unsigned int)protocol;
	return 0;
}

namespace {

int netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct module *module = nullptr;
	struct mutex *cb_mutex;
	int (*bind)(struct net *, int);
	void (*unbind)(struct net *, int);
	int err = 0;

	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;

	netlink_lock_table();
	if (!nl_table[protocol].registered) {
		// Given back before the module loads, since a module that grabs the table to register its
		// protocol would wait for this task's count.
		netlink_unlock_table();
		request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
		netlink_lock_table();
	}
	// The entry is checked again after the load, and the module reference is taken before the
	// table is let go, so the module cannot disappear in between.
	if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
		module = nl_table[protocol].module;
	else
		err = -EPROTONOSUPPORT;
	cb_mutex = nl_table[protocol].cb_mutex;
	bind = nl_table[protocol].bind;
	unbind = nl_table[protocol].unbind;
	netlink_unlock_table();
	if (err < 0)
		return err;

	err = __netlink_create(net, sock, cb_mutex, protocol, kern);
	if (err < 0) {
		module_put(module);
		return err;
	}
	sock_prot_inuse_add(net, &netlink_proto, 1);
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	nlk->module = module;
	nlk->netlink_bind = bind;
	nlk->netlink_unbind = unbind;
	return 0;
}

} // namespace

const struct proto_ops netlink_ops = {
	.family = PF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = datagram_poll,
	.ioctl = netlink_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

// The chain is called from netlink_release with NETLINK_URELEASE. It is a blocking chain, so
// callbacks may sleep.
int netlink_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&netlink_chain, nb);
}
EXPORT_SYMBOL(netlink_register_notifier);

int netlink_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&netlink_chain, nb);
}
EXPORT_SYMBOL(netlink_unregister_notifier);

/* ---- /proc/net/netlink ---- */

namespace {

struct nl_seq_iter {
	// seq_file_net finds the namespace at the start of the private data, so this has to stay the
	// first member.
	struct seq_net_private p;
	int link;
	unsigned long index; /* sockets of this protocol already shown */
};

// The pos-th socket of the namespace, counting protocol by protocol in table order. The
// table is walked afresh under RCU for each step: the file is small and rarely read.
struct netlink_sock *nl_seq_at(struct seq_file *seq, loff_t pos)
{
	struct net *net = seq_file_net(seq);
	loff_t n = 0;
	for (int link = 0; link < MAX_LINKS; link++) {
		struct rhashtable_iter hti;
		rhashtable_walk_enter(&nl_table[link].hash, &hti);
		rhashtable_walk_start(&hti);
		struct netlink_sock *nlk;
		while ((nlk = (struct netlink_sock *)rhashtable_walk_next(&hti)) != nullptr) {
			// The walk reports an error when the table is being resized and then starts again, so
			// a socket can be counted twice.
			if (IS_ERR(nlk))
				continue;
			if (!net_eq(sock_net(&nlk->sk), net))
				continue;
			if (n++ == pos) {
				// The reference keeps the socket alive after the RCU section ends.
				// netlink_seq_next or netlink_seq_stop drops it.
				sock_hold(&nlk->sk);
				rhashtable_walk_stop(&hti);
				rhashtable_walk_exit(&hti);
				return nlk;
			}
		}
		rhashtable_walk_stop(&hti);
		rhashtable_walk_exit(&hti);
	}
	return nullptr;
}

void *netlink_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Position 0 is the heading line, so position 1 is the socket with index 0.
	if (!*pos)
		return SEQ_START_TOKEN;
	struct netlink_sock *nlk = nl_seq_at(seq, *pos - 1);
	return nlk;
}

void *netlink_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	if (v != SEQ_START_TOKEN)
		sock_put(&((struct netlink_sock *)v)->sk);
	++*pos;
	return nl_seq_at(seq, *pos - 1);
}

void netlink_seq_stop(struct seq_file *seq, void *v)
{
	// The value is null at the end of the list and the token if reading stopped at the heading.
	// Neither holds a reference.
	if (v && v != SEQ_START_TOKEN)
		sock_put(&((struct netlink_sock *)v)->sk);
}

int netlink_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
		return 0;
	}
	struct netlink_sock *nlk = (struct netlink_sock *)v;
	struct sock *s = &nlk->sk;
	seq_printf(seq, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8lu\n", s, s->sk_protocol, nlk->portid,
		   nlk->groups ? (u32)nlk->groups[0] : 0, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s),
		   nlk->cb_running, refcount_read(&s->sk_refcnt), (unsigned int)atomic_read(&s->sk_drops),
		   sock_i_ino(s));
	return 0;
}

const struct seq_operations netlink_seq_ops = {
	.start = netlink_seq_start,
	.stop = netlink_seq_stop,
	.next = netlink_seq_next,
	.show = netlink_seq_show,
};

int netlink_net_init(struct net *net)
{
	if (!proc_create_net_data("netlink", 0444, net->proc_net, &netlink_seq_ops, sizeof(struct nl_seq_iter),
				  nullptr))
		return -ENOMEM;
	return 0;
}

void netlink_net_exit(struct net *net) { remove_proc_entry("netlink", net->proc_net); }

struct pernet_operations netlink_net_ops = {
	.init = netlink_net_init,
	.exit = netlink_net_exit,
};

const struct net_proto_family netlink_family_ops = {
	.family = PF_NETLINK,
	.create = netlink_create,
	.owner = nullptr,
};

// Fills the NETLINK_USERSOCK entry by hand, so its sockets can be created without a kernel socket
// having registered the protocol. The flags let unprivileged programs name a destination in
// connect, but joining groups still needs CAP_NET_ADMIN.
void netlink_add_usersock_entry(void)
{
	struct listeners *listeners =
		(struct listeners *)kzalloc(sizeof(*listeners) + NLGRPSZ(32), GFP_KERNEL);
	if (!listeners)
		panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
	netlink_table_grab();
	nl_table[NETLINK_USERSOCK].groups = 32;
	nl_table[NETLINK_USERSOCK].listeners = listeners;
	nl_table[NETLINK_USERSOCK].module = nullptr;
	nl_table[NETLINK_USERSOCK].bind = nullptr;
	nl_table[NETLINK_USERSOCK].unbind = nullptr;
	nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
	nl_table[NETLINK_USERSOCK].registered = 1;
	netlink_table_ungrab();
}

} // namespace

// The table is complete before sock_register makes socket creation possible, since creation and
// lookup use nl_table without testing it. Failing to allocate it stops the system.
int netlink_proto_setup(void)
{
	int err = proto_register(&netlink_proto, 0);
	if (err != 0)
		return err;
	nl_table = (struct netlink_table *)kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL);
	if (!nl_table)
		goto panic;
	for (int i = 0; i < MAX_LINKS; i++) {
		if (rhashtable_init(&nl_table[i].hash, &netlink_rhashtable_params) < 0) {
			// Destroys only the tables that were set up: a failure at index 3 undoes 2, 1 and 0.
			while (--i >= 0)
				rhashtable_destroy(&nl_table[i].hash);
			kfree(nl_table);
			goto panic;
		}
		INIT_HLIST_HEAD(&nl_table[i].mc_list);
	}
	netlink_add_usersock_entry();
	sock_register(&netlink_family_ops);
	register_pernet_subsys(&netlink_net_ops);
	rtnetlink_init();
	return 0;
panic:
	panic("netlink_init: Cannot allocate nl_table\n");
}
