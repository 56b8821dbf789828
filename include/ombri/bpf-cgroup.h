/* Programs attached to control groups: each group's lists of attached programs and its
 * effective arrays (what runs for it, ancestors' programs included), the storage elements
 * of its attachments, the hooks the device, sysctl and socket code call, and the switch
 * that keeps those hooks off while nothing is attached anywhere. */
#ifndef OMBRI_BPF_CGROUP_H
#define OMBRI_BPF_CGROUP_H

#include <ombri/errno.h>
#include <ombri/jump_label.h>
#include <ombri/list.h>
#include <ombri/percpu-refcount.h>
#include <ombri/rbtree.h>
#include <ombri/rcupdate.h>
#include <ombri/types.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/bpf.h>

#ifndef __user
#define __user
#endif

struct sock;
struct sk_buff;
struct sockaddr;
struct cgroup;
struct bpf_prog;
struct bpf_map;
struct bpf_prog_array;
struct bpf_sock_ops_kern;
struct ctl_table;
struct ctl_table_header;
struct bpf_cgroup_storage_map;

#define MAX_BPF_ATTACH_TYPE __MAX_BPF_ATTACH_TYPE

enum bpf_cgroup_storage_type {
	BPF_CGROUP_STORAGE_SHARED,
	BPF_CGROUP_STORAGE_PERCPU,
	__BPF_CGROUP_STORAGE_MAX,
};
#define MAX_BPF_CGROUP_STORAGE_TYPE __BPF_CGROUP_STORAGE_MAX

/* A shared storage value: freed after a grace period when an update replaces it. */
struct bpf_storage_buffer {
	struct rcu_head rcu;
	char data[0] __attribute__((aligned(8)));
};

/* The storage of one (group, attach type) attachment of a program. */
struct bpf_cgroup_storage {
	union {
		struct bpf_storage_buffer *buf;
		void __percpu *percpu_buf;
	};
	struct bpf_cgroup_storage_map *map;
	struct bpf_cgroup_storage_key key;
	struct list_head list;
	struct rb_node node;
	struct rcu_head rcu;
};

/* A program attached directly to a group, with the storage of that attachment. */
struct bpf_prog_list {
	struct list_head node;
	struct bpf_prog *prog;
	struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE];
};

/* A group's programs by attach type. */
struct cgroup_bpf {
	struct bpf_prog_array *effective[MAX_BPF_ATTACH_TYPE];
	struct list_head progs[MAX_BPF_ATTACH_TYPE];
	u32 flags[MAX_BPF_ATTACH_TYPE];
	/* The array being prepared while a subtree is updated. */
	struct bpf_prog_array *inactive;
	/* Held by the group itself and by every descendant. */
	struct percpu_ref refcnt;
	struct work_struct release_work;
};

/* The kernel side of a sysctl program's context. */
struct bpf_sysctl_kern {
	struct ctl_table_header *head;
	struct ctl_table *table;
	void *cur_val;
	size_t cur_len;
	void *new_val;
	size_t new_len;
	int new_updated;
	int write;
	loff_t *ppos;
	/* Scratch for a rewritten store that needs one more register. */
	u64 tmp_reg;
};

/* The kernel side of a socket-option program's context. */
struct bpf_sockopt_kern {
	struct sock *sk;
	u8 *optval;
	u8 *optval_end;
	s32 level;
	s32 optname;
	s32 optlen;
	s32 retval;
};

/* The kernel side of a socket-address program's context. */
struct bpf_sock_addr_kern {
	struct sock *sk;
	struct sockaddr *uaddr;
	u64 tmp_reg;
	void *t_ctx;
};

/* The kernel side of a socket-operations program's context: the caller fills it. */
struct bpf_sock_ops_kern {
	struct sock *sk;
	u32 op;
	union {
		u32 args[4];
		u32 reply;
		u32 replylong[4];
	};
	u32 is_fullsock;
	u64 temp;
};

__BEGIN_DECLS
DECLARE_STATIC_KEY_FALSE(cgroup_bpf_enabled_key);
/* The storage elements of the program running now on each CPU. */
DECLARE_PER_CPU(struct bpf_cgroup_storage *, bpf_cgroup_storage[MAX_BPF_CGROUP_STORAGE_TYPE]);

int cgroup_bpf_inherit(struct cgroup *cgrp);
void cgroup_bpf_offline(struct cgroup *cgrp);
int __cgroup_bpf_attach(struct cgroup *cgrp, struct bpf_prog *prog, enum bpf_attach_type type, u32 flags);
int __cgroup_bpf_detach(struct cgroup *cgrp, struct bpf_prog *prog, enum bpf_attach_type type);
int __cgroup_bpf_query(struct cgroup *cgrp, const union bpf_attr *attr, union bpf_attr __user *uattr);
int cgroup_bpf_prog_attach(const union bpf_attr *attr, enum bpf_prog_type ptype, struct bpf_prog *prog);
int cgroup_bpf_prog_detach(const union bpf_attr *attr, enum bpf_prog_type ptype);
int cgroup_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr);

/* 0 to let a received or sent packet on; a negative error to drop it (egress: a NET_XMIT
 * code when the programs asked for congestion notification). */
int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, enum bpf_attach_type type);
int __cgroup_bpf_run_filter_sk(struct sock *sk, enum bpf_attach_type type);
int __cgroup_bpf_run_filter_sock_addr(struct sock *sk, struct sockaddr *uaddr, enum bpf_attach_type type,
				      void *t_ctx);
int __cgroup_bpf_run_filter_sock_ops(struct sock *sk, struct bpf_sock_ops_kern *sock_ops, enum bpf_attach_type type);
/* 0 to allow the access, non-zero to deny it. */
int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
				      enum bpf_attach_type type);
/* 0 or -EPERM; on 0 *new_buf, when set, is a kernel buffer of *pcount bytes the write uses
 * instead of the caller's (the caller frees it). */
int __cgroup_bpf_run_filter_sysctl(struct ctl_table_header *head, struct ctl_table *table, int write,
				   void __user *buf, size_t *pcount, loff_t *ppos, void **new_buf,
				   enum bpf_attach_type type);
/* < 0: the call fails with it; 1: the option is not applied and the call gives 0; 0: go on,
 * with *kernel_optval (when set) as a kernel buffer replacing the value, freed by the caller. */
int __cgroup_bpf_run_filter_setsockopt(struct sock *sk, int *level, int *optname, char __user *optval, int *optlen,
				       char **kernel_optval);
/* The call's result after the programs saw it. */
int __cgroup_bpf_run_filter_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
				       int __user *optlen, int max_optlen, int retval);

/* Storage of attachments (the two cgroup storage map types). */
int bpf_cgroup_storage_assign(struct bpf_prog *prog, struct bpf_map *map);
void bpf_cgroup_storage_release(struct bpf_prog *prog, struct bpf_map *map);
struct bpf_cgroup_storage *bpf_cgroup_storage_alloc(struct bpf_prog *prog, enum bpf_cgroup_storage_type stype);
void bpf_cgroup_storage_free(struct bpf_cgroup_storage *storage);
void bpf_cgroup_storage_link(struct bpf_cgroup_storage *storage, struct cgroup *cgroup, enum bpf_attach_type type);
void bpf_cgroup_storage_unlink(struct bpf_cgroup_storage *storage);
int bpf_percpu_cgroup_storage_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_cgroup_storage_update(struct bpf_map *map, void *key, void *value, u64 flags);
enum bpf_cgroup_storage_type cgroup_storage_type(const struct bpf_map *map);
extern const struct bpf_map_ops cgroup_storage_map_ops;
extern const struct bpf_func_proto bpf_get_local_storage_proto;

/* The verifier tables of the device, sysctl and socket-option program types. */
extern const struct bpf_verifier_ops cg_dev_verifier_ops;
extern const struct bpf_verifier_ops cg_sysctl_verifier_ops;
extern const struct bpf_verifier_ops cg_sockopt_verifier_ops;
extern const struct bpf_prog_ops cg_dev_prog_ops;
extern const struct bpf_prog_ops cg_sysctl_prog_ops;
extern const struct bpf_prog_ops cg_sockopt_prog_ops;
__END_DECLS

#define cgroup_bpf_enabled static_branch_unlikely(&cgroup_bpf_enabled_key)

static inline void bpf_cgroup_storage_set(struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE])
{
	for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++)
		__this_cpu_write(bpf_cgroup_storage[stype], storage[stype]);
}

/* The socket-option calls' first step: 0 to apply the option (from *kernel_optval, kernel
 * memory the caller frees, when the programs rewrote it), 1 when the programs took it, or
 * the call's error. */
static inline int bpf_cgroup_setsockopt(struct sock *sk, int *level, int *optname, char __user *optval, int *optlen,
					char **kernel_optval)
{
	if (!cgroup_bpf_enabled)
		return 0;
	return __cgroup_bpf_run_filter_setsockopt(sk, level, optname, optval, optlen, kernel_optval);
}

/* The device step of a permission check or a node's creation: 0 or -EPERM. mode is the
 * inode's file type, access the BPF_DEVCG_ACC_ bits asked for. */
static inline int bpf_cgroup_check_device(unsigned int mode, u32 major, u32 minor, short access)
{
	const unsigned int fmt = mode & 0170000;
	if (!cgroup_bpf_enabled || !access || (fmt != 0020000 && fmt != 0060000))
		return 0;
	short type = fmt == 0060000 ? BPF_DEVCG_DEV_BLOCK : BPF_DEVCG_DEV_CHAR;
	return __cgroup_bpf_check_dev_permission(type, major, minor, access, BPF_CGROUP_DEVICE) ? -EPERM : 0;
}

#endif
