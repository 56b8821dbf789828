// The hardware random-number generator registry: the list by quality, the current
// generator, the "hwrng" thread feeding the random pool, and /dev/hwrng.
//
// Lock order: rng_mutex (the registry, the current generator, the user's choice) before
// reading_mutex (every call into a generator, and the two buffers).
#include <ombri/hw_random.h>
#include <ombri/bug.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/fs.h>
#include <ombri/miscdevice.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/kthread.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>
#include <asm/page.h>

namespace {

// One cache line per generator call.
constexpr size_t RNG_BUFFER_SIZE = 64;

struct hwrng *current_rng;
int cur_rng_set_by_user;
struct task_struct *hwrng_fill;
LIST_HEAD(rng_list);
DEFINE_MUTEX(rng_mutex);
DEFINE_MUTEX(reading_mutex);
DECLARE_WAIT_QUEUE_HEAD(rng_unlocked);

// Every release of the registry mutex goes through here: the feeder thread waits for it
// on rng_unlocked (see hwrng_fillfn).
void rng_unlock(void)
{
	mutex_unlock(&rng_mutex);
	wake_up_interruptible(&rng_unlocked);
}
int data_avail;
u8 *rng_buffer, *rng_fillbuf;

void cleanup_rng(struct kref *kref)
{
	struct hwrng *rng = container_of(kref, struct hwrng, ref);
	if (rng->cleanup)
		rng->cleanup(rng);
	complete(&rng->cleanup_done);
}

void drop_current_rng(void)
{
	BUG_ON(!mutex_is_locked(&rng_mutex));
	if (!current_rng)
		return;
	kref_put(&current_rng->ref, cleanup_rng);
	current_rng = nullptr;
}

struct hwrng *get_current_rng_nolock(void)
{
	if (current_rng)
		kref_get(&current_rng->ref);
	return current_rng;
}

struct hwrng *get_current_rng(void)
{
	if (mutex_lock_interruptible(&rng_mutex))
		return (struct hwrng *)ERR_PTR(-ERESTARTSYS);
	struct hwrng *rng = get_current_rng_nolock();
	rng_unlock();
	return rng;
}

void put_rng(struct hwrng *rng)
{
	// The last put may run the generator's cleanup, which the registry serialises.
	mutex_lock(&rng_mutex);
	if (rng)
		kref_put(&rng->ref, cleanup_rng);
	rng_unlock();
}

int rng_get_data(struct hwrng *rng, u8 *buffer, size_t size, int wait)
{
	BUG_ON(!mutex_is_locked(&reading_mutex));
	if (rng->read)
		return rng->read(rng, buffer, size, wait);
	if (rng->data_present && !rng->data_present(rng, wait))
		return 0;
	u32 word;
	int n = rng->data_read(rng, &word);
	n = clamp(n, 0, 4);
	memcpy(buffer, &word, (size_t)n);
	return n;
}

void add_early_randomness(struct hwrng *rng)
{
	mutex_lock(&reading_mutex);
	int n = rng_get_data(rng, rng_fillbuf, 16, 0);
	mutex_unlock(&reading_mutex);
	if (n > 0)
		add_device_randomness(rng_fillbuf, (size_t)n);
}

// Sleeps up to timeout jiffies unless this thread is asked to stop; false when it is. The
// state is set before the stop flag is read: kthread_stop sets the flag and then wakes the
// thread, so a request that lands between the test and the sleep still ends the sleep.
// (Testing first and sleeping after lost that wake-up, and the stopper waited for ever.)
bool hwrng_fill_sleep(long timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	if (kthread_should_stop()) {
		__set_current_state(TASK_RUNNING);
		return false;
	}
	schedule_timeout(timeout);
	return !kthread_should_stop();
}

int hwrng_fillfn(void *unused)
{
	(void)unused;
	while (!kthread_should_stop()) {
		// Whoever stops this thread may hold the registry mutex while it waits for the
		// thread to end (a zero-quality generator becoming current): never sleep on the
		// mutex itself, or both would wait for ever.
		// The registry's unlock wakes this queue, and kthread_stop wakes the thread
		// itself; polling by the jiffy instead would leave it waiting for a tick while the
		// mutex is long free.
		bool locked = false;
		if (wait_event_interruptible(rng_unlocked, (locked = mutex_trylock(&rng_mutex)) || kthread_should_stop()))
			continue;
		if (!locked)
			break;
		struct hwrng *rng = get_current_rng_nolock();
		rng_unlock();
		if (!rng) {
			// Only its stopper ends this thread (and clears hwrng_fill, under the mutex):
			// a thread that left by itself could be stopped after it was gone.
			wait_event_interruptible(rng_unlocked, READ_ONCE(current_rng) || kthread_should_stop());
			continue;
		}
		mutex_lock(&reading_mutex);
		int n = rng_get_data(rng, rng_fillbuf, RNG_BUFFER_SIZE, 1);
		mutex_unlock(&reading_mutex);
		put_rng(rng);
		if (n <= 0) {
			pr_warn("hwrng: no data available\n");
			// A stop request ends the pause (a plain interruptible sleep sleeps on
			// through wake-ups that are not signals).
			hwrng_fill_sleep((long)msecs_to_jiffies(10000));
			continue;
		}
		// quality is entropy per 1024 bits: n bytes carry n * 8 * quality / 1024 bits.
		add_hwgenerator_randomness(rng_fillbuf, (size_t)n, (size_t)n * current_quality / 128);
	}
	return 0;
}

// Takes the thread out of hwrng_fill under the registry mutex, so that one stopper alone
// gets it; the caller stops what it got.
struct task_struct *take_khwrngd(void)
{
	BUG_ON(!mutex_is_locked(&rng_mutex));
	struct task_struct *t = hwrng_fill;
	hwrng_fill = nullptr;
	return t;
}

void start_khwrngd(void)
{
	struct task_struct *t = kthread_create(hwrng_fillfn, nullptr, "hwrng");
	if (IS_ERR(t)) {
		pr_err("hwrng_fill thread creation failed\n");
		return;
	}
	hwrng_fill = t;
	wake_up_process(t);
}

int hwrng_init(struct hwrng *rng)
{
	if (kref_read(&rng->ref)) {
		kref_get(&rng->ref);
	} else {
		if (rng->init) {
			int ret = rng->init(rng);
			if (ret)
				return ret;
		}
		kref_init(&rng->ref);
		reinit_completion(&rng->cleanup_done);
	}
	add_early_randomness(rng);

	current_quality = rng->quality ? rng->quality : default_quality;
	if (current_quality > 1024)
		current_quality = 1024;
	if (current_quality == 0 && hwrng_fill)
		kthread_stop(take_khwrngd());
	if (current_quality > 0 && !hwrng_fill)
		start_khwrngd();
	return 0;
}

int set_current_rng(struct hwrng *rng)
{
	BUG_ON(!mutex_is_locked(&rng_mutex));
	int err = hwrng_init(rng);
	if (err)
		return err;
	drop_current_rng();
	current_rng = rng;
	return 0;
}

int enable_best_rng(void)
{
	BUG_ON(!mutex_is_locked(&rng_mutex));
	if (list_empty(&rng_list)) {
		drop_current_rng();
		cur_rng_set_by_user = 0;
		return 0;
	}
	struct hwrng *best = list_first_entry(&rng_list, struct hwrng, list);
	int ret = 0;
	if (best != current_rng)
		ret = set_current_rng(best);
	if (!ret)
		cur_rng_set_by_user = 0;
	return ret;
}

} // namespace

unsigned short current_quality;
unsigned short default_quality;

int hwrng_register(struct hwrng *rng)
{
	if (!rng->name || (!rng->data_read && !rng->read))
		return -EINVAL;

	mutex_lock(&rng_mutex);
	struct hwrng *tmp;
	list_for_each_entry(tmp, &rng_list, list) {
		if (strcmp(tmp->name, rng->name) == 0) {
			rng_unlock();
			return -EEXIST;
		}
	}
	// Unregistering a generator that never became current must not wait.
	init_completion(&rng->cleanup_done);
	complete(&rng->cleanup_done);

	// After every generator of equal or better quality.
	struct list_head *rng_list_ptr = &rng_list;
	list_for_each_entry(tmp, &rng_list, list) {
		if (tmp->quality < rng->quality)
			break;
		rng_list_ptr = &tmp->list;
	}
	list_add(&rng->list, rng_list_ptr);

	struct hwrng *old_rng = current_rng;
	if (!old_rng || (!cur_rng_set_by_user && rng->quality > old_rng->quality)) {
		int err = set_current_rng(rng);
		if (err) {
			list_del(&rng->list);
			rng_unlock();
			return err;
		}
	}
	// A generator that needs no set-up can give the pool something at once.
	if (old_rng && !rng->init)
		add_early_randomness(rng);
	rng_unlock();
	return 0;
}

void hwrng_unregister(struct hwrng *rng)
{
	mutex_lock(&rng_mutex);
	list_del(&rng->list);
	if (current_rng == rng) {
		if (enable_best_rng()) {
			drop_current_rng();
			cur_rng_set_by_user = 0;
		}
	}
	struct task_struct *fill = list_empty(&rng_list) ? take_khwrngd() : nullptr;
	rng_unlock();
	if (fill)
		kthread_stop(fill);
	wait_for_completion(&rng->cleanup_done);
}

int hwrng_dev_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	// Reading only: there is nothing to write a generator with.
	if ((filp->f_mode & FMODE_READ) == 0 || (filp->f_mode & FMODE_WRITE))
		return -EINVAL;
	return 0;
}

ssize_t hwrng_dev_read(struct file *filp, char __user *buf, size_t size, loff_t *offp)
{
	(void)offp;
	ssize_t ret = 0;
	int err = 0;

	while (size) {
		struct hwrng *rng = get_current_rng();
		if (IS_ERR(rng)) {
			err = (int)PTR_ERR(rng);
			break;
		}
		if (!rng) {
			err = -ENODEV;
			break;
		}
		if (mutex_lock_interruptible(&reading_mutex)) {
			err = -ERESTARTSYS;
			put_rng(rng);
			break;
		}
		if (!data_avail) {
			int bytes_read = rng_get_data(rng, rng_buffer, RNG_BUFFER_SIZE, !(filp->f_flags & O_NONBLOCK));
			if (bytes_read < 0) {
				err = bytes_read;
				mutex_unlock(&reading_mutex);
				put_rng(rng);
				break;
			}
			data_avail = bytes_read;
		}
		if (!data_avail) {
			if (filp->f_flags & O_NONBLOCK) {
				err = -EAGAIN;
				mutex_unlock(&reading_mutex);
				put_rng(rng);
				break;
			}
		} else {
			// Consumed from the end, so what is left sits at the start.
			size_t len = min_t(size_t, (size_t)data_avail, size);
			data_avail -= (int)len;
			if (copy_to_user(buf + ret, rng_buffer + data_avail, len)) {
				err = -EFAULT;
				mutex_unlock(&reading_mutex);
				put_rng(rng);
				break;
			}
			size -= len;
			ret += (ssize_t)len;
		}
		mutex_unlock(&reading_mutex);
		put_rng(rng);

		if (need_resched())
			schedule_timeout_interruptible(1);
		if (signal_pending(current)) {
			err = -ERESTARTSYS;
			break;
		}
	}
	return ret ? ret : err;
}

constinit const struct file_operations rng_chrdev_ops = []() consteval {
	struct file_operations f = {};
	f.open = hwrng_dev_open;
	f.read = hwrng_dev_read;
	f.llseek = noop_llseek;
	return f;
}();

ssize_t hwrng_attr_current_store(const char *buf, size_t len)
{
	if (mutex_lock_interruptible(&rng_mutex))
		return -ERESTARTSYS;
	int err;
	size_t n = len;
	if (n && buf[n - 1] == '\n')
		n--;
	if (n == 0) {
		err = enable_best_rng();
	} else {
		// A name no generator has is refused: success would claim a switch that never
		// happened.
		err = -ENODEV;
		struct hwrng *rng;
		list_for_each_entry(rng, &rng_list, list) {
			if (strlen(rng->name) == n && memcmp(rng->name, buf, n) == 0) {
				cur_rng_set_by_user = 1;
				err = set_current_rng(rng);
				break;
			}
		}
	}
	rng_unlock();
	return err ? err : (ssize_t)len;
}

ssize_t hwrng_attr_current_show(char *buf)
{
	struct hwrng *rng = get_current_rng();
	if (IS_ERR(rng))
		return PTR_ERR(rng);
	ssize_t ret = scnprintf(buf, PAGE_SIZE, "%s\n", rng ? rng->name : "none");
	put_rng(rng);
	return ret;
}

ssize_t hwrng_attr_available_show(char *buf)
{
	if (mutex_lock_interruptible(&rng_mutex))
		return -ERESTARTSYS;
	size_t used = 0;
	buf[0] = '\0';
	struct hwrng *rng;
	list_for_each_entry(rng, &rng_list, list)
		used += (size_t)scnprintf(buf + used, PAGE_SIZE - used, "%s ", rng->name);
	used += (size_t)scnprintf(buf + used, PAGE_SIZE - used, "\n");
	rng_unlock();
	return (ssize_t)used;
}

ssize_t hwrng_attr_selected_show(char *buf)
{
	if (mutex_lock_interruptible(&rng_mutex))
		return -ERESTARTSYS;
	ssize_t ret = scnprintf(buf, PAGE_SIZE, "%d\n", cur_rng_set_by_user);
	rng_unlock();
	return ret;
}

namespace {

ssize_t rng_current_show(struct device *, struct device_attribute *, char *buf) { return hwrng_attr_current_show(buf); }
ssize_t rng_current_store(struct device *, struct device_attribute *, const char *buf, size_t len)
{
	return hwrng_attr_current_store(buf, len);
}
ssize_t rng_available_show(struct device *, struct device_attribute *, char *buf)
{
	return hwrng_attr_available_show(buf);
}
ssize_t rng_selected_show(struct device *, struct device_attribute *, char *buf) { return hwrng_attr_selected_show(buf); }

DEVICE_ATTR_RW(rng_current);
DEVICE_ATTR_RO(rng_available);
DEVICE_ATTR_RO(rng_selected);

struct attribute *rng_dev_attrs[] = {&dev_attr_rng_current.attr, &dev_attr_rng_available.attr,
				     &dev_attr_rng_selected.attr, nullptr};
const struct attribute_group rng_dev_group = {.attrs = rng_dev_attrs};
const struct attribute_group *rng_dev_groups[] = {&rng_dev_group, nullptr};

struct miscdevice rng_miscdev = {
	.minor = HWRNG_MINOR,
	.name = "hw_random",
	.fops = &rng_chrdev_ops,
	.groups = rng_dev_groups,
	.nodename = "hwrng",
};

void devm_hwrng_release(struct device *, void *res) { hwrng_unregister(*(struct hwrng **)res); }

int devm_hwrng_match(struct device *, void *res, void *data)
{
	auto **r = (struct hwrng **)res;
	if (WARN_ON(!r || !*r))
		return 0;
	return *r == data;
}

} // namespace

int devm_hwrng_register(struct device *dev, struct hwrng *rng)
{
	auto **ptr = (struct hwrng **)devres_alloc(devm_hwrng_release, sizeof(struct hwrng *), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	int error = hwrng_register(rng);
	if (error) {
		devres_free(ptr);
		return error;
	}
	*ptr = rng;
	devres_add(dev, ptr);
	return 0;
}

void devm_hwrng_unregister(struct device *dev, struct hwrng *rng)
{
	devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng);
}

int hwrng_modinit(void)
{
	if (rng_buffer)
		return 0;
	rng_buffer = (u8 *)kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL);
	if (!rng_buffer)
		return -ENOMEM;
	rng_fillbuf = (u8 *)kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL);
	int ret = rng_fillbuf ? misc_register(&rng_miscdev) : -ENOMEM;
	if (ret) {
		kfree(rng_fillbuf);
		kfree(rng_buffer);
		rng_fillbuf = rng_buffer = nullptr;
	}
	return ret;
}
device_initcall(hwrng_modinit);
