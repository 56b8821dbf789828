/* The block journal: a circular log of whole blocks through which a file system makes its
 * metadata changes atomic. Handles join the running transaction, the commit thread writes
 * each transaction to the log, checkpointing writes the blocks home and frees log space,
 * and recovery replays every complete transaction after a crash. */
#ifndef OMBRI_JBD2_H
#define OMBRI_JBD2_H

#include <ombri/atomic.h>
#include <ombri/buffer_head.h>
#include <ombri/byteorder.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/spinlock.h>
#include <ombri/compiler.h>
#include <ombri/timer.h>
#include <ombri/types.h>
#include <ombri/wait.h>

/* ---- The on-disk format. Every field is big-endian. ---- */

#define JBD2_MAGIC_NUMBER 0xc03b3998U

/* Values of h_blocktype. They are part of the disk format, so existing numbers cannot be reused or
   changed. */
#define JBD2_DESCRIPTOR_BLOCK 1
#define JBD2_COMMIT_BLOCK 2
#define JBD2_SUPERBLOCK_V1 3
#define JBD2_SUPERBLOCK_V2 4
#define JBD2_REVOKE_BLOCK 5

#define JBD2_MIN_JOURNAL_BLOCKS 1024U

#define JBD2_CRC32_CHKSUM 1
#define JBD2_MD5_CHKSUM 2
#define JBD2_SHA1_CHKSUM 3
#define JBD2_CRC32C_CHKSUM 4
#define JBD2_CRC32_CHKSUM_SIZE 4
/* 32 bytes of checksum space in words of 4, so 8 entries; a CRC32 fills just the first. */
#define JBD2_CHECKSUM_BYTES (32 / sizeof(u32))

/* Compatible and incompatible features live in separate superblock words, which is why this value
   and the next are both 1. A flag means something only together with its word. */
#define JBD2_FEATURE_COMPAT_CHECKSUM 0x00000001U
#define JBD2_FEATURE_INCOMPAT_REVOKE 0x00000001U
#define JBD2_FEATURE_INCOMPAT_64BIT 0x00000002U
#define JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT 0x00000004U
#define JBD2_FEATURE_INCOMPAT_CSUM_V2 0x00000008U
#define JBD2_FEATURE_INCOMPAT_CSUM_V3 0x00000010U
#define JBD2_KNOWN_COMPAT_FEATURES JBD2_FEATURE_COMPAT_CHECKSUM
#define JBD2_KNOWN_ROCOMPAT_FEATURES 0U
/* The union of the five incompatible flags: 1 + 2 + 4 + 8 + 16 = 0x1f. A new flag has to be added
   here as well, or journals that use it count as unknown. */
#define JBD2_KNOWN_INCOMPAT_FEATURES 0x1fU

/* Marks a block whose own first word equals the journal magic. The log copy has that word cleared,
   since a scan could otherwise take file system data for a journal header, and recovery puts the
   magic back. */
#define JBD2_FLAG_ESCAPE 1
#define JBD2_FLAG_SAME_UUID 2
#define JBD2_FLAG_DELETED 4
#define JBD2_FLAG_LAST_TAG 8

/* Begins each of the journal's own blocks. The magic and the sequence together tell a live block
   from a leftover of an earlier pass round the log, so both have to be checked. */
typedef struct journal_header_s {
	__be32 h_magic;
	__be32 h_blocktype;
	__be32 h_sequence;
} journal_header_t;

/* Repeats the three header words flat, so it can be read as a journal_header_t first. The fields
   end at byte 60, and the 8-byte alignment of h_commit_sec rounds the size up to 64. */
struct commit_header {
	__be32 h_magic;
	__be32 h_blocktype;
	__be32 h_sequence;
	unsigned char h_chksum_type;
	unsigned char h_chksum_size;
	unsigned char h_padding[2];
	__be32 h_chksum[JBD2_CHECKSUM_BYTES];
	__be64 h_commit_sec;
	__be32 h_commit_nsec;
};

/* The wider tag has room for a full 32-bit checksum, whereas the older tag below keeps 16 bits of
   it. */
typedef struct journal_block_tag3_s {
	__be32 t_blocknr;
	__be32 t_flags;
	__be32 t_blocknr_high;
	__be32 t_checksum;
} journal_block_tag3_t;

/* Checksum and flags share the second word, which puts t_flags at offset 6. The high half of the
   block number comes last so that journals with 32-bit block numbers can leave it out. The step
   from tag to tag therefore comes from journal_tag_bytes, and indexing an array of this type would
   go astray. */
typedef struct journal_block_tag_s {
	__be32 t_blocknr;
	__be16 t_checksum;
	__be16 t_flags;
	__be32 t_blocknr_high;
} journal_block_tag_t;

struct jbd2_journal_block_tail {
	__be32 t_checksum;
};

/* The revoked block numbers follow directly after these 16 bytes. Their width depends on the
   64-bit feature, so they have no array member here. */
typedef struct jbd2_journal_revoke_header_s {
	journal_header_t r_header;
	__be32 r_count;
} jbd2_journal_revoke_header_t;

typedef struct journal_superblock_s {
	journal_header_t s_header;
	__be32 s_blocksize;
	__be32 s_maxlen;
	__be32 s_first;
	__be32 s_sequence;
	/* Zero stands for an empty log with nothing to replay; otherwise it is the log block where
	   recovery begins. */
	__be32 s_start;
	__be32 s_errno;
	__be32 s_feature_compat;
	__be32 s_feature_incompat;
	__be32 s_feature_ro_compat;
	__u8 s_uuid[16];
	__be32 s_nr_users;
	__be32 s_dynsuper;
	__be32 s_max_transaction;
	__be32 s_max_trans_data;
	__u8 s_checksum_type;
	__u8 s_padding2[3];
	/* Reserve for later fields. It spans 42 * 4 = 168 bytes, from 84 to 252, so a new field must
	   be paid for by shrinking it or the checksum leaves its fixed offset. */
	__u32 s_padding[42];
	__be32 s_checksum;
	__u8 s_users[16 * 48];
} journal_superblock_t;

/* These checks pin the disk layout at build time: a reordered field, a changed type or unexpected
   padding stops the build instead of producing journals that other implementations cannot read. */
static_assert(sizeof(journal_header_t) == 12);
static_assert(sizeof(struct commit_header) == 64);
static_assert(offsetof(struct commit_header, h_chksum) == 16);
static_assert(offsetof(struct commit_header, h_commit_sec) == 48);
static_assert(offsetof(struct commit_header, h_commit_nsec) == 56);
static_assert(sizeof(journal_block_tag3_t) == 16);
static_assert(sizeof(journal_block_tag_t) == 12);
static_assert(offsetof(journal_block_tag_t, t_flags) == 6);
static_assert(offsetof(journal_block_tag3_t, t_checksum) == 12);
static_assert(sizeof(jbd2_journal_revoke_header_t) == 16);
static_assert(sizeof(journal_superblock_t) == 1024);
static_assert(offsetof(journal_superblock_t, s_errno) == 32);
static_assert(offsetof(journal_superblock_t, s_uuid) == 48);
static_assert(offsetof(journal_superblock_t, s_nr_users) == 64);
static_assert(offsetof(journal_superblock_t, s_checksum_type) == 80);
static_assert(offsetof(journal_superblock_t, s_padding) == 84);
static_assert(offsetof(journal_superblock_t, s_checksum) == 252);
static_assert(offsetof(journal_superblock_t, s_users) == 256);

/* Corruption found on disk, and a checksum that does not match. */
#ifndef EFSCORRUPTED
#define EFSCORRUPTED EUCLEAN
#endif
#ifndef EFSBADCRC
#define EFSBADCRC EBADMSG
#endif

/* Transaction IDs wrap: they are ordered by the sign of their difference. */
typedef u32 tid_t;
/* With x = 2 and y = 0xfffffffe the unsigned difference is 4, so 2 counts as the later one
   although it is numerically smaller. This holds as long as the two IDs lie less than 2^31 apart;
   a plain comparison would fail at the wrap. */
static inline bool tid_gt(tid_t x, tid_t y) { return (int)(x - y) > 0; }
static inline bool tid_geq(tid_t x, tid_t y) { return (int)(x - y) >= 0; }

/* ---- In memory. ---- */

/* Journal states of a buffer, after the generic ones. */
enum jbd_state_bits {
	/* Numbering starts where the generic buffer states end, so the two sets cannot collide. */
	BH_JBD = BH_PrivateStart,
	BH_JWrite,
	BH_Freed,
	BH_Revoked,
	BH_RevokeValid,
	BH_JBDDirty,
	BH_State,
	BH_JournalHead,
	BH_Shadow,
	BH_Verified,
	/* The first bit free for a file system's own buffer states; new journal states have to go
	   above it. */
	BH_JBDPrivateStart,
};

/* The first argument picks the BH_ bit, the second forms the accessor names, such as buffer_jbd
   and set_buffer_jbd. The TAS lines add atomic test-and-set and test-and-clear forms, for places
   where the old value decides who does the follow-up work. */
BUFFER_FNS(JBD, jbd)
BUFFER_FNS(JWrite, jwrite)
BUFFER_FNS(JBDDirty, jbddirty)
TAS_BUFFER_FNS(JBDDirty, jbddirty)
BUFFER_FNS(Revoked, revoked)
TAS_BUFFER_FNS(Revoked, revoked)
BUFFER_FNS(RevokeValid, revokevalid)
TAS_BUFFER_FNS(RevokeValid, revokevalid)
BUFFER_FNS(Freed, freed)
BUFFER_FNS(Shadow, shadow)
BUFFER_FNS(Verified, verified)

enum {
	/* Names the transaction list a journal head is on and is kept in b_jlist. None is zero, so a
	   zero-filled head starts on no list; the others stand for t_buffers, t_forget, t_shadow_list
	   and t_reserved_list. BJ_Types is the number of values, not a list. */
	BJ_None,
	BJ_Metadata,
	BJ_Forget,
	BJ_Shadow,
	BJ_Reserved,
	BJ_Types,
};

struct journal_s;
struct transaction_s;
typedef struct journal_s journal_t;
typedef struct transaction_s transaction_t;
struct jbd2_journal_head_triggers;

/* Both callbacks receive the type pointer itself, so an owner can embed this struct in a larger
   one and get back to its own data with container_of. */
struct jbd2_buffer_trigger_type {
	void (*t_frozen)(struct jbd2_buffer_trigger_type *type, struct buffer_head *bh, void *mapped_data,
			 size_t size);
	void (*t_abort)(struct jbd2_buffer_trigger_type *type, struct buffer_head *bh);
};

/* The journaling state of one buffer, attached to it (b_private) while the journal knows
 * it. b_state_lock stands for the buffer's journal state lock and guards every field but
 * the checkpoint links, which j_list_lock guards. */
struct journal_head {
	/* One half of a two-way link: the buffer's b_private points back here. bh2jh and jh2bh follow
	   the two directions, and both must be set up and broken together. */
	struct buffer_head *b_bh;
	spinlock_t b_state_lock;
	/* Counts users of the journal head, apart from the buffer's own reference count. The add and
	   grab functions take a reference and jbd2_journal_put_journal_head gives it back. */
	int b_jcount;
	unsigned b_jlist;
	unsigned b_modified;
	/* A copy of the contents as the committing transaction must log them, made when a newer
	   transaction wants to change the buffer meanwhile. While it is set, the log gets this copy
	   and not the live data. */
	char *b_frozen_data;
	/* The contents as last committed, kept for callers of undo access. A bitmap owner can use it
	   to avoid handing out a block whose release could still be rolled back by a crash. */
	char *b_committed_data;
	transaction_t *b_transaction;
	/* Set when a running transaction claims a buffer that the committing one still owns;
	   b_transaction stays the older of the two until the commit refiles the buffer. */
	transaction_t *b_next_transaction;
	struct journal_head *b_tnext, *b_tprev;
	transaction_t *b_cp_transaction;
	/* Separate links from b_tnext and b_tprev, because a buffer can wait for checkpointing under
	   an old transaction while it is also on a list of a newer one. */
	struct journal_head *b_cpnext, *b_cpprev;
	struct jbd2_buffer_trigger_type *b_triggers;
	struct jbd2_buffer_trigger_type *b_frozen_triggers;
};

/* An unchecked cast: meaningful just while a journal head is attached, since b_private may belong
   to someone else at other times. The caller must hold a reference or a lock that keeps it
   attached. */
static inline struct journal_head *bh2jh(struct buffer_head *bh) { return (struct journal_head *)bh->b_private; }
static inline struct buffer_head *jh2bh(struct journal_head *jh) { return jh->b_bh; }

typedef struct jbd2_journal_handle handle_t;
struct jbd2_journal_handle {
	/* A reserved handle has no transaction yet and stores the journal here; starting it replaces
	   that with the transaction. h_reserved tells which member is valid, so read it before
	   touching either. */
	union {
		transaction_t *h_transaction;
		journal_t *h_journal;
	};
	handle_t *h_rsv_handle;
	int h_buffer_credits;
	int h_ref;
	int h_err;
	unsigned int h_sync : 1;
	unsigned int h_jdata : 1;
	unsigned int h_reserved : 1;
	unsigned int h_aborted : 1;
	unsigned int h_type : 8;
	/* The bit-fields add up to 28 bits and share one word. A line number above 65535 loses its
	   upper bits, and a type must fit in 8 bits. */
	unsigned int h_line_no : 16;
	unsigned long h_start_jiffies;
	unsigned int h_requested_credits;
	unsigned int saved_alloc_context;
};

/* Ordered data of one inode, embedded in the owner's inode. */
#define __JI_COMMIT_RUNNING 0
/* The underscored names are bit numbers for the atomic bit operations, the plain ones the matching
   masks: bit 2 gives the mask 4. Mixing them up compiles without complaint. */
#define __JI_WRITE_DATA 1
#define __JI_WAIT_DATA 2
#define JI_COMMIT_RUNNING (1 << __JI_COMMIT_RUNNING)
#define JI_WRITE_DATA (1 << __JI_WRITE_DATA)
#define JI_WAIT_DATA (1 << __JI_WAIT_DATA)

struct jbd2_inode {
	transaction_t *i_transaction;
	/* Takes the inode's next transaction while i_transaction is still committing; i_list can link
	   the inode to just one transaction at a time. */
	transaction_t *i_next_transaction;
	struct list_head i_list;
	struct inode *i_vfs_inode;
	unsigned long i_flags;
	loff_t i_dirty_start;
	loff_t i_dirty_end;
};

struct transaction_chp_stats_s {
	unsigned long cs_chp_time;
	u32 cs_forced_to_close;
	u32 cs_written;
	u32 cs_dropped;
};

struct transaction_run_stats_s {
	unsigned long rs_wait;
	unsigned long rs_request_delay;
	unsigned long rs_running;
	unsigned long rs_locked;
	unsigned long rs_flushing;
	unsigned long rs_logging;
	u32 rs_handle_count;
	u32 rs_blocks;
	u32 rs_blocks_logged;
};

struct transaction_stats_s {
	unsigned long ts_tid;
	unsigned long ts_requested;
	struct transaction_run_stats_s run;
};

/* Declared in the order a commit passes through them, so that states can be compared by size. A
   new state has to go in at its proper place and not at the end. */
enum transaction_state {
	T_RUNNING,
	T_LOCKED,
	T_SWITCH,
	T_FLUSH,
	T_COMMIT,
	T_COMMIT_DFLUSH,
	T_COMMIT_JFLUSH,
	T_COMMIT_CALLBACK,
	T_FINISHED,
};

struct transaction_s {
	journal_t *t_journal;
	tid_t t_tid;
	enum transaction_state t_state;
	unsigned long t_log_start;
	int t_nr_buffers;
	/* The five journal_head lists are circular and reached by their first element, with null for
	   an empty list. A walk must therefore stop on returning to the first element, not on null. */
	struct journal_head *t_reserved_list;
	struct journal_head *t_buffers;
	struct journal_head *t_forget;
	struct journal_head *t_checkpoint_list;
	struct journal_head *t_checkpoint_io_list;
	struct journal_head *t_shadow_list;
	struct list_head t_inode_list;
	spinlock_t t_handle_lock;
	unsigned long t_max_wait;
	unsigned long t_start;
	unsigned long t_requested;
	struct transaction_chp_stats_s t_chp_stats;
	/* Handles still open in this transaction. A commit has to wait for it to reach zero after
	   locking the transaction, because an open handle may still be halfway through a set of
	   changes. */
	atomic_t t_updates;
	/* Log blocks the handles have reserved. jbd2_log_space_left subtracts the committing
	   transaction's figure from the free space, so a credit that is never given back makes the log
	   look fuller than it is. */
	atomic_t t_outstanding_credits;
	transaction_t *t_cpnext, *t_cpprev;
	unsigned long t_expires;
	ktime_t t_start_time;
	atomic_t t_handle_count;
	unsigned int t_synchronous_commit : 1;
	int t_need_data_flush;
	struct list_head t_private_list;
};

/* j_flags */
#define JBD2_UNMOUNT 0x001
/* Tested by is_journal_aborted, and through it by is_handle_aborted, so setting it affects the
   handles of the whole journal at once. */
#define JBD2_ABORT 0x002
#define JBD2_ACK_ERR 0x004
#define JBD2_FLUSHED 0x008
#define JBD2_LOADED 0x010
#define JBD2_BARRIER 0x020
#define JBD2_ABORT_ON_SYNCDATA_ERR 0x040
#define JBD2_REC_ERR 0x080

#define JBD2_NR_BATCH 64
#define JBD2_DEFAULT_MAX_COMMIT_AGE 5
/* A shift of 5 adds one block in 32 for descriptor and other control blocks: 320 buffers count as
   330 log blocks. */
#define JBD2_CONTROL_BLOCKS_SHIFT 5
#define JOURNAL_REVOKE_DEFAULT_HASH 256
#define JBD2_MIN_RESERVED_BLOCKS 32

struct jbd2_revoke_table_s;
struct proc_dir_entry;
struct crypto_shash;

struct journal_s {
	unsigned long j_flags;
	int j_errno;
	struct buffer_head *j_sb_buffer;
	journal_superblock_t *j_superblock;
	int j_format_version;
	rwlock_t j_state_lock;
	int j_barrier_count;
	struct mutex j_barrier;
	/* With one pointer for the running and one for the committing transaction, at most one of each
	   exists. A second commit has to wait for the first to leave j_committing_transaction. */
	transaction_t *j_running_transaction;
	transaction_t *j_committing_transaction;
	transaction_t *j_checkpoint_transactions;
	wait_queue_head_t j_wait_transaction_locked;
	wait_queue_head_t j_wait_done_commit;
	wait_queue_head_t j_wait_commit;
	wait_queue_head_t j_wait_updates;
	wait_queue_head_t j_wait_reserved;
	struct mutex j_checkpoint_mutex;
	struct buffer_head *j_chkpt_bhs[JBD2_NR_BATCH];
	unsigned long j_head;
	unsigned long j_tail;
	/* Kept as a count of its own because j_head and j_tail cannot tell a full log from an empty
	   one: in a circular log they coincide in both cases. */
	unsigned long j_free;
	unsigned long j_first;
	/* One past the last usable log block, where the next block wraps round to j_first. */
	unsigned long j_last;
	struct block_device *j_dev;
	int j_blocksize;
	u64 j_blk_offset;
	char j_devname[56];
	struct block_device *j_fs_dev;
	unsigned int j_maxlen;
	atomic_t j_reserved_credits;
	spinlock_t j_list_lock;
	struct inode *j_inode;
	tid_t j_tail_sequence;
	tid_t j_transaction_sequence;
	tid_t j_commit_sequence;
	tid_t j_commit_request;
	u8 j_uuid[16];
	struct task_struct *j_task;
	int j_max_transaction_buffers;
	unsigned long j_commit_interval;
	struct timer_list j_commit_timer;
	spinlock_t j_revoke_lock;
	/* Points at one of the two tables below. Swapping them at commit lets new handles record
	   revokes in one while the commit writes out the other. */
	struct jbd2_revoke_table_s *j_revoke;
	struct jbd2_revoke_table_s *j_revoke_table[2];
	struct buffer_head **j_wbuf;
	int j_wbufsize;
	pid_t j_last_sync_writer;
	u64 j_average_commit_time;
	u32 j_min_batch_time;
	u32 j_max_batch_time;
	void (*j_commit_callback)(journal_t *journal, transaction_t *transaction);
	spinlock_t j_history_lock;
	struct proc_dir_entry *j_proc_entry;
	struct transaction_stats_s j_stats;
	unsigned int j_failed_commit;
	void *j_private;
	struct crypto_shash *j_chksum_driver;
	u32 j_csum_seed;
	/* Spare transaction and the stop flag of the commit timer, kept beside the others. */
	transaction_t *j_spare_transaction;
};

/* Feature tests: a version 1 superblock has none. */
#define JBD2_FEATURE_FN(word, name, flag) \
	static inline bool jbd2_has_feature_##name(journal_t *j) \
	{ \
		return j->j_format_version >= 2 && \
		       !!(j->j_superblock->s_feature_##word & cpu_to_be32(flag)); \
	}
/* Expands to jbd2_has_feature_checksum, which tests s_feature_compat. The constant is converted to
   big-endian and the field is not, and the version test comes first, so the feature words of a
   version 1 superblock are never read. */
JBD2_FEATURE_FN(compat, checksum, JBD2_FEATURE_COMPAT_CHECKSUM)
JBD2_FEATURE_FN(incompat, revoke, JBD2_FEATURE_INCOMPAT_REVOKE)
JBD2_FEATURE_FN(incompat, 64bit, JBD2_FEATURE_INCOMPAT_64BIT)
JBD2_FEATURE_FN(incompat, async_commit, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT)
JBD2_FEATURE_FN(incompat, csum2, JBD2_FEATURE_INCOMPAT_CSUM_V2)
JBD2_FEATURE_FN(incompat, csum3, JBD2_FEATURE_INCOMPAT_CSUM_V3)
#undef JBD2_FEATURE_FN

static inline bool jbd2_journal_has_csum_v2or3(journal_t *j) { return jbd2_has_feature_csum2(j) || jbd2_has_feature_csum3(j); }
static inline bool is_journal_aborted(journal_t *j) { return j->j_flags & JBD2_ABORT; }
static inline bool is_handle_aborted(handle_t *h)
{
	/* The order protects the last test: a handle that has lost its transaction has a null pointer
	   and counts as aborted before the pointer is followed. A reserved handle must not be passed,
	   because its union holds a journal that would be read as a transaction. */
	return h->h_aborted || !h->h_transaction || is_journal_aborted(h->h_transaction->t_journal);
}
/* Marks this handle alone; the journal and other handles carry on. */
static inline void jbd2_journal_abort_handle(handle_t *h) { h->h_aborted = 1; }

/* Credits a new handle needs the log to have room for. */
static inline int jbd2_space_needed(journal_t *j)
{
	int nblocks = j->j_max_transaction_buffers;
	/* Adds the control-block share: a limit of 256 buffers needs 256 + 8 = 264 log blocks. */
	return nblocks + (nblocks >> JBD2_CONTROL_BLOCKS_SHIFT);
}
/* Free log blocks less the control reserve and what the committing transaction may still
 * take. Caller holds j_state_lock. */
static inline unsigned long jbd2_log_space_left(journal_t *j)
{
	/* Signed on purpose, since the reserve of 32 can exceed what is free. With 300 free blocks
	   this gives 268, and a committing transaction holding 64 credits takes off 64 + 2, leaving
	   202. */
	long free = (long)j->j_free - JBD2_MIN_RESERVED_BLOCKS;
	if (j->j_committing_transaction) {
		unsigned long committing = (unsigned long)atomic_read(&j->j_committing_transaction->t_outstanding_credits);
		free -= (long)(committing + (committing >> JBD2_CONTROL_BLOCKS_SHIFT));
	}
	/* With 20 blocks free the sum is -12, which as an unsigned result would look like an enormous
	   amount of room; zero makes callers wait for space instead. */
	return free > 0 ? (unsigned long)free : 0;
}

/* The task's current handle; values below 4096 are a journal-less file system's nesting
 * counts and no handle. */
struct task_struct;
handle_t *journal_current_handle(void);

/* FUA asks the device to have the block on stable storage before it reports completion, and SYNC
   marks the write as one somebody is waiting for. */
#define JBD2_UNMOUNT_SYNC_FLAGS (REQ_SYNC | REQ_FUA)

__BEGIN_DECLS
extern struct kmem_cache *jbd2_handle_cache;
extern struct kmem_cache *jbd2_inode_cache;
extern struct proc_dir_entry *proc_jbd2_stats;

int journal_init(void);

/* Journal object (journal.cpp). */
journal_t *jbd2_journal_init_dev(struct block_device *bdev, struct block_device *fs_dev, unsigned long long start,
				 int len, int bsize);
journal_t *jbd2_journal_init_inode(struct inode *inode);
int jbd2_journal_load(journal_t *journal);
int jbd2_journal_destroy(journal_t *journal);
int jbd2_journal_wipe(journal_t *journal, int write);
int jbd2_journal_flush(journal_t *journal);
int jbd2_journal_check_used_features(journal_t *journal, unsigned long compat, unsigned long ro,
				     unsigned long incompat);
int jbd2_journal_check_available_features(journal_t *journal, unsigned long compat, unsigned long ro,
					  unsigned long incompat);
int jbd2_journal_set_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat);
void jbd2_journal_clear_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat);
void jbd2_journal_abort(journal_t *journal, int errno_);
int jbd2_journal_errno(journal_t *journal);
void jbd2_journal_ack_err(journal_t *journal);
int jbd2_journal_clear_err(journal_t *journal);
void jbd2_journal_update_sb_errno(journal_t *journal);
int jbd2_journal_update_sb_log_tail(journal_t *journal, tid_t tail_tid, unsigned long tail_block, int write_op);
int jbd2_journal_blocks_per_page(struct inode *inode);
size_t journal_tag_bytes(journal_t *journal);
int jbd2_journal_bmap(journal_t *journal, unsigned long blocknr, unsigned long long *retp);
void *jbd2_alloc(size_t size, gfp_t flags);
/* Takes the size again because no length is kept with the pointer; pass the one given to
   jbd2_alloc. */
void jbd2_free(void *ptr, size_t size);
/* Takes the running value and returns the new one, so a checksum over several pieces feeds each
   result into the next call. */
u32 jbd2_chksum(journal_t *journal, u32 crc, const void *address, unsigned int length);
int jbd2_superblock_csum_verify(journal_t *j, journal_superblock_t *sb);
u32 jbd2_superblock_csum(journal_t *j, journal_superblock_t *sb);

/* Journal heads. */
struct journal_head *jbd2_journal_add_journal_head(struct buffer_head *bh);
struct journal_head *jbd2_journal_grab_journal_head(struct buffer_head *bh);
void jbd2_journal_put_journal_head(struct journal_head *jh);

/* Handles and buffer journaling (transaction.cpp). */
handle_t *jbd2__journal_start(journal_t *journal, int nblocks, int rsv_blocks, gfp_t gfp_mask, unsigned int type,
			      unsigned int line_no);
handle_t *jbd2_journal_start(journal_t *journal, int nblocks);
int jbd2_journal_start_reserved(handle_t *handle, unsigned int type, unsigned int line_no);
void jbd2_journal_free_reserved(handle_t *handle);
int jbd2_journal_stop(handle_t *handle);
int jbd2_journal_extend(handle_t *handle, int nblocks);
/* The handle may leave its transaction and join a later one, so changes made before and after the
   call are not atomic together. The caller must have the file system consistent at this point, and
   needs write access again for buffers it goes on changing. */
int jbd2__journal_restart(handle_t *handle, int nblocks, gfp_t gfp_mask);
int jbd2_journal_restart(handle_t *handle, int nblocks);
/* Holds off new handles until the matching unlock, so a caller that has a handle open itself must
   stop it first. */
void jbd2_journal_lock_updates(journal_t *journal);
void jbd2_journal_unlock_updates(journal_t *journal);
/* Call before changing the buffer and jbd2_journal_dirty_metadata after. Access first gives the
   journal its chance to save the contents an older transaction still needs; a change made earlier
   could leak into that commit. */
int jbd2_journal_get_write_access(handle_t *handle, struct buffer_head *bh);
int jbd2_journal_get_create_access(handle_t *handle, struct buffer_head *bh);
int jbd2_journal_get_undo_access(handle_t *handle, struct buffer_head *bh);
void jbd2_journal_set_triggers(struct buffer_head *bh, struct jbd2_buffer_trigger_type *type);
int jbd2_journal_dirty_metadata(handle_t *handle, struct buffer_head *bh);
int jbd2_journal_forget(handle_t *handle, struct buffer_head *bh);
int jbd2_journal_try_to_free_buffers(journal_t *journal, struct page *page, gfp_t gfp_mask);
int jbd2_journal_invalidatepage(journal_t *journal, struct page *page, unsigned int offset, unsigned int length);
int jbd2_journal_inode_ranged_write(handle_t *handle, struct jbd2_inode *jinode, loff_t start_byte, loff_t length);
int jbd2_journal_inode_ranged_wait(handle_t *handle, struct jbd2_inode *jinode, loff_t start_byte, loff_t length);
int jbd2_journal_begin_ordered_truncate(journal_t *journal, struct jbd2_inode *jinode, loff_t new_size);
void jbd2_journal_init_jbd_inode(struct jbd2_inode *jinode, struct inode *inode);
void jbd2_journal_release_jbd_inode(journal_t *journal, struct jbd2_inode *jinode);
/* The underscored form leaves the locking to its caller, while the plain one below takes the locks
   itself. The same convention applies to the refile pair. */
void __jbd2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist);
void jbd2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist);
void __jbd2_journal_refile_buffer(struct journal_head *jh);
void jbd2_journal_refile_buffer(journal_t *journal, struct journal_head *jh);
void jbd2_journal_unfile_buffer(journal_t *journal, struct journal_head *jh);
void jbd2_journal_free_transaction(transaction_t *transaction);

/* Commit (commit.cpp). */
void jbd2_journal_commit_transaction(journal_t *journal);
int jbd2_journal_next_log_block(journal_t *journal, unsigned long long *retp);
struct buffer_head *jbd2_journal_get_descriptor_buffer(transaction_t *transaction, int type);
void jbd2_descriptor_block_csum_set(journal_t *j, struct buffer_head *bh);
int jbd2_journal_write_metadata_buffer(transaction_t *transaction, struct journal_head *jh_in,
				       struct buffer_head **bh_out, sector_t blocknr);
void jbd2_buffer_frozen_trigger(struct journal_head *jh, void *mapped_data, struct jbd2_buffer_trigger_type *triggers);
void jbd2_buffer_abort_trigger(struct journal_head *jh, struct jbd2_buffer_trigger_type *triggers);

/* Checkpoint and log space (checkpoint.cpp). */
void __jbd2_journal_insert_checkpoint(struct journal_head *jh, transaction_t *transaction);
int __jbd2_journal_remove_checkpoint(struct journal_head *jh);
int jbd2_log_do_checkpoint(journal_t *journal);
int jbd2_cleanup_journal_tail(journal_t *journal);
void __jbd2_log_wait_for_space(journal_t *journal);
void __jbd2_journal_clean_checkpoint_list(journal_t *journal, bool destroy);
void jbd2_journal_destroy_checkpoint(journal_t *journal);
void __jbd2_journal_drop_transaction(journal_t *journal, transaction_t *transaction);
int jbd2_journal_get_log_tail(journal_t *journal, tid_t *tid, unsigned long *block);
int __jbd2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block);
void jbd2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block);

/* Recovery (recovery.cpp). */
int jbd2_journal_recover(journal_t *journal);
int jbd2_journal_skip_recovery(journal_t *journal);

/* Revoke (revoke.cpp). */
int jbd2_journal_init_revoke_record_cache(void);
int jbd2_journal_init_revoke_table_cache(void);
void jbd2_journal_destroy_revoke_record_cache(void);
void jbd2_journal_destroy_revoke_table_cache(void);
int jbd2_journal_init_revoke(journal_t *journal, int hash_size);
void jbd2_journal_destroy_revoke(journal_t *journal);
int jbd2_journal_revoke(handle_t *handle, unsigned long long blocknr, struct buffer_head *bh_in);
int jbd2_journal_cancel_revoke(handle_t *handle, struct journal_head *jh);
void jbd2_clear_buffer_revoked_flags(journal_t *journal);
void jbd2_journal_switch_revoke_table(journal_t *journal);
void jbd2_journal_write_revoke_records(transaction_t *transaction, struct list_head *log_bufs);
int jbd2_journal_set_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence);
/* A revoke cancels copies logged in its own transaction or earlier: one recorded at 12 stops the
   replay of copies from 11 and 12, but not from 13. Otherwise old metadata could overwrite a block
   since reused for file data. */
int jbd2_journal_test_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence);
void jbd2_journal_clear_revoke(journal_t *journal);

/* Commit thread, requests and waits (commit_thread.cpp). */
int jbd2_journal_start_thread(journal_t *journal);
void jbd2_journal_kill_thread(journal_t *journal);
int __jbd2_log_start_commit(journal_t *journal, tid_t target);
/* Just requests the commit and does not wait; follow it with jbd2_log_wait_commit for the same ID
   when the caller needs the data to be durable. */
int jbd2_log_start_commit(journal_t *journal, tid_t target);
int jbd2_journal_start_commit(journal_t *journal, tid_t *ptid);
int jbd2_log_wait_commit(journal_t *journal, tid_t tid);
int jbd2_journal_force_commit(journal_t *journal);
int jbd2_journal_force_commit_nested(journal_t *journal);
int jbd2_complete_transaction(journal_t *journal, tid_t tid);
int jbd2_transaction_committed(journal_t *journal, tid_t tid);
int jbd2_trans_will_send_data_barrier(journal_t *journal, tid_t tid);
void jbd2_stats_proc_init(journal_t *journal);
void jbd2_stats_proc_exit(journal_t *journal);
unsigned long jbd2_time_diff(unsigned long start, unsigned long end);
__END_DECLS

#endif
