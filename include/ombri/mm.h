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

#endif
