// FS_IOC_ENABLE_VERITY and FS_IOC_MEASURE_VERITY: the tree built level by level from the
// file's pages with writers denied, the descriptor handed to the file system, and the
// measurement copied out.
#include <ombri/backing-dev.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

#include "fsverity_private.h"

// Turns a regular file into a verity file and reports the measurement of one that already is. The
// enable ioctl validates the user's argument, shuts out writers and calls enable_verity, which
// fills a descriptor, works out the tree's geometry and brackets the build with the file system's
// begin and end callbacks. build_merkle_tree works upward from the data pages, each level reading
// back the blocks written for the one below, until the root hash lands in the descriptor. The
// inode lock covers the begin and end steps but not the long build, so writers must stay denied
// throughout.
static bool any_set(const __u64 *words, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (words[i])
			return true;
	return false;
}

extern "C" {

// A data page of the file, read through the page cache with readahead.
static struct page *read_file_data_page(struct file *filp, pgoff_t index, unsigned long remaining)
{
	struct address_space *mapping = filp->f_mapping;
	struct page *page = find_get_page_flags(mapping, index, FGP_ACCESSED);
	if (!page || !PageUptodate(page)) {
		if (page)
			put_page(page);
		else
			page_cache_sync_readahead(mapping, &filp->f_ra, filp, index, remaining);
		// The reference to a stale page was dropped above; the one returned here belongs to the
		// caller, who must put it.
		page = read_mapping_page(mapping, index, nullptr);
		if (IS_ERR(page))
			return page;
	} else if (PageReadahead(page)) {
		page_cache_async_readahead(mapping, &filp->f_ra, filp, page, index, remaining);
	}
	return page;
}

// Levels are stored top first, so a level ends where the level below it starts, and level 0 ends
// with the tree. With a 3-block tree, level_start[1] = 0 and level_start[0] = 1: level 0 has 3 - 1
// = 2 blocks and level 1 has 1 - 0 = 1.
static u64 level_blocks(const struct fsverity_tree_params *params, unsigned level)
{
	if (level == 0)
		return (params->tree_size >> params->log_blocksize) - params->level_start[0];
	return params->level_start[level - 1] - params->level_start[level];
}

// Fills tree level `level` with the hashes of the level below it (the file's data for level
// 0); the top level's single block gives the root hash.
static int build_tree_level(struct file *filp, unsigned level, const struct fsverity_tree_params *params,
			    struct ahash_request *req, struct page *pending, u8 *root_hash)
{
	struct inode *inode = file_inode(filp);
	const struct fsverity_operations *vops = (const struct fsverity_operations *)inode->i_sb->s_vop;
	// Rounding up counts a partial last page as a whole source block.
	const u64 num_src = level == 0 ? ((u64)i_size_read(inode) + params->block_size - 1) >> params->log_blocksize
				       : level_blocks(params, level - 1);
	const unsigned hsize = params->digest_size;
	u8 *buf = (u8 *)page_address(pending);
	unsigned filled = 0;
	u64 dst = params->level_start[level];
	unsigned long io_pages = inode_to_bdi(inode)->io_pages ? inode_to_bdi(inode)->io_pages : 1;

	for (u64 i = 0; i < num_src; i++) {
		struct page *src;
		if (level == 0) {
			src = read_file_data_page(filp, (pgoff_t)i, (unsigned long)(num_src - i));
			if (IS_ERR(src)) {
				fsverity_err(inode, "Error %d reading data page %llu", (int)PTR_ERR(src), (unsigned long long)i);
				return (int)PTR_ERR(src);
			}
		} else {
			u64 ra = min_t(u64, num_src - i, io_pages);
			// These blocks were written by the previous call for level - 1, so levels must be
			// built in ascending order.
			src = vops->read_merkle_tree_page(inode, (pgoff_t)(params->level_start[level - 1] + i),
							  (unsigned long)ra);
			if (IS_ERR(src)) {
				fsverity_err(inode, "Error %d reading Merkle tree page %llu", (int)PTR_ERR(src),
					     (unsigned long long)(params->level_start[level - 1] + i));
				return (int)PTR_ERR(src);
			}
		}
		int err = fsverity_hash_page(params, inode, req, src, buf + filled);
		put_page(src);
		if (err)
			return err;
		filled += hsize;
		// A block goes out when another hash would not fit or the sources run out. With 4096-byte
		// blocks, sha256 and 245 data pages, the first block is written after i = 127 (128 * 32 =
		// 4096) and the second after i = 244, holding 117 hashes (3744 bytes) and 352 bytes of
		// zeroes.
		if (filled + hsize > params->block_size || i + 1 == num_src) {
			memset(buf + filled, 0, params->block_size - filled);
			err = vops->write_merkle_tree_block(inode, buf, dst, params->log_blocksize);
			if (err) {
				fsverity_err(inode, "Error %d writing Merkle tree block %llu", err, (unsigned long long)dst);
				return err;
			}
			dst++;
			// Only the fill position is reset. The bytes stay in the pending page, which is how
			// the top level's block can still be hashed after the loop.
			filled = 0;
		}
		// A large file takes long to build, so a killed task gives up here and the caller rolls
		// back.
		if (fatal_signal_pending(current))
			return -EINTR;
		cond_resched();
	}
	// The top level is one block: its hash is the root.
	if (level + 1 == params->num_levels)
		return fsverity_hash_page(params, inode, req, pending, root_hash);
	return 0;
}

static int build_merkle_tree(struct file *filp, const struct fsverity_tree_params *params, u8 *root_hash)
{
	struct inode *inode = file_inode(filp);
	// An empty file has no page to hash; its root hash is defined as all zeroes.
	if (i_size_read(inode) == 0) {
		memset(root_hash, 0, params->digest_size);
		return 0;
	}
	struct ahash_request *req = fsverity_alloc_hash_request(params->hash_alg, GFP_KERNEL);
	struct page *pending = alloc_page(GFP_KERNEL);
	int err = -ENOMEM;
	if (pending) {
		if (params->num_levels == 0) {
			// One block: its hash is the root, and there is no tree.
			struct page *data = read_file_data_page(filp, 0, 1);
			err = IS_ERR(data) ? (int)PTR_ERR(data) : 0;
			if (err) {
				fsverity_err(inode, "Error %d reading data page %llu", err, 0ull);
			} else {
				err = fsverity_hash_page(params, inode, req, data, root_hash);
				put_page(data);
			}
		} else {
			err = 0;
			// One request and one pending page serve every level in turn; the first error ends the
			// loop.
			for (unsigned level = 0; level < params->num_levels && !err; level++)
				err = build_tree_level(filp, level, params, req, pending, root_hash);
		}
		__free_page(pending);
	}
	fsverity_free_hash_request(params->hash_alg, req);
	return err;
}

static int enable_verity(struct file *filp, const struct fsverity_enable_arg *arg)
{
	struct inode *inode = file_inode(filp);
	const struct fsverity_operations *vops = (const struct fsverity_operations *)inode->i_sb->s_vop;
	struct fsverity_tree_params params;
	struct fsverity_info *vi;
	// The signature is stored directly after the fixed 256-byte record. The allocation is zeroed
	// because fsverity_create_info rejects nonzero reserved bytes, and because the measurement
	// covers the whole record, including unused salt and root hash bytes.
	size_t desc_size = sizeof(struct fsverity_desc_record) + arg->sig_size;
	struct fsverity_desc_record *desc = (struct fsverity_desc_record *)kzalloc(desc_size, GFP_KERNEL);
	int err;
	if (!desc)
		return -ENOMEM;
	desc->version = 1;
	desc->hash_algorithm = (u8)arg->hash_algorithm;
	desc->log_blocksize = (u8)ilog2(arg->block_size);
	if (arg->salt_size &&
	    copy_from_user(desc->salt, (const void __user *)(uintptr_t)arg->salt_ptr, arg->salt_size)) {
		err = -EFAULT;
		goto out;
	}
	desc->salt_size = (u8)arg->salt_size;
	if (arg->sig_size &&
	    copy_from_user(desc->signature, (const void __user *)(uintptr_t)arg->sig_ptr, arg->sig_size)) {
		err = -EFAULT;
		goto out;
	}
	desc->sig_size = cpu_to_le32(arg->sig_size);
	desc->data_size = cpu_to_le64((u64)i_size_read(inode));

	err = fsverity_init_tree_params(&params, inode, arg->hash_algorithm, desc->log_blocksize, desc->salt,
					desc->salt_size);
	if (err)
		goto out;

	// The check and the begin callback share one lock hold, so the inode cannot become verity
	// between them through another caller of this function.
	inode_lock(inode);
	if (IS_VERITY(inode))
		err = -EEXIST;
	else
		err = vops->begin_enable_verity(filp);
	inode_unlock(inode);
	if (err)
		goto out;

	// Writers are denied: the tree is built without the inode lock.
	err = build_merkle_tree(filp, &params, desc->root_hash);
	if (err) {
		fsverity_err(inode, "Error %d building Merkle tree", err);
		goto rollback;
	}

	// The finished descriptor is checked as if it had been read from disk.
	vi = fsverity_create_info(inode, desc, desc_size);
	if (IS_ERR(vi)) {
		err = (int)PTR_ERR(vi);
		goto rollback;
	}

	inode_lock(inode);
	// A failure here does not go through rollback: the end callback has already been called once
	// for this begin.
	err = vops->end_enable_verity(filp, desc, desc_size, params.tree_size);
	if (err) {
		fsverity_err(inode, "%ps() failed with err %d", (void *)vops->end_enable_verity, err);
		fsverity_free_info(vi);
	} else if (WARN_ON(!IS_VERITY(inode))) {
		// The callback reported success without setting the verity flag, so the info must not be
		// attached to the inode.
		err = -EINVAL;
		fsverity_free_info(vi);
	} else {
		// The inode owns vi from here on.
		fsverity_set_info(inode, vi);
	}
	inode_unlock(inode);
out:
	kfree(params.hashstate);
	kfree(desc);
	return err;

rollback:
	// A null descriptor tells the file system that enabling was abandoned and its partial tree can
	// go. The callback's result is ignored so that the first error is the one returned.
	inode_lock(inode);
	(void)vops->end_enable_verity(filp, nullptr, 0, params.tree_size);
	inode_unlock(inode);
	goto out;
}

int fsverity_ioctl_enable(struct file *filp, const void __user *uarg)
{
	struct inode *inode = file_inode(filp);
	struct fsverity_enable_arg arg;
	if (copy_from_user(&arg, uarg, sizeof(arg)))
		return -EFAULT;
	if (arg.version != 1)
		return -EINVAL;
	if (arg.__reserved1 || any_set(arg.__reserved2, sizeof(arg.__reserved2) / sizeof(arg.__reserved2[0])))
		return -EINVAL;
	// Exact equality also makes ilog2 in enable_verity yield PAGE_SHIFT, the one value
	// fsverity_init_tree_params accepts.
	if (arg.block_size != PAGE_SIZE)
		return -EINVAL;
	// Checked before the size is narrowed to the descriptor's u8 field and used as a copy length.
	if (arg.salt_size > sizeof(((struct fsverity_desc_record *)nullptr)->salt))
		return -EMSGSIZE;
	// Bounds the later allocation, and keeps the sum of record and signature within the descriptor
	// limit that ensure_verity_info enforces at open.
	if (arg.sig_size > FS_VERITY_MAX_DESCRIPTOR_SIZE - sizeof(struct fsverity_desc_record))
		return -EMSGSIZE;

	// The file has to be open read-only for deny_write_access to succeed, so the right to write is
	// checked on the inode instead of the open mode.
	int err = inode_permission(inode, MAY_WRITE);
	if (err)
		return err;
	if (IS_APPEND(inode))
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;

	err = mnt_want_write(filp->f_path.mnt);
	if (err)
		return err;
	// Fails while anyone holds the file open for writing, this descriptor included.
	err = deny_write_access(filp);
	if (err)
		goto out_drop_write;

	err = enable_verity(filp, &arg);
	if (!err) {
		// Pages read while building were never checked: every later read must be.
		filemap_write_and_wait(inode->i_mapping);
		// Dirty pages cannot be dropped, which is why the write-back comes first.
		invalidate_inode_pages2(inode->i_mapping);
	}
	allow_write_access(filp);
out_drop_write:
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

int fsverity_ioctl_measure(struct file *filp, void __user *_uarg)
{
	const struct inode *inode = file_inode(filp);
	struct fsverity_digest __user *uarg = (struct fsverity_digest __user *)_uarg;
	const struct fsverity_info *vi = fsverity_get_info(inode);
	if (!vi)
		return -ENODATA;
	const struct fsverity_hash_desc *alg = vi->tree_params.hash_alg;
	struct fsverity_digest arg;
	if (copy_from_user(&arg, uarg, sizeof(arg)))
		return -EFAULT;
	// On input digest_size is the room in the user's buffer: 32 bytes offered for a sha512 file
	// gives -EOVERFLOW.
	if (arg.digest_size < alg->digest_size)
		return -EOVERFLOW;
	// The algorithm number is the entry's index in the table: 1 for sha256, 2 for sha512.
	arg.digest_algorithm = (u16)(alg - fsverity_hash_algs);
	arg.digest_size = (u16)alg->digest_size;
	if (copy_to_user(uarg, &arg, sizeof(arg)))
		return -EFAULT;
	// The digest follows the header. file_digest is the one region the info cache opens to user
	// copies.
	if (copy_to_user((u8 __user *)uarg + sizeof(arg), vi->file_digest, alg->digest_size))
		return -EFAULT;
	return 0;
}

} // extern "C"
