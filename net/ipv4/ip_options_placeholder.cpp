// PLACEHOLDER for the IPv4 option parser, until "IPv4 control protocols" lands (its issue
// replaces this file with the options code). Option bytes are refused, so a packet with
// options never passes the receive checks and no later option step is reached; a socket can hold no options.
#include <ombri/errno.h>
#include <ombri/bug.h>
#include <ombri/ip.h>
#include <ombri/socket.h>
#include <ombri/string.h>

int ip_options_compile(struct net *, struct ip_options *, struct sk_buff *) { return -EINVAL; }

// Reached only behind a parsed source route, which the refusal above never yields.
int ip_options_rcv_srr(struct sk_buff *, struct net_device *) { return -EINVAL; }

// Reached only for a packet whose options were parsed, which the refusal above never yields.
void ip_options_fragment(struct sk_buff *) { WARN_ON_ONCE(1); }

// Reached only for a forwarded packet with parsed options: never, as above.
void ip_forward_options(struct sk_buff *) { WARN_ON_ONCE(1); }

// A socket's own options: length 0 clears them; option bytes are refused like a packet's.
int ip_options_get(struct net *, struct ip_options_rcu **optp, unsigned char *, int optlen)
{
	if (optlen < 0 || optlen > 40)
		return -EINVAL;
	if (optlen)
		return -EINVAL;
	*optp = nullptr;
	return 0;
}

int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp, struct sockopt_buf, int optlen)
{
	return ip_options_get(net, optp, nullptr, optlen);
}

// No received packet carries parsed options, so the echo for a reply is always empty.
int __ip_options_echo(struct net *, struct ip_options *dopt, struct sk_buff *, const struct ip_options *sopt)
{
	memset(dopt, 0, sizeof(*dopt));
	return sopt && sopt->optlen ? -EINVAL : 0;
}

// Reached only for options a socket holds, which the refusal above never yields.
void ip_options_undo(struct ip_options *opt) { WARN_ON_ONCE(opt->optlen); }
void ip_options_build(struct sk_buff *, struct ip_options *opt, __be32, struct rtable *, int)
{
	WARN_ON_ONCE(opt->optlen);
}
