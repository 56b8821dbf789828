// Host tests of UDP over IPv4: real UDP and UDP-Lite sockets made through the family, a
// capturing device c0 holding 10.0.0.1/24 (broadcast 10.0.0.255) with the permanent
// neighbour 10.0.0.2, datagrams that scapy builds (udp_packets.py) injected as c0's receive
// softirq hands them up, the frames c0 was given decoded by scapy (udp_decode.py), and the
// UDP counters summed over the CPUs.
#pragma once

#include "inet_sock_fixture.h"

#include <ombri/af_inet.h>
#include <ombri/udp.h>
#include <uapi/ombri/udp.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace udp_test {

using namespace inet_sock_test;

inline u64 udp_stat(int field, bool lite = false, struct net *net = &init_net)
{
	return snmp_fold_field(lite ? net->mib.udplite_statistics : net->mib.udp_statistics, field);
}

// The counters a case moved: each read against its value when the case began.
struct udp_counters {
	u64 base[__UDP_MIB_MAX], lite[__UDP_MIB_MAX];
	u64 icmp_in_errors;
	udp_counters()
	{
		for (int i = 0; i < __UDP_MIB_MAX; i++) {
			base[i] = udp_stat(i);
			lite[i] = udp_stat(i, true);
		}
		icmp_in_errors = snmp_fold_field(init_net.mib.icmp_statistics, ICMP_MIB_INERRORS);
	}
	u64 operator()(int field) const { return udp_stat(field) - base[field]; }
	u64 lite_of(int field) const { return udp_stat(field, true) - lite[field]; }
	u64 icmp_errors() const
	{
		return snmp_fold_field(init_net.mib.icmp_statistics, ICMP_MIB_INERRORS) - icmp_in_errors;
	}
};

inline std::string python(const std::string &script, const std::string &input)
{
	const char *src = std::getenv("OMBRI_SOURCE_DIR");
	std::string path = std::string("/tmp/udp_test_") + std::to_string(getpid()) + ".in";
	FILE *out = fopen(path.c_str(), "w");
	EXPECT_NE(out, nullptr);
	fputs(input.c_str(), out);
	fclose(out);
	std::string cmd = "/usr/bin/python3 " + std::string(src ? src : ".") + "/net/ipv4/tests/" + script + " < " + path;
	FILE *f = popen(cmd.c_str(), "r");
	std::string text;
	char buf[8192];
	while (f && fgets(buf, sizeof(buf), f))
		text += buf;
	if (f)
		EXPECT_EQ(pclose(f), 0) << text;
	unlink(path.c_str());
	return text;
}

inline std::vector<u8> unhex(const std::string &hex)
{
	std::vector<u8> b;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		b.push_back((u8)std::stoi(hex.substr(i, 2), nullptr, 16));
	return b;
}

// scapy's datagrams, made once per request line (see udp_packets.py): `prepare` makes a
// case's whole set in one run of python.
inline std::map<std::string, std::vector<u8>> packet_cache;
inline void prepare(const std::vector<std::string> &requests)
{
	std::string in;
	for (auto &r : requests)
		in += r + "\n";
	std::istringstream out(python("udp_packets.py", in));
	std::string line;
	for (auto &r : requests) {
		EXPECT_TRUE((bool)std::getline(out, line)) << r;
		packet_cache[r] = unhex(line);
	}
}
inline std::vector<u8> scapy_packet(const std::string &request)
{
	if (!packet_cache.count(request))
		prepare({request});
	return packet_cache[request];
}

// An IPv4 packet of these bytes as c0 hands it up, checksum left as the device saw it.
inline struct sk_buff *rx_packet(struct net_device *dev, const std::vector<u8> &bytes, int ip_summed = CHECKSUM_NONE)
{
	struct sk_buff *skb = alloc_skb(128 + (unsigned int)bytes.size(), GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
	skb_set_transport_header(skb, 20);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	skb->pkt_type = PACKET_HOST;
	skb->ip_summed = (u8)ip_summed;
	memset(skb->cb, 0, sizeof(skb->cb));
	return skb;
}

inline int deliver(struct net_device *dev, const std::string &request, int ip_summed = CHECKSUM_NONE)
{
	std::vector<u8> bytes = scapy_packet(request);
	EXPECT_GE(bytes.size(), 28u) << request;
	return inject(rx_packet(dev, bytes, ip_summed));
}

// What scapy reads in the frames c0 sent.
struct decoded_udp {
	unsigned int sport, dport, len, check;
	int ok; // 1 scapy's sum equals the field, 0 it does not, 2 the field is 0
	std::vector<u8> payload;
};
inline std::vector<decoded_udp> scapy_decode(const std::vector<sent_frame> &frames)
{
	std::string in;
	for (auto &f : frames) {
		for (u8 b : f.bytes) {
			char h[3];
			snprintf(h, sizeof(h), "%02x", b);
			in += h;
		}
		in += "\n";
	}
	std::istringstream text(python("udp_decode.py", in));
	std::vector<decoded_udp> out;
	std::string word;
	while (text >> word) {
		if (word != "udp")
			continue;
		decoded_udp d;
		std::string hex;
		text >> d.sport >> d.dport >> d.len >> d.check >> d.ok >> hex;
		if (hex != "-")
			d.payload = unhex(hex);
		out.push_back(d);
	}
	return out;
}

// A UDP (or UDP-Lite) socket as a program gets one.
struct udp_socket {
	struct socket *sock = nullptr;
	int err;
	explicit udp_socket(int protocol = IPPROTO_UDP, struct net *net = &init_net)
	{
		err = __sock_create(net, AF_INET, SOCK_DGRAM, protocol, &sock, 1);
		EXPECT_EQ(err, 0);
	}
	~udp_socket() { close(); }
	void close()
	{
		if (sock)
			sock_release(sock);
		sock = nullptr;
	}
	struct sock *sk() const { return sock->sk; }
	struct udp_sock *up() const { return udp_sk(sock->sk); }
	struct inet_sock *inet() const { return inet_sk(sock->sk); }
	u16 port() const { return be16_to_cpu(inet()->inet_sport); }
	int bind(const char *addr, u16 port)
	{
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = ip(addr);
		a.sin_port = cpu_to_be16(port);
		return sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a));
	}
	int connect(const char *addr, u16 port)
	{
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = ip(addr);
		a.sin_port = cpu_to_be16(port);
		return sock->ops->connect(sock, (struct sockaddr *)&a, sizeof(a), 0);
	}
	int setopt(int level, int opt, int val)
	{
		return sock->ops->setsockopt(sock, level, opt, sockopt_kernel(&val), sizeof(val));
	}
	int sol_socket(int opt, int val) { return sock_setsockopt(sock, SOL_SOCKET, opt, sockopt_kernel(&val), 4); }
	got getopt(int level, int opt, int len = 4)
	{
		got g = {0, len, 0};
		g.err = sock->ops->getsockopt(sock, level, opt, sockopt_kernel(&g.val), sockopt_kernel(&g.len));
		return g;
	}
	int send(out_msg &m) { return sock->ops->sendmsg(sock, &m.msg, m.data.size()); }
	int send_to(size_t n, const char *addr, u16 port, unsigned int flags = 0)
	{
		out_msg m(n, addr, port, flags);
		return send(m);
	}
	// A non-blocking read into `n` bytes; `from` gets the sender.
	int recv(std::vector<u8> &data, size_t n, int flags = 0, int *msg_flags = nullptr,
		 struct sockaddr_in *from = nullptr)
	{
		data.assign(n, 0);
		struct kvec vec = {data.data(), n};
		struct sockaddr_in sin = {};
		struct msghdr msg = {};
		iov_iter_kvec(&msg.msg_iter, READ, &vec, 1, n);
		msg.msg_name = &sin;
		int ret = sock->ops->recvmsg(sock, &msg, n, flags | MSG_DONTWAIT);
		if (msg_flags)
			*msg_flags = (int)msg.msg_flags;
		if (from)
			*from = sin;
		if (ret >= 0 && (size_t)ret < n)
			data.resize((size_t)ret);
		return ret;
	}
	int queued() const { return (int)skb_queue_len(&sk()->sk_receive_queue) + (int)skb_queue_len(&up()->reader_queue); }
};

// The machine: c0 up with 10.0.0.1/24 and broadcast 10.0.0.255, 10.0.0.2 a permanent
// neighbour, ICMP messages recorded.
inline void run(std::function<void(client &, struct net_device *c0, recorder &icmp)> fn)
{
	route_test::run([&](user_memory &um) {
		client c(um);
		struct net_device *c0 = make_dev("c0", c_setup);
		addr_req r;
		r.local = "10.0.0.1";
		r.prefixlen = 24;
		r.broadcast = "10.0.0.255";
		EXPECT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, c0, r).err, 0);
		permanent_neigh(c0, "10.0.0.2");
		recorder icmp;
		fn(c, c0, icmp);
		drop_dev(c0);
	});
}

} // namespace udp_test
