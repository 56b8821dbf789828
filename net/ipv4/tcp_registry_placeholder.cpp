// PLACEHOLDER for TCP's registries behind the "net/ipv4" files, until the TCP protocol
// engine lands (its issues delete this file): no congestion control and no upper-layer
// protocol is registered, so every list is empty and a name is unknown; Fast Open has no
// keys, and installing one is refused.
#include <ombri/errno.h>
#include <ombri/net_namespace.h>
#include <ombri/string.h>

#include "sysctl_net_ipv4.h"

void tcp_get_default_congestion_control(struct net *, char *name) { name[0] = '\0'; }

int tcp_set_default_congestion_control(struct net *, const char *) { return -ENOENT; }

void tcp_get_available_congestion_control(char *buf, size_t maxlen)
{
	if (maxlen)
		buf[0] = '\0';
}

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen)
{
	if (maxlen)
		buf[0] = '\0';
}

// An empty list names nothing unknown; any name is.
int tcp_set_allowed_congestion_control(char *val)
{
	for (const char *p = val; *p; p++)
		if (*p != ' ' && *p != '\n')
			return -ENOENT;
	return 0;
}

void tcp_get_available_ulp(char *buf, size_t maxlen)
{
	if (maxlen)
		buf[0] = '\0';
}

int tcp_fastopen_get_cipher(struct net *, void *, u64 *) { return 0; }

int tcp_fastopen_reset_cipher(struct net *, void *, const void *, const void *) { return -EOPNOTSUPP; }
