// The hardware-generator registry with fake generators: selection by quality and by the
// user, the /dev/hwrng buffer and node, the feeder thread's stop, and what registration
// refuses.
#include <gtest/gtest.h>
#include <string>
#include "../../tests/chardev_fixture.h"
#include "../../../../fs/sysfs/tests/sysfs_mount.h"
#include <ombri/hw_random.h>
#include <ombri/kdev_t.h>
#include <ombri/kernfs.h>
#include <ombri/miscdevice.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <uapi/ombri/fcntl.h>
#include <asm/uaccess.h>

namespace {

struct fake {
	struct hwrng rng;
	u8 base;
	int init_result, inits, cleanups, reads;
	bool empty; // reads give nothing
};

// The feeder thread counts too, from its own CPU.
int seen(const int &counter) { return __atomic_load_n(&counter, __ATOMIC_ACQUIRE); }

fake *of(struct hwrng *r) { return container_of(r, fake, rng); }

int fake_read(struct hwrng *r, void *data, size_t max, bool wait)
{
	(void)wait;
	fake *f = of(r);
	__atomic_add_fetch(&f->reads, 1, __ATOMIC_RELEASE);
	if (f->empty)
		return 0;
	for (size_t i = 0; i < max; i++)
		((u8 *)data)[i] = (u8)(f->base + i);
	return (int)max;
}
int fake_init(struct hwrng *r)
{
	of(r)->inits++;
	return of(r)->init_result;
}
void fake_cleanup(struct hwrng *r) { __atomic_add_fetch(&of(r)->cleanups, 1, __ATOMIC_RELEASE); }

void make(fake &f, const char *name, unsigned short quality, u8 base)
{
	f = {};
	f.rng.name = name;
	f.rng.read = fake_read;
	f.rng.init = fake_init;
	f.rng.cleanup = fake_cleanup;
	f.rng.quality = quality;
	f.base = base;
}

std::string show(ssize_t (*fn)(char *))
{
	static char page[4096];
	ssize_t n = fn(page);
	return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
}

ssize_t store(const char *s) { return hwrng_attr_current_store(s, strlen(s)); }

class Hwrng : public ::testing::Test {
protected:
	void run(std::function<void()> fn)
	{
		chardev_test::run([&](cred_test::user_memory &) {
			ASSERT_EQ(hwrng_modinit(), 0);
			fn();
		});
	}
};

// The generators have quality, so the feeder thread runs through all of it and may hold the
// previous generator a moment longer: its cleanup is waited for, not assumed.
TEST_F(Hwrng, QualityOrdersTheListAndTheUsersChoiceSticks)
{
	run([] {
		fake a, b, c;
		make(a, "a", 10, 0);
		make(b, "b", 200, 0x40);
		make(c, "c", 300, 0x80);
		ASSERT_EQ(hwrng_register(&a.rng), 0);
		EXPECT_EQ(show(hwrng_attr_current_show), "a\n");
		ASSERT_EQ(hwrng_register(&b.rng), 0);
		EXPECT_EQ(show(hwrng_attr_current_show), "b\n") << "a better one takes over";
		EXPECT_TRUE(wait_until([&] { return seen(a.cleanups) == 1; }));
		EXPECT_EQ(current_quality, 200);

		EXPECT_EQ(store("a\n"), 2);
		EXPECT_EQ(show(hwrng_attr_selected_show), "1\n");
		ASSERT_EQ(hwrng_register(&c.rng), 0);
		EXPECT_EQ(show(hwrng_attr_current_show), "a\n") << "the user's choice stays";
		EXPECT_EQ(show(hwrng_attr_available_show), "c b a \n");

		EXPECT_EQ(store("nosuch"), -ENODEV) << "an unknown name changes nothing and says so";
		EXPECT_EQ(show(hwrng_attr_current_show), "a\n");
		EXPECT_EQ(store("\n"), 1);
		EXPECT_EQ(show(hwrng_attr_current_show), "c\n") << "an empty write goes back to the best";
		EXPECT_EQ(show(hwrng_attr_selected_show), "0\n");

		hwrng_unregister(&c.rng);
		EXPECT_EQ(show(hwrng_attr_current_show), "b\n") << "the best one left";
		EXPECT_TRUE(wait_until([&] { return seen(c.cleanups) == 1; }));
		hwrng_unregister(&b.rng);
		hwrng_unregister(&a.rng);
		EXPECT_EQ(show(hwrng_attr_current_show), "none\n");
		EXPECT_EQ(show(hwrng_attr_available_show), "\n");
	});
}

TEST_F(Hwrng, RegistrationRefusals)
{
	run([] {
		fake a, dup, bad;
		make(a, "a", 0, 0);
		ASSERT_EQ(hwrng_register(&a.rng), 0);
		EXPECT_EQ(current_quality, 0) << "quality 0 and no default: no feeder thread";
		make(dup, "a", 0, 0);
		EXPECT_EQ(hwrng_register(&dup.rng), -EEXIST);
		make(bad, nullptr, 0, 0);
		EXPECT_EQ(hwrng_register(&bad.rng), -EINVAL);
		make(bad, "noread", 0, 0);
		bad.rng.read = nullptr;
		EXPECT_EQ(hwrng_register(&bad.rng), -EINVAL);
		// Its set-up fails as it would become current: the registry is as it was.
		make(bad, "failing", 500, 0);
		bad.init_result = -EIO;
		EXPECT_EQ(hwrng_register(&bad.rng), -EIO);
		EXPECT_EQ(show(hwrng_attr_available_show), "a \n");
		EXPECT_EQ(show(hwrng_attr_current_show), "a\n");
		hwrng_unregister(&a.rng);
	});
}

TEST_F(Hwrng, DeviceReadsServeTheBufferFromItsEnd)
{
	run([] {
		static u8 ubuf[128];
		const unsigned long base = 0x20000000;
		host_user_window(base, ubuf, sizeof(ubuf));
		struct file f = {};
		f.f_mode = FMODE_READ;
		EXPECT_EQ(hwrng_dev_read(&f, (char __user *)base, 4, nullptr), -ENODEV) << "no generator";

		fake a;
		make(a, "a", 0, 0x10);
		ASSERT_EQ(hwrng_register(&a.rng), 0);
		int before = a.reads;
		EXPECT_EQ(hwrng_dev_read(&f, (char __user *)base, 10, nullptr), 10);
		EXPECT_EQ(a.reads, before + 1);
		for (int i = 0; i < 10; i++)
			EXPECT_EQ(ubuf[i], 0x10 + 54 + i) << "the last 10 of 64 bytes";
		EXPECT_EQ(hwrng_dev_read(&f, (char __user *)base, 54, nullptr), 54);
		EXPECT_EQ(a.reads, before + 1) << "54 left over, no new generator call";
		EXPECT_EQ(ubuf[0], 0x10) << "the rest ends at the buffer's start";
		EXPECT_EQ(ubuf[53], 0x10 + 53);
		EXPECT_EQ(hwrng_dev_read(&f, (char __user *)base, 1, nullptr), 1);
		EXPECT_EQ(a.reads, before + 2) << "empty again: the generator is read once more";

		struct {
			unsigned int mode;
			int result;
		} opens[] = {{FMODE_READ, 0}, {FMODE_WRITE, -EINVAL}, {FMODE_READ | FMODE_WRITE, -EINVAL}};
		for (auto o : opens) {
			f.f_mode = o.mode;
			EXPECT_EQ(hwrng_dev_open(nullptr, &f), o.result) << o.mode;
		}
		// Drain what the last read left, so the next suite starts from an empty buffer.
		f.f_mode = FMODE_READ;
		EXPECT_EQ(hwrng_dev_read(&f, (char __user *)base, 63, nullptr), 63);
		hwrng_unregister(&a.rng);
	});
}

// A generator that has nothing: the thread warns and pauses ten seconds, and no clock runs
// here, so only the stop request can end the pause. Unregistering the last generator stops
// the thread and must come back.
TEST_F(Hwrng, UnregisterStopsAFeederPausedForData)
{
	run([] {
		fake a;
		make(a, "empty", 512, 0);
		a.empty = true;
		std::string log = vfs_test::captured([&] {
			ASSERT_EQ(hwrng_register(&a.rng), 0);
			EXPECT_EQ(current_quality, 512);
			int early = seen(a.reads);
			ASSERT_TRUE(wait_until([&] { return seen(a.reads) > early; })) << "the thread reads it";
			hwrng_unregister(&a.rng);
		});
		EXPECT_NE(log.find("hwrng: no data available\n"), std::string::npos) << log;
		EXPECT_EQ(seen(a.cleanups), 1);
	});
}

// The misc device serves the node 10:183: opens and reads go through the real file path.
TEST_F(Hwrng, TheNodeReachesTheCore)
{
	chardev_test::run([](cred_test::user_memory &) {
		ASSERT_EQ(hwrng_modinit(), 0);
		chardev_test::nodes n;
		const dev_t dev = MKDEV(MISC_MAJOR, HWRNG_MINOR);
		EXPECT_EQ(n.open_error(dev, O_RDWR), -EINVAL);
		EXPECT_EQ(n.open_error(dev, O_WRONLY), -EINVAL);
		struct file *f = n.open(dev, O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		u8 buf[8];
		loff_t pos = 0;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ENODEV) << "no generator yet";
		fake a;
		make(a, "a", 0, 0x20);
		ASSERT_EQ(hwrng_register(&a.rng), 0);
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 8);
		EXPECT_EQ(buf[0], 0x20 + 56) << "the last 8 of the 64 bytes";
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 8);
		EXPECT_EQ(buf[0], 0x20 + 48);
		fput(f);
		// Leave the buffer empty for whatever runs next.
		struct file g = {};
		g.f_mode = FMODE_READ;
		static u8 ubuf[64];
		host_user_window(0x20000000, ubuf, sizeof(ubuf));
		EXPECT_EQ(hwrng_dev_read(&g, (char __user *)0x20000000, 48, nullptr), 48);
		hwrng_unregister(&a.rng);
	});
}

// The three attributes as files of the misc device, found through /sys/dev/char/10:183.
TEST_F(Hwrng, AttributesAsSysfsFiles)
{
	run([] {
		struct kernfs_node *link = kernfs_find_and_get(sysfs_dev_char_kobj->sd, "10:183");
		ASSERT_NE(link, nullptr);
		auto *kobj = (struct kobject *)link->symlink.target_kn->priv;
		kernfs_put(link);
		sysfs_mount sys;
		fake a, b;
		make(a, "a", 0, 0);
		make(b, "b", 0, 0);
		ASSERT_EQ(hwrng_register(&a.rng), 0);
		ASSERT_EQ(hwrng_register(&b.rng), 0);
		EXPECT_EQ(sys.read(kobj, "rng_current"), "a\n");
		EXPECT_EQ(sys.read(kobj, "rng_available"), "a b \n");
		EXPECT_EQ(sys.write(kobj, "rng_current", "b\n"), 2);
		EXPECT_EQ(sys.read(kobj, "rng_current"), "b\n");
		EXPECT_EQ(sys.read(kobj, "rng_selected"), "1\n");
		EXPECT_EQ(sys.write(kobj, "rng_current", "c\n"), -ENODEV);
		EXPECT_EQ(sys.write(kobj, "rng_current", "\n"), 1);
		EXPECT_EQ(sys.read(kobj, "rng_current"), "a\n") << "equal quality: the first registered is best";
		EXPECT_EQ(sys.read(kobj, "rng_selected"), "0\n");
		hwrng_unregister(&b.rng);
		hwrng_unregister(&a.rng);
	});
}

} // namespace
