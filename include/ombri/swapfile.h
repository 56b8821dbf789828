/* Swap areas: the entry encoding, the per-area record with its usage map and clusters, the
 * on-disk header, and the calls the fault path, reclaim, tmpfs and file systems make. */
#ifndef OMBRI_SWAPFILE_H
#define OMBRI_SWAPFILE_H

#include <ombri/list.h>
#include <ombri/plist.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <ombri/workqueue.h>
#include <ombri/atomic.h>

struct block_device;
struct file;
struct page;
struct sysinfo;

#include <ombri/swp_entry.h>

/* ---- the on-disk header (page 0 of every area, in the writer's byte order) ---- */
#define SWAP_HEADER_MAGIC "SWAPSPACE2"
#define MAX_SWAP_BADPAGES 637
union swap_header {
	struct {
		char reserved[4096 - 10];
		char magic[10];
	} magic;
	struct {
		char bootbits[1024];
		u32 version;
		u32 last_page;
		u32 nr_badpages;
		unsigned char sws_uuid[16];
		unsigned char sws_volume[16];
		u32 padding[117];
		u32 badpages[1];
	} info;
};
static_assert(sizeof(union swap_header) == 4096, "the header is one page");
static_assert(__builtin_offsetof(union swap_header, info.version) == 1024, "version");
static_assert(__builtin_offsetof(union swap_header, info.last_page) == 1028, "last_page");
static_assert(__builtin_offsetof(union swap_header, info.nr_badpages) == 1032, "nr_badpages");
static_assert(__builtin_offsetof(union swap_header, info.sws_uuid) == 1036, "uuid");
static_assert(__builtin_offsetof(union swap_header, info.sws_volume) == 1052, "volume");
static_assert(__builtin_offsetof(union swap_header, info.badpages) == 1536, "bad pages");
static_assert(__builtin_offsetof(union swap_header, magic.magic) == 4086, "magic");

/* ---- the usage map ---- */
#define SWAP_MAP_MAX 0x3e
#define SWAP_MAP_BAD 0x3f
#define SWAP_HAS_CACHE 0x40
#define SWAP_CONT_MAX 0x7f
#define COUNT_CONTINUED 0x80
#define SWAP_MAP_SHMEM 0xbf

#define SWAPFILE_CLUSTER 256
#define SWAP_CLUSTER_COLS (16384 / SWAPFILE_CLUSTER)
#define SWAP_BATCH 64
#define LATENCY_LIMIT 256

/* swap_flags of swapon. */
#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_PRIO_MASK 0x7fff
#define SWAP_FLAG_PRIO_SHIFT 0
#define SWAP_FLAG_DISCARD 0x10000
#define SWAP_FLAG_DISCARD_ONCE 0x20000
#define SWAP_FLAG_DISCARD_PAGES 0x40000
#define SWAP_FLAGS_VALID (SWAP_FLAG_PRIO_MASK | SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_ONCE | \
			  SWAP_FLAG_DISCARD_PAGES)

enum {
	SWP_USED = 0x1,
	SWP_WRITEOK = 0x2,
	SWP_DISCARDABLE = 0x4,
	SWP_DISCARDING = 0x8,
	SWP_SOLIDSTATE = 0x10,
	SWP_CONTINUED = 0x20,
	SWP_BLKDEV = 0x40,
	SWP_ACTIVATED = 0x80,
	SWP_FS = 0x100,
	SWP_AREA_DISCARD = 0x200,
	SWP_PAGE_DISCARD = 0x400,
	SWP_STABLE_WRITES = 0x800,
	SWP_SYNCHRONOUS_IO = 0x1000,
	SWP_VALID = 0x2000,
	SWP_SCANNING = 0x4000,
};

/* One per 256 slots: the used count, or for a listed free cluster the next one's index. */
struct swap_cluster_info {
	spinlock_t lock;
	unsigned int data : 24;
	unsigned int flags : 8;
};
#define CLUSTER_FLAG_FREE 1
#define CLUSTER_FLAG_NEXT_NULL 2
#define CLUSTER_FLAG_HUGE 4

struct swap_cluster_list {
	struct swap_cluster_info head;
	struct swap_cluster_info tail;
};

struct percpu_cluster {
	struct swap_cluster_info index; /* null: this CPU has no cluster */
	unsigned int next;              /* the next slot to try */
};

/* nr_pages swap slots from start_page live at disk page start_block on. Kept in slot
 * order, covering slots 0 to max - 1 without gaps. */
struct swap_extent {
	struct list_head list;
	unsigned long start_page;
	unsigned long nr_pages;
	sector_t start_block;
};

struct swap_info_struct {
	unsigned long flags;
	signed short prio;
	struct plist_node list;
	signed char type;
	unsigned int max;
	unsigned char *swap_map;
	struct swap_cluster_info *cluster_info;
	struct swap_cluster_list free_clusters;
	unsigned int lowest_bit;
	unsigned int highest_bit;
	unsigned int pages;
	unsigned int inuse_pages;
	unsigned int cluster_next;
	unsigned int cluster_nr;
	struct percpu_cluster __percpu *percpu_cluster;
	struct list_head extents; /* swap_extent, in slot order */
	int nr_extents;
	struct block_device *bdev;
	struct file *swap_file;
	unsigned int old_block_size;
	spinlock_t lock;
	spinlock_t cont_lock;
	struct work_struct discard_work;
	struct swap_cluster_list discard_clusters;
	struct plist_node avail_lists[1];
	/* The continuation pages of each map page that overflowed, by map page index. */
	struct list_head *cont_lists;
	u64 reserved[2];
};

__BEGIN_DECLS
extern struct swap_info_struct *swap_info[MAX_SWAPFILES];
extern int nr_swapfiles;
extern spinlock_t swap_lock;
extern struct plist_head swap_active_head;
extern struct plist_head *swap_avail_heads;
extern spinlock_t swap_avail_lock;
extern atomic_long_t nr_swap_pages;
extern unsigned long total_swap_pages;
extern int least_priority;
extern atomic_t nr_rotate_swap;
extern struct mutex swapon_mutex;

/* Reads and checks page 0 of an area of area_pages pages (0: size unknown), filling
 * lowest_bit, highest_bit, cluster_next and cluster_nr: the slot count, or 0 when the header
 * is refused (it says why). is_file forbids bad pages. */
unsigned long read_swap_header(struct swap_info_struct *p, union swap_header *swap_header, unsigned long area_pages,
			       bool is_file);
/* Marks slot 0 and the bad pages, lays out the clusters and builds the extents: the
 * number of good pages, or a negative errno. */
int setup_swap_map_and_extents(struct swap_info_struct *p, union swap_header *swap_header, unsigned char *swap_map,
			       struct swap_cluster_info *cluster_info, unsigned long maxpages, sector_t *span);
int setup_swap_extents(struct swap_info_struct *sis, sector_t *span);
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *span);
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    sector_t start_block);
void destroy_swap_extents(struct swap_info_struct *sis);
/* Puts a set-up area in service with its priority (negative: automatic). */
void enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
		      struct swap_cluster_info *cluster_info);
/* Takes an area out of the priority lists and the counts (the first steps of swapoff). */
void del_swap_info_lists(struct swap_info_struct *p);

int get_swap_pages(int n_goal, swp_entry_t swp_entries[], int entry_size);
int swap_duplicate(swp_entry_t entry);
int swapcache_prepare(swp_entry_t entry);
void swap_shmem_alloc(swp_entry_t entry);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
void swap_free(swp_entry_t entry);
void put_swap_page(struct page *page, swp_entry_t entry);
void swapcache_free_entries(swp_entry_t *entries, int n);
int free_swap_and_cache(swp_entry_t entry);
struct swap_info_struct *get_swap_device(swp_entry_t entry);
void put_swap_device(struct swap_info_struct *si);
struct swap_info_struct *swp_swap_info(swp_entry_t entry);
struct swap_info_struct *page_swap_info(struct page *page);
int page_swapcount(struct page *page);
int __swap_count(swp_entry_t entry);
int __swp_swapcount(swp_entry_t entry);
int swp_swapcount(swp_entry_t entry);
bool reuse_swap_page(struct page *page, int *total_map_swapcount);
int try_to_free_swap(struct page *page);
sector_t map_swap_page(struct page *page, struct block_device **bdev);
sector_t swapdev_block(int type, pgoff_t offset);
struct address_space *__page_file_mapping(struct page *page);
pgoff_t __page_file_index(struct page *page);
bool has_usable_swap(void);
void si_swapinfo(struct sysinfo *val);
unsigned long generic_max_swapfile_size(void);
int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse);
/* Holds a task that charges memory in a group whose I/O is held back to the rate of the
 * first available swap device. */
struct mem_cgroup;
void mem_cgroup_throttle_swaprate(struct mem_cgroup *memcg, int node, gfp_t gfp_mask);
/* Lists an address space that now holds swap entries, for swapoff's walk. */
void swap_mm_track(struct mm_struct *mm);
/* Takes an address space off that list as it goes away. */
void swap_mm_untrack(struct mm_struct *mm);
int swapfile_init(void);
long ksys_swapon(const char __user *specialfile, int swap_flags);
long ksys_swapoff(const char __user *specialfile);
/* swapon and swapoff over a file already opened read-write, which they take over (closed
 * on failure, and by swapoff); name is what the log and /proc/swaps show. */
int swapon_file(const char *name, struct file *swap_file, int swap_flags);
int swapoff_file(struct file *victim);
__END_DECLS

static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }
static inline bool vm_swap_full(void) { return get_nr_swap_pages() * 2 < (long)total_swap_pages; }

#endif
