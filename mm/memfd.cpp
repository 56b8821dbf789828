// Memory files: memfd_create makes an unlinked tmpfs file with a name of the caller's
// choosing, and seals restrict what may be done to it from then on, so that a receiver can
// trust a file it did not make. F_SEAL_WRITE is only granted once no writable mapping and no
// pinned page could still change the contents.
#include <ombri/memfd.h>
#include <ombri/file.h>
#include <ombri/jiffies.h>
#include <ombri/page-flags.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/shmem_fs.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/xarray.h>
#include <uapi/ombri/memfd.h>

namespace {

constexpr char MFD_NAME_PREFIX[] = "memfd:";
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
constexpr long MFD_NAME_MAX_LEN = NAME_MAX - MFD_NAME_PREFIX_LEN;
constexpr unsigned int MFD_ALL_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB;
constexpr unsigned int F_ALL_SEALS = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

// Pages still pinned when F_SEAL_WRITE is asked for carry this mark; tmpfs keeps no
// writeback state, so the mark is free on its mappings.
constexpr xa_mark_t MEMFD_TAG_PINNED = PAGECACHE_TAG_TOWRITE;
constexpr int LAST_SCAN = 4;
constexpr unsigned int YIELD_EVERY = 4096;

// A page is pinned when something other than the cache and its mappings holds it.
bool page_pinned(struct page *page) { return page_count(page) - page_mapcount(page) != 1; }

void yield_if_due(struct xa_state *xas, unsigned int *seen)
{
	if (++*seen % YIELD_EVERY)
		return;
	xas_pause(xas);
	xas_unlock_irq(xas);
	cond_resched();
	xas_lock_irq(xas);
}

void memfd_tag_pins(struct address_space *mapping)
{
	XA_STATE(xas, &mapping->i_pages, 0);
	unsigned int seen = 0;
	void *entry;
	lru_add_drain();
	xas_lock_irq(&xas);
	while ((entry = xas_find(&xas, ULONG_MAX))) {
		if (!xa_is_value(entry) && page_pinned((struct page *)entry))
			xas_set_mark(&xas, MEMFD_TAG_PINNED);
		yield_if_due(&xas, &seen);
	}
	xas_unlock_irq(&xas);
}

// Gives the holders of pinned pages (direct I/O in flight, say) a little time to let go:
// a few scans with growing pauses, then -EBUSY if any page is still held.
int memfd_wait_for_pins(struct address_space *mapping)
{
	int error = 0;
	memfd_tag_pins(mapping);
	for (int scan = 0; scan <= LAST_SCAN; scan++) {
		if (!xa_marked(&mapping->i_pages, MEMFD_TAG_PINNED))
			break;
		if (!scan)
			lru_add_drain_all();
		else if (schedule_timeout_killable((long)((HZ << scan) / 200)))
			scan = LAST_SCAN;

		XA_STATE(xas, &mapping->i_pages, 0);
		unsigned int seen = 0;
		void *entry;
		xas_lock_irq(&xas);
		while ((entry = xas_find_marked(&xas, ULONG_MAX, MEMFD_TAG_PINNED))) {
			bool clear = true;
			if (!xa_is_value(entry) && page_pinned((struct page *)entry)) {
				if (scan == LAST_SCAN)
					error = -EBUSY;
				else
					clear = false;
			}
			if (clear)
				xas_clear_mark(&xas, MEMFD_TAG_PINNED);
			yield_if_due(&xas, &seen);
		}
		xas_unlock_irq(&xas);
	}
	return error;
}

unsigned int *memfd_file_seals_ptr(struct file *file)
{
	if (shmem_mapping(file->f_mapping))
		return &SHMEM_I(file_inode(file))->seals;
	return nullptr;
}

long memfd_add_seals(struct file *file, unsigned int seals)
{
	struct inode *inode = file_inode(file);
	// Sealing takes rights away from every holder of the file: only a writer may.
	if (!(file->f_mode & FMODE_WRITE))
		return -EPERM;
	if (seals & ~F_ALL_SEALS)
		return -EINVAL;
	long error = 0;
	inode_lock(inode);
	unsigned int *file_seals = memfd_file_seals_ptr(file);
	if (!file_seals) {
		error = -EINVAL;
	} else if (*file_seals & F_SEAL_SEAL) {
		error = -EPERM;
	} else {
		if ((seals & F_SEAL_WRITE) && !(*file_seals & F_SEAL_WRITE)) {
			error = mapping_deny_writable(file->f_mapping);
			if (!error) {
				error = memfd_wait_for_pins(file->f_mapping);
				if (error)
					mapping_allow_writable(file->f_mapping);
			}
		}
		if (!error)
			*file_seals |= seals;
	}
	inode_unlock(inode);
	return error;
}

long memfd_get_seals(struct file *file)
{
	unsigned int *seals = memfd_file_seals_ptr(file);
	return seals ? (long)*seals : -EINVAL;
}

} // namespace

long memfd_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case F_ADD_SEALS:
		if (arg > UINT_MAX)
			return -EINVAL;
		return memfd_add_seals(file, (unsigned int)arg);
	case F_GET_SEALS:
		return memfd_get_seals(file);
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE2(memfd_create, const char __user *, uname, unsigned int, flags)
{
	if (!(flags & MFD_HUGETLB)) {
		if (flags & ~MFD_ALL_FLAGS)
			return -EINVAL;
	} else if (flags & ~(MFD_ALL_FLAGS | (MFD_HUGE_MASK << MFD_HUGE_SHIFT))) {
		return -EINVAL;
	}

	// The name with its terminator, at most 250 bytes read.
	long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
	if (len <= 0)
		return -EFAULT;
	if (len > MFD_NAME_MAX_LEN + 1)
		return -EINVAL;
	auto *name = (char *)kmalloc((size_t)(len + MFD_NAME_PREFIX_LEN), GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	long error;
	int fd;
	struct file *file;
	memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
	// The string may have changed since it was measured: it must still end where it did.
	if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, (unsigned long)len) ||
	    name[len + MFD_NAME_PREFIX_LEN - 1]) {
		error = -EFAULT;
		goto err_name;
	}
	fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
	if (fd < 0) {
		error = fd;
		goto err_name;
	}
	if (flags & MFD_HUGETLB) {
		// No huge-page file system in this kernel.
		error = -ENOSYS;
		goto err_fd;
	}
	file = shmem_file_setup(name, 0, VM_NORESERVE);
	if (IS_ERR(file)) {
		error = PTR_ERR(file);
		goto err_fd;
	}
	file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	file->f_flags |= O_LARGEFILE;
	if (flags & MFD_ALLOW_SEALING)
		SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;
	fd_install((unsigned int)fd, file);
	kfree(name);
	return fd;

err_fd:
	put_unused_fd((unsigned int)fd);
err_name:
	kfree(name);
	return error;
}

COMPAT_SYSCALL_DEFINE2(memfd_create, const char __user *, uname, unsigned int, flags)
{
	return sys_memfd_create(uname, flags);
}
