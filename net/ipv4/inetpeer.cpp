// The inet peer's token bucket, by which ICMP errors and redirects towards one host are
// rate-limited. The peer store itself is still the routes' plain list.
#include "route_internal.h"

#include <ombri/jiffies.h>

bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
	if (!peer)
		return true;
	unsigned long now = jiffies;
	unsigned long token = peer->rate_tokens;
	token += now - peer->rate_last;
	peer->rate_last = now;
	// A burst of six messages at most.
	if (token > (unsigned long)(6 * timeout))
		token = (unsigned long)(6 * timeout);
	bool rc = false;
	if (token >= (unsigned long)timeout) {
		rc = true;
		token -= (unsigned long)timeout;
	}
	peer->rate_tokens = (u32)token;
	return rc;
}
