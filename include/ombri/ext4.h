/* ext4 volumes: the on-disk superblock and group descriptor, the feature sets, the
 * in-memory volume information, and the routines that read and check them. Every on-disk
 * integer is little-endian and goes through the byte-order accessors, so the host build and
 * the image read the same bytes the same way. */
#ifndef OMBRI_EXT4_H
#define OMBRI_EXT4_H

#include <ombri/buffer_head.h>
#include <ombri/completion.h>
#include <ombri/kobject.h>
#include <ombri/byteorder.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/jbd2.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/percpu_counter.h>
#include <ombri/rbtree.h>
#include <ombri/rwsem.h>
#include <ombri/shrinker.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>
#include <ombri/uidgid.h>
#include <ombri/workqueue.h>
#include <ombri/ratelimit.h>
#include <ombri/time64.h>
#include <ombri/types.h>

#define EXT4_SIGNATURE 0xEF53
#define EXT4_MIN_BLOCK_SIZE 1024
#define EXT4_MAX_BLOCK_LOG_SIZE 16
#define EXT4_MAX_BLOCK_SIZE (1 << EXT4_MAX_BLOCK_LOG_SIZE)
#define EXT4_MAX_CLUSTER_LOG_SIZE 30
#define EXT4_MIN_DESC_SIZE 32
#define EXT4_MIN_DESC_SIZE_64BIT 64
#define EXT4_MAX_DESC_SIZE EXT4_MIN_BLOCK_SIZE
#define EXT4_GOOD_OLD_INODE_SIZE 128
#define EXT4_GOOD_OLD_FIRST_INO 11
#define EXT4_GOOD_OLD_REV 0
#define EXT4_DYNAMIC_REV 1
#define EXT4_CRC32C_CHKSUM 1
#define EXT4_OS_HURD 1

/* s_fs_state */
#define EXT4_VALID_FS 0x0001
#define EXT4_ERROR_FS 0x0002
#define EXT4_ORPHAN_FS 0x0004

/* s_error_policy */
#define EXT4_ERRORS_CONTINUE 1
#define EXT4_ERRORS_RO 2
#define EXT4_ERRORS_PANIC 3

/* Compatible features. */
#define EXT4_FEATURE_COMPAT_JOURNAL 0x0004
#define EXT4_FEATURE_COMPAT_XATTRS 0x0008
#define EXT4_FEATURE_COMPAT_RESIZE_RESERVE 0x0010
#define EXT4_FEATURE_COMPAT_DIR_INDEX 0x0020
#define EXT4_FEATURE_COMPAT_SPARSE_SUPER2 0x0200
#define EXT4_FEATURE_COMPAT_STABLE_INODE_NUMBERS 0x0800

/* Incompatible features. */
#define EXT4_FEATURE_INCOMPAT_DIRENT_TYPE 0x0002
#define EXT4_FEATURE_INCOMPAT_NEEDS_RECOVERY 0x0004
#define EXT4_FEATURE_INCOMPAT_JOURNAL_DEVICE 0x0008
#define EXT4_FEATURE_INCOMPAT_META_BG 0x0010
#define EXT4_FEATURE_INCOMPAT_EXTENTS 0x0040
#define EXT4_FEATURE_INCOMPAT_64BIT 0x0080
#define EXT4_FEATURE_INCOMPAT_MULTI_MOUNT_PROTECT 0x0100
#define EXT4_FEATURE_INCOMPAT_FLEX_BG 0x0200
#define EXT4_FEATURE_INCOMPAT_EA_INODE 0x0400
#define EXT4_FEATURE_INCOMPAT_METADATA_CSUM_SEED 0x2000
#define EXT4_FEATURE_INCOMPAT_LARGE_DIR 0x4000
#define EXT4_FEATURE_INCOMPAT_INLINE_DATA 0x8000
#define EXT4_FEATURE_INCOMPAT_ENCRYPTION 0x10000
#define EXT4_FEATURE_INCOMPAT_CASEFOLD 0x20000
#define EXT4_FEATURE_INCOMPAT_SUPP 0x0003E7D6u
#define EXT4_FEATURE_INCOMPAT_UNSUPP (~EXT4_FEATURE_INCOMPAT_SUPP)

/* Read-only-compatible features. */
#define EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT4_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define EXT4_FEATURE_RO_COMPAT_HUGE_FILE 0x0008
#define EXT4_FEATURE_RO_COMPAT_UNINIT_BG 0x0010
#define EXT4_FEATURE_RO_COMPAT_DIR_NLINK 0x0020
#define EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE 0x0040
#define EXT4_FEATURE_RO_COMPAT_QUOTA 0x0100
#define EXT4_FEATURE_RO_COMPAT_BIGALLOC 0x0200
#define EXT4_FEATURE_RO_COMPAT_METADATA_CSUM 0x0400
#define EXT4_FEATURE_RO_COMPAT_READONLY 0x1000
#define EXT4_FEATURE_RO_COMPAT_PROJECT 0x2000
#define EXT4_FEATURE_RO_COMPAT_VERITY 0x8000
#define EXT4_FEATURE_RO_COMPAT_SUPP 0x0000A77Fu
#define EXT4_FEATURE_RO_COMPAT_UNSUPP (~(EXT4_FEATURE_RO_COMPAT_SUPP | EXT4_FEATURE_RO_COMPAT_READONLY))

/* What volumes offered as the older formats may carry. */
#define EXT2_FEATURE_INCOMPAT_SUPP 0x0012u
#define EXT3_FEATURE_INCOMPAT_SUPP 0x0016u
#define EXT2_FEATURE_RO_COMPAT_SUPP 0x0007u
#define EXT3_FEATURE_RO_COMPAT_SUPP 0x0007u

/* bg_state_flags */
#define EXT4_BG_INODE_UNINIT 0x0001
#define EXT4_BG_BLOCK_UNINIT 0x0002
#define EXT4_BG_INODE_ZEROED 0x0004

/* The superblock record, 1024 bytes at byte 1024 of the device (or at "sb=" 1 KiB blocks). */
struct ext4_disk_super {
	__le32 s_inode_total;
	__le32 s_block_total_lo;
	__le32 s_reserved_blocks_lo;
	__le32 s_free_blocks_lo;
	__le32 s_free_inodes;
	__le32 s_data_start_block;
	__le32 s_block_size_log;
	__le32 s_cluster_size_log;
	__le32 s_group_blocks;
	__le32 s_group_clusters;
	__le32 s_group_inodes;
	__le32 s_mount_time;
	__le32 s_write_time;
	__le16 s_mount_count;
	__le16 s_max_mount_count; /* signed on disk */
	__le16 s_signature;
	__le16 s_fs_state;
	__le16 s_error_policy;
	__le16 s_minor_revision;
	__le32 s_check_time;
	__le32 s_check_interval;
	__le32 s_creator_system;
	__le32 s_revision;
	__le16 s_reserved_uid;
	__le16 s_reserved_gid;
	__le32 s_first_normal_inode;
	__le16 s_inode_record_size;
	__le16 s_own_group;
	__le32 s_compat_features;
	__le32 s_incompat_features;
	__le32 s_ro_compat_features;
	u8 s_volume_uuid[16];
	char s_volume_label[16];
	char s_last_mount_path[64];
	__le32 s_compression_bitmap;
	u8 s_file_prealloc_blocks;
	u8 s_dir_prealloc_blocks;
	__le16 s_reserved_gdt_blocks;
	u8 s_journal_volume_uuid[16];
	__le32 s_journal_inode;
	__le32 s_journal_device;
	__le32 s_orphan_head;
	__le32 s_dir_hash_seed[4];
	u8 s_default_hash;
	u8 s_journal_backup_kind;
	__le16 s_group_desc_size;
	__le32 s_default_mount_flags;
	__le32 s_first_meta_group;
	__le32 s_format_time;
	__le32 s_journal_inode_copy[17];
	__le32 s_block_total_hi;
	__le32 s_reserved_blocks_hi;
	__le32 s_free_blocks_hi;
	__le16 s_min_extra_isize;
	__le16 s_want_extra_isize;
	__le32 s_misc_flags;
	__le16 s_stride;
	__le16 s_mmp_interval;
	__le64 s_mmp_block_nr;
	__le32 s_stripe_width;
	u8 s_flex_group_log;
	u8 s_checksum_kind;
	u8 s_encryption_level;
	u8 s_pad;
	__le64 s_lifetime_kib_written;
	__le32 s_snapshot_inode;
	__le32 s_snapshot_id;
	__le64 s_snapshot_reserved;
	__le32 s_snapshot_list;
	__le32 s_error_total;
	__le32 s_first_error_time;
	__le32 s_first_error_inode;
	__le64 s_first_error_block;
	u8 s_first_error_func[32];
	__le32 s_first_error_line;
	__le32 s_last_error_time;
	__le32 s_last_error_inode;
	__le32 s_last_error_line;
	__le64 s_last_error_block;
	u8 s_last_error_func[32];
	u8 s_mount_options_text[64];
	__le32 s_user_quota_inode;
	__le32 s_group_quota_inode;
	__le32 s_overhead_clusters;
	__le32 s_backup_groups[2];
	u8 s_encryption_modes[4];
	u8 s_encryption_salt[16];
	__le32 s_lost_found_inode;
	__le32 s_project_quota_inode;
	__le32 s_stored_csum_seed;
	u8 s_write_time_hi;
	u8 s_mount_time_hi;
	u8 s_format_time_hi;
	u8 s_check_time_hi;
	u8 s_first_error_time_hi;
	u8 s_last_error_time_hi;
	u8 s_reserved_pad[2];
	__le16 s_name_encoding;
	__le16 s_name_encoding_flags;
	__le32 s_reserved[95];
	__le32 s_checksum;
};

/* A block-group descriptor; the fields from 0x20 on exist only in 64-byte descriptors. */
struct ext4_disk_group_desc {
	__le32 bg_block_map_lo;
	__le32 bg_inode_map_lo;
	__le32 bg_inode_table_lo;
	__le16 bg_free_clusters_lo;
	__le16 bg_free_inodes_lo;
	__le16 bg_dir_count_lo;
	__le16 bg_state_flags;
	__le32 bg_snapshot_map_lo;
	__le16 bg_block_map_csum_lo;
	__le16 bg_inode_map_csum_lo;
	__le16 bg_unused_inodes_lo;
	__le16 bg_desc_csum;
	__le32 bg_block_map_hi;
	__le32 bg_inode_map_hi;
	__le32 bg_inode_table_hi;
	__le16 bg_free_clusters_hi;
	__le16 bg_free_inodes_hi;
	__le16 bg_dir_count_hi;
	__le16 bg_unused_inodes_hi;
	__le32 bg_snapshot_map_hi;
	__le16 bg_block_map_csum_hi;
	__le16 bg_inode_map_csum_hi;
	__le32 bg_reserved;
};

#define EXT4_BG_BLOCK_BITMAP_CSUM_HI_END 0x3A
#define EXT4_BG_INODE_BITMAP_CSUM_HI_END 0x3C

/* The on-disk inode record; bytes from 0x80 on exist when the inode size exceeds 128, and
 * only the first di_extra_isize of them are in use. */
struct ext4_disk_inode {
	__le16 di_mode;
	__le16 di_uid_lo;
	__le32 di_size_lo;
	__le32 di_atime;
	__le32 di_ctime;
	__le32 di_mtime;
	__le32 di_dtime;
	__le16 di_gid_lo;
	__le16 di_links;
	__le32 di_blocks_lo;
	__le32 di_flags;
	__le32 di_version_lo;
	__le32 di_block_area[15];
	__le32 di_generation;
	__le32 di_xattr_block_lo;
	__le32 di_size_hi;
	__le32 di_obsolete_faddr;
	__le16 di_blocks_hi;
	__le16 di_xattr_block_hi;
	__le16 di_uid_hi;
	__le16 di_gid_hi;
	__le16 di_checksum_lo;
	__le16 di_reserved;
	__le16 di_extra_isize;
	__le16 di_checksum_hi;
	__le32 di_ctime_extra;
	__le32 di_mtime_extra;
	__le32 di_atime_extra;
	__le32 di_crtime;
	__le32 di_crtime_extra;
	__le32 di_version_hi;
	__le32 di_projid;
};

/* Whether a field of the extended part fits in an inode with this extra size. */
#define EXT4_FITS_IN_INODE(extra_isize, field) \
	(__builtin_offsetof(struct ext4_disk_inode, field) + sizeof(((struct ext4_disk_inode *)0)->field) <= \
	 EXT4_GOOD_OLD_INODE_SIZE + (unsigned)(extra_isize))

/* The option flag word, mount_opt: each bit is named by the option that sets it. */
#define EXT4_MOUNT_NO_MBCACHE 0x00000001
#define EXT4_MOUNT_GRPID 0x00000004
#define EXT4_MOUNT_DEBUG 0x00000008
#define EXT4_MOUNT_ERRORS_CONT 0x00000010
#define EXT4_MOUNT_ERRORS_RO 0x00000020
#define EXT4_MOUNT_ERRORS_PANIC 0x00000040
#define EXT4_MOUNT_ERRORS_MASK 0x00000070
#define EXT4_MOUNT_MINIX_DF 0x00000080
#define EXT4_MOUNT_NOLOAD 0x00000100
#define EXT4_MOUNT_DATA_FLAGS 0x00000C00
#define EXT4_MOUNT_JOURNAL_DATA 0x00000400
#define EXT4_MOUNT_ORDERED_DATA 0x00000800
#define EXT4_MOUNT_WRITEBACK_DATA 0x00000C00
#define EXT4_MOUNT_NO_UID32 0x00002000
#define EXT4_MOUNT_XATTR_USER 0x00004000
#define EXT4_MOUNT_POSIX_ACL 0x00008000
#define EXT4_MOUNT_NO_AUTO_DA_ALLOC 0x00010000
#define EXT4_MOUNT_BARRIER 0x00020000
#define EXT4_MOUNT_QUOTA 0x00040000
#define EXT4_MOUNT_USRQUOTA 0x00080000
#define EXT4_MOUNT_GRPQUOTA 0x00100000
#define EXT4_MOUNT_PRJQUOTA 0x00200000
#define EXT4_MOUNT_DIOREAD_NOLOCK 0x00400000
#define EXT4_MOUNT_JOURNAL_CHECKSUM 0x00800000
#define EXT4_MOUNT_JOURNAL_ASYNC_COMMIT 0x01000000
#define EXT4_MOUNT_WARN_ON_ERROR 0x02000000
#define EXT4_MOUNT_INLINECRYPT 0x04000000
#define EXT4_MOUNT_DELALLOC 0x08000000
#define EXT4_MOUNT_DATA_ERR_ABORT 0x10000000
#define EXT4_MOUNT_BLOCK_VALIDITY 0x20000000
#define EXT4_MOUNT_DISCARD 0x40000000
#define EXT4_MOUNT_INIT_INODE_TABLE 0x80000000u

/* mount_opt2 */
#define EXT4_MOUNT2_EXPLICIT_DELALLOC 0x1
#define EXT4_MOUNT2_STD_GROUP_SIZE 0x2
#define EXT4_MOUNT2_HURD_COMPAT 0x4
#define EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM 0x8

/* s_default_mount_flags */
#define EXT4_DEFM_DEBUG 0x0001
#define EXT4_DEFM_BSDGROUPS 0x0002
#define EXT4_DEFM_UID16 0x0010
#define EXT4_DEFM_JMODE 0x0060
#define EXT4_DEFM_JMODE_DATA 0x0020
#define EXT4_DEFM_JMODE_ORDERED 0x0040
#define EXT4_DEFM_JMODE_WBACK 0x0060
#define EXT4_DEFM_NOBARRIER 0x0100
#define EXT4_DEFM_DISCARD 0x0400
#define EXT4_DEFM_NODELALLOC 0x0800

/* mount_flags */
#define EXT4_MF_FS_ABORTED 0x0002
/* fs_flags bit: the volume was shut down by force */
#define EXT4_FLAGS_SHUTDOWN 1

#define EXT4_DEF_INODE_READAHEAD_BLKS 32
#define EXT4_DEF_LI_WAIT_MULT 10
#define EXT4_DEF_MIN_BATCH_TIME 0
#define EXT4_DEF_MAX_BATCH_TIME 15000
#define EXT4_MAX_TRANS_DATA 64u
#define EXT4_DEF_RESUID 0
#define EXT4_DEF_RESGID 0
#define EXT4_ROOT_INO 2
#define EXT4_BOOT_LOADER_INO 5
#define EXT4_JOURNAL_INO 8
#define EXT4_SUPER_MAGIC 0xEF53
#define EXT4_LOCK_TABLE_SIZE 128
#define EXT4_NAME_LEN 255

/* The in-memory volume information, one per mounted volume, in the VFS superblock's
 * private pointer. It grows with the work that uses each field. */
struct ext4_cpu_alloc_group;
struct ext4_fs_info {
	unsigned long desc_size;
	unsigned long inodes_per_block;
	unsigned long blocks_per_group;
	unsigned long clusters_per_group;
	unsigned long inodes_per_group;
	unsigned long itable_blocks_per_group;
	unsigned long desc_blocks;
	unsigned long descs_per_block;
	u32 groups_count;
	u32 cluster_ratio;
	u32 cluster_bits;
	struct buffer_head *super_bh;
	struct ext4_disk_super *disk_super;
	struct buffer_head **desc_bh;
	u32 mount_opt;
	u32 mount_opt2;
	u32 mount_flags;
	unsigned long fs_flags;
	journal_t *journal;
	struct ratelimit_state err_ratelimit;
	u64 sb_block;
	u16 mount_state;
	int addr_per_block_bits;
	int desc_per_block_bits;
	int inode_size;
	int first_ino;
	u32 csum_seed;
	u64 sectors_written_start;
	u64 kib_written;
	u32 first_unzeroed_group;
	/* The volume's pending lazy inode-table initialisation, or null. */
	struct ext4_li_request *li_request;
	struct ratelimit_state msg_ratelimit;
	struct ratelimit_state warning_ratelimit;
	struct super_block *sb;
	/* Mount's own state, from the options and the superblock's defaults. */
	u32 def_mount_opt;
	u32 def_mount_opt2;
	kuid_t resuid;
	kgid_t resgid;
	unsigned long commit_interval;
	u32 min_batch_time;
	u32 max_batch_time;
	u32 inode_readahead_blks;
	u32 li_wait_mult;
	u32 want_extra_isize;
	u32 max_dir_size_kb;
	unsigned long stripe;
	unsigned long overhead;
	u32 blockmap_groups;
	loff_t bitmap_maxbytes;
	u32 extent_max_zeroout_kb;
	u32 hash_seed[4];
	int def_hash_version;
	int hash_unsigned;
	int journal_ioprio;
	atomic64_t resv_clusters;
	spinlock_t *bg_locks;
	/* Group-lock contention, 0..8, read by the allocator's scan. */
	atomic_t lock_contention;
	/* The allocator: one record per group, the buddy layout, tunables, statistics and
	 * the frees waiting for their transaction's commit. */
	struct ext4_group_info **group_info;
	/* Slots of the record table: growth replaces the table under RCU before it adds groups. */
	u32 group_info_slots;
	u16 *mb_offsets;
	u32 *mb_maxs;
	u32 mb_stream_req;
	u32 mb_max_to_scan;
	u32 mb_min_to_scan;
	u32 mb_stats;
	u32 mb_order2_req;
	u32 mb_group_prealloc;
	atomic_t stat_allocated;
	atomic_t stat_requests;
	atomic_t stat_success;
	atomic_t stat_extents_scanned;
	atomic_t stat_goal_hits;
	atomic_t stat_order2_hits;
	atomic_t stat_breaks;
	atomic_t stat_lost_chunks;
	atomic_t stat_preallocated;
	atomic_t stat_discarded;
	unsigned long stat_buddies_generated;
	u64 stat_generation_time;
	spinlock_t mb_stat_lock;
	spinlock_t mb_shared_lock;
	struct list_head mb_pending_frees;
	u64 pending_free_clusters;
	/* Each CPU's group of small-file preallocations. */
	struct ext4_cpu_alloc_group __percpu *cpu_groups;
	/* The minimum length, in clusters, of the last trim that finished. */
	atomic_t last_trim_minlen;
	u32 mb_last_group;
	u32 mb_last_start;
	struct percpu_counter freeclusters_counter;
	struct percpu_counter freeinodes_counter;
	struct percpu_counter dirs_counter;
	struct percpu_counter dirtyclusters_counter;
	struct percpu_counter sra_exceeded_retry_limit;
	struct list_head orphan_list;
	struct mutex s_orphan_lock;
	struct block_device *journal_bdev;
	struct workqueue_struct *rsv_conversion_wq;
	struct mb_cache *ea_block_cache;
	struct mb_cache *ea_inode_cache;
	/* Serialises the superblock's metadata updates and the commit callbacks. */
	spinlock_t md_lock;
	/* The extent status caches of the volume's inodes: inodes holding reclaimable
	 * entries, the shrinker and its statistics. */
	struct list_head es_list;
	spinlock_t es_lock;
	int es_nr_inode;
	struct shrinker es_shrinker;
	atomic64_t es_all_cnt;
	atomic64_t es_shk_cnt;
	atomic64_t es_hits;
	atomic64_t es_misses;
	u64 es_scan_time_avg;
	u64 es_scan_time_max;
	unsigned long es_shrunk_avg;
	bool es_registered;
	/* 4 for "ext4", 3 for "ext3", 2 for "ext2": the type the volume was mounted as. */
	int mount_type;
	/* The inode allocator's goal group from sysfs, 0 for none. */
	u32 inode_goal;
	/* The volume's sysfs directory, whose final release completes kobj_unregister (unmount
	 * waits for it before the information goes), and its proc directory. */
	struct kobject kobj;
	struct completion kobj_unregister;
	bool kobj_added;
	struct proc_dir_entry *proc;
	/* Multi-mount protection's thread while it runs (cleared by the thread as it ends),
	 * and the reference unmount stops it through. */
	struct task_struct *mmp_task;
	struct task_struct *mmp_task_ref;
	/* Journalled quota: the quota files' names per type and their format. */
	char *qf_names[3];
	int jquota_fmt;
	/* The test policy of "test_dummy_encryption" (its context, or none). */
	struct fscrypt_dummy_context dummy_enc;
};

static inline struct ext4_fs_info *EXT4_SB(struct super_block *sb)
{
	return (struct ext4_fs_info *)sb->s_fs_info;
}

/* Inode flags kept in di_flags (the generic file-attribute values). */
#define EXT4_SYNC_FL 0x00000008
#define EXT4_IMMUTABLE_FL 0x00000010
#define EXT4_APPEND_FL 0x00000020
#define EXT4_NOATIME_FL 0x00000080
#define EXT4_ENCRYPT_FL 0x00000800
#define EXT4_INDEX_FL 0x00001000
#define EXT4_JOURNAL_DATA_FL 0x00004000
#define EXT4_DIRSYNC_FL 0x00010000
#define EXT4_HUGE_FILE_FL 0x00040000
#define EXT4_EXTENTS_FL 0x00080000
#define EXT4_VERITY_FL 0x00100000
#define EXT4_EA_INODE_FL 0x00200000
#define EXT4_INLINE_DATA_FL 0x10000000
#define EXT4_CASEFOLD_FL 0x40000000

/* Runtime state bits, bit 32 + n of i_flag_bits. */
#define EXT4_STATE_IN_INODE_XATTRS 2

/* iget flags */
#define EXT4_IGET_NORMAL 0
#define EXT4_IGET_SPECIAL 0x0001 /* reserved numbers allowed */
#define EXT4_IGET_HANDLE 0x0002
#define EXT4_IGET_BAD 0x0004
#define EXT4_IGET_RESERVED_OK EXT4_IGET_SPECIAL
#define EXT4_IGET_BY_HANDLE EXT4_IGET_HANDLE

/* The in-memory inode: the VFS inode and what ext4 keeps of the record beside it. */
struct ext4_inode_info {
	__le32 i_map_area[15];
	u32 i_deletion_time;
	u64 i_xattr_block;
	u32 i_home_group;
	u32 i_dir_lookup_start;
	u32 i_last_group_used;
	unsigned long i_flag_bits;
	struct rw_semaphore xattr_sem;
	struct list_head i_orphan_link;
	loff_t i_size_on_disk;
	struct rw_semaphore i_data_sem;
	struct rw_semaphore i_mmap_sem;
	struct jbd2_inode *i_jbd_inode;
	spinlock_t i_raw_update_lock;
	struct timespec64 i_creation_time;
	u16 i_extra_isize;
	u16 i_inline_offset;
	u16 i_inline_bytes; /* inline capacity: 60 + the "data" value size, 0 without */
	u32 i_checksum_seed;
	u32 i_project;
	u32 i_reserved_data_blocks;
	tid_t i_fsync_tid;
	tid_t i_fdatasync_tid;
	/* The extent status cache: entries by start, the last one used, and the inode's
	 * place on its volume's shrink list. */
	struct rb_root i_es_root;
	struct extent_status *i_es_last_hit;
	rwlock_t i_es_lock;
	struct list_head i_es_list;
	u32 i_es_all_nr;
	u32 i_es_shk_nr;
	u32 i_es_shrink_lblk;
	/* The file's preallocations (RCU list) and the lock for changes to it. */
	struct list_head i_preallocs;
	spinlock_t i_prealloc_guard;
	/* Delayed allocation's reservation count lock, and the io_ends whose unwritten
	 * extents wait for conversion after their I/O (the list, its lock, the work item that
	 * drains it and the count of io_ends still marked for conversion). */
	spinlock_t i_reservation_lock;
	spinlock_t i_conversion_lock;
	struct list_head i_conversion_list;
	struct work_struct i_conversion_work;
	atomic_t i_unwritten_ios;
	/* The inode's quota records, and its space reserved but not yet allocated. */
	struct dquot *i_dquot[3];
	long long i_reserved_quota;
	struct inode vfs_inode;
};

static inline struct ext4_inode_info *EXT4_I(struct inode *inode)
{
	return container_of(inode, struct ext4_inode_info, vfs_inode);
}
static inline u32 ext4_inode_flags(struct inode *inode) { return (u32)EXT4_I(inode)->i_flag_bits; }

/* Feature tests on the in-memory superblock copy. */
static inline bool ext4_has_compat(struct super_block *sb, u32 bit)
{
	return le32_to_cpu(EXT4_SB(sb)->disk_super->s_compat_features) & bit;
}
static inline bool ext4_has_incompat(struct super_block *sb, u32 bit)
{
	return le32_to_cpu(EXT4_SB(sb)->disk_super->s_incompat_features) & bit;
}
static inline bool ext4_has_ro_compat(struct super_block *sb, u32 bit)
{
	return le32_to_cpu(EXT4_SB(sb)->disk_super->s_ro_compat_features) & bit;
}
static inline bool ext4_has_metadata_csum(struct super_block *sb)
{
	return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM);
}
static inline bool ext4_has_group_desc_csum(struct super_block *sb)
{
	return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM | EXT4_FEATURE_RO_COMPAT_UNINIT_BG);
}

/* 40-bit superblock times: the low 32 bits in the main field, bits 32..39 in the _hi byte. */
static inline time64_t ext4_get_super_time(__le32 lo, u8 hi)
{
	return (time64_t)((u64)le32_to_cpu(lo) | (u64)hi << 32);
}
static inline void ext4_set_super_time(__le32 *lo, u8 *hi, time64_t t)
{
	u64 v = t < 0 ? 0 : (u64)t > 0xFFFFFFFFFFull ? 0xFFFFFFFFFFull : (u64)t;
	*lo = cpu_to_le32((u32)v);
	*hi = (u8)(v >> 32);
}
#define ext4_super_time(es, field) ext4_get_super_time((es)->field, (es)->field##_hi)
#define ext4_set_super_time_field(es, field, t) ext4_set_super_time(&(es)->field, &(es)->field##_hi, t)

static inline u64 ext4_blocks_count(const struct ext4_disk_super *es, bool is_64bit)
{
	return le32_to_cpu(es->s_block_total_lo) | (is_64bit ? (u64)le32_to_cpu(es->s_block_total_hi) << 32 : 0);
}
static inline u64 ext4_free_blocks_count(const struct ext4_disk_super *es, bool is_64bit)
{
	return le32_to_cpu(es->s_free_blocks_lo) | (is_64bit ? (u64)le32_to_cpu(es->s_free_blocks_hi) << 32 : 0);
}

__BEGIN_DECLS
/* Messages, in the volume's formats and rate limits. */
__printf(3, 4) void __ext4_log(struct super_block *sb, const char *level, const char *fmt, ...);
__printf(4, 5) void __ext4_warn(struct super_block *sb, const char *function, unsigned int line,
				const char *fmt, ...);
#define ext4_log(sb, level, ...) __ext4_log(sb, level, __VA_ARGS__)
#define ext4_warn(sb, ...) __ext4_warn(sb, __func__, __LINE__, __VA_ARGS__)

/* The error path: print, record in the superblock, commit, then apply errors=. */
__printf(4, 5) void __ext4_fs_error(struct super_block *sb, const char *function, unsigned int line,
				    const char *fmt, ...);
#define ext4_fs_error(sb, ...) __ext4_fs_error(sb, __func__, __LINE__, __VA_ARGS__)
void ext4_record_error(struct super_block *sb, const char *function, unsigned int line);
void ext4_apply_error_policy(struct super_block *sb);

/* Descriptor accessors: one getter and one setter per low/high field pair. */
u64 ext4_block_bitmap(struct super_block *sb, const struct ext4_disk_group_desc *bg);
u64 ext4_inode_bitmap(struct super_block *sb, const struct ext4_disk_group_desc *bg);
u64 ext4_inode_table(struct super_block *sb, const struct ext4_disk_group_desc *bg);
u32 ext4_free_group_clusters(struct super_block *sb, const struct ext4_disk_group_desc *bg);
u32 ext4_free_inodes_count(struct super_block *sb, const struct ext4_disk_group_desc *bg);
u32 ext4_used_dirs_count(struct super_block *sb, const struct ext4_disk_group_desc *bg);
u32 ext4_itable_unused_count(struct super_block *sb, const struct ext4_disk_group_desc *bg);
void ext4_block_bitmap_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u64 blk);
void ext4_inode_bitmap_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u64 blk);
void ext4_inode_table_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u64 blk);
void ext4_free_group_clusters_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u32 count);
void ext4_free_inodes_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u32 count);
void ext4_used_dirs_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u32 count);
void ext4_itable_unused_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u32 count);

/* Checksums. */
u32 ext4_chksum(u32 crc, const void *address, unsigned int length);
u32 ext4_superblock_csum(const struct ext4_disk_super *es);
int ext4_superblock_csum_verify(struct super_block *sb, const struct ext4_disk_super *es);
void ext4_super_csum_update(struct super_block *sb);
u32 ext4_volume_csum_seed(const struct ext4_disk_super *es);
u16 ext4_gd_csum_compute(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gdp);
int ext4_gd_csum_check(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gdp);
void ext4_gd_csum_store(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gdp);

/* Layout. */
int ext4_group_has_backup(struct super_block *sb, u32 group);
unsigned long ext4_group_desc_blocks(struct super_block *sb, u32 group);
u64 ext4_desc_block_location(struct super_block *sb, u64 sb_block, unsigned long n);
u64 ext4_group_first_block(struct super_block *sb, u32 group);
void ext4_update_dynamic_rev(struct super_block *sb);

/* Commits the in-memory superblock copy to its buffer and, with `sync`, to the disk. */
int ext4_write_super(struct super_block *sb, int sync);
u64 ext4_sectors_written(struct super_block *sb);

/* Mount's feature gate; `as_type` is 4 for "ext4", 3 for "ext3", 2 for "ext2". */
int ext4_features_allow_mount(struct super_block *sb, int readonly);
int ext4_older_type_allows(struct super_block *sb, int as_type, int readonly);

/* Inode records: times, device numbers, checksums, and the raw record of a number. */
struct timespec64 ext4_decode_time(__le32 base, const __le32 *extra);
void ext4_encode_time(struct timespec64 t, __le32 *base, __le32 *extra);
dev_t ext4_decode_dev(const __le32 *block_area);
void ext4_encode_dev(dev_t dev, __le32 *block_area);
u32 ext4_inode_csum_seed(struct super_block *sb, u32 ino, __le32 generation);
u32 ext4_inode_checksum(struct super_block *sb, const struct ext4_disk_inode *raw, u32 seed);
int ext4_inode_csum_verify(struct super_block *sb, const struct ext4_disk_inode *raw, u32 ino);
void ext4_inode_csum_store(struct super_block *sb, struct ext4_disk_inode *raw, u32 ino);
struct ext4_disk_inode *ext4_raw_inode(struct super_block *sb, u32 ino, struct buffer_head **bh);

/* Mount, the volume's super operations and its file-system types. */
struct kstatfs;
struct seq_file;
extern struct file_system_type ext4_fs_type;
extern struct file_system_type ext3_fs_type;
extern struct file_system_type ext2_fs_type;
struct dentry *ext4_mount_dev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data);
int ext4_fill_super(struct super_block *sb, void *data, int silent);
int ext4_volume_statfs(struct dentry *dentry, struct kstatfs *buf);
int ext4_sync_fs(struct super_block *sb, int wait);
int ext4_freeze_volume(struct super_block *sb);
int ext4_thaw_volume(struct super_block *sb);
void ext4_put_super(struct super_block *sb);

/* The volume's directories in sysfs and proc, and the "ext4" and "features" ones above
 * them. Unregistering removes the files; the put drops the object and waits for its
 * release, the last step before the volume information goes. */
int ext4_sysfs_register(struct super_block *sb);
void ext4_sysfs_unregister(struct super_block *sb);
void ext4_sysfs_put(struct super_block *sb);
int ext4_sysfs_init(void);
void ext4_sysfs_exit(void);
struct kobject *ext4_sysfs_root(void);
int ext4_force_commit_volume(struct super_block *sb);
int ext4_prepare_super(struct super_block *sb, struct ext4_disk_super *es, int read_only);
void ext4_mark_recovery_complete(struct super_block *sb, struct ext4_disk_super *es);
void ext4_set_journal_params(struct super_block *sb, journal_t *journal);
int ext4_init_fs(void);

/* Options: 1 accepted, 0 refused. */
int ext4_parse_options(char *options, struct super_block *sb, unsigned long *journal_devnum,
		       unsigned int *journal_ioprio, int is_remount);
int ext4_print_options(struct seq_file *seq, struct super_block *sb, int nodefs);
int ext4_show_options(struct seq_file *seq, struct dentry *root);
int ext4_remount(struct super_block *sb, int *flags, char *data);

/* Inodes. */
struct inode *__ext4_iget(struct super_block *sb, unsigned long ino, unsigned int flags, const char *function,
			  unsigned int line);
#define ext4_iget(sb, ino, flags) __ext4_iget((sb), (ino), (flags), __func__, __LINE__)
struct inode *ext4_inode_alloc(struct super_block *sb);
void ext4_inode_destroy(struct inode *inode);
void ext4_inode_free(struct inode *inode);
int ext4_drop_inode(struct inode *inode);
void ext4_evict_inode(struct inode *inode);
int ext4_init_inode_cache(void);
void ext4_sync_vfs_flags(struct inode *inode);
__printf(5, 6) void __ext4_inode_error(struct inode *inode, const char *function, unsigned int line, u64 block,
				       const char *fmt, ...);
#define ext4_inode_error(inode, ...) __ext4_inode_error(inode, __func__, __LINE__, 0, __VA_ARGS__)
void ext4_fs_abort(struct super_block *sb, const char *reason);

/* The 1 KiB block named by a leading "sb=" (1 without one); *options moves past it. */
u64 ext4_sb_block_option(char **options);

/* Reading the volume: the superblock at 1 KiB block `sb_block`, its checks, the descriptor
 * blocks and their check. 0 or a negative errno; on failure nothing is left held. */
int ext4_load_volume(struct super_block *sb, u64 sb_block, int silent);
void ext4_release_volume(struct super_block *sb);
struct ext4_disk_group_desc *ext4_get_group_desc(struct super_block *sb, u32 group, struct buffer_head **bh);
__END_DECLS

#endif
