// The scatterlist cursor's exported steps: copying between a buffer and any byte range of
// a list, and fast-forwarding a list without copying.
#include <ombri/crypto/algapi.h>

#include <asm/cacheflush.h>
#include <ombri/export.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/string.h>

void scatterwalk_pagedone(struct scatter_walk *walk, int out, unsigned int more)
{
	if (out) {
		struct page *page = sg_page(walk->sg) + ((walk->offset - 1) >> PAGE_SHIFT);
		// Slab pages are the kernel's own: no other mapping can see stale lines of them.
		if (!PageSlab(page))
			flush_dcache_page(page);
	}
	if (more && walk->offset >= walk->sg->offset + walk->sg->length)
		scatterwalk_start(walk, sg_next(walk->sg));
}
EXPORT_SYMBOL_GPL(scatterwalk_pagedone);

void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(walk);
		if (len_this_page > nbytes)
			len_this_page = (unsigned int)nbytes;
		if (out != 2) {
			u8 *vaddr = (u8 *)scatterwalk_map(walk);
			if (out)
				memcpy(vaddr, buf, len_this_page);
			else
				memcpy(buf, vaddr, len_this_page);
			scatterwalk_unmap(vaddr);
		}
		scatterwalk_advance(walk, len_this_page);
		if (nbytes == len_this_page)
			break;
		// Only moving the cursor (out 2) needs no buffer.
		if (out != 2)
			buf = (u8 *)buf + len_this_page;
		nbytes -= len_this_page;
		scatterwalk_pagedone(walk, out & 1, 1);
	}
}
EXPORT_SYMBOL_GPL(scatterwalk_copychunks);

void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out)
{
	struct scatter_walk walk;
	struct scatterlist tmp[2];
	if (!nbytes)
		return;
	sg = scatterwalk_ffwd(tmp, sg, start);
	scatterwalk_start(&walk, sg);
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	scatterwalk_done(&walk, out, 0);
}
EXPORT_SYMBOL_GPL(scatterwalk_map_and_copy);

struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len)
{
	for (;;) {
		if (!len)
			return src;
		if (src->length > len)
			break;
		len -= src->length;
		src = sg_next(src);
	}
	sg_init_table(dst, 2);
	sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
	scatterwalk_crypto_chain(dst, sg_next(src), 2);
	return dst;
}
EXPORT_SYMBOL_GPL(scatterwalk_ffwd);
