/* One input's requests on a fresh routing socket: the options the input's first byte picks
 * (bit 0 extended acknowledgements, bit 1 capped acknowledgements, bit 2 strict checks),
 * every answer read and checked (whole messages, errors 0 or negative), and no dump left
 * running when the socket goes. For the fuzz targets of routing-netlink handlers. */
#pragma once

#include <cstring>
#include <vector>

#include "fuzz_kernel.h"
#include "netlink_exchange.h"

#include <ombri/netlink_sock.h>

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
	netlink_exchange(NETLINK_ROUTE, which, request, 4000, check_rtnl_reply);
}

} // namespace fuzz
