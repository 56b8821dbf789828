/* Trace events of file locks and leases, system "filelock". fs/locks.cpp defines them. */
#ifndef TRACE_EVENTS_FILELOCK_H
#define TRACE_EVENTS_FILELOCK_H

#include <ombri/filelock.h>
#include <ombri/kdev_t.h>

/* Defines what the file-lock and lease trace points record and how a record becomes text. When an
   event fires, its assign step copies plain values out of the inode and the lock; the print step
   runs later from the record alone, when the lock may be gone. Lock pointers are therefore kept
   only to match events with each other and must not be followed while printing. An inode passed to
   an event is dereferenced unchecked, so it has to be valid. */
#define TRACE_SYSTEM filelock
#include <ombri/trace_event_define.h>

/* Joins the names of all set bits with "|", so FL_POSIX and FL_SLEEP together print as
   FL_POSIX|FL_SLEEP. A new lock flag needs an entry here to show up by name. */
#define show_fl_flags(val)                                                                       \
	__print_flags(val, "|", {FL_POSIX, "FL_POSIX"}, {FL_FLOCK, "FL_FLOCK"}, {FL_DELEG, "FL_DELEG"},    \
		      {FL_ACCESS, "FL_ACCESS"}, {FL_EXISTS, "FL_EXISTS"}, {FL_LEASE, "FL_LEASE"},        \
		      {FL_CLOSE, "FL_CLOSE"}, {FL_SLEEP, "FL_SLEEP"}, {FL_DOWNGRADE_PENDING, "FL_DOWNGRADE_PENDING"}, \
		      {FL_UNLOCK_PENDING, "FL_UNLOCK_PENDING"}, {FL_OFDLCK, "FL_OFDLCK"})

/* A lock type is a single value and not a set of bits, so it is matched whole and yields one name. */
#define show_fl_type(val) __print_symbolic(val, {F_RDLCK, "F_RDLCK"}, {F_WRLCK, "F_WRLCK"}, {F_UNLCK, "F_UNLCK"})

/* ctx is stored and printed but not dereferenced, so a null context can be recorded as well. */
TRACE_EVENT(locks_get_lock_context,
	TP_PROTO(struct inode *inode, int type, struct file_lock_context *ctx),
	TP_ARGS(inode, type, ctx),
	TP_STRUCT__entry(
		__field(unsigned long, i_ino)
		__field(dev_t, s_dev)
		__field(unsigned char, type)
		__field(struct file_lock_context *, ctx)
	),
	TP_fast_assign(
		__entry->s_dev = inode->i_sb->s_dev;
		__entry->i_ino = inode->i_ino;
		__entry->type = (unsigned char)type;
		__entry->ctx = ctx;
	),
	TP_printk("dev=0x%x:0x%x ino=0x%lx type=%s ctx=%p", MAJOR(__entry->s_dev), MINOR(__entry->s_dev),
		  __entry->i_ino, show_fl_type(__entry->type), __entry->ctx));

/* A null fl is allowed: the fields taken from it become zero or NULL, while inode and ret are
   still recorded. Only the null fl in the output tells such a record from a lock whose fields
   really are zero. The offsets are cast to long long to match %lld whatever type loff_t is. */
DECLARE_EVENT_CLASS(filelock_lock,
	TP_PROTO(struct inode *inode, struct file_lock *fl, int ret),
	TP_ARGS(inode, fl, ret),
	TP_STRUCT__entry(
		__field(struct file_lock *, fl)
		__field(unsigned long, i_ino)
		__field(dev_t, s_dev)
		__field(struct file_lock *, fl_blocker)
		__field(fl_owner_t, fl_owner)
		__field(unsigned int, fl_pid)
		__field(unsigned int, fl_flags)
		__field(unsigned char, fl_type)
		__field(loff_t, fl_start)
		__field(loff_t, fl_end)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->fl = fl ? fl : NULL;
		__entry->s_dev = inode->i_sb->s_dev;
		__entry->i_ino = inode->i_ino;
		__entry->fl_blocker = fl ? fl->fl_blocker : NULL;
		__entry->fl_owner = fl ? fl->fl_owner : NULL;
		__entry->fl_pid = fl ? fl->fl_pid : 0;
		__entry->fl_flags = fl ? fl->fl_flags : 0;
		__entry->fl_type = fl ? fl->fl_type : 0;
		__entry->fl_start = fl ? fl->fl_start : 0;
		__entry->fl_end = fl ? fl->fl_end : 0;
		__entry->ret = ret;
	),
	TP_printk("fl=0x%p dev=0x%x:0x%x ino=0x%lx fl_blocker=0x%p fl_owner=0x%p fl_pid=%u fl_flags=%s fl_type=%s fl_start=%lld fl_end=%lld ret=%d",
		  __entry->fl, MAJOR(__entry->s_dev), MINOR(__entry->s_dev), __entry->i_ino, __entry->fl_blocker,
		  __entry->fl_owner, __entry->fl_pid, show_fl_flags(__entry->fl_flags), show_fl_type(__entry->fl_type),
		  (long long)__entry->fl_start, (long long)__entry->fl_end, __entry->ret));

/* The four events share the class's assign and print steps, so a changed argument list has to be
   changed in the class and in each of them together. */
DEFINE_EVENT(filelock_lock, posix_lock_inode,
	TP_PROTO(struct inode *inode, struct file_lock *fl, int ret), TP_ARGS(inode, fl, ret));
DEFINE_EVENT(filelock_lock, fcntl_setlk,
	TP_PROTO(struct inode *inode, struct file_lock *fl, int ret), TP_ARGS(inode, fl, ret));
DEFINE_EVENT(filelock_lock, locks_remove_posix,
	TP_PROTO(struct inode *inode, struct file_lock *fl, int ret), TP_ARGS(inode, fl, ret));
DEFINE_EVENT(filelock_lock, flock_lock_inode,
	TP_PROTO(struct inode *inode, struct file_lock *fl, int ret), TP_ARGS(inode, fl, ret));

/* Treats a null fl as filelock_lock does. The two times are copied and printed as raw numbers,
   with no conversion to milliseconds. */
DECLARE_EVENT_CLASS(filelock_lease,
	TP_PROTO(struct inode *inode, struct file_lock *fl),
	TP_ARGS(inode, fl),
	TP_STRUCT__entry(
		__field(struct file_lock *, fl)
		__field(unsigned long, i_ino)
		__field(dev_t, s_dev)
		__field(struct file_lock *, fl_blocker)
		__field(fl_owner_t, fl_owner)
		__field(unsigned int, fl_flags)
		__field(unsigned char, fl_type)
		__field(unsigned long, fl_break_time)
		__field(unsigned long, fl_downgrade_time)
	),
	TP_fast_assign(
		__entry->fl = fl ? fl : NULL;
		__entry->s_dev = inode->i_sb->s_dev;
		__entry->i_ino = inode->i_ino;
		__entry->fl_blocker = fl ? fl->fl_blocker : NULL;
		__entry->fl_owner = fl ? fl->fl_owner : NULL;
		__entry->fl_flags = fl ? fl->fl_flags : 0;
		__entry->fl_type = fl ? fl->fl_type : 0;
		__entry->fl_break_time = fl ? fl->fl_break_time : 0;
		__entry->fl_downgrade_time = fl ? fl->fl_downgrade_time : 0;
	),
	TP_printk("fl=0x%p dev=0x%x:0x%x ino=0x%lx fl_blocker=0x%p fl_owner=0x%p fl_flags=%s fl_type=%s fl_break_time=%lu fl_downgrade_time=%lu",
		  __entry->fl, MAJOR(__entry->s_dev), MINOR(__entry->s_dev), __entry->i_ino, __entry->fl_blocker,
		  __entry->fl_owner, show_fl_flags(__entry->fl_flags), show_fl_type(__entry->fl_type),
		  __entry->fl_break_time, __entry->fl_downgrade_time));

/* These five events have the same fields and text, so only the event name tells which step was
   reached. */
DEFINE_EVENT(filelock_lease, break_lease_noblock, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl));
DEFINE_EVENT(filelock_lease, break_lease_block, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl));
DEFINE_EVENT(filelock_lease, break_lease_unblock, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl));
DEFINE_EVENT(filelock_lease, generic_delete_lease, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl));
DEFINE_EVENT(filelock_lease, time_out_leases, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl));

/* Unlike in filelock_lease, fl is dereferenced without a null check, so the caller must pass a
   real lease. The three counts come from separate atomic reads and need not belong to one moment
   if they are changing. */
TRACE_EVENT(generic_add_lease,
	TP_PROTO(struct inode *inode, struct file_lock *fl),
	TP_ARGS(inode, fl),
	TP_STRUCT__entry(
		__field(unsigned long, i_ino)
		__field(int, wcount)
		__field(int, rcount)
		__field(int, icount)
		__field(dev_t, s_dev)
		__field(fl_owner_t, fl_owner)
		__field(unsigned int, fl_flags)
		__field(unsigned char, fl_type)
	),
	TP_fast_assign(
		__entry->s_dev = inode->i_sb->s_dev;
		__entry->i_ino = inode->i_ino;
		__entry->wcount = atomic_read(&inode->i_writecount);
		__entry->rcount = atomic_read(&inode->i_readcount);
		__entry->icount = atomic_read(&inode->i_count);
		__entry->fl_owner = fl->fl_owner;
		__entry->fl_flags = fl->fl_flags;
		__entry->fl_type = fl->fl_type;
	),
	TP_printk("dev=0x%x:0x%x ino=0x%lx wcount=%d rcount=%d icount=%d fl_owner=0x%p fl_flags=%s fl_type=%s",
		  MAJOR(__entry->s_dev), MINOR(__entry->s_dev), __entry->i_ino, __entry->wcount, __entry->rcount,
		  __entry->icount, __entry->fl_owner, show_fl_flags(__entry->fl_flags), show_fl_type(__entry->fl_type)));

/* Both locks must be non-null, since flags and type are read from each. The text uses the same
   labels for both sides and relies on order: the lease comes first, the breaker after the
   semicolon. No inode is recorded, so the lock pointers are the link to the other events. */
TRACE_EVENT(leases_conflict,
	TP_PROTO(bool conflict, struct file_lock *lease, struct file_lock *breaker),
	TP_ARGS(conflict, lease, breaker),
	TP_STRUCT__entry(
		__field(void *, lease)
		__field(void *, breaker)
		__field(unsigned int, l_fl_flags)
		__field(unsigned int, b_fl_flags)
		__field(unsigned char, l_fl_type)
		__field(unsigned char, b_fl_type)
		__field(bool, conflict)
	),
	TP_fast_assign(
		__entry->lease = lease;
		__entry->l_fl_flags = lease->fl_flags;
		__entry->l_fl_type = lease->fl_type;
		__entry->breaker = breaker;
		__entry->b_fl_flags = breaker->fl_flags;
		__entry->b_fl_type = breaker->fl_type;
		__entry->conflict = conflict;
	),
	TP_printk("conflict %d: lease=0x%p fl_flags=%s fl_type=%s; breaker=0x%p fl_flags=%s fl_type=%s",
		  __entry->conflict, __entry->lease, show_fl_flags(__entry->l_fl_flags), show_fl_type(__entry->l_fl_type),
		  __entry->breaker, show_fl_flags(__entry->b_fl_flags), show_fl_type(__entry->b_fl_type)));

#endif
