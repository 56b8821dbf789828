// Reading EROFS directories: each block holds a table of 12-byte entries and then the
// names, and readdir walks the blocks in order. Before any name of a block is touched the
// whole table is checked, so that a damaged block cannot send a name past the block or
// give one a negative length.
#include "internal.h"

#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/string.h>

namespace {

int erofs_fill_dentries(struct inode *dir, struct dir_context *ctx, const u8 *dentry_blk, unsigned int *ofs,
			unsigned int nameoff, unsigned int maxsize)
{
	const struct erofs_dirent *de = (const struct erofs_dirent *)(dentry_blk + *ofs);
	const struct erofs_dirent *end = (const struct erofs_dirent *)(dentry_blk + nameoff);

	if (!erofs_dirblock_valid(dentry_blk, maxsize)) {
		erofs_report_error(dir->i_sb, "erofs_fill_dentries", "bogus dirent @ nid %llu\n",
				   (unsigned long long)EROFS_I(dir)->nid);
		return -EFSCORRUPTED;
	}
	while (de < end) {
		unsigned char d_type = erofs_ftype_to_dtype(de->file_type);
		unsigned int de_nameoff = le16_to_cpu(de->nameoff);
		const char *de_name = (const char *)dentry_blk + de_nameoff;
		unsigned int de_namelen;
		if (de + 1 >= end)
			de_namelen = (unsigned int)strnlen(de_name, maxsize - de_nameoff);
		else
			de_namelen = le16_to_cpu(de[1].nameoff) - de_nameoff;
		if (de_namelen > EROFS_NAME_LEN || de_namelen + de_nameoff > maxsize) {
			erofs_report_error(dir->i_sb, "erofs_fill_dentries", "bogus dirent @ nid %llu\n",
					   (unsigned long long)EROFS_I(dir)->nid);
			return -EFSCORRUPTED;
		}
		if (!dir_emit(ctx, de_name, (int)de_namelen, le64_to_cpu(de->nid), d_type))
			return 1; // the consumer is full: resume at this entry
		++de;
		*ofs += sizeof(struct erofs_dirent);
	}
	*ofs = maxsize;
	return 0;
}

int erofs_readdir(struct file *f, struct dir_context *ctx)
{
	struct inode *dir = file_inode(f);
	struct address_space *mapping = dir->i_mapping;
	const loff_t dirsize = i_size_read(dir);
	u64 i = (u64)ctx->pos >> EROFS_BLKSIZ_BITS;
	unsigned int ofs = erofs_blkoff((erofs_off_t)ctx->pos);
	int err = 0;
	bool initial = true;

	while (ctx->pos < dirsize) {
		if (i > ULONG_MAX >> 1)
			return -EFSCORRUPTED;
		struct page *dentry_page = read_mapping_page(mapping, (pgoff_t)i, nullptr);
		if (dentry_page == ERR_PTR(-ENOMEM)) {
			err = -ENOMEM;
			break;
		} else if (IS_ERR(dentry_page)) {
			erofs_report_error(dir->i_sb, "erofs_readdir", "fail to readdir of logical block %u of nid %llu\n",
					   (unsigned int)i, (unsigned long long)EROFS_I(dir)->nid);
			err = -EFSCORRUPTED;
			break;
		}
		const u8 *de = (const u8 *)page_address(dentry_page);
		unsigned int nameoff = le16_to_cpu(((const struct erofs_dirent *)de)->nameoff);
		if (nameoff < sizeof(struct erofs_dirent) || nameoff >= PAGE_SIZE) {
			erofs_report_error(dir->i_sb, "erofs_readdir", "invalid de[0].nameoff %u @ nid %llu\n", nameoff,
					   (unsigned long long)EROFS_I(dir)->nid);
			err = -EFSCORRUPTED;
			put_page(dentry_page);
			break;
		}
		unsigned int maxsize = (unsigned int)min_t(u64, PAGE_SIZE, (u64)dirsize - blknr_to_addr((erofs_blk_t)i));
		// A position inside an entry (not a multiple of its size) goes on at the next one.
		if (initial) {
			initial = false;
			ofs = (ofs + (unsigned int)sizeof(struct erofs_dirent) - 1) / (unsigned int)sizeof(struct erofs_dirent) *
			      (unsigned int)sizeof(struct erofs_dirent);
			// Past the last entry: go on at the next block, not at this one's names.
			if (ofs >= nameoff) {
				ofs = maxsize;
				goto skip_this;
			}
		}
		err = erofs_fill_dentries(dir, ctx, de, &ofs, nameoff, maxsize);
skip_this:
		put_page(dentry_page);
		ctx->pos = (loff_t)(blknr_to_addr((erofs_blk_t)i) + ofs);
		if (err)
			break;
		++i;
		ofs = 0;
	}
	return err < 0 ? err : 0;
}

} // namespace

extern "C" {

bool erofs_dirblock_valid(const u8 *blk, unsigned int usable)
{
	const struct erofs_dirent *de = (const struct erofs_dirent *)blk;
	unsigned int nameoff0 = le16_to_cpu(de[0].nameoff);
	if (nameoff0 < sizeof(struct erofs_dirent) || nameoff0 > usable)
		return false;
	unsigned int count = nameoff0 / (unsigned int)sizeof(struct erofs_dirent);
	unsigned int table_end = count * (unsigned int)sizeof(struct erofs_dirent);
	unsigned int prev = table_end;
	for (unsigned int k = 0; k < count; k++) {
		unsigned int off = le16_to_cpu(de[k].nameoff);
		if (off < prev || off > usable)
			return false;
		prev = off;
	}
	return true;
}

unsigned char erofs_ftype_to_dtype(unsigned int filetype)
{
	static const unsigned char table[] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR, DT_BLK, DT_FIFO, DT_SOCK, DT_LNK};
	return filetype < sizeof(table) ? table[filetype] : DT_UNKNOWN;
}

const struct file_operations erofs_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = erofs_readdir,
};

} // extern "C"
