/* Unix-domain sockets: the address record, the socket record, the per-packet control data,
 * and the in-flight accounting of passed files that the collector and the I/O ring share. */
#ifndef OMBRI_AF_UNIX_H
#define OMBRI_AF_UNIX_H

#include <ombri/mutex.h>
#include <ombri/net.h>
#include <ombri/path.h>
#include <ombri/scm.h>
#include <ombri/sock.h>
#include <ombri/wait.h>
#include <uapi/ombri/un.h>

#define UNIX_HASH_SIZE 256
#define UNIX_HASH_BITS 8
#define UNIX_GC_TRIGGER_INFLIGHT 16000

struct unix_address {
	refcount_t refcnt;
	int len;
	unsigned int hash;
	struct sockaddr_un name[];
};
static_assert(sizeof(struct unix_address) == 12, "address record header");

struct unix_skb_parms {
	struct pid *pid;
	kuid_t uid;
	kgid_t gid;
	struct scm_fp_list *fp;
	u32 secid;
	u32 consumed;
};
static_assert(sizeof(struct unix_skb_parms) <= 48, "fits the control block");
#define UNIXCB(skb) (*(struct unix_skb_parms *)&((skb)->cb))

struct unix_sock {
	struct sock sk;
	struct unix_address *addr;
	struct path path;
	struct mutex iolock, bindlock;
	struct sock *peer;
	struct list_head link;
	atomic_long_t inflight;
	spinlock_t lock;
	unsigned long gc_flags;
#define UNIX_GC_CANDIDATE 0
#define UNIX_GC_MAYBE_CYCLE 1
	struct socket_wq peer_wq;
	wait_queue_entry_t peer_wake;
};
#define peer_wait peer_wq.wait

/* Buffers that the I/O ring queues on its own socket: the collector gives them back. */
static inline bool skb_scm_io_uring(const struct sk_buff *skb) { return skb->reserved_word1 & 1; }
static inline void skb_set_scm_io_uring(struct sk_buff *skb) { skb->reserved_word1 |= 1; }

static inline struct unix_sock *unix_sk(const struct sock *sk) { return (struct unix_sock *)sk; }

#define unix_state_lock(s) spin_lock(&unix_sk(s)->lock)
#define unix_state_unlock(s) spin_unlock(&unix_sk(s)->lock)
#define unix_state_lock_nested(s) spin_lock(&unix_sk(s)->lock)

struct file;
__BEGIN_DECLS
extern atomic_long_t unix_sock_count;
extern unsigned int unix_tot_inflight;
extern spinlock_t unix_gc_lock;
extern struct list_head gc_inflight_list;

/* A caller's name of `len` bytes checked in a 128-byte copy: the effective length (a path's
 * up to its NUL, which the copy always has room for) and the chain hash, or -EINVAL. */
int unix_name_import(const void *addr, int len, struct sockaddr_storage *storage, unsigned int *hashp);
struct sock *unix_peer_get(struct sock *sk);
long unix_inq_len(struct sock *sk);
long unix_outq_len(struct sock *sk);

struct sock *unix_get_socket(struct file *filp);
void unix_inflight(struct user_struct *user, struct file *fp);
void unix_notinflight(struct user_struct *user, struct file *fp);
int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb);
void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb);
void unix_peek_files(struct scm_cookie *scm, struct sk_buff *skb);
void unix_destruct_scm(struct sk_buff *skb);
void wait_for_unix_gc(void);
void unix_gc(void);

/* The I/O ring's own socket for a ring file, or none. */
struct sock *io_uring_get_socket(struct file *file);

/* Start-up: the protocol with its cache, the family and the per-namespace state. */
int af_unix_init(void);
__END_DECLS

#endif
