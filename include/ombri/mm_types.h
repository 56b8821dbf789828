/* The page descriptor: one 64-byte record per page frame, in the linear memory map, so that
 * a frame number and its descriptor convert by arithmetic. The allocators give its words
 * different meanings while a page is free, on a per-CPU list, a compound tail or in use. */
#ifndef OMBRI_MM_TYPES_H
#define OMBRI_MM_TYPES_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/spinlock_types.h>

struct address_space;
struct mem_cgroup;
struct kmem_cache;

struct page {
	unsigned long flags;
	union {
		/* Free, on a per-CPU list, or in use by its owner. */
		struct {
			struct list_head lru;
			struct address_space *mapping;
			unsigned long index;
			unsigned long private_;
		};
		/* A slab: its list link (or its place on a CPU's partial list), its cache and
		 * its free chain with the counts beside it. */
		struct {
			union {
				struct list_head slab_list;
				struct {
					struct page *next;
					int pages;
					int pobjects;
				};
			};
			struct kmem_cache *slab_cache;
			void *freelist;
			union {
				unsigned long counters;
				struct {
					unsigned inuse : 16;
					unsigned objects : 15;
					unsigned frozen : 1;
				};
			};
		};
		/* A user page table: the lock of its entries, one per table. */
		struct {
			unsigned long _pt_pad[4];
			spinlock_t ptl;
		};
		/* Tails of a compound page: bit 0 of compound_head marks a tail. */
		struct {
			unsigned long compound_head;
			unsigned char compound_dtor;
			unsigned char compound_order;
			atomic_t compound_mapcount;
		};
	};
	union {
		atomic_t _mapcount;
		unsigned int page_type;
	};
	atomic_t _refcount;
	struct mem_cgroup *mem_cgroup;
};
static_assert(sizeof(struct page) == 64, "the memory map holds 64-byte descriptors");
static_assert(__builtin_offsetof(struct page, lru) == 8, "page layout");
static_assert(__builtin_offsetof(struct page, compound_head) == __builtin_offsetof(struct page, lru),
	      "a tail's marker shares the list link's first word, whose bit 0 is clear on lists");
static_assert(__builtin_offsetof(struct page, _mapcount) == 48, "page layout");
static_assert(__builtin_offsetof(struct page, freelist) % 16 == 0 &&
	      __builtin_offsetof(struct page, counters) == __builtin_offsetof(struct page, freelist) + 8,
	      "a slab's free chain and counts form one 16-byte pair");
static_assert(__builtin_offsetof(struct page, _refcount) == 52, "page layout");
static_assert(__builtin_offsetof(struct page, mem_cgroup) == 56, "page layout");

/* A cache that carves small buffers downward out of one page or compound page. */
#define PAGE_FRAG_CACHE_MAX_SIZE 32768
#define PAGE_FRAG_CACHE_MAX_ORDER 3

struct page_frag_cache {
	void *va;
	u16 offset;
	u16 size;
	unsigned int pagecnt_bias;
	bool pfmemalloc;
};

/* ---- user address-space areas ---- */

#include <ombri/rbtree.h>
#include <ombri/seqlock.h>

typedef u64 pte_t;
typedef u64 pmd_t;
typedef u64 pud_t;
typedef u64 pgprot_t;
typedef struct page *pgtable_t;

struct mm_struct;
struct file;
struct anon_vma;
struct vm_operations_struct;

/* One mapped range of an address space. */
struct vm_area_struct {
	unsigned long vm_start;            /* page aligned */
	unsigned long vm_end;              /* one past the last byte; vm_start < vm_end */
	struct vm_area_struct *vm_next, *vm_prev;
	struct rb_node vm_rb;
	unsigned long rb_subtree_gap;      /* largest free gap in this node's subtree */
	struct mm_struct *vm_mm;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;
	union {
		struct {
			struct rb_node rb;
			unsigned long rb_subtree_last;
		} shared;                  /* file areas: in the file's i_mmap tree */
		const char *anon_name;     /* anonymous areas: a user pointer to a name */
	};
	struct list_head anon_vma_chain;
	struct anon_vma *anon_vma;         /* set on the first private anonymous page */
	const struct vm_operations_struct *vm_ops;   /* NULL: anonymous */
	unsigned long vm_pgoff;            /* file offset in pages */
	struct file *vm_file;              /* one reference held */
	void *vm_private_data;
	atomic_long_t swap_readahead_info;
	struct {} vm_userfaultfd_ctx;
	seqcount_t vm_sequence;            /* bumped on every edit, for speculative faults */
	atomic_t vm_ref_count;             /* 1 while linked */
	u64 vm_reserved[4];
	u64 vm_vendor;
};

#endif
