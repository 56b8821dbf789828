// SLUB: every object cache of the kernel, carved from slabs of the buddy allocator.
// A CPU's own slab is served from its private chain by one swap of the pair (chain, tid):
// no lock, interrupts left alone; the tid changes with every operation on the record, so
// a task that moved or was interrupted in between fails the swap and retries. A slab's
// state pair (free chain, counts) changes only by a swap as well; the node lock guards
// only the partial list, and is taken when a slab joins or leaves it.
#include <ombri/slub_def.h>
#include <ombri/cpuhotplug.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>
#include <ombri/page_alloc.h>
#include <ombri/page-flags.h>
#include <ombri/mmzone.h>
#include <ombri/vmstat.h>
#include <ombri/irqflags.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>
#include <ombri/random.h>
#include <ombri/string.h>
#include <ombri/kasprintf.h>
#include <ombri/printk.h>
#include <ombri/panic.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/bitops.h>
#include <ombri/cpumask.h>
#include <ombri/kernel.h>
#include <ombri/cmdline.h>
#include <ombri/init.h>
#include <ombri/uaccess.h>
#include <asm/cache.h>
#include <asm/cmpxchg.h>
#ifdef OMBRI_HOST
#include <asm/host_mm.h>
#endif
#include <ombri/preempt.h>
#include "slab.h"
#define TRACE_EVENT_CREATE
#include <trace/events/kmem.h>

enum slab_state slab_boot_state;
#ifdef OMBRI_HOST
void (*slub_test_before_swap)(struct kmem_cache *s);
#endif
struct list_head slab_cache_list = LIST_HEAD_INIT(slab_cache_list);
DEFINE_MUTEX(slab_cache_mutex);
struct kmem_cache *kmalloc_caches[2][14];
unsigned int slub_min_order;
unsigned int slub_max_order = 3;
unsigned int slub_min_objects;

namespace {

constexpr slab_flags_t permitted_flags = 0x04bfed00U;
constexpr slab_flags_t kept_flags = 0x048ee000U;
constexpr unsigned int max_objs_per_page = 32767;
constexpr unsigned int tid_step = NR_CPUS;

constexpr struct {
	const char *name;
	unsigned int size;
} kmalloc_size_table[27] = {
	{nullptr, 0}, {"kmalloc-96", 96}, {"kmalloc-192", 192}, {"kmalloc-8", 8}, {"kmalloc-16", 16},
	{"kmalloc-32", 32}, {"kmalloc-64", 64}, {"kmalloc-128", 128}, {"kmalloc-256", 256},
	{"kmalloc-512", 512}, {"kmalloc-1k", 1024}, {"kmalloc-2k", 2048}, {"kmalloc-4k", 4096},
	{"kmalloc-8k", 8192}, {"kmalloc-16k", 16384}, {"kmalloc-32k", 32768}, {"kmalloc-64k", 65536},
	{"kmalloc-128k", 131072}, {"kmalloc-256k", 262144}, {"kmalloc-512k", 524288},
	{"kmalloc-1M", 1048576}, {"kmalloc-2M", 2097152}, {"kmalloc-4M", 4194304},
	{"kmalloc-8M", 8388608}, {"kmalloc-16M", 16777216}, {"kmalloc-32M", 33554432},
	{"kmalloc-64M", 67108864},
};
unsigned char kmalloc_size_index[24];

struct kmem_cache boot_kmem_cache, boot_kmem_cache_node;
struct kmem_cache *kmem_cache_cachep, *kmem_cache_node_cachep;

inline struct kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
	return {(order << 16) + (unsigned int)((PAGE_SIZE << order) / size)};
}

inline unsigned long slab_bswap(unsigned long v) { return __builtin_bswap64(v); }

SLAB_NO_SANITIZE inline void *get_freepointer(const struct kmem_cache *s, const void *object)
{
	unsigned long addr = (unsigned long)object + s->offset;
	unsigned long stored = *(const unsigned long *)addr;
	return (void *)(stored ^ s->random ^ slab_bswap(addr));
}

SLAB_NO_SANITIZE inline void set_freepointer(const struct kmem_cache *s, void *object, void *fp)
{
	// An object that would be its own successor was freed twice in a row.
	BUG_ON(object == fp);
	unsigned long addr = (unsigned long)object + s->offset;
	*(unsigned long *)addr = slub_freeptr_encode(s, fp, addr);
}

inline struct kmem_cache_node *get_node(struct kmem_cache *s) { return s->node[0]; }
inline struct kmem_cache_cpu *this_cpu_slab(struct kmem_cache *s)
{
	return raw_cpu_ptr(s->cpu_slab);
}

// Who serves a freed address: SLUB, or the allocator that ran before it. On the host the
// early allocator is the host's heap, which never lies in the RAM window, so one compare
// with the window tells them apart.
inline bool slub_owns(const void *p)
{
#ifdef OMBRI_HOST
	return host_ram_holds(p) && slab_boot_state >= SLAB_BOOT_PARTIAL;
#else
	return !slab_early_owns(p);
#endif
}

bool init_on_alloc_applies(struct kmem_cache *s, gfp_t flags)
{
	if (flags & __GFP_ZERO)
		return true;
	if (s->ctor || (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON)))
		return false;
	return static_branch_likely(&init_on_alloc);
}

bool init_on_free_applies(struct kmem_cache *s)
{
	return static_branch_unlikely(&init_on_free) && !s->ctor && !(s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON));
}

// What a new slab's page request may keep of the caller's flags: how to reclaim and where.
// Bits no slab request may carry: the unused top, the lock-checker hint (no lock checker
// here), and the zones this build cannot give a slab.
constexpr gfp_t slab_bug_gfp_mask = 0xfe800006U;
static_assert(slab_bug_gfp_mask == (~__GFP_BITS_MASK | __GFP_NOLOCKDEP | __GFP_DMA32 | __GFP_HIGHMEM),
	      "bad slab gfp bits");
constexpr gfp_t slab_page_gfp_mask = __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_ATOMIC | __GFP_RECLAIM | __GFP_NOWARN |
				    __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
				    __GFP_NOMEMALLOC | __GFP_HARDWALL | __GFP_THISNODE;

void add_partial(struct kmem_cache_node *n, struct page *page, bool tail)
{
	n->nr_partial++;
	if (tail)
		list_add_tail(&page->slab_list, &n->partial);
	else
		list_add(&page->slab_list, &n->partial);
}

void remove_partial(struct kmem_cache_node *n, struct page *page)
{
	list_del(&page->slab_list);
	n->nr_partial--;
}

void slab_account(struct kmem_cache *s, struct page *page, long pages)
{
	mod_node_page_state(page_pgdat(page),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE, pages);
}

struct page *slub_alloc_slab_pages(struct kmem_cache *s, gfp_t flags, struct kmem_cache_order_objects oo)
{
	struct page *page = alloc_pages(flags, oo_order(oo));
	if (page)
		slab_account(s, page, 1L << oo_order(oo));
	return page;
}

} // namespace

unsigned long slub_freeptr_encode(const struct kmem_cache *s, const void *ptr, unsigned long ptr_addr)
{
	return (unsigned long)ptr ^ s->random ^ slab_bswap(ptr_addr);
}

// A new slab, frozen, every object counted in use and its whole chain in page->freelist.
static struct page *slub_new_slab(struct kmem_cache *s, gfp_t flags)
{
	flags &= gfp_allowed_mask;
	bool blocking = gfpflags_allow_blocking(flags);
	if (blocking)
		local_irq_enable();
	flags |= s->allocflags;
	gfp_t first = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if (blocking && oo_order(s->oo) > oo_order(s->min))
		first = (first & ~__GFP_RECLAIM) | __GFP_NOMEMALLOC;
	struct kmem_cache_order_objects oo = s->oo;
	struct page *page = slub_alloc_slab_pages(s, first, oo);
	if (!page) {
		oo = s->min;
		page = slub_alloc_slab_pages(s, flags, oo);
	}
	if (blocking)
		local_irq_disable();
	if (!page)
		return NULL;

	unsigned int objects = oo_objects(oo);
	page->objects = objects;
	page->slab_cache = s;
	__SetPageSlab(page);
	if (page_is_pfmemalloc(page))
		__SetPageActive(page);
	char *start = (char *)page_address(page);
	slab_unpoison(start, PAGE_SIZE << oo_order(oo));

	void *head = nullptr;
	if (objects >= 2 && s->random_seq) {
		unsigned int count = oo_objects(s->oo), limit = objects * s->size;
		unsigned int pos = get_random_u32() % count;
		void *prev = nullptr;
		for (unsigned int i = 0; i < count; i++, pos = (pos + 1) % count) {
			if (s->random_seq[pos] >= limit)
				continue;
			void *obj = start + s->random_seq[pos];
			if (s->ctor)
				s->ctor(obj);
			if (prev)
				set_freepointer(s, prev, obj);
			else
				head = obj;
			prev = obj;
		}
		set_freepointer(s, prev, nullptr);
	} else {
		head = start;
		for (unsigned int i = 0; i < objects; i++) {
			void *obj = start + i * s->size;
			if (s->ctor)
				s->ctor(obj);
			set_freepointer(s, obj, i + 1 < objects ? start + (i + 1) * s->size : nullptr);
		}
	}
	for (unsigned int i = 0; i < objects; i++)
		slab_poison(start + i * s->size, s->size);
	page->freelist = head;
	page->inuse = objects;
	page->frozen = 1;
	return page;
}

static void slub_free_slab_pages(struct kmem_cache *s, struct page *page)
{
	unsigned int order = compound_order(page);
	slab_unpoison(page_address(page), PAGE_SIZE << order);
	__ClearPageActive(page);
	__ClearPageSlab(page);
	page->slab_cache = nullptr;
	page->counters = 0;
	page->freelist = nullptr;
	slab_account(s, page, -(1L << order));
	__free_pages(page, order);
}

static void slub_rcu_free_slab(struct rcu_head *h)
{
	struct page *page = container_of((struct list_head *)h, struct page, slab_list);
	slub_free_slab_pages(page->slab_cache, page);
}

static void slub_discard_slab(struct kmem_cache *s, struct page *page)
{
	if (s->flags & SLAB_TYPESAFE_BY_RCU) {
		static_assert(sizeof(struct rcu_head) <= sizeof(struct list_head), "the RCU head overlays the slab link");
		call_rcu((struct rcu_head *)&page->slab_list, slub_rcu_free_slab);
	} else {
		slub_free_slab_pages(s, page);
	}
}

namespace {

// The counts word of a slab page, to compute a new state from an old one.
union slab_counters {
	unsigned long counters;
	struct {
		unsigned inuse : 16;
		unsigned objects : 15;
		unsigned frozen : 1;
	};
};
static_assert(sizeof(union slab_counters) == sizeof(unsigned long), "one word of counts");

inline unsigned long next_tid(unsigned long tid) { return tid + tid_step; }

// PG_locked of a slab page guards its state pair when the pair cannot be swapped at once.
void slab_lock(struct page *page)
{
	while (__atomic_fetch_or(&page->flags, 1UL << PG_locked, __ATOMIC_ACQUIRE) & (1UL << PG_locked))
		cpu_relax();
}

void slab_unlock(struct page *page) { __atomic_fetch_and(&page->flags, ~(1UL << PG_locked), __ATOMIC_RELEASE); }

// Replaces a slab's (free chain, counts) when it still holds the old pair.
bool slub_swap_slab_state(struct kmem_cache *s, struct page *page, void *freelist_old, unsigned long counters_old,
			  void *freelist_new, unsigned long counters_new)
{
	if (s->flags & __CMPXCHG_DOUBLE) {
		if (arch_cmpxchg_double((unsigned long *)&page->freelist, (unsigned long)freelist_old, counters_old,
					(unsigned long)freelist_new, counters_new))
			return true;
	} else {
		unsigned long flags;
		local_irq_save(flags);
		slab_lock(page);
		bool same = page->freelist == freelist_old && page->counters == counters_old;
		if (same) {
			page->freelist = freelist_new;
			page->counters = counters_new;
		}
		slab_unlock(page);
		local_irq_restore(flags);
		if (same)
			return true;
	}
	cpu_relax();
	return false;
}

// This CPU's record and its transaction id, the id read from the record itself and before
// anything else in it: if the task moves between finding the record and reading it, both
// are the old CPU's, and since tids carry their CPU the swap that follows (on the CPU the
// task runs on then) fails and the caller starts again. No preemption window is needed
// here: the swap is the one step that must run on one CPU.
inline struct kmem_cache_cpu *read_cpu_slab(struct kmem_cache *s, unsigned long *tid)
{
	struct kmem_cache_cpu *c = raw_cpu_ptr(s->cpu_slab);
	*tid = READ_ONCE(c->tid);
	barrier();
	return c;
}

// Swaps the (free chain, tid) pair of the CPU the task runs on now, not of the record read
// before: that one may be another CPU's by now, which changes it with plain stores under
// its own interrupts-off paths. Tids carry their CPU, so a pair read on another CPU, or
// before anything else ran on this record, fails here. On the processor the record is found
// again and swapped with preemption off, so that the swap lands on the CPU whose base
// register was read. A simulated CPU is never taken from its task between two instructions
// (its interrupts and reschedules happen only where the task unmasks or enables them), so
// there the record read, c, is still the running CPU's when nothing was called in between,
// as on a processor whose per-CPU operations address through the CPU's base in the
// instruction itself; callers that ran something pass the record found after it.
inline bool swap_this_cpu_freelist(struct kmem_cache *s, struct kmem_cache_cpu *c, void *old, unsigned long tid,
				   void *next)
{
#ifdef OMBRI_HOST
	(void)s;
	return arch_cmpxchg_double_local((unsigned long *)&c->freelist, (unsigned long)old, tid, (unsigned long)next,
					 next_tid(tid));
#else
	(void)c;
	preempt_disable();
	bool done = arch_cmpxchg_double_local((unsigned long *)&raw_cpu_ptr(s->cpu_slab)->freelist,
					      (unsigned long)old, tid, (unsigned long)next, next_tid(tid));
	preempt_enable();
	return done;
#endif
}

// The next allocation reads the new head's free pointer first: start fetching it now. A
// prefetch never faults, so the end of the chain (NULL) needs no test; the address is
// computed as a number, as no object lies at NULL.
inline void prefetch_freepointer(const struct kmem_cache *s, const void *object)
{
	__builtin_prefetch((const void *)((unsigned long)object + s->offset));
}

// Whether a host test wants to run between the read and the swap: the entry points then
// take their full paths, which call it.
inline bool slub_swap_hooked()
{
#ifdef OMBRI_HOST
	return READ_ONCE(slub_test_before_swap) != nullptr;
#else
	return false;
#endif
}

inline bool swap_cpu_freelist(struct kmem_cache *s, struct kmem_cache_cpu *c, void *old, unsigned long tid, void *next)
{
#ifdef OMBRI_HOST
	if (auto hook = READ_ONCE(slub_test_before_swap)) {
		hook(s);
		c = this_cpu_slab(s);
	}
#endif
	return swap_this_cpu_freelist(s, c, old, tid, next);
}

// Whether an allocation must be zeroed, as init_on_alloc_applies says, with the switch asked
// first: with allocation-time zeroing off, the cache's own fields are not read.
inline bool init_on_alloc_applies_fast(struct kmem_cache *s, gfp_t flags)
{
	if (flags & __GFP_ZERO)
		return true;
	return static_branch_likely(&init_on_alloc) && !s->ctor && !(s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON));
}

} // namespace

// Give the CPU slab back with what is left of the CPU's chain; interrupts are off.
static void slub_retire_cpu_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	struct page *page = c->page;
	void *freelist = c->freelist;
	if (!page) {
		c->freelist = nullptr;
		c->tid = next_tid(c->tid);
		return;
	}
	struct kmem_cache_node *n = get_node(s);
	bool tail = READ_ONCE(page->freelist) != nullptr;
	union slab_counters cnt;

	// All but the last object of the CPU's chain go back one by one: the slab stays
	// frozen, so nobody else moves it meanwhile.
	void *nextfree;
	while (freelist && (nextfree = get_freepointer(s, freelist))) {
		void *prior;
		unsigned long counters;
		do {
			prior = READ_ONCE(page->freelist);
			counters = READ_ONCE(page->counters);
			set_freepointer(s, freelist, prior);
			cnt.counters = counters;
			cnt.inuse--;
		} while (!slub_swap_slab_state(s, page, prior, counters, freelist, cnt.counters));
		freelist = nextfree;
	}

	// The last one goes back together with the thaw, and the slab lands where its new
	// state says.
	enum { M_NONE, M_PARTIAL, M_FULL, M_FREE } l = M_NONE, m = M_NONE;
	bool locked = false;
	void *old_freelist, *new_freelist;
	unsigned long old_counters;
	do {
		old_freelist = READ_ONCE(page->freelist);
		old_counters = READ_ONCE(page->counters);
		cnt.counters = old_counters;
		if (freelist) {
			cnt.inuse--;
			set_freepointer(s, freelist, old_freelist);
			new_freelist = freelist;
		} else {
			new_freelist = old_freelist;
		}
		cnt.frozen = 0;
		if (!cnt.inuse && n->nr_partial >= s->min_partial) {
			m = M_FREE;
		} else if (new_freelist) {
			m = M_PARTIAL;
			if (!locked) {
				locked = true;
				spin_lock(&n->list_lock);
			}
		} else {
			m = M_FULL;
		}
		if (l != m) {
			if (l == M_PARTIAL)
				remove_partial(n, page);
			if (m == M_PARTIAL)
				add_partial(n, page, tail);
		}
		l = m;
	} while (!slub_swap_slab_state(s, page, old_freelist, old_counters, new_freelist, cnt.counters));
	if (locked)
		spin_unlock(&n->list_lock);

	c->page = nullptr;
	c->freelist = nullptr;
	c->tid = next_tid(c->tid);
	if (m == M_FREE)
		slub_discard_slab(s, page);
}

// Thaw a frozen slab's state; the node lock is held.
static union slab_counters slub_thaw(struct kmem_cache *s, struct page *page)
{
	union slab_counters cnt;
	void *freelist;
	unsigned long counters;
	do {
		freelist = READ_ONCE(page->freelist);
		counters = READ_ONCE(page->counters);
		cnt.counters = counters;
		cnt.frozen = 0;
	} while (!slub_swap_slab_state(s, page, freelist, counters, freelist, cnt.counters));
	return cnt;
}

// The CPU's parked slabs go to the node list, or back to the page allocator when empty
// and the node keeps its floor; interrupts are off.
static void slub_drain_cpu_partials(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	struct kmem_cache_node *n = get_node(s);
	struct page *discard = nullptr;
	struct page *page = c->partial;
	c->partial = nullptr;
	if (!page)
		return;
	spin_lock(&n->list_lock);
	while (page) {
		struct page *next = page->next;
		union slab_counters cnt = slub_thaw(s, page);
		if (!cnt.inuse && n->nr_partial >= s->min_partial) {
			page->next = discard;
			discard = page;
		} else {
			add_partial(n, page, true);
		}
		page = next;
	}
	spin_unlock(&n->list_lock);
	while (discard) {
		struct page *next = discard->next;
		slub_discard_slab(s, discard);
		discard = next;
	}
}

// Park a frozen slab on this CPU's partial list. The list is changed by this CPU only,
// from task context by swapping its head, from interrupts with interrupts off.
static void slub_push_cpu_partial(struct kmem_cache *s, struct page *page, bool drain)
{
	preempt_disable();
	struct page *old;
	do {
		int pages = 0, pobjects = 0;
		old = READ_ONCE(this_cpu_slab(s)->partial);
		if (old) {
			pages = old->pages;
			pobjects = old->pobjects;
			if (drain && pobjects > (int)s->cpu_partial) {
				unsigned long flags;
				local_irq_save(flags);
				slub_drain_cpu_partials(s, this_cpu_slab(s));
				local_irq_restore(flags);
				old = nullptr;
				pages = pobjects = 0;
			}
		}
		page->pages = pages + 1;
		page->pobjects = pobjects + (int)(page->objects - page->inuse);
		page->next = old;
	} while (!__atomic_compare_exchange_n(&this_cpu_slab(s)->partial, &old, page, false, __ATOMIC_RELEASE,
					      __ATOMIC_RELAXED));
	if (!s->cpu_partial) {
		unsigned long flags;
		local_irq_save(flags);
		slub_drain_cpu_partials(s, this_cpu_slab(s));
		local_irq_restore(flags);
	}
	preempt_enable();
}

// Takes a CPU slab's whole free chain; the slab stays frozen while the chain is not empty.
static void *slub_take_freelist(struct kmem_cache *s, struct page *page)
{
	void *freelist;
	unsigned long counters;
	union slab_counters cnt;
	do {
		freelist = READ_ONCE(page->freelist);
		counters = READ_ONCE(page->counters);
		cnt.counters = counters;
		cnt.inuse = cnt.objects;
		cnt.frozen = freelist != nullptr;
	} while (!slub_swap_slab_state(s, page, freelist, counters, nullptr, cnt.counters));
	return freelist;
}

// A slab carved from the emergency reserves serves only callers entitled to them.
static bool pfmemalloc_match(const struct page *page, gfp_t flags)
{
	return !PageActive(page) || gfp_pfmemalloc_allowed(flags);
}

// Slabs from the node list: the first gives its chain to the CPU, later ones are only
// frozen and parked, until more than half of cpu_partial objects are at hand.
static void *slub_get_partial(struct kmem_cache *s, struct kmem_cache_cpu *c, gfp_t flags)
{
	struct kmem_cache_node *n = get_node(s);
	if (!READ_ONCE(n->nr_partial))
		return nullptr;
	void *object = nullptr;
	unsigned int available = 0;
	spin_lock(&n->list_lock);
	struct page *page, *t;
	list_for_each_entry_safe(page, t, &n->partial, slab_list) {
		if (!pfmemalloc_match(page, flags))
			continue;
		void *freelist = READ_ONCE(page->freelist);
		unsigned long counters = READ_ONCE(page->counters);
		if (WARN_ON_ONCE(!freelist))
			break;
		union slab_counters cnt;
		cnt.counters = counters;
		unsigned int avail = cnt.objects - cnt.inuse;
		void *keep = freelist;
		if (!object) {
			cnt.inuse = cnt.objects;
			keep = nullptr;
		}
		cnt.frozen = 1;
		if (!slub_swap_slab_state(s, page, freelist, counters, keep, cnt.counters))
			break;
		remove_partial(n, page);
		available += avail;
		if (!object) {
			c->page = page;
			object = freelist;
		} else {
			slub_push_cpu_partial(s, page, false);
		}
		if (available > s->cpu_partial / 2)
			break;
	}
	spin_unlock(&n->list_lock);
	return object;
}

// Interrupts are off; returns the object and leaves the rest of the slab to the CPU.
static void *slub_alloc_slow(struct kmem_cache *s, gfp_t flags, struct kmem_cache_cpu *c)
{
	void *freelist;
	struct page *page = c->page;
	if (!page)
		goto new_slab;
redo:
	if (!pfmemalloc_match(page, flags)) {
		slub_retire_cpu_slab(s, c);
		goto new_slab;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;
	freelist = slub_take_freelist(s, page);
	if (!freelist) {
		c->page = nullptr;
		c->tid = next_tid(c->tid);
		goto new_slab;
	}
load_freelist:
	slab_unpoison(freelist, s->size);
	c->freelist = (void **)get_freepointer(s, freelist);
	c->tid = next_tid(c->tid);
	return freelist;

new_slab:
	if (c->partial) {
		page = c->page = c->partial;
		c->partial = page->next;
		goto redo;
	}
	freelist = slub_get_partial(s, c, flags);
	if (freelist)
		goto load_freelist;

	WARN_ONCE(s->ctor && (flags & __GFP_ZERO), "slab: a constructed cache was asked for zeroed objects\n");
	if (unlikely(flags & slab_bug_gfp_mask)) {
		gfp_t invalid = flags & slab_bug_gfp_mask;
		flags &= ~slab_bug_gfp_mask;
		pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid,
			&invalid, flags, &flags);
		dump_stack();
	}
	page = slub_new_slab(s, flags & slab_page_gfp_mask);
	if (!page)
		return nullptr;
	// Interrupts may have been on while the pages came: the task may run elsewhere now.
	c = this_cpu_slab(s);
	if (c->page)
		slub_retire_cpu_slab(s, c);
	freelist = page->freelist;
	page->freelist = nullptr;
	c->page = page;
	if (pfmemalloc_match(page, flags))
		goto load_freelist;
	// The caller was entitled to the reserves this once; ordinary requests must not
	// find the rest of the slab on this CPU.
	slab_unpoison(freelist, s->size);
	c->freelist = (void **)get_freepointer(s, freelist);
	slub_retire_cpu_slab(s, c);
	return freelist;
}

// What every allocation entry does to an object it hands out: only the object's own bytes
// are the caller's to touch, and the zeroing rules apply.
static void slab_post_alloc(struct kmem_cache *s, gfp_t flags, void *object)
{
	slab_poison(object, s->size);
	slab_unpoison(object, s->object_size);
	if (init_on_free_applies(s))
		memset((char *)object + s->offset, 0, sizeof(void *));
	if (init_on_alloc_applies(s, flags))
		memset(object, 0, s->object_size);
}

static __always_inline void *slab_alloc(struct kmem_cache *s, gfp_t flags)
{
	if (!s)
		return nullptr;
	if (!s->cpu_slab) {
		void *p = slab_early_alloc_aligned(s->object_size, s->align, flags);
		if (p && s->ctor)
			s->ctor(p);
		return p;
	}
	void *object;
	for (;;) {
		unsigned long tid;
		struct kmem_cache_cpu *c = read_cpu_slab(s, &tid);
		object = READ_ONCE(c->freelist);
		struct page *page = READ_ONCE(c->page);
		if (!object || !page) {
			unsigned long irqflags;
			local_irq_save(irqflags);
			object = slub_alloc_slow(s, flags, this_cpu_slab(s));
			local_irq_restore(irqflags);
			break;
		}
		// The object may be taken meanwhile: its successor is then stale, and the
		// swap fails on the tid.
		void *next = get_freepointer(s, object);
		if (swap_cpu_freelist(s, c, object, tid, next)) {
			prefetch_freepointer(s, next);
			slab_unpoison(object, s->size);
			break;
		}
	}
	if (object)
		slab_post_alloc(s, flags, object);
	return object;
}

// A chain [head .. tail] of cnt objects of one slab that is not this CPU's.
static void slub_free_slow(struct kmem_cache *s, struct page *page, void *head, void *tail, int cnt)
{
	struct kmem_cache_node *n = nullptr;
	unsigned long flags = 0;
	void *prior;
	unsigned long counters;
	union slab_counters nc;
	bool was_frozen;
	do {
		if (n) {
			spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = READ_ONCE(page->freelist);
		counters = READ_ONCE(page->counters);
		set_freepointer(s, tail, prior);
		nc.counters = counters;
		was_frozen = nc.frozen;
		nc.inuse -= cnt;
		if ((!nc.inuse || !prior) && !was_frozen) {
			if (!prior) {
				// A full slab that gets an object back is parked on this CPU.
				nc.frozen = 1;
			} else {
				n = get_node(s);
				spin_lock_irqsave(&n->list_lock, flags);
			}
		}
	} while (!slub_swap_slab_state(s, page, prior, counters, head, nc.counters));

	if (!n) {
		if (nc.frozen && !was_frozen)
			slub_push_cpu_partial(s, page, true);
		return;
	}
	if (!nc.inuse && n->nr_partial >= s->min_partial) {
		remove_partial(n, page);
		spin_unlock_irqrestore(&n->list_lock, flags);
		slub_discard_slab(s, page);
		return;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
}

// An object on its way back: cleared when freeing-time initialisation applies, and no
// longer the caller's to touch. Poisoned before it is published: once on a chain, another
// CPU may take it.
static void slab_free_prepare(struct kmem_cache *s, void *object)
{
	slab_unpoison(object, s->size);
	if (init_on_free_applies(s)) {
		memset(object, 0, s->object_size);
		memset((char *)object + s->inuse, 0, s->size - s->inuse);
	}
	slab_poison(object, s->size);
}

// Frees a prepared chain [head .. tail] of cnt objects of one slab.
static __always_inline void slab_free_chain(struct kmem_cache *s, struct page *page, void *head, void *tail, int cnt)
{
	for (;;) {
		unsigned long tid;
		struct kmem_cache_cpu *c = read_cpu_slab(s, &tid);
		if (page != READ_ONCE(c->page)) {
			slub_free_slow(s, page, head, tail, cnt);
			return;
		}
		void *freelist = READ_ONCE(c->freelist);
		set_freepointer(s, tail, freelist);
		if (swap_cpu_freelist(s, c, freelist, tid, head))
			return;
	}
}

static __always_inline void slab_free(struct kmem_cache *s, struct page *page, void *object)
{
	slab_free_prepare(s, object);
	slab_free_chain(s, page, object, object, 1);
}

// The common case of kmalloc and kfree, with nothing out of line in the middle, so that it
// needs no registers saved: one try at this CPU's slab when no test hook waits, and on
// allocation the zeroing rules applied to what it took (out of line only when they zero),
// on freeing only when freeing-time clearing is off. It takes or gives nothing when it
// returns NULL or false; the entry point then runs its full path, which tries again and
// handles every other case.
static __always_inline void *slab_alloc_fast(struct kmem_cache *s, gfp_t flags)
{
	if (unlikely(!s->cpu_slab || slub_swap_hooked()))
		return nullptr;
	unsigned long tid;
	struct kmem_cache_cpu *c = read_cpu_slab(s, &tid);
	void *object = READ_ONCE(c->freelist);
	struct page *page = READ_ONCE(c->page);
	if (unlikely(!object || !page))
		return nullptr;
	void *next = get_freepointer(s, object);
	if (unlikely(!swap_this_cpu_freelist(s, c, object, tid, next)))
		return nullptr;
	prefetch_freepointer(s, next);
	slab_unpoison(object, s->size);
	if (unlikely(init_on_free_applies(s) || init_on_alloc_applies_fast(s, flags))) {
		slab_post_alloc(s, flags, object);
	} else {
		slab_poison(object, s->size);
		slab_unpoison(object, s->object_size);
	}
	return object;
}

static __always_inline bool slab_free_fast(struct kmem_cache *s, struct page *page, void *object)
{
	if (unlikely(slub_swap_hooked() || init_on_free_applies(s)))
		return false;
	unsigned long tid;
	struct kmem_cache_cpu *c = read_cpu_slab(s, &tid);
	if (unlikely(page != READ_ONCE(c->page)))
		return false;
	slab_unpoison(object, s->size);
	slab_poison(object, s->size);
	void *freelist = READ_ONCE(c->freelist);
	set_freepointer(s, object, freelist);
	return swap_this_cpu_freelist(s, c, freelist, tid, object);
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	void *ret = slab_alloc(s, flags);
	if (s)
		trace_kmem_cache_alloc(_RET_IP_, ret, s->object_size, s->size, flags);
	return ret;
}

void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t flags, size_t size)
{
	void *ret = slab_alloc(s, flags);
	if (s)
		trace_kmalloc(_RET_IP_, ret, size, s->size, flags);
	return ret;
}

// The cache an object really belongs to, or NULL when it is in no slab (or in one being
// torn down). A mismatch with the caller's cache is reported once and the real one wins.
static struct kmem_cache *cache_from_obj(struct kmem_cache *s, const void *x, struct page **pagep)
{
	struct page *page = virt_to_head_page(x);
	if (WARN_ONCE(!PageSlab(page), "%s: Object is not a Slab page!\n", "virt_to_cache"))
		return nullptr;
	struct kmem_cache *cachep = page->slab_cache;
	if (cachep)
		WARN_ONCE(cachep != s, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
			  cachep->name);
	*pagep = page;
	return cachep;
}

void kmem_cache_free(struct kmem_cache *s, void *x)
{
	if (!x)
		return;
	trace_kmem_cache_free(_RET_IP_, x);
	if (!slub_owns(x)) {
		slab_early_free(x);
		return;
	}
	struct page *page;
	struct kmem_cache *cachep = cache_from_obj(s, x, &page);
	if (cachep)
		slab_free(cachep, page, x);
}

// Interrupts stay off for the whole fill: objects come straight off this CPU's chain, and
// when it runs dry the slow path refills it. All or nothing.
int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	if (!s)
		return 0;
	if (!s->cpu_slab) {
		for (size_t i = 0; i < size; i++)
			if (!(p[i] = slab_alloc(s, flags))) {
				kmem_cache_free_bulk(s, i, p);
				return 0;
			}
		return (int)size;
	}
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct kmem_cache_cpu *c = this_cpu_slab(s);
	size_t i;
	for (i = 0; i < size; i++) {
		void *object = c->freelist;
		if (!object) {
			// An interrupt's fast path between here and the refill must fail its swap.
			c->tid = next_tid(c->tid);
			p[i] = slub_alloc_slow(s, flags, c);
			if (!p[i])
				break;
			c = this_cpu_slab(s);
			continue;
		}
		c->freelist = (void **)get_freepointer(s, object);
		slab_unpoison(object, s->size);
		p[i] = object;
	}
	c->tid = next_tid(c->tid);
	local_irq_restore(irqflags);
	for (size_t j = 0; j < i; j++)
		slab_post_alloc(s, flags, p[j]);
	if (i < size) {
		if (i)
			kmem_cache_free_bulk(s, i, p);
		return 0;
	}
	return (int)size;
}

namespace {

// Objects of one slab picked out of a bulk-free array, chained, to be freed at once.
struct detached_freelist {
	struct kmem_cache *s;
	struct page *page;
	void *freelist;
	void *tail;
	int cnt;
};

// From the end of the array: the last object fixes the slab; earlier objects of the same
// slab join its chain and leave the array, others are skipped, and the third skipped one
// ends the scan. Returns how much of the array is left to look at.
size_t build_detached_freelist(struct kmem_cache *s, size_t size, void **p, struct detached_freelist *df)
{
	size_t first_skipped_index = 0;
	int lookahead = 3;
	void *object;
	df->page = nullptr;
	do {
		object = p[--size];
	} while (!object && size);
	if (!object)
		return 0;
	p[size] = nullptr;
	if (!slub_owns(object)) {
		slab_early_free(object);
		return size;
	}
	struct page *page = virt_to_head_page(object);
	if (!s) {
		if (!PageSlab(page)) {
			// A large kmalloc block, as kfree_bulk passes them.
			BUG_ON(!PageCompound(page));
			unsigned int order = compound_order(page);
			mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE, -(1L << order));
			__free_pages(page, order);
			return size;
		}
		df->s = page->slab_cache;
	} else {
		df->s = cache_from_obj(s, object, &page);
	}
	if (!df->s)
		return size;
	df->page = page;
	slab_free_prepare(df->s, object);
	set_freepointer(df->s, object, nullptr);
	df->tail = df->freelist = object;
	df->cnt = 1;
	while (size) {
		object = p[--size];
		if (!object)
			continue;
		if (slub_owns(object) && virt_to_head_page(object) == df->page) {
			slab_free_prepare(df->s, object);
			set_freepointer(df->s, object, df->freelist);
			df->freelist = object;
			df->cnt++;
			p[size] = nullptr;
			continue;
		}
		if (!--lookahead)
			break;
		if (!first_skipped_index)
			first_skipped_index = size + 1;
	}
	return first_skipped_index;
}

} // namespace

// A NULL cache frees each entry by its own page (objects of any cache, large blocks).
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	if (WARN_ON(!size))
		return;
	do {
		struct detached_freelist df;
		size = build_detached_freelist(s, size, p, &df);
		if (df.page)
			slab_free_chain(df.s, df.page, df.freelist, df.tail, df.cnt);
	} while (size);
}

// Layout: where the free pointer lives, the slot, the order and the object counts.
static unsigned int slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order,
			       unsigned int fract_leftover)
{
	if (((PAGE_SIZE << slub_min_order) / size) > max_objs_per_page)
		return get_order((unsigned long)size * max_objs_per_page) - 1;
	unsigned int order = max(slub_min_order, get_order((unsigned long)min_objects * size));
	for (; order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		if (slab_size % size <= slab_size / fract_leftover)
			break;
	}
	return order;
}

static int calculate_order(unsigned int size)
{
	unsigned int min_objects = slub_min_objects;
	if (!min_objects)
		min_objects = 4 * (fls(nr_cpu_ids) + 1);
	unsigned int max_objects = (unsigned int)((PAGE_SIZE << slub_max_order) / size);
	min_objects = min(min_objects, max_objects);
	while (min_objects > 1) {
		for (unsigned int fraction = 16; fraction >= 4; fraction /= 2) {
			unsigned int order = slab_order(size, min_objects, slub_max_order, fraction);
			if (order <= slub_max_order)
				return (int)order;
		}
		min_objects--;
	}
	unsigned int order = slab_order(size, 1, slub_max_order, 1);
	if (order <= slub_max_order)
		return (int)order;
	order = slab_order(size, 1, MAX_ORDER, 1);
	if (order < MAX_ORDER)
		return (int)order;
	return -ENOSYS;
}

static bool slub_compute_layout(struct kmem_cache *s, int forced_order)
{
	slab_flags_t flags = s->flags;
	unsigned int size = ALIGN(s->object_size, sizeof(void *));
	s->inuse = size;
	if ((flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON)) || s->ctor ||
	    ((flags & SLAB_RED_ZONE) && s->object_size < sizeof(void *))) {
		s->offset = size;
		size += sizeof(void *);
	}
	size = ALIGN(size, s->align);
	s->size = size;
	int order = forced_order >= 0 ? forced_order : calculate_order(size);
	if (order < 0)
		return false;
	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;
	s->oo = oo_make((unsigned int)order, size);
	s->min = oo_make(get_order(size), size);
	if (oo_objects(s->oo) > oo_objects(s->max))
		s->max = s->oo;
	return oo_objects(s->oo) != 0;
}

// LFSR113 over a strong seed shuffles the object order of new slabs.
static int slab_random_seq_create(struct kmem_cache *s, unsigned int count)
{
	if (count < 2 || s->random_seq)
		return 0;
	unsigned int *seq = (unsigned int *)kcalloc(count, sizeof(*seq), GFP_KERNEL);
	if (!seq)
		return -ENOMEM;
	for (unsigned int i = 0; i < count; i++)
		seq[i] = i;
	u64 r = get_random_u64();
	u32 seed = (u32)r ^ ((u32)r << 10) ^ (u32)(r >> 32);
	u32 s1 = seed < 2 ? seed + 2 : seed, s2 = seed < 8 ? seed + 8 : seed, s3 = seed < 16 ? seed + 16 : seed,
	    s4 = seed < 128 ? seed + 128 : seed;
	for (unsigned int i = count - 1; i > 0; i--) {
		u32 b;
		b = ((s1 << 6) ^ s1) >> 13; s1 = ((s1 & 4294967294U) << 18) ^ b;
		b = ((s2 << 2) ^ s2) >> 27; s2 = ((s2 & 4294967288U) << 2) ^ b;
		b = ((s3 << 13) ^ s3) >> 21; s3 = ((s3 & 4294967280U) << 7) ^ b;
		b = ((s4 << 3) ^ s4) >> 12; s4 = ((s4 & 4294967168U) << 13) ^ b;
		unsigned int j = (s1 ^ s2 ^ s3 ^ s4) % (i + 1);
		unsigned int t = seq[i];
		seq[i] = seq[j];
		seq[j] = t;
	}
	for (unsigned int i = 0; i < count; i++)
		seq[i] *= s->size;
	s->random_seq = seq;
	return 0;
}

bool slub_force_order(struct kmem_cache *s, unsigned int order)
{
	if (!slub_compute_layout(s, (int)order))
		return false;
	if (s->random_seq) {
		kfree(s->random_seq);
		s->random_seq = nullptr;
		// Without a permutation the cache goes on in plain order: nothing is lost.
		if (slab_random_seq_create(s, oo_objects(s->oo))) {
			pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
			pr_err("SLUB: Unable to re-initialize random sequence cache for %s\n", s->name);
		}
	}
	return true;
}

static void init_kmem_cache_node(struct kmem_cache_node *n)
{
	spin_lock_init(&n->list_lock);
	n->nr_partial = 0;
	INIT_LIST_HEAD(&n->partial);
}

static void slub_cache_release(struct kmem_cache *s)
{
	kfree(s->random_seq);
	s->random_seq = nullptr;
	free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
	if (s->node[0] && kmem_cache_node_cachep)
		kmem_cache_free(kmem_cache_node_cachep, s->node[0]);
	s->node[0] = nullptr;
}

static int slub_cache_open(struct kmem_cache *s, slab_flags_t flags)
{
	s->flags = flags;
	s->random = get_random_u64();
	if (!slub_compute_layout(s, -1))
		goto error;
	if (!(s->flags & 0x00210100U))
		s->flags |= __CMPXCHG_DOUBLE;
	s->min_partial = clamp_t(unsigned long, (unsigned long)__fls(s->size) / 2, 5, 10);
	s->cpu_partial = s->size >= PAGE_SIZE ? 2 : s->size >= 1024 ? 6 : s->size >= 256 ? 13 : 30;
	if (slab_boot_state >= SLAB_BOOT_UP && slab_random_seq_create(s, oo_objects(s->oo))) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		goto error;
	}
	if (slab_boot_state == SLAB_BOOT_DOWN) {
		// The node cache's own record comes from its first slab, carved by hand.
		BUG_ON(s->object_size < sizeof(struct kmem_cache_node));
		unsigned long irqflags;
		local_irq_save(irqflags);
		struct page *page = slub_new_slab(s, GFP_NOWAIT);
		local_irq_restore(irqflags);
		BUG_ON(!page);
		struct kmem_cache_node *n = (struct kmem_cache_node *)page->freelist;
		slab_unpoison(n, s->size);
		page->freelist = get_freepointer(s, n);
		page->inuse = 1;
		page->frozen = 0;
		s->node[0] = n;
		init_kmem_cache_node(n);
		add_partial(n, page, false);
	} else {
		struct kmem_cache_node *n = (struct kmem_cache_node *)kmem_cache_alloc(kmem_cache_node_cachep, GFP_KERNEL);
		if (!n)
			goto error;
		init_kmem_cache_node(n);
		s->node[0] = n;
	}
	// The first per-CPU chunk serves this before kmalloc works.
	s->cpu_slab = (struct kmem_cache_cpu __percpu *)__alloc_percpu(sizeof(struct kmem_cache_cpu),
								      2 * sizeof(void *));
	if (!s->cpu_slab)
		goto error;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
		memset(c, 0, sizeof(*c));
		c->tid = cpu;
	}
	return 0;
error:
	slub_cache_release(s);
	return -EINVAL;
}

static unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = (unsigned int)cache_line_size();
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	align = max(align, (unsigned int)sizeof(unsigned long long));
	return ALIGN(align, sizeof(void *));
}

// The calling CPU's slab and parked slabs of the cache go back to the node.
void slub_flush_cpu(struct kmem_cache *s)
{
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct kmem_cache_cpu *c = this_cpu_slab(s);
	slub_retire_cpu_slab(s, c);
	slub_drain_cpu_partials(s, c);
	local_irq_restore(irqflags);
}

// A dead CPU's slabs go back to their nodes: nothing will ever allocate from them there.
int slub_cpu_dead(unsigned int cpu)
{
	struct kmem_cache *s;
	mutex_lock(&slab_cache_mutex);
	list_for_each_entry(s, &slab_cache_list, list) {
		unsigned long irqflags;
		local_irq_save(irqflags);
		struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
		slub_retire_cpu_slab(s, c);
		slub_drain_cpu_partials(s, c);
		local_irq_restore(irqflags);
	}
	mutex_unlock(&slab_cache_mutex);
	return 0;
}

// Every CPU's slab of the cache goes back to the node; the caller keeps CPUs from racing.
static void slub_flush_all_cpus(struct kmem_cache *s)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long irqflags;
		local_irq_save(irqflags);
		struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
		slub_retire_cpu_slab(s, c);
		slub_drain_cpu_partials(s, c);
		local_irq_restore(irqflags);
	}
}

int slub_cache_shutdown(struct kmem_cache *s)
{
	slub_flush_all_cpus(s);
	struct kmem_cache_node *n = get_node(s);
	LIST_HEAD(discard);
	unsigned long flags;
	spin_lock_irqsave(&n->list_lock, flags);
	struct page *page, *t;
	list_for_each_entry_safe(page, t, &n->partial, slab_list) {
		if (!page->inuse) {
			remove_partial(n, page);
			list_add(&page->slab_list, &discard);
		}
	}
	bool busy = n->nr_partial != 0;
	spin_unlock_irqrestore(&n->list_lock, flags);
	list_for_each_entry_safe(page, t, &discard, slab_list)
		slub_discard_slab(s, page);
	return busy;
}

int kmem_cache_shrink(struct kmem_cache *s)
{
	if (!s || !s->cpu_slab)
		return 0;
	// Only this CPU's slab: another CPU's record changes under that CPU's own fast paths,
	// which nothing here can stop. The others are flushed once a call can run on them.
	slub_flush_cpu(s);
	struct kmem_cache_node *n = get_node(s);
	LIST_HEAD(discard);
	struct list_head by_free[32];
	for (auto &l : by_free)
		INIT_LIST_HEAD(&l);
	unsigned long flags;
	spin_lock_irqsave(&n->list_lock, flags);
	struct page *page, *t;
	list_for_each_entry_safe(page, t, &n->partial, slab_list) {
		unsigned int free = page->objects - page->inuse;
		if (!page->inuse) {
			list_move(&page->slab_list, &discard);
			n->nr_partial--;
		} else if (free <= 32) {
			list_move_tail(&page->slab_list, &by_free[free - 1]);
		}
	}
	for (int i = 31; i >= 0; i--)
		list_splice_init(&by_free[i], &n->partial);
	spin_unlock_irqrestore(&n->list_lock, flags);
	list_for_each_entry_safe(page, t, &discard, slab_list)
		slub_discard_slab(s, page);
	return 0;
}

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *))
{
	int err = 0;
	struct kmem_cache *s = nullptr;
	const char *cache_name = nullptr;
	if (flags & ~permitted_flags) {
		err = -EINVAL;
		goto out;
	}
	flags &= kept_flags;
	if (WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize || size - usersize < useroffset))
		usersize = useroffset = 0;
	if (slab_boot_state < SLAB_BOOT_UP) {
		// Before SLUB runs, objects are separate early allocations of the object size.
		s = (struct kmem_cache *)slab_early_alloc(sizeof(*s), GFP_KERNEL | __GFP_ZERO);
		if (!s) {
			err = -ENOMEM;
			goto out;
		}
		s->name = name;
		s->size = s->object_size = size;
		s->align = align;
		s->ctor = ctor;
		s->flags = flags;
		s->refcount = 1;
		return s;
	}
	mutex_lock(&slab_cache_mutex);
	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		err = -ENOMEM;
		goto unlock;
	}
	s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache_cachep, GFP_KERNEL);
	if (!s) {
		err = -ENOMEM;
		goto unlock;
	}
	s->name = cache_name;
	s->size = s->object_size = size;
	s->align = calculate_alignment(flags, align, size);
	s->ctor = ctor;
	s->useroffset = useroffset;
	s->usersize = usersize;
	err = slub_cache_open(s, flags);
	if (err) {
		kmem_cache_free(kmem_cache_cachep, s);
		s = nullptr;
		goto unlock;
	}
	s->refcount = 1;
	if (slab_boot_state >= SLAB_BOOT_FULL) {
		err = sysfs_slab_add(s);
		if (err) {
			// The directory's last reference frees the cache with its name.
			cache_name = nullptr;
			kobject_put(&s->kobj);
			s = nullptr;
			goto unlock;
		}
	}
	list_add(&s->list, &slab_cache_list);
unlock:
	mutex_unlock(&slab_cache_mutex);
out:
	if (err) {
		if (cache_name)
			kfree_const(cache_name);
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
		pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
		return nullptr;
	}
	return s;
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	if (!s->cpu_slab) {
		if (--s->refcount == 0)
			slab_early_free(s);
		return;
	}
	mutex_lock(&slab_cache_mutex);
	if (--s->refcount) {
		mutex_unlock(&slab_cache_mutex);
		return;
	}
	if (slub_cache_shutdown(s)) {
		pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
		mutex_unlock(&slab_cache_mutex);
		return;
	}
	list_del(&s->list);
	mutex_unlock(&slab_cache_mutex);
	if (s->flags & SLAB_TYPESAFE_BY_RCU)
		rcu_barrier();
	if (s->kobj.state_initialized) {
		// An open file of the directory keeps the record until it is closed.
		sysfs_slab_unlink(s);
		sysfs_slab_release(s);
	} else {
		slub_cache_free(s);
	}
}

void slub_cache_free(struct kmem_cache *s)
{
	slub_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache_cachep, s);
}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }

bool slab_is_available(void) { return slab_boot_state >= SLAB_BOOT_UP; }

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
	unsigned int index;
	if (size <= 192) {
		if (!size)
			return (struct kmem_cache *)ZERO_SIZE_PTR;
		index = kmalloc_size_index[(size - 1) / 8];
	} else {
		if (WARN_ON_ONCE(size > KMALLOC_MAX_CACHE_SIZE))
			return nullptr;
		index = (unsigned int)fls((unsigned int)(size - 1));
	}
	return kmalloc_caches[(flags & __GFP_RECLAIMABLE) ? 1 : 0][index];
}

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
	(void)size;
	struct page *page = alloc_pages(flags | __GFP_COMP, order);
	if (!page)
		return nullptr;
	mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE, 1L << order);
	return page_address(page);
}

static void *kmalloc_order_caller(size_t size, gfp_t flags, unsigned int order, unsigned long caller)
{
	void *ret = kmalloc_order(size, flags, order);
	trace_kmalloc(caller, ret, size, PAGE_SIZE << order, flags);
	return ret;
}

void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order)
{
	return kmalloc_order_caller(size, flags, order, _RET_IP_);
}

static noinline void *kmalloc_caller(size_t size, gfp_t flags, unsigned long caller)
{
	if (slab_boot_state < SLAB_BOOT_PARTIAL)
		return slab_early_alloc(size, flags);
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_order_caller(size, flags, get_order(size), caller);
	struct kmem_cache *s = kmalloc_slab(size, flags);
	// While the kmalloc caches are being made, a class not made yet is served early.
	if (!s)
		return slab_boot_state < SLAB_BOOT_UP ? slab_early_alloc(size, flags) : nullptr;
	if (s == ZERO_SIZE_PTR)
		return s;
	void *p = slab_alloc(s, flags);
	// The slot past what was asked for stays out of reach, as an overrun must be caught.
	if (p && !s->ctor)
		slab_poison((char *)p + size, s->object_size - size);
	trace_kmalloc(caller, p, size, s->size, flags);
	return p;
}

void *__kmalloc(size_t size, gfp_t flags)
{
	if (likely(size - 1 < KMALLOC_MAX_CACHE_SIZE && slab_boot_state >= SLAB_BOOT_UP && !trace_kmalloc_enabled())) {
		struct kmem_cache *s = kmalloc_slab(size, flags);
		void *p = s ? slab_alloc_fast(s, flags) : nullptr;
		if (likely(p)) {
			if (!s->ctor)
				slab_poison((char *)p + size, s->object_size - size);
			return p;
		}
	}
	return kmalloc_caller(size, flags, _RET_IP_);
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	return kmalloc_caller(size, flags, caller);
}

static noinline void kfree_caller(const void *x, unsigned long caller)
{
	trace_kfree(caller, x);
	if (ZERO_OR_NULL_PTR(x))
		return;
	if (!slub_owns(x)) {
		slab_early_free(x);
		return;
	}
	struct page *page = virt_to_head_page(x);
	if (!PageSlab(page)) {
		BUG_ON(!PageCompound(page));
		unsigned int order = compound_order(page);
		mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE, -(1L << order));
		__free_pages(page, order);
		return;
	}
	slab_free(page->slab_cache, page, const_cast<void *>(x));
}

void kfree(const void *x)
{
	if (likely(!ZERO_OR_NULL_PTR(x) && slub_owns(x) && !trace_kfree_enabled())) {
		struct page *page = virt_to_head_page(x);
		if (likely(PageSlab(page)) && slab_free_fast(page->slab_cache, page, const_cast<void *>(x)))
			return;
	}
	kfree_caller(x, _RET_IP_);
}

size_t __ksize(const void *x)
{
	if (x == ZERO_SIZE_PTR)
		return 0;
	struct page *page = virt_to_head_page(x);
	if (!PageSlab(page)) {
		WARN_ON(!PageCompound(page));
		return PAGE_SIZE << compound_order(page);
	}
	struct kmem_cache *s = page->slab_cache;
	return (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_STORE_USER)) ? s->inuse : s->size;
}

// The kernel side of a user copy inside a slab: it must lie within one object's user-copy
// window, which a cache made without one does not have at all.
void __check_heap_object(const void *ptr, unsigned long n, struct page *page, bool to_user)
{
	unsigned long base = (unsigned long)page_address(page), addr = (unsigned long)ptr;
	if (addr < base)
		usercopy_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
	struct kmem_cache *s = page->slab_cache;
	unsigned long offset = (addr - base) % s->size;
	if (offset >= s->useroffset && offset - s->useroffset <= s->usersize &&
	    n <= s->useroffset + s->usersize - offset)
		return;
	usercopy_abort("SLUB object", s->name, to_user, offset, n);
}

struct page *kmem_object_page(const void *x)
{
	if (ZERO_OR_NULL_PTR(x) || !slub_owns(x))
		return nullptr;
	return virt_to_head_page(x);
}

size_t ksize(const void *x)
{
	if (WARN_ON_ONCE(!x))
		return 0;
	if (x == ZERO_SIZE_PTR || !slub_owns(x))
		return 0;
	size_t n = __ksize(x);
	slab_unpoison(x, n);
	return n;
}

void kzfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	size_t n = ksize(p);
	memset(const_cast<void *>(p), 0, n);
	kfree(p);
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size)
		return ZERO_SIZE_PTR;
	size_t ks = 0;
	if (!ZERO_OR_NULL_PTR(p)) {
		ks = ksize(p);
		if (ks >= new_size)
			return const_cast<void *>(p);
	}
	void *ret = __kmalloc_track_caller(new_size, flags, _RET_IP_);
	if (ret && ks)
		memcpy(ret, p, ks);
	return ret;
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void *ret = __krealloc(p, new_size, flags);
	if (ret && p != ret)
		kfree(p);
	return ret;
}

// Boot: the two descriptor caches from static storage, then copied into their own objects.
static void slab_boot_cache_setup(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
				  unsigned int useroffset, unsigned int usersize)
{
	s->name = name;
	s->size = s->object_size = size;
	unsigned int align = 128;
	if ((size & (size - 1)) == 0 && size > align)
		align = size;
	s->align = calculate_alignment(flags, align, size);
	s->useroffset = useroffset;
	s->usersize = usersize;
	int err = slub_cache_open(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

static struct kmem_cache *slab_boot_cache_create(const char *name, unsigned int size, slab_flags_t flags,
						 unsigned int useroffset, unsigned int usersize)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache_cachep, GFP_NOWAIT);
	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	slab_boot_cache_setup(s, name, size, flags, useroffset, usersize);
	list_add(&s->list, &slab_cache_list);
	s->refcount = 1;
	return s;
}

static struct kmem_cache *bootstrap(struct kmem_cache *static_cache)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache_cachep, GFP_NOWAIT);
	memcpy(s, static_cache, sizeof(*s));
	unsigned long irqflags;
	local_irq_save(irqflags);
	slub_retire_cpu_slab(s, this_cpu_slab(s));
	slub_drain_cpu_partials(s, this_cpu_slab(s));
	local_irq_restore(irqflags);
	struct page *p;
	list_for_each_entry(p, &get_node(s)->partial, slab_list)
		p->slab_cache = s;
	list_add(&s->list, &slab_cache_list);
	return s;
}

static void create_kmalloc_caches(void)
{
	for (int type = 0; type < 2; type++) {
		for (unsigned int i = 7; i <= 13; i++) {
			if (kmalloc_caches[type][i])
				continue;
			unsigned int size = kmalloc_size_table[i].size;
			const char *name = kmalloc_size_table[i].name;
			slab_flags_t flags = 0;
			if (type) {
				flags = SLAB_RECLAIM_ACCOUNT;
				unsigned int n = size, units = 0;
				while (n >= 1024 && n % 1024 == 0 && units < 2) {
					n /= 1024;
					units++;
				}
				static const char unit[] = {'\0', 'k', 'M'};
				name = units ? kasprintf(GFP_NOWAIT, "%s-%u%c", "kmalloc-rcl", n, unit[units])
					     : kasprintf(GFP_NOWAIT, "%s-%u", "kmalloc-rcl", n);
				BUG_ON(!name);
			}
			kmalloc_caches[type][i] = slab_boot_cache_create(name, size, flags, 0, size);
		}
	}
	slab_boot_state = SLAB_BOOT_UP;
}

void kmem_cache_init(void)
{
	memset(&boot_kmem_cache, 0, sizeof(boot_kmem_cache));
	memset(&boot_kmem_cache_node, 0, sizeof(boot_kmem_cache_node));
	kmem_cache_node_cachep = &boot_kmem_cache_node;
	kmem_cache_cachep = &boot_kmem_cache;
	slab_boot_cache_setup(kmem_cache_node_cachep, "kmem_cache_node", sizeof(struct kmem_cache_node),
			      SLAB_HWCACHE_ALIGN, 0, 0);
	slab_boot_state = SLAB_BOOT_PARTIAL;
	slab_boot_cache_setup(kmem_cache_cachep, "kmem_cache", sizeof(struct kmem_cache), SLAB_HWCACHE_ALIGN, 0, 0);
	kmem_cache_cachep = bootstrap(&boot_kmem_cache);
	kmem_cache_node_cachep = bootstrap(&boot_kmem_cache_node);

	for (unsigned int i = 0; i < 24; i++)
		kmalloc_size_index[i] = (i + 1) * 8 <= 128 ? 7 : 8;
	create_kmalloc_caches();

	struct kmem_cache *s;
	mutex_lock(&slab_cache_mutex);
	list_for_each_entry(s, &slab_cache_list, list)
		if (slab_random_seq_create(s, oo_objects(s->oo)))
			pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
	mutex_unlock(&slab_cache_mutex);

	// A host test that sets the allocator up again finds the state registered already.
	(void)cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", cache_line_size(), slub_min_order,
		slub_max_order, slub_min_objects, nr_cpu_ids, 1U);
#ifdef OMBRI_HOST
	vmalloc_host_init();
#endif
}

void slab_host_reset(void)
{
	slab_boot_state = SLAB_BOOT_DOWN;
	INIT_LIST_HEAD(&slab_cache_list);
	memset(kmalloc_caches, 0, sizeof(kmalloc_caches));
	kmem_cache_cachep = kmem_cache_node_cachep = nullptr;
}

// Boot options. Each is consumed whatever its value; one that does not parse keeps the default.
namespace {

bool slub_memcg_sysfs;

int parse_uint_option(char *str, unsigned int *out)
{
	int v;
	if (get_option(&str, &v) && v >= 0)
		*out = (unsigned int)v;
	return 1;
}

int setup_slub_min_order(char *str) { return parse_uint_option(str, &slub_min_order); }

int setup_slub_max_order(char *str)
{
	parse_uint_option(str, &slub_max_order);
	slub_max_order = min(slub_max_order, (unsigned int)MAX_ORDER - 1);
	return 1;
}

int setup_slub_min_objects(char *str) { return parse_uint_option(str, &slub_min_objects); }

int setup_slub_memcg_sysfs(char *str)
{
	int v;
	if (get_option(&str, &v))
		slub_memcg_sysfs = v != 0;
	return 1;
}

// Caches are never merged in this kernel: the switches are accepted and change nothing.
int setup_slab_nomerge(char *str) { return 1; }

} // namespace

__setup("slub_min_order=", setup_slub_min_order);
__setup("slub_max_order=", setup_slub_max_order);
__setup("slub_min_objects=", setup_slub_min_objects);
__setup("slub_memcg_sysfs=", setup_slub_memcg_sysfs);
__setup_param("slab_nomerge", setup_slab_nomerge, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", setup_slub_nomerge, setup_slab_nomerge, 0);
