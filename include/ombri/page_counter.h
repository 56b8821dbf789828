/* Hierarchical page counters: one node per memory cgroup and counter kind, each charge
 * taken at every level at once against each level's maximum, lock-free. Every node also
 * keeps the part of its usage its min and low settings protect, summed per parent, so
 * that reclaim can work out each group's effective protection. */
#ifndef OMBRI_PAGE_COUNTER_H
#define OMBRI_PAGE_COUNTER_H

#include <ombri/atomic.h>
#include <ombri/compiler.h>
#include <ombri/types.h>

struct page_counter {
	atomic_long_t usage;
	unsigned long min;
	unsigned long low;
	unsigned long max;
	struct page_counter *parent;

	unsigned long emin;
	atomic_long_t min_usage;
	atomic_long_t children_min_usage;

	unsigned long elow;
	atomic_long_t low_usage;
	atomic_long_t children_low_usage;

	unsigned long watermark;
	unsigned long failcnt;
};

/* A byte count must fit a long once multiplied back by the page size. */
#define PAGE_COUNTER_MAX (0x7fffffffffffffffUL / 4096)

static inline void page_counter_init(struct page_counter *counter, struct page_counter *parent)
{
	*counter = {};
	counter->max = PAGE_COUNTER_MAX;
	counter->parent = parent;
}

static inline unsigned long page_counter_read(struct page_counter *counter)
{
	return (unsigned long)atomic_long_read(&counter->usage);
}

static inline void page_counter_reset_watermark(struct page_counter *counter)
{
	counter->watermark = page_counter_read(counter);
}

__BEGIN_DECLS
void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages);
void page_counter_charge(struct page_counter *counter, unsigned long nr_pages);
[[nodiscard]] bool page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages,
					   struct page_counter **fail);
void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages);
void page_counter_set_min(struct page_counter *counter, unsigned long nr_pages);
void page_counter_set_low(struct page_counter *counter, unsigned long nr_pages);
[[nodiscard]] int page_counter_set_max(struct page_counter *counter, unsigned long nr_pages);
/* Parses a limit as user space writes it: max_word, or a byte count with an optional
 * K/M/G/T/P/E suffix, rounded down to pages. An empty text is -EINVAL; a count too large
 * for 64 bits, like any count above the largest limit, gives PAGE_COUNTER_MAX. */
[[nodiscard]] int page_counter_memparse(const char *buf, const char *max_word, unsigned long *nr_pages);
__END_DECLS

#endif
