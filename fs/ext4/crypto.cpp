// What file-based encryption calls on ext4: the context kept as the "c" attribute of the
// encryption index, its store (in the creating handle, or in a handle of its own for the
// policy ioctl), the volume's widths and stable inode numbers, and the test policy.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/quotaops.h>
#include <ombri/sched/mm.h>

#include "ext4_dir.h"
#include "ext4_internal.h"
#include "ext4_io.h"
#include "xattr.h"

namespace {

constexpr char ctx_name[] = "c";
constexpr u32 stable_inode_numbers = 0x0800;

int ext4_get_context(struct inode *inode, void *ctx, size_t len)
{
	return ext4_xattr_lookup(inode, EXT4_XATTR_INDEX_ENCRYPTION, ctx_name, ctx, len);
}

void mark_encrypted(struct inode *inode)
{
	set_bit(__builtin_ctz(EXT4_ENCRYPT_FL), &EXT4_I(inode)->i_flag_bits);
	ext4_sync_vfs_flags(inode);
}

int ext4_set_context(struct inode *inode, const void *ctx, size_t len, void *fs_data)
{
	// The root stays readable by everyone who mounts the volume.
	if (inode->i_ino == EXT4_ROOT_INO)
		return -EPERM;
	if (ext4_has_inline_data(inode)) {
		int err = ext4_convert_inline_data(inode);
		if (err)
			return err;
	}
	if (fs_data) {
		handle_t *handle = (handle_t *)fs_data;
		int err = ext4_xattr_store_in_handle(handle, inode, EXT4_XATTR_INDEX_ENCRYPTION, ctx_name, ctx, len, 0);
		if (!err) {
			mark_encrypted(inode);
			ext4_clear_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
		}
		return err;
	}
	int err = dquot_initialize(inode);
	if (err)
		return err;
	int retries = 0;
	for (;;) {
		int credits;
		err = ext4_xattr_credits_for_set(inode, len, true, &credits);
		if (err)
			return err;
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_MISC, credits);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		unsigned nofs = memalloc_nofs_save();
		err = ext4_xattr_store_in_handle(handle, inode, EXT4_XATTR_INDEX_ENCRYPTION, ctx_name, ctx, len, 0);
		memalloc_nofs_restore(nofs);
		if (!err) {
			mark_encrypted(inode);
			err = ext4_mark_inode_dirty(handle, inode);
			if (err)
				ext4_inode_error(inode, "Failed to mark inode dirty");
		}
		int stop = ext4_journal_stop(handle);
		if (err == -ENOSPC && ext4_should_retry_alloc(inode->i_sb, &retries))
			continue;
		return err ? err : stop;
	}
}

const union fscrypt_context *ext4_get_dummy_context(struct super_block *sb)
{
	return EXT4_SB(sb)->dummy_enc.ctx;
}

bool ext4_has_stable_inodes(struct super_block *sb) { return ext4_has_compat(sb, stable_inode_numbers); }

void ext4_get_ino_and_lblk_bits(struct super_block *, int *ino_bits, int *lblk_bits)
{
	*ino_bits = 32;
	*lblk_bits = 32;
}

bool ext4_inline_crypt_enabled(struct super_block *sb) { return EXT4_SB(sb)->mount_opt & EXT4_MOUNT_INLINECRYPT; }

} // namespace

const struct fscrypt_operations ext4_crypt_ops = {
	.flags = 0,
	.key_prefix = "ext4:",
	.get_context = ext4_get_context,
	.set_context = ext4_set_context,
	.get_dummy_context = ext4_get_dummy_context,
	.empty_dir = ext4_empty_dir,
	.max_namelen = 255,
	.has_stable_inodes = ext4_has_stable_inodes,
	.get_ino_and_lblk_bits = ext4_get_ino_and_lblk_bits,
	.inline_crypt_enabled = ext4_inline_crypt_enabled,
	.get_num_devices = nullptr,
	.get_devices = nullptr,
};
