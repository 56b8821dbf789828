// Dynamic POSIX clocks. Every operation, file or clock call, runs under the clock's read
// lock and first checks the zombie flag; unregistering sets that flag under the write lock,
// so once posix_clock_unregister returns no call is inside the driver and none will enter.
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/posix-clock.h>
#include <ombri/posix-timers.h>
#include <ombri/printk.h>

namespace {

struct posix_clock *get_posix_clock(struct file *fp)
{
	struct posix_clock *clk = static_cast<struct posix_clock *>(fp->private_data);
	if (!clk)
		return nullptr;
	down_read(&clk->rwsem);
	if (!clk->zombie)
		return clk;
	up_read(&clk->rwsem);
	return nullptr;
}

void put_posix_clock(struct posix_clock *clk)
{
	up_read(&clk->rwsem);
}

ssize_t posix_clock_read(struct file *fp, char __user *buf, size_t count, loff_t *)
{
	struct posix_clock *clk = get_posix_clock(fp);
	if (!clk)
		return -ENODEV;
	ssize_t err = -EINVAL;
	if (clk->ops.read)
		err = clk->ops.read(clk, fp->f_flags, buf, count);
	put_posix_clock(clk);
	return err;
}

__poll_t posix_clock_poll(struct file *fp, poll_table *wait)
{
	struct posix_clock *clk = get_posix_clock(fp);
	if (!clk)
		return EPOLLERR;
	__poll_t result = 0;
	if (clk->ops.poll)
		result = clk->ops.poll(clk, fp, wait);
	put_posix_clock(clk);
	return result;
}

long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
	struct posix_clock *clk = get_posix_clock(fp);
	if (!clk)
		return -ENODEV;
	long err = -ENOTTY;
	if (clk->ops.ioctl)
		err = clk->ops.ioctl(clk, cmd, arg);
	put_posix_clock(clk);
	return err;
}

int posix_clock_open(struct inode *inode, struct file *fp)
{
	struct posix_clock *clk = container_of(inode->i_cdev, struct posix_clock, cdev);
	down_read(&clk->rwsem);
	int err = -ENODEV;
	if (!clk->zombie) {
		err = clk->ops.open ? clk->ops.open(clk, fp->f_mode) : 0;
		if (!err) {
			// The file keeps the driver's object: the device holds it.
			get_device(clk->dev);
			fp->private_data = clk;
		}
	}
	up_read(&clk->rwsem);
	return err;
}

int posix_clock_release(struct inode *inode, struct file *fp)
{
	struct posix_clock *clk = static_cast<struct posix_clock *>(fp->private_data);
	int err = 0;
	if (clk->ops.release)
		err = clk->ops.release(clk);
	put_device(clk->dev);
	fp->private_data = nullptr;
	return err;
}

const struct file_operations posix_clock_file_operations = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = posix_clock_read,
	.poll = posix_clock_poll,
	.unlocked_ioctl = posix_clock_ioctl,
	.compat_ioctl = posix_clock_ioctl,
	.open = posix_clock_open,
	.release = posix_clock_release,
};

// A clock call through a descriptor: the file, its clock under the read lock, or the error.
struct posix_clock_desc {
	struct file *fp;
	struct posix_clock *clk;
};

int get_clock_desc(const clockid_t id, struct posix_clock_desc *cd)
{
	struct file *fp = fget(CLOCKID_TO_FD(id));
	if (!fp)
		return -EINVAL;
	// A path-only descriptor has no operations; any other file must be one of ours.
	if ((fp->f_mode & FMODE_PATH) || fp->f_op->open != posix_clock_open || !fp->private_data) {
		fput(fp);
		return -EINVAL;
	}
	struct posix_clock *clk = static_cast<struct posix_clock *>(fp->private_data);
	down_read(&clk->rwsem);
	if (clk->zombie) {
		up_read(&clk->rwsem);
		fput(fp);
		return -ENODEV;
	}
	cd->fp = fp;
	cd->clk = clk;
	return 0;
}

void put_clock_desc(struct posix_clock_desc *cd)
{
	up_read(&cd->clk->rwsem);
	fput(cd->fp);
}

// A clock call through its descriptor, with the driver operation fn chose; setting and
// adjusting need a descriptor open for writing, and a missing operation is -EOPNOTSUPP.
template <typename Fn> int clock_call(const clockid_t id, bool writes, Fn fn)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	err = writes && !(cd.fp->f_mode & FMODE_WRITE) ? -EACCES : fn(cd.clk);
	put_clock_desc(&cd);
	return err;
}

int pc_clock_adjtime(const clockid_t id, struct __kernel_timex *tx)
{
	return clock_call(id, true, [tx](struct posix_clock *clk) {
		return clk->ops.clock_adjtime ? clk->ops.clock_adjtime(clk, tx) : -EOPNOTSUPP;
	});
}

int pc_clock_gettime(const clockid_t id, struct timespec64 *ts)
{
	return clock_call(id, false, [ts](struct posix_clock *clk) {
		return clk->ops.clock_gettime ? clk->ops.clock_gettime(clk, ts) : -EOPNOTSUPP;
	});
}

int pc_clock_getres(const clockid_t id, struct timespec64 *ts)
{
	return clock_call(id, false, [ts](struct posix_clock *clk) {
		return clk->ops.clock_getres ? clk->ops.clock_getres(clk, ts) : -EOPNOTSUPP;
	});
}

int pc_clock_settime(const clockid_t id, const struct timespec64 *ts)
{
	return clock_call(id, true, [ts](struct posix_clock *clk) {
		return clk->ops.clock_settime ? clk->ops.clock_settime(clk, ts) : -EOPNOTSUPP;
	});
}

} // namespace

int posix_clock_register(struct posix_clock *clk, struct device *dev)
{
	init_rwsem(&clk->rwsem);
	cdev_init(&clk->cdev, &posix_clock_file_operations);
	clk->cdev.owner = clk->ops.owner;
	clk->dev = dev;
	int err = cdev_device_add(&clk->cdev, dev);
	if (err)
		pr_err("%s unable to add device %d:%d\n", dev_name(dev), MAJOR(dev->devt), MINOR(dev->devt));
	return err;
}

void posix_clock_unregister(struct posix_clock *clk)
{
	cdev_device_del(&clk->cdev, clk->dev);
	down_write(&clk->rwsem);
	clk->zombie = true;
	up_write(&clk->rwsem);
	put_device(clk->dev);
}

const struct k_clock clock_posix_dynamic = {
	.getres = pc_clock_getres,
	.set = pc_clock_settime,
	.get = pc_clock_gettime,
	.adjust = pc_clock_adjtime,
};
