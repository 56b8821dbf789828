// The socket-diagnostics core from a program's NETLINK_SOCK_DIAG socket: the request checks
// and dispatch to a family's handler (a test handler for the tests' own socket family), the
// module asked for when a handler is missing, cookies, the memory and filter attributes,
// SOCK_DESTROY, the registry's refusals, and a destroy notice heard by a group's listener.
#include <gtest/gtest.h>

#include "../../netlink/tests/netlink_fixture.h"

#include <asm/uaccess.h>
#include <ombri/filter.h>
#include <ombri/net_core.h>
#include <ombri/sock_diag.h>
#include <uapi/ombri/in.h>

namespace {

using namespace nl_test;

// The test handler's request: the common prefix, whether filters may be reported, then a
// cookie naming the socket asked about.
struct test_req {
	struct sock_diag_req r;
	u8 may_report;
	u8 pad;
	u32 cookie[2];
};
enum { ATTR_MEMINFO = 1, ATTR_FILTER = 2 };
constexpr u16 TEST_REPLY = 0x40;

struct test_handler {
	static inline struct sock *target;
	static inline int infos;

	static int dump(struct sk_buff *skb, struct nlmsghdr *nlh)
	{
		if (nlmsg_len(nlh) < (int)sizeof(struct test_req))
			return -EINVAL;
		auto *req = (struct test_req *)nlmsg_data(nlh);
		int err = sock_diag_check_cookie(target, req->cookie);
		if (err)
			return err;
		struct sk_buff *rep = nlmsg_new(512, GFP_KERNEL);
		struct nlmsghdr *h = nlmsg_put(rep, NETLINK_CB(skb).portid, nlh->nlmsg_seq, TEST_REPLY, 8, 0);
		sock_diag_save_cookie(target, (u32 *)nlmsg_data(h));
		EXPECT_EQ(sock_diag_put_meminfo(target, rep, ATTR_MEMINFO), 0);
		EXPECT_EQ(sock_diag_put_filterinfo(req->may_report, target, rep, ATTR_FILTER), 0);
		nlmsg_end(rep, h);
		return netlink_unicast(skb->sk, rep, NETLINK_CB(skb).portid, MSG_DONTWAIT) < 0 ? -ENOBUFS : 0;
	}
	static int destroy(struct sk_buff *skb, struct nlmsghdr *nlh) { return sock_diag_destroy(target, ECONNABORTED); }
	static int get_info(struct sk_buff *skb, struct sock *sk)
	{
		infos++;
		struct nlmsghdr *h = nlmsg_put(skb, 0, 0, SOCK_DIAG_BY_FAMILY, 8, 0);
		if (!h)
			return -EMSGSIZE;
		sock_diag_save_cookie(sk, (u32 *)nlmsg_data(h));
		nlmsg_end(skb, h);
		return 0;
	}
};

const struct sock_diag_handler test_diag = {
	.family = test_family::FAMILY,
	.dump = test_handler::dump,
	.get_info = nullptr,
	.destroy = test_handler::destroy,
};

struct registered {
	const struct sock_diag_handler *h;
	explicit registered(const struct sock_diag_handler *h_) : h(h_) { EXPECT_EQ(sock_diag_register(h), 0); }
	~registered() { sock_diag_unregister(h); }
};

struct diag_client {
	user_memory &um;
	long fd;
	u32 seq = 1;
	explicit diag_client(user_memory &um_, u32 groups = 0) : um(um_)
	{
		fd = nl_socket(NETLINK_SOCK_DIAG, SOCK_DGRAM);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(nl_bind(um, (int)fd, 0, groups), 0);
	}
	~diag_client() { sys_close((unsigned int)fd); }
	std::vector<message> ask(u16 type, const void *payload, size_t n, u16 flags = NLM_F_ACK)
	{
		msg_builder m;
		m.msg(type, (u16)(NLM_F_REQUEST | flags), seq++).put(payload, n);
		m.end();
		return exchange(um, (int)fd, m.b);
	}
	// The error of a request answered by an acknowledgement alone.
	int error_of(u16 type, const void *payload, size_t n)
	{
		auto r = ask(type, payload, n);
		EXPECT_EQ(r.size(), 1u);
		if (r.empty() || r.back().h.nlmsg_type != NLMSG_ERROR)
			return 1;
		return r.back().error();
	}
	int error_of(u16 type, u8 family)
	{
		struct sock_diag_req r = {family, 0};
		return error_of(type, &r, sizeof(r));
	}
};

TEST(SockDiag, RequestChecksAndTheModuleAskedFor)
{
	run([](user_memory &um) {
		diag_client c(um);
		u8 one = test_family::FAMILY;
		EXPECT_EQ(c.error_of(SOCK_DIAG_BY_FAMILY, &one, 1), -EINVAL) << "no room for the prefix";
		EXPECT_EQ(c.error_of(SOCK_DIAG_BY_FAMILY, AF_MAX), -EINVAL);
		EXPECT_EQ(c.error_of(SOCK_DESTROY, 255), -EINVAL);
		EXPECT_EQ(c.error_of(22, test_family::FAMILY), -EINVAL) << "unknown type";
		EXPECT_EQ(c.error_of(17, test_family::FAMILY), -EINVAL);
		// Without the internet family's handler the older requests have nobody to answer.
		EXPECT_EQ(c.error_of(TCPDIAG_GETSOCK, AF_INET), -EOPNOTSUPP);
		EXPECT_EQ(c.error_of(DCCPDIAG_GETSOCK, AF_INET), -EOPNOTSUPP);
		{
			// A registered socket family without a handler: its module is asked for.
			module_requests mods;
			EXPECT_EQ(c.error_of(SOCK_DIAG_BY_FAMILY, test_family::FAMILY), -ENOENT);
			EXPECT_EQ(mods.names, (std::vector<std::string>{"net-pf-16-proto-4-type-41"}));
			// A family nobody registered: no module to ask for.
			mods.names.clear();
			EXPECT_EQ(c.error_of(SOCK_DESTROY, 40), -ENOENT);
			EXPECT_TRUE(mods.names.empty());
		}
		registered r(&test_diag);
		struct sock_diag_handler no_ops = {};
		no_ops.family = AF_UNIX;
		registered r2(&no_ops);
		EXPECT_EQ(c.error_of(SOCK_DIAG_BY_FAMILY, AF_UNIX), -EOPNOTSUPP);
		EXPECT_EQ(c.error_of(SOCK_DESTROY, AF_UNIX), -EOPNOTSUPP);
	});
}

TEST(SockDiag, TheRegistryRefusesBadAndTakenFamilies)
{
	sock_test::machine_up();
	struct sock_diag_handler past = {}, again = test_diag;
	past.family = AF_MAX;
	EXPECT_EQ(sock_diag_register(&past), -EINVAL);
	sock_diag_unregister(&past); // ignored
	registered r(&test_diag);
	EXPECT_EQ(sock_diag_register(&again), -EBUSY);
	past.family = AF_MAX - 1;
	EXPECT_EQ(sock_diag_register(&past), 0);
	sock_diag_unregister(&past);
}

// What the test handler answers about a socket: its cookie words and attributes.
struct answer {
	int error = 1;
	u32 cookie[2] = {};
	std::map<int, std::vector<u8>> attrs;
	bool has_filter = false;
};

answer ask_about(diag_client &c, const u32 cookie[2], bool may_report)
{
	test_req req = {{test_family::FAMILY, 0}, (u8)may_report, 0, {cookie[0], cookie[1]}};
	answer a;
	for (const message &m : c.ask(SOCK_DIAG_BY_FAMILY, &req, sizeof(req), 0)) {
		if (m.h.nlmsg_type == NLMSG_ERROR) {
			a.error = m.error();
		} else if (m.h.nlmsg_type == TEST_REPLY) {
			a.error = 0;
			memcpy(a.cookie, m.payload.data(), 8);
			a.attrs = attrs_of(m.payload, 8);
		}
	}
	return a;
}

TEST(SockDiag, CookiesMemoryAndFilters)
{
	run([](user_memory &um) {
		registered r(&test_diag);
		sock_test::sock_pair p;
		test_handler::target = p.ska();
		diag_client c(um);
		const u32 any[2] = {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE};
		answer a = ask_about(c, any, true);
		ASSERT_EQ(a.error, 0);
		u64 cookie = sock_gen_cookie(p.ska());
		EXPECT_NE(cookie, 0u);
		EXPECT_EQ(a.cookie[0], (u32)cookie);
		EXPECT_EQ(a.cookie[1], (u32)(cookie >> 32));
		// The socket's own cookie names it; any other word, or only one word all ones, does not.
		EXPECT_EQ(ask_about(c, a.cookie, true).error, 0);
		for (auto [lo, hi] : std::vector<std::pair<u32, u32>>{{a.cookie[0] + 1, a.cookie[1]},
								      {a.cookie[0], a.cookie[1] + 1},
								      {INET_DIAG_NOCOOKIE, a.cookie[1]},
								      {a.cookie[0], INET_DIAG_NOCOOKIE}}) {
			const u32 other[2] = {lo, hi};
			EXPECT_EQ(ask_about(c, other, true).error, -ESTALE) << lo << " " << hi;
		}
		// Nine figures of the socket's memory, in order.
		ASSERT_EQ(a.attrs[ATTR_MEMINFO].size(), 36u);
		u32 mem[9];
		memcpy(mem, a.attrs[ATTR_MEMINFO].data(), 36);
		EXPECT_EQ(mem[SK_MEMINFO_RCVBUF], (u32)p.ska()->sk_rcvbuf);
		EXPECT_EQ(mem[SK_MEMINFO_SNDBUF], (u32)p.ska()->sk_sndbuf);
		EXPECT_EQ(mem[SK_MEMINFO_RMEM_ALLOC], 0u);
		// No filter: no attribute where filters may be reported, an empty one where not.
		EXPECT_EQ(a.attrs.count(ATTR_FILTER), 0u);
		answer hidden = ask_about(c, any, false);
		ASSERT_EQ(hidden.attrs.count(ATTR_FILTER), 1u);
		EXPECT_TRUE(hidden.attrs[ATTR_FILTER].empty());
		// A classic filter comes back as its instructions, and still hides when it must.
		bpf_jit_limit_init();
		std::vector<struct sock_filter> prog = {{BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
							 {BPF_RET | BPF_K, 1, 2, 8}};
		auto insns = um.alloc<struct sock_filter>(prog.size());
		memcpy(insns.k, prog.data(), prog.size() * sizeof(prog[0]));
		struct sock_fprog fprog = {(unsigned short)prog.size(), insns.u};
		lock_sock(p.ska());
		ASSERT_EQ(sk_attach_filter(sockopt_kernel(&fprog), p.ska()), 0);
		release_sock(p.ska());
		answer f = ask_about(c, any, true);
		ASSERT_EQ(f.attrs[ATTR_FILTER].size(), 16u);
		EXPECT_EQ(f.attrs[ATTR_FILTER], (std::vector<u8>{0x80, 0, 0, 0, 0, 0, 0, 0, 0x06, 0, 1, 2, 8, 0, 0, 0}));
		EXPECT_TRUE(ask_about(c, any, false).attrs[ATTR_FILTER].empty());
		// SOCK_DESTROY reaches the handler; a protocol that cannot destroy says so.
		EXPECT_EQ(c.error_of(SOCK_DESTROY, test_family::FAMILY), -EOPNOTSUPP);
		EXPECT_EQ(sock_diag_destroy_group(p.ska()), SKNLGRP_NONE);
		EXPECT_FALSE(sock_diag_has_destroy_listeners(p.ska()));
		test_handler::target = nullptr;
	});
}

// A socket of a group's kind that goes away is reported to that group's listeners by the
// family's handler, and destructed after the report.
TEST(SockDiag, ADestroyedSocketIsReportedToItsGroup)
{
	run([](user_memory &um) {
		struct sock_diag_handler inet = {};
		inet.family = AF_INET;
		inet.get_info = test_handler::get_info;
		registered r(&inet);
		test_handler::infos = 0;
		auto make = [](int protocol) {
			struct sock *sk = sk_alloc(&init_net, test_family::FAMILY, GFP_KERNEL, &test_family::plain_proto, 0);
			EXPECT_NE(sk, nullptr);
			sk->sk_family = AF_INET;
			sk->sk_type = SOCK_DGRAM;
			sk->sk_protocol = (unsigned int)protocol;
			return sk;
		};
		struct sock *udp = make(IPPROTO_UDP);
		EXPECT_EQ(sock_diag_destroy_group(udp), SKNLGRP_INET_UDP_DESTROY);
		EXPECT_FALSE(sock_diag_has_destroy_listeners(udp)) << "nobody listens yet";
		diag_client tcp_listener(um, 1u << (SKNLGRP_INET_TCP_DESTROY - 1));
		EXPECT_FALSE(sock_diag_has_destroy_listeners(udp)) << "a listener of another group";
		diag_client listener(um, 1u << (SKNLGRP_INET_UDP_DESTROY - 1));
		EXPECT_TRUE(sock_diag_has_destroy_listeners(udp));
		u32 want[2];
		sock_diag_save_cookie(udp, want);
		sk_free(udp);
		std::vector<message> got;
		ASSERT_TRUE(wait_until([&] {
			received rcv = nl_recv(um, (int)listener.fd, 4096);
			if (rcv.ret > 0)
				got = messages_of(rcv.data);
			return !got.empty();
		}));
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].h.nlmsg_type, SOCK_DIAG_BY_FAMILY);
		EXPECT_EQ(memcmp(got[0].payload.data(), want, 8), 0);
		EXPECT_EQ(test_handler::infos, 1);
		EXPECT_LT(nl_recv(um, (int)tcp_listener.fd, 4096).ret, 0) << "the other group hears nothing";
		// A kind no group follows is destructed without a notice.
		struct sock *raw = make(IPPROTO_UDP);
		raw->sk_type = SOCK_RAW;
		EXPECT_FALSE(sock_diag_has_destroy_listeners(raw));
		sk_free(raw);
		EXPECT_EQ(test_handler::infos, 1);
	});
}

} // namespace
