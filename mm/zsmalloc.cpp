// zsmalloc: objects of one size class live in zspages, chains of 1 to 4 single pages that
// the objects fill without gaps, straddling page boundaries where they must. A handle is a
// cell from a slab cache holding the object's location; the cell's low bit pins the object
// while it is mapped, moved by compaction or migrated. Free objects are linked through
// their first word; an allocated object's first word holds its handle, tagged.
#include <ombri/zsmalloc.h>
#include <ombri/bug.h>
#include <ombri/compaction.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/init.h>
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/mount.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/pseudo_fs.h>
#include <ombri/sched.h>
#include <ombri/shrinker.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/vmstat.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

// Packs objects of up to a page into zspages, and lets compaction and page migration move them
// while callers hold only handles. zs_malloc returns a handle, zs_map_object turns it into an
// address, and zs_unmap_object must follow on the same CPU without sleeping in between. Locks nest
// as handle pin, zspage lock, class lock; code that already holds an inner one may only try a pin.
// A zspage that becomes empty is freed at once if all its pages can be locked, otherwise by the
// pool's work item.
#define ZS_MAX_ZSPAGE_ORDER 2
#define ZS_MAX_PAGES_PER_ZSPAGE (1U << ZS_MAX_ZSPAGE_ORDER)
#define ZS_HANDLE_SIZE (sizeof(unsigned long))
#define ZS_MIN_ALLOC_SIZE 32U
#define ZS_MAX_ALLOC_SIZE PAGE_SIZE
#define ZS_SIZE_CLASS_DELTA 16U
#define ZS_SIZE_CLASSES 255U
static_assert(ZS_MIN_ALLOC_SIZE + (ZS_SIZE_CLASSES - 1) * ZS_SIZE_CLASS_DELTA == ZS_MAX_ALLOC_SIZE,
	      "the last class holds a page");

#define OBJ_TAG_BITS 1
// Bit 0 of an object's first word tells its two uses apart: a free link is shifted left by one,
// which leaves the bit clear, while a stored handle has it set. This works because a handle is the
// address of a word-sized cell and so is even.
#define OBJ_ALLOCATED_TAG 1UL
#define HANDLE_PIN_BIT 0
// Page frame, index and tag bit share one 64-bit word, which leaves 36 bits for the page frame
// number.
#define OBJ_INDEX_BITS 27
#define OBJ_INDEX_MASK ((1UL << OBJ_INDEX_BITS) - 1)
#define ZSPAGE_MAGIC 0x58
#define ZSMALLOC_MAGIC 0x58295829
// The largest count the 3-bit isolated field can hold; one more would wrap it to 0 and make the
// zspage look as if it were not isolated.
#define ZS_ISOLATED_MAX 7

enum fullness_group { ZS_EMPTY, ZS_ALMOST_EMPTY, ZS_ALMOST_FULL, ZS_FULL, NR_ZS_FULLNESS };
// The first four values match enum fullness_group, so the list code indexes stats with a fullness
// value directly.
enum zs_stat_type { CLASS_EMPTY, CLASS_ALMOST_EMPTY, CLASS_ALMOST_FULL, CLASS_FULL, OBJ_ALLOCATED, OBJ_USED,
		    NR_ZS_STAT_TYPE };

// The class lock guards the counts, the fullness and the list link. freeobj is the index of the
// first free object, the head of a list that runs through the free objects themselves. The rwlock
// is held for reading as long as an object is mapped and for writing while a page is replaced.
struct zspage {
	struct {
		unsigned int fullness : 2;
		unsigned int class_idx : 9;
		unsigned int isolated : 3;
		unsigned int magic : 8;
	};
	unsigned int inuse;
	unsigned int freeobj;
	struct page *first_page;
	struct list_head list;
	rwlock_t lock;
};

// Several slots of a pool's zs_class array can point to one structure. index names the slot that
// owns it, so loops over the array handle a class only where cls->index equals the slot number.
struct zs_class {
	spinlock_t lock;
	struct list_head fullness_list[NR_ZS_FULLNESS];
	int size;
	int objs_per_zspage;
	int pages_per_zspage;
	unsigned int index;
	unsigned long stats[NR_ZS_STAT_TYPE];
};

struct zs_pool {
	const char *name;
	struct zs_class *zs_class[ZS_SIZE_CLASSES];
	struct kmem_cache *handle_cachep;
	struct kmem_cache *zspage_cachep;
	atomic_long_t pages_allocated;
	struct zs_pool_stats stats;
	struct shrinker shrinker;
	// Exists for its mapping, which ties the pool's pages to the migration callbacks and leads
	// from a page back to the pool.
	struct inode *inode;
	struct work_struct free_work;
	struct wait_queue_head migration_wait;
	// Counts zspages, not pages: one is added when the first page of a zspage is isolated and
	// taken off when the last isolation ends.
	atomic_long_t isolated_pages;
	bool destroying;
};

namespace {

struct mapping_area {
	char *vm_buf;   /* copy of an object that straddles two pages */
	char *vm_addr;  /* the mapped page, or the buffer */
	enum zs_mapmode vm_mm;
};
DEFINE_PER_CPU(struct mapping_area, zs_map_area);

struct vfsmount *zsmalloc_mnt;

// The pool's state is reached from its pages through the inode's mapping.
struct zs_pool *pool_of_mapping(struct address_space *mapping) { return (struct zs_pool *)mapping->private_data; }

// Page fields of a zspage page: private_ the zspage, the slab free-chain word the next page
// (index, its alias, holds a huge object's handle instead: a huge zspage has no next page),
// the type word the offset of the first object that starts in the page.
struct zspage *get_zspage(struct page *page)
{
	struct zspage *zspage = (struct zspage *)page_private(page);
	BUG_ON(zspage->magic != ZSPAGE_MAGIC);
	return zspage;
}
bool is_first_page(struct page *page) { return PagePrivate(page); }
bool page_huge(struct page *page) { return test_bit(PG_owner_priv_1, &page->flags); }
struct page *get_next_page(struct page *page) { return page_huge(page) ? nullptr : (struct page *)page->freelist; }
unsigned int get_first_obj_offset(struct page *page) { return page->page_type; }
void set_first_obj_offset(struct page *page, unsigned int offset) { page->page_type = offset; }

// Locations: (pfn << 27 | index) << 1; bit 0 stays clear for the cell's pin.
unsigned long location_of(struct page *page, unsigned int obj_idx)
{
	return ((page_to_pfn(page) << OBJ_INDEX_BITS) | (obj_idx & OBJ_INDEX_MASK)) << OBJ_TAG_BITS;
}
void location_decode(unsigned long obj, struct page **page, unsigned int *obj_idx)
{
	obj >>= OBJ_TAG_BITS;
	*page = pfn_to_page(obj >> OBJ_INDEX_BITS);
	*obj_idx = (unsigned int)(obj & OBJ_INDEX_MASK);
}
unsigned long handle_to_obj(unsigned long handle) { return READ_ONCE(*(unsigned long *)handle) & ~1UL; }
void record_obj(unsigned long handle, unsigned long obj)
{
	// A new location also drops the pin: the location's low bit is clear.
	__atomic_store_n((unsigned long *)handle, obj, __ATOMIC_RELEASE);
}

// The old value tells who won: if bit 0 was already set, someone else holds the pin. The acquire
// order pairs with the release in unpin_tag and record_obj, so the new holder sees the location
// and data the last one left.
bool trypin_tag(unsigned long handle)
{
	return !(__atomic_fetch_or((unsigned long *)handle, 1UL << HANDLE_PIN_BIT, __ATOMIC_ACQUIRE) & 1UL);
}
void pin_tag(unsigned long handle)
{
	// The inner loop only reads, so waiters do not keep pulling the cell's cache line away from
	// the holder with atomic writes.
	while (!trypin_tag(handle))
		while (READ_ONCE(*(unsigned long *)handle) & 1UL)
			cpu_relax();
}
void unpin_tag(unsigned long handle) { __atomic_fetch_and((unsigned long *)handle, ~1UL, __ATOMIC_RELEASE); }

unsigned long obj_to_head(struct page *page, void *obj)
{
	if (unlikely(page_huge(page)))
		return page->index;
	return *(unsigned long *)obj;
}

unsigned int size_class_index(size_t size)
{
	unsigned int idx = 0;
	// Rounds up to the next class: 108 bytes give (108 - 32) / 16 = 4.75, so index 5, whose size
	// is 32 + 5 * 16 = 112.
	if (likely(size > ZS_MIN_ALLOC_SIZE))
		idx = (unsigned int)DIV_ROUND_UP(size - ZS_MIN_ALLOC_SIZE, ZS_SIZE_CLASS_DELTA);
	// zs_malloc adds the handle's 8 bytes first, so a full page asks for 4104 bytes and index 255.
	// The last class can still serve it, because a huge object keeps its handle in the struct page
	// and not in front of the data.
	return min(idx, ZS_SIZE_CLASSES - 1);
}

// The page count (1 to 4) that wastes the least of a zspage for objects of this size.
int pages_per_zspage_for(int class_size)
{
	// For 3072-byte objects one or two pages are 75 percent used, while three pages hold exactly
	// four objects, so the answer is 3. The strict comparison below lets the smaller page count
	// win a tie.
	int max_usedpc = 0, best = 1;
	for (int i = 1; i <= (int)ZS_MAX_PAGES_PER_ZSPAGE; i++) {
		int zspage_size = i * (int)PAGE_SIZE;
		int waste = zspage_size % class_size;
		int usedpc = (zspage_size - waste) * 100 / zspage_size;
		if (usedpc > max_usedpc) {
			max_usedpc = usedpc;
			best = i;
		}
	}
	return best;
}

enum fullness_group get_fullness_group(struct zs_class *cls, struct zspage *zspage)
{
	unsigned int inuse = zspage->inuse, objs = (unsigned int)cls->objs_per_zspage;
	if (inuse == 0)
		return ZS_EMPTY;
	if (inuse == objs)
		return ZS_FULL;
	// With 10 objects the limit is 30 / 4 = 7: 1 to 7 in use is almost empty, 8 and 9 almost full.
	if (inuse <= 3 * objs / 4)
		return ZS_ALMOST_EMPTY;
	return ZS_ALMOST_FULL;
}

// Fuller zspages first: a new one goes to the head unless the head holds more.
void insert_zspage(struct zs_class *cls, struct zspage *zspage, enum fullness_group fullness)
{
	cls->stats[fullness]++;
	struct list_head *head = &cls->fullness_list[fullness];
	struct zspage *first = list_first_entry_or_null(head, struct zspage, list);
	if (first && zspage->inuse < first->inuse)
		list_add(&zspage->list, &first->list);
	else
		list_add(&zspage->list, head);
}

void remove_zspage(struct zs_class *cls, struct zspage *zspage, enum fullness_group fullness)
{
	list_del_init(&zspage->list);
	cls->stats[fullness]--;
}

enum fullness_group fix_fullness_group(struct zs_class *cls, struct zspage *zspage)
{
	enum fullness_group currfg = (enum fullness_group)zspage->fullness;
	enum fullness_group newfg = get_fullness_group(cls, zspage);
	if (newfg == currfg)
		goto out;
	// An isolated zspage is on no list and in no fullness count, so only its field is updated;
	// putback_isolated_zspage files it again later.
	if (!zspage->isolated) {
		remove_zspage(cls, zspage, currfg);
		insert_zspage(cls, zspage, newfg);
	}
	zspage->fullness = newfg;
out:
	return newfg;
}

void reset_page(struct page *page)
{
	__ClearPageMovable(page);
	ClearPagePrivate(page);
	clear_bit(PG_owner_priv_1, &page->flags);
	set_page_private(page, 0);
	page_mapcount_reset(page);
	page->index = 0;
}

// The pages of a zspage go only when none is locked (by migration, which holds the page
// lock across its work): otherwise the work item frees it later.
bool trylock_zspage(struct zspage *zspage)
{
	struct page *cursor, *fail;
	for (cursor = zspage->first_page; cursor; cursor = get_next_page(cursor)) {
		if (!trylock_page(cursor)) {
			fail = cursor;
			goto unlock;
		}
	}
	return true;
// The walk back stops short of the page that failed, whose lock belongs to someone else.
unlock:
	for (cursor = zspage->first_page; cursor != fail; cursor = get_next_page(cursor))
		unlock_page(cursor);
	return false;
}

// Needs the class lock, the lock of every page and a zspage already off its list. The checks catch
// a caller that frees one still in use or filed under another fullness.
void __free_zspage(struct zs_pool *pool, struct zs_class *cls, struct zspage *zspage)
{
	BUG_ON(zspage->inuse);
	BUG_ON(zspage->fullness != ZS_EMPTY);
	struct page *page = zspage->first_page, *next;
	do {
		BUG_ON(!PageLocked(page));
		// reset_page clears the word that links to the next page, so the link has to be read
		// first.
		next = get_next_page(page);
		reset_page(page);
		unlock_page(page);
		dec_zone_page_state(page, NR_ZSPAGES);
		put_page(page);
		page = next;
	} while (page);
	kmem_cache_free(pool->zspage_cachep, zspage);
	cls->stats[OBJ_ALLOCATED] -= (unsigned long)cls->objs_per_zspage;
	atomic_long_sub(cls->pages_per_zspage, &pool->pages_allocated);
}

void free_zspage(struct zs_pool *pool, struct zs_class *cls, struct zspage *zspage)
{
	// On failure the zspage stays on the ZS_EMPTY list, where the work item looks for it; until
	// then find_get_zspage may still hand it out again.
	if (!trylock_zspage(zspage)) {
		schedule_work(&pool->free_work);
		return;
	}
	remove_zspage(cls, zspage, ZS_EMPTY);
	__free_zspage(pool, cls, zspage);
}

// Numbers the objects across the pages: each free object's first word links the next.
void init_zspage(struct zs_class *cls, struct zspage *zspage)
{
	// With 3072-byte objects in three pages, the objects start at offsets 0 and 3072 of the first
	// page, 2048 of the second and 1024 of the third. The links run 0 to 1 to 2 to 3, and the last
	// holds an end mark that is never followed, since a full zspage is not on a list that
	// allocation searches.
	unsigned int freeobj = 1;
	unsigned long off = 0;
	struct page *page = zspage->first_page;
	while (page) {
		set_first_obj_offset(page, (unsigned int)off);
		char *vaddr = (char *)page_address(page);
		unsigned long *link = (unsigned long *)(vaddr + off);
		while ((off += (unsigned long)cls->size) < PAGE_SIZE) {
			*link = (unsigned long)freeobj++ << OBJ_TAG_BITS;
			link = (unsigned long *)((char *)link + cls->size);
		}
		struct page *next = get_next_page(page);
		if (next)
			*link = (unsigned long)freeobj++ << OBJ_TAG_BITS;
		else
			*link = ~0UL << OBJ_TAG_BITS;
		page = next;
		off %= PAGE_SIZE;
	}
	zspage->freeobj = 0;
}

// Also used by migration to rebuild an existing chain. It overwrites each next pointer as it goes,
// so the caller must have collected all pages in the array beforehand.
void create_page_chain(struct zs_class *cls, struct zspage *zspage, struct page *pages[])
{
	struct page *prev = nullptr;
	int nr = cls->pages_per_zspage;
	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];
		set_page_private(page, (unsigned long)zspage);
		page->freelist = nullptr;
		if (i == 0) {
			zspage->first_page = page;
			SetPagePrivate(page);
			if (unlikely(cls->objs_per_zspage == 1 && cls->pages_per_zspage == 1))
				set_bit(PG_owner_priv_1, &page->flags);
		} else {
			prev->freelist = page;
		}
		prev = page;
	}
}

// Called without the class lock, since page allocation may sleep. If a page is missing, the ones
// already taken are given back along with their NR_ZSPAGES count, so the caller sees either a
// complete zspage or null.
struct zspage *alloc_zspage(struct zs_pool *pool, struct zs_class *cls, gfp_t gfp)
{
	struct page *pages[ZS_MAX_PAGES_PER_ZSPAGE];
	struct zspage *zspage = (struct zspage *)kmem_cache_zalloc(pool->zspage_cachep, gfp & ~(__GFP_HIGHMEM | __GFP_MOVABLE));
	if (!zspage)
		return nullptr;
	zspage->magic = ZSPAGE_MAGIC;
	rwlock_init(&zspage->lock);
	INIT_LIST_HEAD(&zspage->list);
	for (int i = 0; i < cls->pages_per_zspage; i++) {
		struct page *page = alloc_page(gfp);
		if (!page) {
			while (--i >= 0) {
				dec_zone_page_state(pages[i], NR_ZSPAGES);
				__free_page(pages[i]);
			}
			kmem_cache_free(pool->zspage_cachep, zspage);
			return nullptr;
		}
		inc_zone_page_state(page, NR_ZSPAGES);
		pages[i] = page;
	}
	create_page_chain(cls, zspage, pages);
	init_zspage(cls, zspage);
	return zspage;
}

struct zspage *find_get_zspage(struct zs_class *cls)
{
	// Tries the fullest group first, so that objects gather in few zspages and the sparse ones get
	// a chance to run empty. Full ones are not searched; the result stays on its list.
	for (int i = ZS_ALMOST_FULL; i >= ZS_EMPTY; i--) {
		struct zspage *zspage = list_first_entry_or_null(&cls->fullness_list[i], struct zspage, list);
		if (zspage)
			return zspage;
	}
	return nullptr;
}

// The caller holds the class lock and has made sure an object is free. This takes the head of the
// free list but does not refile the zspage; the caller must do that and must also store the
// returned location in the handle.
unsigned long obj_malloc(struct zs_class *cls, struct zspage *zspage, unsigned long handle)
{
	unsigned int obj = zspage->freeobj;
	unsigned long offset = (unsigned long)obj * (unsigned long)cls->size;
	struct page *m_page = zspage->first_page;
	for (unsigned long nr_page = offset >> PAGE_SHIFT; nr_page; nr_page--)
		m_page = get_next_page(m_page);
	unsigned long m_offset = offset & ~PAGE_MASK;
	unsigned long *link = (unsigned long *)((char *)page_address(m_page) + m_offset);
	// The link to the next free object sits in the very word that the handle may overwrite below,
	// so it is read first.
	zspage->freeobj = (unsigned int)(*link >> OBJ_TAG_BITS);
	if (likely(!page_huge(m_page)))
		*link = handle | OBJ_ALLOCATED_TAG;
	else
		zspage->first_page->index = handle;
	zspage->inuse++;
	cls->stats[OBJ_USED]++;
	return location_of(m_page, obj);
}

// The object becomes the new head of the free list, and the shifted link leaves bit 0 of its first
// word clear, which marks it as free. As in obj_malloc, correcting the fullness is left to the
// caller.
void obj_free(struct zs_class *cls, unsigned long obj)
{
	struct page *f_page;
	unsigned int f_objidx;
	location_decode(obj, &f_page, &f_objidx);
	unsigned long f_offset = ((unsigned long)f_objidx * (unsigned long)cls->size) & ~PAGE_MASK;
	struct zspage *zspage = get_zspage(f_page);
	unsigned long *link = (unsigned long *)((char *)page_address(f_page) + f_offset);
	*link = (unsigned long)zspage->freeobj << OBJ_TAG_BITS;
	if (page_huge(f_page))
		f_page->index = 0;
	zspage->freeobj = f_objidx;
	zspage->inuse--;
	cls->stats[OBJ_USED]--;
}

void set_zspage_movable(struct zs_pool *pool, struct zspage *zspage)
{
	for (struct page *page = zspage->first_page; page; page = get_next_page(page)) {
		lock_page(page);
		__SetPageMovable(page, pool->inode->i_mapping);
		unlock_page(page);
	}
}

struct zs_class *zspage_class(struct zs_pool *pool, struct zspage *zspage)
{
	return pool->zs_class[zspage->class_idx];
}

// Copies size bytes between two object locations, either of which may straddle.
void zs_object_copy(struct zs_class *cls, unsigned long dst, unsigned long src)
{
	struct page *s_page, *d_page;
	unsigned int s_objidx, d_objidx;
	location_decode(src, &s_page, &s_objidx);
	location_decode(dst, &d_page, &d_objidx);
	unsigned long s_off = ((unsigned long)s_objidx * (unsigned long)cls->size) & ~PAGE_MASK;
	unsigned long d_off = ((unsigned long)d_objidx * (unsigned long)cls->size) & ~PAGE_MASK;
	unsigned long size = (unsigned long)cls->size;
	// Each round copies up to the nearest page end on either side. A 3072-byte object at offset
	// 3072, copied to offset 0, goes as 1024 bytes and then 2048 from the source's next page.
	while (size) {
		unsigned long n = min(size, min(PAGE_SIZE - s_off, PAGE_SIZE - d_off));
		memcpy((char *)page_address(d_page) + d_off, (char *)page_address(s_page) + s_off, n);
		size -= n;
		if (!size)
			break;
		s_off += n;
		d_off += n;
		if (s_off >= PAGE_SIZE) {
			s_page = get_next_page(s_page);
			s_off = 0;
		}
		if (d_off >= PAGE_SIZE) {
			d_page = get_next_page(d_page);
			d_off = 0;
		}
	}
}

// The handle of the first allocated object at or after *obj_idx whose object starts in
// page, or 0; *obj_idx is left at it.
unsigned long find_alloced_obj(struct zs_class *cls, struct page *page, unsigned int *obj_idx)
{
	// The index counts from the first object that starts in this page, not from the start of the
	// zspage, which is why the caller resets it to 0 for each new page.
	unsigned int index = *obj_idx;
	unsigned long offset = get_first_obj_offset(page) + (unsigned long)cls->size * index;
	char *addr = (char *)page_address(page);
	unsigned long handle = 0;
	while (offset < PAGE_SIZE) {
		unsigned long head = obj_to_head(page, addr + offset);
		if (head & OBJ_ALLOCATED_TAG) {
			handle = head & ~OBJ_ALLOCATED_TAG;
			// Called under the class lock, so it must not wait for a pin whose holder may be
			// waiting for that lock. An object that is pinned is passed over and stays where it
			// is.
			if (trypin_tag(handle))
				break;
			handle = 0;
		}
		offset += (unsigned long)cls->size;
		index++;
	}
	*obj_idx = index;
	return handle;
}

// The object index of the first object starting in page.
unsigned int first_obj_index(struct zs_class *cls, struct zspage *zspage, struct page *page)
{
	unsigned long off = 0;
	for (struct page *p = zspage->first_page; p != page; p = get_next_page(p))
		off += PAGE_SIZE;
	return (unsigned int)((off + get_first_obj_offset(page)) / (unsigned long)cls->size);
}

// The number of pages that perfect packing would release: 100 objects allocated, 70 used, 4 to a
// zspage of 3 pages gives 30 / 4 = 7 zspages, or 21 pages. The shrinker asks without the class
// lock, so there it is an estimate.
unsigned long zs_can_compact(struct zs_class *cls)
{
	unsigned long obj_allocated = cls->stats[OBJ_ALLOCATED], obj_used = cls->stats[OBJ_USED];
	if (obj_allocated <= obj_used)
		return 0;
	unsigned long obj_wasted = (obj_allocated - obj_used) / (unsigned long)cls->objs_per_zspage;
	return obj_wasted * (unsigned long)cls->pages_per_zspage;
}

// Sources come from the emptier group first and destinations from the fuller one, so few objects
// move for each zspage emptied. Taking it off its list keeps the next call from returning the same
// zspage as both source and destination.
struct zspage *isolate_zspage(struct zs_class *cls, bool source)
{
	enum fullness_group fg[2] = {ZS_ALMOST_EMPTY, ZS_ALMOST_FULL};
	if (!source) {
		fg[0] = ZS_ALMOST_FULL;
		fg[1] = ZS_ALMOST_EMPTY;
	}
	for (enum fullness_group g : fg) {
		struct zspage *zspage = list_first_entry_or_null(&cls->fullness_list[g], struct zspage, list);
		if (zspage) {
			remove_zspage(cls, zspage, g);
			return zspage;
		}
	}
	return nullptr;
}

enum fullness_group putback_zspage(struct zs_class *cls, struct zspage *zspage)
{
	enum fullness_group fullness = get_fullness_group(cls, zspage);
	insert_zspage(cls, zspage, fullness);
	zspage->fullness = fullness;
	return fullness;
}

// Moves the source's objects, from its page s_page on, into the destination; -ENOMEM
// when the destination filled up first.
int migrate_zspage_objects(struct zs_class *cls, struct zspage *src, struct zspage *dst, struct page **s_page,
			   unsigned int *obj_idx)
{
	int ret = 0;
	while (*s_page) {
		unsigned long handle = find_alloced_obj(cls, *s_page, obj_idx);
		if (!handle) {
			*s_page = get_next_page(*s_page);
			*obj_idx = 0;
			continue;
		}
		if (dst->inuse == (unsigned int)cls->objs_per_zspage) {
			// find_alloced_obj returned the object pinned. It is not moved now, so the pin must
			// go, while s_page and obj_idx still point at it for the next destination.
			unpin_tag(handle);
			ret = -ENOMEM;
			break;
		}
		unsigned long used_obj = handle_to_obj(handle);
		// The order matters: the copy is complete before record_obj publishes the new location and
		// drops the pin in one store. Only then is the old place freed, so whoever pins the handle
		// next finds the data at its new place.
		unsigned long free_obj = obj_malloc(cls, dst, handle);
		zs_object_copy(cls, free_obj, used_obj);
		(*obj_idx)++;
		// The copy carried the old first word (handle | tag) along, as it must.
		record_obj(handle, free_obj);
		obj_free(cls, used_obj);
	}
	return ret;
}

// Empties one source after another into the fullest destinations until no whole zspage could be
// gained. The result also counts a zspage whose freeing was put off to the work item.
unsigned long compact_class(struct zs_pool *pool, struct zs_class *cls)
{
	unsigned long pages_freed = 0;
	spin_lock(&cls->lock);
	for (;;) {
		if (!zs_can_compact(cls))
			break;
		struct zspage *src = isolate_zspage(cls, true);
		if (!src)
			break;
		struct page *s_page = src->first_page;
		unsigned int obj_idx = 0;
		struct zspage *dst;
		bool stop = false;
		while ((dst = isolate_zspage(cls, false))) {
			int ret = migrate_zspage_objects(cls, src, dst, &s_page, &obj_idx);
			putback_zspage(cls, dst);
			if (ret == 0)
				break;
			// The destination filled: take another, unless none is left.
		}
		// No destination is left and the source was not finished, so another round could not get
		// further either. The source is still put back below before the loop ends.
		if (!dst && s_page)
			stop = true;
		if (putback_zspage(cls, src) == ZS_EMPTY) {
			free_zspage(pool, cls, src);
			pages_freed += (unsigned long)cls->pages_per_zspage;
		}
		// Both zspages are back on their lists here, so the lock can be dropped to let waiting
		// allocations and frees in between rounds.
		spin_unlock(&cls->lock);
		cond_resched();
		spin_lock(&cls->lock);
		if (stop)
			break;
	}
	spin_unlock(&cls->lock);
	return pages_freed;
}

// Works in two steps: under each class lock the empty zspages are moved to a private list, where
// allocation can no longer find them. The page locks are then taken without the class lock,
// because waiting for them may sleep.
void async_free_zspage(struct work_struct *work)
{
	struct zs_pool *pool = container_of(work, struct zs_pool, free_work);
	LIST_HEAD(free_pages);
	for (unsigned int i = 0; i < ZS_SIZE_CLASSES; i++) {
		struct zs_class *cls = pool->zs_class[i];
		if (!cls || cls->index != i)
			continue;
		spin_lock(&cls->lock);
		struct zspage *zspage, *tmp;
		list_for_each_entry_safe(zspage, tmp, &cls->fullness_list[ZS_EMPTY], list) {
			cls->stats[ZS_EMPTY]--;
			list_move(&zspage->list, &free_pages);
		}
		spin_unlock(&cls->lock);
	}
	struct zspage *zspage, *tmp;
	list_for_each_entry_safe(zspage, tmp, &free_pages, list) {
		list_del(&zspage->list);
		struct zs_class *cls = zspage_class(pool, zspage);
		for (struct page *page = zspage->first_page; page; page = get_next_page(page))
			lock_page(page);
		spin_lock(&cls->lock);
		__free_zspage(pool, cls, zspage);
		spin_unlock(&cls->lock);
	}
}

// Page migration of zspage pages.

void putback_isolated_zspage(struct zs_pool *pool, struct zs_class *cls, struct zspage *zspage)
{
	// The last isolation ending puts the zspage back where it belongs.
	if (--zspage->isolated)
		return;
	// Queued before the count below drops: zs_destroy_pool waits for that count and then flushes
	// the work, so the work must already be queued when the count reaches zero.
	if (putback_zspage(cls, zspage) == ZS_EMPTY)
		schedule_work(&pool->free_work);
	if (atomic_long_dec_and_test(&pool->isolated_pages) && READ_ONCE(pool->destroying))
		wake_up_all(&pool->migration_wait);
}

bool zs_page_isolate(struct page *page, int mode)
{
	struct zspage *zspage = get_zspage(page);
	struct zs_pool *pool = pool_of_mapping(page_movable_mapping(page));
	struct zs_class *cls = zspage_class(pool, zspage);
	spin_lock(&cls->lock);
	// Nothing to move, or compaction holds it off its list right now (migration's own
	// isolation of another of its pages also takes it off, and may be added to).
	if (zspage->inuse == 0 || (!zspage->isolated && list_empty(&zspage->list)) ||
	    zspage->isolated == ZS_ISOLATED_MAX) {
		spin_unlock(&cls->lock);
		return false;
	}
	// The first isolated page takes the whole zspage off its list, so that no new object is placed
	// in it and compaction does not pick it. Frees still happen and only lower inuse.
	if (!zspage->isolated) {
		remove_zspage(cls, zspage, (enum fullness_group)zspage->fullness);
		atomic_long_inc(&pool->isolated_pages);
	}
	zspage->isolated++;
	spin_unlock(&cls->lock);
	return true;
}

void zs_page_putback(struct page *page)
{
	struct zspage *zspage = get_zspage(page);
	struct zs_pool *pool = pool_of_mapping(page_movable_mapping(page));
	struct zs_class *cls = zspage_class(pool, zspage);
	spin_lock(&cls->lock);
	putback_isolated_zspage(pool, cls, zspage);
	spin_unlock(&cls->lock);
}

// Unpins the objects that start in page below end.
void unpin_page_objects(struct zs_class *cls, struct page *page, unsigned long end)
{
	char *addr = (char *)page_address(page);
	for (unsigned long pos = get_first_obj_offset(page); pos < end; pos += (unsigned long)cls->size) {
		unsigned long head = obj_to_head(page, addr + pos);
		if (head & OBJ_ALLOCATED_TAG)
			unpin_tag(head & ~OBJ_ALLOCATED_TAG);
	}
}

int zs_page_migrate(struct address_space *mapping, struct page *newpage, struct page *page, int mode)
{
	// The contents travel with the page here: a caller that copies them itself cannot work.
	if (mode == MIGRATE_SYNC_NO_COPY)
		return -EINVAL;
	struct zs_pool *pool = pool_of_mapping(mapping);
	struct zspage *zspage = get_zspage(page);
	struct zs_class *cls = zspage_class(pool, zspage);
	unsigned int offset = get_first_obj_offset(page);
	char *s_addr = (char *)page_address(page);
	struct page *pages[ZS_MAX_PAGES_PER_ZSPAGE];
	unsigned long pos;
	int idx = 0;
	bool huge;
	unsigned long huge_handle;

	// Mapped objects hold this lock for reading, so taking it for writing waits out users of the
	// page, including an object that starts in the previous page and runs into this one and that
	// the pin loop below does not visit.
	write_lock(&zspage->lock);
	spin_lock(&cls->lock);
	if (!zspage->inuse) {
		// Emptied while isolated: putback frees it.
		spin_unlock(&cls->lock);
		write_unlock(&zspage->lock);
		return -EBUSY;
	}
	// Every object that starts in the page is pinned, or the move waits.
	for (pos = offset; pos < PAGE_SIZE; pos += (unsigned long)cls->size) {
		unsigned long head = obj_to_head(page, s_addr + pos);
		// Only a try is allowed: pin_and_read_lock takes the pin before the zspage lock, so
		// waiting here with that lock held could deadlock. On failure the pins taken before pos
		// are dropped and the caller may try again.
		if ((head & OBJ_ALLOCATED_TAG) && !trypin_tag(head & ~OBJ_ALLOCATED_TAG)) {
			unpin_page_objects(cls, page, pos);
			spin_unlock(&cls->lock);
			write_unlock(&zspage->lock);
			return -EAGAIN;
		}
	}
	memcpy(page_address(newpage), s_addr, PAGE_SIZE);
	for (pos = offset; pos < PAGE_SIZE; pos += (unsigned long)cls->size) {
		unsigned long head = obj_to_head(page, s_addr + pos);
		if (!(head & OBJ_ALLOCATED_TAG))
			continue;
		unsigned long handle = head & ~OBJ_ALLOCATED_TAG;
		struct page *old;
		unsigned int obj_idx;
		// The object keeps its index, since its place within the zspage does not change; only the
		// page frame in its location does.
		location_decode(handle_to_obj(handle), &old, &obj_idx);
		// Still pinned: the pin moves along with the location and is dropped below.
		__atomic_store_n((unsigned long *)handle, location_of(newpage, obj_idx) | 1UL, __ATOMIC_RELEASE);
	}
	// The new page takes the old one's place in the chain.
	for (struct page *p = zspage->first_page; p; p = get_next_page(p))
		pages[idx++] = p == page ? newpage : p;
	huge = page_huge(page);
	huge_handle = page->index;
	create_page_chain(cls, zspage, pages);
	set_first_obj_offset(newpage, offset);
	if (huge)
		newpage->index = huge_handle;
	__SetPageMovable(newpage, mapping);
	// The chain owns one reference to each of its pages: this takes the one for the new page, and
	// put_page below drops the one for the old.
	get_page(newpage);
	if (page_zone(newpage) != page_zone(page)) {
		dec_zone_page_state(page, NR_ZSPAGES);
		inc_zone_page_state(newpage, NR_ZSPAGES);
	}
	putback_isolated_zspage(pool, cls, zspage);
	// The new page has the same first words as the old one, so walking it finds the same handles.
	// The pins go only now that the chain and the locations are consistent; a waiter then still
	// stops at the zspage lock until it is released.
	unpin_page_objects(cls, newpage, PAGE_SIZE);
	reset_page(page);
	put_page(page);
	spin_unlock(&cls->lock);
	write_unlock(&zspage->lock);
	return MIGRATEPAGE_SUCCESS;
}

const struct address_space_operations zsmalloc_aops = [] {
	struct address_space_operations ops = {};
	ops.isolate_page = zs_page_isolate;
	ops.migratepage = zs_page_migrate;
	ops.putback_page = zs_page_putback;
	return ops;
}();

// Classes that share a structure are counted once, at the slot that owns it.
unsigned long zs_shrinker_count(struct shrinker *shrinker, struct shrink_control *sc)
{
	struct zs_pool *pool = container_of(shrinker, struct zs_pool, shrinker);
	unsigned long pages_to_free = 0;
	for (unsigned int i = 0; i < ZS_SIZE_CLASSES; i++) {
		struct zs_class *cls = pool->zs_class[i];
		if (cls && cls->index == i)
			pages_to_free += zs_can_compact(cls);
	}
	return pages_to_free;
}

unsigned long zs_shrinker_scan(struct shrinker *shrinker, struct shrink_control *sc)
{
	struct zs_pool *pool = container_of(shrinker, struct zs_pool, shrinker);
	unsigned long pages_freed = zs_compact(pool);
	// SHRINK_STOP tells reclaim that another call now would gain nothing.
	return pages_freed ? pages_freed : SHRINK_STOP;
}

// One page is enough for the buffer, because no class is larger than a page. It must exist before
// the CPU can map an object that straddles.
int zs_cpu_prepare(unsigned int cpu)
{
	struct mapping_area *area = &per_cpu(zs_map_area, cpu);
	area->vm_buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	return area->vm_buf ? 0 : -ENOMEM;
}

int zs_cpu_dead(unsigned int cpu)
{
	struct mapping_area *area = &per_cpu(zs_map_area, cpu);
	kfree(area->vm_buf);
	area->vm_buf = nullptr;
	return 0;
}

int zs_init_fs_context(struct fs_context *fc) { return init_pseudo(fc, ZSMALLOC_MAGIC) ? 0 : -ENOMEM; }

struct file_system_type zsmalloc_fs = [] {
	struct file_system_type t = {};
	t.name = "zsmalloc";
	t.init_fs_context = zs_init_fs_context;
	t.kill_sb = kill_anon_super;
	return t;
}();

} // namespace

namespace {

// Pins the handle's object and takes its zspage's lock for reading (so the page cannot move
// under the caller); the location and the zspage.
struct zspage *pin_and_read_lock(unsigned long handle, unsigned long *obj, struct page **page, unsigned int *obj_idx)
{
	// The pin comes first because it keeps the location still: without it the object could be
	// moved or freed between reading the cell and locking the zspage. Once the read lock is held,
	// the pages of the zspage cannot be replaced either.
	pin_tag(handle);
	*obj = handle_to_obj(handle);
	location_decode(*obj, page, obj_idx);
	struct zspage *zspage = get_zspage(*page);
	read_lock(&zspage->lock);
	return zspage;
}

} // namespace

int zs_init(void)
{
	// A second call does nothing once the mount exists. If the CPU callbacks cannot be set up, the
	// mount is undone and the pointer cleared, which makes zs_create_pool fail.
	if (zsmalloc_mnt)
		return 0;
	struct vfsmount *mnt = kern_mount(&zsmalloc_fs);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	zsmalloc_mnt = mnt;
	int ret = cpuhp_setup_state(CPUHP_MM_ZS_PREPARE, "mm/zsmalloc:prepare", zs_cpu_prepare, zs_cpu_dead);
	if (ret < 0) {
		kern_unmount(zsmalloc_mnt);
		zsmalloc_mnt = nullptr;
		return ret;
	}
	return 0;
}
device_initcall(zs_init);

struct zs_pool *zs_create_pool(const char *name)
{
	struct zs_pool *pool = (struct zs_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return nullptr;
	// The work item and the wait queue are set up before anything can fail, because the error path
	// runs zs_destroy_pool, which uses both. The zeroed memory tells it which other parts were
	// never made.
	INIT_WORK(&pool->free_work, async_free_zspage);
	init_waitqueue_head(&pool->migration_wait);
	struct zs_class *prev_class = nullptr;
	pool->name = kstrdup(name, GFP_KERNEL);
	if (!pool->name)
		goto err;
	pool->handle_cachep = kmem_cache_create("zs_handle", ZS_HANDLE_SIZE, 0, 0, nullptr);
	pool->zspage_cachep = kmem_cache_create("zspage", sizeof(struct zspage), 0, 0, nullptr);
	if (!pool->handle_cachep || !pool->zspage_cachep)
		goto err;

	// From the largest class down: a class with the same geometry as the one above it
	// shares that one's structure.
	for (int i = (int)ZS_SIZE_CLASSES - 1; i >= 0; i--) {
		int size = (int)(ZS_MIN_ALLOC_SIZE + (unsigned int)i * ZS_SIZE_CLASS_DELTA);
		if (size > (int)ZS_MAX_ALLOC_SIZE)
			size = (int)ZS_MAX_ALLOC_SIZE;
		int pages_per_zspage = pages_per_zspage_for(size);
		int objs_per_zspage = pages_per_zspage * (int)PAGE_SIZE / size;
		// Sizes from 3280 to 4096 all come out as one object in one page, so they share the
		// structure made for 4096. Going downwards guarantees that a shared class is large enough
		// for the smaller size.
		if (prev_class && prev_class->pages_per_zspage == pages_per_zspage &&
		    prev_class->objs_per_zspage == objs_per_zspage) {
			pool->zs_class[i] = prev_class;
			continue;
		}
		struct zs_class *cls = (struct zs_class *)kzalloc(sizeof(*cls), GFP_KERNEL);
		if (!cls)
			goto err;
		cls->size = size;
		cls->index = (unsigned int)i;
		cls->pages_per_zspage = pages_per_zspage;
		cls->objs_per_zspage = objs_per_zspage;
		spin_lock_init(&cls->lock);
		for (int fg = 0; fg < NR_ZS_FULLNESS; fg++)
			INIT_LIST_HEAD(&cls->fullness_list[fg]);
		pool->zs_class[i] = cls;
		prev_class = cls;
	}

	if (!zsmalloc_mnt)
		goto err;
	pool->inode = alloc_anon_inode(zsmalloc_mnt->mnt_sb);
	if (IS_ERR(pool->inode)) {
		pool->inode = nullptr;
		goto err;
	}
	pool->inode->i_mapping->private_data = pool;
	pool->inode->i_mapping->a_ops = &zsmalloc_aops;

	// Registered last, since memory pressure may call into the pool from that moment on and
	// compaction needs all classes in place.
	pool->shrinker.scan_objects = zs_shrinker_scan;
	pool->shrinker.count_objects = zs_shrinker_count;
	pool->shrinker.batch = 0;
	pool->shrinker.seeks = DEFAULT_SEEKS;
	// The pool works without it; only memory pressure will not compact it then.
	(void)register_shrinker(&pool->shrinker);
	return pool;
err:
	zs_destroy_pool(pool);
	return nullptr;
}

// Also takes a pool that zs_create_pool left half built, hence the tests before each part. The
// shrinker goes first, so that no new compaction starts while the rest is taken apart.
void zs_destroy_pool(struct zs_pool *pool)
{
	if (pool->shrinker.nr_deferred)
		unregister_shrinker(&pool->shrinker);
	// The flag must be visible before the count is read: putback_isolated_zspage lowers the count
	// and then reads the flag, so either this side sees zero or the other side sees the flag and
	// wakes it.
	WRITE_ONCE(pool->destroying, true);
	smp_mb();
	wait_event(pool->migration_wait, atomic_long_read(&pool->isolated_pages) == 0);
	// The last putback may have queued this work, and it uses the classes and caches freed below.
	flush_work(&pool->free_work);
	if (pool->inode)
		iput(pool->inode);
	for (unsigned int i = 0; i < ZS_SIZE_CLASSES; i++) {
		struct zs_class *cls = pool->zs_class[i];
		if (!cls || cls->index != i)
			continue;
		for (int fg = ZS_EMPTY; fg < NR_ZS_FULLNESS; fg++)
			if (!list_empty(&cls->fullness_list[fg]))
				pr_info("zsmalloc: Freeing non-empty class with size %db, fullness group %d\n", cls->size, fg);
		kfree(cls);
	}
	if (pool->handle_cachep)
		kmem_cache_destroy(pool->handle_cachep);
	if (pool->zspage_cachep)
		kmem_cache_destroy(pool->zspage_cachep);
	kfree(pool->name);
	kfree(pool);
}

// Returns 0 for a size of zero or above a page and when memory runs out. The handle is allocated
// first, because obj_malloc writes it into the object.
unsigned long zs_malloc(struct zs_pool *pool, size_t size, gfp_t gfp)
{
	if (unlikely(!size || size > ZS_MAX_ALLOC_SIZE))
		return 0;
	unsigned long handle =
		(unsigned long)kmem_cache_alloc(pool->handle_cachep, gfp & ~(__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_CMA));
	if (!handle)
		return 0;
	size += ZS_HANDLE_SIZE;
	struct zs_class *cls = pool->zs_class[size_class_index(size)];

	spin_lock(&cls->lock);
	struct zspage *zspage = find_get_zspage(cls);
	if (likely(zspage)) {
		unsigned long obj = obj_malloc(cls, zspage, handle);
		fix_fullness_group(cls, zspage);
		record_obj(handle, obj);
		spin_unlock(&cls->lock);
		return handle;
	}
	// Allocating pages may sleep, so the lock is dropped. Another CPU may add a zspage to the
	// class in the meantime; both are then kept.
	spin_unlock(&cls->lock);

	zspage = alloc_zspage(pool, cls, gfp & ~(__GFP_HIGHMEM | __GFP_MOVABLE));
	if (!zspage) {
		kmem_cache_free(pool->handle_cachep, (void *)handle);
		return 0;
	}
	spin_lock(&cls->lock);
	unsigned long obj = obj_malloc(cls, zspage, handle);
	// A new zspage has no earlier group to leave, so it is filed directly and not through
	// fix_fullness_group, which would first take it off a list.
	enum fullness_group newfg = get_fullness_group(cls, zspage);
	insert_zspage(cls, zspage, newfg);
	zspage->fullness = newfg;
	zspage->class_idx = cls->index;
	record_obj(handle, obj);
	atomic_long_add(cls->pages_per_zspage, &pool->pages_allocated);
	cls->stats[OBJ_ALLOCATED] += (unsigned long)cls->objs_per_zspage;
	// Movable only now that it is whole: migration may look at it from here on.
	set_zspage_movable(pool, zspage);
	spin_unlock(&cls->lock);
	return handle;
}

void zs_free(struct zs_pool *pool, unsigned long handle)
{
	// A handle of 0, as a failed zs_malloc returns, is ignored.
	if (unlikely(!handle))
		return;
	struct page *f_page;
	unsigned int f_objidx;
	unsigned long obj;
	struct zspage *zspage = pin_and_read_lock(handle, &obj, &f_page, &f_objidx);
	struct zs_class *cls = zspage_class(pool, zspage);
	spin_lock(&cls->lock);
	obj_free(cls, obj);
	enum fullness_group fullness = fix_fullness_group(cls, zspage);
	// An isolated zspage is left to its putback.
	bool free_it = fullness == ZS_EMPTY && !zspage->isolated;
	// Released before free_zspage, which may free the structure that holds this lock. The class
	// lock is still held, so nobody can take an object from the zspage in between.
	read_unlock(&zspage->lock);
	if (free_it)
		free_zspage(pool, cls, zspage);
	spin_unlock(&cls->lock);
	unpin_tag(handle);
	// Last, because the pin lives in the cell that is freed here.
	kmem_cache_free(pool->handle_cachep, (void *)handle);
}

void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm)
{
	// The buffer belongs to the CPU, so an interrupt that mapped an object could overwrite the one
	// the interrupted code is using.
	BUG_ON(in_interrupt());
	struct page *page;
	unsigned int obj_idx;
	unsigned long obj;
	struct zspage *zspage = pin_and_read_lock(handle, &obj, &page, &obj_idx);
	struct zs_class *cls = zspage_class(pool, zspage);
	unsigned long off = ((unsigned long)cls->size * obj_idx) & ~PAGE_MASK;

	// Stays off until zs_unmap_object, so the caller keeps this CPU's buffer to itself. The pin
	// and the read lock are held just as long, which means the caller must not sleep and should
	// unmap soon.
	preempt_disable();
	struct mapping_area *area = this_cpu_ptr(&zs_map_area);
	area->vm_mm = mm;
	char *ret;
	if (off + (unsigned long)cls->size <= PAGE_SIZE) {
		area->vm_addr = (char *)page_address(page);
		ret = area->vm_addr + off;
	} else {
		// Straddling: the object is put together in the CPU's buffer.
		struct page *next = get_next_page(page);
		BUG_ON(!next);
		area->vm_addr = area->vm_buf;
		// For ZS_MM_WO the buffer is not filled and holds whatever an earlier mapping left.
		// Unmapping copies all of it back, so the caller has to write every byte it will later
		// want to read.
		if (mm != ZS_MM_WO) {
			unsigned long first = PAGE_SIZE - off;
			memcpy(area->vm_buf, (char *)page_address(page) + off, first);
			memcpy(area->vm_buf + first, page_address(next), (unsigned long)cls->size - first);
		}
		ret = area->vm_buf;
	}
	// Steps over the handle in the object's first word; a huge object has none there and its data
	// start at the page's first byte.
	if (likely(!page_huge(page)))
		ret += ZS_HANDLE_SIZE;
	return ret;
}

void zs_unmap_object(struct zs_pool *pool, unsigned long handle)
{
	// The pin from zs_map_object is still held, so the cell gives the same location as then and
	// the offset comes out the same.
	unsigned long obj = handle_to_obj(handle);
	struct page *page;
	unsigned int obj_idx;
	location_decode(obj, &page, &obj_idx);
	struct zspage *zspage = get_zspage(page);
	struct zs_class *cls = zspage_class(pool, zspage);
	unsigned long off = ((unsigned long)cls->size * obj_idx) & ~PAGE_MASK;
	struct mapping_area *area = this_cpu_ptr(&zs_map_area);
	if (off + (unsigned long)cls->size > PAGE_SIZE && area->vm_mm != ZS_MM_RO) {
		// Only the data go back: the handle word stays as the page holds it. Objects start
		// at multiples of 16, so the handle never straddles.
		struct page *next = get_next_page(page);
		// For a 3072-byte object at offset 3072, first is 1024. Without the handle's 8 bytes, 1016
		// bytes go to offset 3080 and the remaining 2048 to the start of the next page.
		unsigned long first = PAGE_SIZE - off;
		unsigned long size = (unsigned long)cls->size;
		char *buf = area->vm_buf + ZS_HANDLE_SIZE;
		off += ZS_HANDLE_SIZE;
		size -= ZS_HANDLE_SIZE;
		first -= ZS_HANDLE_SIZE;
		memcpy((char *)page_address(page) + off, buf, first);
		memcpy(page_address(next), buf + first, size - first);
	}
	area->vm_addr = nullptr;
	// The locks are released in the reverse of the order in which zs_map_object took them. After
	// the unpin the handle may be freed or its object moved, so the mapped address is no longer
	// valid.
	preempt_enable();
	read_unlock(&zspage->lock);
	unpin_tag(handle);
}

unsigned long zs_get_total_pages(struct zs_pool *pool) { return (unsigned long)atomic_long_read(&pool->pages_allocated); }

size_t zs_huge_class_size(struct zs_pool *pool)
{
	// The largest class that still packs more than one object into more than one page;
	// anything at least this large (less the handle) gets a page of its own.
	for (int i = (int)ZS_SIZE_CLASSES - 1; i >= 0; i--) {
		int size = (int)(ZS_MIN_ALLOC_SIZE + (unsigned int)i * ZS_SIZE_CLASS_DELTA);
		int pages = pages_per_zspage_for(size);
		int objs = pages * (int)PAGE_SIZE / size;
		// The first hit from the top is 3264, with five objects in four pages, so the result is
		// 3264 - 8 + 1 = 3257. That size plus its handle needs 3265 bytes, which rounds up to 3280
		// and gets a page of its own.
		if (pages > 1 && objs > 1)
			return (size_t)size - ZS_HANDLE_SIZE + 1;
	}
	return ZS_MAX_ALLOC_SIZE;
}

// Goes through each distinct class once, largest first, and takes only one class lock at a time.
// The total is added to the pool's statistics and also tells the shrinker whether the pass gained
// anything.
unsigned long zs_compact(struct zs_pool *pool)
{
	unsigned long pages_freed = 0;
	for (int i = (int)ZS_SIZE_CLASSES - 1; i >= 0; i--) {
		struct zs_class *cls = pool->zs_class[i];
		if (!cls || cls->index != (unsigned int)i)
			continue;
		pages_freed += compact_class(pool, cls);
	}
	atomic_long_add((long)pages_freed, &pool->stats.pages_compacted);
	return pages_freed;
}

void zs_pool_stats(struct zs_pool *pool, struct zs_pool_stats *stats)
{
	memcpy(stats, &pool->stats, sizeof(*stats));
}
