// Hierarchical page counters. A charge is an atomic add at each level followed by a check
// against that level's maximum, so charges never take a lock; a charge that overshoots is
// taken back at once. Protected usage (what lies within a node's min and low settings) is
// kept per node and summed into the parent, for the effective-protection computation of
// reclaim.
#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/page_counter.h>
#include <ombri/string.h>

namespace {

void propagate_one(atomic_long_t *own, atomic_long_t *parent_sum, unsigned long setting, unsigned long usage)
{
	long protected_usage = usage <= setting ? (long)usage : 0;
	long old = atomic_long_xchg(own, protected_usage);
	long delta = protected_usage - old;
	if (delta)
		atomic_long_add(delta, parent_sum);
}

void propagate_protected_usage(struct page_counter *c, unsigned long usage)
{
	if (!c->parent)
		return;
	if (READ_ONCE(c->min) || atomic_long_read(&c->min_usage))
		propagate_one(&c->min_usage, &c->parent->children_min_usage, READ_ONCE(c->min), usage);
	if (READ_ONCE(c->low) || atomic_long_read(&c->low_usage))
		propagate_one(&c->low_usage, &c->parent->children_low_usage, READ_ONCE(c->low), usage);
}

// The watermark is a racy maximum: a lost update under contention only lowers a statistic.
void raise_watermark(struct page_counter *c, long usage)
{
	if ((unsigned long)usage > c->watermark)
		c->watermark = (unsigned long)usage;
}

} // namespace

void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages)
{
	long new_usage = atomic_long_sub_return((long)nr_pages, &counter->usage);
	propagate_protected_usage(counter, (unsigned long)new_usage);
	// More uncharges than charges: kept as it is, the fault is the caller's.
	WARN_ON_ONCE(new_usage < 0);
}

void page_counter_charge(struct page_counter *counter, unsigned long nr_pages)
{
	for (struct page_counter *c = counter; c; c = c->parent) {
		long new_usage = atomic_long_add_return((long)nr_pages, &c->usage);
		propagate_protected_usage(c, (unsigned long)new_usage);
		raise_watermark(c, new_usage);
	}
}

bool page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages, struct page_counter **fail)
{
	struct page_counter *c;
	for (c = counter; c; c = c->parent) {
		// Charge first and check afterwards: a failing large charge may briefly make a
		// smaller concurrent one fail too, by at most its own size.
		long new_usage = atomic_long_add_return((long)nr_pages, &c->usage);
		if ((unsigned long)new_usage > READ_ONCE(c->max)) {
			atomic_long_sub((long)nr_pages, &c->usage);
			propagate_protected_usage(c, (unsigned long)atomic_long_read(&c->usage));
			c->failcnt++;
			*fail = c;
			for (struct page_counter *u = counter; u != c; u = u->parent)
				page_counter_cancel(u, nr_pages);
			return false;
		}
		propagate_protected_usage(c, (unsigned long)new_usage);
		raise_watermark(c, new_usage);
	}
	return true;
}

void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages)
{
	for (struct page_counter *c = counter; c; c = c->parent)
		page_counter_cancel(c, nr_pages);
}

int page_counter_set_max(struct page_counter *counter, unsigned long nr_pages)
{
	for (;;) {
		unsigned long usage = page_counter_read(counter);
		if (usage > nr_pages)
			return -EBUSY;
		// The exchange is a full barrier: a charge racing with it either sees the new
		// maximum or shows up in the second reading and makes us try again.
		unsigned long old = xchg(&counter->max, nr_pages);
		if (page_counter_read(counter) <= usage)
			return 0;
		counter->max = old;
	}
}

void page_counter_set_min(struct page_counter *counter, unsigned long nr_pages)
{
	WRITE_ONCE(counter->min, nr_pages);
	for (struct page_counter *c = counter; c; c = c->parent)
		propagate_protected_usage(c, page_counter_read(c));
}

void page_counter_set_low(struct page_counter *counter, unsigned long nr_pages)
{
	WRITE_ONCE(counter->low, nr_pages);
	for (struct page_counter *c = counter; c; c = c->parent)
		propagate_protected_usage(c, page_counter_read(c));
}

int page_counter_memparse(const char *buf, const char *max_word, unsigned long *nr_pages)
{
	if (!strcmp(buf, max_word)) {
		*nr_pages = PAGE_COUNTER_MAX;
		return 0;
	}
	// An empty text is no number: taken as 0 bytes it would set a limit of nothing.
	if (!*buf)
		return -EINVAL;

	unsigned base = 10;
	const char *p = buf;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
		base = 16;
		p += 2;
	} else if (p[0] == '0') {
		base = 8;
	}
	unsigned long long bytes = 0;
	bool overflow = false;
	const char *digits = p;
	for (; *p; p++) {
		unsigned d;
		if (*p >= '0' && *p <= '9')
			d = (unsigned)(*p - '0');
		else if (base == 16 && isxdigit((unsigned char)*p))
			d = (unsigned)(tolower((unsigned char)*p) - 'a' + 10);
		else
			break;
		if (d >= base)
			break;
		if (__builtin_mul_overflow(bytes, base, &bytes) || __builtin_add_overflow(bytes, d, &bytes))
			overflow = true;
	}
	if (p == digits)
		return -EINVAL;

	int shift = 0;
	switch (*p) {
	case 'E': case 'e': shift += 10; [[fallthrough]];
	case 'P': case 'p': shift += 10; [[fallthrough]];
	case 'T': case 't': shift += 10; [[fallthrough]];
	case 'G': case 'g': shift += 10; [[fallthrough]];
	case 'M': case 'm': shift += 10; [[fallthrough]];
	case 'K': case 'k': shift += 10; p++; break;
	default: break;
	}
	if (*p)
		return -EINVAL;
	// A count that does not fit 64 bits is larger than any limit: it means no limit, not
	// whatever the wrapped value happens to be.
	if (shift && bytes > (~0ULL >> shift))
		overflow = true;
	if (overflow) {
		*nr_pages = PAGE_COUNTER_MAX;
		return 0;
	}
	bytes <<= shift;
	unsigned long long pages = bytes / 4096;
	*nr_pages = pages > PAGE_COUNTER_MAX ? PAGE_COUNTER_MAX : (unsigned long)pages;
	return 0;
}
