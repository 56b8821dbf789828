/* User address-space areas: their flags, their operations and the record of one fault. */
#ifndef OMBRI_MM_H
#define OMBRI_MM_H

#include <ombri/gfp.h>
#include <ombri/mm_struct.h>
#include <ombri/mm_types.h>
#include <ombri/mman.h>
#include <ombri/types.h>
#include <ombri/seqlock.h>
#include <asm/page.h>
#include <uapi/ombri/personality.h>

/* ---- area flags (vm_flags) ---- */

#define VM_NONE 0x0UL
#define VM_READ 0x1UL           /* the low four bits index protection_map */
#define VM_WRITE 0x2UL
#define VM_EXEC 0x4UL
#define VM_SHARED 0x8UL
#define VM_MAYREAD 0x10UL       /* what mprotect may grant */
#define VM_MAYWRITE 0x20UL
#define VM_MAYEXEC 0x40UL
#define VM_MAYSHARE 0x80UL
#define VM_GROWSDOWN 0x100UL
#define VM_PFNMAP 0x400UL
#define VM_DENYWRITE 0x800UL
#define VM_LOCKED 0x2000UL
#define VM_IO 0x4000UL
#define VM_SEQ_READ 0x8000UL
#define VM_RAND_READ 0x10000UL
#define VM_DONTCOPY 0x20000UL
#define VM_DONTEXPAND 0x40000UL
#define VM_LOCKONFAULT 0x80000UL
#define VM_ACCOUNT 0x100000UL
#define VM_NORESERVE 0x200000UL
#define VM_HUGETLB 0x400000UL
#define VM_SYNC 0x800000UL
#define VM_WIPEONFORK 0x2000000UL
#define VM_DONTDUMP 0x4000000UL
#define VM_MIXEDMAP 0x10000000UL

/* Never merged, never counted as locked. */
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_LOCKED_CLEAR_MASK (~(VM_LOCKED | VM_LOCKONFAULT))
#define VM_STACK VM_GROWSDOWN

/* ---- one fault ---- */

typedef unsigned int vm_fault_t;

#define FAULT_FLAG_WRITE 0x01
#define FAULT_FLAG_MKWRITE 0x02
#define FAULT_FLAG_ALLOW_RETRY 0x04
#define FAULT_FLAG_RETRY_NOWAIT 0x08
#define FAULT_FLAG_KILLABLE 0x10
#define FAULT_FLAG_TRIED 0x20
#define FAULT_FLAG_USER 0x40
#define FAULT_FLAG_REMOTE 0x80
#define FAULT_FLAG_INSTRUCTION 0x100
#define FAULT_FLAG_SPECULATIVE 0x200   /* running without mmap_sem */
#define FAULT_FLAG_PREFAULT_OLD 0x400

#define VM_FAULT_OOM 0x1
#define VM_FAULT_SIGBUS 0x2
#define VM_FAULT_MAJOR 0x4
#define VM_FAULT_WRITE 0x8
#define VM_FAULT_HWPOISON 0x10
#define VM_FAULT_HWPOISON_LARGE 0x20
#define VM_FAULT_SIGSEGV 0x40
#define VM_FAULT_NOPAGE 0x100
#define VM_FAULT_LOCKED 0x200
#define VM_FAULT_RETRY 0x400
#define VM_FAULT_FALLBACK 0x800
#define VM_FAULT_DONE_COW 0x1000
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON | \
			VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK)

struct mem_cgroup;

/* Built on the stack for one fault; every decision reads the copies of the area's flags and
 * protection taken at the start, so a speculative fault sees one consistent view. */
struct vm_fault {
	struct vm_area_struct *vma;
	unsigned int flags;        /* FAULT_FLAG_* */
	gfp_t gfp_mask;
	pgoff_t pgoff;
	unsigned long address;     /* rounded down to the page */
	unsigned int sequence;     /* vm_sequence sampled at the start */
	pmd_t orig_pmd;
	pmd_t *pmd;
	pud_t *pud;
	pte_t orig_pte;
	struct page *cow_page;
	struct mem_cgroup *memcg;
	struct page *page;         /* what the fault operation returned */
	pte_t *pte;
	spinlock_t *ptl;
	pgtable_t prealloc_pte;
	unsigned long vma_flags;
	pgprot_t vma_page_prot;
	u64 vendor[2];
};

/* The callbacks of an area; slots in this order. */
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*split)(struct vm_area_struct *area, unsigned long addr);
	int (*mremap)(struct vm_area_struct *area);
	vm_fault_t (*fault)(struct vm_fault *vmf);
	vm_fault_t (*huge_fault)(struct vm_fault *vmf, int pe_size);
	void (*map_pages)(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff);
	unsigned long (*pagesize)(struct vm_area_struct *area);
	vm_fault_t (*page_mkwrite)(struct vm_fault *vmf);
	vm_fault_t (*pfn_mkwrite)(struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *vma);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
	void *reserved[4];
};

/* ---- the areas of an address space ---- */

struct file;
struct page;
struct kmem_cache;

extern struct kmem_cache *vm_area_cachep;
extern int sysctl_max_map_count;
extern const pgprot_t protection_map[16];
extern int ignore_rlimit_data;

#define DEFAULT_MAX_MAP_COUNT 65530

/* A quarter of the task size: where the bottom-up search starts and the top-down one falls
 * back to. */
#define TASK_UNMAPPED_BASE_64 0x2000000000UL
#define TASK_UNMAPPED_BASE_32 0x40000000UL

/* A heap or data area: executable too for a task whose personality makes readable memory
 * executable (a program that asked for an executable stack runs code from its data).
 * Users see current's personality through <ombri/sched.h>. */
#define VM_DATA_FLAGS_NON_EXEC (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)
#define VM_DATA_DEFAULT_FLAGS \
	(VM_DATA_FLAGS_NON_EXEC | ((current->personality & READ_IMPLIES_EXEC) ? VM_EXEC : 0))

#define VM_UNMAPPED_AREA_TOPDOWN 1

struct vm_unmapped_area_info {
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};

/* A mapping of a fixed set of kernel pages (the vDSO's kind). */
struct vm_special_mapping {
	const char *name;
	struct page **pages;
	vm_fault_t (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
};

struct list_head;

__BEGIN_DECLS
struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void vm_area_free(struct vm_area_struct *vma);

pgprot_t vm_get_page_prot(unsigned long vm_flags);

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *spf_get_vma(struct mm_struct *mm, unsigned long addr);
void spf_put_vma(struct vm_area_struct *vma);

unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags);

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
		      struct list_head *uf);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff, struct list_head *uf);
unsigned long vm_mmap_pages(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset);
int __do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf, bool downgrade);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf);
int vm_munmap(unsigned long start, size_t len);
int vm_brk_flags(unsigned long addr, unsigned long len, unsigned long flags);
/* The randomised layout exec gives a new image (the task's PF_RANDOMIZE decides). */
struct rlimit;
unsigned long randomize_stack_top(unsigned long stack_top);
unsigned long arch_mmap_rnd(void);
unsigned long arch_randomize_brk(struct mm_struct *mm);
void arch_pick_mmap_layout(struct mm_struct *mm, struct rlimit *rlim_stack);
int vm_brk(unsigned long addr, unsigned long len);
unsigned long do_brk_syscall(unsigned long brk);

int expand_stack(struct vm_area_struct *vma, unsigned long address);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);

int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int __vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, pgoff_t pgoff,
		 struct vm_area_struct *insert, struct vm_area_struct *expand, bool keep_locked);
int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, pgoff_t pgoff,
	       struct vm_area_struct *insert);
struct vm_area_struct *__vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				   unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				   struct file *file, pgoff_t pgoff, void *policy, void *uf_ctx,
				   const char *anon_name, bool keep_locked);
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma, struct file *file,
				 pgoff_t pgoff, void *policy, void *uf_ctx, const char *anon_name);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				pgoff_t pgoff, bool *need_rmap_locks);
bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot);
void vma_set_page_prot(struct vm_area_struct *vma);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages);
bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages);
void unlink_file_vma(struct vm_area_struct *vma);

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long flags, const struct vm_special_mapping *spec);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags,
			    struct page **pages);
bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm);

bool can_do_mlock(void);
/* Rewrites the entries of [start, end) with newprot: the number of entries changed. */
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				pgprot_t newprot, int dirty_accountable, int prot_numa);
/* Moves the entries of [old_addr, old_addr + len) to new_addr in new_vma: the bytes handled. */
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks);
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long newflags);
int do_mprotect(unsigned long start, size_t len, unsigned long prot);
unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
			unsigned long new_addr);
int do_msync(unsigned long start, size_t len, int flags);
int do_mlock(unsigned long start, size_t len, unsigned long flags);
int do_munlock(unsigned long start, size_t len);
int do_mlockall(int flags);
int do_munlockall(void);
long do_mincore_range(unsigned long start, size_t len, unsigned char *vec);
/* Clears an area's lock bits over [start, end) and gives its pages back to the LRU. */
void munlock_range_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end);

/* Shared anonymous memory gets its backing file here. */
int shmem_zero_setup(struct vm_area_struct *vma);
/* Memory advice on [start, start + len_in) of mm, for task (the caller or a traced one) */
int do_madvise(struct task_struct *task, struct mm_struct *mm, unsigned long start, size_t len_in, int behavior);
__END_DECLS

#define offset_in_page(p) ((unsigned long)(p) & (PAGE_SIZE - 1))

/* Edits of an area, seen by a speculative fault as an odd count. */
static inline void vm_write_begin(struct vm_area_struct *vma) { write_seqcount_begin(&vma->vm_sequence); }
static inline void vm_write_end(struct vm_area_struct *vma) { write_seqcount_end(&vma->vm_sequence); }

static inline void vma_set_anonymous(struct vm_area_struct *vma) { vma->vm_ops = nullptr; }

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> 12;
}

/* The lowest address the area claims: a stack keeps its guard gap free below it. */
static inline unsigned long vm_start_gap(const struct vm_area_struct *vma)
{
	unsigned long start = vma->vm_start;
	if (vma->vm_flags & VM_GROWSDOWN) {
		start -= stack_guard_gap;
		if (start > vma->vm_start)
			start = 0;
	}
	return start;
}

static inline unsigned long vm_end_gap(const struct vm_area_struct *vma) { return vma->vm_end; }

/* The first area overlapping [start, end), or NULL. */
static inline struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start,
							   unsigned long end)
{
	struct vm_area_struct *vma = find_vma(mm, start);
	if (vma && end <= vma->vm_start)
		vma = nullptr;
	return vma;
}

static inline bool vma_is_anonymous(const struct vm_area_struct *vma) { return !vma->vm_ops; }

__BEGIN_DECLS
/* Write-protects and cleans every mapping of a page; non-zero when one was dirty. */
int page_mkclean(struct page *page);
__END_DECLS

/* ---- the areas mapping a file: the mapping's i_mmap tree, by page range in the file ---- */

__BEGIN_DECLS
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root);
/* Links node right after prev, which it was copied from (same start), so a walk meets the
 * two together. */
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
						    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last);
__END_DECLS

#define vma_interval_tree_foreach(vma, root, start, last) \
	for (vma = vma_interval_tree_iter_first(root, start, last); vma; \
	     vma = vma_interval_tree_iter_next(vma, start, last))

/* ---- page references ---- */

#include <ombri/page-flags.h>

__BEGIN_DECLS
/* Dirties a page (through its mapping's operation when it has one); 1 if it was clean. */
int set_page_dirty(struct page *page);
void mark_page_accessed(struct page *page);
__END_DECLS

/* ---- resident-set counters ---- */

static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat[member]);
}
static inline void inc_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, 1); }
static inline void dec_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, -1); }

/* ---- faults ---- */

/* The out-of-memory killer's marks: ignore this address space from now on; its contents were
 * reaped (faults and user copies must fail); it is a victim's; it is queued for the reaper. */
#define MMF_OOM_SKIP 21
#define MMF_UNSTABLE 22
#define MMF_OOM_VICTIM 25
#define MMF_OOM_REAP_QUEUED 26

__BEGIN_DECLS
extern unsigned long fault_around_bytes;
extern int sysctl_want_old_faultaround_pte;
/* The normal entry, with mmap_sem held for reading. */
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags);
/* The lockless attempt; on VM_FAULT_RETRY the area's reference may be left in *vma. */
vm_fault_t __handle_speculative_fault(struct mm_struct *mm, unsigned long address, unsigned int flags,
				      struct vm_area_struct **vma);
bool can_reuse_spf_vma(struct vm_area_struct *vma, unsigned long address);
vm_fault_t alloc_set_pte(struct vm_fault *vmf, struct mem_cgroup *memcg, struct page *page);
/* The page cache's fault operations, installed by generic_file_mmap. */
vm_fault_t filemap_fault(struct vm_fault *vmf);
void filemap_map_pages(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff);
vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf);
extern const struct vm_operations_struct generic_file_vm_ops;
vm_fault_t finish_fault(struct vm_fault *vmf);
void sync_mm_rss(struct mm_struct *mm);
__END_DECLS

static inline vm_fault_t handle_speculative_fault(struct mm_struct *mm, unsigned long address, unsigned int flags,
						  struct vm_area_struct **vma)
{
	// Worth it only when another thread may hold mmap_sem.
	if (!(flags & FAULT_FLAG_USER) || atomic_read(&mm->mm_users) == 1) {
		*vma = nullptr;
		return VM_FAULT_RETRY;
	}
	return __handle_speculative_fault(mm, address, flags, vma);
}

/* ---- drivers mapping kernel pages and raw frames into user areas ---- */

#include <ombri/pfn_t.h>

typedef int (*pte_fn_t)(u64 *pte, unsigned long addr, void *data);

static inline bool is_cow_mapping(unsigned long flags)
{
	return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

__BEGIN_DECLS
/* The entry of addr, its table allocated if missing and locked in *ptl; NULL without memory. */
u64 *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
u64 *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num);
int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num);
vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t pgprot);
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
/* A present entry of addr, returned locked in *ptlp; -EINVAL when there is none. */
int follow_pte(struct mm_struct *mm, unsigned long address, u64 **ptepp, spinlock_t **ptlp);
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
__END_DECLS

/* ---- pinning user pages ---- */

#define FOLL_WRITE 0x01
#define FOLL_TOUCH 0x02
#define FOLL_GET 0x04
#define FOLL_DUMP 0x08
#define FOLL_FORCE 0x10
#define FOLL_NOWAIT 0x20
#define FOLL_POPULATE 0x40
#define FOLL_SPLIT 0x80
#define FOLL_HWPOISON 0x100
#define FOLL_NUMA 0x200
#define FOLL_MIGRATION 0x400
#define FOLL_TRIED 0x800
#define FOLL_MLOCK 0x1000
#define FOLL_REMOTE 0x2000
#define FOLL_COW 0x4000
#define FOLL_ANON 0x8000
#define FOLL_LONGTERM 0x10000
#define FOLL_SPLIT_PMD 0x20000

struct task_struct;

__BEGIN_DECLS
long gup_walk(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
	      unsigned int gup_flags, struct page **pages, struct vm_area_struct **vmas, int *nonblocking);
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		    struct vm_area_struct **vmas);
long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			   unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
			   struct vm_area_struct **vmas, int *locked);
/* Reads or writes (FOLL_WRITE in gup_flags) len bytes of another address space at addr
 * through its pages, page by page; the bytes moved, stopping at the first page that cannot
 * be had. The caller holds a use of mm, not its mapping lock. */
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
/* The same through a task's address space, if it has one (0 bytes otherwise). */
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
/* Charges (inc) or releases pages of locked memory to mm; -ENOMEM past RLIMIT_MEMLOCK.
 * The first form wants mmap_sem held for writing, the second takes it. */
int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
			bool bypass_rlim);
int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc);
/* A task's command line, as its argument area now reads: the bytes copied into buffer. */
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
int memcmp_pages(struct page *page1, struct page *page2);
/* A kernel thread working in a user address space for a while. */
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags);
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
		     unsigned int fault_flags, bool *unlocked);
struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags);
/* Faults [start, end) of the area in (mlock, MAP_POPULATE): pages handled or -errno. */
long vma_populate_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
struct page *get_dump_page(unsigned long addr);
/* The lockless pin of the current address space's pages, the rest through the slow path */
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
/* Only the lockless walk: never sleeps; the pages it got */
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
void put_user_pages(struct page **pages, unsigned long npages);
void put_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty);
__END_DECLS

static inline void mm_populate(unsigned long addr, unsigned long len) { (void)__mm_populate(addr, len, 1); }

/* ---- page ranges: unmapping, freeing tables, fork's copy ---- */

struct address_space;
struct mmu_gather;

/* Limits a zap to the pages of one file range (truncation, hole punching). */
struct zap_details {
	struct address_space *check_mapping;   /* only this mapping's pages; swap entries stay */
	pgoff_t first_index;
	pgoff_t last_index;
	struct page *single_page;
};

__BEGIN_DECLS
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *start_vma, unsigned long start_addr,
		unsigned long end_addr);
void unmap_vma_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
			  unsigned long end, struct zap_details *details);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size);
void zap_vma_range(struct vm_area_struct *vma, unsigned long address, unsigned long size,
		   struct zap_details *details);
void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
void unmap_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t nr, bool even_cows);
void unmap_mapping_page(struct page *page);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling);
/* Frees the tables under a detached list of areas, between floor and ceiling (0: the top),
 * unlinking each area from its anon_vmas and its file first. */
void free_vma_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
		       unsigned long ceiling);
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma);
struct page *_vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte, unsigned long vma_flags);
void report_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);
__END_DECLS

static inline void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
				 unsigned long ceiling)
{
	free_vma_pgtables(tlb, vma, floor, ceiling);
}

static inline struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	return _vm_normal_page(vma, addr, pte, vma->vm_flags);
}

#endif
