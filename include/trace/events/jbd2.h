/* Trace events of the block journal, system "jbd2". fs/jbd2/journal_thread.cpp defines
 * them. Every event records the file system's device in the 32 bits user space reads as a
 * dev_t (major in the top 12, minor in the low 20). */
#ifndef TRACE_EVENTS_JBD2_H
#define TRACE_EVENTS_JBD2_H

#include <ombri/jbd2.h>
#include <ombri/jiffies.h>
#include <ombri/types.h>

/* Gives the journal events their device number, cut to 32 bits from the journal's file system
   device. The events below follow a transaction through handles, commit phases, checkpoint and log
   tail update, and the transaction id is what links many of them. Some take the journal and read
   its fields when they fire, so their place in the caller decides which values are seen; others
   take a ready device number and plain values or a statistics structure. In both cases the record
   holds copies, and the text is made later from these alone. */
static inline u32 jbd2_trace_dev(const journal_t *journal) { return (u32)journal->j_fs_dev->bd_dev; }

#define TRACE_SYSTEM jbd2
#include <ombri/trace_event_define.h>

/* Goes in front of a format string by literal concatenation and must be paired with JBD2_DEV_ARGS,
   which supplies its two numbers. */
#define JBD2_DEV_FMT "dev %d,%d"
/* Expands to two arguments and needs a record field called dev. For device 8,1 the stored value is
   0x800001: shifted right by 20 it gives 8, masked with 0xfffff it gives 1. */
#define JBD2_DEV_ARGS (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff)

/* The result is recorded as the caller passes it and printed signed, so a negative error code
   stays readable. */
TRACE_EVENT(jbd2_checkpoint,
	TP_PROTO(journal_t *journal, int result),
	TP_ARGS(journal, result),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(int, result)
	),
	TP_fast_assign(
		__entry->dev = jbd2_trace_dev(journal);
		__entry->result = result;
	),
	TP_printk(JBD2_DEV_FMT " result %d", JBD2_DEV_ARGS, __entry->result));

/* Shared by the five commit events below. The transaction is read when the event fires, so it must
   still be allocated then, which matters above all for jbd2_drop_transaction. The sync flag is
   narrowed to a char and printed as a number, not as a character. */
DECLARE_EVENT_CLASS(jbd2_commit,
	TP_PROTO(journal_t *journal, transaction_t *commit_transaction),
	TP_ARGS(journal, commit_transaction),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(char, sync_commit)
		__field(tid_t, transaction)
	),
	TP_fast_assign(
		__entry->dev = jbd2_trace_dev(journal);
		__entry->sync_commit = (char)commit_transaction->t_synchronous_commit;
		__entry->transaction = commit_transaction->t_tid;
	),
	TP_printk(JBD2_DEV_FMT " transaction %u sync %d", JBD2_DEV_ARGS, __entry->transaction,
		  __entry->sync_commit));

/* From here to jbd2_drop_transaction the records look alike, so the event name alone shows the
   phase. The time between two of them with the same transaction id is the time spent between those
   points. */
DEFINE_EVENT(jbd2_commit, jbd2_start_commit, TP_PROTO(journal_t *journal, transaction_t *commit_transaction),
	     TP_ARGS(journal, commit_transaction));
DEFINE_EVENT(jbd2_commit, jbd2_commit_locking, TP_PROTO(journal_t *journal, transaction_t *commit_transaction),
	     TP_ARGS(journal, commit_transaction));
DEFINE_EVENT(jbd2_commit, jbd2_commit_flushing, TP_PROTO(journal_t *journal, transaction_t *commit_transaction),
	     TP_ARGS(journal, commit_transaction));
DEFINE_EVENT(jbd2_commit, jbd2_commit_logging, TP_PROTO(journal_t *journal, transaction_t *commit_transaction),
	     TP_ARGS(journal, commit_transaction));
DEFINE_EVENT(jbd2_commit, jbd2_drop_transaction, TP_PROTO(journal_t *journal, transaction_t *commit_transaction),
	     TP_ARGS(journal, commit_transaction));

/* Adds one field to the layout of jbd2_commit and so cannot use that class. What is printed as
   head is the journal's j_tail_sequence at the moment the event fires, so moving the event across
   an update of the tail changes the number shown. */
TRACE_EVENT(jbd2_end_commit,
	TP_PROTO(journal_t *journal, transaction_t *commit_transaction),
	TP_ARGS(journal, commit_transaction),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(char, sync_commit)
		__field(tid_t, transaction)
		__field(tid_t, head)
	),
	TP_fast_assign(
		__entry->dev = jbd2_trace_dev(journal);
		__entry->sync_commit = (char)commit_transaction->t_synchronous_commit;
		__entry->transaction = commit_transaction->t_tid;
		__entry->head = journal->j_tail_sequence;
	),
	TP_printk(JBD2_DEV_FMT " transaction %u sync %d head %u", JBD2_DEV_ARGS, __entry->transaction,
		  __entry->sync_commit, __entry->head));

/* Takes no journal, so the device comes from the inode's superblock, which must be set. It is cut
   to the same 32 bits as elsewhere, so the shared device format still applies. */
TRACE_EVENT(jbd2_submit_inode_data,
	TP_PROTO(struct inode *inode),
	TP_ARGS(inode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(unsigned long, ino)
	),
	TP_fast_assign(
		__entry->dev = (u32)inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
	),
	TP_printk(JBD2_DEV_FMT " ino %lu", JBD2_DEV_ARGS, __entry->ino));

/* The device is passed in as a u32, so the caller has to supply it in the layout that
   JBD2_DEV_ARGS takes apart. type and line_no are recorded as bare numbers and give the reader a
   way to tell the handle's origin. */
TRACE_EVENT(jbd2_handle_start,
	TP_PROTO(u32 dev, tid_t tid, unsigned int type, unsigned int line_no, int requested_blocks),
	TP_ARGS(dev, tid, type, line_no, requested_blocks),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(tid_t, tid)
		__field(unsigned int, type)
		__field(unsigned int, line_no)
		__field(int, requested_blocks)
	),
	TP_fast_assign(
		__entry->dev = dev;
		__entry->tid = tid;
		__entry->type = type;
		__entry->line_no = line_no;
		__entry->requested_blocks = requested_blocks;
	),
	TP_printk(JBD2_DEV_FMT " tid %u type %u line_no %u requested_blocks %d", JBD2_DEV_ARGS, __entry->tid,
		  __entry->type, __entry->line_no, __entry->requested_blocks));

/* buffer_credits and requested_blocks are both plain ints next to each other in the prototype, so
   swapping them at a call would compile without complaint. */
TRACE_EVENT(jbd2_handle_extend,
	TP_PROTO(u32 dev, tid_t tid, unsigned int type, unsigned int line_no, int buffer_credits,
		 int requested_blocks),
	TP_ARGS(dev, tid, type, line_no, buffer_credits, requested_blocks),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(tid_t, tid)
		__field(unsigned int, type)
		__field(unsigned int, line_no)
		__field(int, buffer_credits)
		__field(int, requested_blocks)
	),
	TP_fast_assign(
		__entry->dev = dev;
		__entry->tid = tid;
		__entry->type = type;
		__entry->line_no = line_no;
		__entry->buffer_credits = buffer_credits;
		__entry->requested_blocks = requested_blocks;
	),
	TP_printk(JBD2_DEV_FMT " tid %u type %u line_no %u buffer_credits %d requested_blocks %d", JBD2_DEV_ARGS,
		  __entry->tid, __entry->type, __entry->line_no, __entry->buffer_credits, __entry->requested_blocks));

/* interval is printed just as the caller passes it, without the jiffies conversion that
   jbd2_run_stats applies. requested_blocks and dirtied_blocks side by side show how much of a
   reservation was used: 8 and 3 mean five blocks were not needed. */
TRACE_EVENT(jbd2_handle_stats,
	TP_PROTO(u32 dev, tid_t tid, unsigned int type, unsigned int line_no, int interval, int sync,
		 int requested_blocks, int dirtied_blocks),
	TP_ARGS(dev, tid, type, line_no, interval, sync, requested_blocks, dirtied_blocks),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(tid_t, tid)
		__field(unsigned int, type)
		__field(unsigned int, line_no)
		__field(int, interval)
		__field(int, sync)
		__field(int, requested_blocks)
		__field(int, dirtied_blocks)
	),
	TP_fast_assign(
		__entry->dev = dev;
		__entry->tid = tid;
		__entry->type = type;
		__entry->line_no = line_no;
		__entry->interval = interval;
		__entry->sync = sync;
		__entry->requested_blocks = requested_blocks;
		__entry->dirtied_blocks = dirtied_blocks;
	),
	TP_printk(JBD2_DEV_FMT " tid %u type %u line_no %u interval %d sync %d requested_blocks %d dirtied_blocks %d",
		  JBD2_DEV_ARGS, __entry->tid, __entry->type, __entry->line_no, __entry->interval, __entry->sync,
		  __entry->requested_blocks, __entry->dirtied_blocks));

/* The six durations are stored in jiffies and converted to milliseconds only in the text. With 250
   ticks a second, 25 jiffies print as 100, while a reader of the raw record sees 25. The counts
   are not converted. stats is read only while the event fires, so the caller may reuse or free it
   afterwards. */
TRACE_EVENT(jbd2_run_stats,
	TP_PROTO(u32 dev, tid_t tid, struct transaction_run_stats_s *stats),
	TP_ARGS(dev, tid, stats),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(tid_t, tid)
		__field(unsigned long, wait)
		__field(unsigned long, request_delay)
		__field(unsigned long, running)
		__field(unsigned long, locked)
		__field(unsigned long, flushing)
		__field(unsigned long, logging)
		__field(u32, handle_count)
		__field(u32, blocks)
		__field(u32, blocks_logged)
	),
	TP_fast_assign(
		__entry->dev = dev;
		__entry->tid = tid;
		__entry->wait = stats->rs_wait;
		__entry->request_delay = stats->rs_request_delay;
		__entry->running = stats->rs_running;
		__entry->locked = stats->rs_locked;
		__entry->flushing = stats->rs_flushing;
		__entry->logging = stats->rs_logging;
		__entry->handle_count = stats->rs_handle_count;
		__entry->blocks = stats->rs_blocks;
		__entry->blocks_logged = stats->rs_blocks_logged;
	),
	TP_printk(JBD2_DEV_FMT " tid %u wait %u request_delay %u running %u locked %u flushing %u logging %u "
		  "handle_count %u blocks %u blocks_logged %u",
		  JBD2_DEV_ARGS, __entry->tid, jiffies_to_msecs(__entry->wait), jiffies_to_msecs(__entry->request_delay),
		  jiffies_to_msecs(__entry->running), jiffies_to_msecs(__entry->locked),
		  jiffies_to_msecs(__entry->flushing), jiffies_to_msecs(__entry->logging), __entry->handle_count,
		  __entry->blocks, __entry->blocks_logged));

/* Only chp_time is a duration and is converted from jiffies when printed; the other three are
   counts and appear unchanged. */
TRACE_EVENT(jbd2_checkpoint_stats,
	TP_PROTO(u32 dev, tid_t tid, struct transaction_chp_stats_s *stats),
	TP_ARGS(dev, tid, stats),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(tid_t, tid)
		__field(unsigned long, chp_time)
		__field(u32, forced_to_close)
		__field(u32, written)
		__field(u32, dropped)
	),
	TP_fast_assign(
		__entry->dev = dev;
		__entry->tid = tid;
		__entry->chp_time = stats->cs_chp_time;
		__entry->forced_to_close = stats->cs_forced_to_close;
		__entry->written = stats->cs_written;
		__entry->dropped = stats->cs_dropped;
	),
	TP_printk(JBD2_DEV_FMT " tid %u chp_time %u forced_to_close %u written %u dropped %u", JBD2_DEV_ARGS,
		  __entry->tid, jiffies_to_msecs(__entry->chp_time), __entry->forced_to_close, __entry->written,
		  __entry->dropped));

/* The old tail is read from the journal while the new one is an argument. The event must therefore
   fire before j_tail_sequence is overwritten, or "from" and "to" would show the same id. */
TRACE_EVENT(jbd2_update_log_tail,
	TP_PROTO(journal_t *journal, tid_t first_tid, unsigned long block_nr, unsigned long freed),
	TP_ARGS(journal, first_tid, block_nr, freed),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(tid_t, tail_sequence)
		__field(tid_t, first_tid)
		__field(unsigned long, block_nr)
		__field(unsigned long, freed)
	),
	TP_fast_assign(
		__entry->dev = jbd2_trace_dev(journal);
		__entry->tail_sequence = journal->j_tail_sequence;
		__entry->first_tid = first_tid;
		__entry->block_nr = block_nr;
		__entry->freed = freed;
	),
	TP_printk(JBD2_DEV_FMT " from %u to %u offset %lu freed %lu", JBD2_DEV_ARGS, __entry->tail_sequence,
		  __entry->first_tid, __entry->block_nr, __entry->freed));

/* write_op is printed in hexadecimal without a 0x prefix, so a value of 16 appears as 10. */
TRACE_EVENT(jbd2_write_superblock,
	TP_PROTO(journal_t *journal, int write_op),
	TP_ARGS(journal, write_op),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(int, write_op)
	),
	TP_fast_assign(
		__entry->dev = jbd2_trace_dev(journal);
		__entry->write_op = write_op;
	),
	TP_printk(JBD2_DEV_FMT " write_op %x", JBD2_DEV_ARGS, __entry->write_op));

/* The stall is already in milliseconds when it arrives, so unlike the jiffies fields above it must
   not be converted again. */
TRACE_EVENT(jbd2_lock_buffer_stall,
	TP_PROTO(u32 dev, unsigned long stall_ms),
	TP_ARGS(dev, stall_ms),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(unsigned long, stall_ms)
	),
	TP_fast_assign(
		__entry->dev = dev;
		__entry->stall_ms = stall_ms;
	),
	TP_printk(JBD2_DEV_FMT " stall_ms %lu", JBD2_DEV_ARGS, __entry->stall_ms));

#endif
