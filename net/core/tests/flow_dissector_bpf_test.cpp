// The flow dissector's program hook on the host: one program per namespace through the bpf
// call's attach, detach and query, packets of that namespace dissected by the program (its
// keys in the caller's dissector), packets of other namespaces by the built-in parser, and a
// dying namespace's program released with it.
#include <gtest/gtest.h>

#include "net_bpf_fixture.h"
#include "net_fixture.h"

#include <ombri/byteorder.h>
#include <ombri/flow_dissector.h>
#include <ombri/netdevice.h>
#include <ombri/nsproxy.h>
#include <ombri/skbuff.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/if_ether.h>

namespace {

using net_test::flush_cleanup;
using net_test::install_fd;
using net_test::new_net;

// Byte offset of a key within the program's key block, cast to s16 because an instruction's offset
// field is 16 bits and signed.
#define KEY(f) ((s16) __builtin_offsetof(struct bpf_flow_keys, f))

// Claims every packet as IPv4 protocol 99 from 1.2.3.4 port 1111 and understands it.
const insns kClaimer = {
	BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, (s16) __builtin_offsetof(struct __sk_buff, flow_keys)),
	BPF_MOV64_IMM(BPF_REG_3, 99),
	BPF_STX_MEM(BPF_B, BPF_REG_2, BPF_REG_3, KEY(ip_proto)),
	BPF_MOV64_IMM(BPF_REG_3, (s32)cpu_to_be16(ETH_P_IP)),
	BPF_STX_MEM(BPF_H, BPF_REG_2, BPF_REG_3, KEY(addr_proto)),
	BPF_MOV64_IMM(BPF_REG_3, (s32)cpu_to_be32(0x01020304)),
	BPF_STX_MEM(BPF_W, BPF_REG_2, BPF_REG_3, KEY(ipv4_src)),
	BPF_MOV64_IMM(BPF_REG_3, (s32)cpu_to_be16(1111)),
	BPF_STX_MEM(BPF_H, BPF_REG_2, BPF_REG_3, KEY(sport)),
	BPF_MOV64_IMM(BPF_REG_3, 1),
	BPF_STX_MEM(BPF_B, BPF_REG_2, BPF_REG_3, KEY(is_frag)),
	BPF_MOV64_IMM(BPF_REG_0, BPF_OK),
	BPF_EXIT_INSN(),
};

// An Ethernet frame with IPv4 and UDP from 10.0.0.1:53 to 10.0.0.2:5353.
std::vector<u8> udp_frame()
{
	// The frame is 14 bytes of Ethernet and 46 of IPv4, matching the total length of 46 in the
	// header. Byte 13 stays 0, so bytes 12 and 13 read 0x0800. The array ends with the two ports
	// (0x14e9 is 5353); the UDP length and both checksums stay zero.
	std::vector<u8> f(60, 0);
	f[12] = 0x08;
	const u8 ip[] = {0x45, 0, 0, 46, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0, 53, 0x14, 0xe9};
	memcpy(f.data() + 14, ip, sizeof(ip));
	return f;
}

// Serves attach and detach alike; detach callers pass 0 since they name no program. No namespace
// is named either: the call acts on the current task's, which is why the test below swaps net_ns
// to reach another one.
long attach(bpf_call &c, u32 cmd, long fd)
{
	union bpf_attr a = {};
	a.attach_bpf_fd = (u32)fd;
	a.attach_type = BPF_FLOW_DISSECTOR;
	return c.run(cmd, a);
}

// With an skb, the zero arguments leave data, protocol and offsets to be taken from the skb, and f
// is ignored. Without one, the raw frame is parsed from ETH_HLEN as IPv4. The keys start zeroed,
// so a key nobody wrote reads as 0.
struct flow_keys dissect(const struct net *net, const struct sk_buff *skb, const std::vector<u8> &f)
{
	struct flow_keys keys = {};
	if (skb)
		__skb_flow_dissect(net, skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0, 0);
	else
		__skb_flow_dissect(net, nullptr, &flow_keys_dissector, &keys, f.data(), cpu_to_be16(ETH_P_IP), ETH_HLEN,
				   (int)f.size(), 0);
	return keys;
}

TEST(FlowDissectorHook, OneProgramPerNamespaceDecidesItsPackets)
{
	with_net_bpf([&](bpf_call &c) {
		flow_dissectors_setup();
		// Two separate programs from the same instructions, so the second attach below is refused
		// for the occupied slot and not for a bad program.
		loaded a = load(c, BPF_PROG_TYPE_FLOW_DISSECTOR, kClaimer), b = load(c, BPF_PROG_TYPE_FLOW_DISSECTOR, kClaimer);
		ASSERT_GE(a.fd, 0) << a.log;
		ASSERT_GE(b.fd, 0) << b.log;
		const std::vector<u8> f = udp_frame();
		struct net *other = new_net("other");
		ASSERT_FALSE(IS_ERR(other));

		EXPECT_EQ(attach(c, BPF_PROG_DETACH, 0), -ENOENT) << "nothing attached";
		ASSERT_EQ(attach(c, BPF_PROG_ATTACH, a.fd), 0);
		EXPECT_EQ(attach(c, BPF_PROG_ATTACH, b.fd), -EEXIST);

		struct flow_keys k = dissect(&init_net, nullptr, f);
		EXPECT_EQ(k.basic.ip_proto, 99);
		EXPECT_EQ(k.addrs.v4addrs.src, cpu_to_be32(0x01020304));
		EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
		EXPECT_EQ(k.ports.src, cpu_to_be16(1111));
		// Equality, not a bit test: is_frag = 1 from the program must set this flag and no other.
		EXPECT_EQ(k.control.flags, (u32)FLOW_DIS_IS_FRAGMENT);
		EXPECT_EQ(k.control.thoff, ETH_HLEN) << "the program left the offsets where they started";
		// A packet finds its namespace through its device.
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_put_data(skb, f.data(), (unsigned)f.size());
		// Moves data past the Ethernet header so that the network header set next lands on the
		// IPv4 header, at byte 14 of the frame.
		skb_pull(skb, ETH_HLEN);
		skb_reset_network_header(skb);
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb->dev = init_net.loopback_dev;
		EXPECT_EQ(dissect(nullptr, skb, f).basic.ip_proto, 99);
		// Another namespace's packets keep the built-in parser.
		k = dissect(other, nullptr, f);
		EXPECT_EQ(k.basic.ip_proto, 17);
		EXPECT_EQ(k.ports.src, cpu_to_be16(53));
		// 14 bytes of Ethernet plus 20 of IPv4: unlike the program, the built-in parser advances
		// the offset.
		EXPECT_EQ(k.control.thoff, 34);

		ASSERT_EQ(attach(c, BPF_PROG_DETACH, 0), 0);
		EXPECT_EQ(attach(c, BPF_PROG_DETACH, 0), -ENOENT);
		EXPECT_EQ(dissect(nullptr, skb, f).basic.ip_proto, 17);
		kfree_skb(skb);

		// A program attached in a namespace goes when the namespace does.
		struct bpf_prog *pb = prog_of(b.fd);
		// Taken while the descriptor already holds the program, so the checks below measure only
		// the reference that attaching adds.
		int before = atomic_read(&pb->aux->refcnt);
		struct net *saved = current->nsproxy->net_ns;
		current->nsproxy->net_ns = other;
		EXPECT_EQ(attach(c, BPF_PROG_ATTACH, b.fd), 0);
		// Restored before put_net below, or the task would be left pointing at a namespace that is
		// being torn down.
		current->nsproxy->net_ns = saved;
		EXPECT_EQ(atomic_read(&pb->aux->refcnt), before + 1);
		EXPECT_EQ(dissect(other, nullptr, f).basic.ip_proto, 99);
		put_net(other);
		// Teardown is deferred work; the count is compared only after it has run.
		flush_cleanup();
		EXPECT_EQ(atomic_read(&pb->aux->refcnt), before);
		bpf_call_test::close_fd(a.fd);
		bpf_call_test::close_fd(b.fd);
	});
}

TEST(FlowDissectorHook, QueriesNameTheNamespacesProgram)
{
	with_net_bpf([&](bpf_call &c) {
		flow_dissectors_setup();
		file_test::own_files files;
		proc_test::proc_mount m;
		// Unlike attach, a query names its namespace by descriptor, here the task's own.
		int netfd = install_fd(m.open("self/ns/net", O_RDONLY));
		loaded l = load(c, BPF_PROG_TYPE_FLOW_DISSECTOR, kClaimer);
		ASSERT_GE(l.fd, 0) << l.log;
		auto ids = c.um.alloc<u32>(2);
		auto query = [&](u32 flags, u32 room) {
			union bpf_attr a = {};
			a.query.target_fd = (u32)netfd;
			a.query.attach_type = BPF_FLOW_DISSECTOR;
			a.query.query_flags = flags;
			a.query.prog_ids = (u64)(unsigned long)(u32 *)ids;
			a.query.prog_cnt = room;
			// A junk value, so that reading back 0 proves the call wrote the field. Results are
			// read from c.attr, not from this local copy.
			a.query.attach_flags = 0xdead;
			// Cleared on each query so that an id left by an earlier one cannot satisfy a later
			// check.
			ids.k[0] = 0;
			return c.run(BPF_PROG_QUERY, a);
		};
		EXPECT_EQ(query(0, 2), 0);
		EXPECT_EQ(c.attr->query.prog_cnt, 0u);
		EXPECT_EQ(c.attr->query.attach_flags, 0u);
		ASSERT_EQ(attach(c, BPF_PROG_ATTACH, l.fd), 0);
		EXPECT_EQ(query(BPF_F_QUERY_EFFECTIVE, 2), -EINVAL);
		EXPECT_EQ(query(0, 2), 0);
		// Room for 2 went in and 1 came back: the field returns the number attached, not the room
		// offered.
		EXPECT_EQ(c.attr->query.prog_cnt, 1u);
		EXPECT_EQ(ids.k[0], prog_of(l.fd)->aux->id);
		// No room asked for: the count alone.
		EXPECT_EQ(query(0, 0), 0);
		EXPECT_EQ(c.attr->query.prog_cnt, 1u);
		// Still the 0 stored before the call, so no id was written.
		EXPECT_EQ(ids.k[0], 0u);
		EXPECT_EQ(attach(c, BPF_PROG_DETACH, 0), 0);
		bpf_call_test::close_fd(l.fd);
		bpf_call_test::close_fd(netfd);
	});
}

} // namespace
