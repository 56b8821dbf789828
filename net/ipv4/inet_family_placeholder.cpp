// PLACEHOLDER for the services the inet socket family calls before their issues land: the
// Fast Open key of a listener ("TCP socket options"; nothing reads a key yet), and IPv6's
// ping hooks (its issue fills them; an IPv6 socket's error queue is not IPv4's to read).
#include <ombri/af_inet.h>

extern "C" {

void tcp_fastopen_init_key_once(struct net *) {}

namespace {
int pingv6_recv_error(struct sock *, struct msghdr *, int, int *) { return -EAFNOSUPPORT; }
} // namespace

struct pingv6_ops pingv6_ops = {
	.ipv6_recv_error = pingv6_recv_error,
};

}
