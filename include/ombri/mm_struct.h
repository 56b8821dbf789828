/* The descriptor of one user address space and its life: mm_users counts the users of the
 * address space (threads, borrowers through get_task_mm), mm_count references to the record
 * itself; every mm_users reference holds one mm_count reference. */
#ifndef OMBRI_MM_STRUCT_H
#define OMBRI_MM_STRUCT_H

#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/list.h>
#include <ombri/rbtree.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock_types.h>
#include <ombri/types.h>
#include <ombri/workqueue.h>

/* The architecture's part: generation | ASID, 0 for an address space that never ran, and
 * where the vDSO's code is mapped (null when it is not). */
typedef struct {
	atomic64_t id;
	void *vdso;
} mm_context_t;

enum {
	MM_FILEPAGES,
	MM_ANONPAGES,
	MM_SWAPENTS,
	MM_SHMEMPAGES,
	MM_UNRECLAIMABLE,
	NR_MM_COUNTERS,
};

/* The flags a forked mm inherits: dump-ability, the core-dump filter, THP disabling. */
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMP_FILTER_SHIFT MMF_DUMPABLE_BITS
#define MMF_DUMP_FILTER_MASK 0x7fcUL
/* The space may hold probe breakpoints; whether it does is to be recounted. */
#define MMF_HAS_UPROBES 19
#define MMF_RECALC_UPROBES 20
#define MMF_DISABLE_THP 24
#define MMF_INIT_MASK ((1UL << MMF_DUMPABLE_BITS) - 1 | MMF_DUMP_FILTER_MASK | (1UL << MMF_DISABLE_THP))
#define MMF_MULTIPROCESS 27
#define MMF_DUMP_FILTER_DEFAULT 0x23UL
#define VM_NOHUGEPAGE 0x40000000UL

struct task_struct;
struct file;
struct xol_area;

/* Published once with a release store; readers use an acquire load. */
struct uprobes_state {
	struct xol_area *xol_area;
};

struct vm_area_struct;
struct core_state;

struct mm_struct {
	u64 *pgd;
	mm_context_t context;
	struct vm_area_struct *mmap;       /* lowest area; the list is address-ordered */
	struct rb_root mm_rb;              /* the areas by address, augmented by free gaps */
	u64 vmacache_seqnum;               /* bumped when areas go or move */
	rwlock_t mm_rb_lock;               /* tree edits; the speculative lookup reads under it */
	unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	unsigned long mmap_base;           /* top of the top-down search, base of the bottom-up */
	unsigned long task_size;           /* highest user address */
	unsigned long highest_vm_end;      /* end of the highest area, 0 when there is none */
	spinlock_t page_table_lock;        /* table allocation, stack-growth bookkeeping */
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	atomic_t tlb_flush_pending;
	atomic_t mm_users;
	atomic_t mm_count;
	atomic_long_t pgtables_bytes;
	int map_count;
	struct rw_semaphore mmap_sem;
	struct list_head mmlist;
	unsigned long hiwater_rss;
	unsigned long hiwater_vm;
	unsigned long total_vm;
	unsigned long locked_vm;
	s64 pinned_vm;
	unsigned long data_vm;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long def_flags;
	atomic_long_t rss_stat[NR_MM_COUNTERS];
	void *binfmt;
	unsigned long saved_auxv[46];
	unsigned long flags;
	struct core_state *core_state;
	spinlock_t ioctx_lock; /* guards ioctx_table's slots; readers use RCU */
	void *ioctx_table;
	struct task_struct *owner;
	struct user_namespace *user_ns;
	struct file *exe_file;
	struct work_struct async_put_work;
	struct cpumask cpu_mask;
	atomic_t membarrier_state;         /* MEMBARRIER_STATE_* of the registrations made */
	struct uprobes_state uprobes_state; /* the probes' slot page, once made */
};

__BEGIN_DECLS
extern struct mm_struct init_mm;
/* Boot: the "mm_struct" and "vm_area_struct" caches. */
void mm_cache_init(void);
struct mm_struct *mm_alloc(void);
struct mm_struct *fork_dup_mm(struct task_struct *tsk, struct mm_struct *oldmm);
void mmput(struct mm_struct *mm);
void mmput_async(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
void mm_drop_deferred(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
struct file *get_mm_exe_file(struct mm_struct *mm);
struct file *get_task_exe_file(struct task_struct *task);
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
/* The VMA work at fork and teardown (the memory manager's). */
int fork_dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);
void exit_mmap(struct mm_struct *mm);
/* The mm_struct objects in use, for leak checks. */
long mm_struct_count(void);
__END_DECLS

static inline void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }
static inline void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }
static inline void mmdrop(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}
static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
	return (unsigned long)atomic_long_read(&mm->rss_stat[member]);
}
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
}
static inline void update_hiwater_rss(struct mm_struct *mm)
{
	unsigned long rss = get_mm_rss(mm);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
}

#endif
