// What the bpf call's files share among themselves: the tail rule of a command record, the
// object-name rule, the map id table, and the handlers of the program and id commands.
#ifndef KERNEL_BPF_SYSCALL_INTERNAL_H
#define KERNEL_BPF_SYSCALL_INTERNAL_H

#include <ombri/bpf.h>
#include <ombri/idr.h>
#include <ombri/spinlock.h>

struct cred;
struct bpf_raw_event_map;

// What a raw-tracepoint file holds.
struct bpf_raw_tracepoint {
	struct bpf_raw_event_map *btp;
	struct bpf_prog *prog;
};

namespace bpf_sys {

// True when any byte of the record from `from` on is set.
bool attr_tail_set(const union bpf_attr *attr, u32 from);
// Letters, digits, '_' and '.', ending in a NUL within the field; -EINVAL otherwise.
int obj_name_cpy(char *dst, const char *src);
inline void *u64_to_uptr(u64 v) { return (void *)(uintptr_t)v; }

extern struct idr map_idr;
extern spinlock_t map_idr_lock;

int prog_load(union bpf_attr *attr, union bpf_attr __user *uattr);
int prog_attach(const union bpf_attr *attr);
int prog_detach(const union bpf_attr *attr);
int prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr);
int prog_test_run(const union bpf_attr *attr, union bpf_attr __user *uattr);
int raw_tp_open(const union bpf_attr *attr);
int prog_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr);
int map_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr);
int prog_fd_by_id(const union bpf_attr *attr);
int map_fd_by_id(const union bpf_attr *attr);
int next_id(const union bpf_attr *attr, union bpf_attr __user *uattr, struct idr *idr, spinlock_t *lock);
int map_info_fill(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr);
int obj_info(const union bpf_attr *attr, union bpf_attr __user *uattr);
int task_fd_query(const union bpf_attr *attr, union bpf_attr __user *uattr);
int obj_pin(const union bpf_attr *attr);
int obj_get(const union bpf_attr *attr);
int btf_load(const union bpf_attr *attr);
int btf_fd_by_id(const union bpf_attr *attr);
// The reply of a task descriptor query, and the dump of a program's instructions as a
// holder of `f_cred`'s descriptor may see them (a copy to kfree).
int task_fd_query_copy(const union bpf_attr *attr, union bpf_attr __user *uattr, u32 prog_id, u32 fd_type,
		       const char *buf, u64 probe_offset, u64 probe_addr);
struct bpf_insn *insn_dump_prepare(const struct bpf_prog *prog, const struct cred *f_cred);

// The program id table (its walk and lookups live beside the information records).
extern struct idr prog_idr;
extern spinlock_t prog_idr_lock;
struct bpf_prog *prog_inc_not_zero_locked(struct bpf_prog *prog);
extern const struct file_operations prog_fops;
/* A raw-tracepoint attachment: the open file holds the program on the tracepoint. */
extern const struct file_operations raw_tp_fops;

} // namespace bpf_sys

#endif
