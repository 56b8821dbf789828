// Pipes and FIFOs: a ring of page buffers between readers and writers. Anonymous pipes get
// their inodes from the internal "pipefs"; a FIFO's inode lives on its own file system and
// takes a pipe at its first open. Small writes merge into the last page, and one spare page
// per pipe saves an allocation per write.
#include <ombri/pipe_fs_i.h>
#include <ombri/sysctl.h>

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fasync.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/mount.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/path.h>
#include <ombri/poll.h>
#include <ombri/pseudo_fs.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/sched_user.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <uapi/ombri/siginfo.h>
#include <uapi/ombri/fcntl.h>

// Moves bytes through a ring whose occupied slots start at curbuf and number nrbufs; indexes wrap
// by masking with buffers - 1, so the slot count must be a power of two. Writers fill the slot
// after the last occupied one and readers drain curbuf, both under the pipe's mutex and asleep on
// one shared queue. The files count, guarded by the inode's i_lock, keeps the state alive until
// the last put frees it. Slots are charged to the user when a pipe is made or resized, and given
// back when it is freed.
unsigned int pipe_max_size = 1048576;
// Both limits count pages per user, and 0 turns a limit off, as the hard one is at first. 16384
// pages of 4096 bytes are 64 MiB. Unprivileged users above the soft limit get smaller new pipes
// and may not grow old ones; above the hard limit they get none.
unsigned long pipe_user_pages_soft = 16384;
unsigned long pipe_user_pages_hard;

// Holds an error pointer if the mount in init_pipe_fs failed, which is why create_pipe_files tests
// for that as well as for null.
static struct vfsmount *pipe_mnt;

namespace {

constexpr unsigned int kPipePage = 4096;

inline struct pipe_inode_info *inode_pipe(struct inode *inode)
{
	return (struct pipe_inode_info *)inode->i_pipe;
}

bool too_many_pipe_buffers_soft(unsigned long total)
{
	// Loaded once, so the limit cannot change between the zero test and the comparison.
	unsigned long limit = READ_ONCE(pipe_user_pages_soft);
	return limit && total > limit;
}

bool too_many_pipe_buffers_hard(unsigned long total)
{
	unsigned long limit = READ_ONCE(pipe_user_pages_hard);
	return limit && total > limit;
}

bool pipe_is_unprivileged_user() { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

// Readers and writers sleep on the same queue. The event mask lets poll waiters ignore events they
// did not ask for; tasks in pipe_wait recheck their condition in a loop.
void wake_readers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible_sync_poll(&pipe->wait, EPOLLIN | EPOLLRDNORM);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void wake_writers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible_sync_poll(&pipe->wait, EPOLLOUT | EPOLLWRNORM);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// The count falls and i_pipe is cleared in one locked section, so a FIFO opener finds either a
// live pipe, whose count it raises, or none. The caller must have dropped the pipe's mutex, since
// the mutex may be freed here.
void pipe_info_put(struct inode *inode, struct pipe_inode_info *pipe)
{
	bool kill = false;
	spin_lock(&inode->i_lock);
	if (!--pipe->files) {
		inode->i_pipe = NULL;
		kill = true;
	}
	spin_unlock(&inode->i_lock);
	if (kill)
		free_pipe_info(pipe);
}

} // namespace

/* ---- locking and waiting ---- */

void pipe_lock(struct pipe_inode_info *pipe)
{
	// A pipe with files 0 belongs to no open file, and its mutex is skipped. The count must not
	// reach or leave zero between lock and unlock, or the two calls would disagree.
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
}

// Locking the lower address first gives two tasks that name the same pair in opposite order one
// common order, so neither waits for the other forever. Passing the same pipe twice would block on
// the second lock.
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
	BUG_ON(pipe1 == pipe2);
	if (pipe1 < pipe2) {
		pipe_lock(pipe1);
		pipe_lock(pipe2);
	} else {
		pipe_lock(pipe2);
		pipe_lock(pipe1);
	}
}

// Enter with the pipe locked; it is locked again on return. Others may have changed the ring
// meanwhile, and a signal also ends the sleep, so callers must test their condition anew.
void pipe_wait(struct pipe_inode_info *pipe)
{
	DEFINE_WAIT(wait);
	// The waker takes the lock we drop here, so the queueing comes first: a wake-up between
	// the unlock and the sleep is not lost.
	prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	pipe_unlock(pipe);
	schedule();
	finish_wait(&pipe->wait, &wait);
	pipe_lock(pipe);
}

/* ---- buffer operations ---- */

int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { return 0; }

bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (WARN_ON_ONCE(page_count(buf->page) <= 0))
		return false;
	get_page(buf->page);
	return true;
}

// 0 means the page was taken and is now locked for the caller; 1 means someone else still holds a
// reference and nothing was changed.
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (page_count(page) == 1) {
		lock_page(page);
		return 0;
	}
	return 1;
}

void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { put_page(buf->page); }

static void pipe_anon_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	// Our own page with no one else looking: keep it for the next write.
	if (page_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

static int pipe_anon_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (page_count(page) != 1)
		return 1;
	// The non-atomic setter will do because a count of 1 means nobody else can be competing for
	// the page's lock.
	__SetPageLocked(page);
	return 0;
}

// The address of this table carries meaning: pipe_do_write appends only to a buffer whose ops
// point here. The two tables below hold the same functions and differ in identity alone, so they
// must not be folded into one.
const struct pipe_buf_operations pipe_anon_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = pipe_anon_buf_release,
	.steal = pipe_anon_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations pipe_anon_nomerge_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = pipe_anon_buf_release,
	.steal = pipe_anon_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations pipe_packet_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = pipe_anon_buf_release,
	.steal = pipe_anon_buf_steal,
	.get = generic_pipe_buf_get,
};

// Swapping the table stops later appends but keeps release and steal as they were. Buffers with
// another table are not merged into anyway.
void pipe_buf_mark_unmergeable(struct pipe_buffer *buf)
{
	if (buf->ops == &pipe_anon_buf_ops)
		buf->ops = &pipe_anon_nomerge_buf_ops;
}

/* ---- the pipe's state and its accounting ---- */

unsigned long pipe_user_account(struct user_struct *user, unsigned long old, unsigned long new_)
{
	// The unsigned difference wraps when the charge shrinks and the cast makes it negative: going
	// from 16 to 2 adds -14. The total comes from the same atomic step, so parallel callers each
	// see one that includes their own charge.
	return (unsigned long)atomic_long_add_return((long)(new_ - old), &user->pipe_bufs);
}

// Returns 0 for a size above 2^31, so the rounded value fits the return type. Sizes up to 4096, 0
// included, give one page, and 5000 gives 8192; a power of two keeps the index masks valid.
unsigned int round_pipe_size(unsigned long size)
{
	if (size > (1UL << 31))
		return 0;
	if (size < kPipePage)
		return kPipePage;
	return (unsigned int)roundup_pow_of_two(size);
}

// Charges the user first and checks the limits afterwards, so two parallel callers cannot both
// pass on an old total. Failures undo the charge, the structure and the user reference in that
// order. The caller still has to set files, readers and writers.
struct pipe_inode_info *alloc_pipe_info(void)
{
	struct user_struct *user = get_uid(current_user());
	unsigned int max_size = READ_ONCE(pipe_max_size);
	auto *pipe = (struct pipe_inode_info *)kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL | __GFP_ACCOUNT);
	if (!pipe)
		goto out_free_uid;

	{
		unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
		// The system ceiling also caps the default: with a max_size of 8192, a larger default
		// shrinks to 8192 / 4096 = 2 slots.
		if (pipe_bufs * kPipePage > max_size && !capable(CAP_SYS_RESOURCE))
			pipe_bufs = max_size / kPipePage;
		unsigned long total = pipe_user_account(user, 0, pipe_bufs);
		if (too_many_pipe_buffers_soft(total) && pipe_is_unprivileged_user()) {
			// Over the soft limit a pipe is still granted, but with two slots. The charge is
			// corrected at once, and the new total goes into the hard check.
			total = pipe_user_account(user, pipe_bufs, 2);
			pipe_bufs = 2;
		}
		if (too_many_pipe_buffers_hard(total) && pipe_is_unprivileged_user())
			goto out_revert_acct;
		pipe->bufs = (struct pipe_buffer *)kcalloc(pipe_bufs, sizeof(struct pipe_buffer), GFP_KERNEL | __GFP_ACCOUNT);
		if (pipe->bufs) {
			init_waitqueue_head(&pipe->wait);
			// Starting at 1 keeps the counters different from the 0 that fifo_do_open puts in
			// f_version, so poll can tell a file that recorded no counter from one that did.
			pipe->r_counter = pipe->w_counter = 1;
			pipe->buffers = (unsigned int)pipe_bufs;
			pipe->user = user;
			mutex_init(&pipe->mutex);
			return pipe;
		}
	out_revert_acct:
		pipe_user_account(user, pipe_bufs, 0);
	}
	kfree(pipe);
out_free_uid:
	free_uid(user);
	return NULL;
}

// Takes no lock, so nobody else may still reach the pipe. The buffers go before tmp_page because
// releasing one can make its page the new spare, which would leak if the spare had been freed
// first.
void free_pipe_info(struct pipe_inode_info *pipe)
{
	pipe_user_account(pipe->user, pipe->buffers, 0);
	free_uid(pipe->user);
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

/* ---- reading and writing ---- */

static ssize_t pipe_do_read(struct kiocb *iocb, struct iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	bool do_wakeup = false;
	ssize_t ret = 0;

	if (unlikely(total_len == 0))
		return 0;
	pipe_lock(pipe);
	for (;;) {
		unsigned int bufs = pipe->nrbufs;
		if (bufs) {
			unsigned int curbuf = pipe->curbuf;
			struct pipe_buffer *buf = pipe->bufs + curbuf;
			size_t chars = min((size_t)buf->len, total_len);
			int error = pipe_buf_confirm(pipe, buf);
			if (error) {
				// An error is reported only if nothing was copied yet; otherwise the caller gets
				// the byte count.
				if (!ret)
					ret = error;
				break;
			}
			size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
			if (unlikely(written < chars)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)chars;
			buf->offset += (unsigned int)chars;
			buf->len -= (unsigned int)chars;
			// A packet is read whole or its rest is lost: one read, one packet.
			if (buf->flags & PIPE_BUF_FLAG_PACKET) {
				// Makes the subtraction below reach 0, which ends the loop. Reading 10 bytes of a
				// 100-byte packet returns 10 and drops the other 90.
				total_len = chars;
				buf->len = 0;
			}
			if (!buf->len) {
				pipe_buf_release(pipe, buf);
				// With 16 slots, slot 15 is followed by (15 + 1) & 15 = 0.
				curbuf = (curbuf + 1) & (pipe->buffers - 1);
				pipe->curbuf = curbuf;
				pipe->nrbufs = --bufs;
				// Set only when a whole slot came free: a partly read page gives a waiting writer
				// no new slot.
				do_wakeup = true;
			}
			total_len -= chars;
			if (!total_len)
				break;
			if (bufs)
				continue;
		}
		// The ring is empty and nobody can fill it, so return what was read, or 0 for end of file.
		if (!pipe->writers)
			break;
		// A writer asleep in the middle of a write still has data to deliver, so in that case the
		// read goes on waiting even with some bytes in hand or with O_NONBLOCK set.
		if (!pipe->waiting_writers) {
			// A writer that is not asleep inside a write has nothing more for us now.
			if (ret)
				break;
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		// The wake-up cannot wait for the end here: the writers sleep for want of the slots just
		// freed, and this reader is about to sleep waiting for them.
		if (do_wakeup) {
			wake_writers(pipe);
			do_wakeup = false;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);
	if (do_wakeup)
		wake_writers(pipe);
	if (ret > 0 && !(filp->f_flags & O_NOATIME))
		touch_atime(&filp->f_path);
	return ret;
}

static inline bool is_packetized(struct file *file) { return (file->f_flags & O_DIRECT) != 0; }

static ssize_t pipe_do_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *filp = iocb->ki_filp;
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	size_t total_len = iov_iter_count(from);
	ssize_t ret = 0;
	bool do_wakeup = false;

	if (unlikely(total_len == 0))
		return 0;
	pipe_lock(pipe);
	// Without a reader the write fails even if the ring has room. The loop below repeats the test
	// because the last reader may leave while this task sleeps.
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}

	{
		// Merge the tail of a small write into the last page if it fits.
		size_t chars = total_len & (kPipePage - 1);
		// chars is what exceeds whole pages: for 5000 bytes, 5000 & 4095 = 904. If the last buffer
		// ends at 1000, the first 904 bytes go there, up to 1904, and the other 4096 fill one
		// fresh page. Exact multiples of a page skip this step.
		if (pipe->nrbufs && chars != 0) {
			unsigned int lastbuf = pipe_buf_slot(pipe, pipe->nrbufs - 1);
			struct pipe_buffer *buf = pipe->bufs + lastbuf;
			unsigned int offset = buf->offset + buf->len;
			// The table test keeps the append away from packets, which must stay apart, and from
			// buffers marked unmergeable or brought in under another table.
			if (buf->ops == &pipe_anon_buf_ops && offset + chars <= kPipePage) {
				int error = pipe_buf_confirm(pipe, buf);
				if (error) {
					ret = error;
					goto out;
				}
				size_t copied = copy_page_from_iter(buf->page, offset, chars, from);
				if (unlikely(copied < chars)) {
					ret = -EFAULT;
					goto out;
				}
				do_wakeup = true;
				buf->len += (unsigned int)copied;
				ret = (ssize_t)copied;
				if (!iov_iter_count(from))
					goto out;
			}
		}
	}

	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		unsigned int bufs = pipe->nrbufs;
		if (bufs < pipe->buffers) {
			unsigned int newbuf = pipe_buf_slot(pipe, bufs);
			struct pipe_buffer *buf = pipe->bufs + newbuf;
			struct page *page = pipe->tmp_page;
			if (!page) {
				page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
				if (unlikely(!page)) {
					ret = ret ? ret : -ENOMEM;
					break;
				}
				// Stored in the pipe before the copy, so a failed copy leaves the page as the
				// spare for a later write instead of losing it.
				pipe->tmp_page = page;
			}
			do_wakeup = true;
			size_t copied = copy_page_from_iter(page, 0, kPipePage, from);
			// A last piece shorter than a page is normal; it is a fault only if the source still
			// has bytes left.
			if (unlikely(copied < kPipePage && iov_iter_count(from))) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)copied;
			buf->page = page;
			buf->ops = &pipe_anon_buf_ops;
			buf->offset = 0;
			buf->len = (unsigned int)copied;
			buf->flags = 0;
			if (is_packetized(filp)) {
				// Packets hold at most one page: 5000 bytes written to an empty pipe become
				// packets of 4096 and 904.
				buf->ops = &pipe_packet_buf_ops;
				buf->flags = PIPE_BUF_FLAG_PACKET;
			}
			pipe->nrbufs = ++bufs;
			// The page belongs to the buffer now. If it stayed here as well, the next write would
			// overwrite data not yet read.
			pipe->tmp_page = NULL;
			if (!iov_iter_count(from))
				break;
		}
		if (bufs < pipe->buffers)
			continue;
		if (filp->f_flags & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		// Readers must hear of the data before this task sleeps, as only their reading frees a
		// slot.
		if (do_wakeup) {
			wake_readers(pipe);
			do_wakeup = false;
		}
		// Raised around the sleep under the lock, so that a reader knows more data will follow and
		// does not return early.
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
out:
	pipe_unlock(pipe);
	if (do_wakeup)
		wake_readers(pipe);
	// Done after the pipe is unlocked. The trylock skips the time update on a frozen file system
	// instead of blocking a write that has already happened.
	if (ret > 0 && sb_start_write_trylock(file_inode(filp)->i_sb)) {
		int err = file_update_time(filp);
		if (err)
			ret = err;
		sb_end_write(file_inode(filp)->i_sb);
	}
	return ret;
}

/* ---- poll, ioctl, release, async notification ---- */

static __poll_t pipe_do_poll(struct file *filp, poll_table *wait)
{
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	// Queued before the counts are read, so a change right after the reading still wakes the
	// poller.
	poll_wait(filp, &pipe->wait, wait);
	// The counts are read without the lock: poll only hints, and a change wakes the queue.
	unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
	__poll_t mask = 0;
	if (filp->f_mode & FMODE_READ) {
		mask = nrbufs ? (EPOLLIN | EPOLLRDNORM) : 0;
		// Hang-up also needs a w_counter that differs from the one recorded at open. A nonblocking
		// FIFO reader that came before the first writer has the two equal and sees none; with
		// f_version 0 they differ from the start.
		if (!READ_ONCE(pipe->writers) && filp->f_version != READ_ONCE(pipe->w_counter))
			mask |= EPOLLHUP;
	}
	if (filp->f_mode & FMODE_WRITE) {
		mask |= nrbufs < READ_ONCE(pipe->buffers) ? (EPOLLOUT | EPOLLWRNORM) : 0;
		if (!READ_ONCE(pipe->readers))
			mask |= EPOLLERR;
	}
	return mask;
}

static long pipe_do_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	pipe_lock(pipe);
	int count = 0;
	// len shrinks as a buffer is read, so the sum is the number of unread bytes. The lock keeps
	// the ring still during the walk.
	for (unsigned int n = 0; n < pipe->nrbufs; n++)
		count += (int)pipe->bufs[pipe_buf_slot(pipe, n)].len;
	pipe_unlock(pipe);
	return put_user(count, (int __user *)arg);
}

static int pipe_do_release(struct inode *inode, struct file *file)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)file->private_data;
	pipe_lock(pipe);
	if (file->f_mode & FMODE_READ)
		pipe->readers--;
	if (file->f_mode & FMODE_WRITE)
		pipe->writers--;
	// The remaining ends may now be facing end of file or a broken pipe and must wake to find out.
	// With both counts at zero there is no one left to tell.
	if (pipe->readers || pipe->writers) {
		wake_up_interruptible_sync_poll(&pipe->wait, EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM |
								     EPOLLERR | EPOLLHUP);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	pipe_unlock(pipe);
	// Comes after the unlock because it may free the pipe together with its mutex.
	pipe_info_put(inode, pipe);
	return 0;
}

static int pipe_do_fasync(int fd, struct file *filp, int on)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	int retval = 0;
	pipe_lock(pipe);
	if (filp->f_mode & FMODE_READ)
		retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		if (retval < 0 && (filp->f_mode & FMODE_READ))
			// Both lists or neither.
			fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	pipe_unlock(pipe);
	return retval;
}

/* ---- FIFOs ---- */

static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	unsigned int cur = *cnt;
	// Waits for the counter to move, not for a partner to be present: one that opens and closes
	// before this task runs again still completes the open. If a signal arrives along with the
	// change, the change wins and 0 is returned.
	while (cur == *cnt) {
		pipe_wait(pipe);
		if (signal_pending(current))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe) { wake_up_interruptible_all(&pipe->wait); }

static int fifo_do_open(struct inode *inode, struct file *filp)
{
	struct pipe_inode_info *pipe;
	// A pipefs inode is made with both ends in place, so opening it again does not wait for a
	// partner as a FIFO does.
	bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
	int ret;

	filp->f_version = 0;
	spin_lock(&inode->i_lock);
	if (inode->i_pipe) {
		pipe = inode_pipe(inode);
		pipe->files++;
		spin_unlock(&inode->i_lock);
	} else {
		// The allocation may sleep, which a spinlock forbids, so the lock is dropped and i_pipe
		// tested again afterwards. files is set to 1 before the pipe becomes visible to others.
		spin_unlock(&inode->i_lock);
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		spin_lock(&inode->i_lock);
		if (unlikely(inode->i_pipe)) {
			// Another opener was faster: use theirs.
			inode_pipe(inode)->files++;
			spin_unlock(&inode->i_lock);
			free_pipe_info(pipe);
			// Reading i_pipe without the lock works here because the count raised above keeps that
			// pipe attached.
			pipe = inode_pipe(inode);
		} else {
			inode->i_pipe = pipe;
			spin_unlock(&inode->i_lock);
		}
	}
	filp->private_data = pipe;

	mutex_lock(&pipe->mutex);
	// Only the two access bits say what end this file is.
	filp->f_mode &= (FMODE_READ | FMODE_WRITE);

	switch (filp->f_mode) {
	case FMODE_READ:
		// This counter is what a writer blocked in wait_for_partner compares; a wake-up without
		// the change would send it back to sleep.
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				// No hang-up shows in poll until a writer has come and gone.
				filp->f_version = pipe->w_counter;
			} else if (wait_for_partner(pipe, &pipe->w_counter)) {
				goto err_rd;
			}
		}
		break;
	case FMODE_WRITE:
		ret = -ENXIO;
		// A nonblocking open for writing fails without a reader, whereas one for reading succeeds
		// at once.
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->readers) {
			if (wait_for_partner(pipe, &pipe->r_counter))
				goto err_wr;
		}
		break;
	case FMODE_READ | FMODE_WRITE:
		// Opening for both directions supplies its own partner, so this case does not wait.
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	mutex_unlock(&pipe->mutex);
	return 0;

err_rd:
	// A signal ended the wait, so the count taken above is given back; the put further down drops
	// the files reference too.
	if (!--pipe->readers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
	goto err;
err_wr:
	if (!--pipe->writers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
err:
	mutex_unlock(&pipe->mutex);
	pipe_info_put(inode, pipe);
	return ret;
}

const struct file_operations pipe_fifo_file_ops = {
	.llseek = no_llseek,
	.read_iter = pipe_do_read,
	.write_iter = pipe_do_write,
	.poll = pipe_do_poll,
	.unlocked_ioctl = pipe_do_ioctl,
	.open = fifo_do_open,
	.release = pipe_do_release,
	.fasync = pipe_do_fasync,
};

/* ---- capacity ---- */

struct pipe_inode_info *get_pipe_info(struct file *file)
{
	// The operations table identifies a pipe. For another kind of file, private_data would point
	// to something else.
	return file->f_op == &pipe_fifo_file_ops ? (struct pipe_inode_info *)file->private_data : NULL;
}

static long pipe_resize(struct pipe_inode_info *pipe, unsigned long arg)
{
	// Runs with the pipe locked, since it replaces the ring. An arg of 10000 rounds to 16384,
	// which makes 4 slots, and 16384 is returned.
	unsigned long size = round_pipe_size(arg);
	unsigned long nr_pages = size / kPipePage;
	if (!nr_pages)
		return -EINVAL;
	// Growing past the administrator's ceiling is a privilege; shrinking never is.
	if (nr_pages > pipe->buffers && size > READ_ONCE(pipe_max_size) && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	// Charged before the checks, as in alloc_pipe_info; the failures below go through
	// out_revert_acct, which swaps the two counts back.
	unsigned long user_bufs = pipe_user_account(pipe->user, pipe->buffers, nr_pages);
	long ret;
	if (nr_pages > pipe->buffers &&
	    (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
	    pipe_is_unprivileged_user()) {
		ret = -EPERM;
		goto out_revert_acct;
	}
	// Occupied slots count here, not bytes: five buffers of one byte each cannot shrink into four
	// slots.
	if (nr_pages < pipe->nrbufs) {
		ret = -EBUSY;
		goto out_revert_acct;
	}
	{
		auto *bufs = (struct pipe_buffer *)kcalloc(nr_pages, sizeof(struct pipe_buffer),
							     GFP_KERNEL | __GFP_ACCOUNT | __GFP_NOWARN);
		if (unlikely(!bufs)) {
			ret = -ENOMEM;
			goto out_revert_acct;
		}
		// The data move to the start of the new ring in order: first the run up to the old
		// ring's end, then the part that wrapped.
		if (pipe->nrbufs) {
			// With 16 slots, curbuf 14 and nrbufs 5, head is min(5, 2) = 2: slots 14 and 15 move
			// to 0 and 1, then slots 0 to 2 move to 2 to 4.
			unsigned int head = min(pipe->nrbufs, pipe->buffers - pipe->curbuf);
			memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(struct pipe_buffer));
			memcpy(bufs + head, pipe->bufs, (pipe->nrbufs - head) * sizeof(struct pipe_buffer));
		}
		pipe->curbuf = 0;
		kfree(pipe->bufs);
		pipe->bufs = bufs;
		pipe->buffers = (unsigned int)nr_pages;
		return (long)(nr_pages * kPipePage);
	}
out_revert_acct:
	pipe_user_account(pipe->user, nr_pages, pipe->buffers);
	return ret;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	long ret;
	pipe_lock(pipe);
	switch (cmd) {
	case F_SETPIPE_SZ:
		ret = pipe_resize(pipe, arg);
		break;
	case F_GETPIPE_SZ:
		ret = (long)pipe->buffers * kPipePage;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	pipe_unlock(pipe);
	return ret;
}

/* ---- anonymous pipes ---- */

static char *pipefs_name_gen(struct dentry *dentry, char *buffer, int buflen)
{
	// The name is built on demand from the inode number: inode 4711 shows as "pipe:[4711]".
	return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", d_inode(dentry)->i_ino);
}

static const struct dentry_operations pipefs_dentry_operations = {
	.d_dname = pipefs_name_gen,
};

static struct inode *pipe_new_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
	if (!inode)
		return NULL;
	inode->i_ino = get_next_ino();
	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return NULL;
	}
	inode->i_pipe = pipe;
	// One count for each end. They are set ahead because create_pipe_files connects the two files
	// itself instead of going through fifo_do_open.
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipe_fifo_file_ops;
	// Fully dirty from the start, so it never joins a writeback list: there is nothing to
	// write back.
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	return inode;
}

int create_pipe_files(struct file **res, int flags)
{
	if (IS_ERR_OR_NULL(pipe_mnt))
		return -ENFILE;
	struct inode *inode = pipe_new_inode();
	if (!inode)
		return -ENFILE;
	struct file *f = alloc_file_pseudo(inode, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)),
					   &pipe_fifo_file_ops);
	if (IS_ERR(f)) {
		// No file refers to the pipe yet, so it is freed directly, whatever files says.
		free_pipe_info(inode_pipe(inode));
		inode->i_pipe = NULL;
		iput(inode);
		return (int)PTR_ERR(f);
	}
	f->private_data = inode->i_pipe;
	// O_DIRECT went to the write end alone, since packets are formed by the writer; the reader
	// follows the flag in each buffer.
	res[0] = alloc_file_clone(f, O_RDONLY | (flags & O_NONBLOCK), &pipe_fifo_file_ops);
	if (IS_ERR(res[0])) {
		// Gives back the count meant for the read end. The fput then releases the write end, which
		// takes files from 1 to 0 and frees the pipe.
		pipe_info_put(inode, inode_pipe(inode));
		fput(f);
		return (int)PTR_ERR(res[0]);
	}
	res[0]->private_data = inode->i_pipe;
	res[1] = f;
	return 0;
}

// On success the caller owns two files and two reserved numbers, and must either install both
// pairs or give everything back.
static int pipe_create_fds(int *fd, struct file **files, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
		return -EINVAL;
	int error = create_pipe_files(files, flags);
	if (error)
		return error;
	// The number is only reserved here; until fd_install no other thread can use it, so an error
	// can still return it.
	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_read_pipe;
	fd[0] = error;
	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_fdr;
	fd[1] = error;
	return 0;

err_fdr:
	put_unused_fd((unsigned int)fd[0]);
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	int error = pipe_create_fds(fd, files, flags);
	if (!error) {
		fd_install((unsigned int)fd[0], files[0]);
		fd_install((unsigned int)fd[1], files[1]);
	}
	return error;
}

static int do_pipe2(int __user *fildes, int flags)
{
	struct file *files[2];
	int fd[2];
	int error = pipe_create_fds(fd, files, flags);
	if (!error) {
		// The numbers are copied out before the install: once installed, another thread could
		// already be using the descriptors, and a failed copy could no longer be undone quietly.
		if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
			fput(files[0]);
			fput(files[1]);
			put_unused_fd((unsigned int)fd[0]);
			put_unused_fd((unsigned int)fd[1]);
			error = -EFAULT;
		} else {
			fd_install((unsigned int)fd[0], files[0]);
			fd_install((unsigned int)fd[1], files[1]);
		}
	}
	return error;
}

SYSCALL_DEFINE2(pipe2, int __user *, fildes, int, flags) { return do_pipe2(fildes, flags); }

SYSCALL_DEFINE1(pipe, int __user *, fildes) { return do_pipe2(fildes, 0); }

/* ---- pipefs ---- */

static const struct super_operations pipefs_ops = {
	.statfs = simple_statfs,
};

static int pipefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, PIPEFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &pipefs_ops;
	ctx->dops = &pipefs_dentry_operations;
	return 0;
}

static struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.init_fs_context = pipefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

int init_pipe_fs(void)
{
	// Registered first and mounted second; a failed mount takes the registration back.
	int err = register_filesystem(&pipe_fs_type);
	if (!err) {
		pipe_mnt = kern_mount(&pipe_fs_type);
		if (IS_ERR(pipe_mnt)) {
			err = (int)PTR_ERR(pipe_mnt);
			unregister_filesystem(&pipe_fs_type);
		}
	}
	return err;
}
fs_initcall(init_pipe_fs);

// "pipe-max-size" is rounded as a pipe size would be; a size that rounds to nothing is refused.
int proc_dopipe_max_size(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned int val = READ_ONCE(pipe_max_size);
	struct ctl_table t = *table;
	// The handler parses into a local through a copied table, so the global changes only after
	// rounding succeeded. Writing 5000 stores 8192.
	t.data = &val;
	t.maxlen = sizeof(val);
	int ret = proc_douintvec(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	unsigned int rounded = round_pipe_size(val);
	if (!rounded)
		return -EINVAL;
	WRITE_ONCE(pipe_max_size, rounded);
	return 0;
}

// The size needs its own handler for the rounding, while the two page limits take plain numbers.
// The empty entry ends the table.
struct ctl_table pipe_sysctl_table[] = {
	{.procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(pipe_max_size), .mode = 0644,
	 .proc_handler = proc_dopipe_max_size},
	{.procname = "pipe-user-pages-hard", .data = &pipe_user_pages_hard, .maxlen = sizeof(pipe_user_pages_hard),
	 .mode = 0644, .proc_handler = proc_doulongvec_minmax},
	{.procname = "pipe-user-pages-soft", .data = &pipe_user_pages_soft, .maxlen = sizeof(pipe_user_pages_soft),
	 .mode = 0644, .proc_handler = proc_doulongvec_minmax},
	{},
};
