/* SEOmbri's socket and packet checks that other parts of the module and the netfilter
 * core reach: the socket blob, the class of a socket, the netlink message tables, the
 * packet parser and the netfilter hook functions. */
#ifndef SEOMBRI_NET_HOOKS_H
#define SEOMBRI_NET_HOOKS_H

#include <ombri/types.h>
#include <ombri/fs.h>
#include <ombri/sock.h>
#include <ombri/lsm_hooks.h>

struct sk_buff;
struct net_device;
struct common_audit_data;

/* The label of a sock: its own SID, its peer's and its class. */
struct alignas(8) seombri_sock_label {
	u32 sid;
	u32 peer_label;
	u16 sclass;
	u8 sctp_assoc_state;
};
static_assert(sizeof(struct seombri_sock_label) == 16, "the sock part");

#define SCTP_ASSOC_UNSET 0
#define SCTP_ASSOC_SET 1

#define SECINITSID_ANY_SOCKET 8

__BEGIN_DECLS
u16 seombri_socket_class_of(int family, int type, int protocol);
/* The permission a netlink message of the type needs on a socket of the class: 0 with
 * the permission, -EINVAL for a type the class's table lacks, -ENOENT for a class whose
 * messages are not checked. */
int seombri_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm);
/* After every policy load: the permissions of get link, get neighbour and get neighbour
 * table as the policy's configuration bits ask. */
void seombri_nlmsg_route_adjust(bool route_ext, bool getneigh_ext);
/* The addresses (and ports) of a packet into the audit data's network record, by its
 * family; the source or destination address through addrp; -EINVAL for a malformed one. */
int seombri_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, char **addrp, int src, u8 *proto);
/* The netfilter hook functions: a verdict. */
unsigned int seombri_ip_forward(struct sk_buff *skb, const struct net_device *indev, u16 family);
unsigned int seombri_ip_postroute(struct sk_buff *skb, const struct net_device *outdev, u16 family);
unsigned int seombri_ip_output(struct sk_buff *skb);
extern struct security_hook_list seombri_net_hooks[];
extern const int seombri_net_hooks_count;
__END_DECLS

static inline struct seombri_sock_label *seombri_sock(const struct sock *sk)
{
	return (struct seombri_sock_label *)sk->sk_security;
}

#endif
