/* One input's requests on a fresh routing socket: the options the input's first byte picks
 * (bit 0 extended acknowledgements, bit 1 capped acknowledgements, bit 2 strict checks),
 * every answer read and checked (whole messages, errors 0 or negative), and no dump left
 * running when the socket goes. For the fuzz targets of routing-netlink handlers. */
#pragma once

#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/net.h>
#include <ombri/netlink_sock.h>

#include "../../net/netlink/af_netlink.h"

namespace fuzz {

inline void check_rtnl_reply(const u8 *d, size_t len)
{
	size_t off = 0;
	while (off < len) {
		FUZZ_CHECK_MSG(len - off >= 16, "a fragment of %zu bytes", len - off);
		struct nlmsghdr h;
		memcpy(&h, d + off, 16);
		FUZZ_CHECK_MSG(h.nlmsg_len >= 16 && h.nlmsg_len <= len - off, "message length %u", h.nlmsg_len);
		if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) {
			int err = 0;
			if (h.nlmsg_len >= 20)
				memcpy(&err, d + off + 16, 4);
			FUZZ_CHECK_MSG(err <= 0 && err > -4096, "answer %d", err);
		}
		off += NLMSG_ALIGN(h.nlmsg_len);
		if (off > len)
			off = len;
	}
}

inline void rtnl_exchange(u8 which, std::vector<u8> &request)
{
	struct socket *sock = nullptr;
	FUZZ_CHECK(sock_create(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock) == 0);
	int one = 1;
	if (which & 1)
		kernel_setsockopt(sock, SOL_NETLINK, NETLINK_EXT_ACK, (char *)&one, 4);
	if (which & 2)
		kernel_setsockopt(sock, SOL_NETLINK, NETLINK_CAP_ACK, (char *)&one, 4);
	if (which & 4)
		kernel_setsockopt(sock, SOL_NETLINK, NETLINK_GET_STRICT_CHK, (char *)&one, 4);

	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_flags = MSG_DONTWAIT;
	struct kvec vec = {request.data(), request.size()};
	int sent = kernel_sendmsg(sock, &msg, &vec, 1, request.size());
	FUZZ_CHECK_MSG(sent == (int)request.size() || sent == -ENODATA || sent == -EMSGSIZE, "send: %d", sent);

	static u8 buf[65536];
	for (int rounds = 0; rounds < 4000; rounds++) {
		struct msghdr rm = {};
		struct kvec rv = {buf, sizeof(buf)};
		int r = kernel_recvmsg(sock, &rm, &rv, 1, sizeof(buf), MSG_DONTWAIT);
		if (r == -EAGAIN)
			break;
		if (r < 0)
			continue;
		check_rtnl_reply(buf, (size_t)r);
	}
	FUZZ_CHECK_MSG(!nlk_sk(sock->sk)->cb_running, "a dump is left running");
	sock_release(sock);
}

} // namespace fuzz
