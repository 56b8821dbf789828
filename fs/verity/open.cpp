// fs-verity's per-inode state: the tree's geometry from the descriptor's parameters, the
// descriptor's checks, the measurement, and the state loaded at open and freed at eviction.
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/log2.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "fsverity_private.h"

extern "C" {

// Builds, publishes and frees the state that lets a verity file's pages be checked. Opening a
// verity file fetches the descriptor from the file system, and fsverity_create_info validates it,
// derives the tree geometry, computes the measurement and checks the signature, in that order,
// since each step uses the one before. The enable ioctl goes through the same function with its
// new descriptor. The result hangs off the inode, is shared by all opens and lives until the inode
// is cleaned up.
static struct kmem_cache *fsverity_info_cachep;

// On success the caller owns params->hashstate and must free it. On failure nothing is left to
// free and params is all zeroes.
int fsverity_init_tree_params(struct fsverity_tree_params *params, const struct inode *inode,
			      unsigned hash_algorithm, unsigned log_blocksize, const u8 *salt, size_t salt_size)
{
	memset(params, 0, sizeof(*params));
	struct fsverity_hash_desc *alg = fsverity_get_hash_alg(inode, hash_algorithm);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);
	params->hash_alg = alg;
	params->digest_size = alg->digest_size;
	u8 *state = fsverity_prepare_hash_state(alg, salt, salt_size);
	int err;
	if (IS_ERR(state)) {
		err = (int)PTR_ERR(state);
		fsverity_err(inode, "Error %d preparing hash state", err);
		goto out_err;
	}
	params->hashstate = state;
	// Tree blocks are pages.
	if (log_blocksize != PAGE_SHIFT) {
		fsverity_warn(inode, "Unsupported log_blocksize: %u", log_blocksize);
		err = -EINVAL;
		goto out_err;
	}
	params->log_blocksize = (u8)log_blocksize;
	params->block_size = 1u << log_blocksize;
	// At least two hashes must fit in a block, or a level would be no smaller than the one below
	// and the loop over levels would not end at one block.
	if (params->block_size < 2 * params->digest_size) {
		fsverity_warn(inode, "Merkle tree block size (%u) too small for hash algorithm \"%s\"",
			      params->block_size, alg->name);
		err = -EINVAL;
		goto out_err;
	}
	// For 4096-byte blocks, sha256 gives 12 - 5 = 7, or 128 hashes per block, and sha512 gives 12
	// - 6 = 6, or 64.
	params->log_arity = (u8)(params->log_blocksize - ilog2(params->digest_size));
	params->hashes_per_block = params->block_size / params->digest_size;
	{
		// Level sizes from the bottom up, then their starts from the top down.
		u64 blocks = ((u64)i_size_read(inode) + params->block_size - 1) >> log_blocksize;
		u64 level_blocks[FS_VERITY_MAX_LEVELS];
		// A 1,000,000-byte file with 4096-byte blocks and sha256 has 245 data blocks: level 0
		// takes (245 + 127) >> 7 = 2 blocks and level 1 takes (2 + 127) >> 7 = 1. An empty or
		// one-block file skips the loop and has no tree.
		while (blocks > 1) {
			// Tested before the store below, so level_blocks and level_start are not overrun.
			if (params->num_levels >= FS_VERITY_MAX_LEVELS) {
				fsverity_err(inode, "Too many levels in Merkle tree");
				err = -EINVAL;
				goto out_err;
			}
			blocks = (blocks + params->hashes_per_block - 1) >> params->log_arity;
			level_blocks[params->num_levels++] = blocks;
		}
		params->level0_blocks = params->num_levels ? (unsigned long)level_blocks[0] : 0;
		u64 offset = 0;
		// The root level comes first in the tree. In the example above level 1 starts at block 0,
		// level 0 at block 1, and tree_size is 3 blocks, or 12288 bytes.
		for (int level = (int)params->num_levels - 1; level >= 0; level--) {
			params->level_start[level] = offset;
			offset += level_blocks[level];
		}
		params->tree_size = offset << log_blocksize;
	}
	return 0;
out_err:
	kfree(params->hashstate);
	memset(params, 0, sizeof(*params));
	return err;
}

// The measurement: the descriptor hashed with its signature size taken as 0.
static int compute_file_digest(struct fsverity_hash_desc *alg, struct fsverity_desc_record *desc, u8 *digest)
{
	// The signature signs this digest, so its size cannot be part of it; a file measures the same
	// signed or unsigned. The field is put back because fsverity_verify_signature reads it next.
	__le32 sig_size = desc->sig_size;
	desc->sig_size = 0;
	int err = fsverity_hash_buffer(alg, desc, sizeof(*desc), digest);
	desc->sig_size = sig_size;
	return err;
}

void fsverity_free_info(struct fsverity_info *vi)
{
	if (!vi)
		return;
	kfree(vi->tree_params.hashstate);
	kmem_cache_free(fsverity_info_cachep, vi);
}

struct fsverity_info *fsverity_create_info(const struct inode *inode, struct fsverity_desc_record *desc,
					   size_t desc_size)
{
	// Has to come first: the fields below are read from the fixed part, and the signature check
	// subtracts its size from desc_size.
	if (desc_size < sizeof(*desc)) {
		fsverity_err(inode, "Unrecognized descriptor size: %zu bytes", desc_size);
		return (struct fsverity_info *)ERR_PTR(-EINVAL);
	}
	if (desc->version != 1) {
		fsverity_err(inode, "Unrecognized descriptor version: %u", desc->version);
		return (struct fsverity_info *)ERR_PTR(-EINVAL);
	}
	bool reserved_set = false;
	for (u8 b : desc->__reserved)
		reserved_set |= b != 0;
	if (reserved_set) {
		fsverity_err(inode, "Reserved bits set in descriptor");
		return (struct fsverity_info *)ERR_PTR(-EINVAL);
	}
	// Keeps the salt read inside its 32-byte array when the hash state is prepared.
	if (desc->salt_size > sizeof(desc->salt)) {
		fsverity_err(inode, "Invalid salt_size: %u", desc->salt_size);
		return (struct fsverity_info *)ERR_PTR(-EINVAL);
	}
	// The size is part of the measured descriptor, so a file whose length differs from the one
	// measured is refused.
	if (le64_to_cpu(desc->data_size) != (u64)i_size_read(inode)) {
		fsverity_err(inode, "Wrong data_size: %llu (desc) != %lld (inode)",
			     (unsigned long long)le64_to_cpu(desc->data_size), (long long)i_size_read(inode));
		return (struct fsverity_info *)ERR_PTR(-EINVAL);
	}
	struct fsverity_info *vi = (struct fsverity_info *)kmem_cache_zalloc(fsverity_info_cachep, GFP_KERNEL);
	if (!vi)
		return (struct fsverity_info *)ERR_PTR(-ENOMEM);
	vi->inode = inode;
	int err = fsverity_init_tree_params(&vi->tree_params, inode, desc->hash_algorithm, desc->log_blocksize,
					    desc->salt, desc->salt_size);
	if (err) {
		fsverity_err(inode, "Error %d initializing Merkle tree parameters", err);
		goto out;
	}
	// Copies just the algorithm's digest; for sha256 the rest of the array stays zero from the
	// allocation.
	memcpy(vi->root_hash, desc->root_hash, vi->tree_params.digest_size);
	err = compute_file_digest(vi->tree_params.hash_alg, desc, vi->file_digest);
	if (err) {
		fsverity_err(inode, "Error %d computing file measurement", err);
		goto out;
	}
	// Needs vi->inode, the algorithm and file_digest, all filled in by now.
	err = fsverity_verify_signature(vi, desc, desc_size);
out:
	if (err) {
		fsverity_free_info(vi);
		return (struct fsverity_info *)ERR_PTR(err);
	}
	return vi;
}

// Published once: a second setter loses the race and frees its own copy.
void fsverity_set_info(struct inode *inode, struct fsverity_info *vi)
{
	// The release ordering makes the contents of vi visible before the pointer. The caller must
	// not touch vi afterwards, as it may have been freed here.
	void *expected = nullptr;
	if (!__atomic_compare_exchange_n(&inode->i_verity_info, &expected, (void *)vi, false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		fsverity_free_info(vi);
}

static int ensure_verity_info(struct inode *inode)
{
	// Two first opens can both get past this check and both build an info; fsverity_set_info keeps
	// one.
	if (fsverity_get_info(inode))
		return 0;
	const struct fsverity_operations *vops = (const struct fsverity_operations *)inode->i_sb->s_vop;
	// With no buffer the callback reports just the descriptor's size.
	int res = vops->get_verity_descriptor(inode, nullptr, 0);
	if (res < 0) {
		fsverity_err(inode, "Error %d getting verity descriptor size", res);
		return res;
	}
	if (res > FS_VERITY_MAX_DESCRIPTOR_SIZE) {
		fsverity_err(inode, "Verity descriptor is too large (%d bytes)", res);
		return -EMSGSIZE;
	}
	size_t desc_size = (size_t)res;
	// Room for the fixed part even when the file system's descriptor is shorter.
	struct fsverity_desc_record *desc =
		(struct fsverity_desc_record *)kzalloc(desc_size < sizeof(*desc) ? sizeof(*desc) : desc_size, GFP_KERNEL);
	if (!desc)
		return -ENOMEM;
	res = vops->get_verity_descriptor(inode, desc, desc_size);
	if (res < 0) {
		fsverity_err(inode, "Error %d reading verity descriptor", res);
		kfree(desc);
		return res;
	}
	// Uses the length returned by the second call, so a descriptor shorter than the fixed part is
	// rejected there even though the buffer has room for it.
	struct fsverity_info *vi = fsverity_create_info(inode, desc, (size_t)res);
	// The info keeps its own copies of what it needs and no pointer into the descriptor.
	kfree(desc);
	if (IS_ERR(vi))
		return (int)PTR_ERR(vi);
	fsverity_set_info(inode, vi);
	return 0;
}

int fsverity_file_open(struct inode *inode, struct file *filp)
{
	if (!IS_VERITY(inode))
		return 0;
	// Refused before any state is loaded, whatever the file's permissions say.
	if (filp->f_mode & FMODE_WRITE) {
		pr_debug("fs-verity: denying opening verity file (ino %lu) for write\n", inode->i_ino);
		return -EPERM;
	}
	return ensure_verity_info(inode);
}

int fsverity_prepare_setattr(struct dentry *dentry, struct iattr *attr)
{
	// Size changes would invalidate the tree; other attributes, such as mode or owner, are not
	// covered by it and may change.
	if (IS_VERITY(d_inode(dentry)) && (attr->ia_valid & ATTR_SIZE))
		return -EPERM;
	return 0;
}

void fsverity_cleanup_inode(struct inode *inode)
{
	fsverity_free_info((struct fsverity_info *)inode->i_verity_info);
	// Cleared so that the freed info cannot be found or freed again through the inode.
	inode->i_verity_info = nullptr;
}

int fsverity_init_info_cache(void)
{
	// Only the measurement may be copied out to user space.
	fsverity_info_cachep = kmem_cache_create_usercopy(
		"fsverity_info", sizeof(struct fsverity_info), 0, SLAB_RECLAIM_ACCOUNT,
		__builtin_offsetof(struct fsverity_info, file_digest), sizeof(((struct fsverity_info *)nullptr)->file_digest),
		nullptr);
	return fsverity_info_cachep ? 0 : -ENOMEM;
}

void fsverity_exit_info_cache(void)
{
	// Every info must have been freed before this.
	kmem_cache_destroy(fsverity_info_cachep);
	fsverity_info_cachep = nullptr;
}

} // extern "C"
