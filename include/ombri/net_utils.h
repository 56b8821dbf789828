/* Routines the whole network stack shares: the textual address parsers and the
 * incremental checksum updates after a rewrite of a field a transport checksum covers. */
#ifndef OMBRI_NET_UTILS_H
#define OMBRI_NET_UTILS_H

#include <ombri/types.h>
#include <uapi/ombri/socket.h>

#define INET_ADDRSTRLEN 16
#define INET6_ADDRSTRLEN 48

struct net;
struct sk_buff;

__BEGIN_DECLS
/* Lenient dotted quad: no validation, missing parts are 0. */
__be32 in_aton(const char *str);
/* 1 and the address in dst (4 or 16 bytes), or 0 with dst untouched. A negative srclen
 * means the string's length; beyond srclen a NUL is read. delim ends the address (-1: any
 * character that cannot be part of it); *end, if end is given, is where parsing stopped. */
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
/* src (and port, if given) as an AF_INET or AF_INET6 address of net in addr; AF_UNSPEC
 * tries IPv4, then IPv6. 0 or -EINVAL. */
int inet_pton_with_scope(struct net *net, unsigned short af, const char *src, const char *port,
			 struct sockaddr_storage *addr);
bool inet_addr_is_any(struct sockaddr *addr);

void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr);
void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
			       bool pseudohdr);
void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr);
__END_DECLS

#endif
