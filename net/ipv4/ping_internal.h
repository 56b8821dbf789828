// Ping sockets' shared calls, for IPv4's protocol and start-up (and IPv6's, later).
#pragma once

#include <ombri/sock.h>

// Lets the protocol table, start-up code and another address family share the ping socket calls,
// with ping_seq_start() and ping_seq_stop() used as a pair around a listing.
struct seq_file;

__BEGIN_DECLS
extern struct proto ping_prot;
int ping_init_sock(struct sock *sk);
// Returns 1, not an errno, when no identifier can be given.
int ping_get_port(struct sock *sk, unsigned short ident);
int ping_hash(struct sock *sk);
void ping_unhash(struct sock *sk);
void ping_close(struct sock *sk, long timeout);
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb);
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len);
int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
// Takes over skb, even on failure.
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
// Returns with the table locked until ping_seq_stop().
void *ping_seq_start(struct seq_file *seq, loff_t *pos, unsigned short family);
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(struct seq_file *seq, void *v);
int ping_proc_init(void);
/* The namespace's "ping_group_range", read consistently. */
void inet_get_ping_group_range_net(struct net *net, kgid_t *low, kgid_t *high);
void ping_init(void);
__END_DECLS
