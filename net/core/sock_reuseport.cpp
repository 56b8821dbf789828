// SO_REUSEPORT groups. Writers hold reuseport_lock with bottom halves off; the receive path
// reads a group under RCU only, so members are appended behind a write barrier and a grown
// or emptied group is freed a grace period later.
#include <ombri/bpf.h>
#include <ombri/export.h>
#include <ombri/filter.h>
#include <ombri/idr.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>

DEFINE_SPINLOCK(reuseport_lock);

namespace {

DEFINE_IDA(reuseport_ida);
constexpr unsigned kInitSocks = 128;
constexpr unsigned kMaxSocks = 65535; // what the 16-bit capacity can say

struct sock_reuseport *group_of(const struct sock *sk)
{
	return (struct sock_reuseport *)rcu_dereference_protected(sk->sk_reuseport_cb, 1);
}

struct sock_reuseport *__reuseport_alloc(unsigned int max_socks)
{
	size_t size = sizeof(struct sock_reuseport) + sizeof(struct sock *) * max_socks;
	auto *reuse = (struct sock_reuseport *)kzalloc(size, GFP_ATOMIC);
	if (!reuse)
		return nullptr;
	reuse->max_socks = (u16)max_socks;
	return reuse;
}

void reuseport_free_rcu(struct rcu_head *head)
{
	struct sock_reuseport *reuse = container_of(head, struct sock_reuseport, rcu);
	sk_reuseport_prog_free(reuse->prog);
	if (reuse->reuseport_id)
		ida_free(&reuseport_ida, reuse->reuseport_id);
	kfree(reuse);
}

void reuseport_free_memory_rcu(struct rcu_head *head) { kfree(container_of(head, struct sock_reuseport, rcu)); }

struct sock_reuseport *reuseport_grow(struct sock_reuseport *reuse)
{
	unsigned int more = 2U * reuse->max_socks;
	if (more > kMaxSocks)
		return nullptr;
	struct sock_reuseport *more_reuse = __reuseport_alloc(more);
	if (!more_reuse)
		return nullptr;
	more_reuse->num_socks = reuse->num_socks;
	more_reuse->prog = reuse->prog;
	more_reuse->reuseport_id = reuse->reuseport_id;
	more_reuse->bind_inany = reuse->bind_inany;
	more_reuse->has_conns = reuse->has_conns;
	more_reuse->synq_overflow_ts = READ_ONCE(reuse->synq_overflow_ts);
	memcpy(more_reuse->socks, reuse->socks, reuse->num_socks * sizeof(struct sock *));
	for (unsigned int i = 0; i < reuse->num_socks; ++i)
		rcu_assign_pointer(reuse->socks[i]->sk_reuseport_cb, (void *)more_reuse);
	// The program and the id now belong to the larger group.
	call_rcu(&reuse->rcu, reuseport_free_memory_rcu);
	return more_reuse;
}

} // namespace

int reuseport_alloc(struct sock *sk, bool bind_inany)
{
	spin_lock_bh(&reuseport_lock);
	// A socket option and the bind path may race to make the group: the first one wins.
	struct sock_reuseport *reuse = group_of(sk);
	if (reuse) {
		if (bind_inany)
			reuse->bind_inany = 1;
		spin_unlock_bh(&reuseport_lock);
		return 0;
	}
	reuse = __reuseport_alloc(kInitSocks);
	if (!reuse) {
		spin_unlock_bh(&reuseport_lock);
		return -ENOMEM;
	}
	reuse->socks[0] = sk;
	reuse->num_socks = 1;
	reuse->bind_inany = bind_inany;
	rcu_assign_pointer(sk->sk_reuseport_cb, (void *)reuse);
	spin_unlock_bh(&reuseport_lock);
	return 0;
}
EXPORT_SYMBOL(reuseport_alloc);

int reuseport_get_id(struct sock_reuseport *reuse)
{
	if (reuse->reuseport_id)
		return (int)reuse->reuseport_id;
	int id = ida_alloc_min(&reuseport_ida, 1, GFP_ATOMIC);
	if (id < 0)
		return id;
	reuse->reuseport_id = (unsigned int)id;
	return id;
}

int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_inany)
{
	if (!group_of(sk2)) {
		int err = reuseport_alloc(sk2, bind_inany);
		if (err)
			return err;
	}
	spin_lock_bh(&reuseport_lock);
	struct sock_reuseport *reuse = group_of(sk2);
	struct sock_reuseport *old_reuse = group_of(sk);
	if (old_reuse && old_reuse->num_socks != 1) {
		spin_unlock_bh(&reuseport_lock);
		return -EBUSY;
	}
	if (reuse->num_socks == reuse->max_socks) {
		reuse = reuseport_grow(reuse);
		if (!reuse) {
			spin_unlock_bh(&reuseport_lock);
			return -ENOMEM;
		}
	}
	reuse->socks[reuse->num_socks] = sk;
	// A reader that sees the new count sees the new slot too.
	smp_wmb();
	reuse->num_socks++;
	rcu_assign_pointer(sk->sk_reuseport_cb, (void *)reuse);
	spin_unlock_bh(&reuseport_lock);
	if (old_reuse)
		call_rcu(&old_reuse->rcu, reuseport_free_rcu);
	return 0;
}
EXPORT_SYMBOL(reuseport_add_sock);

void reuseport_detach_sock(struct sock *sk)
{
	spin_lock_bh(&reuseport_lock);
	struct sock_reuseport *reuse = group_of(sk);
	if (!reuse) {
		spin_unlock_bh(&reuseport_lock);
		return;
	}
	// A group with an id may be in a socket-array map, which has to forget this member; no
	// such map exists yet, so no group ever gets an id from there.
	rcu_assign_pointer(sk->sk_reuseport_cb, (void *)nullptr);
	for (unsigned int i = 0; i < reuse->num_socks; i++) {
		if (reuse->socks[i] == sk) {
			reuse->socks[i] = reuse->socks[reuse->num_socks - 1];
			reuse->num_socks--;
			if (reuse->num_socks == 0)
				call_rcu(&reuse->rcu, reuseport_free_rcu);
			break;
		}
	}
	spin_unlock_bh(&reuseport_lock);
}
EXPORT_SYMBOL(reuseport_detach_sock);

namespace {

// A socket-filter program's answer on the packet past its transport header: the member's
// index, or num_socks or more when it gives none.
struct sock *run_bpf_filter(struct sock_reuseport *reuse, u16 socks, struct bpf_prog *prog, struct sk_buff *skb,
			    int hdr_len)
{
	struct sk_buff *nskb = nullptr;
	if (skb_shared(skb)) {
		nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			return nullptr;
		skb = nskb;
	}
	// The program sees the payload, as a socket filter would.
	if (!pskb_pull(skb, (unsigned int)hdr_len)) {
		kfree_skb(nskb);
		return nullptr;
	}
	preempt_disable();
	u32 index = BPF_PROG_RUN(prog, skb);
	preempt_enable();
	__skb_push(skb, (unsigned int)hdr_len);
	consume_skb(nskb);
	if (index >= socks)
		return nullptr;
	return reuse->socks[index];
}

} // namespace

struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len)
{
	struct sock *sk2 = nullptr;
	rcu_read_lock();
	auto *reuse = (struct sock_reuseport *)rcu_dereference(sk->sk_reuseport_cb);
	if (!reuse)
		goto out;
	{
		struct bpf_prog *prog = rcu_dereference(reuse->prog);
		u16 socks = READ_ONCE(reuse->num_socks);
		if (!socks)
			goto out;
		// Pairs with the barrier of the add: the slots below the count are written.
		smp_rmb();
		if (prog && skb) {
			if (prog->type == BPF_PROG_TYPE_SK_REUSEPORT)
				sk2 = bpf_run_sk_reuseport(reuse, sk, prog, skb, hash);
			else
				sk2 = run_bpf_filter(reuse, socks, prog, skb, hdr_len);
		}
		if (!sk2) {
			unsigned int i = (unsigned int)(((u64)hash * socks) >> 32), j = i;
			// Connected members are skipped: they have their own flows.
			while (reuse->socks[i]->sk_state == TCP_ESTABLISHED) {
				i++;
				if (i >= socks)
					i = 0;
				if (i == j)
					goto out;
			}
			sk2 = reuse->socks[i];
		}
	}
out:
	rcu_read_unlock();
	return sk2;
}
EXPORT_SYMBOL(reuseport_select_sock);

bool reuseport_has_conns(struct sock *sk, bool set)
{
	bool ret = false;
	rcu_read_lock();
	auto *reuse = (struct sock_reuseport *)rcu_dereference(sk->sk_reuseport_cb);
	if (reuse) {
		if (set)
			reuse->has_conns = 1;
		ret = reuse->has_conns;
	}
	rcu_read_unlock();
	return ret;
}

int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog)
{
	if (hlist_unhashed(&sk->sk_node) && sk->sk_reuseport) {
		int err = reuseport_alloc(sk, false);
		if (err)
			return err;
	} else if (!READ_ONCE(sk->sk_reuseport_cb)) {
		return -EINVAL;
	}
	spin_lock_bh(&reuseport_lock);
	struct sock_reuseport *reuse = group_of(sk);
	struct bpf_prog *old_prog = reuse->prog;
	rcu_assign_pointer(reuse->prog, prog);
	spin_unlock_bh(&reuseport_lock);
	if (old_prog) {
		// Receivers may still run it.
		synchronize_rcu();
		sk_reuseport_prog_free(old_prog);
	}
	return 0;
}
EXPORT_SYMBOL(reuseport_attach_prog);

int reuseport_detach_prog(struct sock *sk)
{
	if (!READ_ONCE(sk->sk_reuseport_cb))
		return sk->sk_reuseport ? -ENOENT : -EINVAL;
	spin_lock_bh(&reuseport_lock);
	struct sock_reuseport *reuse = group_of(sk);
	struct bpf_prog *old_prog = reuse->prog;
	rcu_assign_pointer(reuse->prog, (struct bpf_prog *)nullptr);
	spin_unlock_bh(&reuseport_lock);
	if (!old_prog)
		return -ENOENT;
	synchronize_rcu();
	sk_reuseport_prog_free(old_prog);
	return 0;
}
EXPORT_SYMBOL(reuseport_detach_prog);
