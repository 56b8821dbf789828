// Descriptor tables: handing out and recycling descriptor numbers, growing the table,
// lock-free look-ups, duplication and closing, and the tables' copies at process creation.
// Every change of a table holds its file_lock; readers rely on RCU, on tables freed only
// after a grace period, and on slots and tables published with release stores.
#include <ombri/fdtable.h>

#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <asm/page.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/resource.h>
#include <uapi/ombri/sched.h>

// Tracks each descriptor with an open bit and a file slot: bit clear means free, bit set with a
// null slot means reserved by an open still under way, and both set means in use. An open first
// reserves a number, growing the table if needed, and then either installs a file or gives the
// number back. Growth copies everything into a larger table and swaps one pointer, so look-ups go
// on without the lock. Each filled slot owns one reference to its file, which passes to
// filp_close() when the slot is emptied. A files_struct is itself counted, and dropping its last
// reference closes whatever is still open.
int sysctl_nr_open = 1024 * 1024;
const int sysctl_nr_open_min = BITS_PER_LONG;
// The largest multiple of BITS_PER_LONG that fits an int.
const int sysctl_nr_open_max = 0x7fffffc0;

// The first table and its arrays are embedded in the files_struct, so a small table needs no
// allocation of its own. Code that frees tables compares against &files->fdtab, because the
// embedded one must never be freed separately.
struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = init_files.close_on_exec_init,
		.open_fds = init_files.open_fds_init,
		.full_fds_bits = init_files.full_fds_bits_init,
		.rcu = {},
	},
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.next_fd = 0,
	.close_on_exec_init = {0},
	.open_fds_init = {0},
	.full_fds_bits_init = {0},
	.fd_array = {},
};

namespace {

struct kmem_cache *files_cachep;

// Number of words of full_fds_bits for nr slots.
constexpr size_t bitbit_size(unsigned int nr) { return DIV_ROUND_UP(nr, BITS_PER_LONG) * sizeof(long); }

// Slot arrays and bitmaps of large tables may not find contiguous pages.
void *fd_mem_alloc(size_t size)
{
	// With 4 KiB pages this limit is 32 KiB, or 4096 slot pointers. A failed kmalloc() here is
	// quiet because vmalloc() is tried next.
	if (size <= 8 * PAGE_SIZE) {
		void *p = kmalloc(size, GFP_KERNEL | __GFP_ACCOUNT | __GFP_NOWARN);
		if (p)
			return p;
	}
	return vmalloc(size);
}

void fd_mem_free(void *p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

// close_on_exec and full_fds_bits point into the block that starts at open_fds, so freeing
// open_fds releases all three bitmaps. The embedded table must not be passed here.
void fdtable_free(struct fdtable *fdt)
{
	fd_mem_free(fdt->fd);
	fd_mem_free(fdt->open_fds);
	kfree(fdt);
}

void fdtable_free_rcu(struct rcu_head *rcu) { fdtable_free(container_of(rcu, struct fdtable, rcu)); }

// Returns a table whose arrays are allocated but not initialised; the caller must fill or clear
// every slot and bitmap word before publishing it. The result can be too small for nr when nr_open
// caps it, so callers compare max_fds afterwards.
struct fdtable *fdtable_alloc(unsigned int nr)
{
	// The smallest power of two of at least 128 slots (1024 bytes of pointers) above nr,
	// but never more than nr_open allows, in whole bitmap words.
	nr /= (1024 / sizeof(struct file *));
	// Adding one makes the result strictly larger than the requested slot: for nr 300, 300 / 128
	// is 2, 3 rounds up to 4, and the table gets 512 slots. For nr 255 the steps are 1, 2 and 256.
	nr = (unsigned int)roundup_pow_of_two(nr + 1);
	nr *= (1024 / sizeof(struct file *));
	// The cap is rounded up to a whole bitmap word: an nr_open of 1000 gives (999 | 63) + 1 = 1024
	// slots.
	if (unlikely(nr > (unsigned int)sysctl_nr_open))
		nr = (((unsigned int)sysctl_nr_open - 1) | (BITS_PER_LONG - 1)) + 1;

	struct fdtable *fdt = (struct fdtable *)kmalloc(sizeof(*fdt), GFP_KERNEL | __GFP_ACCOUNT);
	if (!fdt)
		return nullptr;
	fdt->max_fds = nr;
	fdt->fd = (struct file **)fd_mem_alloc(nr * sizeof(struct file *));
	if (!fdt->fd)
		goto out_fdt;
	{
		size_t bytes = max(2 * nr / 8 + bitbit_size(nr), (size_t)64);
		char *data = (char *)fd_mem_alloc(bytes);
		if (!data)
			goto out_arr;
		// The three bitmaps lie one after another: with 256 slots, close_on_exec starts at byte 32
		// and full_fds_bits at byte 64.
		fdt->open_fds = (unsigned long *)data;
		data += nr / 8;
		fdt->close_on_exec = (unsigned long *)data;
		data += nr / 8;
		fdt->full_fds_bits = (unsigned long *)data;
	}
	return fdt;
out_arr:
	fd_mem_free(fdt->fd);
out_fdt:
	kfree(fdt);
	return nullptr;
}

// Copies the state of the first count slots and clears the rest of the new bitmaps. count must be
// a multiple of BITS_PER_LONG and at most nfdt->max_fds; a larger one would make the unsigned
// clear sizes wrap.
void fdtable_copy_bitmaps(struct fdtable *nfdt, struct fdtable *ofdt, unsigned int count)
{
	size_t cpy = count / 8, set = (nfdt->max_fds - count) / 8;
	memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
	memset((char *)nfdt->open_fds + cpy, 0, set);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
	memset((char *)nfdt->close_on_exec + cpy, 0, set);
	cpy = bitbit_size(count);
	set = bitbit_size(nfdt->max_fds) - cpy;
	memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, cpy);
	memset((char *)nfdt->full_fds_bits + cpy, 0, set);
}

void fdtable_copy(struct fdtable *nfdt, struct fdtable *ofdt)
{
	// A smaller destination would overflow in the copy and wrap the size of the memset below.
	BUG_ON(nfdt->max_fds < ofdt->max_fds);
	size_t cpy = ofdt->max_fds * sizeof(struct file *);
	size_t set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
	memcpy(nfdt->fd, ofdt->fd, cpy);
	memset((char *)nfdt->fd + cpy, 0, set);
	fdtable_copy_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// Called with file_lock held, which it drops and re-takes around the allocation.
int fdtable_expand(struct files_struct *files, unsigned int nr)
{
	spin_unlock(&files->file_lock);
	struct fdtable *new_fdt = fdtable_alloc(nr);
	// Every lock-free installer of a shared table has either seen resize_in_progress or
	// finished its store before the copy below is made.
	if (atomic_read(&files->count) > 1)
		synchronize_rcu();
	spin_lock(&files->file_lock);
	if (!new_fdt)
		return -ENOMEM;
	// nr_open was lowered while the lock was dropped.
	if (unlikely(new_fdt->max_fds <= nr)) {
		fdtable_free(new_fdt);
		return -EMFILE;
	}
	struct fdtable *cur_fdt = files_fdtable(files);
	// The copy must be complete before the pointer is published, since lock-free readers may
	// follow files->fdt at once.
	fdtable_copy(new_fdt, cur_fdt);
	rcu_assign_pointer(files->fdt, new_fdt);
	// Readers may still be walking the old table, so a separately allocated one is freed only
	// after a grace period. The embedded one lives as long as the files_struct.
	if (cur_fdt != &files->fdtab)
		call_rcu(&cur_fdt->rcu, fdtable_free_rcu);
	return 1;
}

// 0: slot nr exists; 1: the table changed and the caller must re-read it; or an error.
int fdtable_grow(struct files_struct *files, unsigned int nr)
{
	int expanded = 0;
repeat:
	struct fdtable *fdt = files_fdtable(files);
	// This test precedes the nr_open check, so slots that already exist stay usable after nr_open
	// is lowered.
	if (nr < fdt->max_fds)
		return expanded;
	if (nr >= (unsigned int)sysctl_nr_open)
		return -EMFILE;
	// The lock has to be dropped while waiting, because the resizer needs it to finish. That
	// resize may have failed or still be too small for nr, so everything is checked again;
	// expanded stays 1 to tell the caller that its table pointer may be stale.
	if (unlikely(files->resize_in_progress)) {
		spin_unlock(&files->file_lock);
		expanded = 1;
		wait_event(files->resize_wait, !READ_ONCE(files->resize_in_progress));
		spin_lock(&files->file_lock);
		goto repeat;
	}
	WRITE_ONCE(files->resize_in_progress, true);
	expanded = fdtable_expand(files, nr);
	// Cleared on failure as well as success, otherwise waiters would sleep forever and installers
	// would keep taking the slow path.
	WRITE_ONCE(files->resize_in_progress, false);
	wake_up_all(&files->resize_wait);
	return expanded;
}

void __set_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__set_bit(fd, fdt->open_fds);
	fd /= BITS_PER_LONG;
	// fd is now a word index. When all bits of that word are set, its bit in full_fds_bits lets
	// find_next_fd() skip the whole word.
	if (!~fdt->open_fds[fd])
		__set_bit(fd, fdt->full_fds_bits);
}

void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->open_fds);
	// A word with a bit just cleared cannot be full, so its summary bit is cleared without a test.
	__clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}

void __set_close_on_exec(unsigned int fd, struct fdtable *fdt, bool on)
{
	if (on)
		__set_bit(fd, fdt->close_on_exec);
	else if (test_bit(fd, fdt->close_on_exec))
		__clear_bit(fd, fdt->close_on_exec);
}

// Returns the number of slots up to the end of the last word with an open bit: if 70 is the
// highest open descriptor, the result is 128. With nothing open it is 0.
unsigned int fdtable_open_span(struct fdtable *fdt)
{
	unsigned int i = fdt->max_fds / BITS_PER_LONG;
	while (i > 0 && !fdt->open_fds[i - 1])
		i--;
	return i * BITS_PER_LONG;
}

// Finds the first free descriptor at or after start, or max_fds if there is none. With word 0 full
// and start 10, the summary scan gives word 1, so the search resumes at 64. With start 70 and word
// 1 not full, it gives 64, which is below start, so start stays 70.
unsigned int find_next_fd(struct fdtable *fdt, unsigned int start)
{
	unsigned int maxfd = fdt->max_fds;
	unsigned int maxbit = maxfd / BITS_PER_LONG;
	unsigned int bitbit = start / BITS_PER_LONG;

	bitbit = (unsigned int)find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * BITS_PER_LONG;
	if (bitbit >= maxfd)
		return maxfd;
	if (bitbit > start)
		start = bitbit;
	return (unsigned int)find_next_zero_bit(fdt->open_fds, maxfd, start);
}

void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	__clear_open_fd(fd, files_fdtable(files));
	// Keeps the rule that no free descriptor lies below next_fd, which is what allows __alloc_fd()
	// to start its search there.
	if (fd < files->next_fd)
		files->next_fd = fd;
}

unsigned int nofile_limit()
{
	// The limit is an exclusive bound on descriptor numbers; an unlimited one is clamped to
	// UINT_MAX rather than truncated.
	unsigned long lim = rlimit(RLIMIT_NOFILE);
	return lim > UINT_MAX ? UINT_MAX : (unsigned int)lim;
}

// Looks up fd without the lock and takes refs references. A file with any mode bit from mask is
// treated as not open. A reference is added only while the count is nonzero, so a file being
// released is not revived, and the slot is checked again afterwards because it may have changed in
// between.
struct file *fget_masked(unsigned int fd, fmode_t mask, unsigned int refs)
{
	struct files_struct *files = current->files;
	struct file *file;

	if (unlikely(!files))
		return nullptr;
	rcu_read_lock();
loop:
	struct fdtable *fdt = files_fdtable(files);
	file = __fcheck_files(files, fd);
	if (file) {
		if (file->f_mode & mask) {
			file = nullptr;
		} else if (unlikely(!atomic_long_add_unless(&file->f_count, (long)refs, 0))) {
			// Its last reference is gone: the slot is being cleared.
			goto loop;
		} else if (unlikely(fdt != files_fdtable(files) || __fcheck_files(files, fd) != file)) {
			// A concurrent dup2 or close replaced it after it was read.
			fput_many(file, refs);
			goto loop;
		}
	}
	rcu_read_unlock();
	return file;
}

// Returns the file pointer with flags in its low bits, or 0. FDPUT_FPUT is set only if a reference
// was taken and must be dropped; without it the file is merely borrowed from the task's own table.
unsigned long fget_light_masked(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	if (unlikely(!files))
		return 0;
	// Nobody else can change a table that only this task holds: no reference is needed.
	if (atomic_read(&files->count) == 1) {
		struct file *file = __fcheck_files(files, fd);
		if (!file || unlikely(file->f_mode & mask))
			return 0;
		return (unsigned long)file;
	}
	struct file *file = fget_masked(fd, mask, 1);
	if (!file)
		return 0;
	return FDPUT_FPUT | (unsigned long)file;
}

// Under file_lock, which it releases. The slot must exist.
int fd_replace_locked(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
{
	struct fdtable *fdt = files_fdtable(files);
	struct file *tofree = fdt->fd[fd];
	// A concurrent open has reserved it: replacing now would lose that open's file.
	if (!tofree && test_bit(fd, fdt->open_fds)) {
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	// The slot's reference must be taken before the lock is released: in fd_dup3_common() only
	// that lock keeps oldfd's file from being closed.
	atomic_long_inc(&file->f_count);
	// The old pointer is replaced directly, so other threads see either the old or the new file
	// and the number is never free in between. The old file keeps the slot's reference until
	// filp_close() below, which runs outside the spinlock.
	rcu_assign_pointer(fdt->fd[fd], file);
	__set_open_fd(fd, fdt);
	__set_close_on_exec(fd, fdt, flags & O_CLOEXEC);
	spin_unlock(&files->file_lock);
	if (tofree)
		filp_close(tofree, files);
	return (int)fd;
}

struct fdtable *close_files(struct files_struct *files)
{
	// The last user is going away: nobody else can reach the table now.
	struct fdtable *fdt = files->fdt;
	unsigned int i = 0;
	for (unsigned int j = 0;; j++) {
		i = j * BITS_PER_LONG;
		if (i >= fdt->max_fds)
			break;
		unsigned long set = fdt->open_fds[j];
		// Stops as soon as no set bits remain in the word. A reserved number has its bit set but a
		// null slot, hence the check on the exchanged pointer.
		for (; set; i++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = __atomic_exchange_n(&fdt->fd[i], nullptr, __ATOMIC_RELAXED);
			if (file) {
				filp_close(file, files);
				cond_resched();
			}
		}
	}
	return fdt;
}

} // namespace

// Reserves the lowest free descriptor in [start, end) and returns it, or a negative error. Its
// slot stays null until __fd_install() fills it or put_unused_fd() gives it back.
int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags)
{
	unsigned int fd;
	int error;
	struct fdtable *fdt;

	spin_lock(&files->file_lock);
repeat:
	fdt = files_fdtable(files);
	fd = max(start, files->next_fd);
	if (fd < fdt->max_fds)
		fd = find_next_fd(fdt, fd);
	error = -EMFILE;
	if (fd >= end)
		goto out;
	error = fdtable_grow(files, fd);
	if (error < 0)
		goto out;
	// A nonzero result means the lock may have been dropped, so both fdt and the chosen number may
	// be stale. Only a result of 0 proves that fd is still free in this table.
	if (error)
		goto repeat;
	// next_fd moves only when the search began there. If next_fd is 3 and start is 100, taking 100
	// leaves it at 3, as lower numbers may still be free.
	if (start <= files->next_fd)
		files->next_fd = fd + 1;
	__set_open_fd(fd, fdt);
	__set_close_on_exec(fd, fdt, flags & O_CLOEXEC);
	if (unlikely(fdt->fd[fd] != nullptr)) {
		printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
		rcu_assign_pointer(fdt->fd[fd], nullptr);
	}
	error = (int)fd;
out:
	spin_unlock(&files->file_lock);
	return error;
}

int get_unused_fd_flags(unsigned int flags) { return __alloc_fd(current->files, 0, nofile_limit(), flags); }

// For a number that was reserved but never installed. The slot is not touched, so using this on an
// installed descriptor would leave its file behind a free number.
void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	__put_unused_fd(files, fd);
	spin_unlock(&files->file_lock);
}

// Fills a slot reserved by __alloc_fd() and hands the caller's file reference to the table. From
// then on another thread can close the descriptor, so a caller that still needs the file must hold
// a reference of its own.
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
	struct fdtable *fdt;

	// Preemption stays off from the flag test to the store, which makes this the section that
	// synchronize_rcu() in fdtable_expand() waits for.
	preempt_disable();
	if (unlikely(READ_ONCE(files->resize_in_progress))) {
		// The resizer copies the slots under the lock: store under it too.
		preempt_enable();
		spin_lock(&files->file_lock);
		fdt = files_fdtable(files);
		BUG_ON(fdt->fd[fd] != nullptr);
		rcu_assign_pointer(fdt->fd[fd], file);
		spin_unlock(&files->file_lock);
		return;
	}
	smp_rmb();
	fdt = files_fdtable(files);
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], file);
	preempt_enable();
}

void fd_install(unsigned int fd, struct file *file) { __fd_install(current->files, fd, file); }

int __close_fd(struct files_struct *files, unsigned int fd)
{
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	struct file *file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
	if (!file) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	// The slot is emptied before the number is released, and both happen under the lock, so the
	// next open of this number finds a null slot. A merely reserved number has no file and was
	// refused above with -EBADF.
	rcu_assign_pointer(fdt->fd[fd], nullptr);
	__put_unused_fd(files, fd);
	spin_unlock(&files->file_lock);
	return filp_close(file, files);
}

int __close_fd_get_file(unsigned int fd, struct file **res)
{
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	struct file *file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
	if (!file) {
		spin_unlock(&files->file_lock);
		*res = nullptr;
		return -ENOENT;
	}
	rcu_assign_pointer(fdt->fd[fd], nullptr);
	__put_unused_fd(files, fd);
	spin_unlock(&files->file_lock);
	// The table's reference is still held here and is dropped by filp_close() below, so the extra
	// one keeps the file alive for the caller. *res is set even if filp_close() returns an error,
	// and the caller must release it either way.
	atomic_long_inc(&file->f_count);
	*res = file;
	return filp_close(file, files);
}

void do_close_on_exec(struct files_struct *files)
{
	spin_lock(&files->file_lock);
	for (unsigned int i = 0;; i++) {
		// The table may have grown while the lock was dropped: re-read it for every word.
		struct fdtable *fdt = files_fdtable(files);
		unsigned int fd = i * BITS_PER_LONG;
		if (fd >= fdt->max_fds)
			break;
		// Bit positions map to descriptors from i * BITS_PER_LONG: a value of 0x5 in word 1
		// selects 64 and 66.
		unsigned long set = fdt->close_on_exec[i];
		if (!set)
			continue;
		fdt->close_on_exec[i] = 0;
		for (; set; fd++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = fdt->fd[fd];
			if (!file)
				continue;
			rcu_assign_pointer(fdt->fd[fd], nullptr);
			__put_unused_fd(files, fd);
			spin_unlock(&files->file_lock);
			filp_close(file, files);
			cond_resched();
			spin_lock(&files->file_lock);
		}
	}
	spin_unlock(&files->file_lock);
}

// fget() and fget_many() treat O_PATH files as not open, while fget_raw() accepts them.
struct file *fget(unsigned int fd) { return fget_masked(fd, FMODE_PATH, 1); }
struct file *fget_many(unsigned int fd, unsigned int refs) { return fget_masked(fd, FMODE_PATH, refs); }
struct file *fget_raw(unsigned int fd) { return fget_masked(fd, 0, 1); }

unsigned long __fdget(unsigned int fd) { return fget_light_masked(fd, FMODE_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return fget_light_masked(fd, 0); }

unsigned long __fdget_pos(unsigned int fd)
{
	unsigned long v = __fdget(fd);
	// Strips the two flag bits to recover the pointer.
	struct file *file = (struct file *)(v & ~3UL);
	// Only a shared file can see two position updates at once.
	if (file && (file->f_mode & FMODE_ATOMIC_POS) && atomic_long_read(&file->f_count) > 1) {
		// Tells the matching put that f_pos_lock is held and must be released through
		// __f_unlock_pos().
		v |= FDPUT_POS_UNLOCK;
		mutex_lock(&file->f_pos_lock);
	}
	return v;
}

void __f_unlock_pos(struct file *f) { mutex_unlock(&f->f_pos_lock); }

// Makes fd refer to file, closing whatever was there; a null file just closes fd. The table takes
// its own reference, so the caller keeps the one it holds.
int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
	struct files_struct *files = current->files;
	if (!file)
		return __close_fd(files, fd);
	if (fd >= nofile_limit())
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = fdtable_grow(files, fd);
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err;
	}
	return fd_replace_locked(files, file, fd, flags);
}

int fd_dup3_common(unsigned int oldfd, unsigned int newfd, int flags)
{
	struct files_struct *files = current->files;
	if (unlikely(oldfd == newfd))
		return -EINVAL;
	if ((flags & ~O_CLOEXEC) != 0)
		return -EINVAL;
	if (newfd >= nofile_limit())
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = fdtable_grow(files, newfd);
	// Looked up after the growth, which can drop the lock and let another thread close oldfd. A
	// bad oldfd is also reported ahead of any growth error.
	struct file *file = __fcheck_files(files, oldfd);
	if (unlikely(!file)) {
		err = -EBADF;
		goto out_unlock;
	}
	if (unlikely(err < 0)) {
		// A newfd beyond nr_open is reported as a bad descriptor, as for one beyond the resource
		// limit.
		if (err == -EMFILE)
			err = -EBADF;
		goto out_unlock;
	}
	return fd_replace_locked(files, file, newfd, (unsigned int)flags);
out_unlock:
	spin_unlock(&files->file_lock);
	return err;
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
	unsigned int limit = nofile_limit();
	if (from >= limit)
		return -EINVAL;
	int err = __alloc_fd(current->files, from, limit, flags);
	if (err >= 0) {
		// The caller's reference is not consumed, so the new slot gets one of its own before the
		// install publishes it.
		atomic_long_inc(&file->f_count);
		fd_install((unsigned int)err, file);
	}
	return err;
}

int ksys_dup(unsigned int fildes)
{
	// On success this reference becomes the new slot's; if no number is free it is dropped again.
	struct file *file = fget_raw(fildes);
	if (!file)
		return -EBADF;
	int ret = get_unused_fd_flags(0);
	if (ret >= 0)
		fd_install((unsigned int)ret, file);
	else
		fput(file);
	return ret;
}

// There is no range check: the caller must already have looked fd up. That stays sufficient
// because tables never shrink.
void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	__set_close_on_exec(fd, files_fdtable(files), flag);
	spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
	rcu_read_lock();
	bool res = test_bit(fd, files_fdtable(current->files)->close_on_exec);
	rcu_read_unlock();
	return res;
}

// Calls f for each open file from n upwards and stops at the first nonzero result, which it
// returns. f runs under file_lock, so it must not sleep or call anything that takes that lock.
int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p)
{
	int res = 0;
	if (!files)
		return 0;
	spin_lock(&files->file_lock);
	for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
		struct file *file = fdt->fd[n];
		if (!file)
			continue;
		res = f(p, file, n);
		if (res)
			break;
	}
	spin_unlock(&files->file_lock);
	return res;
}

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	*errorp = -ENOMEM;
	struct files_struct *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return nullptr;
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	newf->resize_in_progress = false;
	init_waitqueue_head(&newf->resize_wait);
	newf->next_fd = 0;
	struct fdtable *new_fdt = &newf->fdtab;
	new_fdt->max_fds = NR_OPEN_DEFAULT;
	new_fdt->close_on_exec = newf->close_on_exec_init;
	new_fdt->open_fds = newf->open_fds_init;
	new_fdt->full_fds_bits = newf->full_fds_bits_init;
	new_fdt->fd = &newf->fd_array[0];

	spin_lock(&oldf->file_lock);
	struct fdtable *old_fdt = files_fdtable(oldf);
	unsigned int open_files = fdtable_open_span(old_fdt);
	// Allocation may sleep, so the parent's lock is dropped and the parent may open more files
	// meanwhile. The span is therefore measured again after each attempt until the new table is
	// large enough.
	while (unlikely(open_files > new_fdt->max_fds)) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			fdtable_free(new_fdt);
		// fdtable_alloc() returns more slots than its argument, so the last needed index is
		// passed: a span of 256 asks for 255 and gets 256 slots, where passing 256 would give 512.
		new_fdt = fdtable_alloc(open_files - 1);
		if (!new_fdt) {
			*errorp = -ENOMEM;
			goto out_release;
		}
		// nr_open was lowered below what the parent already uses.
		if (unlikely(new_fdt->max_fds < open_files)) {
			fdtable_free(new_fdt);
			*errorp = -EMFILE;
			goto out_release;
		}
		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open_files = fdtable_open_span(old_fdt);
	}
	fdtable_copy_bitmaps(new_fdt, old_fdt, open_files);
	for (unsigned int i = 0; i < open_files; i++) {
		struct file *f = old_fdt->fd[i];
		if (f)
			atomic_long_inc(&f->f_count);
		else
			// Reserved by a sibling's open in progress: that descriptor stays the sibling's.
			__clear_open_fd(i, new_fdt);
		rcu_assign_pointer(new_fdt->fd[i], f);
	}
	spin_unlock(&oldf->file_lock);
	// No lock is needed for the tail, as the new table is not yet visible to anyone else.
	memset(&new_fdt->fd[open_files], 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
	rcu_assign_pointer(newf->fdt, new_fdt);
	return newf;

out_release:
	kmem_cache_free(files_cachep, newf);
	return nullptr;
}

// task_lock() keeps exit_files() from detaching the table between the read and the increment. A
// non-null result must be released with put_files_struct().
struct files_struct *get_files_struct(struct task_struct *task)
{
	task_lock(task);
	struct files_struct *files = task->files;
	if (files)
		atomic_inc(&files->count);
	task_unlock(task);
	return files;
}

void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count)) {
		struct fdtable *fdt = close_files(files);
		if (fdt != &files->fdtab)
			fdtable_free(fdt);
		kmem_cache_free(files_cachep, files);
	}
}

// Takes over the caller's reference to files. The old table is released after task_unlock(), since
// that may close files.
void reset_files_struct(struct files_struct *files)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	struct files_struct *old = tsk->files;
	tsk->files = files;
	task_unlock(tsk);
	put_files_struct(old);
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;
	if (files) {
		task_lock(tsk);
		tsk->files = nullptr;
		task_unlock(tsk);
		put_files_struct(files);
	}
}

int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
	struct files_struct *oldf = current->files;
	// A task that dropped its table (an exiting one) has none to share or copy.
	if (!oldf) {
		tsk->files = nullptr;
		return 0;
	}
	// Sharing only raises the count, which also makes fget_light_masked() take real file
	// references from then on.
	if (clone_flags & CLONE_FILES) {
		atomic_inc(&oldf->count);
		tsk->files = oldf;
		return 0;
	}
	int error;
	tsk->files = dup_fd(oldf, &error);
	return tsk->files ? 0 : error;
}

void files_struct_cache_init(void)
{
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

SYSCALL_DEFINE1(dup, unsigned int, fildes) { return ksys_dup(fildes); }

SYSCALL_DEFINE3(dup3, unsigned int, oldfd, unsigned int, newfd, int, flags)
{
	return fd_dup3_common(oldfd, newfd, flags);
}

SYSCALL_DEFINE2(dup2, unsigned int, oldfd, unsigned int, newfd)
{
	// Equal descriptors are handled here because fd_dup3_common() rejects them: dup2 returns the
	// number unchanged if it is open, and -EBADF otherwise.
	if (unlikely(newfd == oldfd)) {
		struct files_struct *files = current->files;
		long retval = oldfd;
		rcu_read_lock();
		if (!__fcheck_files(files, oldfd))
			retval = -EBADF;
		rcu_read_unlock();
		return retval;
	}
	return fd_dup3_common(oldfd, newfd, 0);
}
