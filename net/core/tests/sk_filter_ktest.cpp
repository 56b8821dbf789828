// Socket filters running as compiled code on the machine: a classic program's verdict on
// a test-family socket, trimming to the program's length but never below the cap, a whole
// packet for an all-ones result, a drop for 0, and packet loads from the head and from a
// page fragment.
#include <ombri/filter.h>
#include <ombri/ktest.h>
#include <ombri/mm.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include "test_family.h"

namespace {

// Publishes a program built from kernel memory as sk's filter, as an attach would.
struct sk_filter *install(struct ktest *t, struct sock *sk, struct sock_filter *insns, u16 len)
{
	struct sock_fprog_kern fprog = {len, insns};
	struct bpf_prog *prog = nullptr;
	KTEST_EXPECT_EQ(t, bpf_prog_create(&prog, &fprog), 0);
	if (!prog)
		return nullptr;
	auto *f = (struct sk_filter *)kzalloc(sizeof(struct sk_filter), GFP_KERNEL);
	refcount_set(&f->refcnt, 1);
	f->prog = prog;
	rcu_assign_pointer(sk->sk_filter, f);
	return f;
}

void remove(struct sock *sk, struct sk_filter *f)
{
	RCU_INIT_POINTER(sk->sk_filter, nullptr);
	synchronize_rcu();
	bpf_prog_destroy(f->prog);
	kfree(f);
}

struct sk_buff *packet(unsigned head, unsigned paged)
{
	struct sk_buff *skb = alloc_skb(head, GFP_KERNEL);
	u8 *p = (u8 *)skb_put(skb, head);
	for (unsigned i = 0; i < head; i++)
		p[i] = (u8)i;
	if (paged) {
		struct page *page = alloc_page(GFP_KERNEL);
		u8 *q = (u8 *)page_address(page);
		for (unsigned i = 0; i < paged; i++)
			q[i] = (u8)(head + i);
		skb_add_rx_frag(skb, 0, page, 0, (int)paged, PAGE_SIZE);
	}
	return skb;
}

void verdicts_trim_to_the_cap(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, test_family::up(), 0);
	struct socket *s;
	KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, test_family::FAMILY, SOCK_DGRAM, 0, &s), 0);
	const struct {
		u32 k;
		unsigned cap, want_len;
		int want;
	} rows[] = {
		{0, 1, 100, -EPERM}, {8, 1, 8, 0}, {8, 20, 20, 0}, {100, 1, 100, 0}, {0xffffffffu, 1, 100, 0},
	};
	for (const auto &r : rows) {
		struct sock_filter ret = {BPF_RET | BPF_K, 0, 0, r.k};
		struct sk_filter *f = install(t, s->sk, &ret, 1);
		if (!f)
			continue;
		struct sk_buff *skb = packet(100, 0);
		KTEST_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, skb, r.cap), r.want);
		KTEST_EXPECT_EQ(t, skb->len, r.want_len);
		kfree_skb(skb);
		remove(s->sk, f);
	}
	// Paged data: trimmed through the packet trim, the bytes kept intact.
	struct sock_filter ret30 = {BPF_RET | BPF_K, 0, 0, 30};
	struct sk_filter *f = install(t, s->sk, &ret30, 1);
	struct sk_buff *skb = packet(20, 50);
	KTEST_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, skb, 1), 0);
	KTEST_EXPECT_EQ(t, skb->len, 30u);
	u8 b[30];
	KTEST_EXPECT_EQ(t, skb_copy_bits(skb, 0, b, 30), 0);
	KTEST_EXPECT_EQ(t, b[19] + b[29], 19 + 29);
	kfree_skb(skb);
	remove(s->sk, f);
	sock_release(s);
	test_family::down();
}

void packet_loads_run_compiled(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, test_family::up(), 0);
	struct socket *s;
	KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, test_family::FAMILY, SOCK_DGRAM, 0, &s), 0);
	// Keep the packet if the word at 18 (across the head's end at 20) is 0x12131415 and the
	// byte at 60 (in the fragment) is 60; the length then comes from byte 3.
	struct sock_filter prog[] = {
		{BPF_LD | BPF_W | BPF_ABS, 0, 0, 18},
		{BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 0x12131415},
		{BPF_LD | BPF_B | BPF_ABS, 0, 0, 60},
		{BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 60},
		{BPF_LDX | BPF_B | BPF_MSH, 0, 0, 3}, // X = 4 * (3 & 0xf) = 12
		{BPF_MISC | BPF_TXA, 0, 0, 0},
		{BPF_RET | BPF_A, 0, 0, 0},
		{BPF_RET | BPF_K, 0, 0, 0},
	};
	struct sk_filter *f = install(t, s->sk, prog, 8);
	if (f) {
		struct sk_buff *skb = packet(20, 80);
		KTEST_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, skb, 1), 0);
		KTEST_EXPECT_EQ(t, skb->len, 12u);
		kfree_skb(skb);
		// Too short for the byte at 60: the load ends the program with 0, a drop.
		skb = packet(20, 30);
		KTEST_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, skb, 1), -EPERM);
		kfree_skb(skb);
		remove(s->sk, f);
	}
	sock_release(s);
	test_family::down();
}

const struct ktest_case sk_filter_cases[] = {
	KTEST_CASE(verdicts_trim_to_the_cap),
	KTEST_CASE(packet_loads_run_compiled),
	{},
};

} // namespace

KTEST_SUITE(sk_filter, sk_filter_cases);
