/* SO_REUSEPORT groups: sockets bound to one address and port, one of which receives each
 * packet, chosen by the group's program or by the packet's flow hash. */
#ifndef OMBRI_SOCK_REUSEPORT_H
#define OMBRI_SOCK_REUSEPORT_H

#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>

struct sock;
struct sk_buff;
struct bpf_prog;

struct sock_reuseport {
	struct rcu_head rcu;
	u16 max_socks;
	u16 num_socks;
	unsigned int synq_overflow_ts;
	unsigned int reuseport_id;
	unsigned int bind_inany : 1;
	unsigned int has_conns : 1;
	struct bpf_prog *prog;
	struct sock *socks[];
};
static_assert(__builtin_offsetof(struct sock_reuseport, socks) == 40, "a group is 40 bytes and its slots");

extern spinlock_t reuseport_lock;

__BEGIN_DECLS
int reuseport_alloc(struct sock *sk, bool bind_inany);
int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_inany);
void reuseport_detach_sock(struct sock *sk);
struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len);
int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog);
int reuseport_detach_prog(struct sock *sk);
int reuseport_get_id(struct sock_reuseport *reuse);
bool reuseport_has_conns(struct sock *sk, bool set);
void sk_reuseport_prog_free(struct bpf_prog *prog);
/* A selection program's choice: the member, an error pointer refusing the packet, or null
 * for the hash's choice. */
struct sock *bpf_run_sk_reuseport(struct sock_reuseport *reuse, struct sock *sk, struct bpf_prog *prog,
				  struct sk_buff *skb, u32 hash);
__END_DECLS

#endif
