// PLACEHOLDER for the decompression pipeline of EROFS (the per-volume cluster records, the
// managed cache of compressed blocks, read-ahead that decompresses each extent once on
// "erofs_unzipd", in-place decompression and the shrinker). Until it lands, compressed
// files are read one page at a time: each page maps the extents it holds from its end
// back, reads each extent's compressed block through the block device's page cache and
// decodes the extent from its start up to the page's end into a buffer of its own. That
// is correct but decodes an extent again for every page it covers. No cluster record is
// ever made, so the shrinker has nothing to count and the per-volume tree stays empty. The
// work that builds the pipeline deletes this file.
#include "erofs_trace.h"
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/hexdump.h>
#include <ombri/kernel.h>
#include <ombri/lz4.h>
#include <ombri/printk.h>
#include <ombri/shrinker.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>

namespace {

// The most one 4096-byte LZ4 block can decode to.
constexpr u64 kMaxExtentOutput = (u64)EROFS_BLKSIZ * 255 + EROFS_BLKSIZ;

// Decodes outputsize bytes of the extent whose compressed block is `in` into `out`.
int z_erofs_lz4_decompress(struct super_block *sb, const u8 *in, unsigned int inputsize, u8 *out,
			   unsigned int outputsize)
{
	if (inputsize > EROFS_BLKSIZ)
		return -EOPNOTSUPP;
	unsigned int inputmargin = 0;
	// With zero padding the compressed data ends at the block's end, after zero bytes.
	if (EROFS_SB(sb)->feature_incompat & EROFS_FEATURE_INCOMPAT_LZ4_0PADDING) {
		while (inputmargin < inputsize && !in[inputmargin])
			++inputmargin;
		if (inputmargin == inputsize)
			return -EIO;
	}
	int ret = LZ4_decompress_safe_partial((const char *)in + inputmargin, (char *)out, (int)(inputsize - inputmargin),
					      (int)outputsize, (int)outputsize);
	if (ret < 0) {
		erofs_report_error(sb, "z_erofs_lz4_decompress", "failed to decompress, in[%u, %u] out[%u]\n", inputsize,
				   inputmargin, outputsize);
		WARN_ON(1);
		print_hex_dump(KERN_DEBUG, "[ in]: ", DUMP_PREFIX_OFFSET, 16, 1, in + inputmargin, inputsize - inputmargin,
			       true);
		print_hex_dump(KERN_DEBUG, "[out]: ", DUMP_PREFIX_OFFSET, 16, 1, out, outputsize, true);
		return -EIO;
	}
	return ret;
}

// Fills [from, to) of the file (within one page at `dst`, which starts at file byte
// `pagestart`) from the extent `map` describes.
int fill_from_extent(struct inode *inode, const struct erofs_map_blocks *map, u64 pagestart, u64 from, u64 to, u8 *dst)
{
	struct super_block *sb = inode->i_sb;
	if (erofs_blkoff(map->m_pa))
		return -EINVAL;
	const u64 need = to - map->m_la; // the extent's output from its start up to `to`
	if (need > kMaxExtentOutput)
		return -EIO;
	struct page *cpage = erofs_read_meta_block(sb, erofs_blknr(map->m_pa));
	if (IS_ERR(cpage))
		return (int)PTR_ERR(cpage);
	const u8 *in = (const u8 *)page_address(cpage);
	int err = 0;
	if (!(map->m_flags & EROFS_MAP_ZIPPED)) {
		// Stored as it is: the extent's bytes from the block's start, one block at most.
		if (need > EROFS_BLKSIZ)
			err = -EIO;
		else
			memcpy(dst + (from - pagestart), in + (from - map->m_la), to - from);
	} else {
		// As the pipeline's output pages, GFP_KERNEL: an extent may decode to a megabyte,
		// which only a virtually contiguous buffer holds for sure.
		u8 *out = (u8 *)kvmalloc(need, GFP_KERNEL);
		if (!out) {
			err = -ENOMEM;
		} else {
			int ret = z_erofs_lz4_decompress(sb, in, EROFS_BLKSIZ, out, (unsigned int)need);
			if (ret >= 0 && (u64)ret < need)
				ret = -EIO; // the block ends before the bytes the index promises
			if (ret < 0)
				err = ret;
			else
				memcpy(dst + (from - pagestart), out + (from - map->m_la), to - from);
			kvfree(out);
		}
	}
	unlock_page(cpage);
	put_page(cpage);
	return err;
}

int z_erofs_vle_normalaccess_readpage(struct file *file, struct page *page)
{
	(void)file;
	trace_erofs_readpage(page, false);
	struct inode *const inode = page->mapping->host;
	u8 *dst = (u8 *)page_address(page);
	const u64 start = (u64)page->index << PAGE_SHIFT;
	u64 cur = start + PAGE_SIZE;
	struct erofs_map_blocks map = {};
	int err = 0;

	// From the page's end backwards, one extent at a time.
	while (cur > start) {
		map.m_la = cur - 1;
		err = z_erofs_map_blocks_iter(inode, &map, 0);
		if (err)
			break;
		// An index whose extent starts after the byte asked for is damaged (a full-index
		// offset past its cluster): nothing of it can fill this page.
		if (map.m_la > cur - 1) {
			err = -EFSCORRUPTED;
			break;
		}
		u64 from = max_t(u64, map.m_la, start);
		if (!(map.m_flags & EROFS_MAP_MAPPED))
			memset(dst + (from - start), 0, cur - from);
		else if ((err = fill_from_extent(inode, &map, start, from, cur, dst)))
			break;
		cur = from;
	}
	if (map.mpage)
		put_page(map.mpage);
	if (err) {
		erofs_report_error(inode->i_sb, "z_erofs_vle_normalaccess_readpage", "failed to read, err [%d]\n", err);
		SetPageError(page);
	} else {
		SetPageUptodate(page);
	}
	unlock_page(page);
	return err;
}

unsigned long erofs_shrink_count(struct shrinker *, struct shrink_control *) { return 0; }
unsigned long erofs_shrink_scan(struct shrinker *, struct shrink_control *) { return 0; }

DEFINE_SPINLOCK(erofs_sb_list_lock);
LIST_HEAD(erofs_sb_list);

} // namespace

extern "C" {

int z_erofs_init_zip_subsystem(void) { return 0; }
void z_erofs_exit_zip_subsystem(void) {}

void erofs_register_super(struct super_block *sb)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	spin_lock(&erofs_sb_list_lock);
	list_add(&mi->list, &erofs_sb_list);
	spin_unlock(&erofs_sb_list_lock);
}

void erofs_unregister_super(struct super_block *sb)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	mutex_lock(&mi->umount_mutex);
	spin_lock(&erofs_sb_list_lock);
	list_del_init(&mi->list);
	spin_unlock(&erofs_sb_list_lock);
	mutex_unlock(&mi->umount_mutex);
}

const struct address_space_operations z_erofs_vle_normalaccess_aops = {
	.readpage = z_erofs_vle_normalaccess_readpage,
};

const struct address_space_operations managed_cache_aops = {};

struct shrinker erofs_shrinker_info = {
	.count_objects = erofs_shrink_count,
	.scan_objects = erofs_shrink_scan,
	.seeks = DEFAULT_SEEKS,
};

} // extern "C"
