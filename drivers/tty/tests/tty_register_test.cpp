// Terminal drivers registered with their nodes, and lines opened through those nodes as
// open(2) opens them: the first open makes and installs the line, later opens re-admit it,
// the last close empties the slot, kernel opens shut files out, and the two fixed devices.
#include <string>

#include "tty_open_fixture.h"

#include <ombri/cdev.h>
#include <ombri/console.h>
#include <ombri/device/class.h>
#include <ombri/err.h>
#include <ombri/fcntl.h>
#include <ombri/tty.h>
#include <ombri/tty_flip.h>
#include <uapi/ombri/fcntl.h>

namespace {

using namespace tty_open_test;

constexpr unsigned int test_major = 241;

struct rig_state {
	int open_answer = 0;
	int opens = 0, closes = 0;
	std::string written;
} rig;

int rig_open(struct tty_struct *tty, struct file *filp)
{
	rig.opens++;
	return rig.open_answer ? rig.open_answer : tty_port_open(tty->port, tty, filp);
}
void rig_close(struct tty_struct *tty, struct file *filp)
{
	rig.closes++;
	tty_port_close(tty->port, tty, filp);
}
int rig_write(struct tty_struct *, const unsigned char *buf, int count)
{
	rig.written.append((const char *)buf, (size_t)count);
	return count;
}
int rig_write_room(struct tty_struct *) { return 4096; }

const struct tty_port_operations rig_port_ops = {};

const struct tty_operations rig_ops = {
	.open = rig_open,
	.close = rig_close,
	.write = rig_write,
	.write_room = rig_write_room,
};

// A driver of `lines` lines under test_major, with its ports, registered.
struct rig_driver {
	struct tty_driver *driver;
	struct tty_port ports[2] = {};
	unsigned int nports = 0;

	explicit rig_driver(unsigned int lines, unsigned long flags = 0, const char *name = "ttyRG")
	{
		rig = {};
		driver = __tty_alloc_driver(lines, nullptr, flags);
		EXPECT_FALSE(IS_ERR(driver));
		driver->driver_name = "rig";
		driver->name = name;
		driver->major = test_major;
		driver->type = TTY_DRIVER_TYPE_SERIAL;
		driver->init_termios = tty_std_termios;
		tty_set_operations(driver, &rig_ops);
		for (; nports < lines && nports < 2; nports++) {
			tty_port_init(&ports[nports]);
			ports[nports].ops = &rig_port_ops;
			tty_port_link_device(&ports[nports], driver, nports);
		}
	}
	~rig_driver()
	{
		tty_unregister_driver(driver);
		tty_driver_kref_put(driver);
		for (unsigned int i = 0; i < nports; i++)
			tty_port_destroy(&ports[i]);
	}
};

TEST(TtyRegister, DriverNodesAndTheirLimits)
{
	devmodel_test::run([] {
		tty_core_up();
		rig_driver rd(2);
		ASSERT_EQ(tty_register_driver(rd.driver), 0);
		EXPECT_TRUE(rd.driver->flags & TTY_DRIVER_INSTALLED);

		for (const char *name : {"ttyRG0", "ttyRG1"}) {
			struct device *d = class_find_device_by_name(tty_class, name);
			ASSERT_NE(d, nullptr) << name;
			put_device(d);
		}
		dev_t n = 0;
		EXPECT_EQ(tty_dev_name_to_number("ttyRG1", &n), 0);
		EXPECT_EQ(n, MKDEV(test_major, 1));

		// The last line is 1: line 2 is one past it.
		std::string log = devmodel_test::captured([&] {
			EXPECT_EQ(PTR_ERR(tty_register_device(rd.driver, 2, nullptr)), -EINVAL);
		});
		EXPECT_NE(log.find("ttyRG: Attempt to register invalid tty line number (2)"), std::string::npos) << log;

		// The region is taken: a second driver over it is refused and leaves no trace.
		rig_driver again(1, 0, "ttyRX");
		EXPECT_EQ(tty_register_driver(again.driver), -EBUSY);
		EXPECT_EQ(class_find_device_by_name(tty_class, "ttyRX0"), nullptr);
		EXPECT_EQ(tty_dev_name_to_number("ttyRX0", &n), -ENODEV);

		// The fixed devices: /dev/tty is for everybody, /dev/console keeps its mode.
		struct device *tty = class_find_device_by_name(tty_class, "tty");
		struct device *console = class_find_device_by_name(tty_class, "console");
		ASSERT_NE(tty, nullptr);
		ASSERT_NE(console, nullptr);
		EXPECT_EQ(tty->devt, MKDEV(5, 0));
		EXPECT_EQ(console->devt, MKDEV(5, 1));
		umode_t mode = 0;
		const char *tmp = nullptr;
		device_get_devnode(tty, &mode, nullptr, nullptr, &tmp);
		kfree(tmp);
		EXPECT_EQ(mode, 0666);
		mode = 0;
		device_get_devnode(console, &mode, nullptr, nullptr, &tmp);
		kfree(tmp);
		EXPECT_EQ(mode, 0);
		put_device(tty);
		put_device(console);
	});
}

TEST(TtyRegister, DynamicDevicesMakeNoNodes)
{
	devmodel_test::run([] {
		tty_core_up();
		rig_driver rd(1, TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_UNNUMBERED_NODE, "ttyRD");
		ASSERT_EQ(tty_register_driver(rd.driver), 0);
		EXPECT_EQ(class_find_device_by_name(tty_class, "ttyRD"), nullptr);
		struct device *d = tty_register_device(rd.driver, 0, nullptr);
		ASSERT_FALSE(IS_ERR(d));
		EXPECT_STREQ(dev_name(d), "ttyRD") << "one unnumbered line is named by the bare prefix";
		tty_unregister_device(rd.driver, 0);
		EXPECT_EQ(class_find_device_by_name(tty_class, "ttyRD"), nullptr);
	});
}

TEST(TtyOpen, FirstOpenMakesTheLineAndLastCloseEmptiesTheSlot)
{
	devmodel_test::run([] {
		tty_core_up();
		rig_driver rd(2);
		ASSERT_EQ(tty_register_driver(rd.driver), 0);
		nodes fs;

		struct file *a = fs.open("ttyRG1", MKDEV(test_major, 1));
		ASSERT_FALSE(IS_ERR(a)) << PTR_ERR(a);
		struct tty_struct *tty = rd.driver->ttys[1];
		ASSERT_NE(tty, nullptr);
		EXPECT_EQ(file_tty(a), tty);
		EXPECT_EQ(tty->count, 1);
		EXPECT_EQ(tty->port, &rd.ports[1]);
		EXPECT_EQ(tty->ldisc->ops->num, N_TTY);
		EXPECT_STREQ(tty->name, "ttyRG1");
		ASSERT_NE(tty->dev, nullptr);
		EXPECT_EQ(tty->dev->devt, MKDEV(test_major, 1));
		EXPECT_EQ(rd.driver->ttys[0], nullptr) << "only the opened line is made";
		EXPECT_EQ(a->f_flags & O_NONBLOCK, 0u);

		// Writes go through N_TTY, which turns the newline into CR LF.
		EXPECT_EQ(kernel_write(a, "a\nb", 3, &a->f_pos), 3);
		EXPECT_EQ(rig.written, std::string("a\r\nb"));

		struct file *b = fs.open("ttyRG1b", MKDEV(test_major, 1));
		ASSERT_FALSE(IS_ERR(b));
		EXPECT_EQ(rd.driver->ttys[1], tty) << "a second open re-admits the same line";
		EXPECT_EQ(tty->count, 2);
		EXPECT_EQ(rig.opens, 2);

		fput(b);
		settle_lines();
		EXPECT_EQ(rd.driver->ttys[1], tty);
		EXPECT_EQ(tty->count, 1);
		fput(a);
		settle_lines();
		EXPECT_EQ(rig.closes, 2);
		EXPECT_EQ(rd.driver->ttys[1], nullptr);
		ASSERT_NE(rd.driver->termios[1], nullptr) << "the settings are kept for the next open";
	});
}

TEST(TtyOpen, RefusalsLeaveTheSlotEmpty)
{
	devmodel_test::run([] {
		tty_core_up();
		rig_driver rd(2);
		ASSERT_EQ(tty_register_driver(rd.driver), 0);
		nodes fs;

		// A driver that refuses the open: its error, and no line left behind.
		rig.open_answer = -EIO;
		EXPECT_EQ(PTR_ERR(fs.open("r0", MKDEV(test_major, 0))), -EIO);
		settle_lines();
		EXPECT_EQ(rd.driver->ttys[0], nullptr);
		EXPECT_EQ(rig.closes, 1) << "a failed open closes through the full release";
		rig.open_answer = 0;

		// No driver behind the number; the controlling terminal nobody has; no console.
		EXPECT_EQ(PTR_ERR(fs.open("none", MKDEV(test_major, 7))), -ENXIO) << "no character device either";
		EXPECT_EQ(PTR_ERR(fs.open("tty", MKDEV(5, 0))), -ENXIO);

		// An exclusive line is for the privileged only.
		struct file *a = fs.open("r1", MKDEV(test_major, 1));
		ASSERT_FALSE(IS_ERR(a));
		set_bit(TTY_EXCLUSIVE, &file_tty(a)->flags);
		{
			cred_test::without_capability nobody(CAP_SYS_ADMIN);
			EXPECT_EQ(PTR_ERR(fs.open("r1b", MKDEV(test_major, 1))), -EBUSY);
		}
		struct file *b = fs.open("r1c", MKDEV(test_major, 1));
		ASSERT_FALSE(IS_ERR(b));
		EXPECT_EQ(file_tty(b)->count, 2);
		fput(b);
		fput(a);
		settle_lines();
		EXPECT_EQ(rd.driver->ttys[1], nullptr);
	});
}

TEST(TtyOpen, KernelOpenShutsFilesOut)
{
	devmodel_test::run([] {
		tty_core_up();
		rig_driver rd(2);
		ASSERT_EQ(tty_register_driver(rd.driver), 0);
		nodes fs;

		EXPECT_EQ(PTR_ERR(tty_kopen(MKDEV(5, 1))), -ENODEV) << "the console alias is for files";
		EXPECT_EQ(PTR_ERR(tty_kopen(MKDEV(test_major, 9))), -ENODEV);

		struct tty_struct *tty = tty_kopen(MKDEV(test_major, 0));
		ASSERT_FALSE(IS_ERR(tty));
		tty_unlock(tty);
		EXPECT_TRUE(tty_port_kopened(tty->port));
		EXPECT_EQ(PTR_ERR(fs.open("k0", MKDEV(test_major, 0))), -EBUSY);
		EXPECT_EQ(PTR_ERR(tty_kopen(MKDEV(test_major, 0))), -EBUSY);
		tty_kclose(tty);
		settle_lines();
		EXPECT_EQ(rd.driver->ttys[0], nullptr);

		// Once closed, files may open it again.
		struct file *a = fs.open("k0b", MKDEV(test_major, 0));
		ASSERT_FALSE(IS_ERR(a));
		EXPECT_FALSE(tty_port_kopened(file_tty(a)->port));
		fput(a);
		settle_lines();

		// A line open in a file cannot be taken by the kernel.
		a = fs.open("k0c", MKDEV(test_major, 0));
		ASSERT_FALSE(IS_ERR(a));
		EXPECT_EQ(PTR_ERR(tty_kopen(MKDEV(test_major, 0))), -EBUSY);
		fput(a);
		settle_lines();
	});
}

TEST(TtyOpen, AsyncNotificationFollowsOpenFiles)
{
	devmodel_test::run([] {
		tty_core_up();
		rig_driver rd(1);
		ASSERT_EQ(tty_register_driver(rd.driver), 0);
		nodes fs;
		struct file *a = fs.open("f0", MKDEV(test_major, 0));
		struct file *b = fs.open("f0b", MKDEV(test_major, 0));
		ASSERT_FALSE(IS_ERR(a));
		ASSERT_FALSE(IS_ERR(b));
		struct tty_struct *tty = file_tty(a);

		// No foreground group: the signals go to the caller's thread group. FASYNC is set as
		// F_SETFL sets it after the subscription.
		EXPECT_EQ(a->f_op->fasync(3, a, 1), 0);
		a->f_flags |= FASYNC;
		EXPECT_EQ(a->f_owner.pid, task_pid(current));
		EXPECT_EQ(a->f_owner.pid_type, (int)PIDTYPE_TGID);
		EXPECT_EQ(b->f_op->fasync(4, b, 1), 0);
		b->f_flags |= FASYNC;
		EXPECT_EQ(a->f_op->fasync(3, a, 1), 0) << "already listed: nothing changes";

		// A closed file leaves the list, so no signal ever names a freed file.
		fput(a);
		settle_lines();
		ASSERT_NE(tty->fasync, nullptr);
		EXPECT_EQ(tty->fasync->fa_file, b);
		EXPECT_EQ(tty->fasync->fa_next, nullptr);
		EXPECT_EQ(b->f_op->fasync(4, b, 0), 1) << "a removal that found the file";
		b->f_flags &= ~FASYNC;
		EXPECT_EQ(tty->fasync, nullptr);
		fput(b);
		settle_lines();
	});
}

// A console that writes nowhere, backed by line 1 of the rig.
struct tty_driver *rig_console_driver;
struct tty_driver *rig_console_device(struct console *, int *index)
{
	*index = 1;
	return rig_console_driver;
}
void rig_console_write(struct console *, const char *, unsigned int) {}

TEST(TtyOpen, ConsoleOpensTheFirstConsolesLineAndListsItActive)
{
	devmodel_test::run([] {
		tty_core_up();
		rig_driver rd(2);
		ASSERT_EQ(tty_register_driver(rd.driver), 0);
		nodes fs;
		sysfs_mount sysfs;
		struct device *consdev = class_find_device_by_name(tty_class, "console");
		ASSERT_NE(consdev, nullptr);

		EXPECT_EQ(PTR_ERR(fs.open("console", MKDEV(5, 1))), -ENODEV) << "no console has a line yet";
		EXPECT_EQ(sysfs.read(&consdev->kobj, "active"), "");

		rig_console_driver = rd.driver;
		struct console co = {};
		strcpy(co.name, "rgcon");
		co.write = rig_console_write;
		co.device = rig_console_device;
		co.flags = CON_ENABLED;
		co.index = 1;
		register_console(&co);
		EXPECT_EQ(sysfs.read(&consdev->kobj, "active"), "ttyRG1\n");

		struct file *c = fs.open("console2", MKDEV(5, 1));
		ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
		EXPECT_EQ(file_tty(c), rd.driver->ttys[1]);
		EXPECT_EQ(c->f_op, &console_file_ops);
		EXPECT_EQ(c->f_flags & O_NONBLOCK, 0u) << "the open's own O_NONBLOCK is given back";
		EXPECT_EQ(kernel_write(c, "x", 1, &c->f_pos), 1);
		EXPECT_EQ(rig.written, "x");
		fput(c);
		settle_lines();
		unregister_console(&co);
		EXPECT_EQ(sysfs.read(&consdev->kobj, "active"), "");
		put_device(consdev);
	});
}

} // namespace
