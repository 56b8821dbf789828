// Netlink sockets through the system calls: creation and its module requests, port ids,
// binding across namespaces, memberships and the options, /proc/net/netlink, and delivery:
// overruns, unicast to a full socket, the send and receive limits, large messages and the
// namespace id of a message from another namespace.
#include <gtest/gtest.h>

#include "netlink_fixture.h"

#include <ombri/lsm_hooks.h>
#include <ombri/netns_ids.h>
#include <ombri/pid.h>
#include <ombri/vmalloc.h>

namespace {

using namespace nl_test;

struct sock *sk_of(int fd)
{
	struct file *f = fget((unsigned int)fd);
	struct sock *sk = ((struct socket *)f->private_data)->sk;
	fput(f);
	return sk;
}

TEST(NetlinkSockets, CreationRefusesTypesAndUnknownProtocols)
{
	run([](user_memory &um) {
		{
			module_requests req;
			EXPECT_EQ(nl_socket(31), -EPROTONOSUPPORT);
			EXPECT_EQ(module_requests::names, std::vector<std::string>{"net-pf-16-proto-31"});
		}
		{
			module_requests req;
			EXPECT_EQ(nl_socket(32), -EPROTONOSUPPORT);
			EXPECT_EQ(nl_socket(-1), -EPROTONOSUPPORT);
			EXPECT_TRUE(module_requests::names.empty());
		}
		{
			// A unit below the limit that no kernel socket serves asks for its module.
			module_requests req;
			EXPECT_EQ(nl_socket(30), -EPROTONOSUPPORT);
			EXPECT_EQ(module_requests::names, std::vector<std::string>{"net-pf-16-proto-30"});
		}
		EXPECT_EQ(nl_socket(NETLINK_USERSOCK, SOCK_STREAM), -ESOCKTNOSUPPORT);
		EXPECT_EQ(nl_socket(NETLINK_USERSOCK, SOCK_SEQPACKET), -ESOCKTNOSUPPORT);
		for (int type : {SOCK_RAW, SOCK_DGRAM}) {
			long fd = nl_socket(NETLINK_USERSOCK, type);
			EXPECT_GE(fd, 0);
			sys_close((unsigned int)fd);
		}
		long fd = nl_socket(NETLINK_GENERIC);
		EXPECT_GE(fd, 0);
		sys_close((unsigned int)fd);
	});
}

TEST(NetlinkSockets, PortIdsAreTheProcessIdThenNegative)
{
	run([](user_memory &um) {
		long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
		ASSERT_GE(a, 0);
		ASSERT_GE(b, 0);
		EXPECT_EQ(nl_name(um, (int)a).nl_pid, 0u) << "unbound";
		EXPECT_EQ(nl_bind(um, (int)a, 0), 0);
		EXPECT_EQ(nl_name(um, (int)a).nl_pid, (u32)task_tgid_vnr(current));
		EXPECT_EQ(nl_bind(um, (int)b, 0), 0);
		s32 second = (s32)nl_name(um, (int)b).nl_pid;
		EXPECT_LE(second, -4097);
		// Bound: another port is refused, the same one is fine.
		EXPECT_EQ(nl_bind(um, (int)b, 77), -EINVAL);
		EXPECT_EQ(nl_bind(um, (int)b, (u32)second), 0);
		// A port in use; the address must be a whole netlink address.
		long c = nl_socket(NETLINK_USERSOCK);
		EXPECT_EQ(nl_bind(um, (int)c, (u32)task_tgid_vnr(current)), -EADDRINUSE);
		auto addr = nl_addr(um, 4242, 0);
		EXPECT_EQ(sys_bind((int)c, (struct sockaddr *)addr.u, 11), -EINVAL);
		addr->nl_family = AF_UNIX;
		EXPECT_EQ(sys_bind((int)c, (struct sockaddr *)addr.u, 12), -EINVAL);
		EXPECT_EQ(nl_bind(um, (int)c, 4242), 0);

		// The same port in another namespace is another address.
		struct net *other = net_test::new_net("other");
		struct socket *s = nullptr;
		ASSERT_EQ(sock_create_kern(other, AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &s), 0);
		struct sockaddr_nl na = {AF_NETLINK, 0, 4242, 0};
		EXPECT_EQ(kernel_bind(s, (struct sockaddr *)&na, sizeof(na)), 0);
		sock_release(s);
		put_net(other);
		for (long fd : {a, b, c})
			sys_close((unsigned int)fd);
		net_test::flush_cleanup();
	});
}

TEST(NetlinkSockets, MembershipsAndTheirOptions)
{
	run([](user_memory &um) {
		long fd = nl_socket(NETLINK_USERSOCK);
		ASSERT_GE(fd, 0);
		struct {
			int group;
			long err;
		} cases[] = {{0, -EINVAL}, {1, 0}, {32, 0}, {33, -EINVAL}};
		for (auto &c : cases)
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, c.group), c.err) << c.group;
		EXPECT_EQ(nl_name(um, (int)fd).nl_groups, 0x80000001u);

		auto val = um.alloc<u32>(4);
		auto len = um.alloc<int>();
		// A 0-byte buffer: success, and the length it needs.
		*len = 0;
		EXPECT_EQ(sys_getsockopt((int)fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, (char *)val.u, len), 0);
		EXPECT_EQ(*len, 4);
		*len = 4;
		EXPECT_EQ(sys_getsockopt((int)fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, (char *)val.u, len), 0);
		EXPECT_EQ(val[0], 0x80000001u);
		// A negative length is refused for every option.
		for (int opt : {NETLINK_LIST_MEMBERSHIPS, NETLINK_PKTINFO, NETLINK_CAP_ACK}) {
			*len = -1;
			EXPECT_EQ(sys_getsockopt((int)fd, SOL_NETLINK, opt, (char *)val.u, len), -EINVAL) << opt;
		}
		// Flags read back as 4-byte 0 or 1; shorter buffers are refused.
		*len = 2;
		EXPECT_EQ(sys_getsockopt((int)fd, SOL_NETLINK, NETLINK_PKTINFO, (char *)val.u, len), -EINVAL);
		*len = 3;
		EXPECT_EQ(sys_getsockopt((int)fd, SOL_NETLINK, NETLINK_PKTINFO, (char *)val.u, len), -EINVAL);
		EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_PKTINFO, 7), 0);
		*len = 8;
		EXPECT_EQ(sys_getsockopt((int)fd, SOL_NETLINK, NETLINK_PKTINFO, (char *)val.u, len), 0);
		EXPECT_EQ(*len, 4);
		EXPECT_EQ(val[0], 1u);
		EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, 32), 0);
		EXPECT_EQ(nl_name(um, (int)fd).nl_groups, 1u);
		// Options that do not exist, and another level.
		*len = 4;
		EXPECT_EQ(sys_getsockopt((int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)val.u, len), -ENOPROTOOPT);
		EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, 6, 1), -ENOPROTOOPT);
		EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, 1), -ENOPROTOOPT);
		{
			cred_test::without_capability no(CAP_NET_BROADCAST);
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, 1), -EPERM);
		}
		sys_close((unsigned int)fd);
	});
}

TEST(NetlinkSockets, ProcListsTheNamespacesSockets)
{
	run([](user_memory &um) {
		long fd = nl_socket(NETLINK_USERSOCK);
		ASSERT_EQ(nl_bind(um, (int)fd, 5151, 0x5), 0);
		proc_test::proc_mount m;
		std::vector<std::string> lines = proc_test::lines_of(m.read("net/netlink"));
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines[0], "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode");
		bool mine = false, generic_kernel = false;
		for (auto &l : lines) {
			char sk[32];
			int eth;
			unsigned int pid, groups;
			if (sscanf(l.c_str(), "%31s %d %u %x", sk, &eth, &pid, &groups) != 4)
				continue;
			mine |= eth == NETLINK_USERSOCK && pid == 5151 && groups == 5;
			generic_kernel |= eth == NETLINK_GENERIC && pid == 0;
		}
		EXPECT_TRUE(mine);
		EXPECT_TRUE(generic_kernel);
		sys_close((unsigned int)fd);
	});
}

TEST(NetlinkSockets, KernelSocketsAndTaps)
{
	run([](user_memory &um) {
		// Units outside the table make no socket.
		struct netlink_kernel_cfg cfg = {};
		EXPECT_EQ(netlink_kernel_create(&init_net, 32, &cfg), nullptr);
		EXPECT_EQ(netlink_kernel_create(&init_net, -1, &cfg), nullptr);
		{
			// Fewer than 32 groups are raised to 32; more are kept, and can grow.
			test_proto tp(&init_net, 4);
			long fd = nl_socket(test_proto::UNIT);
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 32), 0);
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 33), -EINVAL);
			EXPECT_EQ(netlink_change_ngroups(tp.sk, 100), 0);
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 100), 0);
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 101), -EINVAL);
			EXPECT_TRUE(netlink_has_listeners(tp.sk, 100));
			EXPECT_FALSE(netlink_has_listeners(tp.sk, 99));
			EXPECT_FALSE(netlink_has_listeners(tp.sk, 101));
			sys_close((unsigned int)fd);
		}
		// The protocol went with its last kernel socket.
		flush_delayed_fput();
		rcu_barrier();
		EXPECT_EQ(nl_socket(test_proto::UNIT), -EPROTONOSUPPORT);
		// Releasing a bound socket tells the release chain.
		static std::vector<std::pair<int, u32>> released;
		released.clear();
		struct notifier_block nb = {};
		nb.notifier_call = [](struct notifier_block *, unsigned long what, void *p) {
			auto *n = (struct netlink_notify *)p;
			if (what == NETLINK_URELEASE && n->net == &init_net)
				released.push_back({n->protocol, n->portid});
			return 0;
		};
		ASSERT_EQ(netlink_register_notifier(&nb), 0);
		long fd = nl_socket(NETLINK_USERSOCK);
		ASSERT_EQ(nl_bind(um, (int)fd, 4343), 0);
		long unbound = nl_socket(NETLINK_USERSOCK);
		sys_close((unsigned int)fd);
		sys_close((unsigned int)unbound);
		flush_delayed_fput();
		EXPECT_EQ(netlink_unregister_notifier(&nb), 0);
		EXPECT_EQ(released, (std::vector<std::pair<int, u32>>{{NETLINK_USERSOCK, 4343}}));
		// No device of netlink type exists, so no tap can be added; an unknown one is not
		// there to remove.
		struct netlink_tap tap = {};
		EXPECT_EQ(netlink_add_tap(&tap), -EINVAL);
		std::string log = sock_test::log_of([&] { EXPECT_EQ(netlink_remove_tap(&tap), -ENODEV); });
		EXPECT_NE(log.find("__netlink_remove_tap: "), std::string::npos) << log;
	});
}

// A listener of group 1 of the test protocol with a small receive buffer.
struct slow_listener {
	long fd;
	explicit slow_listener(user_memory &um, bool no_enobufs)
	{
		fd = nl_socket(test_proto::UNIT);
		EXPECT_EQ(nl_bind(um, (int)fd, 0, 1), 0);
		EXPECT_EQ(set_opt(um, (int)fd, SOL_SOCKET, SO_RCVBUF, 1), 0);
		if (no_enobufs)
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, 1), 0);
	}
	~slow_listener() { sys_close((unsigned int)fd); }
};

int broadcast_bytes(struct sock *ksk, unsigned int n)
{
	struct sk_buff *skb = alloc_skb(n, GFP_KERNEL);
	memset(skb_put(skb, n), 0x42, n);
	return netlink_broadcast(ksk, skb, 0, 1, GFP_KERNEL);
}

TEST(NetlinkDelivery, AnOverrunIsReportedOnceUntilTheQueueDrains)
{
	run([](user_memory &um) {
		test_proto tp;
		for (bool no_enobufs : {false, true}) {
			slow_listener l(um, no_enobufs);
			struct sock *sk = sk_of((int)l.fd);
			int queued = 0;
			while (atomic_read(&sk->sk_drops) == 0 && queued < 100) {
				broadcast_bytes(tp.sk, 200);
				queued++;
			}
			ASSERT_LT(queued, 100);
			int drops = atomic_read(&sk->sk_drops);
			// While congested, more messages are lost, even once there would be room.
			received first = nl_recv(um, (int)l.fd, 4096);
			if (no_enobufs) {
				EXPECT_EQ(first.ret, 200);
			} else {
				EXPECT_EQ(first.ret, -ENOBUFS);
				first = nl_recv(um, (int)l.fd, 4096);
				EXPECT_EQ(first.ret, 200);
			}
			if (!no_enobufs) {
				EXPECT_EQ(broadcast_bytes(tp.sk, 200), -ESRCH) << "nobody got it";
				EXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);
			}
			long r;
			int got = 1;
			while ((r = nl_recv(um, (int)l.fd, 4096).ret) > 0)
				got++;
			EXPECT_EQ(r, -EAGAIN) << "the error came once";
			EXPECT_GE(got, 1);
			// Drained: delivery resumes.
			EXPECT_EQ(broadcast_bytes(tp.sk, 200), 0);
			EXPECT_EQ(nl_recv(um, (int)l.fd, 4096).ret, 200);
		}
		// A group without subscribers.
		flush_delayed_fput();
		rcu_barrier();
		EXPECT_EQ(broadcast_bytes(tp.sk, 10), -ESRCH);
	});
}

TEST(NetlinkDelivery, NonBlockingUnicastToAFullSocketFails)
{
	run([](user_memory &um) {
		test_proto tp;
		long fd = nl_socket(test_proto::UNIT);
		ASSERT_EQ(nl_bind(um, (int)fd, 6000), 0);
		EXPECT_EQ(set_opt(um, (int)fd, SOL_SOCKET, SO_RCVBUF, 1), 0);
		int n = 0;
		int r;
		do {
			struct sk_buff *skb = alloc_skb(300, GFP_KERNEL);
			memset(skb_put(skb, 300), 1, 300);
			skb_get(skb);
			r = netlink_unicast(tp.sk, skb, 6000, 1);
			if (r == -EAGAIN)
				EXPECT_EQ(refcount_read(&skb->users), 1) << "the call dropped its reference";
			kfree_skb(skb);
		} while (r > 0 && ++n < 100);
		EXPECT_EQ(r, -EAGAIN);
		EXPECT_GT(n, 0);
		// No port there.
		struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
		EXPECT_EQ(netlink_unicast(tp.sk, skb, 6001, 1), -ECONNREFUSED);
		sys_close((unsigned int)fd);
	});
}

TEST(NetlinkDelivery, SendLimitsAndLargeMessages)
{
	run([](user_memory &um) {
		test_proto tp;
		std::vector<bool> vmalloced;
		std::vector<unsigned int> lens;
		test_proto::raw_input = [&](struct sk_buff *skb) {
			vmalloced.push_back(is_vmalloc_addr(skb->head));
			lens.push_back(skb->len);
		};
		long fd = nl_socket(test_proto::UNIT);
		ASSERT_GE(fd, 0);
		long zero[2];
		std::string log = sock_test::log_of([&] {
			zero[0] = nl_send(um, (int)fd, {});
			zero[1] = nl_send(um, (int)fd, {});
		});
		EXPECT_EQ(zero[0], -ENODATA);
		EXPECT_EQ(zero[1], -ENODATA);
		// Said once in the program's life: at most once here.
		EXPECT_LE(vfs_test::count_of(log, "Zero length message leads to an empty skb\n"), 1u);

		int sndbuf = sk_of((int)fd)->sk_sndbuf;
		// Exactly the limit passes (to a port nobody has), one more byte does not.
		EXPECT_EQ(nl_send(um, (int)fd, std::vector<u8>((size_t)sndbuf - 32, 0), 999999), -ECONNREFUSED);
		EXPECT_EQ(nl_send(um, (int)fd, std::vector<u8>((size_t)sndbuf - 31, 0), 999999), -EMSGSIZE);

		// Large: to the kernel in a virtual area, to a group in a plain buffer.
		std::vector<u8> big(5000, 7);
		EXPECT_EQ(nl_send(um, (int)fd, big, 0, 0), 5000);
		EXPECT_EQ(nl_send(um, (int)fd, big, 0, 1), 5000);
		std::vector<u8> small(3712, 7);
		EXPECT_EQ(nl_send(um, (int)fd, small, 0, 0), 3712);
		EXPECT_EQ(vmalloced, (std::vector<bool>{true, false, false}));
		EXPECT_EQ(lens, (std::vector<unsigned int>{5000, 5000, 3712}));
		sys_close((unsigned int)fd);
	});
}

TEST(NetlinkDelivery, ReceivingTruncatesAndReportsTheWholeLength)
{
	run([](user_memory &um) {
		long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
		ASSERT_EQ(nl_bind(um, (int)a, 7001), 0);
		ASSERT_EQ(nl_bind(um, (int)b, 7002), 0);
		std::vector<u8> hundred(100, 3);
		ASSERT_EQ(nl_send(um, (int)b, hundred, 7001), 100);
		ASSERT_EQ(nl_send(um, (int)b, hundred, 7001), 100);
		received r = nl_recv(um, (int)a, 10);
		EXPECT_EQ(r.ret, 10);
		EXPECT_TRUE(r.msg_flags & MSG_TRUNC);
		EXPECT_EQ(r.from.nl_pid, 7002u);
		r = nl_recv(um, (int)a, 10, MSG_DONTWAIT | MSG_TRUNC);
		EXPECT_EQ(r.ret, 100);
		EXPECT_TRUE(r.msg_flags & MSG_TRUNC);
		// A socket connected to one peer takes messages only from it.
		auto peer = nl_addr(um, 7002, 0);
		EXPECT_EQ(sys_connect((int)a, (struct sockaddr *)peer.u, 12), 0);
		long c = nl_socket(NETLINK_USERSOCK);
		EXPECT_EQ(nl_send(um, (int)c, hundred, 7001), -ECONNREFUSED);
		EXPECT_EQ(nl_send(um, (int)b, hundred, 7001), 100);
		for (long fd : {a, b, c})
			sys_close((unsigned int)fd);
	});
}

// A module of the test's own that refuses netlink sends whose first byte is 0xee, registered
// once per process: it judges the copied message, and its error is the send's.
int refuse_marked_sends(struct sock *, struct sk_buff *skb)
{
	return skb->len && skb->data[0] == 0xee ? -EACCES : 0;
}

struct security_hook_list netlink_send_hooks[] = {
	LSM_HOOK_INIT(netlink_send, refuse_marked_sends),
};

TEST(NetlinkDelivery, TheSecurityModulesJudgeTheCopiedMessage)
{
	static bool registered;
	if (!registered) {
		security_add_hooks(netlink_send_hooks, 1, "netlink_send_test");
		registered = true;
	}
	run([](user_memory &um) {
		long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
		ASSERT_EQ(nl_bind(um, (int)a, 7101), 0);
		ASSERT_EQ(nl_bind(um, (int)b, 7102), 0);
		EXPECT_EQ(nl_send(um, (int)b, std::vector<u8>(20, 0xee), 7101), -EACCES);
		EXPECT_EQ(nl_send(um, (int)b, std::vector<u8>(20, 0x11), 7101), 20);
		// Only the allowed message arrived.
		received r = nl_recv(um, (int)a, 64, MSG_DONTWAIT);
		EXPECT_EQ(r.ret, 20);
		EXPECT_EQ(nl_recv(um, (int)a, 64, MSG_DONTWAIT).ret, -EAGAIN);
		for (long fd : {a, b})
			sys_close((unsigned int)fd);
	});
}

TEST(NetlinkDelivery, AListenerOfAllNamespacesLearnsTheSendersId)
{
	run([](user_memory &um) {
		struct net *other = net_test::new_net("peer");
		{
			test_proto here;
			test_proto there(other);
			long fd = nl_socket(test_proto::UNIT);
			ASSERT_EQ(nl_bind(um, (int)fd, 0, 1), 0);
			ASSERT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, 1), 0);
			// Without an id for the sender's namespace, nothing arrives.
			EXPECT_EQ(broadcast_bytes(there.sk, 20), -ESRCH);
			int id = peernet2id_alloc(&init_net, other, GFP_KERNEL);
			EXPECT_EQ(id, 0);
			EXPECT_EQ(broadcast_bytes(there.sk, 20), 0);
			received r = nl_recv(um, (int)fd, 100, MSG_DONTWAIT, 64);
			EXPECT_EQ(r.ret, 20);
			ASSERT_GE(r.control.size(), 20u);
			struct cmsghdr ch;
			memcpy(&ch, r.control.data(), sizeof(ch));
			EXPECT_EQ(ch.cmsg_level, SOL_NETLINK);
			EXPECT_EQ(ch.cmsg_type, NETLINK_LISTEN_ALL_NSID);
			int got;
			memcpy(&got, r.control.data() + sizeof(ch), 4);
			EXPECT_EQ(got, 0);
			// Its own namespace's messages carry no id.
			EXPECT_EQ(broadcast_bytes(here.sk, 20), 0);
			r = nl_recv(um, (int)fd, 100, MSG_DONTWAIT, 64);
			EXPECT_EQ(r.ret, 20);
			EXPECT_TRUE(r.control.empty());
			sys_close((unsigned int)fd);
		}
		put_net(other);
		net_test::flush_cleanup();
	});
}

} // namespace
