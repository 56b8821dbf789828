// PLACEHOLDER for TCP's upper-layer protocol and Fast Open registries behind the "net/ipv4"
// files, until "TCP socket options" lands (it deletes this file): no upper-layer protocol is
// registered, so that list is empty; Fast Open has no keys, and installing one is refused.
#include <ombri/errno.h>
#include <ombri/net_namespace.h>
#include <ombri/string.h>

#include "sysctl_net_ipv4.h"

void tcp_get_available_ulp(char *buf, size_t maxlen)
{
	if (maxlen)
		buf[0] = '\0';
}

int tcp_fastopen_get_cipher(struct net *, void *, u64 *) { return 0; }

int tcp_fastopen_reset_cipher(struct net *, void *, const void *, const void *) { return -EOPNOTSUPP; }
