// Socket filters running as compiled code on the machine: a classic program's verdict on
// a test-family socket, trimming to the program's length but never below the cap, a whole
// packet for an all-ones result, a drop for 0, and packet loads from the head and from a
// page fragment, and the device loads.
#include <ombri/filter.h>
#include <ombri/ktest.h>
#include <ombri/mm.h>
#include <ombri/netdevice.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>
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

// The device loads as compiled code: "ret ifindex + type" over a packet with a device keeps
// that many bytes; without a device the program ends with A as it was, here 0, a drop.
void device_loads_run_compiled(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, test_family::up(), 0);
	struct socket *s;
	KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, test_family::FAMILY, SOCK_DGRAM, 0, &s), 0);
	struct sock_filter prog[] = {
		{BPF_LD | BPF_H | BPF_ABS, 0, 0, (u32)SKF_AD_OFF + SKF_AD_HATYPE},
		{BPF_MISC | BPF_TAX, 0, 0, 0},
		{BPF_LD | BPF_W | BPF_ABS, 0, 0, (u32)SKF_AD_OFF + SKF_AD_IFINDEX},
		{BPF_ALU | BPF_ADD | BPF_X, 0, 0, 0},
		{BPF_RET | BPF_A, 0, 0, 0},
	};
	struct sk_filter *f = install(t, s->sk, prog, ARRAY_SIZE(prog));
	auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
	if (f && dev) {
		dev->ifindex = 30;
		dev->type = 7;
		struct sk_buff *skb = packet(100, 0);
		skb->dev = dev;
		KTEST_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, skb, 1), 0);
		KTEST_EXPECT_EQ(t, skb->len, 37u);
		skb->dev = nullptr;
		kfree_skb(skb);
		skb = packet(100, 0);
		KTEST_EXPECT_EQ(t, sk_filter_trim_cap(s->sk, skb, 1), -EPERM);
		kfree_skb(skb);
	}
	kfree(dev);
	if (f)
		remove(s->sk, f);
	sock_release(s);
	test_family::down();
}

// A group's socket-filter program picks a member by index; an index past the members falls
// back to the hash.
void group_program_picks_or_falls_back(struct ktest *t)
{
	struct sock *s[3];
	for (auto &sk : s) {
		sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
		sk->sk_state = TCP_CLOSE;
	}
	s[0]->sk_reuseport = 1;
	struct sock_filter five = {BPF_RET | BPF_K, 0, 0, 5}, one = {BPF_RET | BPF_K, 0, 0, 1};
	struct sock_fprog_kern f5 = {1, &five}, f1 = {1, &one};
	struct bpf_prog *p5 = nullptr, *p1 = nullptr;
	KTEST_EXPECT_EQ(t, bpf_prog_create(&p5, &f5), 0);
	KTEST_EXPECT_EQ(t, bpf_prog_create(&p1, &f1), 0);
	KTEST_EXPECT_EQ(t, reuseport_attach_prog(s[0], p5), 0);
	KTEST_EXPECT_EQ(t, reuseport_add_sock(s[1], s[0], false), 0);
	KTEST_EXPECT_EQ(t, reuseport_add_sock(s[2], s[0], false), 0);
	struct sk_buff *skb = packet(40, 0);
	// (0xaaaaaaab * 3) >> 32 = 2.
	KTEST_EXPECT(t, reuseport_select_sock(s[0], 0xaaaaaaabu, skb, 8) == s[2]);
	KTEST_EXPECT_EQ(t, skb->len, 40u);
	KTEST_EXPECT_EQ(t, reuseport_attach_prog(s[0], p1), 0); // the old program is released
	KTEST_EXPECT(t, reuseport_select_sock(s[0], 0xaaaaaaabu, skb, 8) == s[1]);
	// A shared packet is cloned for the program and left as it was.
	struct sk_buff *held = skb_get(skb);
	KTEST_EXPECT(t, reuseport_select_sock(s[0], 0, skb, 8) == s[1]);
	kfree_skb(held);
	// Shorter than the transport header: the hash chooses.
	KTEST_EXPECT(t, reuseport_select_sock(s[0], 0, skb, 41) == s[0]);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, reuseport_detach_prog(s[0]), 0);
	KTEST_EXPECT_EQ(t, reuseport_detach_prog(s[0]), -ENOENT);
	for (auto *sk : s)
		reuseport_detach_sock(sk);
	rcu_barrier();
	for (auto *sk : s)
		kfree(sk);
}

const struct ktest_case sk_filter_cases[] = {
	KTEST_CASE(group_program_picks_or_falls_back),
	KTEST_CASE(verdicts_trim_to_the_cap),
	KTEST_CASE(packet_loads_run_compiled),
	KTEST_CASE(device_loads_run_compiled),
	{},
};

} // namespace

KTEST_SUITE(sk_filter, sk_filter_cases);
