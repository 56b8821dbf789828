// Sparse bitmaps of the security server. Nodes come from the atomic pool: most callers hold
// the policy read lock, under which nothing sleeps.
#include "ebitmap.h"
#include "policy_file.h"

#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

namespace {

struct kmem_cache *ebitmap_node_cachep;

struct ebitmap_node *node_alloc()
{
	return (struct ebitmap_node *)kmem_cache_zalloc(ebitmap_node_cachep, GFP_ATOMIC);
}

bool node_empty(const struct ebitmap_node *n)
{
	for (u64 w : n->maps)
		if (w)
			return false;
	return true;
}

} // namespace

extern "C" int ebitmap_cache_init(void)
{
	if (!ebitmap_node_cachep)
		ebitmap_node_cachep = kmem_cache_create("ebitmap_node", sizeof(struct ebitmap_node), 0, SLAB_PANIC, nullptr);
	return ebitmap_node_cachep ? 0 : -ENOMEM;
}

extern "C" int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2)
{
	if (e1->highbit != e2->highbit)
		return 0;
	const struct ebitmap_node *n1 = e1->node, *n2 = e2->node;
	while (n1 && n2 && n1->startbit == n2->startbit && !memcmp(n1->maps, n2->maps, sizeof(n1->maps))) {
		n1 = n1->next;
		n2 = n2->next;
	}
	return !n1 && !n2;
}

extern "C" int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src)
{
	ebitmap_init(dst);
	struct ebitmap_node **tail = &dst->node;
	for (const struct ebitmap_node *n = src->node; n; n = n->next) {
		struct ebitmap_node *c = node_alloc();
		if (!c) {
			ebitmap_destroy(dst);
			return -ENOMEM;
		}
		c->startbit = n->startbit;
		memcpy(c->maps, n->maps, sizeof(c->maps));
		*tail = c;
		tail = &c->next;
	}
	dst->highbit = src->highbit;
	return 0;
}

extern "C" int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit)
{
	if (e1->highbit < e2->highbit)
		return 0;
	const struct ebitmap_node *n1 = e1->node;
	for (const struct ebitmap_node *n2 = e2->node; n2; n2 = n2->next) {
		while (n1 && n1->startbit < n2->startbit)
			n1 = n1->next;
		if (!n1 || n1->startbit != n2->startbit)
			return 0;
		for (int i = EBITMAP_UNIT_NUMS - 1; i >= 0; i--) {
			u64 w = n2->maps[i];
			if (last_e2bit && w) {
				u32 top = n2->startbit + (u32)i * EBITMAP_UNIT_SIZE + 63 - (u32)__builtin_clzll(w);
				if (top > last_e2bit)
					return 0;
			}
			if ((n1->maps[i] & w) != w)
				return 0;
		}
	}
	return 1;
}

extern "C" int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit)
{
	if (bit >= e->highbit)
		return 0;
	for (const struct ebitmap_node *n = e->node; n && n->startbit <= bit; n = n->next)
		if (bit < n->startbit + EBITMAP_SIZE) {
			u32 off = (u32)(bit - n->startbit);
			return (int)((n->maps[off / EBITMAP_UNIT_SIZE] >> (off % EBITMAP_UNIT_SIZE)) & 1);
		}
	return 0;
}

extern "C" int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value)
{
	if (bit > 0xffffffffUL)
		return -EINVAL;
	struct ebitmap_node *prev = nullptr, *n = e->node;
	for (; n && n->startbit <= bit; prev = n, n = n->next) {
		if (bit >= n->startbit + EBITMAP_SIZE)
			continue;
		u32 off = (u32)(bit - n->startbit);
		u64 m = 1ULL << (off % EBITMAP_UNIT_SIZE);
		if (value) {
			n->maps[off / EBITMAP_UNIT_SIZE] |= m;
			return 0;
		}
		n->maps[off / EBITMAP_UNIT_SIZE] &= ~m;
		if (!node_empty(n))
			return 0;
		// An emptied node goes; when it was the last, the bitmap now ends with the one before.
		if (!n->next)
			e->highbit = prev ? prev->startbit + EBITMAP_SIZE : 0;
		if (prev)
			prev->next = n->next;
		else
			e->node = n->next;
		kmem_cache_free(ebitmap_node_cachep, n);
		return 0;
	}
	if (!value)
		return 0;
	struct ebitmap_node *c = node_alloc();
	if (!c)
		return -ENOMEM;
	c->startbit = (u32)(bit - bit % EBITMAP_SIZE);
	u32 off = (u32)(bit - c->startbit);
	c->maps[off / EBITMAP_UNIT_SIZE] = 1ULL << (off % EBITMAP_UNIT_SIZE);
	if (!n)
		e->highbit = c->startbit + EBITMAP_SIZE;
	c->next = n;
	if (prev)
		prev->next = c;
	else
		e->node = c;
	return 0;
}

extern "C" void ebitmap_destroy(struct ebitmap *e)
{
	struct ebitmap_node *n = e->node;
	while (n) {
		struct ebitmap_node *next = n->next;
		kmem_cache_free(ebitmap_node_cachep, n);
		n = next;
	}
	e->node = nullptr;
	e->highbit = 0;
}

extern "C" u32 ebitmap_next_set(const struct ebitmap *e, u32 bit)
{
	for (const struct ebitmap_node *n = e->node; n; n = n->next) {
		if (bit >= n->startbit + EBITMAP_SIZE)
			continue;
		u32 off = bit > n->startbit ? bit - n->startbit : 0;
		for (u32 i = off / EBITMAP_UNIT_SIZE; i < EBITMAP_UNIT_NUMS; i++) {
			u64 w = n->maps[i];
			if (i == off / EBITMAP_UNIT_SIZE)
				w &= ~0ULL << (off % EBITMAP_UNIT_SIZE);
			if (w)
				return n->startbit + i * EBITMAP_UNIT_SIZE + (u32)__builtin_ctzll(w);
		}
	}
	return e->highbit;
}

extern "C" u32 ebitmap_last_bit_end(const struct ebitmap *e)
{
	const struct ebitmap_node *last = e->node;
	if (!last)
		return 0;
	while (last->next)
		last = last->next;
	for (int i = EBITMAP_UNIT_NUMS - 1; i >= 0; i--)
		if (last->maps[i])
			return last->startbit + (u32)i * EBITMAP_UNIT_SIZE + 64 - (u32)__builtin_clzll(last->maps[i]);
	return 0;
}

extern "C" int ebitmap_read(struct ebitmap *e, struct policy_file *fp)
{
	u32 hdr[3];
	ebitmap_init(e);
	int rc = read_u32s(fp, hdr, 3);
	if (rc)
		return rc;
	u32 mapunit = hdr[0], count = hdr[2];
	u64 high = hdr[1];
	if (mapunit != EBITMAP_UNIT_SIZE) {
		pr_err("SEOmbri: ebitmap: map size %u does not match my size %zd (high bit was %d)\n", mapunit,
		       (ssize_t)EBITMAP_UNIT_SIZE, (int)hdr[1]);
		return -EINVAL;
	}
	high = (high + EBITMAP_SIZE - 1) / EBITMAP_SIZE * EBITMAP_SIZE;
	if (high > 0xffffffffULL)
		high = 0xffffffffULL / EBITMAP_SIZE * EBITMAP_SIZE;
	if (!high)
		return 0;
	if (!count) {
		rc = -EINVAL;
		goto bad;
	}
	{
		struct ebitmap_node *cur = nullptr;
		for (u32 i = 0; i < count; i++) {
			u8 raw[12];
			if (next_entry(raw, fp, 12)) {
				pr_err("SEOmbri: ebitmap: truncated map\n");
				rc = -EINVAL;
				goto bad;
			}
			u32 start = le32_at(raw);
			u64 map = (u64)le32_at(raw + 4) | (u64)le32_at(raw + 8) << 32;
			if (start % EBITMAP_UNIT_SIZE) {
				pr_err("SEOmbri: ebitmap start bit (%d) is not a multiple of the map unit size (%u)\n", (int)start,
				       (unsigned)EBITMAP_UNIT_SIZE);
				rc = -EINVAL;
				goto bad;
			}
			if (start > high - EBITMAP_UNIT_SIZE) {
				pr_err("SEOmbri: ebitmap start bit (%d) is beyond the end of the bitmap (%u)\n", (int)start,
				       (unsigned)(high - EBITMAP_UNIT_SIZE));
				rc = -EINVAL;
				goto bad;
			}
			if (!cur || start >= cur->startbit + EBITMAP_SIZE) {
				struct ebitmap_node *n = node_alloc();
				if (!n) {
					pr_err("SEOmbri: ebitmap: out of memory\n");
					rc = -ENOMEM;
					goto bad;
				}
				n->startbit = start - start % EBITMAP_SIZE;
				if (cur)
					cur->next = n;
				else
					e->node = n;
				cur = n;
			} else if (start <= cur->startbit) {
				pr_err("SEOmbri: ebitmap: start bit %d comes after start bit %d\n", (int)start, (int)cur->startbit);
				rc = -EINVAL;
				goto bad;
			}
			cur->maps[(start - cur->startbit) / EBITMAP_UNIT_SIZE] = map;
		}
		// A node whose words the image left zero holds nothing: drop it so that every node
		// keeps at least one bit, as the bit operations expect.
		struct ebitmap_node **pp = &e->node, *last = nullptr;
		while (*pp) {
			if (node_empty(*pp)) {
				struct ebitmap_node *dead = *pp;
				*pp = dead->next;
				kmem_cache_free(ebitmap_node_cachep, dead);
			} else {
				last = *pp;
				pp = &(*pp)->next;
			}
		}
		e->highbit = last ? last->startbit + EBITMAP_SIZE : 0;
	}
	return 0;
bad:
	ebitmap_destroy(e);
	return rc;
}

extern "C" int ebitmap_write(const struct ebitmap *e, struct policy_file *fp)
{
	u32 end = ebitmap_last_bit_end(e);
	u32 high = (u32)(((u64)end + 63) / 64 * 64);
	u32 count = 0;
	for (const struct ebitmap_node *n = e->node; n; n = n->next)
		for (u64 w : n->maps)
			count += w != 0;
	int rc = put_u32(EBITMAP_UNIT_SIZE, fp) ?: put_u32(high, fp) ?: put_u32(count, fp);
	if (rc)
		return rc;
	for (const struct ebitmap_node *n = e->node; n; n = n->next)
		for (u32 i = 0; i < EBITMAP_UNIT_NUMS; i++) {
			if (!n->maps[i])
				continue;
			rc = put_u32(n->startbit + i * EBITMAP_UNIT_SIZE, fp) ?: put_u64(n->maps[i], fp);
			if (rc)
				return rc;
		}
	return 0;
}
