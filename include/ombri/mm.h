/* User address-space areas: their flags, their operations and the record of one fault. */
#ifndef OMBRI_MM_H
#define OMBRI_MM_H

#include <ombri/gfp.h>
#include <ombri/mm_struct.h>
#include <ombri/mm_types.h>
#include <ombri/types.h>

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

static inline bool vma_is_anonymous(const struct vm_area_struct *vma) { return !vma->vm_ops; }

/* ---- page references ---- */

#include <ombri/page-flags.h>

__BEGIN_DECLS
/* The last reference went: the page goes back to the allocator. */
void __put_page(struct page *page);
/* Dirties a page (through its mapping's operation when it has one); 1 if it was clean. */
int set_page_dirty(struct page *page);
void mark_page_accessed(struct page *page);
__END_DECLS

static inline void get_page(struct page *page) { page_ref_inc(compound_head(page)); }
static inline void put_page(struct page *page)
{
	page = compound_head(page);
	if (put_page_testzero(page))
		__put_page(page);
}
static inline bool PageAnon(const struct page *page) { return (unsigned long)page->mapping & PAGE_MAPPING_ANON; }
static inline bool page_mapped(struct page *page) { return atomic_read(&compound_head(page)->_mapcount) >= 0; }

/* ---- resident-set counters ---- */

static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat[member]);
}
static inline void inc_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, 1); }
static inline void dec_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, -1); }

/* ---- edits a speculative fault must notice ---- */

static inline void vm_write_begin(struct vm_area_struct *vma) { write_seqcount_begin(&vma->vm_sequence); }
static inline void vm_write_end(struct vm_area_struct *vma) { write_seqcount_end(&vma->vm_sequence); }

/* ---- faults ---- */

/* The OOM reaper is tearing the address space down: faults must not install pages. */
#define MMF_UNSTABLE 22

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
vm_fault_t finish_fault(struct vm_fault *vmf);
void sync_mm_rss(struct mm_struct *mm);
/* The area containing address, with a reference, found without mmap_sem (the area code's);
 * the reference's release. */
struct vm_area_struct *spf_get_vma(struct mm_struct *mm, unsigned long address);
void spf_put_vma(struct vm_area_struct *vma);
/* The page lock (the page cache's). */
void lock_page(struct page *page);
void unlock_page(struct page *page);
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
/* The area leaves its file's tree of mappings (the area code's). */
void unlink_file_vma(struct vm_area_struct *vma);
/* The first area ending above addr, and the growth of a stack area down to addr (the area
 * code's). */
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
int expand_stack(struct vm_area_struct *vma, unsigned long address);
/* An anon_vma a neighbour of the area could share (the area code's). */
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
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
