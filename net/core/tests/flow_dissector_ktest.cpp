// The flow dissector in the running kernel: start-up has built the dissectors, and a flow
// and its reply hashed first on all four CPUs at once (so the hash key is drawn under a
// race) hash alike everywhere, from interrupt context as from a task.
#include <ombri/flow_dissector.h>
#include <ombri/ktest.h>
#include <ombri/skbuff.h>
#include <ombri/smp.h>
#include <ombri/string.h>

namespace {

constexpr unsigned int kCpus = 4;

struct cpu_result {
	u32 ab, ba, poff;
	bool ran;
};
cpu_result results[kCpus];
struct sk_buff *flow_ab, *flow_ba;

// Ethernet, IPv4 and TCP (no options) from a:sport to b:dport, data at the network header.
struct sk_buff *tcp_packet(const u8 *a, const u8 *b, u16 sport, u16 dport)
{
	struct sk_buff *skb = alloc_skb(64 + 54, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8 *h = (u8 *)skb_put_zero(skb, 54);
	h[12] = 0x08;
	u8 *ip = h + 14;
	ip[0] = 0x45, ip[8] = 64, ip[9] = 6;
	memcpy(ip + 12, a, 4);
	memcpy(ip + 16, b, 4);
	u8 *tcp = ip + 20;
	tcp[0] = (u8)(sport >> 8), tcp[1] = (u8)sport, tcp[2] = (u8)(dport >> 8), tcp[3] = (u8)dport;
	tcp[12] = 5 << 4;
	skb_reset_mac_header(skb);
	skb->protocol = cpu_to_be16(0x0800);
	__skb_pull(skb, 14);
	skb_reset_network_header(skb);
	return skb;
}

void hash_here(void *)
{
	cpu_result *r = &results[smp_processor_id()];
	r->ab = __skb_get_hash_symmetric(flow_ab);
	r->ba = __skb_get_hash_symmetric(flow_ba);
	r->poff = skb_get_poff(flow_ab);
	r->ran = true;
}

void dissectors_are_built_at_start_up(struct ktest *t)
{
	// Control, basic, both address pairs, ports, TIPC, VLAN, flow label and GRE key.
	KTEST_EXPECT_EQ(t, flow_keys_dissector.used_keys, 0x1d1fu);
	KTEST_EXPECT_EQ(t, flow_keys_basic_dissector.used_keys, 0x3u);
	KTEST_EXPECT_EQ(t, flow_keys_dissector.offset[FLOW_DISSECTOR_KEY_PORTS],
			(unsigned short)offsetof(struct flow_keys, ports));
}

void every_cpu_hashes_a_flow_and_its_reply_alike(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, num_online_cpus(), kCpus);
	const u8 a[4] = { 192, 0, 2, 1 }, b[4] = { 198, 51, 100, 2 };
	flow_ab = tcp_packet(a, b, 1000, 80);
	flow_ba = tcp_packet(b, a, 80, 1000);
	KTEST_EXPECT(t, flow_ab && flow_ba);
	if (!flow_ab || !flow_ba)
		return;
	memset(results, 0, sizeof(results));
	// The other CPUs in their interrupt handlers, this one meanwhile from its task.
	smp_call_function(hash_here, nullptr, 0);
	preempt_disable();
	hash_here(nullptr);
	preempt_enable();
	smp_call_function(hash_here, nullptr, 1); // waits for every CPU, the first round included
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		KTEST_EXPECT(t, results[cpu].ran);
		KTEST_EXPECT(t, results[cpu].ab != 0);
		KTEST_EXPECT_EQ(t, results[cpu].ab, results[cpu].ba);
		KTEST_EXPECT_EQ(t, results[cpu].ab, results[0].ab);
		KTEST_EXPECT_EQ(t, results[cpu].poff, 40u);
	}
	// The stored hash agrees with itself and says it covers the ports.
	u32 h = skb_get_hash(flow_ab);
	KTEST_EXPECT(t, h != 0 && flow_ab->l4_hash && flow_ab->sw_hash);
	KTEST_EXPECT_EQ(t, skb_get_hash(flow_ba), h);
	kfree_skb(flow_ab);
	kfree_skb(flow_ba);
}

const struct ktest_case flow_dissector_cases[] = {
	KTEST_CASE(dissectors_are_built_at_start_up),
	KTEST_CASE(every_cpu_hashes_a_flow_and_its_reply_alike),
	{},
};

} // namespace

KTEST_SUITE(flow_dissector, flow_dissector_cases);
