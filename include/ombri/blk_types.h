/* The unit of block I/O and the codes it carries: bios, their operations and flags, and
 * completion statuses. */
#ifndef OMBRI_BLK_TYPES_H
#define OMBRI_BLK_TYPES_H

#include <ombri/atomic.h>
#include <ombri/bvec.h>
#include <ombri/kdev_t.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/types.h>

struct bio;
struct bio_set;
struct gendisk;
struct hd_struct;
struct request_queue;
struct blkcg_gq;
struct inode;
struct super_block;
struct backing_dev_info;
struct bio_crypt_ctx;

/* A function type, so a field holding a handler is declared as a pointer to it, as bi_end_io is. */
typedef void(bio_end_io_t)(struct bio *);

/* Completion-latency samples of one bucket: `batch` sums the samples not yet folded into
 * `mean`. Empty: mean 0, min all ones, max 0, no samples, batch 0. */
struct blk_rq_stat {
	u64 mean;
	/* All ones when empty lets the first sample replace it through an ordinary minimum, with no
	   special case. */
	u64 min;
	u64 max;
	u32 nr_samples;
	u64 batch;
};

typedef u8 blk_status_t;
/* The fixed underlying type makes the constants one byte wide, the same type as bi_status. */
enum : blk_status_t {
	BLK_STS_OK = 0,
	BLK_STS_NOTSUPP = 1,
	BLK_STS_TIMEOUT = 2,
	BLK_STS_NOSPC = 3,
	BLK_STS_TRANSPORT = 4,
	BLK_STS_TARGET = 5,
	BLK_STS_NEXUS = 6,
	BLK_STS_MEDIUM = 7,
	BLK_STS_PROTECTION = 8,
	BLK_STS_RESOURCE = 9,
	BLK_STS_IOERR = 10,
	BLK_STS_DM_REQUEUE = 11,
	BLK_STS_AGAIN = 12,
	BLK_STS_DEV_RESOURCE = 13,
};

/* One whole disk or partition, allocated together with its inode in the internal "bdev"
 * file system: the inode holds the device's page cache and size, this the open and claim
 * state. */
struct bdev_holder_link;
struct block_device {
	dev_t bd_dev;
	int bd_openers;
	struct inode *bd_inode;
	struct super_block *bd_super;
	struct mutex bd_mutex;
	void *bd_claiming;
	void *bd_holder;
	int bd_holders;
	bool bd_write_holder;
	struct list_head bd_holder_disks;
	struct block_device *bd_contains;
	u32 bd_block_size;
	u8 bd_partno;
	struct hd_struct *bd_part;
	unsigned bd_part_count;
	int bd_invalidated;
	struct gendisk *bd_disk;
	struct request_queue *bd_queue;
	struct backing_dev_info *bd_bdi;
	struct list_head bd_list;
	unsigned long bd_private;
	int bd_fsfreeze_count;
	struct mutex bd_fsfreeze_mutex;
};

/* The order of the fields matters: everything before bi_max_vecs lies within BIO_RESET_BYTES, and
   everything from there on lies outside it. Place a new field according to whether a reset should
   cover it. */
struct bio {
	struct bio *bi_next;
	struct gendisk *bi_disk;
	unsigned int bi_opf;
	/* Two things in 16 bits: the BIO_ flags in bits 0 to 12 and the vector pool index in bits 13
	   to 15. Assigning the whole field overwrites both. */
	unsigned short bi_flags;
	unsigned short bi_ioprio;
	unsigned short bi_write_hint;
	blk_status_t bi_status;
	u8 bi_partno;
	struct bvec_iter bi_iter;
	atomic_t __bi_remaining;
	bio_end_io_t *bi_end_io;
	void *bi_private;
	struct blkcg_gq *bi_blkg;
	u64 bi_issue;
	struct bio_crypt_ctx *bi_crypt_context;
	bool bi_skip_dm_default_key;
	unsigned short bi_vcnt;
	unsigned short bi_max_vecs;
	atomic_t __bi_cnt;
	struct bio_vec *bi_io_vec;
	struct bio_set *bi_pool;
	/* A flexible array: it must stay last, and sizeof(struct bio) has no room for it, so inline
	   vectors need space added at allocation. */
	struct bio_vec bi_inline_vecs[];
};

#define BIO_RESET_BYTES __builtin_offsetof(struct bio, bi_max_vecs)

/* Bit numbers for bi_flags. BIO_FLAG_LAST is 13, exactly BVEC_POOL_OFFSET, so the flag space is
   full: one more flag would overlap the pool index. */
enum {
	BIO_NO_PAGE_REF,
	BIO_CLONED,
	BIO_BOUNCED,
	BIO_USER_MAPPED,
	BIO_NULL_MAPPED,
	BIO_WORKINGSET,
	BIO_QUIET,
	BIO_CHAIN,
	BIO_REFFED,
	BIO_THROTTLED,
	BIO_TRACE_COMPLETION,
	BIO_QUEUE_ENTERED,
	BIO_TRACKED,
	BIO_FLAG_LAST
};

#define BVEC_POOL_NR 6
#define BVEC_POOL_MAX (BVEC_POOL_NR - 1)
#define BVEC_POOL_BITS 3
#define BVEC_POOL_OFFSET (16 - BVEC_POOL_BITS)
/* Example: bi_flags 0xA002 gives pool index 5, with BIO_CLONED set below it. */
#define BVEC_POOL_IDX(bio) ((bio)->bi_flags >> BVEC_POOL_OFFSET)
#define BIO_RESET_BITS BVEC_POOL_OFFSET

/* The operation takes the low 8 bits and the flags the 24 above, together filling the 32-bit
   bi_opf. */
#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1u << REQ_OP_BITS) - 1)
#define REQ_FLAG_BITS 24

/* Bit 0 carries meaning: op_is_write tests only that bit, so a new operation that counts as a
   write needs an odd number and any other an even one. */
enum req_opf {
	REQ_OP_READ = 0,
	REQ_OP_WRITE = 1,
	REQ_OP_FLUSH = 2,
	REQ_OP_DISCARD = 3,
	REQ_OP_SECURE_ERASE = 5,
	REQ_OP_ZONE_RESET = 6,
	REQ_OP_WRITE_SAME = 7,
	REQ_OP_ZONE_RESET_ALL = 8,
	REQ_OP_WRITE_ZEROES = 9,
	REQ_OP_ZONE_OPEN = 10,
	REQ_OP_ZONE_CLOSE = 11,
	REQ_OP_ZONE_FINISH = 12,
	REQ_OP_SCSI_IN = 32,
	REQ_OP_SCSI_OUT = 33,
	REQ_OP_DRV_IN = 34,
	REQ_OP_DRV_OUT = 35,
	REQ_OP_LAST,
};

/* Numbering starts at 8, above the operation. The last flag is bit 27, leaving four bits free in
   the 32-bit word. */
enum req_flag_bits {
	__REQ_FAILFAST_DEV = REQ_OP_BITS,
	__REQ_FAILFAST_TRANSPORT,
	__REQ_FAILFAST_DRIVER,
	__REQ_SYNC,
	__REQ_META,
	__REQ_PRIO,
	__REQ_NOMERGE,
	__REQ_IDLE,
	__REQ_INTEGRITY,
	__REQ_FUA,
	__REQ_PREFLUSH,
	__REQ_RAHEAD,
	__REQ_BACKGROUND,
	__REQ_NOWAIT,
	__REQ_NOWAIT_INLINE,
	__REQ_CGROUP_PUNT,
	__REQ_NOUNMAP,
	__REQ_HIPRI,
	__REQ_DRV,
	__REQ_SWAP,
	__REQ_NR_BITS,
};

#define REQ_FAILFAST_DEV (1u << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1u << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1u << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC (1u << __REQ_SYNC)
#define REQ_META (1u << __REQ_META)
#define REQ_PRIO (1u << __REQ_PRIO)
#define REQ_NOMERGE (1u << __REQ_NOMERGE)
#define REQ_IDLE (1u << __REQ_IDLE)
#define REQ_INTEGRITY (1u << __REQ_INTEGRITY)
#define REQ_FUA (1u << __REQ_FUA)
#define REQ_PREFLUSH (1u << __REQ_PREFLUSH)
#define REQ_RAHEAD (1u << __REQ_RAHEAD)
#define REQ_BACKGROUND (1u << __REQ_BACKGROUND)
#define REQ_NOWAIT (1u << __REQ_NOWAIT)
#define REQ_NOWAIT_INLINE (1u << __REQ_NOWAIT_INLINE)
#define REQ_CGROUP_PUNT (1u << __REQ_CGROUP_PUNT)
#define REQ_NOUNMAP (1u << __REQ_NOUNMAP)
#define REQ_HIPRI (1u << __REQ_HIPRI)
#define REQ_DRV (1u << __REQ_DRV)
#define REQ_SWAP (1u << __REQ_SWAP)

#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)
#define REQ_NOMERGE_FLAGS (REQ_NOMERGE | REQ_PREFLUSH | REQ_FUA)

/* The first two values must stay 0 and 1, as op_stat_group returns the result of op_is_write
   directly as a group. */
enum stat_group { STAT_READ, STAT_WRITE, STAT_DISCARD, NR_STAT_GROUPS };

#define bio_op(bio) ((bio)->bi_opf & REQ_OP_MASK)
#define req_op(req) ((req)->cmd_flags & REQ_OP_MASK)

/* Replaces the whole word, so flags set earlier are lost. op has to fit in 8 bits or it would
   spill into the flags. */
static inline void bio_set_op_attrs(struct bio *bio, unsigned op, unsigned op_flags)
{
	bio->bi_opf = op | op_flags;
}

static inline bool op_is_write(unsigned int op) { return op & 1; }
/* Looks at flags alone: pass the full bi_opf or cmd_flags, since a value already reduced by bio_op
   or req_op always answers false. */
static inline bool op_is_flush(unsigned int op) { return op & (REQ_FUA | REQ_PREFLUSH); }
/* Reads count as synchronous whatever their flags; other operations need one of the three flags. */
static inline bool op_is_sync(unsigned int op)
{
	return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
static inline bool op_is_discard(unsigned int op) { return (op & REQ_OP_MASK) == REQ_OP_DISCARD; }
static inline int op_stat_group(unsigned int op)
{
	/* Must come before the write test: a discard is operation 3, which is odd and would be counted
	   as a write. */
	if (op_is_discard(op))
		return STAT_DISCARD;
	return op_is_write(op);
}
static inline bool op_is_zone_mgmt(unsigned int op)
{
	switch (op & REQ_OP_MASK) {
	case REQ_OP_ZONE_RESET:
	case REQ_OP_ZONE_OPEN:
	case REQ_OP_ZONE_CLOSE:
	case REQ_OP_ZONE_FINISH:
		return true;
	default:
		return false;
	}
}

/* Submission cookies. */
typedef unsigned int blk_qc_t;
/* The two highest values are set aside as codes, not queue and tag pairs. */
#define BLK_QC_T_NONE (~0u)
#define BLK_QC_T_EAGAIN (~0u - 1)
#define BLK_QC_T_SHIFT 16
#define BLK_QC_T_INTERNAL (1u << 31)

/* Takes a bit number such as BIO_CHAIN, not a mask. */
static inline bool bio_flagged(const struct bio *bio, unsigned int bit) { return (bio->bi_flags & (1u << bit)) != 0; }
/* A plain read-modify-write of the shared 16 bits: two callers changing different flags of one bio
   at once could lose an update. */
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->bi_flags |= (unsigned short)(1u << bit); }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { bio->bi_flags &= (unsigned short)~(1u << bit); }

#endif
