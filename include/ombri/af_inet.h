/* The AF_INET face of the socket layer: the switch of (type, protocol) entries that sockets
 * are created from, and the socket calls the IPv4 protocols share. */
#ifndef OMBRI_AF_INET_H
#define OMBRI_AF_INET_H

#include <ombri/igmp.h>
#include <ombri/inet_sock.h>
#include <ombri/list.h>
#include <ombri/net.h>

/* An entry ties a socket type and protocol number to the two tables behind such a socket: `prot`
   for the transport's work on a struct sock and `ops` for the calls made on a struct socket. The
   embedded `list` node links entries together, so an entry must stay in memory while it is on a
   list. The functions below follow that split: those that take a struct socket have the shape of
   the socket calls, and those that take a struct sock serve code working beneath that layer. */
struct inet_protosw {
	struct list_head list;
	unsigned short type;
	unsigned short protocol; /* 0 is the wildcard */
	struct proto *prot;
	const struct proto_ops *ops;
	unsigned char flags;
};
/* Bits for the `flags` byte, each a separate power of two so one entry can carry several: REUSE
   with ICSK is 0x01 | 0x04 = 0x05. A further flag must fit an unsigned char, so 0x80 is the
   highest possible. */
#define INET_PROTOSW_REUSE 0x01
#define INET_PROTOSW_PERMANENT 0x02
#define INET_PROTOSW_ICSK 0x04

__BEGIN_DECLS
extern const struct proto_ops inet_stream_ops;
extern const struct proto_ops inet_dgram_ops;
extern const struct proto_ops inet_raw_sock_ops;

void inet_protosw_init(void);
void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);
int inet_create_socket(struct net *net, struct socket *sock, int protocol, int kern);
int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
/* Works on the sock itself, where inet_bind takes the socket. The two trailing bools are easy to
   swap at a call site without a compiler diagnostic. */
int __inet_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len, bool force_bind_address_no_port,
		bool with_lock);
int inet_listen(struct socket *sock, int backlog);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
/* Same arguments as inet_stream_connect plus `is_sendmsg`, which tells a connect made from within
   a send from a plain one. */
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags, int is_sendmsg);
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags, bool kern);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int peer);
int inet_send_prepare(struct sock *sk);
int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size);
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int inet_shutdown(struct socket *sock, int how);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_compat_sock_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
void inet_sock_destruct(struct sock *sk);
int inet_sk_rebuild_header(struct sock *sk);
/* The new sock comes back through `sk`, which leaves the return value free for an error code. */
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net *net);
extern const struct net_proto_family inet_family_ops;

__be32 inet_current_timestamp(void);
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);

/* Services of later work, called by their final names. */
int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg);
void tcp_fastopen_init_key_once(struct net *net);
/* IPv6's hooks for ping sockets of its family. */
struct pingv6_ops {
	/* Reached through a pointer, so IPv4 code can call it without linking directly against an IPv6
	   function. */
	int (*ipv6_recv_error)(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
};
/* One shared table, not const, so its hook can be set at run time. */
extern struct pingv6_ops pingv6_ops;
__END_DECLS

#endif
