// The memory devices of major 1: null, zero, full, random and urandom. One open routine
// gives a file the operations of its minor. This system has no physical-memory,
// kernel-memory or port devices, so minors 1, 2 and 4 stay empty like 0, 6 and 10, and the
// kernel log is minor 11.
#include <ombri/cdev.h>
#include <ombri/device.h>
#include <ombri/tty.h>
#include <ombri/device/class.h>
#include <ombri/errno.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kdev_t.h>
#include <ombri/kmsg_dump.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/splice.h>
#include <ombri/uio.h>
#include <uapi/ombri/mman.h>

#define MEM_MAJOR 1

// The start-up step, run by its initcall (host tests call it once).
extern "C" int mem_chrdev_init(void);

static loff_t null_lseek(struct file *file, loff_t offset, int orig) { return file->f_pos = 0; }

static ssize_t read_null(struct file *file, char __user *buf, size_t count, loff_t *ppos) { return 0; }

static ssize_t write_null(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

static ssize_t read_iter_null(struct kiocb *iocb, struct iov_iter *to) { return 0; }

static ssize_t write_iter_null(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	iov_iter_advance(from, count);
	return (ssize_t)count;
}

static int pipe_to_null(struct pipe_inode_info *info, struct pipe_buffer *buf, struct splice_desc *sd)
{
	return (int)sd->len;
}

static ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				 unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

// Zeroes a page at a time so that a huge read stays interruptible and a fault part-way
// reports what was done.
static ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t written = 0;
	while (iov_iter_count(iter)) {
		size_t chunk = iov_iter_count(iter), n;
		if (chunk > PAGE_SIZE)
			chunk = PAGE_SIZE;
		n = iov_iter_zero(chunk, iter);
		if (!n && iov_iter_count(iter))
			return written ? (ssize_t)written : -EFAULT;
		written += n;
		if (signal_pending(current))
			return written ? (ssize_t)written : -ERESTARTSYS;
	}
	return (ssize_t)written;
}

static int mmap_zero(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return shmem_zero_setup(vma);
	vma_set_anonymous(vma);
	return 0;
}

// Shared mappings are placed as the shared-memory object that will back them, from offset
// 0; without huge pages that is the process's own placement with no file.
static unsigned long get_unmapped_area_zero(struct file *file, unsigned long addr, unsigned long len,
					    unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	auto get_area = mm->get_unmapped_area ? mm->get_unmapped_area : arch_get_unmapped_area;
	if (flags & MAP_SHARED)
		return get_area(nullptr, addr, len, 0, flags);
	return get_area(file, addr, len, pgoff, flags);
}

static ssize_t write_full(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return -ENOSPC;
}

static const struct file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.read_iter = read_iter_null,
	.write_iter = write_iter_null,
	.splice_write = splice_write_null,
};

static const struct file_operations zero_fops = {
	.llseek = null_lseek,
	.write = write_null,
	.read_iter = read_iter_zero,
	.write_iter = write_iter_null,
	.mmap = mmap_zero,
	.get_unmapped_area = get_unmapped_area_zero,
};

static const struct file_operations full_fops = {
	.llseek = null_lseek,
	.write = write_full,
	.read_iter = read_iter_zero,
};

struct memdev {
	const char *name;
	umode_t mode;
	const struct file_operations *fops;
	fmode_t fmode;
};

// Indexed by minor; a slot without operations is empty.
static const struct memdev devlist[] = {
	{}, {}, {},
	{"null", 0666, &null_fops, 0},
	{},
	{"zero", 0666, &zero_fops, 0},
	{},
	{"full", 0666, &full_fops, 0},
	{"random", 0666, &random_fops, FMODE_NOWAIT},
	{"urandom", 0666, &urandom_fops, FMODE_NOWAIT},
	{},
	{"kmsg", 0644, &kmsg_fops, 0},
};
static_assert(ARRAY_SIZE(devlist) == 12);

static int memory_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = MINOR(inode->i_rdev);
	if (minor >= ARRAY_SIZE(devlist))
		return -ENXIO;
	const struct memdev *dev = &devlist[minor];
	if (!dev->fops)
		return -ENXIO;

	filp->f_op = dev->fops;
	filp->f_mode |= dev->fmode;
	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

static const struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

static char *mem_devnode(struct device *dev, umode_t *mode)
{
	unsigned int minor = MINOR(dev->devt);
	if (mode && minor < ARRAY_SIZE(devlist) && devlist[minor].name)
		*mode = devlist[minor].mode;
	return nullptr;
}

static struct class_ *mem_class;

int mem_chrdev_init(void)
{
	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);

	mem_class = class_create(nullptr, "mem");
	if (IS_ERR(mem_class))
		return (int)PTR_ERR(mem_class);
	mem_class->devnode = mem_devnode;

	for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
		if (!devlist[minor].name)
			continue;
		device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
	}
	// The fixed terminal devices come up with the memory devices: /dev/tty and /dev/console.
	return tty_init();
}
device_initcall(mem_chrdev_init);
