// Decoding one extent into its output pages: LZ4 blocks through the library's partial
// decoder (straight into a lone output page, through the per-CPU buffer for small
// outputs, or into a contiguous mapping of all output pages), and blocks stored plain
// moved into place.
#include "zdata.h"

#include <asm/pgtable-prot.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/hexdump.h>
#include <ombri/kernel.h>
#include <ombri/lz4.h>
#include <ombri/mm.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

namespace {

// One page per CPU, used with preemption off: small outputs are decoded here and copied
// out, and compressed data an in-place decoding would overwrite is copied here first.
struct page *pcpubuf_pages[NR_CPUS];

void *erofs_get_pcpubuf(void)
{
	preempt_disable();
	return page_address(pcpubuf_pages[smp_processor_id()]);
}
void erofs_put_pcpubuf(void) { preempt_enable(); }

// In-place decoding is safe only with this much room after the output's end in the page
// that holds the input: the decoder's writes then never reach input it has still to read.
unsigned int lz4_inplace_margin(unsigned int srcsize) { return (srcsize >> 8) + 32; }

int z_erofs_lz4_decompress(struct z_erofs_decompress_req *rq, u8 *out)
{
	if (rq->inputsize > PAGE_SIZE)
		return -EOPNOTSUPP;
	const u8 *src = (const u8 *)page_address(*rq->in);
	unsigned int inputmargin = 0;
	bool support_0padding = false;
	// With zero padding the compressed data ends at the block's end, after zero bytes; it
	// is also what makes decoding over the input safe.
	if (EROFS_SB(rq->sb)->feature_incompat & EROFS_FEATURE_INCOMPAT_LZ4_0PADDING) {
		support_0padding = true;
		while (inputmargin < rq->inputsize && !src[inputmargin])
			++inputmargin;
		if (inputmargin >= rq->inputsize)
			return -EIO;
	}
	const unsigned int inlen = rq->inputsize - inputmargin;
	bool copied = false;
	if (rq->inplace_io) {
		const unsigned int oend = (rq->pageofs_out + rq->outputsize) & (PAGE_SIZE - 1);
		const unsigned int nr = (unsigned int)(PAGE_ALIGN(rq->pageofs_out + rq->outputsize) >> PAGE_SHIFT);
		if (rq->partial_decoding || !support_0padding || rq->out[nr - 1] != rq->in[0] ||
		    rq->inputsize - oend < lz4_inplace_margin(inlen)) {
			u8 *tmp = (u8 *)erofs_get_pcpubuf();
			memcpy(tmp, src + inputmargin, inlen);
			src = tmp;
			inputmargin = 0;
			copied = true;
		}
	}
	int ret = LZ4_decompress_safe_partial((const char *)src + inputmargin, (char *)out, (int)inlen,
					      (int)rq->outputsize, (int)rq->outputsize);
	if (ret < 0) {
		erofs_report_error(rq->sb, "z_erofs_lz4_decompress", "failed to decompress, in[%u, %u] out[%u]\n", inlen,
				   inputmargin, rq->outputsize);
		WARN_ON(1);
		print_hex_dump(KERN_DEBUG, "[ in]: ", DUMP_PREFIX_OFFSET, 16, 1, src + inputmargin, inlen, true);
		print_hex_dump(KERN_DEBUG, "[out]: ", DUMP_PREFIX_OFFSET, 16, 1, out, rq->outputsize, true);
		ret = -EIO;
	} else if ((unsigned int)ret < rq->outputsize) {
		// The block ends before the bytes asked for. A partial decoding asks up to the end
		// of the index's cluster, past the file's last byte: the rest reads as zeroes,
		// never as what the pages held before. An extent of known length that decodes
		// short is damaged.
		if (rq->partial_decoding)
			memset(out + ret, 0, rq->outputsize - (unsigned int)ret);
		else
			ret = -EIO;
	}
	if (copied)
		erofs_put_pcpubuf();
	return ret;
}

// Every missing output slot gets a scratch page. Returns 1 when the output is one page
// that can be decoded into directly, 0 when the pages need a contiguous mapping.
int z_erofs_lz4_prepare_destpages(struct z_erofs_decompress_req *rq, struct list_head *pagepool)
{
	const unsigned int nr = (unsigned int)(PAGE_ALIGN(rq->pageofs_out + rq->outputsize) >> PAGE_SHIFT);
	for (unsigned int i = 0; i < nr; ++i) {
		if (rq->out[i])
			continue;
		struct page *victim = erofs_allocpage(pagepool, GFP_KERNEL);
		if (!victim)
			return -ENOMEM;
		victim->mapping = Z_EROFS_MAPPING_STAGING;
		rq->out[i] = victim;
	}
	return nr == 1;
}

// The decoded bytes [0, outputsize) belong at [pageofs, pageofs + outputsize) of the
// output pages laid end to end.
void copy_from_pcpubuf(struct page **out, const u8 *dst, unsigned short pageofs, unsigned int outputsize)
{
	const unsigned int end = pageofs + outputsize;
	for (unsigned int i = 0; i * PAGE_SIZE < end; ++i) {
		const unsigned int lo = max_t(unsigned int, pageofs, i * PAGE_SIZE);
		const unsigned int hi = min_t(unsigned int, end, (i + 1) * PAGE_SIZE);
		if (out[i])
			memcpy((u8 *)page_address(out[i]) + (lo - i * PAGE_SIZE), dst + (lo - pageofs), hi - lo);
	}
}

int z_erofs_decompress_generic(struct z_erofs_decompress_req *rq, struct list_head *pagepool)
{
	const unsigned int nrpages_out = (unsigned int)(PAGE_ALIGN(rq->pageofs_out + rq->outputsize) >> PAGE_SHIFT);
	u8 *dst;
	int ret;
	if (nrpages_out == 1 && !rq->inplace_io && *rq->out)
		return z_erofs_lz4_decompress(rq, (u8 *)page_address(*rq->out) + rq->pageofs_out);

	// A small output is cheaper to copy out than the input is to protect.
	if (rq->outputsize <= PAGE_SIZE * 7 / 8) {
		dst = (u8 *)erofs_get_pcpubuf();
		rq->inplace_io = false;
		ret = z_erofs_lz4_decompress(rq, dst);
		if (ret >= 0)
			copy_from_pcpubuf(rq->out, dst, rq->pageofs_out, rq->outputsize);
		erofs_put_pcpubuf();
		return ret;
	}

	ret = z_erofs_lz4_prepare_destpages(rq, pagepool);
	if (ret < 0)
		return ret;
	if (ret)
		return z_erofs_lz4_decompress(rq, (u8 *)page_address(*rq->out) + rq->pageofs_out);

	for (int i = 0;;) {
		dst = (u8 *)vm_map_ram(rq->out, nrpages_out, -1, PAGE_KERNEL);
		// Lazily unmapped areas may be all that stands in the way: two more tries.
		if (dst || ++i >= 3)
			break;
		vm_unmap_aliases();
	}
	if (!dst)
		return -ENOMEM;
	ret = z_erofs_lz4_decompress(rq, dst + rq->pageofs_out);
	vm_unmap_ram(dst, nrpages_out);
	return ret;
}

// A block stored plain: its bytes go to the output from pageofs on, over at most two pages.
int z_erofs_shifted_transform(const struct z_erofs_decompress_req *rq)
{
	const unsigned int nrpages_out = (unsigned int)(PAGE_ALIGN(rq->pageofs_out + rq->outputsize) >> PAGE_SHIFT);
	const unsigned int righthalf = PAGE_SIZE - rq->pageofs_out;
	if (nrpages_out > 2 || rq->outputsize > PAGE_SIZE)
		return -EIO;
	if (rq->out[0] == *rq->in)
		return 0;
	u8 *src = (u8 *)page_address(*rq->in);
	// Only the extent's own bytes: the rest of a shared page belongs to its neighbour,
	// which may have been decoded already.
	const unsigned int first = min_t(unsigned int, righthalf, rq->outputsize);
	if (rq->out[0])
		memcpy((u8 *)page_address(rq->out[0]) + rq->pageofs_out, src, first);
	if (nrpages_out == 2) {
		const unsigned int rest = rq->outputsize - first;
		if (!rq->out[1])
			return -EIO;
		if (rq->out[1] == *rq->in)
			memmove(src, src + righthalf, rest);
		else
			memcpy(page_address(rq->out[1]), src + righthalf, rest);
	}
	return 0;
}

} // namespace

extern "C" {

int z_erofs_decompress(struct z_erofs_decompress_req *rq, struct list_head *pagepool)
{
	if (rq->alg == Z_EROFS_COMPRESSION_SHIFTED)
		return z_erofs_shifted_transform(rq);
	return z_erofs_decompress_generic(rq, pagepool);
}

int z_erofs_pcpubuf_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (pcpubuf_pages[cpu])
			continue;
		pcpubuf_pages[cpu] = alloc_page(GFP_KERNEL);
		if (!pcpubuf_pages[cpu]) {
			z_erofs_pcpubuf_exit();
			return -ENOMEM;
		}
	}
	return 0;
}

void z_erofs_pcpubuf_exit(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (pcpubuf_pages[cpu])
			__free_page(pcpubuf_pages[cpu]);
		pcpubuf_pages[cpu] = nullptr;
	}
}

void *z_erofs_pcpubuf_of(unsigned int cpu) { return pcpubuf_pages[cpu] ? page_address(pcpubuf_pages[cpu]) : nullptr; }

} // extern "C"
