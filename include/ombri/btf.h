/* Type-information objects: a checked blob with its resolved types, reference-counted and
 * published by id, and the lookups that maps, programs and the bpf file system use. */
#ifndef OMBRI_BTF_H
#define OMBRI_BTF_H

#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/types.h>
#include <uapi/ombri/btf.h>

union bpf_attr;
struct file;
struct seq_file;

struct btf {
	void *data;
	struct btf_type **types;
	u32 *resolved_ids;
	u32 *resolved_sizes;
	const char *strings;
	void *nohdr_data;
	struct btf_header hdr;
	u32 nr_types;
	u32 types_size;
	u32 data_size;
	refcount_t refcnt;
	u32 id;
	struct rcu_head rcu;
	/* Bytes before `data` in its allocation, so that the type section is 4-byte aligned
	 * whatever the header's length. */
	u32 data_pad;
};

/* Blobs larger than this are refused before they are copied. */
#define BTF_MAX_SIZE (16 * 1024 * 1024)

__BEGIN_DECLS
/* Checks and resolves a blob from user memory; the log, when asked for, goes to the user
 * buffer. Returns the object with one reference, or an error pointer. */
struct btf *btf_parse(void __user *btf_data, u32 btf_data_size, u32 log_level, char __user *log_ubuf,
		      u32 log_size);

int btf_new_fd(const union bpf_attr *attr);
struct btf *btf_get_by_fd(int fd);
int btf_get_fd_by_id(u32 id);
int btf_get_info_by_fd(const struct btf *btf, const union bpf_attr *attr, union bpf_attr __user *uattr);
u32 btf_id(const struct btf *btf);
void btf_get(struct btf *btf);
void btf_put(struct btf *btf);
/* BPF_BTF_GET_NEXT_ID: the next published id after `start_id`. */
int btf_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr);
/* Whether the file is a "btf" descriptor's. */
bool btf_is_file(const struct file *file);

const struct btf_type *btf_type_by_id(const struct btf *btf, u32 type_id);
const char *btf_name_by_offset(const struct btf *btf, u32 offset);
const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size);
bool btf_member_is_reg_int(const struct btf *btf, const struct btf_type *s, const struct btf_member *m,
			   u32 expected_offset, u32 expected_size);
int btf_find_spin_lock(const struct btf *btf, const struct btf_type *t);
void btf_type_seq_show(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m);
/* Every possible CPU's copy of a per-CPU value: "{", a "\tcpu%d: " line each, "}". */
void btf_type_seq_show_percpu(const struct btf *btf, u32 type_id, void __percpu *pptr, struct seq_file *m);
__END_DECLS

static inline u16 btf_type_vlen(const struct btf_type *t) { return (u16)BTF_INFO_VLEN(t->info); }
static inline u8 btf_type_kind(const struct btf_type *t) { return (u8)BTF_INFO_KIND(t->info); }
static inline bool btf_type_kflag(const struct btf_type *t) { return BTF_INFO_KFLAG(t->info); }
static inline bool btf_type_is_int(const struct btf_type *t) { return btf_type_kind(t) == BTF_KIND_INT; }
static inline bool btf_type_is_struct(const struct btf_type *t)
{
	return btf_type_kind(t) == BTF_KIND_STRUCT || btf_type_kind(t) == BTF_KIND_UNION;
}
static inline const struct btf_member *btf_type_member(const struct btf_type *t)
{
	return (const struct btf_member *)(t + 1);
}
static inline u32 btf_member_bit_offset(const struct btf_type *s, const struct btf_member *m)
{
	return btf_type_kflag(s) ? BTF_MEMBER_BIT_OFFSET(m->offset) : m->offset;
}
static inline u32 btf_member_bitfield_size(const struct btf_type *s, const struct btf_member *m)
{
	return btf_type_kflag(s) ? BTF_MEMBER_BITFIELD_SIZE(m->offset) : 0;
}

#endif
