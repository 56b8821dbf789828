// The sock object: allocation, cloning and freeing, the default data and callbacks, the
// owner lock with its backlog, receive from softirq, the error-queue read, the in-use
// counters, protocol registration with its "protocols" file, and the operation stubs and
// forwards families put in their tables.
#include <ombri/memcontrol.h>
#include <ombri/filter_skb.h>
#include <ombri/bitmap.h>
#include <ombri/capability.h>
#include <ombri/export.h>
#include <ombri/file.h>
#include <ombri/kasprintf.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/nsproxy.h>
#include <ombri/percpu.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/siginfo.h>

/* ---- per-namespace in-use counters ---- */

struct prot_inuse {
	// One CPU's share may be negative, since a socket can be freed on another CPU than the one
	// that counted it; the sum over the CPUs is what has meaning.
	int all;
	int val[PROTO_INUSE_NR];
};

namespace {

struct prot_inuse __percpu *net_inuse(const struct net *net) { return net->core.prot_inuse; }

int sock_inuse_init_net(struct net *net)
{
	net->core.prot_inuse = alloc_percpu(struct prot_inuse);
	// sock_gen_cookie increments before use, which leaves 0 free to mean that a sock has no cookie
	// yet.
	atomic64_set(&net->core.cookie_gen, 0);
	return net->core.prot_inuse ? 0 : -ENOMEM;
}

void sock_inuse_exit_net(struct net *net) { free_percpu(net_inuse(net)); }

struct pernet_operations sock_inuse_ops = {
	.init = sock_inuse_init_net,
	.exit = sock_inuse_exit_net,
};

void sock_inuse_add(struct net *net, int val)
{
	// Without preemption the task cannot move to another CPU between finding this CPU's counter
	// and updating it.
	preempt_disable();
	raw_cpu_ptr(net_inuse(net))->all += val;
	preempt_enable();
}

} // namespace

int sock_inuse_init(void)
{
	if (register_pernet_subsys(&sock_inuse_ops))
		panic("Cannot initialize net inuse counters");
	return 0;
}

void sock_prot_inuse_add(struct net *net, struct proto *prot, int val)
{
	preempt_disable();
	raw_cpu_ptr(net_inuse(net))->val[prot->inuse_idx] += val;
	preempt_enable();
}
EXPORT_SYMBOL(sock_prot_inuse_add);

int sock_prot_inuse_get(struct net *net, struct proto *prot)
{
	int res = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		res += per_cpu_ptr(net_inuse(net), cpu)->val[prot->inuse_idx];
	// The CPUs are read one after another without a lock, so a sock added on one and dropped on
	// another may be seen by half. A sum that comes out negative is reported as 0.
	return res >= 0 ? res : 0;
}
EXPORT_SYMBOL(sock_prot_inuse_get);

int sock_inuse_get(struct net *net)
{
	int res = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		res += per_cpu_ptr(net_inuse(net), cpu)->all;
	return res;
}
EXPORT_SYMBOL(sock_inuse_get);

/* ---- allocation and freeing ---- */

namespace {

// Returns a cleared object with its security data and a reference on the protocol's module, or
// null with the steps already taken undone in reverse order. sk_prot_free is the counterpart.
struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority, int family)
{
	struct kmem_cache *slab = prot->slab;
	struct sock *sk;
	if (slab) {
		// __GFP_ZERO is masked out because the allocator would clear the link word too; the two
		// memsets below clear the rest.
		sk = (struct sock *)kmem_cache_alloc(slab, priority & ~__GFP_ZERO);
		if (!sk)
			return nullptr;
		// A lookup that still walks a freed object must keep a valid chain: the main-table
		// link's first word is left as it was.
		size_t hole = offsetof(struct sock, sk_node.next);
		memset((void *)sk, 0, hole);
		size_t after = offsetof(struct sock, sk_node.next) + sizeof(sk->sk_node.next);
		// The end is obj_size and not the size of struct sock, because a protocol's object may
		// continue past the sock.
		memset((char *)sk + after, 0, prot->obj_size - after);
	} else {
		sk = (struct sock *)kzalloc(prot->obj_size, priority);
		if (!sk)
			return nullptr;
	}
	if (security_sk_alloc(sk, family, priority))
		goto out_free;
	if (!try_module_get(prot->owner))
		goto out_free_sec;
	return sk;
out_free_sec:
	security_sk_free(sk);
out_free:
	if (slab)
		kmem_cache_free(slab, sk);
	else
		kfree(sk);
	return nullptr;
}

void sk_prot_free(struct proto *prot, struct sock *sk)
{
	struct module *owner = prot->owner;
	cgroup_sk_free(&sk->sk_cgrp_data);
	security_sk_free(sk);
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
	// Comes last because prot and its slab may belong to the very module that can be unloaded
	// after this.
	module_put(owner);
}

void sock_lock_init(struct sock *sk)
{
	spin_lock_init(&sk->sk_lock.slock);
	sk->sk_lock.owned = 0;
	init_waitqueue_head(&sk->sk_lock.wq);
}

} // namespace

// Returns a sock that is not ready for use: queues, callbacks and the first sk_refcnt reference
// come from sock_init_data.
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern)
{
	struct sock *sk = sk_prot_alloc(prot, priority | __GFP_ZERO, family);
	if (!sk)
		return nullptr;
	sk->sk_family = (unsigned short)family;
	sk->sk_prot = sk->sk_prot_creator = prot;
	sk->sk_kern_sock = kern ? 1 : 0;
	sock_lock_init(sk);
	// A kernel sock holds no reference on its namespace and is not counted in use. __sk_free and
	// __sk_destruct test the same flag, so it must not change without adjusting both.
	sk->sk_net_refcnt = kern ? 0 : 1;
	if (likely(sk->sk_net_refcnt)) {
		get_net(net);
		sock_inuse_add(net, 1);
	}
	sk->sk_net = net;
	// This unit stands for the sock itself, and packets being sent add their sizes on top. The
	// object goes away once sk_free has dropped the unit and the last of those charges is gone,
	// whichever happens later.
	refcount_set(&sk->sk_wmem_alloc, 1);
	sk_tx_queue_clear(sk);
	// The socket belongs to its maker's group for as long as it lives.
	cgroup_sk_alloc(&sk->sk_cgrp_data);
	mem_cgroup_sk_alloc(sk);
	return sk;
}
EXPORT_SYMBOL(sk_alloc);

namespace {

// Final teardown, run with sk_wmem_alloc at zero. The protocol's destructor goes first, while the
// filter, credentials and namespace are still there. The memory goes back through sk_prot_creator
// because sk_prot may have been switched since the allocation, and the object must return to the
// slab it came from.
void __sk_destruct(struct sock *sk)
{
	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, refcount_read(&sk->sk_wmem_alloc) == 0);
	if (filter) {
		sk_filter_uncharge(sk, filter);
		RCU_INIT_POINTER(sk->sk_filter, nullptr);
	}
	bpf_sk_storage_free(sk);
	sock_disable_timestamp(sk, (1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE));
	if (atomic_read(&sk->sk_omem_alloc))
		pr_debug("%s: optmem leakage (%d bytes) detected\n", "__sk_destruct", atomic_read(&sk->sk_omem_alloc));
	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
	}
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	put_pid(sk->sk_peer_pid);
	if (likely(sk->sk_net_refcnt))
		put_net(sock_net(sk));
	mem_cgroup_sk_free(sk);
	sk_prot_free(sk->sk_prot_creator, sk);
}

void __sk_destruct_rcu(struct rcu_head *head) { __sk_destruct(container_of(head, struct sock, sk_rcu)); }

} // namespace

void __sk_free(struct sock *sk)
{
	if (likely(sk->sk_net_refcnt))
		sock_inuse_add(sock_net(sk), -1);
	// With listeners present the sock is handed to the broadcast instead of being destructed here,
	// so it must not be touched after this call.
	if (unlikely(sock_diag_has_destroy_listeners(sk) && sk->sk_net_refcnt))
		sock_diag_broadcast_destroy(sk);
	else
		sk_destruct(sk);
}

void sk_destruct(struct sock *sk)
{
	// No port-reuse group can exist before the transport protocols, so there is none to
	// leave.
	if (sock_flag(sk, SOCK_RCU_FREE))
		call_rcu(&sk->sk_rcu, __sk_destruct_rcu);
	else
		__sk_destruct(sk);
}

void sk_free(struct sock *sk)
{
	if (refcount_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}
EXPORT_SYMBOL(sk_free);

// Returns the clone with its spinlock held and two references, or null; the caller has to unlock
// it. The raw copy also brings over pointers and counters that belong to the parent, and the long
// run of assignments replaces them, because __sk_destruct would release what it finds in the
// clone.
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority)
{
	// Read once, so that the slab, the object size and sk_prot_creator come from the same proto
	// even if sk_prot is switched meanwhile.
	struct proto *prot = READ_ONCE(sk->sk_prot);
	struct sock *newsk = sk_prot_alloc(prot, priority, sk->sk_family);
	if (!newsk)
		return nullptr;

	// Everything but the table link, queue mappings, incoming CPU and reference count, and
	// the security pointer the module filled for the new sock (kept aside before the copy,
	// which would otherwise leave both socks sharing the parent's).
	void *sptr = newsk->sk_security;
	memcpy((void *)newsk, (const void *)sk, offsetof(struct sock, sk_dontcopy_begin));
	memcpy((char *)newsk + offsetof(struct sock, sk_dontcopy_end), (const char *)sk + offsetof(struct sock, sk_dontcopy_end),
	       prot->obj_size - offsetof(struct sock, sk_dontcopy_end));
	newsk->sk_security = sptr;
	security_sk_clone(sk, newsk);
	// The copy names its parent's group and holds a reference of its own on it.
	cgroup_sk_clone(&newsk->sk_cgrp_data);

	newsk->sk_prot_creator = prot;
	if (likely(newsk->sk_net_refcnt))
		get_net(sock_net(newsk));
	// The copy brought along the state of the parent's lock and its wait queue; both must be fresh
	// before the clone can be locked.
	sock_lock_init(newsk);
	bh_lock_sock(newsk);
	newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
	newsk->sk_backlog.len = 0;
	// The copied counters describe memory charged to the parent. The clone's queues are empty, so
	// it starts from zero, with the one unit in sk_wmem_alloc that sk_free drops.
	atomic_set(&newsk->sk_rmem_alloc, 0);
	refcount_set(&newsk->sk_wmem_alloc, 1);
	atomic_set(&newsk->sk_omem_alloc, 0);
	skb_queue_head_init(&newsk->sk_receive_queue);
	skb_queue_head_init(&newsk->sk_write_queue);
	skb_queue_head_init(&newsk->sk_error_queue);
	rwlock_init(&newsk->sk_callback_lock);
	spin_lock_init(&newsk->sk_peer_lock);
	// The route reference is the parent's; a kept pointer would lead to a release the clone has no
	// reference for.
	newsk->sk_dst_cache = nullptr;
	newsk->sk_dst_pending_confirm = 0;
	newsk->sk_wmem_queued = 0;
	newsk->sk_forward_alloc = 0;
	atomic_set(&newsk->sk_drops, 0);
	newsk->sk_send_head = nullptr;
	// Other user locks carry over, but the explicit port binding remains the parent's alone.
	newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
	// Zero-copy ids count from 0 again, independently of the parent's.
	atomic_set(&newsk->sk_zckey, 0);
	sock_reset_flag(newsk, SOCK_DONE);
	// The clone has taken no memory-group reference, so __sk_destruct must not find the parent's
	// pointer here.
	newsk->sk_memcg = nullptr;
	// The clone's own page fragment, peer and frame records come later; it shares none.
	newsk->sk_frag.page = nullptr;
	newsk->sk_peer_pid = nullptr;
	newsk->sk_peer_cred = nullptr;

	struct sk_filter *filter = rcu_dereference_protected(newsk->sk_filter, 1);
	if (filter && !sk_filter_charge(newsk, filter)) {
		// The charge failed, so the pointer is cleared before the clone is freed; otherwise
		// __sk_destruct would uncharge a filter the clone never paid for.
		RCU_INIT_POINTER(newsk->sk_filter, nullptr);
		sk_free_unlock_clone(newsk);
		return nullptr;
	}
	// No IPsec policy can be attached yet, so none is cloned; storage values of maps that
	// ask for it are copied.
	RCU_INIT_POINTER(newsk->sk_policy[0], nullptr);
	RCU_INIT_POINTER(newsk->sk_policy[1], nullptr);
	if (bpf_sk_storage_clone(sk, newsk)) {
		sk_free_unlock_clone(newsk);
		return nullptr;
	}
	RCU_INIT_POINTER(newsk->sk_reuseport_cb, nullptr);

	newsk->sk_err = 0;
	newsk->sk_err_soft = 0;
	newsk->sk_priority = 0;
	newsk->sk_incoming_cpu = raw_smp_processor_id();
	if (likely(newsk->sk_net_refcnt))
		sock_inuse_add(sock_net(newsk), 1);
	// One reference for the caller, one for the table the clone goes into.
	refcount_set(&newsk->sk_refcnt, 2);
	newsk->sk_socket = nullptr;
	RCU_INIT_POINTER(newsk->sk_wq, nullptr);
	sk_tx_queue_clear(newsk);
	sk_rx_queue_clear(newsk);
	if (newsk->sk_prot->sockets_allocated)
		percpu_counter_inc(newsk->sk_prot->sockets_allocated);
	// The timestamp flags were copied, so the clone counts as one more user of timestamping;
	// __sk_destruct takes that back through sock_disable_timestamp.
	if (newsk->sk_family != AF_UNSPEC && newsk->sk_family != AF_UNIX &&
	    (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE)))
		net_enable_timestamp();
	return newsk;
}
EXPORT_SYMBOL(sk_clone_lock);

void sk_free_unlock_clone(struct sock *sk)
{
	// The clone never reached its protocol: its destructor must not run.
	sk->sk_destruct = nullptr;
	// The caller must hold the clone's spinlock. With no packets charged yet, sk_free drops the
	// only unit in sk_wmem_alloc and goes straight on to the teardown.
	bh_unlock_sock(sk);
	sk_free(sk);
}
EXPORT_SYMBOL(sk_free_unlock_clone);

/* ---- default data and callbacks ---- */

namespace {

void sock_def_wakeup(struct sock *sk)
{
	// The read section keeps the wait queue from vanishing between the load of sk_wq and the
	// wakeup. The error, read and write callbacks below follow the same pattern.
	rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_all(&wq->wait);
	rcu_read_unlock();
}

void sock_def_error_report(struct sock *sk)
{
	rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_poll(&wq->wait, EPOLLERR);
	sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
	rcu_read_unlock();
}

void sock_def_readable(struct sock *sk)
{
	rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_sync_poll(&wq->wait, EPOLLIN | EPOLLPRI | EPOLLRDNORM | EPOLLRDBAND);
	sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
	rcu_read_unlock();
}

void sock_def_write_space(struct sock *sk)
{
	rcu_read_lock();
	// Only once half the buffer is free: waking writers for every freed packet would
	// have them sleep again at once.
	if ((int)(refcount_read(&sk->sk_wmem_alloc) << 1) <= READ_ONCE(sk->sk_sndbuf)) {
		struct socket_wq *wq = rcu_dereference(sk->sk_wq);
		if (skwq_has_sleeper(wq))
			wake_up_interruptible_sync_poll(&wq->wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
		if (sock_writeable(sk))
			sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
	rcu_read_unlock();
}

void sock_def_destruct(struct sock *sk) {}

} // namespace

// Gives a sock from sk_alloc its defaults, which a protocol may replace afterwards. sk_net must
// already be set. A null sock is allowed: there is then no wait queue, and the owner is uid 0 of
// the network namespace's user namespace.
void sock_init_data(struct socket *sock, struct sock *sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_error_queue);
	sk->sk_send_head = nullptr;
	// The timer has no function yet; one has to be set before it is armed.
	timer_setup(&sk->sk_timer, nullptr, 0);
	sk->sk_allocation = GFP_KERNEL;
	sk->sk_rcvbuf = sysctl_rmem_default;
	sk->sk_sndbuf = sysctl_wmem_default;
	sk->sk_state = TCP_CLOSE;
	sock_set_flag(sk, SOCK_ZAPPED);
	if (sock) {
		sk->sk_type = (unsigned int)sock->type;
		RCU_INIT_POINTER(sk->sk_wq, &sock->wq);
		sock->sk = sk;
		sk->sk_uid = SOCK_INODE(sock)->i_uid;
	} else {
		RCU_INIT_POINTER(sk->sk_wq, nullptr);
		sk->sk_uid = make_kuid(sock_net(sk)->user_ns, 0);
	}
	sk->sk_socket = sock;
	rwlock_init(&sk->sk_callback_lock);
	spin_lock_init(&sk->sk_peer_lock);
	sk->sk_state_change = sock_def_wakeup;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_write_space = sock_def_write_space;
	sk->sk_error_report = sock_def_error_report;
	sk->sk_destruct = sock_def_destruct;
	sk->sk_frag.page = nullptr;
	sk->sk_frag.offset = 0;
	// A negative value means that peeking keeps no offset of its own.
	sk->sk_peek_off = -1;
	sk->sk_peer_pid = nullptr;
	sk->sk_peer_cred = nullptr;
	sk->sk_write_pending = 0;
	sk->sk_rcvlowat = 1;
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_stamp = SK_DEFAULT_STAMP;
	atomic_set(&sk->sk_zckey, 0);
	sk->sk_napi_id = 0;
	sk->sk_ll_usec = sysctl_net_busy_read;
	sk->sk_max_pacing_rate = ~0UL;
	sk->sk_pacing_rate = ~0UL;
	sk->sk_pacing_shift = 10;
	sk->sk_incoming_cpu = -1;
	sk_rx_queue_clear(sk);
	// Lookups that find the sock without a lock see it whole before they can take it.
	smp_wmb();
	refcount_set(&sk->sk_refcnt, 1);
	atomic_set(&sk->sk_drops, 0);
}
EXPORT_SYMBOL(sock_init_data);

// unhash takes the sock out of the lookup tables before sock_orphan cuts it off from its socket.
// The last step drops just one reference: a lookup or a timer that still holds another keeps the
// sock alive for a while.
void sk_common_release(struct sock *sk)
{
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	if (sk->sk_prot->unhash)
		sk->sk_prot->unhash(sk);
	sock_orphan(sk);
	// No IPsec policy can be attached yet: both slots are empty.
	RCU_INIT_POINTER(sk->sk_policy[0], nullptr);
	RCU_INIT_POINTER(sk->sk_policy[1], nullptr);
	sock_put(sk);
}
EXPORT_SYMBOL(sk_common_release);

/* ---- the owner lock and its backlog ---- */

namespace {
// Entered and left with slock held, which is dropped only for the sleep. The task queues itself
// before unlocking, so a release in between is not missed, and tests ownership again after
// relocking, since another task may have been faster. Waiting is exclusive, so a release wakes one
// such waiter and not all of them.
void __lock_sock(struct sock *sk)
{
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_bh(&sk->sk_lock.slock);
		schedule();
		spin_lock_bh(&sk->sk_lock.slock);
		if (!sock_owned_by_user(sk))
			break;
	}
	finish_wait(&sk->sk_lock.wq, &wait);
}
} // namespace

// The lock has two layers: slock covers short sections, while the owned flag marks a task that may
// sleep. On return slock is free again, and a packet that __sk_receive_skb finds for the owned
// sock goes to the backlog until release_sock.
void lock_sock_nested(struct sock *sk, int subclass)
{
	spin_lock_bh(&sk->sk_lock.slock);
	if (sk->sk_lock.owned)
		__lock_sock(sk);
	sk->sk_lock.owned = 1;
	spin_unlock_bh(&sk->sk_lock.slock);
}
EXPORT_SYMBOL(lock_sock_nested);

// The result tells the caller how to unlock. False means slock is still held with bottom halves
// off and owned is clear, so the caller must not sleep; true means full ownership as after
// lock_sock_nested, ended by release_sock.
bool lock_sock_fast(struct sock *sk)
{
	spin_lock_bh(&sk->sk_lock.slock);
	if (!sk->sk_lock.owned)
		return false;
	__lock_sock(sk);
	sk->sk_lock.owned = 1;
	spin_unlock_bh(&sk->sk_lock.slock);
	return true;
}
EXPORT_SYMBOL(lock_sock_fast);

// Entered and left with slock held and the sock owned. Each pass detaches the whole chain and
// works on it unlocked, while new packets start another chain. If A and B are queued and C arrives
// during A, the first pass handles A and B and the second C, so the order is kept.
void __release_sock(struct sock *sk)
{
	struct sk_buff *skb;
	while ((skb = sk->sk_backlog.head) != nullptr) {
		sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
		spin_unlock_bh(&sk->sk_lock.slock);
		do {
			// Read before the handler runs, since the handler may free or requeue the packet.
			struct sk_buff *next = skb->next;
			skb->next = nullptr;
			WARN_ON_ONCE(skb_dst(skb) && (skb->_skb_refdst & SKB_DST_NOREF));
			sk_backlog_rcv_call(sk, skb);
			cond_resched();
			skb = next;
		} while (skb != nullptr);
		spin_lock_bh(&sk->sk_lock.slock);
	}
	// Everything queued before the lock was retaken is processed; the limit starts anew.
	sk->sk_backlog.len = 0;
}

// The backlog is worked off and release_cb runs while owned is still set; otherwise a new packet
// could be handled ahead of older ones. Clearing owned and waking a waiter happen under slock, the
// same lock __lock_sock holds while testing the flag.
void release_sock(struct sock *sk)
{
	spin_lock_bh(&sk->sk_lock.slock);
	if (sk->sk_backlog.tail)
		__release_sock(sk);
	if (sk->sk_prot->release_cb)
		sk->sk_prot->release_cb(sk);
	sk->sk_lock.owned = 0;
	if (waitqueue_active(&sk->sk_lock.wq))
		wake_up(&sk->sk_lock.wq);
	spin_unlock_bh(&sk->sk_lock.slock);
}
EXPORT_SYMBOL(release_sock);

int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	// Only the PF_MEMALLOC bit is saved and restored: a task that already had it keeps it, and
	// changes the handler makes to other flags survive.
	unsigned int old = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	int ret = sk->sk_backlog_rcv(sk, skb);
	current->flags = (current->flags & ~PF_MEMALLOC) | old;
	return ret;
}
EXPORT_SYMBOL(__sk_backlog_rcv);

// Consumes the packet whatever the outcome. A packet that is filtered out or finds no room is
// freed here, and rc stays NET_RX_SUCCESS, so the caller cannot tell a drop from it. refcounted
// says whether the caller holds a sock reference to be dropped.
int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap, bool refcounted)
{
	int rc = NET_RX_SUCCESS;
	if (sk_filter_trim_cap(sk, skb, trim_cap))
		goto discard_and_relse;
	// The packet may sit in a queue without holding the device, so it must no longer point to it.
	skb->dev = nullptr;
	if (sk_rcvqueues_full(sk, sk->sk_rcvbuf)) {
		atomic_inc(&sk->sk_drops);
		goto discard_and_relse;
	}
	if (nested)
		bh_lock_sock_nested(sk);
	else
		bh_lock_sock(sk);
	// A sock without an owner gets the packet at once, under the spinlock. An owned one has it
	// queued for __release_sock, unless the backlog has reached its limit.
	if (!sock_owned_by_user(sk)) {
		rc = sk_backlog_rcv_call(sk, skb);
	} else if (sk_add_backlog(sk, skb, (unsigned int)READ_ONCE(sk->sk_rcvbuf))) {
		bh_unlock_sock(sk);
		atomic_inc(&sk->sk_drops);
		goto discard_and_relse;
	}
	bh_unlock_sock(sk);
out:
	if (refcounted)
		sock_put(sk);
	return rc;
discard_and_relse:
	kfree_skb(skb);
	goto out;
}
EXPORT_SYMBOL(__sk_receive_skb);

// Called with the sock owned, and returns the same way. skb is the queue tail the caller last saw,
// null for an empty queue; a different tail ends the wait with 1. A result of 0 means the time ran
// out or a signal is pending, and *timeo holds the time left.
int sk_wait_data(struct sock *sk, long *timeo, const struct sk_buff *skb)
{
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	add_wait_queue(sk_sleep(sk), &wait);
	sk_set_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	int rc = 0;
	for (;;) {
		if (skb_peek_tail(&sk->sk_receive_queue) != skb) {
			rc = 1;
			break;
		}
		if (!*timeo || signal_pending(current))
			break;
		// Ownership is given up for the sleep, and working off the backlog here may itself deliver
		// the data. woken_wake_function records a wakeup that comes before wait_woken, so it is
		// not lost.
		release_sock(sk);
		*timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, *timeo);
		lock_sock(sk);
	}
	sk_clear_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	remove_wait_queue(sk_sleep(sk), &wait);
	return rc;
}
EXPORT_SYMBOL(sk_wait_data);

void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
	// A pending timer holds one reference on the sock. mod_timer returns 0 when the timer was
	// idle, so moving the expiry of a pending one takes no second reference.
	if (!mod_timer(timer, expires))
		sock_hold(sk);
}
EXPORT_SYMBOL(sk_reset_timer);

void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
	// The reference is given back only if the timer was still pending; a handler that has already
	// started must drop it itself.
	if (del_timer(timer))
		__sock_put(sk);
}
EXPORT_SYMBOL(sk_stop_timer);

void sk_send_sigurg(struct sock *sk)
{
	if (sk->sk_socket && sk->sk_socket->file)
		if (send_sigurg(&sk->sk_socket->file->f_owner))
			sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}
EXPORT_SYMBOL(sk_send_sigurg);

int sk_set_peek_off(struct sock *sk, int val)
{
	sk->sk_peek_off = val;
	return 0;
}
EXPORT_SYMBOL(sk_set_peek_off);

// start_time must use the same clock as now, in units of 1024 ns. With sk_ll_usec at 50 the loop
// ends once 51 units have passed, about 52 microseconds. The unsigned difference stays right when
// the clock value wraps.
bool sk_busy_loop_end(void *p, unsigned long start_time)
{
	struct sock *sk = (struct sock *)p;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		return true;
	unsigned long bp_usec = READ_ONCE(sk->sk_ll_usec);
	if (!bp_usec)
		return true;
	unsigned long now = (unsigned long)(ktime_get_ns() >> 10);
	return now - start_time > bp_usec;
}

// Both the opener of the file and the current task need the capability, so handing a descriptor to
// a more privileged task gains nothing. A sock without a socket or file is refused.
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap)
{
	return sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, user_ns, cap) &&
	       ns_capable(user_ns, cap);
}
EXPORT_SYMBOL(sk_ns_capable);

bool sk_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }
EXPORT_SYMBOL(sk_capable);

bool sk_net_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->user_ns, cap); }
EXPORT_SYMBOL(sk_net_capable);

kuid_t sock_i_uid(struct sock *sk)
{
	// The lock keeps sk_socket from being detached between the test and the use of its inode. A
	// sock without a socket reports the global root uid, and sock_i_ino reports 0.
	read_lock_bh(&sk->sk_callback_lock);
	kuid_t uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
	read_unlock_bh(&sk->sk_callback_lock);
	return uid;
}
EXPORT_SYMBOL(sock_i_uid);

unsigned long sock_i_ino(struct sock *sk)
{
	read_lock_bh(&sk->sk_callback_lock);
	unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
	read_unlock_bh(&sk->sk_callback_lock);
	return ino;
}
EXPORT_SYMBOL(sock_i_ino);

namespace {
atomic_t memalloc_socks_count;
}

// Must be paired with sk_clear_memalloc: the count goes up on each call, even if the flag is
// already set.
void sk_set_memalloc(struct sock *sk)
{
	sock_set_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation |= __GFP_MEMALLOC;
	atomic_inc(&memalloc_socks_count);
}
EXPORT_SYMBOL(sk_set_memalloc);

void sk_clear_memalloc(struct sock *sk)
{
	sock_reset_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation &= ~__GFP_MEMALLOC;
	atomic_dec(&memalloc_socks_count);
	sk_mem_reclaim(sk);
}
EXPORT_SYMBOL(sk_clear_memalloc);

// Delivers one error-queue entry: its bytes as message data and its sock_extended_err as a control
// message. An empty queue gives -EAGAIN. Zero-copy notices carry no data, so for them the result
// is 0 and the id range is in the control message.
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
	int err = -EAGAIN;
	struct sk_buff *skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return err;
	int copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, copied);
	// The entry is already off the queue, so a failed copy discards it.
	if (err)
		goto out_free;
	sock_recv_timestamp(msg, sk, skb);
	{
		struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
		struct sock_extended_err ee = serr->ee;
		put_cmsg(msg, level, type, sizeof(ee), &ee);
	}
	msg->msg_flags |= MSG_ERRQUEUE;
	err = copied;
out_free:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(sock_recv_errqueue);

// The cached route: written under the socket lock, read under RCU by the packet path.
void __sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	sk_tx_queue_clear(sk);
	sk->sk_dst_pending_confirm = 0;
	struct dst_entry *old = rcu_dereference_protected(sk->sk_dst_cache, 1);
	rcu_assign_pointer(sk->sk_dst_cache, dst);
	dst_release(old);
}

void sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	sk_tx_queue_clear(sk);
	sk->sk_dst_pending_confirm = 0;
	// Needs no socket lock: the exchange hands each old route to exactly one caller, so two racing
	// setters cannot release the same one twice. __sk_dst_set relies on the lock for this.
	struct dst_entry *old = xchg(&sk->sk_dst_cache, dst);
	dst_release(old);
}

void __sk_dst_reset(struct sock *sk) { __sk_dst_set(sk, nullptr); }

void sk_dst_reset(struct sock *sk) { sk_dst_set(sk, nullptr); }

// The cached route while it is still valid; an obsolete one is dropped.
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = __sk_dst_get(sk);
	// The obsolete mark alone does not condemn a route; its own check decides with the cookie, and
	// null from it means the route is stale.
	if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
		sk_tx_queue_clear(sk);
		sk->sk_dst_pending_confirm = 0;
		RCU_INIT_POINTER(sk->sk_dst_cache, nullptr);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

// Caches the route and takes the device's offloads the socket may use.
void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	sk_dst_set(sk, dst);
	// sk_route_nocaps is masked out after the other two are joined, so it also overrides the
	// forced bits.
	sk->sk_route_caps = (dst->dev->features | sk->sk_route_forced_caps) & ~sk->sk_route_nocaps;
	// If a segmentation bit survives, scatter-gather and checksum offload are added even where the
	// device does not list them. Without one, the old size and segment limits stay in place.
	if (sk->sk_route_caps & NETIF_F_GSO_MASK) {
		sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
		sk->sk_gso_max_size = dst->dev->gso_max_size;
		sk->sk_gso_max_segs = dst->dev->gso_max_segs;
	}
}

/* Cookies count from 1 in each namespace; a sock keeps the first one it is given, even when
 * two askers race. */
u64 sock_gen_cookie(struct sock *sk)
{
	atomic64_t *gen = &sock_net(sk)->core.cookie_gen;
	u64 res = (u64)atomic64_read(&sk->sk_cookie);
	if (res)
		return res;
	u64 cookie = (u64)atomic64_inc_return(gen);
	s64 expected = 0;
	// The loser of a race finds the winner's value in expected. If two askers draw 5 and 6 and 5
	// is stored first, both return 5, and 6 is never used.
	if (!atomic64_try_cmpxchg(&sk->sk_cookie, &expected, (s64)cookie))
		return (u64)expected;
	return cookie;
}
EXPORT_SYMBOL(sock_gen_cookie);

// mem needs room for SK_MEMINFO_VARS values. The fields are read one by one without a lock here,
// so they may not add up to one consistent moment.
void sk_get_meminfo(const struct sock *sk, u32 *mem)
{
	memset(mem, 0, sizeof(*mem) * SK_MEMINFO_VARS);
	mem[SK_MEMINFO_RMEM_ALLOC] = (u32)sk_rmem_alloc_get(sk);
	mem[SK_MEMINFO_RCVBUF] = (u32)READ_ONCE(sk->sk_rcvbuf);
	mem[SK_MEMINFO_WMEM_ALLOC] = (u32)sk_wmem_alloc_get(sk);
	mem[SK_MEMINFO_SNDBUF] = (u32)READ_ONCE(sk->sk_sndbuf);
	mem[SK_MEMINFO_FWD_ALLOC] = (u32)sk->sk_forward_alloc;
	mem[SK_MEMINFO_WMEM_QUEUED] = (u32)READ_ONCE(sk->sk_wmem_queued);
	mem[SK_MEMINFO_OPTMEM] = (u32)atomic_read(&sk->sk_omem_alloc);
	mem[SK_MEMINFO_BACKLOG] = (u32)READ_ONCE(sk->sk_backlog.len);
	mem[SK_MEMINFO_DROPS] = (u32)atomic_read(&sk->sk_drops);
}
