/* Connection numbers that outsiders cannot predict but that stay stable for one tuple:
 * initial sequence numbers, timestamp offsets and where the ephemeral-port search starts. */
#ifndef OMBRI_SECURE_SEQ_H
#define OMBRI_SECURE_SEQ_H

#include <ombri/types.h>

struct net;

__BEGIN_DECLS
u32 secure_tcp_seq(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u32 secure_tcpv6_seq(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport);
u32 secure_tcp_ts_off(const struct net *net, __be32 saddr, __be32 daddr);
u32 secure_tcpv6_ts_off(const struct net *net, const __be32 *saddr, const __be32 *daddr);
u64 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u64 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport);
__END_DECLS

#endif
