// The volume's option language: the words a mount or remount may give, the table that
// maps them to bits of the option flag word, the parser, and the printing of what differs
// from the defaults for the mount table and the proc "options" file.
#include <ombri/fscrypt.h>
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/fs.h>
#include <ombri/ioprio.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/parser.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>

#include "ext4_quota.h"

namespace {

// A journalled quota file name from the options.
int quota_name_option(struct super_block *sb, int qtype, substring_t *args)
{
	// The value is a slice of the option string, so it is copied into a string of its own. That
	// copy is freed below whether or not the name was accepted, so the pointer must not be kept
	// past the call.
	char *name = match_strdup(&args[0]);
	if (!name) {
		ext4_log(sb, KERN_ERR, "Not enough memory for storing quotafile name");
		return -1;
	}
	int ret = ext4_set_quota_name(sb, qtype, name);
	kfree(name);
	return ret;
}

// The numbers carry no meaning beyond telling the options apart. Opt_err is both the "no match"
// answer of the token table and the end mark of the flag table.
enum {
	Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_err_cont,
	Opt_err_panic, Opt_err_ro, Opt_nouid32, Opt_debug, Opt_removed, Opt_user_xattr, Opt_nouser_xattr,
	Opt_acl, Opt_noacl, Opt_auto_da_alloc, Opt_noauto_da_alloc, Opt_noload, Opt_commit, Opt_min_batch_time,
	Opt_max_batch_time, Opt_journal_dev, Opt_journal_path, Opt_journal_checksum, Opt_nojournal_checksum,
	Opt_journal_async_commit, Opt_abort, Opt_data_journal, Opt_data_ordered, Opt_data_writeback,
	Opt_data_err_abort, Opt_data_err_ignore, Opt_usrjquota, Opt_grpjquota, Opt_offusrjquota,
	Opt_offgrpjquota, Opt_jqfmt_vfsold, Opt_jqfmt_vfsv0, Opt_jqfmt_vfsv1, Opt_quota, Opt_noquota,
	Opt_barrier, Opt_nobarrier, Opt_err, Opt_usrquota, Opt_grpquota, Opt_prjquota, Opt_i_version,
	Opt_dax, Opt_stripe, Opt_delalloc, Opt_nodelalloc, Opt_warn_on_error, Opt_nowarn_on_error,
	Opt_lazytime, Opt_nolazytime, Opt_debug_want_extra_isize, Opt_nomblk_io_submit, Opt_block_validity,
	Opt_noblock_validity, Opt_inode_readahead_blks, Opt_journal_ioprio, Opt_dioread_nolock,
	Opt_dioread_lock, Opt_discard, Opt_nodiscard, Opt_init_itable, Opt_noinit_itable, Opt_max_dir_size_kb,
	Opt_test_dummy_encryption, Opt_inlinecrypt, Opt_nombcache,
};

// Patterns are tried from the top and the null pattern at the end catches whatever is left.
// Several spellings may share a token: "grpid" and "bsdgroups" act alike. An option with an
// optional value needs two rows, such as "barrier=%u" and "barrier". The bare "usrjquota=" is a
// literal ahead of "usrjquota=%s", so an empty value clears the name instead of setting one.
const struct match_token tokens[] = {
	{Opt_bsd_df, "bsddf"},
	{Opt_minix_df, "minixdf"},
	{Opt_grpid, "grpid"},
	{Opt_grpid, "bsdgroups"},
	{Opt_nogrpid, "nogrpid"},
	{Opt_nogrpid, "sysvgroups"},
	{Opt_resgid, "resgid=%u"},
	{Opt_resuid, "resuid=%u"},
	{Opt_sb, "sb=%u"},
	{Opt_err_cont, "errors=continue"},
	{Opt_err_panic, "errors=panic"},
	{Opt_err_ro, "errors=remount-ro"},
	{Opt_nouid32, "nouid32"},
	{Opt_debug, "debug"},
	{Opt_removed, "oldalloc"},
	{Opt_removed, "orlov"},
	{Opt_user_xattr, "user_xattr"},
	{Opt_nouser_xattr, "nouser_xattr"},
	{Opt_acl, "acl"},
	{Opt_noacl, "noacl"},
	{Opt_noload, "norecovery"},
	{Opt_noload, "noload"},
	{Opt_removed, "nobh"},
	{Opt_removed, "bh"},
	{Opt_commit, "commit=%u"},
	{Opt_min_batch_time, "min_batch_time=%u"},
	{Opt_max_batch_time, "max_batch_time=%u"},
	{Opt_journal_dev, "journal_dev=%u"},
	{Opt_journal_path, "journal_path=%s"},
	{Opt_journal_checksum, "journal_checksum"},
	{Opt_nojournal_checksum, "nojournal_checksum"},
	{Opt_journal_async_commit, "journal_async_commit"},
	{Opt_abort, "abort"},
	{Opt_data_journal, "data=journal"},
	{Opt_data_ordered, "data=ordered"},
	{Opt_data_writeback, "data=writeback"},
	{Opt_data_err_abort, "data_err=abort"},
	{Opt_data_err_ignore, "data_err=ignore"},
	{Opt_offusrjquota, "usrjquota="},
	{Opt_usrjquota, "usrjquota=%s"},
	{Opt_offgrpjquota, "grpjquota="},
	{Opt_grpjquota, "grpjquota=%s"},
	{Opt_jqfmt_vfsold, "jqfmt=vfsold"},
	{Opt_jqfmt_vfsv0, "jqfmt=vfsv0"},
	{Opt_jqfmt_vfsv1, "jqfmt=vfsv1"},
	{Opt_grpquota, "grpquota"},
	{Opt_noquota, "noquota"},
	{Opt_quota, "quota"},
	{Opt_usrquota, "usrquota"},
	{Opt_prjquota, "prjquota"},
	{Opt_barrier, "barrier=%u"},
	{Opt_barrier, "barrier"},
	{Opt_nobarrier, "nobarrier"},
	{Opt_i_version, "i_version"},
	{Opt_dax, "dax"},
	{Opt_stripe, "stripe=%u"},
	{Opt_delalloc, "delalloc"},
	{Opt_warn_on_error, "warn_on_error"},
	{Opt_nowarn_on_error, "nowarn_on_error"},
	{Opt_lazytime, "lazytime"},
	{Opt_nolazytime, "nolazytime"},
	{Opt_debug_want_extra_isize, "debug_want_extra_isize=%u"},
	{Opt_nodelalloc, "nodelalloc"},
	{Opt_removed, "mblk_io_submit"},
	{Opt_removed, "nomblk_io_submit"},
	{Opt_block_validity, "block_validity"},
	{Opt_noblock_validity, "noblock_validity"},
	{Opt_inode_readahead_blks, "inode_readahead_blks=%u"},
	{Opt_journal_ioprio, "journal_ioprio=%u"},
	{Opt_auto_da_alloc, "auto_da_alloc=%u"},
	{Opt_auto_da_alloc, "auto_da_alloc"},
	{Opt_noauto_da_alloc, "noauto_da_alloc"},
	{Opt_dioread_nolock, "dioread_nolock"},
	{Opt_dioread_lock, "dioread_lock"},
	{Opt_discard, "discard"},
	{Opt_nodiscard, "nodiscard"},
	{Opt_init_itable, "init_itable=%u"},
	{Opt_init_itable, "init_itable"},
	{Opt_noinit_itable, "noinit_itable"},
	{Opt_max_dir_size_kb, "max_dir_size_kb=%u"},
	{Opt_test_dummy_encryption, "test_dummy_encryption=%s"},
	{Opt_test_dummy_encryption, "test_dummy_encryption"},
	{Opt_inlinecrypt, "inlinecrypt"},
	{Opt_nombcache, "nombcache"},
	{Opt_nombcache, "no_mbcache"},
	{Opt_removed, "check=none"},
	{Opt_removed, "nocheck"},
	{Opt_removed, "reservation"},
	{Opt_removed, "noreservation"},
	{Opt_removed, "journal=%u"},
	{Opt_err, nullptr},
};

// These flags tell the parser how to treat a row. SET and CLEAR say which way a plain switch turns
// its bits, GTE0 refuses negative values, STRING keeps the value from being read as a number, and
// the NO_EXT2 and NO_EXT3 pair refuses the word on volumes mounted as those types.
#define MOPT_SET 0x0001
#define MOPT_CLEAR 0x0002
#define MOPT_NOSUPPORT 0x0004
#define MOPT_EXPLICIT 0x0008
#define MOPT_CLEAR_ERR 0x0010
#define MOPT_GTE0 0x0020
#define MOPT_QFMT 0x0040
#define MOPT_DATAJ 0x0080
#define MOPT_NO_EXT2 0x0100
#define MOPT_NO_EXT3 0x0200
#define MOPT_STRING 0x0400
#define MOPT_EXT4_ONLY (MOPT_NO_EXT2 | MOPT_NO_EXT3)

struct mount_opts {
	int token;
	// Bits of the option flag word for most rows and 0 where the value lands in a field of its
	// own. The jqfmt rows differ: they keep a quota format number here, which must not be ORed
	// into the flag word.
	u32 mount_opt;
	int flags;
};

// The parser takes the first row whose token matches. The printer walks the same rows, so their
// order is also the order in which switches are listed. A row with neither SET nor CLEAR has to be
// dealt with by token or by MOPT_DATAJ before the generic code at the end of the handler, which
// refuses it.
const struct mount_opts ext4_mount_opts[] = {
	{Opt_minix_df, EXT4_MOUNT_MINIX_DF, MOPT_SET},
	{Opt_bsd_df, EXT4_MOUNT_MINIX_DF, MOPT_CLEAR},
	{Opt_grpid, EXT4_MOUNT_GRPID, MOPT_SET},
	{Opt_nogrpid, EXT4_MOUNT_GRPID, MOPT_CLEAR},
	{Opt_block_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_SET},
	{Opt_noblock_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_CLEAR},
	{Opt_dioread_nolock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_SET},
	{Opt_dioread_lock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_CLEAR},
	{Opt_discard, EXT4_MOUNT_DISCARD, MOPT_SET},
	{Opt_nodiscard, EXT4_MOUNT_DISCARD, MOPT_CLEAR},
	{Opt_delalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
	{Opt_nodelalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_CLEAR},
	{Opt_warn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_SET},
	{Opt_nowarn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_CLEAR},
	{Opt_commit, 0, MOPT_NO_EXT2},
	{Opt_nojournal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_CLEAR},
	{Opt_journal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
	{Opt_journal_async_commit, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT | EXT4_MOUNT_JOURNAL_CHECKSUM,
	 MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
	{Opt_noload, EXT4_MOUNT_NOLOAD, MOPT_NO_EXT2 | MOPT_SET},
	{Opt_err_panic, EXT4_MOUNT_ERRORS_PANIC, MOPT_SET | MOPT_CLEAR_ERR},
	{Opt_err_ro, EXT4_MOUNT_ERRORS_RO, MOPT_SET | MOPT_CLEAR_ERR},
	{Opt_err_cont, EXT4_MOUNT_ERRORS_CONT, MOPT_SET | MOPT_CLEAR_ERR},
	{Opt_data_err_abort, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_NO_EXT2},
	{Opt_data_err_ignore, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_NO_EXT2},
	{Opt_barrier, EXT4_MOUNT_BARRIER, MOPT_SET},
	{Opt_nobarrier, EXT4_MOUNT_BARRIER, MOPT_CLEAR},
	{Opt_noauto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_SET},
	{Opt_auto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_CLEAR},
	{Opt_noinit_itable, EXT4_MOUNT_INIT_INODE_TABLE, MOPT_CLEAR},
	{Opt_commit, 0, MOPT_GTE0},
	{Opt_max_batch_time, 0, MOPT_GTE0},
	{Opt_min_batch_time, 0, MOPT_GTE0},
	{Opt_inode_readahead_blks, 0, MOPT_GTE0},
	{Opt_init_itable, 0, MOPT_GTE0},
	{Opt_dax, 0, MOPT_SET},
	{Opt_stripe, 0, MOPT_GTE0},
	{Opt_resuid, 0, MOPT_GTE0},
	{Opt_resgid, 0, MOPT_GTE0},
	{Opt_journal_dev, 0, MOPT_NO_EXT2 | MOPT_GTE0},
	{Opt_journal_path, 0, MOPT_NO_EXT2 | MOPT_STRING},
	{Opt_journal_ioprio, 0, MOPT_NO_EXT2 | MOPT_GTE0},
	{Opt_data_journal, EXT4_MOUNT_JOURNAL_DATA, MOPT_NO_EXT2 | MOPT_DATAJ},
	{Opt_data_ordered, EXT4_MOUNT_ORDERED_DATA, MOPT_NO_EXT2 | MOPT_DATAJ},
	{Opt_data_writeback, EXT4_MOUNT_WRITEBACK_DATA, MOPT_NO_EXT2 | MOPT_DATAJ},
	{Opt_user_xattr, EXT4_MOUNT_XATTR_USER, MOPT_SET},
	{Opt_nouser_xattr, EXT4_MOUNT_XATTR_USER, MOPT_CLEAR},
	{Opt_acl, EXT4_MOUNT_POSIX_ACL, MOPT_SET},
	{Opt_noacl, EXT4_MOUNT_POSIX_ACL, MOPT_CLEAR},
	{Opt_nouid32, EXT4_MOUNT_NO_UID32, MOPT_SET},
	{Opt_debug, EXT4_MOUNT_DEBUG, MOPT_SET},
	{Opt_debug_want_extra_isize, 0, MOPT_GTE0},
	{Opt_quota, EXT4_MOUNT_QUOTA | EXT4_MOUNT_USRQUOTA, MOPT_SET},
	{Opt_usrquota, EXT4_MOUNT_QUOTA | EXT4_MOUNT_USRQUOTA, MOPT_SET},
	{Opt_grpquota, EXT4_MOUNT_QUOTA | EXT4_MOUNT_GRPQUOTA, MOPT_SET},
	{Opt_prjquota, EXT4_MOUNT_QUOTA | EXT4_MOUNT_PRJQUOTA, MOPT_SET},
	{Opt_noquota, EXT4_MOUNT_QUOTA | EXT4_MOUNT_USRQUOTA | EXT4_MOUNT_GRPQUOTA | EXT4_MOUNT_PRJQUOTA, MOPT_CLEAR},
	{Opt_usrjquota, 0, MOPT_STRING},
	{Opt_grpjquota, 0, MOPT_STRING},
	{Opt_offusrjquota, 0, 0},
	{Opt_offgrpjquota, 0, 0},
	{Opt_jqfmt_vfsold, QFMT_VFS_OLD, MOPT_QFMT},
	{Opt_jqfmt_vfsv0, QFMT_VFS_V0, MOPT_QFMT},
	{Opt_jqfmt_vfsv1, QFMT_VFS_V1, MOPT_QFMT},
	{Opt_max_dir_size_kb, 0, MOPT_GTE0},
	{Opt_test_dummy_encryption, 0, MOPT_STRING},
	{Opt_inlinecrypt, EXT4_MOUNT_INLINECRYPT, MOPT_SET},
	{Opt_nombcache, EXT4_MOUNT_NO_MBCACHE, MOPT_SET},
	{Opt_err, 0, 0},
};

// The largest commit interval in seconds whose jiffies fit an int.
constexpr unsigned long kMaxCommitSeconds = 0x7FFFFFFF / HZ;

// Finds the printable word for a switch: the first spelling without "=". For Opt_barrier the row
// "barrier=%u" is passed over and "barrier" is returned; for Opt_noload the answer is
// "norecovery", which stands before "noload".
const char *token_text(int token)
{
	for (const struct match_token *t = tokens; t->pattern; t++)
		if (t->token == token && !strchr(t->pattern, '='))
			return t->pattern;
	return "";
}

// Both checks read mount_type, so it must be filled in before options are parsed.
bool is_ext2(struct super_block *sb) { return EXT4_SB(sb)->mount_type == 2; }
bool is_ext3(struct super_block *sb) { return EXT4_SB(sb)->mount_type == 3; }

// One option word; 1 to go on, -1 to refuse.
int handle_mount_opt(struct super_block *sb, char *opt, int token, substring_t *args, unsigned long *journal_devnum,
		     unsigned int *journal_ioprio, int is_remount)
{
	// The work goes in stages: words without a table row, then the row's general checks, then
	// options with their own handling, and last the plain switches. The general checks come first
	// so that a bad number is refused before this word changes any setting.
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	const struct mount_opts *m;
	kuid_t uid;
	kgid_t gid;
	int arg = 0;

	// The cases that return here have no row in ext4_mount_opts; without the early return they
	// would be refused as unrecognized below. The two that break only add a warning and are then
	// handled as ordinary switches.
	switch (token) {
	case Opt_sb:
		return 1; // taken before the rest
	case Opt_removed:
		ext4_log(sb, KERN_WARNING, "Ignoring removed %s option", opt);
		return 1;
	case Opt_abort:
		// This goes to mount_flags, not to the option flag word, so the printer does not list it.
		fsi->mount_flags |= EXT4_MF_FS_ABORTED;
		return 1;
	case Opt_i_version:
		sb->s_flags |= SB_I_VERSION;
		return 1;
	case Opt_lazytime:
		sb->s_flags |= SB_LAZYTIME;
		return 1;
	case Opt_nolazytime:
		sb->s_flags &= ~SB_LAZYTIME;
		return 1;
	case Opt_nouser_xattr:
	case Opt_noacl:
		ext4_log(sb, KERN_WARNING, "Mount option \"%s\" will be removed by %s", opt, "3.5");
		ext4_log(sb, KERN_WARNING, "Contact the kernel's file-system developers if you need it.");
		break;
	default:
		break;
	}

	for (m = ext4_mount_opts; m->token != Opt_err; m++)
		if (token == m->token)
			break;
	// This also catches words that match_token could not place, since it answers Opt_err for them
	// and the search then stops on the end row.
	if (m->token == Opt_err) {
		ext4_log(sb, KERN_ERR, "Unrecognized mount option \"%s\" or missing value", opt);
		return -1;
	}
	if ((m->flags & MOPT_NO_EXT2) && is_ext2(sb)) {
		ext4_log(sb, KERN_ERR, "Mount option \"%s\" incompatible with ext2", opt);
		return -1;
	}
	if ((m->flags & MOPT_NO_EXT3) && is_ext3(sb)) {
		ext4_log(sb, KERN_ERR, "Mount option \"%s\" incompatible with ext3", opt);
		return -1;
	}
	// args->from is null when the word had no value, because the caller resets it before each
	// match. In that case arg stays 0 here and each option decides below what a missing value
	// means.
	if (args->from && !(m->flags & MOPT_STRING) && match_int(args, &arg))
		return -1;
	if (args->from && (m->flags & MOPT_GTE0) && arg < 0)
		return -1;
	// Records that the user asked for the feature, which the flag word alone cannot show because
	// the same bit may be on by default. journal_async_commit also carries the checksum bit, so it
	// counts as an explicit request for checksums.
	if (m->flags & MOPT_EXPLICIT) {
		if (m->mount_opt & EXT4_MOUNT_DELALLOC)
			fsi->mount_opt2 |= EXT4_MOUNT2_EXPLICIT_DELALLOC;
		else if (m->mount_opt & EXT4_MOUNT_JOURNAL_CHECKSUM)
			fsi->mount_opt2 |= EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM;
		else
			return -1;
	}
	// The errors= choices exclude one another, so the old choice is wiped before the generic code
	// sets the new one. After "errors=remount-ro,errors=panic" only the panic bit is left.
	if (m->flags & MOPT_CLEAR_ERR)
		fsi->mount_opt &= ~EXT4_MOUNT_ERRORS_MASK;
	if (m->flags & MOPT_NOSUPPORT) {
		ext4_log(sb, KERN_ERR, "%s option not supported", opt);
		return 1;
	}

	switch (token) {
	case Opt_usrjquota:
		return quota_name_option(sb, USRQUOTA, args);
	case Opt_grpjquota:
		return quota_name_option(sb, GRPQUOTA, args);
	case Opt_offusrjquota:
		return ext4_clear_quota_name(sb, USRQUOTA);
	case Opt_offgrpjquota:
		return ext4_clear_quota_name(sb, GRPQUOTA);
	case Opt_jqfmt_vfsold:
	case Opt_jqfmt_vfsv0:
	case Opt_jqfmt_vfsv1:
		// While quota is loaded the format may be named again but not changed.
		if (sb_any_quota_loaded(sb) && fsi->jquota_fmt != (int)m->mount_opt) {
			ext4_log(sb, KERN_ERR, "Cannot change journaled quota options when quota turned on");
			return -1;
		}
		fsi->jquota_fmt = (int)m->mount_opt;
		return 1;
	case Opt_resuid:
		// The number is read as an id of the initial user namespace, and one with no valid mapping
		// is refused before resuid is touched.
		uid = make_kuid(&init_user_ns, (uid_t)arg);
		if (!uid_valid(uid)) {
			ext4_log(sb, KERN_ERR, "Invalid uid value %d", arg);
			return -1;
		}
		fsi->resuid = uid;
		return 1;
	case Opt_resgid:
		gid = make_kgid(&init_user_ns, (gid_t)arg);
		if (!gid_valid(gid)) {
			ext4_log(sb, KERN_ERR, "Invalid gid value %d", arg);
			return -1;
		}
		fsi->resgid = gid;
		return 1;
	case Opt_commit:
		if (!args->from)
			return -1;
		// Zero selects the default of 5 seconds. The cast turns a negative number into a huge one,
		// so the upper limit refuses it too. With HZ at 250 the limit is 2147483647 / 250 =
		// 8589934 seconds, which keeps the product stored below within an int.
		if (arg == 0)
			arg = 5;
		else if ((unsigned long)arg > kMaxCommitSeconds) {
			ext4_log(sb, KERN_ERR, "Invalid commit interval %d, must be smaller than %d", arg,
				 (int)kMaxCommitSeconds);
			return -1;
		}
		// Kept in jiffies, not seconds; the printer divides by HZ again.
		fsi->commit_interval = (unsigned long)arg * HZ;
		return 1;
	case Opt_min_batch_time:
		fsi->min_batch_time = (u32)arg;
		return 1;
	case Opt_max_batch_time:
		fsi->max_batch_time = (u32)arg;
		return 1;
	case Opt_journal_dev:
		// The journal is chosen at mount time only. Both ways of naming it, by device number and
		// by path, refuse a remount and hand their result back through journal_devnum.
		if (is_remount) {
			ext4_log(sb, KERN_ERR, "Cannot specify journal on remount");
			return -1;
		}
		*journal_devnum = (unsigned long)arg;
		return 1;
	case Opt_journal_path: {
		if (is_remount) {
			ext4_log(sb, KERN_ERR, "Cannot specify journal on remount");
			return -1;
		}
		char *path = match_strdup(&args[0]);
		if (!path) {
			ext4_log(sb, KERN_ERR, "error: could not dup journal device string");
			return -1;
		}
		// Only the device number is wanted. The reference that the look-up took is dropped once
		// bd_dev has been read, and the path copy is freed on the failing way out as well.
		struct block_device *bdev = lookup_bdev(path);
		if (IS_ERR(bdev)) {
			int err = (int)PTR_ERR(bdev);
			if (err == -ENOTBLK)
				ext4_log(sb, KERN_ERR, "error: journal path %s is not a block device", path);
			else
				ext4_log(sb, KERN_ERR, "error: could not find journal device path: error %d", err);
			kfree(path);
			return -1;
		}
		*journal_devnum = bdev->bd_dev;
		bdput(bdev);
		kfree(path);
		return 1;
	}
	case Opt_journal_ioprio:
		// Only the upper bound is tested here, as MOPT_GTE0 has already refused negative values.
		// The level is then packed together with the best-effort class into one priority value.
		if (arg > 7) {
			ext4_log(sb, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
			return -1;
		}
		*journal_ioprio = (unsigned)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, arg);
		return 1;
	case Opt_test_dummy_encryption: {
		// A remount may name this option only if a context is already in place; whether the new
		// value agrees with it is left to the fscrypt call, whose -EEXIST is reported as an
		// attempted change.
		if (is_remount && !fsi->dummy_enc.ctx) {
			ext4_log(sb, KERN_WARNING, "Can't set test_dummy_encryption on remount");
			return -1;
		}
		// The bare word has no value and leaves the pointer null, which must be told apart from a
		// failed copy. kfree accepts null, so both forms share the clean-up.
		char *value = args->from ? match_strdup(&args[0]) : nullptr;
		if (args->from && !value)
			return -1;
		int err = fscrypt_set_test_dummy_encryption(sb, value ? value : "", &fsi->dummy_enc);
		kfree(value);
		if (err) {
			if (err == -EEXIST)
				ext4_log(sb, KERN_WARNING, "Can't change test_dummy_encryption on remount");
			else if (err == -EINVAL)
				ext4_log(sb, KERN_WARNING, "Value of option \"%s\" is unrecognized", opt);
			else
				ext4_log(sb, KERN_WARNING, "Error processing option \"%s\" [%d]", opt, err);
			return -1;
		}
		ext4_log(sb, KERN_WARNING, "Test dummy encryption mode enabled");
		return 1;
	}
	case Opt_dax:
		ext4_log(sb, KERN_INFO, "dax option not supported");
		return -1;
	case Opt_stripe:
		fsi->stripe = (unsigned long)arg;
		return 1;
	case Opt_debug_want_extra_isize:
		// The size must be even, at least 4, and fit in the part of the inode beyond the original
		// 128 bytes. With 256-byte inodes the top is 256 - 128 = 128, so 32 passes while 33 and
		// 130 are refused. inode_size must therefore be known before parsing.
		if ((arg & 1) || arg < 4 || arg > fsi->inode_size - EXT4_GOOD_OLD_INODE_SIZE) {
			ext4_log(sb, KERN_ERR, "Invalid want_extra_isize %d", arg);
			return -1;
		}
		fsi->want_extra_isize = (u32)arg;
		return 1;
	case Opt_inode_readahead_blks:
		// Zero is let through ahead of the power-of-two test, which it would fail. 32 is accepted
		// and 48 is refused; 1 << 30 is the largest power of two that an int holds.
		if (arg && (arg > (1 << 30) || !is_power_of_2((unsigned)arg))) {
			ext4_log(sb, KERN_ERR, "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31");
			return -1;
		}
		fsi->inode_readahead_blks = (u32)arg;
		return 1;
	case Opt_init_itable:
		// The option sets a bit and a number together, so the generic switch code cannot serve it.
		// The bare word takes the default multiplier; noinit_itable only clears the bit and leaves
		// the multiplier alone.
		fsi->mount_opt |= EXT4_MOUNT_INIT_INODE_TABLE;
		fsi->li_wait_mult = args->from ? (u32)arg : EXT4_DEF_LI_WAIT_MULT;
		return 1;
	case Opt_max_dir_size_kb:
		fsi->max_dir_size_kb = (u32)arg;
		return 1;
	default:
		break;
	}

	// The data modes share a group of bits, so a mount replaces the whole group. A remount never
	// alters it: naming the current mode is accepted, another mode is refused, and without a
	// journal the word is ignored with a warning.
	if (m->flags & MOPT_DATAJ) {
		if (is_remount) {
			if (!fsi->journal)
				ext4_log(sb, KERN_WARNING, "Remounting file system with no journal so ignoring journalled data option");
			else if ((fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) != m->mount_opt) {
				ext4_log(sb, KERN_ERR, "Cannot change data mode on remount");
				return -1;
			}
		} else {
			fsi->mount_opt = (fsi->mount_opt & ~EXT4_MOUNT_DATA_FLAGS) | m->mount_opt;
		}
		return 1;
	}
	// The two data_err words share one bit but carry neither SET nor CLEAR, so they must be
	// finished here, before the check below refuses such rows.
	if (token == Opt_data_err_abort) {
		fsi->mount_opt |= m->mount_opt;
		return 1;
	}
	if (token == Opt_data_err_ignore) {
		fsi->mount_opt &= ~m->mount_opt;
		return 1;
	}
	// A bare word counts as the value 1, and a CLEAR row then inverts the value. So "barrier=0"
	// clears the barrier bit just as "nobarrier" does, while "auto_da_alloc=0" becomes 1 and sets
	// the NO_AUTO_DA_ALLOC bit. Any nonzero value means on.
	if (!args->from)
		arg = 1;
	if (m->flags & MOPT_CLEAR)
		arg = !arg;
	else if (unlikely(!(m->flags & MOPT_SET))) {
		ext4_log(sb, KERN_WARNING, "buggy handling of option %s", opt);
		return -1;
	}
	if (arg != 0)
		fsi->mount_opt |= m->mount_opt;
	else
		fsi->mount_opt &= ~m->mount_opt;
	return 1;
}

} // namespace

extern "C" {

// Returns 1 when all words were accepted and 0 when one was refused, unlike the handler, which
// signals refusal with a negative number. The option string is cut up in place, so it must be
// writable. Words applied before a refused one stay applied; nothing here undoes them.
int ext4_parse_options(char *options, struct super_block *sb, unsigned long *journal_devnum,
		       unsigned int *journal_ioprio, int is_remount)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	substring_t args[MAX_OPT_ARGS];
	char *p;

	// No options at all is a success, and it also skips the block size check at the end.
	if (!options)
		return 1;
	while ((p = options) != nullptr) {
		// The comma is overwritten with a terminator so that the word stands alone. After the last
		// word comma is null, which ends the loop. For "acl,,debug" the words are "acl", an empty
		// one that is skipped, and "debug".
		char *comma = strchr(p, ',');
		if (comma)
			*comma++ = 0;
		options = comma;
		// "sb=" was taken before the rest, well-formed or not.
		if (!*p || strncmp(p, "sb=", 3) == 0)
			continue;
		// Must be reset for every word: the handler takes a non-null from as proof of a value, and
		// one left over from the word before would be read as this word's.
		args[0].to = args[0].from = nullptr;
		int token = match_token(p, tokens, args);
		if (handle_mount_opt(sb, p, token, args, journal_devnum, journal_ioprio, is_remount) < 0)
			return 0;
	}
	// Checked after the loop because a later dioread_lock may take the bit back, and because the
	// bit may have been on before parsing began. s_blocksize must already hold the volume's block
	// size.
	if ((fsi->mount_opt & EXT4_MOUNT_DIOREAD_NOLOCK) && sb->s_blocksize != PAGE_SIZE) {
		ext4_log(sb, KERN_ERR, "can't mount with dioread_nolock if block size != PAGE_SIZE");
		return 0;
	}
	return 1;
}

// With nodefs set, every setting that applies is written, one per line; otherwise only those that
// differ from the defaults, separated by commas. The separator goes in front of each option, so
// the output begins with one.
int ext4_print_options(struct seq_file *seq, struct super_block *sb, int nodefs)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	// The errors= lines are compared with the policy stored on disk, not with def_mount_opt, which
	// is why the loop below leaves those rows out.
	int def_errors = le16_to_cpu(es->s_error_policy);
	const char *sep = nodefs ? "\n" : ",";

// Both macros join str to "%s" at compile time, so str must be a string literal, and they rely on
// the local names seq and sep.
#define SEQ_OPTS_PUTS(str) seq_printf(seq, "%s" str, sep)
#define SEQ_OPTS_PRINT(str, arg) seq_printf(seq, "%s" str, sep, arg)
	if (fsi->sb_block != 1)
		SEQ_OPTS_PRINT("sb=%llu", (unsigned long long)fsi->sb_block);
	for (const struct mount_opts *m = ext4_mount_opts; m->token != Opt_err; m++) {
		int want_set = m->flags & MOPT_SET;
		// Only plain switches are printed by this loop. Rows without SET or CLEAR hold values or
		// data modes and are written further down. Opt_dax has to be named because its mask is 0:
		// no bit could ever be missing from it, so with nodefs it would be listed as if it were
		// on.
		if (((m->flags & (MOPT_SET | MOPT_CLEAR)) == 0) || (m->flags & (MOPT_CLEAR_ERR | MOPT_NOSUPPORT)) ||
		    m->token == Opt_dax)
			continue;
		// In the short form a row matters only if one of its bits differs from the defaults.
		if (!nodefs && !(m->mount_opt & (fsi->mount_opt ^ fsi->def_mount_opt)))
			continue;
		// A SET row is listed only when all its bits are on, a CLEAR row only when all are off. If
		// delalloc is the default and the volume was mounted with nodelalloc, the bit differs, the
		// delalloc row fails this test and "nodelalloc" is printed. With only the checksum bit on,
		// journal_async_commit is passed over.
		if ((want_set && (fsi->mount_opt & m->mount_opt) != m->mount_opt) ||
		    (!want_set && (fsi->mount_opt & m->mount_opt)))
			continue;
		SEQ_OPTS_PRINT("%s", token_text(m->token));
	}
	// The stored id is checked as well as the current one. If the disk reserves blocks for uid
	// 1000 and the mount said resuid=0, the current value equals the built-in default, yet it
	// still has to be shown because it overrides the disk.
	if (nodefs || !uid_eq(fsi->resuid, make_kuid(&init_user_ns, EXT4_DEF_RESUID)) ||
	    le16_to_cpu(es->s_reserved_uid) != EXT4_DEF_RESUID)
		SEQ_OPTS_PRINT("resuid=%u", from_kuid_munged(&init_user_ns, fsi->resuid));
	if (nodefs || !gid_eq(fsi->resgid, make_kgid(&init_user_ns, EXT4_DEF_RESGID)) ||
	    le16_to_cpu(es->s_reserved_gid) != EXT4_DEF_RESGID)
		SEQ_OPTS_PRINT("resgid=%u", from_kgid_munged(&init_user_ns, fsi->resgid));
	if ((fsi->mount_opt & EXT4_MOUNT_ERRORS_RO) && (nodefs || def_errors != EXT4_ERRORS_RO))
		SEQ_OPTS_PUTS("errors=remount-ro");
	if ((fsi->mount_opt & EXT4_MOUNT_ERRORS_CONT) && (nodefs || def_errors != EXT4_ERRORS_CONTINUE))
		SEQ_OPTS_PUTS("errors=continue");
	if ((fsi->mount_opt & EXT4_MOUNT_ERRORS_PANIC) && (nodefs || def_errors != EXT4_ERRORS_PANIC))
		SEQ_OPTS_PUTS("errors=panic");
	// The interval is in jiffies: "commit=30" at HZ 250 is stored as 7500 and printed as 30 again.
	if (nodefs || fsi->commit_interval != 5 * HZ)
		SEQ_OPTS_PRINT("commit=%lu", fsi->commit_interval / HZ);
	if (nodefs || fsi->min_batch_time != EXT4_DEF_MIN_BATCH_TIME)
		SEQ_OPTS_PRINT("min_batch_time=%u", fsi->min_batch_time);
	if (nodefs || fsi->max_batch_time != EXT4_DEF_MAX_BATCH_TIME)
		SEQ_OPTS_PRINT("max_batch_time=%u", fsi->max_batch_time);
	if (sb->s_flags & SB_I_VERSION)
		SEQ_OPTS_PUTS("i_version");
	if (nodefs || fsi->stripe)
		SEQ_OPTS_PRINT("stripe=%lu", fsi->stripe);
	// If no data mode bit is set, none of the branches matches and nothing is printed, even with
	// nodefs.
	if (nodefs || ((fsi->mount_opt ^ fsi->def_mount_opt) & EXT4_MOUNT_DATA_FLAGS)) {
		u32 mode = fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS;
		if (mode == EXT4_MOUNT_JOURNAL_DATA)
			SEQ_OPTS_PUTS("data=journal");
		else if (mode == EXT4_MOUNT_ORDERED_DATA)
			SEQ_OPTS_PUTS("data=ordered");
		else if (mode == EXT4_MOUNT_WRITEBACK_DATA)
			SEQ_OPTS_PUTS("data=writeback");
	}
	if (nodefs || fsi->inode_readahead_blks != EXT4_DEF_INODE_READAHEAD_BLKS)
		SEQ_OPTS_PRINT("inode_readahead_blks=%u", fsi->inode_readahead_blks);
	// The multiplier is shown only while the bit is on; the off state is listed by the loop above
	// as noinit_itable.
	if ((fsi->mount_opt & EXT4_MOUNT_INIT_INODE_TABLE) && (nodefs || fsi->li_wait_mult != EXT4_DEF_LI_WAIT_MULT))
		SEQ_OPTS_PRINT("init_itable=%u", fsi->li_wait_mult);
	if (nodefs || fsi->max_dir_size_kb)
		SEQ_OPTS_PRINT("max_dir_size_kb=%u", fsi->max_dir_size_kb);
	if (fsi->mount_opt & EXT4_MOUNT_DATA_ERR_ABORT)
		SEQ_OPTS_PUTS("data_err=abort");
	// This helper takes the separator as a single character, so sep must stay one character long.
	fscrypt_show_test_dummy_encryption(seq, *sep, sb);
#undef SEQ_OPTS_PUTS
#undef SEQ_OPTS_PRINT
	return 0;
}

// The mount table wants the short, comma-separated form, hence the 0 for nodefs.
int ext4_show_options(struct seq_file *seq, struct dentry *root)
{
	return ext4_print_options(seq, root->d_sb, 0);
}

} // extern "C"
