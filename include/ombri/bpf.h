/* BPF objects shared across the subsystem: the program's auxiliary record and run
 * statistics, the generic map record and the array map that the JIT's tail call reads,
 * arrays of attached programs, helper prototypes and the verifier operations of each
 * program type, and the one checked way into a program's native code. */
#ifndef OMBRI_BPF_H
#define OMBRI_BPF_H

#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/file.h>
#include <ombri/filter.h>
#include <ombri/jump_label.h>
#include <ombri/list.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/rbtree.h>
#include <ombri/rcupdate.h>
#include <ombri/sched_clock.h>
#include <ombri/types.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/bpf.h>

struct bpf_map;
struct bpf_map_ops;
struct bpf_prog_ops;
struct bpf_verifier_ops;
struct bpf_cgroup_storage;
struct bpf_prog_offload;
struct btf;
struct btf_type;
struct bpf_func_info;
struct bpf_line_info;
struct user_struct;

#define BPF_MAX_REFCNT 32768
#define MAX_TAIL_CALL_CNT 32

/* Per-CPU run statistics (counted while kernel.bpf_stats_enabled is on). */
struct bpf_prog_stats {
	u64 cnt;
	u64 nsecs;
	u64 syncp;
} __aligned(8);

/* A line-info record as the loader passes it. */
struct bpf_line_info {
	u32 insn_off;
	u32 file_name_off;
	u32 line_off;
	u32 line_col;
};

struct bpf_func_info {
	u32 insn_off;
	u32 type_id;
};

struct bpf_prog_aux {
	atomic_t refcnt;
	u32 used_map_cnt;
	u32 max_ctx_offset;
	u32 max_pkt_offset;
	u32 max_tp_access;
	u32 stack_depth;
	u32 id;
	u32 func_cnt;
	u32 func_idx;
	bool verifier_zext;
	bool offload_requested;
	struct bpf_prog **func;
	void *jit_data;
	/* The two trees of the symbol table (one per latch copy). */
	struct rb_node ksym_tnode[2];
	struct list_head ksym_lnode;
	const struct bpf_prog_ops *ops;
	struct bpf_map **used_maps;
	struct bpf_prog *prog;
	struct user_struct *user;
	u64 load_time;
	/* The cgroup storage map of each kind the program uses. */
	struct bpf_map *cgroup_storage[2];
	char name[BPF_OBJ_NAME_LEN];
	void *security;
	struct bpf_prog_offload *offload;
	struct btf *btf;
	struct bpf_func_info *func_info;
	struct bpf_line_info *linfo;
	void **jited_linfo;
	u32 func_info_cnt;
	u32 nr_linfo;
	u32 linfo_idx;
	struct bpf_prog_stats __percpu *stats;
	union {
		struct work_struct work;
		struct rcu_head rcu;
	};
};

struct file;
struct seq_file;
union bpf_attr;

/* One map type's operations; an empty slot is an operation the type does not offer. */
struct bpf_map_ops {
	int (*map_alloc_check)(union bpf_attr *attr);
	struct bpf_map *(*map_alloc)(union bpf_attr *attr);
	void (*map_release)(struct bpf_map *map, struct file *map_file);
	void (*map_free)(struct bpf_map *map);
	int (*map_get_next_key)(struct bpf_map *map, void *key, void *next_key);
	void (*map_release_uref)(struct bpf_map *map);
	void *(*map_lookup_elem_sys_only)(struct bpf_map *map, void *key);
	void *(*map_lookup_elem)(struct bpf_map *map, void *key);
	int (*map_update_elem)(struct bpf_map *map, void *key, void *value, u64 flags);
	int (*map_delete_elem)(struct bpf_map *map, void *key);
	int (*map_push_elem)(struct bpf_map *map, void *value, u64 flags);
	int (*map_pop_elem)(struct bpf_map *map, void *value);
	int (*map_peek_elem)(struct bpf_map *map, void *value);
	void *(*map_fd_get_ptr)(struct bpf_map *map, struct file *map_file, int fd);
	void (*map_fd_put_ptr)(void *ptr);
	u32 (*map_gen_lookup)(struct bpf_map *map, struct bpf_insn *insn_buf);
	u32 (*map_fd_sys_lookup_elem)(void *ptr);
	void (*map_seq_show_elem)(struct bpf_map *map, void *key, struct seq_file *m);
	int (*map_check_btf)(const struct bpf_map *map, const struct btf *btf, const struct btf_type *key_type,
			     const struct btf_type *value_type);
	int (*map_direct_value_addr)(const struct bpf_map *map, u64 *imm, u32 off);
	int (*map_direct_value_meta)(const struct bpf_map *map, u64 imm, u32 *off);
};

/* The 4-byte lock a map value may carry; 0 when free. */
struct bpf_spin_lock {
	u32 val;
};

struct bpf_map_memory {
	u32 pages;
	struct user_struct *user;
};

struct bpf_map {
	const struct bpf_map_ops *ops __aligned(64);
	struct bpf_map *inner_map_meta;
	void *security;
	u32 map_type; /* enum bpf_map_type */
	u32 key_size;
	u32 value_size;
	u32 max_entries;
	u32 map_flags;
	s32 spin_lock_off;
	u32 id;
	s32 numa_node;
	u32 btf_key_type_id;
	u32 btf_value_type_id;
	struct btf *btf;
	struct bpf_map_memory memory;
	bool unpriv_array;
	bool frozen;
	atomic_t refcnt __aligned(64);
	atomic_t usercnt;
	struct work_struct work;
	char name[BPF_OBJ_NAME_LEN];
};
static_assert(__builtin_offsetof(struct bpf_map, max_entries) == 36, "the tail call reads max_entries here");
static_assert(__builtin_offsetof(struct bpf_map, refcnt) == 128, "refcnt starts a cache line");

struct bpf_array {
	struct bpf_map map;
	u32 elem_size;
	u32 index_mask;
	u32 owner_prog_type; /* enum bpf_prog_type */
	bool owner_jited;
	union {
		char value[0] __aligned(8);
		void *ptrs[0] __aligned(8);
		void __percpu *pptrs[0] __aligned(8);
	};
};
static_assert(__builtin_offsetof(struct bpf_array, map.max_entries) == 36, "bpf_array layout");
static_assert(__builtin_offsetof(struct bpf_array, elem_size) == 256, "bpf_array layout");
static_assert(__builtin_offsetof(struct bpf_array, ptrs) == 272, "the tail call reads the slots here");

/* One slot of a perf-event array: the event and the descriptor file that holds it. */
struct bpf_event_entry {
	struct perf_event *event;
	struct file *perf_file;
	struct file *map_file;
	struct rcu_head rcu;
};

/* Attached programs: a NULL-terminated array read under RCU. */
struct bpf_prog_array_item {
	struct bpf_prog *prog;
	struct bpf_cgroup_storage *cgroup_storage[2];
};
struct bpf_prog_array {
	struct rcu_head rcu;
	struct bpf_prog_array_item items[0];
};

/* Helper prototypes. */
enum bpf_arg_type : int {
	ARG_DONTCARE = 0,
	ARG_CONST_MAP_PTR,
	ARG_PTR_TO_MAP_KEY,
	ARG_PTR_TO_MAP_VALUE,
	ARG_PTR_TO_UNINIT_MAP_VALUE,
	ARG_PTR_TO_MAP_VALUE_OR_NULL,
	ARG_PTR_TO_MEM,
	ARG_PTR_TO_MEM_OR_NULL,
	ARG_PTR_TO_UNINIT_MEM,
	ARG_CONST_SIZE,
	ARG_CONST_SIZE_OR_ZERO,
	ARG_PTR_TO_CTX,
	ARG_ANYTHING,
	ARG_PTR_TO_SPIN_LOCK,
	ARG_PTR_TO_SOCK_COMMON,
	ARG_PTR_TO_INT,
	ARG_PTR_TO_LONG,
	ARG_PTR_TO_SOCKET,
};

enum bpf_return_type : int {
	RET_INTEGER,
	RET_VOID,
	RET_PTR_TO_MAP_VALUE,
	RET_PTR_TO_MAP_VALUE_OR_NULL,
	RET_PTR_TO_SOCKET_OR_NULL,
	RET_PTR_TO_TCP_SOCK_OR_NULL,
	RET_PTR_TO_SOCK_COMMON_OR_NULL,
};

struct bpf_func_proto {
	u64 (*func)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
	bool pkt_access;
	enum bpf_return_type ret_type;
	enum bpf_arg_type arg1_type;
	enum bpf_arg_type arg2_type;
	enum bpf_arg_type arg3_type;
	enum bpf_arg_type arg4_type;
	enum bpf_arg_type arg5_type;
};

enum bpf_access_type : int {
	BPF_READ = 1,
	BPF_WRITE = 2,
};

/* Register types the verifier tracks. */
enum bpf_reg_type : int {
	NOT_INIT = 0,
	SCALAR_VALUE,
	PTR_TO_CTX,
	CONST_PTR_TO_MAP,
	PTR_TO_MAP_VALUE,
	PTR_TO_MAP_VALUE_OR_NULL,
	PTR_TO_STACK,
	PTR_TO_PACKET_META,
	PTR_TO_PACKET,
	PTR_TO_PACKET_END,
	PTR_TO_FLOW_KEYS,
	PTR_TO_SOCKET,
	PTR_TO_SOCKET_OR_NULL,
	PTR_TO_SOCK_COMMON,
	PTR_TO_SOCK_COMMON_OR_NULL,
	PTR_TO_TCP_SOCK,
	PTR_TO_TCP_SOCK_OR_NULL,
	PTR_TO_TP_BUFFER,
	PTR_TO_XDP_SOCK,
};

struct bpf_insn_access_aux {
	enum bpf_reg_type reg_type;
	int ctx_field_size;
};

struct bpf_verifier_ops {
	const struct bpf_func_proto *(*get_func_proto)(enum bpf_func_id func_id, const struct bpf_prog *prog);
	bool (*is_valid_access)(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				struct bpf_insn_access_aux *info);
	int (*gen_prologue)(struct bpf_insn *insn, bool direct_write, const struct bpf_prog *prog);
	int (*gen_ld_abs)(const struct bpf_insn *orig, struct bpf_insn *insn_buf);
	u32 (*convert_ctx_access)(enum bpf_access_type type, const struct bpf_insn *src, struct bpf_insn *dst,
				  struct bpf_prog *prog, u32 *target_size);
};

/* The run-time operations of a program type. */
struct bpf_prog_ops {
	int (*test_run)(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);
};

__BEGIN_DECLS
/* The run-time operations by program type; each type's owner fills its slot. */
extern const struct bpf_prog_ops *bpf_prog_type_table[__MAX_BPF_PROG_TYPE];
/* The verifier operations by program type; each type's owner fills its slot. */
extern const struct bpf_verifier_ops *bpf_verifier_ops_table[__MAX_BPF_PROG_TYPE];

/* While on, every run is counted and timed per CPU (kernel.bpf_stats_enabled). */
DECLARE_STATIC_KEY_FALSE(bpf_stats_enabled_key);

/* The dummy that stands for a deleted entry of a program array. */
extern struct bpf_prog bpf_dummy_prog;

bool bpf_prog_array_compatible(struct bpf_array *array, const struct bpf_prog *fp);
struct bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags);
void bpf_prog_array_free(struct bpf_prog_array *progs);
int bpf_prog_array_length(struct bpf_prog_array *progs);
bool bpf_prog_array_is_empty(struct bpf_prog_array *array);
int bpf_prog_array_copy_to_user(struct bpf_prog_array *progs, u32 __user *prog_ids, u32 cnt);
void bpf_prog_array_delete_safe(struct bpf_prog_array *progs, struct bpf_prog *old_prog);
int bpf_prog_array_copy(struct bpf_prog_array *old_array, struct bpf_prog *exclude_prog,
			struct bpf_prog *include_prog, struct bpf_prog_array **new_array);
int bpf_prog_array_copy_info(struct bpf_prog_array *array, u32 *prog_ids, u32 request_cnt, u32 *prog_cnt);

/* Locked-memory charge of a user's programs, against RLIMIT_MEMLOCK (-EPERM past it). */
int __bpf_prog_charge(struct user_struct *user, u32 pages);
void __bpf_prog_uncharge(struct user_struct *user, u32 pages);

/* Map objects: the type table, references, the locked-memory charge and the map files. */
extern const struct bpf_map_ops *const bpf_map_type_table[__MAX_BPF_MAP_TYPE];
extern int sysctl_unprivileged_bpf_disabled;
DECLARE_PER_CPU(int, bpf_prog_active);

void *bpf_map_area_alloc(u64 size, int numa_node);
void bpf_map_area_free(void *base);
void bpf_map_init_from_attr(struct bpf_map *map, union bpf_attr *attr);
int bpf_map_charge_init(struct bpf_map_memory *mem, u64 size);
void bpf_map_charge_finish(struct bpf_map_memory *mem);
void bpf_map_charge_move(struct bpf_map_memory *dst, struct bpf_map_memory *src);
int bpf_map_charge_memlock(struct bpf_map *map, u32 pages);
void bpf_map_uncharge_memlock(struct bpf_map *map, u32 pages);
int map_check_no_btf(const struct bpf_map *map, const struct btf *btf, const struct btf_type *key_type,
		     const struct btf_type *value_type);
struct bpf_map *bpf_map_inc(struct bpf_map *map, bool uref);
struct bpf_map *bpf_map_inc_not_zero(struct bpf_map *map, bool uref);
void bpf_map_put(struct bpf_map *map);
void bpf_map_put_with_uref(struct bpf_map *map);
struct bpf_map *__bpf_map_get(struct fd f);
struct bpf_map *bpf_map_get_with_uref(u32 ufd);
int bpf_map_new_fd(struct bpf_map *map, int flags);
int bpf_get_file_flag(int flags);
bool bpf_map_flags_access_ok(u32 access_flags);
extern const struct file_operations bpf_map_fops;

/* Arrays: the system-call side of per-CPU arrays and of the descriptor arrays. */
int bpf_percpu_array_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags);
int bpf_fd_array_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value,
				 u64 map_flags);
int bpf_fd_array_map_lookup_elem(struct bpf_map *map, void *key, u32 *value);
int array_map_alloc_check(union bpf_attr *attr);

/* Hashes: the system-call side of per-CPU hashes and of the hash of maps. */
int bpf_percpu_hash_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 map_flags);
int bpf_fd_htab_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value,
				u64 map_flags);
int bpf_fd_htab_map_lookup_elem(struct bpf_map *map, void *key, u32 *value);

/* Inner maps of the maps of maps, held as counted references. */
void *bpf_map_fd_get_ptr(struct bpf_map *map, struct file *map_file, int fd);
void bpf_map_fd_put_ptr(void *ptr);
u32 bpf_map_fd_sys_lookup_elem(void *ptr);

/* The map types' operation tables. */
extern const struct bpf_map_ops htab_map_ops;
extern const struct bpf_map_ops htab_percpu_map_ops;
extern const struct bpf_map_ops htab_lru_map_ops;
extern const struct bpf_map_ops htab_lru_percpu_map_ops;
extern const struct bpf_map_ops htab_of_maps_map_ops;
extern const struct bpf_map_ops trie_map_ops;
extern const struct bpf_map_ops queue_map_ops;
extern const struct bpf_map_ops stack_map_ops;
extern const struct bpf_map_ops stack_trace_map_ops;

/* Stack traces: the system-call copy of a stored stack, the stack helpers and their
 * prototypes, and the build id of a mapped ELF file's first page. */
struct pt_regs;
int bpf_stackmap_copy(struct bpf_map *map, void *key, void *value);
u64 bpf_get_stackid(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_stack(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
extern const struct bpf_func_proto bpf_get_stackid_proto;
extern const struct bpf_func_proto bpf_get_stack_proto;
int stack_map_parse_build_id(const void *page_addr, unsigned char *build_id);

/* The template every inner map of a map of maps must match. */
struct bpf_map *inner_map_meta_alloc(int inner_map_fd);
void inner_map_meta_free(struct bpf_map *map_meta);
bool inner_map_meta_equal(const struct bpf_map *meta0, const struct bpf_map *meta1);

/* 0 when the record past `expected_size` is zero (-E2BIG otherwise, and past a page). */
int bpf_check_uarg_tail_zero(void __user *uaddr, size_t expected_size, size_t actual_size);

/* Program references (at most BPF_MAX_REFCNT, -EBUSY past it), descriptors and ids. */
struct bpf_prog *bpf_prog_get(u32 ufd);
struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, enum bpf_prog_type type, bool attach_drv);
struct bpf_prog *bpf_prog_add(struct bpf_prog *prog, int i);
void bpf_prog_sub(struct bpf_prog *prog, int i);
struct bpf_prog *bpf_prog_inc(struct bpf_prog *prog);
struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog);
void bpf_prog_put(struct bpf_prog *prog);
int bpf_prog_new_fd(struct bpf_prog *prog);
u32 bpf_prog_id(const struct bpf_prog *prog);
struct btf *btf_get_by_fd(int fd);
void btf_put(struct btf *btf);

/* The bpf file system: pinning, opening a pin, and a program found by its path. */
int bpf_obj_pin_user(u32 ufd, const char __user *pathname);
int bpf_obj_get_user(const char __user *pathname, int flags);
struct bpf_prog *bpf_prog_get_type_path(const char *name, enum bpf_prog_type type);
int bpf_init(void);

/* Copies of map values: around the lock word, or under the value's lock. */
void copy_map_value_locked(struct bpf_map *map, void *dst, void *src, bool lock_src);

/* The tracing program types (kernel/trace/bpf_trace_progs.cpp). */
extern const struct bpf_verifier_ops kprobe_verifier_ops, tracepoint_verifier_ops, raw_tracepoint_verifier_ops,
	raw_tracepoint_writable_verifier_ops, perf_event_verifier_ops;
extern const struct bpf_prog_ops kprobe_prog_ops, tracepoint_prog_ops, raw_tracepoint_prog_ops,
	raw_tracepoint_writable_prog_ops, perf_event_prog_ops;

/* The core helpers' prototype records. */
extern const struct bpf_func_proto bpf_map_lookup_elem_proto;
extern const struct bpf_func_proto bpf_map_update_elem_proto;
extern const struct bpf_func_proto bpf_map_delete_elem_proto;
extern const struct bpf_func_proto bpf_map_push_elem_proto;
extern const struct bpf_func_proto bpf_map_pop_elem_proto;
extern const struct bpf_func_proto bpf_map_peek_elem_proto;
extern const struct bpf_func_proto bpf_get_prandom_u32_proto;
extern const struct bpf_func_proto bpf_get_smp_processor_id_proto;
extern const struct bpf_func_proto bpf_get_numa_node_id_proto;
extern const struct bpf_func_proto bpf_ktime_get_ns_proto;
extern const struct bpf_func_proto bpf_ktime_get_boot_ns_proto;
extern const struct bpf_func_proto bpf_get_current_pid_tgid_proto;
extern const struct bpf_func_proto bpf_get_current_uid_gid_proto;
extern const struct bpf_func_proto bpf_get_current_comm_proto;
extern const struct bpf_func_proto bpf_spin_lock_proto;
extern const struct bpf_func_proto bpf_spin_unlock_proto;
extern const struct bpf_func_proto bpf_get_current_cgroup_id_proto;
extern const struct bpf_func_proto bpf_strtol_proto;
extern const struct bpf_func_proto bpf_strtoul_proto;

void bpf_user_rnd_init_once(void);
u32 bpf_user_rnd_u32(void);

/* Stops the kernel: a program entry that is not a checked JIT image. */
[[noreturn]] void bpf_prog_entry_bad(const struct bpf_prog *prog);
__END_DECLS

#ifdef OMBRI_HOST
/* The host cannot execute compiled images: a test that runs programs through the kernel's
 * own paths installs a run here (an interpreter of the program or of its image). */
extern u32 (*host_bpf_prog_run)(const struct bpf_prog *prog, const void *ctx);
#endif

/* The one way into a program's code: the image's guard word and the entry point are checked
 * first, since a corrupted bpf_func would otherwise be an arbitrary indirect call. */
static inline u32 bpf_prog_run_checked(const struct bpf_prog *prog, const void *ctx)
{
#ifdef OMBRI_HOST
	if (host_bpf_prog_run)
		return host_bpf_prog_run(prog, ctx);
#endif
	const auto *hdr = (const struct bpf_binary_header *)((unsigned long)prog->bpf_func & ~4095UL);
	if (!prog->jited || !arch_bpf_jit_check_func(prog) || READ_ONCE(hdr->magic) != BPF_BINARY_HEADER_MAGIC)
		bpf_prog_entry_bad(prog);
	return prog->bpf_func(ctx, prog->insnsi);
}

static inline u32 BPF_PROG_RUN(const struct bpf_prog *prog, const void *ctx)
{
	if (static_branch_unlikely(&bpf_stats_enabled_key)) {
		// The CPU's record is only this CPU's while the run stays on it.
		preempt_disable();
		u64 start = sched_clock();
		u32 ret = bpf_prog_run_checked(prog, ctx);
		struct bpf_prog_stats *stats = this_cpu_ptr(prog->aux->stats);
		stats->cnt++;
		stats->nsecs += sched_clock() - start;
		preempt_enable();
		return ret;
	}
	return bpf_prog_run_checked(prog, ctx);
}

static inline bool map_value_has_spin_lock(const struct bpf_map *map)
{
	return map->spin_lock_off >= 0;
}

static inline void check_and_init_map_lock(struct bpf_map *map, void *dst)
{
	if (likely(!map_value_has_spin_lock(map)))
		return;
	*(struct bpf_spin_lock *)((char *)dst + map->spin_lock_off) = (struct bpf_spin_lock){};
}

static inline void copy_map_value(struct bpf_map *map, void *dst, void *src)
{
	if (unlikely(map_value_has_spin_lock(map))) {
		u32 off = (u32)map->spin_lock_off;
		__builtin_memcpy(dst, src, off);
		__builtin_memcpy((char *)dst + off + sizeof(struct bpf_spin_lock),
				 (char *)src + off + sizeof(struct bpf_spin_lock),
				 map->value_size - off - sizeof(struct bpf_spin_lock));
	} else {
		__builtin_memcpy(dst, src, map->value_size);
	}
}

static inline bool bpf_map_is_cgroup_storage(const struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_CGROUP_STORAGE || map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE;
}

static inline int bpf_map_attr_numa_node(const union bpf_attr *attr)
{
	return (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : -1;
}

#endif
