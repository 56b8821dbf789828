// The raw sockets' table and record, shared by their file and the family's start-up.
#pragma once

#include <ombri/inet_sock.h>
#include <ombri/spinlock.h>
#include <uapi/ombri/icmp.h>

#define RAW_HTABLE_SIZE 256

struct raw_hashinfo {
	rwlock_t lock;
	struct hlist_head ht[RAW_HTABLE_SIZE];
};

struct raw_sock {
	struct inet_sock inet;
	struct icmp_filter filter; // ICMP sockets: bit t hides type t
};

__BEGIN_DECLS
extern struct raw_hashinfo raw_v4_hashinfo;
extern struct proto raw_prot;
int raw_hash_sk(struct sock *sk);
void raw_unhash_sk(struct sock *sk);
struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr,
			     int dif, int sdif);
int raw_proc_init(void);
__END_DECLS
