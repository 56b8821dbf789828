// Misc devices: dynamic minors from 127 down and reused, the 129th refused, fixed minors
// refused twice and skipped by the dynamic choice, the device's node, /proc/misc newest
// first, and opens routed to the driver or through a module request to -ENODEV.
#include <cstdarg>
#include <deque>
#include <tuple>
#include <vector>

#include "chardev_fixture.h"

#include <ombri/kmod.h>
#include <trace/events/module.h>

#include "../../../kernel/kmod_internal.h"

using chardev_test::nodes;
using chardev_test::run;
using cred_test::user_memory;

namespace {

// The module requests the opens make, as their trace event reports them.
std::vector<std::string> requests;
void request_probe(void *, char *name, bool, unsigned long) { requests.push_back(name); }

} // namespace

namespace {

int opened_minor;
struct file *opened_file;
int drv_open(struct inode *inode, struct file *file)
{
	opened_minor = (int)MINOR(inode->i_rdev);
	opened_file = file;
	return 0;
}
const struct file_operations drv_fops = {.open = drv_open};
const struct file_operations bare_fops = {};

// Devices of a test, deregistered at its end.
struct devices {
	std::deque<struct miscdevice> all;
	std::deque<std::string> names;
	std::vector<struct miscdevice *> registered;

	struct miscdevice *make(int minor, const std::string &name, const struct file_operations *fops = &drv_fops)
	{
		names.push_back(name);
		all.push_back({});
		struct miscdevice *m = &all.back();
		m->minor = minor;
		m->name = names.back().c_str();
		m->fops = fops;
		return m;
	}
	int add(struct miscdevice *m)
	{
		int err = misc_register(m);
		if (!err)
			registered.push_back(m);
		return err;
	}
	int add(int minor, const std::string &name) { return add(make(minor, name)); }
	void remove(struct miscdevice *m)
	{
		std::erase(registered, m);
		misc_deregister(m);
	}
	~devices()
	{
		for (auto it = registered.rbegin(); it != registered.rend(); ++it)
			misc_deregister(*it);
	}
};

std::string proc_misc()
{
	proc_test::proc_mount pm;
	return pm.read("misc");
}

} // namespace

TEST(Misc, DynamicMinorsCountDownAndComeBack)
{
	run([](user_memory &) {
		devices d;
		struct miscdevice *a = d.make(MISC_DYNAMIC_MINOR, "a"), *b = d.make(MISC_DYNAMIC_MINOR, "b");
		ASSERT_EQ(d.add(a), 0);
		ASSERT_EQ(d.add(b), 0);
		EXPECT_EQ(a->minor, 127);
		EXPECT_EQ(b->minor, 126);
		EXPECT_EQ(a->this_device->devt, MKDEV(10u, 127u));
		d.remove(a);
		struct miscdevice *c = d.make(MISC_DYNAMIC_MINOR, "c");
		ASSERT_EQ(d.add(c), 0);
		EXPECT_EQ(c->minor, 127) << "the freed minor is the first again";
	});
}

TEST(Misc, The129thDynamicMinorIsRefused)
{
	run([](user_memory &) {
		devices d;
		for (int i = 0; i < 128; i++)
			ASSERT_EQ(d.add(MISC_DYNAMIC_MINOR, "dyn" + std::to_string(i)), 0) << i;
		EXPECT_EQ(d.registered.back()->minor, 0);
		struct miscdevice *last = d.make(MISC_DYNAMIC_MINOR, "one-too-many");
		EXPECT_EQ(d.add(last), -EBUSY);
		EXPECT_EQ(last->minor, MISC_DYNAMIC_MINOR);
	});
}

TEST(Misc, FixedMinorsAreNotHandedOutTwice)
{
	run([](user_memory &) {
		devices d;
		ASSERT_EQ(d.add(HWRNG_MINOR, "hwrng"), 0);
		struct miscdevice *again = d.make(HWRNG_MINOR, "hwrng2");
		EXPECT_EQ(d.add(again), -EBUSY);
		EXPECT_EQ(again->minor, HWRNG_MINOR) << "a refused device keeps its minor";

		// A fixed device inside the dynamic range: the dynamic choice passes over it, and
		// its minor is free again once it goes.
		ASSERT_EQ(d.add(127, "fixed127"), 0);
		struct miscdevice *dyn = d.make(MISC_DYNAMIC_MINOR, "dyn");
		ASSERT_EQ(d.add(dyn), 0);
		EXPECT_EQ(dyn->minor, 126);
		EXPECT_EQ(d.add(126, "fixed126"), -EBUSY) << "a dynamic device's minor is in use too";
		d.remove(d.registered[1]);
		ASSERT_EQ(d.add(MISC_DYNAMIC_MINOR, "dyn2"), 0);
		EXPECT_EQ(d.registered.back()->minor, 127);
	});
}

TEST(Misc, NodesTakeTheDriversModeAndName)
{
	run([](user_memory &) {
		devices d;
		struct miscdevice *plain = d.make(MISC_DYNAMIC_MINOR, "plain");
		struct miscdevice *named = d.make(MISC_DYNAMIC_MINOR, "named");
		named->nodename = "sub/node";
		named->mode = 0640;
		ASSERT_EQ(d.add(plain), 0);
		ASSERT_EQ(d.add(named), 0);
		for (auto [m, want_name, want_mode] :
		     {std::tuple{plain, "plain", (umode_t)0}, std::tuple{named, "sub/node", (umode_t)0640}}) {
			umode_t mode = 0;
			kuid_t uid;
			kgid_t gid;
			const char *tmp = nullptr;
			const char *name = device_get_devnode(m->this_device, &mode, &uid, &gid, &tmp);
			ASSERT_NE(name, nullptr);
			EXPECT_STREQ(name, want_name);
			EXPECT_EQ(mode, want_mode);
			kfree(tmp);
		}
	});
}

TEST(Misc, ProcListsNewestFirst)
{
	run([](user_memory &) {
		devices d;
		ASSERT_EQ(d.add(MISC_DYNAMIC_MINOR, "first"), 0);
		ASSERT_EQ(d.add(5, "mouse"), 0);
		ASSERT_EQ(d.add(WATCHDOG_MINOR, "watchdog"), 0);
		EXPECT_EQ(proc_misc(), "130 watchdog\n  5 mouse\n127 first\n");
		d.remove(d.registered[1]);
		EXPECT_EQ(proc_misc(), "130 watchdog\n127 first\n");
	});
	run([](user_memory &) { EXPECT_EQ(proc_misc(), ""); });
}

TEST(Misc, OpenRoutesToTheDriverOrAsksForAModule)
{
	run([](user_memory &) {
		devices d;
		nodes n;
		ASSERT_EQ(register_trace_module_request(request_probe, nullptr), 0);
		struct miscdevice *m = d.make(MISC_DYNAMIC_MINOR, "drv");
		ASSERT_EQ(d.add(m), 0);
		opened_minor = -1;
		struct file *f = n.open(MKDEV(10u, 127u));
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(f->f_op, &drv_fops);
		EXPECT_EQ(f->private_data, m);
		EXPECT_EQ(opened_minor, 127);
		EXPECT_EQ(opened_file, f);
		fput(f);

		// A driver without an open of its own: the file is its.
		struct miscdevice *bare = d.make(MISC_DYNAMIC_MINOR, "bare", &bare_fops);
		ASSERT_EQ(d.add(bare), 0);
		f = n.open(MKDEV(10u, 126u));
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(f->f_op, &bare_fops);
		fput(f);

		// Nobody's minor: one request for its module, then no device.
		requests.clear();
		EXPECT_EQ(n.open_error(MKDEV(10u, 77u)), -ENODEV);
		EXPECT_EQ(requests, std::vector<std::string>{"char-major-10-77"});

		// A module that registers the minor while the request is under way: the open goes
		// through. The request is held at the helper budget (every slot taken) while the
		// "module" registers, then the slots come back.
		struct miscdevice *late = d.make(77, "late");
		requests.clear();
		opened_minor = -1;
		int slots = atomic_xchg(&kmod_concurrent_max, 0);
		sim_task loader;
		loader.start(2, [&] {
			ASSERT_TRUE(wait_until([] { return queued_on(&kmod_wq) == 1; }));
			EXPECT_EQ(misc_register(late), 0);
			atomic_set(&kmod_concurrent_max, slots);
			wake_up(&kmod_wq);
		});
		EXPECT_EQ(n.open_error(MKDEV(10u, 77u)), 0);
		ASSERT_TRUE(loader.finish());
		EXPECT_EQ(opened_minor, 77);
		d.registered.push_back(late);
		EXPECT_EQ(requests.size(), 1u);
		unregister_trace_module_request(request_probe, nullptr);
	});
}

TEST(Misc, DeregisteringAnUnregisteredDeviceWarns)
{
	run([](user_memory &) {
		devices d;
		ASSERT_EQ(d.add(MISC_DYNAMIC_MINOR, "kept"), 0);
		struct miscdevice never = {};
		never.minor = 127;
		never.name = "never";
		std::string log = vfs_test::captured([&] { misc_deregister(&never); });
		EXPECT_EQ(vfs_test::count_of(log, "WARNING: CPU:"), 1u) << log;
		EXPECT_EQ(proc_misc(), "127 kept\n") << "nothing changed";

		// Once deregistered, a device counts as never registered again.
		struct miscdevice *twice = d.make(MISC_DYNAMIC_MINOR, "twice");
		ASSERT_EQ(misc_register(twice), 0);
		misc_deregister(twice);
		log = vfs_test::captured([&] { misc_deregister(twice); });
		EXPECT_EQ(vfs_test::count_of(log, "WARNING: CPU:"), 1u) << log;
		EXPECT_EQ(proc_misc(), "127 kept\n");
	});
}
