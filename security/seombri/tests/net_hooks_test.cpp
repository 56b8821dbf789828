// SEOmbri's socket hooks behind the framework's wrappers, on sockets and socks made here
// with the family, type and protocol set as the socket layer sets them: the class of a
// socket, creation and its "sockcreate" label, binds and connects with their address
// rules, Unix connects and sends, peer queries, netlink requests per message type, the
// packet parser and the netfilter functions.
#include "hooks_fixture.h"
#include "../net_hooks.h"
#include "../netcache.h"

#include <ombri/af_unix.h>
#include <ombri/lsm_audit.h>
#include <ombri/netfilter.h>
#include <ombri/flow.h>
#include <ombri/request_sock.h>
#include <ombri/sctp.h>
#include <uapi/ombri/audit.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/netlink.h>
#include <uapi/ombri/rtnetlink.h>
#include <uapi/ombri/socket.h>

namespace {

using namespace seombri_test;

// A socket with its inode and sock, labelled by the creation hooks as the socket layer
// would have them label it.
struct test_socket {
	struct super_block *sb = (struct super_block *)calloc(1, sizeof(struct super_block));
	struct socket_alloc *sa = (struct socket_alloc *)calloc(1, sizeof(struct socket_alloc));
	// Allocated at the size of a unix_sock, whose first member is the sock, so the Unix hooks can
	// see it as either; the other families use the front part.
	struct sock *sk = (struct sock *)calloc(1, sizeof(struct unix_sock));
	// Part of sa and not freed by itself; the inode lies beside it, where SOCK_INODE() finds it.
	// sa has to be declared first, since members are initialised in that order.
	struct socket *sock = &sa->socket;
	int create_rc = 0;
	test_socket(int family, int type, int protocol, int kern = 0)
	{
		sa->vfs_inode.i_sb = sb;
		sa->vfs_inode.i_mode = S_IFSOCK | 0777;
		EXPECT_EQ(security_inode_alloc(&sa->vfs_inode), 0);
		EXPECT_EQ(security_sk_alloc(sk, family, GFP_KERNEL), 0);
		sk->sk_family = family;
		sk->sk_type = type;
		sk->sk_protocol = protocol;
		sk->sk_net = &init_net;
		sk->sk_socket = sock;
		sock->sk = sk;
		sock->type = type;
		// The result is kept rather than checked, and the labelling that follows runs even after a
		// refusal, so a test can look at create_rc on a complete socket and the destructor has one
		// path.
		create_rc = security_socket_create(family, type, protocol, kern);
		EXPECT_EQ(security_socket_post_create(sock, family, type, protocol, kern), 0);
	}
	~test_socket()
	{
		security_sk_free(sk);
		security_inode_free(&sa->vfs_inode);
		// Waits for the RCU callbacks already queued, so that none which still refers to the inode
		// runs after the memory is freed.
		rcu_barrier();
		free(sk);
		free(sa);
		free(sb);
	}
	// This is the live record, not a copy: tests also write through it to give a socket a label
	// without acting as its domain.
	struct seombri_sock_label *label() { return seombri_sock(sk); }
	u16 sclass() { return label()->sclass; }
};

std::string class_name(u16 c) { return c ? secclass_map[c - 1].name : "?"; }

struct sockaddr_in in4(u32 addr_host, u16 port)
{
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = cpu_to_be16(port);
	a.sin_addr.s_addr = cpu_to_be32(addr_host);
	return a;
}

class NetHooks : public Hooks {
protected:
	void SetUp() override
	{
		Hooks::SetUp();
		// The three caches hold SIDs found earlier, so they are emptied before each test, lest an
		// answer come from another test's policy.
		seo_netif_cache_flush();
		seo_netnode_cache_flush();
		seo_netport_cache_flush();
	}
	void net_policy(bool ext = false)
	{
		// The SIDs are looked up after the load because their types come from the policy just
		// loaded. Loading again within a test is allowed and brings them up to date; the records
		// of the load itself are dropped.
		ASSERT_EQ(load(ext ? "net-ext" : "net"), 0);
		user_ = sid("system_u:system_r:user_t");
		peer_ = sid("system_u:system_r:peer_t");
		sock_ = sid("system_u:system_r:sock_t");
		pkt_ = sid("system_u:system_r:pkt_t");
		records();
	}
	// The single denial the last step wrote, or a failure.
	std::string one_denial()
	{
		// A wrong count fails the test with the text of all records but does not stop it: the
		// first record, or an empty string, is returned, so the caller's searches still run.
		auto recs = records();
		EXPECT_EQ(recs.size(), 1u);
		std::string all;
		for (auto &r : recs)
			all += r.text + "\n";
		if (recs.size() != 1)
			ADD_FAILURE() << all;
		return recs.empty() ? "" : recs[0].text;
	}
	u32 peer_ = 0, sock_ = 0, pkt_ = 0;
};

// The QEMU suite's policy (usr/seombri_net.c) is the plain one with more rules: it loads,
// and still refuses what that suite expects refused.
TEST_F(NetHooks, TheConfinedProgramsPolicyLoads)
{
	ASSERT_EQ(load("net-qemu"), 0);
	test_socket listener(AF_UNIX, SOCK_STREAM, 0), client(AF_UNIX, SOCK_STREAM, 0), newsk(AF_UNIX, SOCK_STREAM, 0);
	listener.label()->sid = sid("system_u:system_r:peer_t");
	client.label()->sid = sid("system_u:system_r:user_t");
	EXPECT_EQ(security_unix_stream_connect(client.sk, listener.sk, newsk.sk), -EACCES);
	records();
}

TEST_F(NetHooks, ClassesByFamilyTypeAndProtocol)
{
	// plain and ext are the classes expected without and with the extended socket classes. They
	// differ for SCTP, ICMP datagrams, AF_ALG and AF_XDP: without the extension these fall back to
	// rawip_socket in the internet families and to socket elsewhere. Netlink protocols 13 and 22
	// have no class of their own and give netlink_socket in both.
	struct {
		int family, type, protocol;
		const char *plain, *ext;
	} cases[] = {
		{AF_UNIX, SOCK_STREAM, 0, "unix_stream_socket", "unix_stream_socket"},
		{AF_UNIX, SOCK_SEQPACKET, 0, "unix_stream_socket", "unix_stream_socket"},
		{AF_UNIX, SOCK_DGRAM, 0, "unix_dgram_socket", "unix_dgram_socket"},
		{AF_UNIX, SOCK_RAW, 0, "unix_dgram_socket", "unix_dgram_socket"},
		{AF_UNIX, SOCK_RDM, 0, "socket", "socket"},
		{AF_INET, SOCK_STREAM, 0, "tcp_socket", "tcp_socket"},
		{AF_INET6, SOCK_STREAM, IPPROTO_TCP, "tcp_socket", "tcp_socket"},
		{AF_INET, SOCK_STREAM, IPPROTO_SCTP, "rawip_socket", "sctp_socket"},
		{AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP, "rawip_socket", "sctp_socket"},
		{AF_INET, SOCK_DGRAM, 0, "udp_socket", "udp_socket"},
		{AF_INET, SOCK_DGRAM, IPPROTO_ICMP, "rawip_socket", "icmp_socket"},
		{AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, "rawip_socket", "icmp_socket"},
		{AF_INET, SOCK_DCCP, 0, "dccp_socket", "dccp_socket"},
		{AF_INET, SOCK_RAW, IPPROTO_RAW, "rawip_socket", "rawip_socket"},
		{AF_NETLINK, SOCK_RAW, 0, "netlink_route_socket", "netlink_route_socket"},
		{AF_NETLINK, SOCK_RAW, 4, "netlink_tcpdiag_socket", "netlink_tcpdiag_socket"},
		{AF_NETLINK, SOCK_RAW, 7, "netlink_seombri_socket", "netlink_seombri_socket"},
		{AF_NETLINK, SOCK_RAW, 9, "netlink_audit_socket", "netlink_audit_socket"},
		{AF_NETLINK, SOCK_RAW, 13, "netlink_socket", "netlink_socket"},
		{AF_NETLINK, SOCK_RAW, 16, "netlink_generic_socket", "netlink_generic_socket"},
		{AF_NETLINK, SOCK_RAW, 21, "netlink_crypto_socket", "netlink_crypto_socket"},
		{AF_NETLINK, SOCK_RAW, 22, "netlink_socket", "netlink_socket"},
		{AF_ALG, SOCK_SEQPACKET, 0, "socket", "alg_socket"},
		{AF_XDP, SOCK_RAW, 0, "socket", "xdp_socket"},
		{AF_PACKET, SOCK_RAW, 0, "packet_socket", "packet_socket"},
		{AF_KEY, SOCK_RAW, 0, "key_socket", "key_socket"},
		{AF_BRIDGE, SOCK_RAW, 0, "socket", "socket"},
	};
	for (bool ext : {false, true}) {
		net_policy(ext);
		EXPECT_EQ(seombri_state.policy_caps[POLICYDB_CAP_EXTSOCKCLASS], ext);
		for (auto &c : cases)
			EXPECT_EQ(class_name(seombri_socket_class_of(c.family, c.type, c.protocol)), ext ? c.ext : c.plain)
				<< c.family << "/" << c.type << "/" << c.protocol << (ext ? " ext" : "");
	}
}

TEST_F(NetHooks, CreationChecksAndLabelsSockets)
{
	net_policy();
	act_as(user_);
	{
		test_socket s(AF_UNIX, SOCK_STREAM, 0);
		EXPECT_EQ(s.create_rc, 0);
		EXPECT_EQ(s.label()->sid, user_) << "the type transition on the task itself";
		EXPECT_EQ(s.label()->peer_label, SECINITSID_UNLABELED);
		EXPECT_EQ(s.sclass(), SECCLASS_UNIX_STREAM_SOCKET);
		// Label and class are kept twice, on the sock and on the socket's inode, and both have to
		// agree.
		EXPECT_EQ(seombri_inode(SOCK_INODE(s.sock))->sid, user_);
		EXPECT_EQ(seombri_inode(SOCK_INODE(s.sock))->sclass, SECCLASS_UNIX_STREAM_SOCKET);
	}
	// Key sockets may not be created.
	{
		test_socket s(AF_KEY, SOCK_RAW, 0);
		EXPECT_EQ(s.create_rc, -EACCES);
		std::string d = one_denial();
		EXPECT_NE(d.find("{ create }"), std::string::npos) << d;
		EXPECT_NE(d.find("tclass=key_socket"), std::string::npos) << d;
	}
	// "sockcreate" names the label of the sockets created after it.
	struct cred *c = prepare_creds();
	seombri_cred(c)->new_sock_sid = sock_;
	commit_creds(c);
	{
		test_socket s(AF_UNIX, SOCK_STREAM, 0);
		EXPECT_EQ(s.create_rc, 0);
		EXPECT_EQ(s.label()->sid, sock_);
		EXPECT_EQ(context(seombri_inode(SOCK_INODE(s.sock))->sid), "system_u:system_r:sock_t");
	}
	// A kernel socket is SID 1 and passes every check.
	{
		// The last argument marks a kernel socket. The task is still user_t with sockcreate set to
		// sock_t, yet neither counts: the key socket refused above is created and its label is SID
		// 1.
		test_socket s(AF_KEY, SOCK_RAW, 0, 1);
		EXPECT_EQ(s.create_rc, 0);
		EXPECT_EQ(s.label()->sid, SECINITSID_KERNEL);
		struct sockaddr_in a = in4(0x0a000001, 80);
		test_socket t(AF_INET, SOCK_STREAM, IPPROTO_TCP, 1);
		EXPECT_EQ(security_socket_bind(t.sock, (struct sockaddr *)&a, sizeof(a)), 0);
		EXPECT_EQ(security_socket_connect(t.sock, (struct sockaddr *)&a, sizeof(a)), 0);
		EXPECT_EQ(security_socket_listen(s.sock, 1), 0);
		EXPECT_EQ(security_socket_getsockopt(s.sock, 0, 0), 0);
	}
	EXPECT_TRUE(records().empty());
	u32 secid = 0;
	security_sk_getsecid(nullptr, &secid);
	EXPECT_EQ(secid, 8u) << "no sock: any-socket";
}

TEST_F(NetHooks, BindAddressAndPortRules)
{
	net_policy();
	// The port settings a fresh namespace starts with; this machine runs no IPv4 start-up.
	seqlock_init(&init_net.ipv4.ip_local_ports.lock);
	init_net.ipv4.ip_local_ports.range[0] = 32768;
	init_net.ipv4.ip_local_ports.range[1] = 60999;
	init_net.ipv4.sysctl_ip_prot_sock = 1024;
	act_as(user_);
	// name_bind is asked when the port is not 0 and lies below 1024 or outside 32768 to 60999. The
	// rows take both sides of each edge: 32767 is asked and refused, 32768 is not asked. Port 1024
	// is asked as well, but its label is port_t, which user_t may bind, so it leaves no record.
	struct {
		u16 port;
		int rc;
		const char *what;
	} ports[] = {
		{0, 0, "no port"},
		{80, -EACCES, "privileged"},
		{1023, -EACCES, "last privileged"},
		{32767, -EACCES, "below the local range"},
		{32768, 0, "first of the local range"},
		{40001, 0, "inside the range: no name_bind"},
		{60999, 0, "last of the local range"},
		{61000, -EACCES, "above the local range"},
		{1024, 0, "outside the range, port_t"},
	};
	for (auto &p : ports) {
		test_socket s(AF_INET, SOCK_STREAM, IPPROTO_TCP);
		struct sockaddr_in a = in4(0x0a000001, p.port);
		EXPECT_EQ(security_socket_bind(s.sock, (struct sockaddr *)&a, sizeof(a)), p.rc) << p.what;
		auto recs = records();
		if (p.rc) {
			ASSERT_EQ(recs.size(), 1u) << p.what;
			EXPECT_NE(recs[0].text.find("{ name_bind }"), std::string::npos) << recs[0].text;
			EXPECT_NE(recs[0].text.find("tcontext=system_u:system_r:priv_t tclass=tcp_socket"),
				  std::string::npos)
				<< recs[0].text;
		} else {
			EXPECT_TRUE(recs.empty()) << p.what << ": " << (recs.empty() ? "" : recs[0].text);
		}
	}
	// The address family and length rules, for TCP and SCTP.
	struct {
		int protocol;
		u16 family;
		u32 addr;
		int len;
		int rc;
	} addrs[] = {
		{IPPROTO_TCP, AF_INET, 0, 1, -EINVAL},
		{IPPROTO_TCP, AF_INET, 0, 15, -EINVAL},
		{IPPROTO_TCP, AF_INET, 0, 16, 0},
		{IPPROTO_TCP, AF_UNSPEC, 0, 16, 0},
		{IPPROTO_TCP, AF_UNSPEC, 0x7f000001, 16, -EAFNOSUPPORT},
		{IPPROTO_SCTP, AF_UNSPEC, 0x7f000001, 16, -EINVAL},
		{IPPROTO_TCP, AF_UNIX, 0, 16, -EAFNOSUPPORT},
		{IPPROTO_SCTP, AF_UNIX, 0, 16, -EINVAL},
		{IPPROTO_TCP, AF_INET6, 0, 23, -EINVAL},
		{IPPROTO_TCP, AF_INET6, 0, 24, 0},
	};
	net_policy(true);
	act_as(user_);
	// len is the length claimed to the hook. One byte cannot hold the family; 15 is one short of a
	// sockaddr_in; IPv6 passes from 24 bytes, the structure without its 4-byte scope id. AF_UNSPEC
	// is accepted as IPv4 when the address is 0 and refused for 127.0.0.1. For a wrong family SCTP
	// expects -EINVAL where TCP has -EAFNOSUPPORT.
	for (auto &c : addrs) {
		test_socket s(AF_INET, SOCK_STREAM, c.protocol);
		struct sockaddr_in6 a6 = {};
		// Port 0 keeps name_bind out of it, so family, length and address alone decide.
		struct sockaddr_in a = in4(c.addr, 0);
		a.sin_family = c.family;
		void *addr = &a;
		if (c.family == AF_INET6) {
			a6.sin6_family = AF_INET6;
			addr = &a6;
		}
		EXPECT_EQ(security_socket_bind(s.sock, (struct sockaddr *)addr, c.len), c.rc)
			<< class_name(s.sclass()) << " family " << c.family << " len " << c.len;
	}
	EXPECT_TRUE(records().empty());
}

TEST_F(NetHooks, ConnectAddressRules)
{
	net_policy(true);
	act_as(user_);
	// AF_UNSPEC, which dissolves a connection, passes with the 2 bytes of the family alone.
	// Otherwise TCP needs 16 bytes for IPv4 and 24 for IPv6, and port 5000 is one that user_t may
	// connect to. sa_family is the address's and may differ from the socket's: an IPv6 address
	// passes here on an IPv4 socket.
	struct {
		int family, type, protocol;
		u16 sa_family;
		u16 port;
		int len;
		int rc;
	} cases[] = {
		{AF_INET, SOCK_STREAM, IPPROTO_TCP, AF_UNSPEC, 0, 2, 0},
		{AF_UNIX, SOCK_DGRAM, 0, AF_UNSPEC, 0, 2, 0},
		{AF_INET, SOCK_STREAM, IPPROTO_TCP, AF_INET, 5000, 1, -EINVAL},
		{AF_UNIX, SOCK_STREAM, 0, AF_UNIX, 0, 1, -EINVAL},
		{AF_INET, SOCK_STREAM, IPPROTO_TCP, AF_INET, 5000, 15, -EINVAL},
		{AF_INET, SOCK_STREAM, IPPROTO_TCP, AF_INET, 5000, 16, 0},
		{AF_INET, SOCK_STREAM, IPPROTO_TCP, AF_INET6, 5000, 23, -EINVAL},
		{AF_INET, SOCK_STREAM, IPPROTO_TCP, AF_INET6, 5000, 24, 0},
		{AF_INET, SOCK_STREAM, IPPROTO_TCP, AF_UNIX, 80, 16, -EAFNOSUPPORT},
		{AF_INET, SOCK_STREAM, IPPROTO_SCTP, AF_UNIX, 80, 16, -EINVAL},
		// UDP does not connect to named ports: any family passes.
		{AF_INET, SOCK_DGRAM, IPPROTO_UDP, AF_UNIX, 80, 16, 0},
	};
	for (auto &c : cases) {
		test_socket s(c.family, c.type, c.protocol);
		// One structure serves all rows: the family and the port lie at the same offsets in the
		// IPv4 and IPv6 addresses, and its 28 bytes cover the longest length, 24.
		struct sockaddr_in6 a = {};
		a.sin6_family = c.sa_family;
		a.sin6_port = cpu_to_be16(c.port);
		EXPECT_EQ(security_socket_connect(s.sock, (struct sockaddr *)&a, c.len), c.rc)
			<< class_name(s.sclass()) << " family " << c.sa_family << " len " << c.len;
	}
	EXPECT_TRUE(records().empty());
	// name_connect is asked of the destination port's label.
	seombri_state.enforcing = false;
	// Permissive mode lets the connect run through, so what is denied is logged on the way. peer_t
	// may be refused other permissions besides, so the loop looks for one record that has both
	// name_connect and the port's label.
	act_as(peer_);
	test_socket s(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	struct sockaddr_in a = in4(0x0a000001, 80);
	EXPECT_EQ(security_socket_connect(s.sock, (struct sockaddr *)&a, sizeof(a)), 0) << "permissive";
	auto recs = records();
	bool named = false;
	for (auto &r : recs)
		named |= r.text.find("{ name_connect }") != std::string::npos &&
			 r.text.find("tcontext=system_u:system_r:priv_t tclass=tcp_socket") != std::string::npos;
	EXPECT_TRUE(named);
	seombri_state.enforcing = true;
}

TEST_F(NetHooks, UnixConnectSendAndPeerLabels)
{
	net_policy();
	cred_test::user_memory um;
	// A socket takes the label of the task that creates it, so the order of act_as() and the
	// declarations decides who owns what.
	act_as(peer_);
	test_socket listener(AF_UNIX, SOCK_STREAM, 0);
	test_socket dgram_peer(AF_UNIX, SOCK_DGRAM, 0);
	act_as(user_);
	test_socket client(AF_UNIX, SOCK_STREAM, 0);
	test_socket newsk(AF_UNIX, SOCK_STREAM, 0);
	EXPECT_EQ(security_unix_stream_connect(client.sk, listener.sk, newsk.sk), -EACCES);
	std::string d = one_denial();
	EXPECT_NE(d.find("{ connectto }"), std::string::npos) << d;
	EXPECT_NE(d.find("scontext=system_u:system_r:user_t tcontext=system_u:system_r:peer_t tclass=unix_stream_socket"),
		  std::string::npos)
		<< d;
	test_socket dgram(AF_UNIX, SOCK_DGRAM, 0);
	EXPECT_EQ(security_unix_may_send(dgram.sock, dgram_peer.sock), -EACCES);
	d = one_denial();
	EXPECT_NE(d.find("{ sendto }"), std::string::npos) << d;
	EXPECT_NE(d.find("tclass=unix_dgram_socket"), std::string::npos) << d;

	// A connect to its own listener: each end's peer is the other.
	test_socket own(AF_UNIX, SOCK_STREAM, 0);
	EXPECT_EQ(security_unix_stream_connect(client.sk, own.sk, newsk.sk), 0);
	EXPECT_EQ(newsk.label()->peer_label, user_);
	EXPECT_EQ(newsk.label()->sid, user_);
	EXPECT_EQ(client.label()->peer_label, user_);

	// Peer queries: the context with its NUL, too small a buffer, and classes without.
	test_socket a(AF_UNIX, SOCK_STREAM, 0), b(AF_UNIX, SOCK_STREAM, 0);
	act_as(peer_);
	test_socket p(AF_UNIX, SOCK_STREAM, 0);
	act_as(user_);
	// Each end gets the other's SID as its peer, so a reports peer_t and p, asked below, user_t. b
	// is left out and stays unconnected.
	EXPECT_EQ(security_socket_socketpair(a.sock, p.sock), 0);
	auto buf = um.alloc<char>(256);
	auto len = um.alloc<int>();
	EXPECT_EQ(security_socket_getpeersec_stream(a.sock, buf.u, len.u, 256), 0);
	const char want[] = "system_u:system_r:peer_t";
	// 24 characters and the NUL give 25; the string compare uses that length, so the NUL is
	// checked as well.
	EXPECT_EQ(*len.k, (int)sizeof(want));
	EXPECT_EQ(std::string(buf.k, sizeof(want)), std::string(want, sizeof(want)));
	EXPECT_EQ(security_socket_getpeersec_stream(p.sock, buf.u, len.u, 256), 0);
	EXPECT_STREQ(buf.k, "system_u:system_r:user_t");
	*len.k = 0;
	// The buffer is one byte too small. The length was set to 0 just before, so the 25 found
	// afterwards was written by this very call.
	EXPECT_EQ(security_socket_getpeersec_stream(a.sock, buf.u, len.u, sizeof(want) - 1), -ERANGE);
	EXPECT_EQ(*len.k, (int)sizeof(want)) << "the length is told when it does not fit";
	EXPECT_EQ(security_socket_getpeersec_stream(b.sock, buf.u, len.u, 256), 0);
	EXPECT_STREQ(buf.k, "system_u:system_r:unlabeled_t") << "unconnected";
	EXPECT_EQ(security_socket_getpeersec_stream(dgram.sock, buf.u, len.u, 256), -ENOPROTOOPT);
	test_socket udp(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	EXPECT_EQ(security_socket_getpeersec_stream(udp.sock, buf.u, len.u, 256), -ENOPROTOOPT);
	// A datagram's peer on a Unix socket is the socket inode's label.
	u32 secid = 0;
	// There is no packet here, so a Unix socket answers from its own inode, while the UDP socket,
	// with nothing to read a peer from, gives -EINVAL.
	EXPECT_EQ(security_socket_getpeersec_dgram(dgram_peer.sock, nullptr, &secid), 0);
	EXPECT_EQ(secid, peer_);
	EXPECT_EQ(security_socket_getpeersec_dgram(udp.sock, nullptr, &secid), -EINVAL);
	EXPECT_TRUE(records().empty());
}

TEST_F(NetHooks, NetlinkMessagePermissions)
{
	// Turns the lookup's answer into a word the table can hold: the permission's name, or the name
	// of the error. A found permission is a mask with one bit, whose index picks the name.
	auto perm = [](u16 sclass, u16 type) -> std::string {
		u32 p = 0;
		int rc = seombri_nlmsg_lookup(sclass, type, &p);
		if (rc)
			return rc == -EINVAL ? "EINVAL" : rc == -ENOENT ? "ENOENT" : "?";
		return secclass_map[sclass - 1].perms[__builtin_ctz(p)];
	};
	// EINVAL means that the class has a table without this type, ENOENT that the class has no
	// table. The extended column differs for RTM_GETLINK, RTM_GETNEIGH and RTM_GETNEIGHTBL. The
	// audit rows from 1099 to 3000 stand on both sides of two relay ranges, 1100 to 1199 and 2100
	// to 2999.
	struct {
		u16 sclass, type;
		const char *plain, *ext;
	} cases[] = {
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_GETLINK, "nlmsg_read", "nlmsg_readpriv"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_GETNEIGH, "nlmsg_read", "nlmsg_getneigh"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_GETNEIGHTBL, "nlmsg_read", "nlmsg_getneigh"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_GETROUTE, "nlmsg_read", "nlmsg_read"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_NEWLINK, "nlmsg_write", "nlmsg_write"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_DELNSID, "nlmsg_write", "nlmsg_write"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_GETNSID, "nlmsg_read", "nlmsg_read"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_NEWSTATS, "nlmsg_read", "nlmsg_read"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_GETNEXTHOP, "nlmsg_read", "nlmsg_read"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_DELNEXTHOP, "nlmsg_write", "nlmsg_write"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, RTM_NEWNEIGHTBL, "EINVAL", "EINVAL"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 107, "EINVAL", "EINVAL"},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 18, "nlmsg_read", "nlmsg_read"},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 20, "nlmsg_read", "nlmsg_read"},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 21, "nlmsg_write", "nlmsg_write"},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 22, "EINVAL", "EINVAL"},
		{SECCLASS_NETLINK_XFRM_SOCKET, 0x10, "nlmsg_write", "nlmsg_write"},
		{SECCLASS_NETLINK_XFRM_SOCKET, 0x12, "nlmsg_read", "nlmsg_read"},
		{SECCLASS_NETLINK_XFRM_SOCKET, 0x26, "nlmsg_read", "nlmsg_read"},
		{SECCLASS_NETLINK_XFRM_SOCKET, 0x27, "EINVAL", "EINVAL"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, AUDIT_GET, "nlmsg_read", "nlmsg_read"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, AUDIT_LIST_RULES, "nlmsg_readpriv", "nlmsg_readpriv"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, AUDIT_TTY_SET, "nlmsg_tty_audit", "nlmsg_tty_audit"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, AUDIT_USER, "nlmsg_relay", "nlmsg_relay"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1099, "EINVAL", "EINVAL"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1100, "nlmsg_relay", "nlmsg_relay"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1199, "nlmsg_relay", "nlmsg_relay"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1200, "EINVAL", "EINVAL"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 2099, "EINVAL", "EINVAL"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 2100, "nlmsg_relay", "nlmsg_relay"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 2999, "nlmsg_relay", "nlmsg_relay"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 3000, "EINVAL", "EINVAL"},
		{SECCLASS_NETLINK_GENERIC_SOCKET, 16, "ENOENT", "ENOENT"},
		{SECCLASS_NETLINK_SOCKET, 16, "ENOENT", "ENOENT"},
	};
	// The extended policy first, then the plain one: a reload puts the plain answers back.
	for (bool ext : {true, false}) {
		net_policy(ext);
		for (auto &c : cases)
			EXPECT_EQ(perm(c.sclass, c.type), ext ? c.ext : c.plain)
				<< class_name(c.sclass) << " " << c.type << (ext ? " ext" : "");
	}
}

// A buffer of netlink messages as the socket layer hands it over.
struct nl_buffer {
	std::vector<u8> bytes;
	// len is the length the header claims, room the bytes really taken; a room of 0 takes the
	// aligned length, so len 17 occupies 20 bytes. Giving both builds messages that lie: msg(type,
	// 64, 32) claims twice what is there. The header's 16 bytes are copied in whatever len says,
	// so the space must be at least 16. It returns itself, so calls chain.
	nl_buffer &msg(u16 type, u32 len = 16, u32 room = 0)
	{
		size_t at = bytes.size();
		bytes.resize(at + (room ? room : NLMSG_ALIGN(len)));
		struct nlmsghdr h = {};
		h.nlmsg_len = len;
		h.nlmsg_type = type;
		memcpy(bytes.data() + at, &h, sizeof(h));
		return *this;
	}
	struct sk_buff *skb()
	{
		struct sk_buff *s = alloc_skb(bytes.size() + 1, GFP_KERNEL);
		skb_put_data(s, bytes.data(), bytes.size());
		return s;
	}
};

TEST_F(NetHooks, NetlinkSendWalksTheMessages)
{
	net_policy();
	act_as(user_);
	test_socket route(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	test_socket audit(AF_NETLINK, SOCK_RAW, NETLINK_AUDIT);
	test_socket generic(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
	auto send = [&](test_socket &s, nl_buffer b, std::string *log = nullptr) {
		struct sk_buff *skb = b.skb();
		int rc;
		std::string l = vfs_test::captured([&] { rc = security_netlink_send(s.sk, skb); });
		if (log)
			*log = l;
		kfree_skb(skb);
		return rc;
	};
	// Reading is allowed, so both messages pass. In the next call the first would pass as well,
	// but one refused message refuses the whole buffer.
	EXPECT_EQ(send(route, nl_buffer().msg(RTM_GETLINK).msg(RTM_GETROUTE, 20)), 0);
	EXPECT_EQ(send(route, nl_buffer().msg(RTM_GETLINK).msg(RTM_NEWLINK)), -EACCES);
	std::string d = one_denial();
	EXPECT_NE(d.find("{ nlmsg_write }"), std::string::npos) << d;
	EXPECT_NE(d.find("tclass=netlink_route_socket"), std::string::npos) << d;
	// A message of a type the table lacks: warned, refused when enforcing.
	std::string log;
	EXPECT_EQ(send(route, nl_buffer().msg(RTM_GETLINK).msg(RTM_NEWNEIGHTBL), &log), -EINVAL);
	char want[160];
	snprintf(want, sizeof(want),
		 "SEOmbri: unrecognized netlink message: protocol=0 nlmsg_type=64 sclass=netlink_route_socket "
		 "pid=%d comm=%s\n",
		 task_pid_nr(current), current->comm);
	EXPECT_NE(log.find(want), std::string::npos) << log;
	// An unknown type writes to the kernel log and not to the audit records, as no permission was
	// refused.
	EXPECT_TRUE(records().empty());
	// The walk's ends: a length of 0, a length past the data, a short tail, a last message
	// whose aligned length reaches the end.
	EXPECT_EQ(send(route, nl_buffer().msg(RTM_GETLINK, 0, 16).msg(RTM_NEWLINK)), 0);
	// A length below the header's 16 bytes, 0 or 15, ends the walk, so the RTM_NEWLINK behind it
	// is not looked at; the lone message that claims 64 bytes in 32 ends it too. The length 17 is
	// valid and leads on to offset 20, where RTM_NEWLINK is found and refused.
	EXPECT_EQ(send(route, nl_buffer().msg(RTM_GETLINK, 15, 16).msg(RTM_NEWLINK)), 0);
	EXPECT_EQ(send(route, nl_buffer().msg(RTM_NEWLINK, 64, 32)), 0);
	EXPECT_EQ(send(route, nl_buffer().msg(RTM_GETLINK, 17).msg(RTM_NEWLINK)), -EACCES) << "17 rounds to 20";
	one_denial();
	// Audit: relay allowed, reading state not.
	EXPECT_EQ(send(audit, nl_buffer().msg(1100).msg(2999).msg(AUDIT_USER)), 0);
	EXPECT_EQ(send(audit, nl_buffer().msg(AUDIT_GET)), -EACCES);
	d = one_denial();
	EXPECT_NE(d.find("{ nlmsg_read }"), std::string::npos) << d;
	EXPECT_NE(d.find("tclass=netlink_audit_socket"), std::string::npos) << d;
	EXPECT_EQ(send(audit, nl_buffer().msg(AUDIT_TTY_SET)), -EACCES);
	d = one_denial();
	EXPECT_NE(d.find("{ nlmsg_tty_audit }"), std::string::npos) << d;
	// Generic netlink's messages are not checked.
	EXPECT_EQ(send(generic, nl_buffer().msg(RTM_NEWLINK).msg(0xffff)), 0);
	EXPECT_TRUE(records().empty());
	// Permissive (last: the cache then grants what it logged), the walk goes on past an
	// unknown type and checks what follows.
	seombri_state.enforcing = false;
	EXPECT_EQ(send(route, nl_buffer().msg(RTM_NEWNEIGHTBL).msg(RTM_NEWLINK), &log), 0);
	EXPECT_NE(log.find("nlmsg_type=64"), std::string::npos) << log;
	d = one_denial();
	EXPECT_NE(d.find("{ nlmsg_write }"), std::string::npos) << d;
	EXPECT_NE(d.find("permissive=1"), std::string::npos) << d;
	seombri_state.enforcing = true;
}

TEST_F(NetHooks, RouteReadNeedsTheExtendedPermissionsOfTheConfigurationBits)
{
	net_policy(true);
	act_as(user_);
	test_socket route(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	// The plain policy lets user_t send RTM_GETLINK as an ordinary read. With the two
	// configuration bits the types ask for nlmsg_readpriv and nlmsg_getneigh instead, which this
	// policy does not grant.
	for (u16 type : {RTM_GETLINK, RTM_GETNEIGH}) {
		nl_buffer b;
		b.msg(type);
		struct sk_buff *skb = b.skb();
		EXPECT_EQ(security_netlink_send(route.sk, skb), -EACCES) << type;
		kfree_skb(skb);
		std::string d = one_denial();
		EXPECT_NE(d.find(type == RTM_GETLINK ? "{ nlmsg_readpriv }" : "{ nlmsg_getneigh }"), std::string::npos)
			<< d;
	}
}

// A packet of the family with its network header at the start of the data.
struct sk_buff *packet(const std::vector<u8> &bytes, u16 eth_proto)
{
	struct sk_buff *skb = alloc_skb(bytes.size() + 16, GFP_KERNEL);
	skb_put_data(skb, bytes.data(), bytes.size());
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(eth_proto);
	return skb;
}

std::vector<u8> ipv4(u8 ihl_words, u8 proto, u16 frag, std::vector<u8> payload = {})
{
	// The header gets at least 20 bytes even if its length field says less: 4 words claim 16, and
	// the packet is malformed by its field, not by being short. The total length and checksum
	// fields stay 0.
	std::vector<u8> p(ihl_words * 4 < 20 ? 20 : ihl_words * 4, 0);
	p[0] = (u8)(0x40 | ihl_words);
	// The upper three bits are flags, the lower 13 the offset: 0x2000 is a first fragment with
	// more to come, 0x0001 a later one.
	p[6] = (u8)(frag >> 8);
	p[7] = (u8)frag;
	p[9] = proto;
	u8 src[4] = {10, 0, 0, 9}, dst[4] = {192, 168, 1, 2};
	memcpy(&p[12], src, 4);
	memcpy(&p[16], dst, 4);
	p.insert(p.end(), payload.begin(), payload.end());
	return p;
}

TEST_F(NetHooks, PacketParsing)
{
	std::vector<u8> tcp(20, 0);
	tcp[0] = 0x1f, tcp[1] = 0x90, tcp[2] = 0x00, tcp[3] = 0x50; // 8080 -> 80
	struct {
		std::vector<u8> bytes;
		int rc;
		u16 sport, dport;
	} cases[] = {
		{ipv4(5, IPPROTO_TCP, 0, tcp), 0, 8080, 80},
		{ipv4(6, IPPROTO_TCP, 0, tcp), 0, 8080, 80},
		{ipv4(5, IPPROTO_TCP, 0x2000, tcp), 0, 8080, 80},
		{ipv4(5, IPPROTO_TCP, 0x0001, tcp), 0, 0, 0},
		{ipv4(5, IPPROTO_UDP, 0, std::vector<u8>(tcp.begin(), tcp.begin() + 8)), 0, 8080, 80},
		{ipv4(5, IPPROTO_UDP, 0, std::vector<u8>(tcp.begin(), tcp.begin() + 7)), 0, 0, 0},
		{ipv4(5, IPPROTO_ICMP, 0, tcp), 0, 0, 0},
		{ipv4(4, IPPROTO_TCP, 0, tcp), -EINVAL, 0, 0},
		{std::vector<u8>(19, 0x45), -EINVAL, 0, 0},
	};
	// A header of 6 words moves the ports 4 bytes on, and they must still be found. A later
	// fragment, a UDP header cut to 7 bytes and ICMP have no ports to give: the parse succeeds and
	// leaves both 0. A bad IP header, by its length field or by having 19 bytes, is an error.
	for (auto &c : cases) {
		struct sk_buff *skb = packet(c.bytes, ETH_P_IP);
		struct common_audit_data ad = {};
		struct lsm_network_audit net = {};
		ad.type = LSM_AUDIT_DATA_NET;
		ad.u.net = &net;
		net.family = AF_INET;
		char *addrp = nullptr;
		u8 proto = 0;
		int rc;
		// The fourth argument asks for the source address: addrp then points into net, not into
		// the packet. Passing 0, as the IPv6 part does, gives the destination.
		std::string log = vfs_test::captured([&] { rc = seombri_parse_skb(skb, &ad, &addrp, 1, &proto); });
		EXPECT_EQ(rc, c.rc) << c.bytes.size();
		if (rc) {
			EXPECT_NE(log.find("SEOmbri: failure in seombri_parse_skb(), unable to parse packet\n"),
				  std::string::npos)
				<< log;
		} else {
			EXPECT_EQ(addrp, (char *)&net.fam.v4.saddr);
			EXPECT_EQ(be32_to_cpu(net.fam.v4.saddr), 0x0a000009u);
			EXPECT_EQ(be32_to_cpu(net.fam.v4.daddr), 0xc0a80102u);
			EXPECT_EQ(be16_to_cpu(net.sport), c.sport);
			EXPECT_EQ(be16_to_cpu(net.dport), c.dport);
			EXPECT_EQ(proto, c.bytes[9]);
		}
		kfree_skb(skb);
	}
	// IPv6: a hop-by-hop header before UDP; the destination side when asked.
	std::vector<u8> v6(40, 0);
	v6[0] = 0x60;
	// Byte 6 names the header that follows. Bytes 8 to 23 are the source, here fe80::, and 24 to
	// 39 the destination, ::7.
	v6[6] = IPPROTO_HOPOPTS;
	v6[8] = 0xfe, v6[9] = 0x80, v6[39] = 7;
	// UDP comes next; length 0 means 8 bytes in all, filled by one padding option with 4 bytes of
	// data.
	std::vector<u8> hop = {IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0};
	std::vector<u8> udp = {0x00, 0x35, 0x04, 0xd2, 0, 8, 0, 0};
	v6.insert(v6.end(), hop.begin(), hop.end());
	v6.insert(v6.end(), udp.begin(), udp.end());
	// The whole packet has 56 bytes. Without its last 8 the UDP header is gone, and the parse
	// succeeds with ports of 0; 39 bytes are one short of the IPv6 header, which is an error.
	for (size_t cut : {v6.size(), v6.size() - 8, (size_t)39}) {
		std::vector<u8> b(v6.begin(), v6.begin() + cut);
		struct sk_buff *skb = packet(b, ETH_P_IPV6);
		struct common_audit_data ad = {};
		struct lsm_network_audit net = {};
		ad.u.net = &net;
		net.family = AF_INET6;
		char *addrp = nullptr;
		int rc;
		vfs_test::captured([&] { rc = seombri_parse_skb(skb, &ad, &addrp, 0, nullptr); });
		if (cut == 39) {
			EXPECT_EQ(rc, -EINVAL);
		} else {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(addrp, (char *)&net.fam.v6.daddr);
			EXPECT_EQ(net.fam.v6.daddr.s6_addr[15], 7);
			EXPECT_EQ(be16_to_cpu(net.sport), cut == v6.size() ? 53 : 0);
			EXPECT_EQ(be16_to_cpu(net.dport), cut == v6.size() ? 1234 : 0);
		}
		kfree_skb(skb);
	}
}

TEST_F(NetHooks, NetfilterVerdicts)
{
	std::vector<u8> tcp(20, 0);
	for (bool ext : {false, true}) {
		net_policy(ext);
		act_as(user_);
		test_socket s(AF_INET, SOCK_STREAM, IPPROTO_TCP);
		struct sk_buff *skb = packet(ipv4(5, IPPROTO_TCP, 0, tcp), ETH_P_IP);
		// The packet borrows the sock without taking a reference, so sk is set to null again
		// before the packet is freed.
		skb->sk = s.sk;
		skb->secmark = pkt_;
		// Without secmark users, nothing is checked either way.
		EXPECT_EQ(seombri_ip_postroute(skb, nullptr, AF_INET), (unsigned)NF_ACCEPT);
		EXPECT_EQ(seombri_ip_forward(skb, nullptr, AF_INET), (unsigned)NF_ACCEPT);
		// From here the secmark on the packet counts. The increment is undone at the end of the
		// round, or the next one would not start without users.
		security_secmark_refcount_inc();
		if (!ext) {
			// The older rule: a denied send refuses too, forwarding is not checked.
			EXPECT_EQ(seombri_ip_forward(skb, nullptr, AF_INET), (unsigned)NF_ACCEPT);
			// NF_DROP_ERR packs the error into the verdict, so the sender learns of ECONNREFUSED;
			// the plain NF_DROP expected of a forward or a malformed packet carries none.
			EXPECT_EQ(seombri_ip_postroute(skb, nullptr, AF_INET), (unsigned)NF_DROP_ERR(-ECONNREFUSED));
		} else {
			EXPECT_EQ(seombri_ip_postroute(skb, nullptr, AF_INET), (unsigned)NF_DROP_ERR(-ECONNREFUSED));
			skb->sk = nullptr; // the kernel's own packet: SID 1 may send it
			EXPECT_EQ(seombri_ip_postroute(skb, nullptr, AF_INET), (unsigned)NF_ACCEPT);
			// A forwarded packet's peer is the null SID: forward_in and forward_out refused.
			skb->skb_iif = 3;
			// A nonzero skb_iif with no sock marks the packet as forwarded, where the same packet
			// passed a moment ago as the kernel's own.
			EXPECT_EQ(seombri_ip_postroute(skb, nullptr, AF_INET), (unsigned)NF_DROP_ERR(-ECONNREFUSED));
			EXPECT_EQ(seombri_ip_forward(skb, nullptr, AF_INET), (unsigned)NF_DROP);
		}
		std::string d;
		for (auto &r : records())
			d += r.text + "\n";
		EXPECT_NE(d.find("{ send } for"), std::string::npos) << d;
		EXPECT_NE(d.find("tcontext=system_u:system_r:pkt_t tclass=packet"), std::string::npos) << d;
		// A malformed packet is dropped once the rules look at it.
		struct sk_buff *bad = packet(ipv4(4, IPPROTO_TCP, 0, tcp), ETH_P_IP);
		bad->sk = s.sk;
		std::string log = vfs_test::captured(
			[&] { EXPECT_EQ(seombri_ip_postroute(bad, nullptr, AF_INET), (unsigned)NF_DROP); });
		EXPECT_NE(log.find("unable to parse packet"), std::string::npos);
		security_secmark_refcount_dec();
		EXPECT_EQ(seombri_ip_output(skb), (unsigned)NF_ACCEPT);
		skb->sk = nullptr;
		bad->sk = nullptr;
		kfree_skb(skb);
		kfree_skb(bad);
		records();
	}
}

TEST_F(NetHooks, ReceiveChecksThePacketsSecmark)
{
	net_policy();
	act_as(user_);
	test_socket s(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
	std::vector<u8> udp(8, 0);
	struct sk_buff *skb = packet(ipv4(5, IPPROTO_UDP, 0, udp), ETH_P_IP);
	skb->secmark = pkt_;
	EXPECT_EQ(security_sock_rcv_skb(s.sk, skb), 0) << "no secmark users";
	security_secmark_refcount_inc();
	EXPECT_EQ(security_sock_rcv_skb(s.sk, skb), -EACCES) << "an IPv4 packet on an IPv6 socket";
	std::string d = one_denial();
	EXPECT_NE(d.find("{ recv }"), std::string::npos) << d;
	EXPECT_NE(d.find("saddr=10.0.0.9"), std::string::npos) << d;
	security_secmark_refcount_dec();
	test_socket u(AF_UNIX, SOCK_DGRAM, 0);
	EXPECT_EQ(security_sock_rcv_skb(u.sk, skb), 0) << "only internet sockets";
	kfree_skb(skb);
}

TEST_F(NetHooks, TunDevicesAndSecmarkRelabel)
{
	net_policy();
	act_as(user_);
	void *tun = nullptr;
	EXPECT_EQ(security_tun_dev_alloc_security(&tun), 0);
	EXPECT_EQ(security_tun_dev_create(), 0);
	EXPECT_EQ(security_tun_dev_attach_queue(tun), 0);
	test_socket s(AF_UNIX, SOCK_DGRAM, 0);
	// Attaching gives the socket the device's SID and changes its class: it was made as a
	// unix_dgram_socket and becomes a tun_socket.
	EXPECT_EQ(security_tun_dev_attach(s.sk, tun), 0);
	EXPECT_EQ(s.label()->sid, user_);
	EXPECT_EQ(s.sclass(), SECCLASS_TUN_SOCKET);
	// Opening another domain's device relabels it: relabelfrom it is not allowed.
	act_as(peer_);
	EXPECT_EQ(security_tun_dev_open(tun), -EACCES);
	std::string d = one_denial();
	EXPECT_NE(d.find("{ relabelfrom }"), std::string::npos) << d;
	act_as(user_);
	EXPECT_EQ(security_tun_dev_open(tun), 0) << "its own";
	security_tun_dev_free_security(tun);
	EXPECT_EQ(security_secmark_relabel_packet(pkt_), -EACCES);
	d = one_denial();
	EXPECT_NE(d.find("{ relabelto }"), std::string::npos) << d;
	act_as(SECINITSID_KERNEL);
	EXPECT_EQ(security_secmark_relabel_packet(user_), 0);
}

TEST_F(NetHooks, SctpAssociationsAndAddressLists)
{
	net_policy(true);
	act_as(user_);
	test_socket s(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
	ASSERT_EQ(s.sclass(), SECCLASS_SCTP_SOCKET);
	struct sctp_endpoint ep = {};
	ep.base.sk = s.sk;
	// The first association names the peer (unlabeled: no peer labels here); the same peer
	// again needs nothing.
	EXPECT_EQ(security_sctp_assoc_request(&ep, nullptr), 0);
	EXPECT_EQ(s.label()->peer_label, SECINITSID_UNLABELED);
	EXPECT_EQ(ep.secid, user_);
	EXPECT_EQ(ep.peer_secid, SECINITSID_UNLABELED);
	EXPECT_EQ(security_sctp_assoc_request(&ep, nullptr), 0);
	// Another peer than the stored one needs "association" from the stored one.
	s.label()->peer_label = peer_;
	// The stored peer is the subject and the new one the object, so the record names peer_t first
	// and the unlabeled context second.
	EXPECT_EQ(security_sctp_assoc_request(&ep, nullptr), -EACCES);
	std::string d = one_denial();
	EXPECT_NE(d.find("{ association }"), std::string::npos) << d;
	EXPECT_NE(d.find("scontext=system_u:system_r:peer_t tcontext=system_u:system_r:unlabeled_t tclass=sctp_socket"),
		  std::string::npos)
		<< d;
	// An accepted association's sock takes the endpoint's SIDs.
	test_socket child(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
	// sock_t is a SID that s itself does not have, so the check shows that the clone reads the
	// endpoint and not the listening sock.
	ep.secid = sock_;
	ep.peer_secid = peer_;
	security_sctp_sk_clone(&ep, s.sk, child.sk);
	EXPECT_EQ(child.label()->sid, sock_);
	EXPECT_EQ(child.label()->peer_label, peer_);

	// Address lists: every address through the bind or connect rule.
	struct sockaddr_in list[3] = {in4(0x0a000001, 5000), in4(0x0a000002, 80), in4(0x0a000003, 5001)};
	// The addresses lie packed, 16 bytes each, and len says how many are seen: 16 is the first
	// alone, 48 all three. The walk stops at the first refusal, so the second address, port 80,
	// gives one record.
	auto call = [&](int op, int len) { return security_sctp_bind_connect(s.sk, op, (struct sockaddr *)list, len); };
	EXPECT_EQ(call(SCTP_SOCKOPT_BINDX_ADD, 16), 0);
	EXPECT_TRUE(records().empty());
	EXPECT_EQ(call(SCTP_SOCKOPT_BINDX_ADD, 48), -EACCES) << "the second address's port";
	d = one_denial();
	EXPECT_NE(d.find("{ name_bind }"), std::string::npos) << d;
	EXPECT_EQ(call(SCTP_SOCKOPT_CONNECTX, 48), -EACCES);
	d = one_denial();
	EXPECT_NE(d.find("{ name_connect }"), std::string::npos) << d;
	EXPECT_EQ(call(SCTP_SENDMSG_CONNECT, 16), 0);
	// 20 is one address and 4 bytes of the next; the remainder is too short for an address, so the
	// call fails though the first one is good.
	EXPECT_EQ(call(SCTP_SOCKOPT_BINDX_ADD, 20), -EINVAL) << "a list cut inside an address";
	EXPECT_EQ(call(SCTP_SOCKOPT_BINDX_ADD, 17), -EINVAL) << "one byte after an address";
	EXPECT_EQ(call(42, 16), -EINVAL) << "not an address-list call";
	list[0].sin_family = AF_UNIX;
	EXPECT_EQ(call(SCTP_SOCKOPT_BINDX_ADD, 16), -EINVAL);
	EXPECT_TRUE(records().empty());
	// Without extended socket classes the hooks do nothing.
	net_policy();
	act_as(user_);
	// The list now starts with an AF_UNIX address and s is still of class sctp_socket, yet the
	// answer is 0: the loaded policy's capability decides, before the list is read.
	EXPECT_EQ(call(SCTP_SOCKOPT_BINDX_ADD, 48), 0);
	EXPECT_EQ(security_sctp_assoc_request(&ep, nullptr), 0);
	EXPECT_TRUE(records().empty());
}

// A listener's connection requests: the connection takes the listener's SID (the peer is
// the null SID here), and so do the accepted sock and the reply's flow.
TEST_F(NetHooks, ConnectionRequestsCarryTheListenersLabel)
{
	net_policy();
	act_as(user_);
	test_socket listener(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
	struct sk_buff *skb = packet(ipv4(5, IPPROTO_TCP, 0, std::vector<u8>(20, 0)), ETH_P_IP);
	struct request_sock req = {};
	// Filled with values that are no result, so that both fields can be seen to be written, the
	// peer with 0.
	req.secid = 0xdead;
	req.peer_secid = 0xbeef;
	EXPECT_EQ(security_inet_conn_request(listener.sk, skb, &req), 0);
	EXPECT_EQ(req.secid, user_);
	EXPECT_EQ(req.peer_secid, 0u);
	req.peer_secid = peer_;
	test_socket child(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
	security_inet_csk_clone(child.sk, &req);
	EXPECT_EQ(child.label()->sid, user_);
	EXPECT_EQ(child.label()->peer_label, peer_);
	struct flowi fl = {};
	security_req_classify_flow(&req, &fl);
	EXPECT_EQ(fl.u.__fl_common.flowic_secid, user_);
	// The first packet of an established connection gives its peer label: none here.
	security_inet_conn_established(child.sk, skb);
	// peer_t was here until this call; the packet has no peer label, so 0 replaces it.
	EXPECT_EQ(child.label()->peer_label, 0u);
	kfree_skb(skb);
	EXPECT_TRUE(records().empty());
}

} // namespace
