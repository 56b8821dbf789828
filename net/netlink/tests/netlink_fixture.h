// Host tests of netlink: the network machine with the uevent sockets made as the boot makes
// them, netlink sockets driven through the system calls from user memory, messages built
// and taken apart byte by byte, and a kernel protocol of the test's own whose input runs
// the request loop with a handler the case chooses.
#pragma once

#include "../../tests/socket_calls_fixture.h"
#include "../../../fs/proc/tests/proc_fixture.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ombri/genetlink.h>
#include <ombri/kobject_uevent.h>
#include <ombri/netlink_sock.h>
#include <ombri/rtnetlink.h>
#include <trace/events/module.h>

namespace nl_test {

using cred_test::user_memory;

inline void machine_up()
{
	static bool up;
	sock_test::machine_up();
	if (up)
		return;
	up = true;
	vfs_test::run_in_task([] { EXPECT_EQ(kobject_uevent_init(), 0); });
}

// The receive area of one run: user memory is a window of 1 MiB, so repeated reads reuse
// one buffer instead of taking new room each time.
struct recv_area {
	user_memory *um = nullptr;
	cred_test::uptr<u8> buf, ctl;
	cred_test::uptr<struct iovec> iov;
	cred_test::uptr<struct sockaddr_nl> name;
	cred_test::uptr<struct user_msghdr> mh;
	static constexpr size_t BUF = 65536, CTL = 256;
};
inline recv_area area;

inline void run(std::function<void(user_memory &)> fn)
{
	machine_up();
	area.um = nullptr;
	calls_test::run_with_sockets(std::move(fn));
	area.um = nullptr;
}

inline long nl_socket(int proto, int type = SOCK_RAW) { return sys_socket(AF_NETLINK, type, proto); }

inline cred_test::uptr<struct sockaddr_nl> nl_addr(user_memory &um, u32 pid, u32 groups)
{
	auto a = um.alloc<struct sockaddr_nl>();
	a->nl_family = AF_NETLINK;
	a->nl_pad = 0;
	a->nl_pid = pid;
	a->nl_groups = groups;
	return a;
}

inline long nl_bind(user_memory &um, int fd, u32 pid, u32 groups = 0)
{
	return sys_bind(fd, (struct sockaddr *)nl_addr(um, pid, groups).u, sizeof(struct sockaddr_nl));
}

inline struct sockaddr_nl nl_name(user_memory &um, int fd)
{
	auto a = um.alloc<struct sockaddr_nl>();
	auto len = um.alloc<int>();
	*len = sizeof(struct sockaddr_nl);
	EXPECT_EQ(sys_getsockname(fd, (struct sockaddr *)a.u, len), 0);
	return *a;
}

inline long set_opt(user_memory &um, int fd, int level, int name, int v)
{
	auto val = um.alloc<int>();
	*val = v;
	return sys_setsockopt(fd, level, name, (char *)val.u, 4);
}

inline long nl_send(user_memory &um, int fd, const std::vector<u8> &bytes, u32 pid = 0, u32 groups = 0,
		    unsigned int flags = 0)
{
	auto buf = um.alloc<u8>(bytes.size() ? bytes.size() : 1);
	if (!bytes.empty())
		memcpy(buf.k, bytes.data(), bytes.size());
	return sys_sendto(fd, buf.u, bytes.size(), flags, (struct sockaddr *)nl_addr(um, pid, groups).u,
			  sizeof(struct sockaddr_nl));
}

// One received datagram with what recvmsg said about it.
struct received {
	long ret = 0;
	std::vector<u8> data;
	unsigned int msg_flags = 0;
	struct sockaddr_nl from = {};
	std::vector<u8> control;
};

inline received nl_recv(user_memory &um, int fd, size_t n, unsigned int flags = MSG_DONTWAIT, size_t controllen = 0)
{
	if (area.um != &um) {
		area.um = &um;
		area.buf = um.alloc<u8>(recv_area::BUF);
		area.ctl = um.alloc<u8>(recv_area::CTL);
		area.iov = um.alloc<struct iovec>();
		area.name = um.alloc<struct sockaddr_nl>();
		area.mh = um.alloc<struct user_msghdr>();
	}
	EXPECT_LE(n, recv_area::BUF);
	EXPECT_LE(controllen, recv_area::CTL);
	received r;
	area.iov->iov_base = area.buf.u;
	area.iov->iov_len = n;
	auto &mh = area.mh;
	mh->msg_name = area.name.u;
	mh->msg_namelen = sizeof(struct sockaddr_nl);
	mh->msg_iov = area.iov.u;
	mh->msg_iovlen = 1;
	mh->msg_control = controllen ? area.ctl.u : nullptr;
	mh->msg_controllen = controllen;
	mh->msg_flags = 0;
	r.ret = sys_recvmsg(fd, mh.u, flags);
	if (r.ret > 0)
		r.data.assign(area.buf.k, area.buf.k + ((size_t)r.ret < n ? (size_t)r.ret : n));
	r.msg_flags = mh->msg_flags;
	r.from = *area.name;
	r.control.assign(area.ctl.k, area.ctl.k + mh->msg_controllen);
	return r;
}

// A datagram of messages built the way a program packs them.
struct msg_builder {
	std::vector<u8> b;
	size_t start = 0;
	std::vector<size_t> nests;

	msg_builder &msg(u16 type, u16 flags, u32 seq = 1, u32 pid = 0)
	{
		start = b.size();
		struct nlmsghdr h = {16, type, flags, seq, pid};
		put(&h, sizeof(h));
		return *this;
	}
	msg_builder &put(const void *p, size_t n)
	{
		const u8 *c = (const u8 *)p;
		b.insert(b.end(), c, c + n);
		return *this;
	}
	msg_builder &pad()
	{
		while (b.size() % 4)
			b.push_back(0);
		return *this;
	}
	msg_builder &attr(u16 type, const void *p, size_t n)
	{
		struct nlattr a = {(u16)(4 + n), type};
		put(&a, sizeof(a));
		put(p, n);
		return pad();
	}
	msg_builder &u32_(u16 type, u32 v) { return attr(type, &v, 4); }
	msg_builder &u16_(u16 type, u16 v) { return attr(type, &v, 2); }
	msg_builder &str(u16 type, const std::string &s) { return attr(type, s.c_str(), s.size() + 1); }
	msg_builder &nest(u16 type)
	{
		nests.push_back(b.size());
		struct nlattr a = {4, (u16)(type | NLA_F_NESTED)};
		return put(&a, sizeof(a));
	}
	msg_builder &end_nest()
	{
		size_t at = nests.back();
		nests.pop_back();
		u16 len = (u16)(b.size() - at);
		memcpy(&b[at], &len, 2);
		return *this;
	}
	// Closes the message: its length field covers what was put since msg().
	msg_builder &end()
	{
		u32 len = (u32)(b.size() - start);
		memcpy(&b[start], &len, 4);
		return *this;
	}
};

// One message of a received datagram.
struct message {
	struct nlmsghdr h;
	std::vector<u8> payload;
	int error() const
	{
		int e;
		memcpy(&e, payload.data(), 4);
		return e;
	}
};

inline std::vector<message> messages_of(const std::vector<u8> &d)
{
	std::vector<message> out;
	size_t off = 0;
	while (off + 16 <= d.size()) {
		message m;
		memcpy(&m.h, &d[off], 16);
		if (m.h.nlmsg_len < 16 || off + m.h.nlmsg_len > d.size())
			break;
		m.payload.assign(d.begin() + (long)off + 16, d.begin() + (long)off + m.h.nlmsg_len);
		out.push_back(m);
		off += NLMSG_ALIGN(m.h.nlmsg_len);
	}
	return out;
}

// The attributes of a stream, by type (the last one of a type wins); nested ones by their
// payload.
inline std::map<int, std::vector<u8>> attrs_of(const u8 *p, size_t n)
{
	std::map<int, std::vector<u8>> out;
	size_t off = 0;
	while (off + 4 <= n) {
		u16 len, type;
		memcpy(&len, p + off, 2);
		memcpy(&type, p + off + 2, 2);
		if (len < 4 || off + len > n)
			break;
		out[type & NLA_TYPE_MASK] = std::vector<u8>(p + off + 4, p + off + len);
		off += NLA_ALIGN(len);
	}
	return out;
}
inline std::map<int, std::vector<u8>> attrs_of(const std::vector<u8> &v, size_t skip = 0)
{
	return attrs_of(v.data() + skip, v.size() > skip ? v.size() - skip : 0);
}
inline u32 as_u32(const std::vector<u8> &v)
{
	u32 x = 0;
	// An absent attribute reads as 0.
	if (!v.empty())
		memcpy(&x, v.data(), v.size() < 4 ? v.size() : 4);
	return x;
}
inline std::string as_str(const std::vector<u8> &v) { return std::string(v.begin(), v.end()).c_str(); }

// Sends one datagram to the kernel and gathers every message that comes back.
inline std::vector<message> exchange(user_memory &um, int fd, const std::vector<u8> &bytes)
{
	EXPECT_EQ(nl_send(um, fd, bytes, 0), (long)bytes.size());
	std::vector<message> all;
	for (;;) {
		received r = nl_recv(um, fd, 65536);
		if (r.ret <= 0)
			break;
		for (auto &x : messages_of(r.data))
			all.push_back(x);
	}
	return all;
}

// A kernel protocol of the test's: unit 25 in a namespace, whose input runs the request
// loop with the case's handler.
struct test_proto {
	static constexpr int UNIT = 25;
	static inline std::function<int(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *)> handler;
	static inline int calls = 0;
	static inline std::function<void(struct sk_buff *)> raw_input;
	struct sock *sk = nullptr;

	static int run_handler(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
	{
		calls++;
		return handler ? handler(skb, nlh, extack) : 0;
	}
	static void input(struct sk_buff *skb)
	{
		if (raw_input) {
			raw_input(skb);
			return;
		}
		netlink_rcv_skb(skb, run_handler);
	}
	explicit test_proto(struct net *net = &init_net, unsigned int groups = 32,
			    unsigned int flags = NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND)
	{
		struct netlink_kernel_cfg cfg = {};
		cfg.groups = groups;
		cfg.flags = flags;
		cfg.input = input;
		sk = netlink_kernel_create(net, UNIT, &cfg);
		EXPECT_NE(sk, nullptr);
		calls = 0;
		handler = nullptr;
		raw_input = nullptr;
	}
	~test_proto()
	{
		netlink_kernel_release(sk);
		handler = nullptr;
		raw_input = nullptr;
		flush_delayed_fput();
		rcu_barrier();
	}
};

// The module names requested while an instance lives.
struct module_requests {
	static inline std::vector<std::string> names;
	static void probe(void *, char *name, bool, unsigned long) { names.push_back(name); }
	module_requests()
	{
		names.clear();
		EXPECT_EQ(register_trace_module_request(probe, nullptr), 0);
	}
	~module_requests() { unregister_trace_module_request(probe, nullptr); }
};

} // namespace nl_test
