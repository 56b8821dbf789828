/* The socket-diagnostics core: one handler per address family answers the requests of the
 * NETLINK_SOCK_DIAG protocol; the core dispatches to it, names sockets by their cookies,
 * adds memory and filter attributes to replies and tells listeners of destroyed sockets. */
#ifndef OMBRI_SOCK_DIAG_H
#define OMBRI_SOCK_DIAG_H

#include <ombri/types.h>
#include <uapi/ombri/sock_diag.h>

struct sk_buff;
struct nlmsghdr;
struct sock;

struct sock_diag_handler {
	u8 family;
	int (*dump)(struct sk_buff *skb, struct nlmsghdr *nlh);
	int (*get_info)(struct sk_buff *skb, struct sock *sk);
	int (*destroy)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

__BEGIN_DECLS
int sock_diag_register(const struct sock_diag_handler *h);
void sock_diag_unregister(const struct sock_diag_handler *h);
void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));
void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));

int sock_diag_check_cookie(struct sock *sk, const u32 *cookie);
void sock_diag_save_cookie(struct sock *sk, u32 *cookie);
int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attr);
int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb, int attrtype);
int sock_diag_destroy(struct sock *sk, int err);
/* The group told of the socket's destruction, or SKNLGRP_NONE. */
int sock_diag_destroy_group(const struct sock *sk);

int sock_diag_setup(void);
__END_DECLS

#endif
