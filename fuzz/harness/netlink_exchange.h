// One request of a netlink fuzz target and its replies: a socket of the protocol with the
// options the input chose, the request sent to the kernel, and every message read back until
// the queue is empty handed to the target's own check; no dump may be left running when the
// socket closes.
#pragma once

#include <functional>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/net.h>
#include <ombri/socket.h>

#include "../../net/netlink/af_netlink.h"

namespace fuzz {

// Bits of `options`: 1 NETLINK_EXT_ACK, 2 NETLINK_CAP_ACK, 4 NETLINK_GET_STRICT_CHK.
// `before_release`, when given, runs with the socket still open once the replies are read.
inline void netlink_exchange(int proto, unsigned options, std::vector<u8> &request, int max_reads,
			     const std::function<void(const u8 *msg, size_t len)> &check,
			     const std::function<void(struct socket *sock)> &before_release = nullptr)
{
	struct socket *sock = nullptr;
	FUZZ_CHECK(sock_create(AF_NETLINK, SOCK_RAW, proto, &sock) == 0);
	int one = 1;
	static const int opts[] = {NETLINK_EXT_ACK, NETLINK_CAP_ACK, NETLINK_GET_STRICT_CHK};
	for (unsigned i = 0; i < 3; i++)
		if (options & (1u << i))
			kernel_setsockopt(sock, SOL_NETLINK, opts[i], (char *)&one, 4);

	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_flags = MSG_DONTWAIT;
	struct kvec vec = {request.data(), request.size()};
	int sent = kernel_sendmsg(sock, &msg, &vec, 1, request.size());
	FUZZ_CHECK_MSG(sent == (int)request.size() || sent == -ENODATA || sent == -EMSGSIZE, "send: %d", sent);

	static u8 buf[65536];
	for (int reads = 0; reads < max_reads; reads++) {
		struct msghdr rm = {};
		struct kvec rv = {buf, sizeof(buf)};
		int r = kernel_recvmsg(sock, &rm, &rv, 1, sizeof(buf), MSG_DONTWAIT);
		if (r == -EAGAIN)
			break;
		if (r < 0)
			continue; // an error the socket reported (an overrun); the queue goes on
		FUZZ_CHECK(!(rm.msg_flags & MSG_TRUNC));
		check(buf, (size_t)r);
	}
	FUZZ_CHECK_MSG(!nlk_sk(sock->sk)->cb_running, "a dump is left running");
	if (before_release)
		before_release(sock);
	sock_release(sock);
}

} // namespace fuzz
