// File contents through the storage's inline encryption: which files take it, the
// block-layer keys made for them (and evicted again from every device of the volume), the
// crypto context each bio of such a file carries, the rule that keeps a bio to one key and
// consecutive data-unit numbers, direct I/O, and encrypted zeroes written from the zero page.
#include <ombri/bio.h>
#include <ombri/blk-crypto.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/byteorder.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/kernel.h>
#include <ombri/keyslot-manager.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uio.h>

#include "fscrypt_private.h"

// The block layer's key of a file or of a master key's mode, and the queues of every device
// of the volume it was started on: per-mode keys can outlive the mount, and must still be
// evicted from those devices when they go.
struct fscrypt_inline_key {
	struct blk_crypto_key blk_key;
	int num_devs;
	struct request_queue *devs[];
};

namespace {

u8 policy_flags(const struct fscrypt_info *ci)
{
	return ci->ci_pol.version == FSCRYPT_POLICY_V1 ? ci->ci_pol.v1.flags : ci->ci_pol.v2.flags;
}

int num_devices(struct super_block *sb)
{
	const struct fscrypt_operations *ops = fscrypt_ops(sb);
	return ops->get_num_devices ? ops->get_num_devices(sb) : 1;
}

void list_devices(struct super_block *sb, int num, struct request_queue **devs)
{
	if (num == 1)
		devs[0] = bdev_get_queue(sb->s_bdev);
	else
		fscrypt_ops(sb)->get_devices(sb, (void **)devs);
}

// The number of DUN bytes the hardware must honour for this file's IVs.
unsigned dun_bytes_of(const struct fscrypt_info *ci)
{
	struct super_block *sb = ci->ci_owner_inode->i_sb;
	const u8 flags = policy_flags(ci);
	if (flags & FSCRYPT_POLICY_FLAG_DIRECT_KEY)
		return sizeof(__le64) + FSCRYPT_FILE_NONCE_SIZE; // the block number, then the nonce
	if (flags & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64)
		return sizeof(__le64);
	if (flags & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32)
		return sizeof(__le32);
	int ino_bits = 64, lblk_bits = 64;
	if (fscrypt_ops(sb)->get_ino_and_lblk_bits)
		fscrypt_ops(sb)->get_ino_and_lblk_bits(sb, &ino_bits, &lblk_bits);
	return (unsigned)(lblk_bits + 7) / 8;
}

const struct blk_crypto_key *blk_key_of(const struct fscrypt_info *ci)
{
	const struct fscrypt_inline_key *k =
		(const struct fscrypt_inline_key *)__atomic_load_n(&ci->ci_key.inline_key, __ATOMIC_ACQUIRE);
	return k ? &k->blk_key : nullptr;
}

// The IV of the block, read as the block layer's data-unit number. The widths the policy
// check admits keep every IV_INO_LBLK_64 value within 32 + 32 bits, so the IV always forms.
void generate_dun(const struct fscrypt_info *ci, u64 lblk, u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE])
{
	union fscrypt_iv iv;
	memset(&iv, 0, sizeof(iv));
	WARN_ON_ONCE(fscrypt_generate_iv(&iv, lblk, ci));
	const int words = ci->ci_cipher_mode->ivsize / (int)sizeof(dun[0]);
	for (int i = 0; i < BLK_CRYPTO_DUN_ARRAY_SIZE; i++)
		dun[i] = i < words ? le64_to_cpu(iv.dun[i]) : 0;
}

bool inode_is_encrypted_reg(const struct inode *inode)
{
	return fscrypt_inode_encrypted(inode) && S_ISREG(inode->i_mode);
}

// The file and its block of a buffer's page, or false for a page outside the page cache.
bool bh_file_block(const struct buffer_head *bh, const struct inode **inode, u64 *lblk)
{
	const struct address_space *mapping = bh->b_page->mapping;
	if (!mapping)
		return false;
	*inode = mapping->host;
	*lblk = ((u64)bh->b_page->index << (PAGE_SHIFT - (*inode)->i_blkbits)) + (bh_offset(bh) >> (*inode)->i_blkbits);
	return true;
}

} // namespace

extern "C" {

int fscrypt_pick_impl(struct fscrypt_info *ci, bool is_hw_wrapped_key)
{
	const struct inode *inode = ci->ci_owner_inode;
	struct super_block *sb = inode->i_sb;
	const struct fscrypt_operations *ops = fscrypt_ops(sb);
	if (!S_ISREG(inode->i_mode))
		return 0;
	if (ci->ci_cipher_mode->blk_crypto_mode == BLK_ENCRYPTION_MODE_INVALID)
		return 0;
	if (!ops->inline_crypt_enabled || !ops->inline_crypt_enabled(sb))
		return 0;
	// Such DUNs count 4 KiB steps of a hashed start; other block sizes would break the count.
	if ((policy_flags(ci) & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32) && sb->s_blocksize != PAGE_SIZE)
		return 0;
	// An inode number past 32 bits would share its IVs with another file's: the software
	// path refuses such blocks, where the engine could not.
	if ((policy_flags(ci) & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64) && inode->i_ino > U32_MAX)
		return 0;
	// The block layer's fallback serves any standard key; a wrapped one needs every device.
	if (!is_hw_wrapped_key) {
		ci->ci_inline = true;
		return 0;
	}
	const int num = num_devices(sb);
	struct request_queue **devs = (struct request_queue **)kmalloc_array((size_t)num, sizeof(*devs), GFP_NOFS);
	if (!devs)
		return -ENOMEM;
	list_devices(sb, num, devs);
	bool all = true;
	for (int i = 0; i < num && all; i++)
		all = keyslot_manager_crypto_mode_supported(devs[i]->ksm,
							    (enum blk_crypto_mode_num)ci->ci_cipher_mode->blk_crypto_mode,
							    dun_bytes_of(ci), (unsigned)sb->s_blocksize, true);
	kfree(devs);
	ci->ci_inline = all;
	return 0;
}

int fscrypt_prepare_inline_key(struct fscrypt_ready_key *prep_key, const u8 *raw_key, unsigned raw_key_size,
			       bool is_hw_wrapped, const struct fscrypt_info *ci)
{
	const struct inode *inode = ci->ci_owner_inode;
	struct super_block *sb = inode->i_sb;
	const enum blk_crypto_mode_num mode = (enum blk_crypto_mode_num)ci->ci_cipher_mode->blk_crypto_mode;
	const unsigned dun_bytes = dun_bytes_of(ci);
	int num = num_devices(sb);
	if (WARN_ON(num < 1))
		return -EINVAL;
	struct fscrypt_inline_key *key = (struct fscrypt_inline_key *)kzalloc(
		sizeof(*key) + (size_t)num * sizeof(key->devs[0]), GFP_NOFS);
	if (!key)
		return -ENOMEM;
	struct request_queue **devs = (struct request_queue **)kmalloc_array((size_t)num, sizeof(*devs), GFP_NOFS);
	if (!devs) {
		kzfree(key);
		return -ENOMEM;
	}
	list_devices(sb, num, devs);
	int err = blk_crypto_init_key(&key->blk_key, raw_key, raw_key_size, is_hw_wrapped, mode, dun_bytes,
				      (unsigned)sb->s_blocksize);
	if (err) {
		fscrypt_msg(inode, KERN_ERR, "error %d initializing blk-crypto key", err);
		goto fail;
	}
	for (int i = 0; i < num; i++) {
		if (!blk_get_queue(devs[i])) {
			fscrypt_msg(inode, KERN_ERR, "couldn't get request_queue");
			err = -EAGAIN;
			goto fail;
		}
		key->devs[key->num_devs++] = devs[i];
		err = blk_crypto_start_using_mode(mode, dun_bytes, (unsigned)sb->s_blocksize, is_hw_wrapped, devs[i]);
		if (err) {
			fscrypt_msg(inode, KERN_ERR, "error %d starting to use blk-crypto", err);
			goto fail;
		}
	}
	kfree(devs);
	__atomic_store_n(&prep_key->inline_key, (void *)key, __ATOMIC_RELEASE);
	return 0;
fail:
	for (int i = 0; i < key->num_devs; i++)
		blk_put_queue(key->devs[i]);
	kfree(devs);
	kzfree(key);
	return err;
}

void fscrypt_free_inline_key(struct fscrypt_ready_key *prep_key)
{
	struct fscrypt_inline_key *key = (struct fscrypt_inline_key *)prep_key->inline_key;
	if (!key)
		return;
	for (int i = 0; i < key->num_devs; i++) {
		blk_crypto_evict_key(key->devs[i], &key->blk_key);
		blk_put_queue(key->devs[i]);
	}
	kzfree(key);
	prep_key->inline_key = nullptr;
}

int fscrypt_hw_raw_secret(struct super_block *sb, const u8 *wrapped_key, unsigned wrapped_key_size, u8 *raw_secret,
			  unsigned raw_secret_size)
{
	struct request_queue *q = bdev_get_queue(sb->s_bdev);
	if (!q || !q->ksm)
		return -EOPNOTSUPP;
	return keyslot_manager_derive_raw_secret(q->ksm, wrapped_key, wrapped_key_size, raw_secret, raw_secret_size);
}

bool fscrypt_inode_uses_inline_crypto(const struct inode *inode)
{
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	return inode_is_encrypted_reg(inode) && ci && ci->ci_inline;
}

bool fscrypt_inode_uses_fs_layer_crypto(const struct inode *inode)
{
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	return inode_is_encrypted_reg(inode) && ci && !ci->ci_inline;
}

void fscrypt_set_bio_crypt_ctx(struct bio *bio, const struct inode *inode, u64 first_lblk, gfp_t gfp_mask)
{
	if (!inode_is_encrypted_reg(inode))
		return;
	// A layer below that encrypts everything by a key of its own must leave these alone.
	bio->bi_skip_dm_default_key = true;
	if (!fscrypt_inode_uses_inline_crypto(inode))
		return;
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE];
	generate_dun(ci, first_lblk, dun);
	bio_crypt_set_ctx(bio, blk_key_of(ci), dun, gfp_mask);
}

void fscrypt_set_bio_crypt_ctx_bh(struct bio *bio, const struct buffer_head *first_bh, gfp_t gfp_mask)
{
	const struct inode *inode;
	u64 lblk;
	if (bh_file_block(first_bh, &inode, &lblk))
		fscrypt_set_bio_crypt_ctx(bio, inode, lblk, gfp_mask);
}

bool fscrypt_mergeable_bio(struct bio *bio, const struct inode *inode, u64 next_lblk)
{
	const struct bio_crypt_ctx *bc = bio->bi_crypt_context;
	if (!!bc != fscrypt_inode_uses_inline_crypto(inode))
		return false;
	if (bio->bi_skip_dm_default_key != inode_is_encrypted_reg(inode))
		return false;
	if (!bc)
		return true;
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	// Keys are compared by address: equal bytes in two records are two keys to their owners.
	if (bc->bc_key != blk_key_of(ci))
		return false;
	u64 next_dun[BLK_CRYPTO_DUN_ARRAY_SIZE];
	generate_dun(ci, next_lblk, next_dun);
	return bio_crypt_dun_is_contiguous(bc, bio->bi_iter.bi_size, next_dun);
}

bool fscrypt_mergeable_bio_bh(struct bio *bio, const struct buffer_head *next_bh)
{
	const struct inode *inode;
	u64 lblk;
	if (!bh_file_block(next_bh, &inode, &lblk))
		return !bio->bi_crypt_context && !bio->bi_skip_dm_default_key;
	return fscrypt_mergeable_bio(bio, inode, lblk);
}

bool fscrypt_dio_supported(struct kiocb *iocb, struct iov_iter *iter)
{
	const struct inode *inode = file_inode(iocb->ki_filp);
	if (!inode_is_encrypted_reg(inode))
		return true;
	if (!fscrypt_inode_uses_inline_crypto(inode))
		return false;
	// The engine works on whole data units: every segment must hold whole blocks.
	const unsigned long mask = i_blocksize(inode) - 1;
	return !(((unsigned long)iocb->ki_pos | iov_iter_alignment(iter)) & mask);
}

int fscrypt_limit_dio_pages(const struct inode *inode, loff_t pos, int nr_pages)
{
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	if (nr_pages <= 1 || !fscrypt_inode_uses_inline_crypto(inode))
		return nr_pages;
	if (!(policy_flags(ci) & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32))
		return nr_pages;
	if (WARN_ON_ONCE(i_blocksize(inode) != PAGE_SIZE))
		return 1;
	// One request must not carry its DUNs across 2^32, where they would wrap to 0.
	const u32 dun = ci->ci_ino_hash32 + (u32)(pos >> 12);
	const u64 room = (1ull << 32) - dun;
	return room < (u64)nr_pages ? (int)room : nr_pages;
}

int fscrypt_zeroout_range_inline(const struct inode *inode, u64 lblk, sector_t pblk, unsigned int count,
				 struct page *zero_page)
{
	const unsigned blockbits = inode->i_blkbits;
	const unsigned blocks_per_page = (unsigned)(PAGE_SIZE >> blockbits);
	struct bio *bio = bio_alloc(GFP_NOFS, BIO_MAX_PAGES);
	unsigned num_pages = 0;
	int err = 0;
	while (count) {
		const unsigned blocks = count < blocks_per_page ? count : blocks_per_page;
		const unsigned bytes = blocks << blockbits;
		if (!num_pages) {
			fscrypt_set_bio_crypt_ctx(bio, inode, lblk, GFP_NOFS);
			bio_set_dev(bio, inode->i_sb->s_bdev);
			bio->bi_iter.bi_sector = pblk << (blockbits - 9);
			bio->bi_opf = REQ_OP_WRITE;
		}
		if (WARN_ON_ONCE(bio_add_page(bio, zero_page, bytes, 0) != (int)bytes)) {
			err = -EIO;
			break;
		}
		num_pages++;
		count -= blocks;
		lblk += blocks;
		pblk += blocks;
		if (num_pages == BIO_MAX_PAGES || !count || !fscrypt_mergeable_bio(bio, inode, lblk)) {
			err = submit_bio_wait(bio);
			if (err)
				break;
			bio_reset(bio);
			num_pages = 0;
		}
	}
	bio_put(bio);
	return err;
}

} // extern "C"
