// Dynamic clocks: a test driver's clock registered as a character device and reached through
// descriptors of its device node, as the clock calls reach it (by the descriptor's clock id);
// the access rules; and the zombie an unregistered clock becomes while files stay open,
// with the driver's object living until the last of them closes.
#include "../../../fs/tests/file_fixture.h"
#include "../../../drivers/base/tests/devmodel_fixture.h"

#include <string>

#include <ombri/cdev.h>
#include <ombri/fdtable.h>
#include <ombri/posix-clock.h>
#include <ombri/posix-timers.h>
#include <uapi/ombri/timex.h>

namespace {

struct test_clock {
	struct posix_clock clock;
	struct device dev;
	int settimes = 0;
	int releases = 0;
	static inline int freed = 0;

	static test_clock *of(struct posix_clock *pc) { return container_of(pc, test_clock, clock); }
	static void release_dev(struct device *dev)
	{
		freed++;
		kfree(container_of(dev, test_clock, dev));
	}
};

int tc_gettime(struct posix_clock *, struct timespec64 *ts)
{
	*ts = {1234, 5678};
	return 0;
}

int tc_settime(struct posix_clock *pc, const struct timespec64 *)
{
	test_clock::of(pc)->settimes++;
	return 0;
}

int tc_release(struct posix_clock *pc)
{
	test_clock::of(pc)->releases++;
	return 0;
}

ssize_t tc_read(struct posix_clock *, unsigned int, char __user *, size_t cnt)
{
	return (ssize_t)cnt;
}

__poll_t tc_poll(struct posix_clock *, struct file *, poll_table *)
{
	return EPOLLIN;
}

// A clock with gettime, settime, read, poll and release, and no getres, adjtime or ioctl.
test_clock *register_clock(dev_t devt)
{
	auto *tc = (test_clock *)kzalloc(sizeof(test_clock), GFP_KERNEL);
	tc->clock.ops.clock_gettime = tc_gettime;
	tc->clock.ops.clock_settime = tc_settime;
	tc->clock.ops.release = tc_release;
	tc->clock.ops.read = tc_read;
	tc->clock.ops.poll = tc_poll;
	device_initialize(&tc->dev);
	tc->dev.devt = devt;
	tc->dev.release = test_clock::release_dev;
	EXPECT_EQ(dev_set_name(&tc->dev, "ptp%u", MINOR(devt)), 0);
	EXPECT_EQ(posix_clock_register(&tc->clock, &tc->dev), 0);
	return tc;
}

struct clock_files : file_test::pseudo_files {
	file_test::own_files table;
	int nodes = 0;

	// A descriptor of a device node of number dev, opened with flags.
	int open_node(dev_t dev, int flags)
	{
		std::string name = "node" + std::to_string(nodes++);
		struct dentry *d = fs.add(fs.root, name.c_str(), S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, dev);
		struct path path = {mnt, d};
		struct file *f = dentry_open(&path, flags, current_cred());
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		int fd = get_unused_fd_flags(0);
		EXPECT_GE(fd, 0);
		fd_install((unsigned int)fd, f);
		return fd;
	}
};

const struct k_clock *kc(int fd) { return clockid_to_kclock(FD_TO_CLOCKID(fd)); }

int gettime(int fd, struct timespec64 *ts) { return kc(fd)->get(FD_TO_CLOCKID(fd), ts); }

} // namespace

TEST(PosixClock, DescriptorsReachTheDriverUnderTheAccessRules)
{
	devmodel_test::run([] {
		clock_files cf;
		test_clock *tc = register_clock(MKDEV(238u, 0u));
		int rw = cf.open_node(MKDEV(238u, 0u), O_RDWR);
		int ro = cf.open_node(MKDEV(238u, 0u), O_RDONLY);
		ASSERT_GE(rw, 0);
		ASSERT_GE(ro, 0);
		EXPECT_EQ(CLOCKID_TO_FD(FD_TO_CLOCKID(rw)), (unsigned int)rw);

		struct timespec64 ts = {};
		EXPECT_EQ(gettime(rw, &ts), 0);
		EXPECT_EQ(ts.tv_sec, 1234);
		EXPECT_EQ(ts.tv_nsec, 5678);
		EXPECT_EQ(gettime(ro, &ts), 0) << "reading needs no write access";
		EXPECT_EQ(kc(rw)->getres(FD_TO_CLOCKID(rw), &ts), -EOPNOTSUPP) << "the driver has no getres";

		// Setting and adjusting need a descriptor open for writing.
		const struct timespec64 set = {1, 0};
		struct __kernel_timex tx = {};
		EXPECT_EQ(kc(ro)->set(FD_TO_CLOCKID(ro), &set), -EACCES);
		EXPECT_EQ(kc(ro)->adjust(FD_TO_CLOCKID(ro), &tx), -EACCES);
		EXPECT_EQ(tc->settimes, 0);
		EXPECT_EQ(kc(rw)->set(FD_TO_CLOCKID(rw), &set), 0);
		EXPECT_EQ(tc->settimes, 1);
		EXPECT_EQ(kc(rw)->adjust(FD_TO_CLOCKID(rw), &tx), -EOPNOTSUPP);

		// Any other descriptor, or none, names no clock.
		int plain = cf.install(&file_test::plain_fops);
		ASSERT_GE(plain, 0);
		EXPECT_EQ(gettime(plain, &ts), -EINVAL);
		EXPECT_EQ(gettime(900, &ts), -EINVAL);

		// File operations: no driver ioctl answers every command with -ENOTTY.
		struct fd f = fdget((unsigned int)rw);
		EXPECT_EQ(f.file->f_op->unlocked_ioctl(f.file, 0x1234, 0), -ENOTTY);
		EXPECT_EQ(f.file->f_op->compat_ioctl(f.file, 0x1234, 0), -ENOTTY);
		EXPECT_EQ(f.file->f_op->poll(f.file, nullptr), EPOLLIN);
		fdput(f);

		EXPECT_EQ(__close_fd(current->files, (unsigned int)rw), 0);
		EXPECT_EQ(__close_fd(current->files, (unsigned int)ro), 0);
		flush_delayed_fput();
		EXPECT_EQ(tc->releases, 2);
		test_clock::freed = 0;
		posix_clock_unregister(&tc->clock);
		EXPECT_EQ(test_clock::freed, 1) << "no file held the driver's object";
	});
}

TEST(PosixClock, UnregisteredClockIsAZombieUntilTheLastClose)
{
	devmodel_test::run([] {
		clock_files cf;
		test_clock *tc = register_clock(MKDEV(238u, 1u));
		int fd = cf.open_node(MKDEV(238u, 1u), O_RDWR);
		ASSERT_GE(fd, 0);
		struct fd f = fdget((unsigned int)fd);
		loff_t pos = 0;
		EXPECT_EQ(f.file->f_op->read(f.file, nullptr, 8, &pos), 8);

		test_clock::freed = 0;
		posix_clock_unregister(&tc->clock);
		EXPECT_EQ(test_clock::freed, 0) << "the open file keeps the driver's object";

		// Everything fails, and nothing reaches the driver.
		struct timespec64 ts = {};
		const struct timespec64 set = {1, 0};
		EXPECT_EQ(gettime(fd, &ts), -ENODEV);
		EXPECT_EQ(kc(fd)->set(FD_TO_CLOCKID(fd), &set), -ENODEV);
		EXPECT_EQ(f.file->f_op->read(f.file, nullptr, 8, &pos), -ENODEV);
		EXPECT_EQ(f.file->f_op->poll(f.file, nullptr), EPOLLERR);
		EXPECT_EQ(f.file->f_op->unlocked_ioctl(f.file, 0x1234, 0), -ENODEV);
		EXPECT_EQ(tc->settimes, 0);
		fdput(f);
		// The number is nobody's now.
		EXPECT_EQ(cf.open_node(MKDEV(238u, 1u), O_RDWR), -ENXIO);

		EXPECT_EQ(__close_fd(current->files, (unsigned int)fd), 0);
		flush_delayed_fput();
		EXPECT_EQ(test_clock::freed, 1) << "the last close let the object go";
	});
}
