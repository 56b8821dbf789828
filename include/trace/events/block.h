/* Trace events of the block layer, system "block". block/blk-core.cpp defines them. */
#ifndef TRACE_EVENTS_BLOCK_H
#define TRACE_EVENTS_BLOCK_H

#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/types.h>

/* Declares what block-layer tracepoints record and how each record prints. The small inline
   helpers come first because the assign blocks below call them to turn a bio or request into a
   device number, sector and length. Events with the same fields share a class; the others stand
   alone. Every event taking a queue leaves it out of the record, and the device comes from the
   bio's or request's disk. blk_fill_rwbs is given no length, so RWBS_LEN must leave room for all
   its letters plus the terminator that %s needs. */
#define RWBS_LEN 8

/* Device numbers are recorded in the 32 bits user space reads as a dev_t (major in the top
 * 12, minor in the low 20); the kernel's own dev_t is wider. The print formats split them
 * with plain shifts and masks, which tools reading the format can evaluate themselves. */
static inline u32 block_trace_bio_dev(const struct bio *bio) { return bio && bio->bi_disk ? (u32)disk_devt(bio->bi_disk) : 0; }
/* The request itself must not be null, unlike the bio in the helper above; only a missing disk is
   tolerated and gives 0, printed as "0,0". With major 8 and minor 1 the recorded value is
   0x800001: shifting right by 20 gives 8, and masking with 0xfffff gives 1, so the line starts
   "8,1". */
static inline u32 block_trace_rq_dev(const struct request *rq) { return rq->rq_disk ? (u32)disk_devt(rq->rq_disk) : 0; }

/* A passthrough command has no position on the medium, nor has a request whose start is
 * unset (all ones). */
static inline sector_t blk_rq_trace_sector(const struct request *rq)
{
	/* The conditional binds more loosely than ||, so either test alone selects 0. The requeue,
	   insert and issue events go through here; block_rq_complete and block_rq_remap record
	   blk_rq_pos unchanged. */
	return blk_rq_is_passthrough(rq) || blk_rq_pos(rq) == (sector_t)-1 ? 0 : blk_rq_pos(rq);
}
/* Only block_rq_remap uses this count. The cost grows with the length of the chain, and the chain
   must not change while it is walked. */
static inline unsigned int block_trace_rq_bios(const struct request *rq)
{
	unsigned int n = 0;
	/* A request without bios skips the loop and counts 0; a chain of three linked through bi_next
	   counts 3. */
	for (const struct bio *bio = rq->bio; bio; bio = bio->bi_next)
		n++;
	return n;
}
/* Zero for a passthrough command even when it carries data, to match the zero position above. The
   block_rq class also records blk_rq_bytes, so a payload length can still show there beside "0 +
   0". */
static inline unsigned int blk_rq_trace_nr_sectors(const struct request *rq)
{
	return blk_rq_is_passthrough(rq) ? 0 : blk_rq_sectors(rq);
}

/* Names the trace system and has to be defined by the time the event macros below expand, so it
   stays ahead of the include that supplies them. */
#define TRACE_SYSTEM block
#include <ombri/trace_event_define.h>

/* Takes plain values instead of a buffer head, so callers must unpack theirs first. Despite its
   name, the sector field holds the block number in units of size, not of 512 bytes: block 10 of
   4096 bytes prints "sector=10 size=4096", although it starts at 512-byte sector 80. */
DECLARE_EVENT_CLASS(block_buffer,
	TP_PROTO(dev_t dev, sector_t blocknr, size_t size),
	TP_ARGS(dev, blocknr, size),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(size_t, size)
	),
	TP_fast_assign(
		__entry->dev = (u32)dev;
		__entry->sector = blocknr;
		__entry->size = size;
	),
	TP_printk("%d,%d sector=%llu size=%zu", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff),
		  (unsigned long long)__entry->sector, __entry->size));

/* A buffer head was used, or marked dirty: its device, block number and size. */
DEFINE_EVENT(block_buffer, block_touch_buffer, TP_PROTO(dev_t dev, sector_t blocknr, size_t size),
	     TP_ARGS(dev, blocknr, size));
/* Records exactly what block_touch_buffer does; only the event name tells the two apart in a
   trace. */
DEFINE_EVENT(block_buffer, block_dirty_buffer, TP_PROTO(dev_t dev, sector_t blocknr, size_t size),
	     TP_ARGS(dev, blocknr, size));

/* The one-byte cmd array holds just a terminator, so the parentheses always print empty, and the
   last bracket is a constant 0 in the place where block_rq_complete shows its error. Eight sectors
   written at 2048 on disk 8,0 print as "8,0 W () 2048 + 8 [0]". Changing the format would break
   tools that parse these lines by position. */
TRACE_EVENT(block_rq_requeue,
	TP_PROTO(struct request_queue *q, struct request *rq),
	TP_ARGS(q, rq),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned int, nr_sector)
		__array(char, rwbs, RWBS_LEN)
		__dynamic_array(char, cmd, 1)
	),
	TP_fast_assign(
		__entry->dev = block_trace_rq_dev(rq);
		__entry->sector = blk_rq_trace_sector(rq);
		__entry->nr_sector = blk_rq_trace_nr_sectors(rq);
		blk_fill_rwbs(__entry->rwbs, rq->cmd_flags, (int)blk_rq_bytes(rq));
		__get_str(cmd)[0] = '\0';
	),
	TP_printk("%d,%d %s (%s) %llu + %u [%d]", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  __get_str(cmd), (unsigned long long)__entry->sector, __entry->nr_sector, 0));

/* The request's position is that of its start, whatever part of it completed. */
TRACE_EVENT(block_rq_complete,
	TP_PROTO(struct request *rq, int error, unsigned int nr_bytes),
	TP_ARGS(rq, error, nr_bytes),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned int, nr_sector)
		__field(int, error)
		__array(char, rwbs, RWBS_LEN)
		__dynamic_array(char, cmd, 1)
	),
	TP_fast_assign(
		__entry->dev = block_trace_rq_dev(rq);
		__entry->sector = blk_rq_pos(rq);
		__entry->nr_sector = nr_bytes >> 9;
		__entry->error = error;
		blk_fill_rwbs(__entry->rwbs, rq->cmd_flags, (int)nr_bytes);
		__get_str(cmd)[0] = '\0';
	),
	TP_printk("%d,%d %s (%s) %llu + %u [%d]", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  __get_str(cmd), (unsigned long long)__entry->sector, __entry->nr_sector, __entry->error));

/* Adds the byte count and the current task's name to the fields of the requeue event. That task is
   whichever one is running when the event fires, not necessarily the one that submitted the I/O.
   The name is copied as a fixed TASK_COMM_LEN block, so source and destination must both be that
   large. A 4096-byte read at sector 2048 prints as "8,0 R 4096 () 2048 + 8 [cat]". */
DECLARE_EVENT_CLASS(block_rq,
	TP_PROTO(struct request_queue *q, struct request *rq),
	TP_ARGS(q, rq),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned int, nr_sector)
		__field(unsigned int, bytes)
		__array(char, rwbs, RWBS_LEN)
		__array(char, comm, TASK_COMM_LEN)
		__dynamic_array(char, cmd, 1)
	),
	TP_fast_assign(
		__entry->dev = block_trace_rq_dev(rq);
		__entry->sector = blk_rq_trace_sector(rq);
		__entry->nr_sector = blk_rq_trace_nr_sectors(rq);
		__entry->bytes = blk_rq_bytes(rq);
		blk_fill_rwbs(__entry->rwbs, rq->cmd_flags, (int)blk_rq_bytes(rq));
		__get_str(cmd)[0] = '\0';
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
	),
	TP_printk("%d,%d %s %u (%s) %llu + %u [%s]", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  __entry->bytes, __get_str(cmd), (unsigned long long)__entry->sector, __entry->nr_sector,
		  __entry->comm));

/* A request entered a software queue or a scheduler; a request went to the driver. */
DEFINE_EVENT(block_rq, block_rq_insert, TP_PROTO(struct request_queue *q, struct request *rq), TP_ARGS(q, rq));
/* Has the same fields as block_rq_insert, so the two can be paired by device and sector to measure
   the wait between them. The task names may differ. */
DEFINE_EVENT(block_rq, block_rq_issue, TP_PROTO(struct request_queue *q, struct request *rq), TP_ARGS(q, rq));

/* The bio must not be null: the device helper would accept that, but the lines after it read
   bi_iter and bi_opf directly. */
TRACE_EVENT(block_bio_bounce,
	TP_PROTO(struct request_queue *q, struct bio *bio),
	TP_ARGS(q, bio),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned int, nr_sector)
		__array(char, rwbs, RWBS_LEN)
		__array(char, comm, TASK_COMM_LEN)
	),
	TP_fast_assign(
		__entry->dev = block_trace_bio_dev(bio);
		__entry->sector = bio->bi_iter.bi_sector;
		__entry->nr_sector = bio_sectors(bio);
		blk_fill_rwbs(__entry->rwbs, bio->bi_opf, (int)bio->bi_iter.bi_size);
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
	),
	TP_printk("%d,%d %s %llu + %u [%s]", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  (unsigned long long)__entry->sector, __entry->nr_sector, __entry->comm));

/* Sector and length come from bi_iter as it stands when the event fires. If a 16-sector bio at
   2048 has already been advanced by 8 sectors, the record says 2056 + 8. The error is stored as
   passed and printed signed. No task name is kept. */
TRACE_EVENT(block_bio_complete,
	TP_PROTO(struct request_queue *q, struct bio *bio, int error),
	TP_ARGS(q, bio, error),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned, nr_sector)
		__field(int, error)
		__array(char, rwbs, RWBS_LEN)
	),
	TP_fast_assign(
		__entry->dev = block_trace_bio_dev(bio);
		__entry->sector = bio->bi_iter.bi_sector;
		__entry->nr_sector = bio_sectors(bio);
		__entry->error = error;
		blk_fill_rwbs(__entry->rwbs, bio->bi_opf, (int)bio->bi_iter.bi_size);
	),
	TP_printk("%d,%d %s %llu + %u [%d]", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  (unsigned long long)__entry->sector, __entry->nr_sector, __entry->error));

/* Only the joining bio is recorded; rq is an argument but none of its fields are stored. When a
   bio of 8 sectors at 108 joins a request covering 100 to 107, the line says 108 + 8, not the
   merged 100 + 16. */
DECLARE_EVENT_CLASS(block_bio_merge,
	TP_PROTO(struct request_queue *q, struct request *rq, struct bio *bio),
	TP_ARGS(q, rq, bio),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned int, nr_sector)
		__array(char, rwbs, RWBS_LEN)
		__array(char, comm, TASK_COMM_LEN)
	),
	TP_fast_assign(
		__entry->dev = block_trace_bio_dev(bio);
		__entry->sector = bio->bi_iter.bi_sector;
		__entry->nr_sector = bio_sectors(bio);
		blk_fill_rwbs(__entry->rwbs, bio->bi_opf, (int)bio->bi_iter.bi_size);
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
	),
	TP_printk("%d,%d %s %llu + %u [%s]", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  (unsigned long long)__entry->sector, __entry->nr_sector, __entry->comm));

/* A bio joined the end, or the start, of a request. */
DEFINE_EVENT(block_bio_merge, block_bio_backmerge, TP_PROTO(struct request_queue *q, struct request *rq, struct bio *bio),
	     TP_ARGS(q, rq, bio));
/* Here the bio ends where the request began: for a request starting at 100, an 8-sector bio is
   logged as 92 + 8. */
DEFINE_EVENT(block_bio_merge, block_bio_frontmerge, TP_PROTO(struct request_queue *q, struct request *rq, struct bio *bio),
	     TP_ARGS(q, rq, bio));

/* Needs a bio, as its fields are read without a check. A bi_size of 4096 at sector 2048 prints
   "2048 + 8", and a bio with no data prints "+ 0". */
TRACE_EVENT(block_bio_queue,
	TP_PROTO(struct request_queue *q, struct bio *bio),
	TP_ARGS(q, bio),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned int, nr_sector)
		__array(char, rwbs, RWBS_LEN)
		__array(char, comm, TASK_COMM_LEN)
	),
	TP_fast_assign(
		__entry->dev = block_trace_bio_dev(bio);
		__entry->sector = bio->bi_iter.bi_sector;
		__entry->nr_sector = bio_sectors(bio);
		blk_fill_rwbs(__entry->rwbs, bio->bi_opf, (int)bio->bi_iter.bi_size);
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
	),
	TP_printk("%d,%d %s %llu + %u [%s]", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  (unsigned long long)__entry->sector, __entry->nr_sector, __entry->comm));

/* Without a bio (a request allocated for a command of its own) the record holds zeros. */
DECLARE_EVENT_CLASS(block_get_rq,
	TP_PROTO(struct request_queue *q, struct bio *bio, int rw),
	TP_ARGS(q, bio, rw),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned int, nr_sector)
		__array(char, rwbs, RWBS_LEN)
		__array(char, comm, TASK_COMM_LEN)
	),
	TP_fast_assign(
		__entry->dev = block_trace_bio_dev(bio);
		__entry->sector = bio ? bio->bi_iter.bi_sector : 0;
		__entry->nr_sector = bio ? bio_sectors(bio) : 0;
		blk_fill_rwbs(__entry->rwbs, bio ? bio->bi_opf : 0, bio ? (int)bio->bi_iter.bi_size : 0);
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
	),
	TP_printk("%d,%d %s %llu + %u [%s]", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  (unsigned long long)__entry->sector, __entry->nr_sector, __entry->comm));

/* The rw argument is not recorded. The letters come from bi_opf, or from zero flags when there is
   no bio, so such a record does not show the direction the caller passed. */
DEFINE_EVENT(block_get_rq, block_getrq, TP_PROTO(struct request_queue *q, struct bio *bio, int rw), TP_ARGS(q, bio, rw));
/* Shares the null-bio handling and the layout of block_getrq, so any change to the class alters
   both events. */
DEFINE_EVENT(block_get_rq, block_sleeprq, TP_PROTO(struct request_queue *q, struct bio *bio, int rw), TP_ARGS(q, bio, rw));

/* The task started holding requests back in its plug. */
TRACE_EVENT(block_plug,
	TP_PROTO(struct request_queue *q),
	TP_ARGS(q),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
	),
	TP_fast_assign(
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
	),
	TP_printk("[%s]", __entry->comm));

/* Requests held in a plug were handed over: depth of them, on the task's own request
 * (explicit) or because it went to sleep. */
TRACE_EVENT(block_unplug,
	TP_PROTO(struct request_queue *q, unsigned int depth, bool explicit_),
	TP_ARGS(q, depth, explicit_),
	TP_STRUCT__entry(
		__field(int, nr_rq)
		__array(char, comm, TASK_COMM_LEN)
	),
	TP_fast_assign(
		__entry->nr_rq = (int)depth;
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
	),
	TP_printk("[%s] %d", __entry->comm, __entry->nr_rq));

/* A bio was cut at new_sector: the record shows the front part's start and the remainder's. */
TRACE_EVENT(block_split,
	TP_PROTO(struct request_queue *q, struct bio *bio, sector_t new_sector),
	TP_ARGS(q, bio, new_sector),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(sector_t, new_sector)
		__array(char, rwbs, RWBS_LEN)
		__array(char, comm, TASK_COMM_LEN)
	),
	TP_fast_assign(
		__entry->dev = block_trace_bio_dev(bio);
		__entry->sector = bio->bi_iter.bi_sector;
		__entry->new_sector = new_sector;
		blk_fill_rwbs(__entry->rwbs, bio->bi_opf, (int)bio->bi_iter.bi_size);
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
	),
	TP_printk("%d,%d %s %llu / %llu [%s]", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  (unsigned long long)__entry->sector, (unsigned long long)__entry->new_sector, __entry->comm));

/* A bio moved from a partition (old device and sector) to its whole disk. */
TRACE_EVENT(block_bio_remap,
	TP_PROTO(struct request_queue *q, struct bio *bio, dev_t dev, sector_t from),
	TP_ARGS(q, bio, dev, from),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned int, nr_sector)
		__field_shown(u32, old_dev, dev_t)
		__field(sector_t, old_sector)
		__array(char, rwbs, RWBS_LEN)
	),
	TP_fast_assign(
		__entry->dev = block_trace_bio_dev(bio);
		__entry->sector = bio->bi_iter.bi_sector;
		__entry->nr_sector = bio_sectors(bio);
		__entry->old_dev = (u32)dev;
		__entry->old_sector = from;
		blk_fill_rwbs(__entry->rwbs, bio->bi_opf, (int)bio->bi_iter.bi_size);
	),
	TP_printk("%d,%d %s %llu + %u <- (%d,%d) %llu", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  (unsigned long long)__entry->sector, __entry->nr_sector, (int)(__entry->old_dev >> 20), (int)(__entry->old_dev & 0xfffff), (unsigned long long)__entry->old_sector));

/* A stacking driver handed a request on to the disk below it. */
TRACE_EVENT(block_rq_remap,
	TP_PROTO(struct request_queue *q, struct request *rq, dev_t dev, sector_t from),
	TP_ARGS(q, rq, dev, from),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(sector_t, sector)
		__field(unsigned int, nr_sector)
		__field_shown(u32, old_dev, dev_t)
		__field(sector_t, old_sector)
		__field(unsigned int, nr_bios)
		__array(char, rwbs, RWBS_LEN)
	),
	TP_fast_assign(
		__entry->dev = block_trace_rq_dev(rq);
		__entry->sector = blk_rq_pos(rq);
		__entry->nr_sector = blk_rq_sectors(rq);
		__entry->old_dev = (u32)dev;
		__entry->old_sector = from;
		__entry->nr_bios = block_trace_rq_bios(rq);
		blk_fill_rwbs(__entry->rwbs, rq->cmd_flags, (int)blk_rq_bytes(rq));
	),
	TP_printk("%d,%d %s %llu + %u <- (%d,%d) %llu %u", (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff), __entry->rwbs,
		  (unsigned long long)__entry->sector, __entry->nr_sector, (int)(__entry->old_dev >> 20), (int)(__entry->old_dev & 0xfffff), (unsigned long long)__entry->old_sector, __entry->nr_bios));

#endif
