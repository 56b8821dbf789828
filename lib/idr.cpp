// Identifier allocators. The IDR keeps tag 0 on free indices of its radix tree, so the
// lowest free identifier is a marked-slot search; an identifier allocated with a NULL
// pointer holds the zero entry, which reads as NULL yet is not free. The IDA packs
// identifiers as bits: a chunk of 1024 is a value entry while only its first 63 are in use.
#include <ombri/idr.h>
#include <ombri/slab.h>

namespace {

inline unsigned long idr_index(const struct idr *idr, unsigned long id)
{
	// Identifiers below the base wrap to huge indices, which hold nothing.
	return id - idr->idr_base;
}

inline bool chunk_bit(const unsigned long *map, unsigned int bit)
{
	return (map[bit / (8 * sizeof(long))] >> (bit % (8 * sizeof(long)))) & 1;
}

inline void chunk_set(unsigned long *map, unsigned int bit)
{
	map[bit / (8 * sizeof(long))] |= 1UL << (bit % (8 * sizeof(long)));
}

inline void chunk_clear(unsigned long *map, unsigned int bit)
{
	map[bit / (8 * sizeof(long))] &= ~(1UL << (bit % (8 * sizeof(long))));
}

// The first clear bit at or after bit among the first nbits, or nbits.
unsigned int first_zero(const unsigned long *map, unsigned int nbits, unsigned int bit)
{
	const unsigned int per = 8 * sizeof(long);
	while (bit < nbits) {
		unsigned long word = ~map[bit / per] & (~0UL << (bit % per));
		if (word) {
			unsigned int found = (bit / per) * per + (unsigned int)__builtin_ctzl(word);
			return found < nbits ? found : nbits;
		}
		bit = (bit / per + 1) * per;
	}
	return nbits;
}

bool chunk_full(const unsigned long *map)
{
	for (unsigned int i = 0; i < IDA_BITMAP_LONGS; i++)
		if (~map[i])
			return false;
	return true;
}

bool chunk_empty(const unsigned long *map)
{
	for (unsigned int i = 0; i < IDA_BITMAP_LONGS; i++)
		if (map[i])
			return false;
	return true;
}

} // namespace

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int base = idr->idr_base;
	unsigned int id = *nextid;

	if (WARN_ON_ONCE(radix_tree_is_internal_node(ptr)))
		return -EINVAL;
	if (WARN_ON_ONCE(!(idr->idr_rt.xa_flags & ROOT_IS_IDR)))
		idr->idr_rt.xa_flags |= IDR_RT_MARKER;
	if (max < base)
		return -ENOSPC;

	id = (id < base) ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return (int)PTR_ERR(slot);

	*nextid = (u32)(iter.index + base);
	radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
	return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = (u32)start;
	int ret;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? (unsigned long)(end - 1) : INT_MAX, gfp);
	if (ret)
		return ret;
	return (int)id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->idr_next;
	unsigned long max = end > 0 ? (unsigned long)(end - 1) : INT_MAX;
	int err;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	if ((int)id < start)
		id = (u32)start;
	err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if (err == -ENOSPC && id > (u32)start) {
		id = (u32)start;
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;
	idr->idr_next = id + 1;
	return (int)id;
}

void *idr_remove(struct idr *idr, unsigned long id)
{
	return radix_tree_delete_item(&idr->idr_rt, idr_index(idr, id), NULL);
}

void *idr_find(const struct idr *idr, unsigned long id)
{
	return radix_tree_lookup(&idr->idr_rt, idr_index(idr, id));
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
	void **slot;
	void *entry;

	if (WARN_ON_ONCE(radix_tree_is_internal_node(ptr)))
		return ERR_PTR(-EINVAL);
	slot = radix_tree_lookup_slot(&idr->idr_rt, idr_index(idr, id));
	// No slot, or a free one: the identifier is not allocated.
	if (!slot)
		return ERR_PTR(-ENOENT);
	entry = *slot;
	radix_tree_replace_slot(&idr->idr_rt, slot, ptr);
	return xa_is_zero(entry) ? NULL : entry;
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	struct radix_tree_iter iter;
	void **slot;
	const unsigned int base = idr->idr_base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
		unsigned long id = iter.index + base;
		if (WARN_ON_ONCE(id > INT_MAX))
			break;
		int ret = fn((int)id, *slot, data);
		if (ret)
			return ret;
	}
	return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
	struct radix_tree_iter iter;
	void **slot;
	void *entry = NULL;
	unsigned long base = idr->idr_base;
	unsigned long id = *nextid;

	id = (id < base) ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
		entry = rcu_dereference_raw(*slot);
		if (!entry)
			continue;
		if (xa_is_retry(entry)) {
			slot = radix_tree_iter_resume(slot, &iter);
			entry = NULL;
			continue;
		}
		break;
	}
	if (!slot)
		return NULL;
	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
	unsigned long id = (unsigned long)(unsigned int)*nextid;
	void *entry = idr_get_next_ul(idr, &id);

	if (WARN_ON_ONCE(entry && id > INT_MAX))
		return NULL;
	if (entry)
		*nextid = (int)id;
	return entry;
}

void idr_destroy(struct idr *idr)
{
	// Frees the nodes, not what they point to; the root is free everywhere again.
	xa_destroy(&idr->idr_rt);
}

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
	unsigned int bit = min % IDA_BITMAP_BITS;
	unsigned long flags;
	struct ida_bitmap *bitmap, *alloc = NULL;
	void *entry;

	if ((int)min < 0)
		return -ENOSPC;
	if ((int)max < 0)
		max = INT_MAX;

retry:
	spin_lock_irqsave(&ida->xa.xa_lock, flags);
next:
	entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
	if (xas.xa_node == XAS_RESTART)
		goto nospc;
	if (xas.xa_index > min / IDA_BITMAP_BITS)
		bit = 0;
	if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	if (xa_is_value(entry)) {
		unsigned long tmp = xa_to_value(entry);

		if (bit < BITS_PER_XA_VALUE) {
			bit = first_zero(&tmp, BITS_PER_XA_VALUE, bit);
			if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < BITS_PER_XA_VALUE) {
				tmp |= 1UL << bit;
				xas_store(&xas, xa_mk_value(tmp));
				goto out;
			}
		}
		// The value entry cannot hold this bit: the chunk becomes a bitmap.
		bitmap = alloc;
		if (!bitmap)
			bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
		if (!bitmap)
			goto alloc;
		bitmap->bitmap[0] = tmp;
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			bitmap->bitmap[0] = 0;
			goto out;
		}
		entry = bitmap;
	}

	if (entry) {
		bitmap = (struct ida_bitmap *)entry;
		bit = first_zero(bitmap->bitmap, IDA_BITMAP_BITS, bit);
		if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		if (bit == IDA_BITMAP_BITS)
			goto next;
		chunk_set(bitmap->bitmap, bit);
		if (chunk_full(bitmap->bitmap))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} else {
		if (bit < BITS_PER_XA_VALUE) {
			bitmap = (struct ida_bitmap *)xa_mk_value(1UL << bit);
		} else {
			bitmap = alloc;
			if (!bitmap)
				bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
			if (!bitmap)
				goto alloc;
			chunk_set(bitmap->bitmap, bit);
		}
		xas_store(&xas, bitmap);
	}
out:
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
	if (xas_nomem(&xas, gfp)) {
		xas_set(&xas, min / IDA_BITMAP_BITS);
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	if (bitmap != alloc)
		kfree(alloc);
	if (xas_error(&xas))
		return xas_error(&xas);
	return (int)(xas.xa_index * IDA_BITMAP_BITS + bit);
alloc:
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
	alloc = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), gfp);
	if (!alloc)
		return -ENOMEM;
	xas_set(&xas, min / IDA_BITMAP_BITS);
	bit = min % IDA_BITMAP_BITS;
	goto retry;
nospc:
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
	xas_destroy(&xas);
	kfree(alloc);
	return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	unsigned long flags;
	void *entry;

	if ((int)id < 0)
		return;

	spin_lock_irqsave(&ida->xa.xa_lock, flags);
	entry = xas_load(&xas);
	if (xa_is_value(entry)) {
		unsigned long v = xa_to_value(entry);
		if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit)))
			goto err;
		v &= ~(1UL << bit);
		if (v)
			xas_store(&xas, xa_mk_value(v));
		else
			xas_store(&xas, NULL);
	} else {
		struct ida_bitmap *bitmap = (struct ida_bitmap *)entry;
		if (!bitmap || !chunk_bit(bitmap->bitmap, bit))
			goto err;
		chunk_clear(bitmap->bitmap, bit);
		xas_set_mark(&xas, XA_FREE_MARK);
		if (chunk_empty(bitmap->bitmap)) {
			kfree(bitmap);
			xas_store(&xas, NULL);
		}
	}
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
	return;
err:
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
	WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
	XA_STATE(xas, &ida->xa, 0);
	unsigned long flags, index = 0;
	void *entry;

	spin_lock_irqsave(&ida->xa.xa_lock, flags);
	for (;;) {
		// A fresh walk each time: erasing may free the node the cursor stood in.
		xas_set(&xas, index);
		entry = xas_find(&xas, ULONG_MAX);
		if (!entry)
			break;
		index = xas.xa_index;
		if (!xa_is_value(entry))
			kfree(entry);
		xas_store(&xas, NULL);
	}
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
}
