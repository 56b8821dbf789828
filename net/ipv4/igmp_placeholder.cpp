// PLACEHOLDER for IPv4 multicast membership, until "IPv4 control protocols" lands (its issue
// replaces this file with IGMP and the socket's membership lists). No group can be joined
// yet: every request the socket options have checked is refused as unsupported, a
// closing socket has no membership to drop, and no source filter hides a packet.
#include <ombri/errno.h>
#include <ombri/igmp.h>
#include <ombri/socket.h>
#include <ombri/udp.h>

int ip_mc_join_group(struct sock *, struct ip_mreqn *) { return -ENOPROTOOPT; }
int ip_mc_join_group_ssm(struct sock *, struct ip_mreqn *, unsigned int) { return -ENOPROTOOPT; }
int ip_mc_leave_group(struct sock *, struct ip_mreqn *) { return -ENOPROTOOPT; }
int ip_mc_source(int, int, struct sock *, struct ip_mreq_source *, int) { return -ENOPROTOOPT; }
int ip_mc_msfilter(struct sock *, struct ip_msfilter *, int) { return -ENOPROTOOPT; }
int ip_mc_msfget(struct sock *, struct ip_msfilter *, struct sockopt_buf, struct sockopt_buf) { return -ENOPROTOOPT; }
int ip_mc_gsfget(struct sock *, struct group_filter *, struct sockopt_buf, int) { return -ENOPROTOOPT; }
void ip_mc_drop_socket(struct sock *) {}
// No socket has a membership, so no source filter refuses a datagram.
int ip_mc_sf_allow(const struct sock *, __be32, __be32, int, int) { return 1; }
