/* Between the files of the Unix-domain family: names and look-ups, record creation and
 * release, the state locks, credentials on packets, and the operation tables. */
#ifndef NET_UNIX_UNIX_INTERNAL_H
#define NET_UNIX_UNIX_INTERNAL_H

#include <ombri/af_unix.h>
#include <ombri/poll.h>
#include <ombri/signal_struct.h>

struct poll_table_struct;

#define unix_peer(sk) (unix_sk(sk)->peer)
/* Bound to an abstract name: its hash names a chain, a path's is UNIX_HASH_SIZE. */
#define UNIX_ABSTRACT(sk) (unix_sk(sk)->addr->hash < UNIX_HASH_SIZE)

#define unix_queue_walk(queue, skb) for (skb = (queue)->next; skb != (struct sk_buff *)(queue); skb = skb->next)
#define unix_queue_walk_safe(queue, skb, tmp) \
	for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); skb = tmp, tmp = skb->next)

static inline bool unix_our_peer(struct sock *sk, struct sock *osk) { return unix_peer(osk) == sk; }
static inline bool unix_may_send(struct sock *sk, struct sock *osk)
{
	return unix_peer(osk) == nullptr || unix_our_peer(sk, osk);
}
static inline bool unix_recvq_full(const struct sock *sk)
{
	return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}
static inline bool unix_recvq_full_lockless(const struct sock *sk)
{
	return skb_queue_len(&sk->sk_receive_queue) > READ_ONCE(sk->sk_max_ack_backlog);
}
/* Writable: not listening, and a quarter of the send buffer still free. */
static inline bool unix_writable(const struct sock *sk)
{
	return sk->sk_state != TCP_LISTEN && (refcount_read(&sk->sk_wmem_alloc) << 2) <= (unsigned int)sk->sk_sndbuf;
}

/* Two state locks, the lower address first. */
void unix_state_double_lock(struct sock *sk1, struct sock *sk2);
void unix_state_double_unlock(struct sock *sk1, struct sock *sk2);

/* A name given by the caller, copied into a 128-byte record so that the terminating NUL of a
 * full-length path always has room; returns the effective length or an error. */
int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned int *hashp);
int unix_autobind(struct socket *sock);
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type, unsigned int hash,
			     int *error);
struct sock *unix_create1(struct net *net, struct socket *sock, int kern, int type);
void unix_release_sock(struct sock *sk, int embryo);
void unix_sock_inherit_flags(const struct socket *old, struct socket *new_);
void unix_copy_addr(struct msghdr *msg, struct sock *sk);

/* Credentials and passed files of a send, and their delivery to a receive. */
int unix_scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds);
void unix_maybe_add_creds(struct sk_buff *skb, const struct sock *sk, const struct sock *other);
bool unix_skb_scm_eq(struct sk_buff *skb, struct scm_cookie *scm);
void unix_scm_stat_from_skb(struct scm_cookie *scm, struct sk_buff *skb);
void unix_scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags);
void unix_scm_destroy(struct scm_cookie *scm);

/* Datagram peers and their wake-up registration. */
void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other);
void unix_dgram_disconnected(struct sock *sk, struct sock *other);
int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags);
int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
__poll_t unix_dgram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);

/* Connections. */
int unix_listen(struct socket *sock, int backlog);
int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int unix_socketpair(struct socket *socka, struct socket *sockb);
int unix_accept(struct socket *sock, struct socket *newsock, int flags, bool kern);
int unix_shutdown(struct socket *sock, int mode);
__poll_t unix_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
ssize_t unix_stream_sendpage(struct socket *socket, struct page *page, int offset, size_t size, int flags);
ssize_t unix_stream_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t size,
				unsigned int flags);

extern const struct proto_ops unix_stream_ops;
extern const struct proto_ops unix_dgram_ops;
extern const struct proto_ops unix_seqpacket_ops;

#endif
