// Bad-block lists. The table is one page of packed entries sorted by start; lookups run
// without a lock on the I/O path of their drivers, in any context, and retry when a writer
// changed the table under them.
#include <ombri/badblocks.h>
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#define BB_PAGE_BYTES 4096

int badblocks_check(struct badblocks *bb, sector_t s, int sectors, sector_t *first_bad, int *bad_sectors)
{
	u64 *p = bb->page;
	sector_t target = s + (sector_t)sectors;
	int rv;
	unsigned seq;

	if (bb->shift > 0) {
		// A block that is only partly in the range still counts as touched.
		s >>= bb->shift;
		target += (1ULL << bb->shift) - 1;
		target >>= bb->shift;
	}
	// target is the first block past the range.
retry:
	seq = read_seqbegin(&bb->lock);
	rv = 0;
	int lo = 0, hi = READ_ONCE(bb->count);
	if (!p)
		hi = 0;
	// The last entry that starts before target.
	while (hi - lo > 1) {
		int mid = (lo + hi) / 2;
		sector_t a = BB_OFFSET(p[mid]);
		if (a < target)
			lo = mid;
		else
			hi = mid;
	}
	if (hi > lo) {
		// Walk back while the entries still reach into the range.
		while (lo >= 0 && BB_OFFSET(p[lo]) + BB_LEN(p[lo]) > s) {
			if (BB_OFFSET(p[lo]) < target) {
				if (rv != -1 && BB_ACK(p[lo]))
					rv = 1;
				else
					rv = -1;
				*first_bad = BB_OFFSET(p[lo]);
				*bad_sectors = (int)BB_LEN(p[lo]);
			}
			lo--;
		}
	}
	if (read_seqretry(&bb->lock, seq))
		goto retry;
	return rv;
}
EXPORT_SYMBOL_GPL(badblocks_check);

static void badblocks_update_acked(struct badblocks *bb)
{
	u64 *p = bb->page;
	if (!bb->unacked_exist)
		return;
	for (int i = 0; i < bb->count; i++)
		if (!BB_ACK(p[i]))
			return;
	bb->unacked_exist = 0;
}

int badblocks_set(struct badblocks *bb, sector_t s, int sectors, int acknowledged)
{
	u64 *p;
	int lo, hi;
	int rv = 0;
	unsigned long flags;

	if (bb->shift < 0 || !bb->page)
		return 1;
	if (bb->shift) {
		// Round the start down and the end up: a partly bad block is bad.
		sector_t next = s + (sector_t)sectors;
		s >>= bb->shift;
		next += (1ULL << bb->shift) - 1;
		next >>= bb->shift;
		sectors = (int)(next - s);
	}
	write_seqlock_irqsave(&bb->lock, flags);

	p = bb->page;
	lo = 0;
	hi = bb->count;
	// The last entry starting at or before s.
	while (hi - lo > 1) {
		int mid = (lo + hi) / 2;
		sector_t a = BB_OFFSET(p[mid]);
		if (a <= s)
			lo = mid;
		else
			hi = mid;
	}
	if (hi > lo && BB_OFFSET(p[lo]) > s)
		hi = lo;

	if (hi > lo) {
		// The new range may start inside or just after entry lo.
		sector_t a = BB_OFFSET(p[lo]);
		sector_t e = a + BB_LEN(p[lo]);
		int ack = BB_ACK(p[lo]);
		if (e >= s) {
			if (s == a && s + (sector_t)sectors >= e)
				ack = acknowledged; // the new range covers the old one
			else
				ack = ack && acknowledged;
			if (e < s + (sector_t)sectors)
				e = s + (sector_t)sectors;
			if (e - a <= BB_MAX_LEN) {
				p[lo] = BB_MAKE(a, e - a, ack);
				s = e;
			} else {
				// Entry lo can only grow to the longest length; the rest goes on.
				if (BB_LEN(p[lo]) != BB_MAX_LEN)
					p[lo] = BB_MAKE(a, BB_MAX_LEN, ack);
				s = a + BB_MAX_LEN;
			}
			sectors = (int)(e - s);
		}
	}
	if (sectors && hi < bb->count) {
		// The new range may reach into entry hi.
		sector_t a = BB_OFFSET(p[hi]);
		sector_t e = a + BB_LEN(p[hi]);
		int ack = BB_ACK(p[hi]);
		if (a <= s + (sector_t)sectors) {
			if (e <= s + (sector_t)sectors) {
				e = s + (sector_t)sectors;
				ack = acknowledged;
			} else {
				ack = ack && acknowledged;
			}
			a = s;
			if (e - a <= BB_MAX_LEN) {
				p[hi] = BB_MAKE(a, e - a, ack);
				s = e;
			} else {
				p[hi] = BB_MAKE(a, BB_MAX_LEN, ack);
				s = a + BB_MAX_LEN;
			}
			sectors = (int)(e - s);
			lo = hi;
			hi++;
		}
	}
	if (sectors == 0 && hi < bb->count) {
		// Entries lo and hi may now touch or overlap: join them when the result fits.
		sector_t a = BB_OFFSET(p[hi]);
		int lolen = (int)BB_LEN(p[lo]);
		int hilen = (int)BB_LEN(p[hi]);
		int newlen = lolen + hilen - (int)(s - a);
		if (s >= a && newlen < BB_MAX_LEN) {
			int ack = BB_ACK(p[lo]) && BB_ACK(p[hi]);
			p[lo] = BB_MAKE(BB_OFFSET(p[lo]), newlen, ack);
			memmove(p + hi, p + hi + 1, (size_t)(bb->count - hi - 1) * 8);
			bb->count--;
		}
	}
	while (sectors) {
		// What is left goes into new entries at hi, in ascending order.
		if (bb->count >= MAX_BADBLOCKS) {
			rv = 1;
			break;
		}
		int this_sectors = sectors > BB_MAX_LEN ? BB_MAX_LEN : sectors;
		memmove(p + hi + 1, p + hi, (size_t)(bb->count - hi) * 8);
		bb->count++;
		p[hi] = BB_MAKE(s, this_sectors, acknowledged);
		sectors -= this_sectors;
		s += (sector_t)this_sectors;
		hi++;
	}

	bb->changed = 1;
	if (!acknowledged)
		bb->unacked_exist = 1;
	else
		badblocks_update_acked(bb);
	write_sequnlock_irqrestore(&bb->lock, flags);
	return rv;
}
EXPORT_SYMBOL_GPL(badblocks_set);

int badblocks_clear(struct badblocks *bb, sector_t s, int sectors)
{
	u64 *p;
	int lo, hi;
	sector_t target = s + (sector_t)sectors;
	int rv = 0;

	if (!bb->page)
		return 0;
	if (bb->shift > 0) {
		// Only whole blocks become good: round the start up and the end down.
		s += (1ULL << bb->shift) - 1;
		s >>= bb->shift;
		target >>= bb->shift;
	}
	write_seqlock_irq(&bb->lock);

	p = bb->page;
	lo = 0;
	hi = bb->count;
	// The last entry that starts before target.
	while (hi - lo > 1) {
		int mid = (lo + hi) / 2;
		sector_t a = BB_OFFSET(p[mid]);
		if (a < target)
			lo = mid;
		else
			hi = mid;
	}
	if (hi > lo) {
		if (BB_OFFSET(p[lo]) + BB_LEN(p[lo]) > target) {
			// Entry lo reaches past the range: its tail stays.
			int ack = BB_ACK(p[lo]);
			sector_t a = BB_OFFSET(p[lo]);
			sector_t end = a + BB_LEN(p[lo]);
			if (a < s) {
				// ...and so does its head: one more entry.
				if (bb->count >= MAX_BADBLOCKS) {
					rv = -ENOSPC;
					goto out;
				}
				memmove(p + lo + 1, p + lo, (size_t)(bb->count - lo) * 8);
				bb->count++;
				p[lo] = BB_MAKE(a, s - a, ack);
				lo++;
			}
			p[lo] = BB_MAKE(target, end - target, ack);
			hi = lo;
			lo--;
		}
		while (lo >= 0 && BB_OFFSET(p[lo]) + BB_LEN(p[lo]) > s && BB_OFFSET(p[lo]) < target) {
			if (BB_OFFSET(p[lo]) < s) {
				// The last entry to touch the range keeps its head.
				int ack = BB_ACK(p[lo]);
				sector_t start = BB_OFFSET(p[lo]);
				p[lo] = BB_MAKE(start, s - start, ack);
				break;
			}
			lo--;
		}
		// Entries strictly between lo and hi lie inside the range.
		if (hi - lo > 1) {
			memmove(p + lo + 1, p + hi, (size_t)(bb->count - hi) * 8);
			bb->count -= (hi - lo - 1);
		}
	}
	badblocks_update_acked(bb);
	bb->changed = 1;
out:
	write_sequnlock_irq(&bb->lock);
	return rv;
}
EXPORT_SYMBOL_GPL(badblocks_clear);

void ack_all_badblocks(struct badblocks *bb)
{
	if (bb->page == NULL || bb->changed)
		// The owner has not saved the list yet.
		return;
	write_seqlock_irq(&bb->lock);
	if (bb->changed == 0 && bb->unacked_exist) {
		u64 *p = bb->page;
		for (int i = 0; i < bb->count; i++) {
			if (!BB_ACK(p[i])) {
				sector_t start = BB_OFFSET(p[i]);
				int len = (int)BB_LEN(p[i]);
				p[i] = BB_MAKE(start, len, 1);
			}
		}
		bb->unacked_exist = 0;
	}
	write_sequnlock_irq(&bb->lock);
}
EXPORT_SYMBOL_GPL(ack_all_badblocks);

ssize_t badblocks_show(struct badblocks *bb, char *page, int unack)
{
	size_t len;
	u64 *p = bb->page;
	unsigned seq;

	if (bb->shift < 0)
		return 0;
retry:
	seq = read_seqbegin(&bb->lock);
	len = 0;
	page[0] = '\0';
	for (int i = 0; i < bb->count && len < BB_PAGE_BYTES; i++) {
		sector_t s = BB_OFFSET(p[i]);
		unsigned length = (unsigned)BB_LEN(p[i]);
		if (unack && BB_ACK(p[i]))
			continue;
		// snprintf cuts a line that does not fit and keeps the terminating zero.
		int n = snprintf(page + len, BB_PAGE_BYTES - len, "%llu %u\n", (unsigned long long)(s << bb->shift),
				 length << bb->shift);
		len += (size_t)n;
		if (len > BB_PAGE_BYTES - 1)
			len = BB_PAGE_BYTES - 1;
	}
	if (unack && len == 0)
		bb->unacked_exist = 0;
	if (read_seqretry(&bb->lock, seq))
		goto retry;
	return (ssize_t)len;
}
EXPORT_SYMBOL_GPL(badblocks_show);

ssize_t badblocks_store(struct badblocks *bb, const char *page, size_t len, int unack)
{
	unsigned long long sector;
	int length;
	char newline;

	switch (sscanf(page, "%llu %d%c", &sector, &length, &newline)) {
	case 3:
		if (newline != '\n')
			return -EINVAL;
		break;
	case 2:
		break;
	default:
		return -EINVAL;
	}
	if (length <= 0)
		return -EINVAL;
	if (badblocks_set(bb, sector, length, !unack))
		return -ENOSPC;
	return (ssize_t)len;
}
EXPORT_SYMBOL_GPL(badblocks_store);

static int __badblocks_init(struct device *dev, struct badblocks *bb, int enable)
{
	bb->dev = dev;
	bb->count = 0;
	bb->shift = enable ? 0 : -1;
	if (dev)
		bb->page = (u64 *)devm_kzalloc(dev, BB_PAGE_BYTES, GFP_KERNEL);
	else
		bb->page = (u64 *)kzalloc(BB_PAGE_BYTES, GFP_KERNEL);
	if (!bb->page) {
		bb->shift = -1;
		return -ENOMEM;
	}
	seqlock_init(&bb->lock);
	return 0;
}

int badblocks_init(struct badblocks *bb, int enable) { return __badblocks_init(NULL, bb, enable); }
EXPORT_SYMBOL_GPL(badblocks_init);

int devm_init_badblocks(struct device *dev, struct badblocks *bb)
{
	if (!bb)
		return -EINVAL;
	return __badblocks_init(dev, bb, 1);
}
EXPORT_SYMBOL_GPL(devm_init_badblocks);

void badblocks_exit(struct badblocks *bb)
{
	if (!bb)
		return;
	if (bb->dev)
		devm_kfree(bb->dev, bb->page);
	else
		kfree(bb->page);
	bb->page = NULL;
}
EXPORT_SYMBOL_GPL(badblocks_exit);

void devm_exit_badblocks(struct device *dev, struct badblocks *bb)
{
	if (!bb)
		return;
	if (bb->dev != dev) {
		WARN_ONCE(1, "%s %s: %s: badblocks instance not associated\n", dev_driver_string(dev), dev_name(dev),
			  __func__);
		return;
	}
	badblocks_exit(bb);
}
EXPORT_SYMBOL_GPL(devm_exit_badblocks);
