/* IPv4 multicast membership as sockets ask for it: joins and leaves, source filters, and
 * the release of a closing socket's memberships. */
#ifndef OMBRI_IGMP_H
#define OMBRI_IGMP_H

#include <ombri/types.h>
#include <uapi/ombri/in.h>

struct sock;
struct sockopt_buf;

__BEGIN_DECLS
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_join_group_ssm(struct sock *sk, struct ip_mreqn *imr, unsigned int mode);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct sockopt_buf optval, struct sockopt_buf optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct sockopt_buf optval, int ss_offset);
void ip_mc_drop_socket(struct sock *sk);
/* Whether sk's memberships admit a packet from rmt_addr to loc_addr on interface dif. */
int ip_mc_sf_allow(const struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif);
__END_DECLS

#endif
