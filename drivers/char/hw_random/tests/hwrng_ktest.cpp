// A boot without a seed from the boot loader: the pool is not ready at the end of start-up,
// so a /dev/urandom read warns, and a generator of full quality registered here starts the
// "hwrng" thread, whose output makes the pool ready.
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/hw_random.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <uapi/ombri/fcntl.h>

namespace {

// Not random at all, which the pool cannot tell: the test only needs bytes that come.
int counting_read(struct hwrng *rng, void *data, size_t max, bool)
{
	for (size_t i = 0; i < max; i++)
		((u8 *)data)[i] = (u8)(rng->priv++ * 131 + 7);
	return (int)max;
}

struct hwrng test_rng = {
	.name = "ktest",
	.read = counting_read,
	.quality = 1024,
};

// A node for 1:9 in the root, opened as open(2) would.
struct file *open_urandom(void)
{
	struct path dir;
	struct dentry *d = kern_path_create(AT_FDCWD, "/ktest_urandom", &dir, 0);
	if (IS_ERR(d))
		return (struct file *)d;
	int err = vfs_mknod(dir.dentry->d_inode, d, S_IFCHR | 0600, MKDEV(1, 9));
	done_path_create(&dir, d);
	if (err && err != -EEXIST)
		return (struct file *)ERR_PTR(err);
	return filp_open("/ktest_urandom", O_RDONLY, 0);
}

void generator_makes_the_pool_ready(struct ktest *t)
{
	if (rng_is_initialized()) {
		ktest_skip(t, "the pool was ready before the test (interrupt timing)");
		return;
	}
	struct file *f = open_urandom();
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		u8 buf[16];
		loff_t pos = 0;
		// Served at once, with the warning the runner looks for.
		KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), 16);
		fput(f);
	}
	KTEST_EXPECT_EQ(t, hwrng_register(&test_rng), 0);
	KTEST_EXPECT_EQ(t, current_quality, 1024);
	for (int i = 0; i < 1000 && !rng_is_initialized(); i++)
		msleep(10);
	KTEST_EXPECT(t, rng_is_initialized());
	hwrng_unregister(&test_rng);
}

struct ktest_case hwrng_boot_cases[] = {
	KTEST_CASE(generator_makes_the_pool_ready),
	{},
};

} // namespace

KTEST_SUITE(hwrng_boot, hwrng_boot_cases);
