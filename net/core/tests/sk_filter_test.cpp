// Socket filters on the test family's sockets: attaching and replacing, the
// option-memory charge at its exact limit, the lock, reading back, a faulting copy, and
// the filter a cloned socket shares.
#include <gtest/gtest.h>

#include "sock_fixture.h"

#include <asm/uaccess.h>
#include <ombri/filter.h>
#include <ombri/net_core.h>

namespace {

using sock_test::packet;
using sock_test::run_in_task;
using sock_test::sock_pair;

constexpr unsigned long kUser = 0x50000;

// Attaches `insns` to sk as user space would hand them in; the instructions sit at kUser.
int attach(struct sock *sk, std::vector<struct sock_filter> insns)
{
	host_user_window(kUser, insns.data(), insns.size() * sizeof(insns[0]));
	struct sock_fprog fprog = {(unsigned short)insns.size(), (struct sock_filter *)kUser};
	lock_sock(sk);
	int err = sk_attach_filter(sockopt_kernel(&fprog), sk);
	release_sock(sk);
	host_user_window(0, nullptr, 0);
	return err;
}

std::vector<struct sock_filter> ret(u32 k) { return {{BPF_RET | BPF_K, 0, 0, k}}; }

TEST(SkFilter, AttachReplaceAndDetach)
{
	// The verdicts themselves run compiled code: the in-kernel suite sk_filter holds them.
	run_in_task([] {
		bpf_jit_limit_init();
		sock_pair p;
		struct sock *sk = p.ska();
		ASSERT_EQ(attach(sk, ret(8)), 0);
		struct sk_filter *first = sk->sk_filter;
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(refcount_read(&first->refcnt), 1u);
		EXPECT_EQ(first->prog->type, 0u);
		EXPECT_TRUE(first->prog->jited);
		ASSERT_EQ(attach(sk, ret(9)), 0);
		EXPECT_NE(sk->sk_filter, first);
		lock_sock(sk);
		EXPECT_EQ(sk_detach_filter(sk), 0);
		EXPECT_EQ(sk->sk_filter, nullptr);
		EXPECT_EQ(sk_detach_filter(sk), -ENOENT);
		release_sock(sk);
		EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
	});
}

TEST(SkFilter, ChargeStopsStrictlyBelowTheOptionMemoryLimit)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		ASSERT_EQ(attach(sk, ret(1)), 0);
		// A one-instruction program translates into two: that is its charge.
		int charge = atomic_read(&sk->sk_omem_alloc);
		EXPECT_EQ(charge, (int)bpf_prog_size(5));
		lock_sock(sk);
		ASSERT_EQ(sk_detach_filter(sk), 0);
		release_sock(sk);
		int saved = sysctl_optmem_max;
		atomic_set(&sk->sk_omem_alloc, saved - charge); // the attach would land exactly on the limit
		EXPECT_EQ(attach(sk, ret(1)), -ENOMEM);
		atomic_set(&sk->sk_omem_alloc, saved - charge - 1);
		EXPECT_EQ(attach(sk, ret(1)), 0);
		lock_sock(sk);
		ASSERT_EQ(sk_detach_filter(sk), 0);
		release_sock(sk);
		EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), saved - charge - 1);
		atomic_set(&sk->sk_omem_alloc, 0);
		// A replaced filter gives its charge back.
		ASSERT_EQ(attach(sk, ret(1)), 0);
		ASSERT_EQ(attach(sk, ret(2)), 0);
		EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), charge);
		lock_sock(sk);
		ASSERT_EQ(sk_detach_filter(sk), 0);
		release_sock(sk);
	});
}

TEST(SkFilter, LockReadBackAndBadCopies)
{
	run_in_task([] {
		sock_pair p;
		struct sock *sk = p.ska();
		struct sock_filter back[4] = {};
		EXPECT_EQ(sk_get_filter(sk, sockopt_kernel(back), 4), 0); // no filter
		std::vector<struct sock_filter> prog = {{BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
							{BPF_JMP | BPF_JGT | BPF_K, 0, 1, 10},
							{BPF_RET | BPF_K, 0, 0, 0},
							{BPF_RET | BPF_A, 0, 0, 0}};
		ASSERT_EQ(attach(sk, prog), 0);
		EXPECT_EQ(sk_get_filter(sk, sockopt_kernel(back), 0), 4);
		EXPECT_EQ(sk_get_filter(sk, sockopt_kernel(back), 3), -EINVAL);
		EXPECT_EQ(sk_get_filter(sk, sockopt_kernel(back), 4), 4);
		EXPECT_EQ(memcmp(back, prog.data(), sizeof(back)), 0);

		// A program without classic text (one from the bpf system call) is not given back.
		struct sk_filter *f = sk->sk_filter;
		struct sock_fprog_kern *orig = f->prog->orig_prog;
		f->prog->orig_prog = nullptr;
		EXPECT_EQ(sk_get_filter(sk, sockopt_kernel(back), 4), -EACCES);
		f->prog->orig_prog = orig;

		// Faulting instructions: -EINVAL, the old filter stays.
		host_user_window(kUser, prog.data(), 32);
		host_user_fault_from(kUser + 16);
		struct sock_fprog fprog = {4, (struct sock_filter *)kUser};
		lock_sock(sk);
		EXPECT_EQ(sk_attach_filter(sockopt_kernel(&fprog), sk), -EINVAL);
		fprog.len = 0;
		EXPECT_EQ(sk_attach_filter(sockopt_kernel(&fprog), sk), -EINVAL);
		release_sock(sk);
		host_user_window(0, nullptr, 0);
		EXPECT_EQ(sk->sk_filter, f);
		// A program the checker refuses.
		EXPECT_EQ(attach(sk, {{BPF_LD | BPF_IMM, 0, 0, 0}}), -EINVAL);
		EXPECT_EQ(sk->sk_filter, f);

		sock_set_flag(sk, SOCK_FILTER_LOCKED);
		EXPECT_EQ(attach(sk, ret(1)), -EPERM);
		lock_sock(sk);
		EXPECT_EQ(sk_detach_filter(sk), -EPERM);
		release_sock(sk);
		EXPECT_EQ(sk_get_filter(sk, sockopt_kernel(back), 0), 4);
		sock_reset_flag(sk, SOCK_FILTER_LOCKED);
		lock_sock(sk);
		EXPECT_EQ(sk_detach_filter(sk), 0);
		release_sock(sk);
	});
}

TEST(SkFilter, SharedAttachmentIsChargedToEachSocket)
{
	run_in_task([] {
		sock_pair p;
		ASSERT_EQ(attach(p.ska(), ret(3)), 0);
		struct sk_filter *f = p.ska()->sk_filter;
		int charge = atomic_read(&p.ska()->sk_omem_alloc);
		EXPECT_TRUE(sk_filter_charge(p.skb(), f));
		EXPECT_EQ(atomic_read(&p.skb()->sk_omem_alloc), charge);
		EXPECT_EQ(refcount_read(&f->refcnt), 2u);
		// Past the other socket's limit: refused, the reference given back.
		atomic_set(&p.skb()->sk_omem_alloc, sysctl_optmem_max);
		EXPECT_FALSE(sk_filter_charge(p.skb(), f));
		EXPECT_EQ(refcount_read(&f->refcnt), 2u);
		atomic_set(&p.skb()->sk_omem_alloc, charge);
		sk_filter_uncharge(p.skb(), f);
		EXPECT_EQ(atomic_read(&p.skb()->sk_omem_alloc), 0);
		EXPECT_EQ(refcount_read(&f->refcnt), 1u);
		lock_sock(p.ska());
		EXPECT_EQ(sk_detach_filter(p.ska()), 0);
		release_sock(p.ska());
	});
}

} // namespace
