/* Packet extensions: state that only some packets need (the security path), kept in one
 * reference-counted area shared between clones and copied on the first write. */
#include "skbuff_internal.h"

#include <ombri/slab.h>
#include <ombri/export.h>

// Keeps optional per-packet state in one slab area, whose offset table gives each extension's
// start in 8-byte chunks. skb_ext_add obtains an area private to the packet, fresh or copied on
// write, and records the extension in the active_extensions mask. Clones share the area by
// reference count. The extensions pointer counts only while the mask is nonzero, since
// skb_ext_reset clears just the mask.
static const u8 skb_ext_type_len[SKB_EXT_NUM] = {
	/* SKB_EXT_SEC_PATH */ (u8)((sizeof(struct sec_path) + 7) / 8),
};

unsigned int skb_ext_total_length(void)
{
	// The header takes one chunk and sizes round up: a 20-byte structure would need (20 + 7) / 8 =
	// 3 chunks, 32 bytes in total.
	unsigned int chunks = 1;
	for (int i = 0; i < SKB_EXT_NUM; i++)
		chunks += skb_ext_type_len[i];
	return chunks * 8;
}

static struct skb_ext *skb_ext_alloc(void)
{
	struct skb_ext *ext = (struct skb_ext *)kmem_cache_alloc(skbuff_ext_cache, GFP_ATOMIC);
	if (ext) {
		// Offset 0 means absent, which skb_ext_free relies on; the payload itself is not cleared.
		memset(ext->offset, 0, sizeof(ext->offset));
		ext->chunks = 0;
		refcount_set(&ext->refcnt, 1);
	}
	return ext;
}

static void skb_ext_put_sp(struct sec_path *sp)
{
	for (int i = 0; i < sp->len; i++)
		xfrm_state_put(sp->xvec[i]);
}

static struct skb_ext *skb_ext_maybe_cow(struct skb_ext *old, unsigned int old_active)
{
	if (refcount_read(&old->refcnt) == 1)
		return old;
	struct skb_ext *n = (struct skb_ext *)kmem_cache_alloc(skbuff_ext_cache, GFP_ATOMIC);
	if (!n)
		return nullptr;
	memcpy(n, old, (size_t)old->chunks * 8);
	refcount_set(&n->refcnt, 1);
	// The copied pointers make the new area another holder of each state, so references are taken
	// before the old area is put.
	if (old_active & (1 << SKB_EXT_SEC_PATH)) {
		struct sec_path *sp = (struct sec_path *)((char *)old + ((unsigned int)old->offset[SKB_EXT_SEC_PATH] << 3));
		for (int i = 0; i < sp->len; i++)
			xfrm_state_hold(sp->xvec[i]);
	}
	__skb_ext_put(old);
	return n;
}

void *skb_ext_add(struct sk_buff *skb, enum skb_ext_id id)
{
	struct skb_ext *n;
	unsigned int newoff;
	if (skb->active_extensions) {
		struct skb_ext *old = skb->extensions;
		n = skb_ext_maybe_cow(old, skb->active_extensions);
		if (!n)
			return nullptr;
		if (skb->active_extensions & (1 << id))
			goto set_active;
		newoff = n->chunks;
	} else {
		n = skb_ext_alloc();
		if (!n)
			return nullptr;
		newoff = 1; // chunk 0 is the area's own header
	}
	n->chunks = (u8)(newoff + skb_ext_type_len[id]);
	n->offset[id] = (u8)newoff;
set_active:
	skb->extensions = n;
	skb->active_extensions |= (u8)(1 << id);
	// The caller must fill in a new security path's len, because skb_ext_free walks that many
	// entries.
	return (char *)n + ((unsigned int)n->offset[id] << 3);
}
EXPORT_SYMBOL(skb_ext_add);

static void skb_ext_free(struct skb_ext *ext)
{
	if (ext->offset[SKB_EXT_SEC_PATH])
		skb_ext_put_sp((struct sec_path *)((char *)ext + ((unsigned int)ext->offset[SKB_EXT_SEC_PATH] << 3)));
	kmem_cache_free(skbuff_ext_cache, ext);
}

void __skb_ext_put(struct skb_ext *ext)
{
	// The sole owner frees without an atomic operation.
	if (refcount_read(&ext->refcnt) == 1 || refcount_dec_and_test(&ext->refcnt))
		skb_ext_free(ext);
}
EXPORT_SYMBOL(__skb_ext_put);

void __skb_ext_del(struct sk_buff *skb, enum skb_ext_id id)
{
	struct skb_ext *ext = skb->extensions;
	skb->active_extensions &= (u8) ~(1 << id);
	if (skb->active_extensions == 0) {
		skb->extensions = nullptr;
		__skb_ext_put(ext);
	} else if (id == SKB_EXT_SEC_PATH && refcount_read(&ext->refcnt) == 1) {
		struct sec_path *sp = (struct sec_path *)((char *)ext + ((unsigned int)ext->offset[id] << 3));
		skb_ext_put_sp(sp);
		// Keeps skb_ext_free from putting the same states again.
		sp->len = 0;
	}
}
EXPORT_SYMBOL(__skb_ext_del);

void skb_ext_reset(struct sk_buff *skb)
{
	if (skb->active_extensions) {
		__skb_ext_put(skb->extensions);
		skb->active_extensions = 0;
	}
}

void skb_ext_copy_ref(struct sk_buff *dst, const struct sk_buff *src)
{
	// Any area dst already held is not put here.
	dst->active_extensions = src->active_extensions;
	if (src->active_extensions) {
		refcount_inc(&src->extensions->refcnt);
		dst->extensions = src->extensions;
	}
}
