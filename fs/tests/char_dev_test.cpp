// Character devices: the number regions (the major limit, the minor range, dynamic majors
// from 254 down, overlaps within a major, a range across a major boundary had whole or not
// at all), the number map's narrowest-first lookups, and cdevs reached through the first
// open of a device inode, with their lifetime against open files and evicted inodes.
#include "file_fixture.h"

#include <string>
#include <vector>

#include <ombri/cdev.h>
#include <ombri/char_dev.h>
#include <ombri/kobj_map.h>

using namespace vfs_test;

TEST(CharDev, RegionsLimitsAndDynamicMajors)
{
	run_in_task([] {
		std::string log = captured([] { EXPECT_EQ(register_chrdev_region(MKDEV(512u, 0u), 1, "big"), -EINVAL); });
		EXPECT_EQ(count_of(log, "CHRDEV \"big\" major requested (512) is greater than the maximum (511)\n"), 1u)
			<< log;
		EXPECT_EQ(register_chrdev_region(MKDEV(511u, 0u), 1, "last"), 0);
		unregister_chrdev_region(MKDEV(511u, 0u), 1);

		dev_t dev;
		log = captured([&] { EXPECT_EQ(alloc_chrdev_region(&dev, 1, 0x100000, "wide"), -EINVAL); });
		EXPECT_EQ(count_of(log, "CHRDEV \"wide\" minor range requested (1-1048576) is out of range of maximum "
					"range (0-1048575) for a single major\n"),
			  1u)
			<< log;
		EXPECT_EQ(alloc_chrdev_region(&dev, 1, 0xfffff, "widest"), 0);
		EXPECT_EQ(MAJOR(dev), 254u);
		EXPECT_EQ(MINOR(dev), 1u);
		dev_t dev2;
		EXPECT_EQ(alloc_chrdev_region(&dev2, 0, 4, "next"), 0);
		EXPECT_EQ(MAJOR(dev2), 253u);
		unregister_chrdev_region(dev, 0xfffff);
		unregister_chrdev_region(dev2, 4);

		// Within one major: ranges side by side fit, an overlap does not.
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 0u), 64, "a"), 0);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 64u), 64, "b"), 0);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 32u), 64, "c"), -EBUSY);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 127u), 1, "d"), -EBUSY);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 128u), 1, "e"), 0);

		// Across a major boundary: two regions, or none when the second piece is taken.
		EXPECT_EQ(register_chrdev_region(MKDEV(21u, 0u), 1, "taken"), 0);
		EXPECT_EQ(register_chrdev_region(MKDEV(20u, 0xffff0u), 32, "span"), -EBUSY);
		EXPECT_EQ(register_chrdev_region(MKDEV(20u, 0xffff0u), 16, "first"), 0); // the first piece was given back
		unregister_chrdev_region(MKDEV(20u, 0xffff0u), 16);
		unregister_chrdev_region(MKDEV(21u, 0u), 1);
		EXPECT_EQ(register_chrdev_region(MKDEV(20u, 0xffff0u), 32, "span"), 0);
		EXPECT_EQ(register_chrdev_region(MKDEV(21u, 0u), 1, "again"), -EBUSY);
		unregister_chrdev_region(MKDEV(20u, 0xffff0u), 32);
		EXPECT_EQ(register_chrdev_region(MKDEV(21u, 0u), 16, "free"), 0);
		unregister_chrdev_region(MKDEV(21u, 0u), 16);
		for (auto [minor, n] : {std::pair{0u, 64u}, {64u, 64u}, {128u, 1u}})
			unregister_chrdev_region(MKDEV(10u, minor), n);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 0u), 256, "all"), 0);
		unregister_chrdev_region(MKDEV(10u, 0u), 256);
	});
}

namespace {

// ---- the number map over plain objects ----

struct kobject objs[6];
std::vector<int> probed;
struct kobj_map *probe_map;
bool register_on_miss;

struct kobject *probe_obj(dev_t dev, int *index, void *data)
{
	int which = (int)(long)data;
	probed.push_back(which);
	return which == 5 ? nullptr : &objs[which];
}

int refuse(dev_t, void *) { return -1; }

// The fallback: the first miss registers a narrow range that then serves the number.
struct kobject *base_probe(dev_t dev, int *index, void *data)
{
	probed.push_back(-1);
	if (register_on_miss) {
		register_on_miss = false;
		EXPECT_EQ(kobj_map(probe_map, dev, 1, nullptr, probe_obj, nullptr, (void *)4L), 0);
	}
	return nullptr;
}

} // namespace

TEST(CharDev, NumberMapFindsTheNarrowestRange)
{
	run_in_task([] {
		static DEFINE_MUTEX(lock);
		struct kobj_map *map = kobj_map_init(base_probe, &lock);
		ASSERT_NE(map, nullptr);
		probe_map = map;
		int idx = -1;

		EXPECT_EQ(kobj_map(map, MKDEV(10u, 0u), 256, nullptr, probe_obj, nullptr, (void *)0L), 0);
		EXPECT_EQ(kobj_map(map, MKDEV(10u, 16u), 16, nullptr, probe_obj, nullptr, (void *)1L), 0);
		// The narrower range serves inside it, the wider one around it, with the offset
		// from each range's first number.
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 20u), &idx), &objs[1]);
		EXPECT_EQ(idx, 4);
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 15u), &idx), &objs[0]);
		EXPECT_EQ(idx, 15);
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 32u), &idx), &objs[0]);
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 31u), &idx), &objs[1]);
		// Of two ranges of one size, the later one comes first.
		EXPECT_EQ(kobj_map(map, MKDEV(10u, 16u), 16, nullptr, probe_obj, nullptr, (void *)2L), 0);
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 20u), &idx), &objs[2]);
		kobj_unmap(map, MKDEV(10u, 16u), 16);
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 20u), &idx), &objs[1]);
		kobj_unmap(map, MKDEV(10u, 16u), 16);
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 20u), &idx), &objs[0]);

		// A range whose lock refuses (its owner is going away) owns the number still: the
		// wider range is not asked. A probe that finds nothing sends the lookup back for
		// strictly narrower ranges only.
		EXPECT_EQ(kobj_map(map, MKDEV(10u, 40u), 4, nullptr, probe_obj, refuse, (void *)3L), 0);
		probed.clear();
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 41u), &idx), nullptr);
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 44u), &idx), &objs[0]) << "past the refusing range";
		EXPECT_EQ(probed, (std::vector<int>{0}));
		EXPECT_EQ(kobj_map(map, MKDEV(10u, 48u), 2, nullptr, probe_obj, nullptr, (void *)5L), 0);
		probed.clear();
		EXPECT_EQ(kobj_lookup(map, MKDEV(10u, 48u), &idx), nullptr);
		EXPECT_EQ(probed, (std::vector<int>{5}));

		// Nobody's number reaches the fallback, which may register the owner meanwhile.
		probed.clear();
		EXPECT_EQ(kobj_lookup(map, MKDEV(77u, 3u), &idx), nullptr);
		register_on_miss = true;
		EXPECT_EQ(kobj_lookup(map, MKDEV(77u, 3u), &idx), &objs[4]);
		EXPECT_EQ(probed, (std::vector<int>{-1, -1, 4}));

		// A range over more than 255 majors has one record in every chain: each major
		// finds it, the one 255 past the first too.
		EXPECT_EQ(kobj_map(map, MKDEV(100u, 0u), (unsigned long)MKDEV(300u, 0u), nullptr, probe_obj, nullptr,
				   (void *)3L),
			  0);
		for (unsigned major : {100u, 254u, 355u, 399u})
			EXPECT_EQ(kobj_lookup(map, MKDEV(major, 7u), &idx), &objs[3]) << major;
		EXPECT_EQ(kobj_lookup(map, MKDEV(400u, 0u), &idx), nullptr);
		kobj_unmap(map, MKDEV(100u, 0u), (unsigned long)MKDEV(300u, 0u));
		EXPECT_EQ(kobj_lookup(map, MKDEV(254u, 7u), &idx), nullptr);

		kobj_unmap(map, MKDEV(77u, 3u), 1);
		kobj_unmap(map, MKDEV(10u, 48u), 2);
		kobj_unmap(map, MKDEV(10u, 40u), 4);
		kobj_unmap(map, MKDEV(10u, 0u), 256);
		// A map lives as long as its number space: this one stays with the process.
	});
}

namespace {

// ---- a driver ----

int opens, releases;
int open_answer;
unsigned last_minor;

int drv_open(struct inode *inode, struct file *file)
{
	opens++;
	last_minor = MINOR(inode->i_rdev);
	return open_answer;
}
int drv_release(struct inode *, struct file *)
{
	releases++;
	return 0;
}
// Answers with fewer bytes than asked, so the count shows where it came from.
ssize_t drv_read(struct file *, char __user *, size_t count, loff_t *) { return (ssize_t)count - 5; }

ssize_t read8(struct file *f)
{
	char buf[8];
	loff_t pos = 0;
	return kernel_read(f, buf, sizeof(buf), &pos);
}

const struct file_operations drv_fops = {
	.read = drv_read,
	.open = drv_open,
	.release = drv_release,
};

unsigned kref_of(struct cdev *c) { return kref_read(&c->kobj.kref); }

// A device inode on the library file system, opened by path as open(2) would.
struct device_files : file_test::pseudo_files {
	struct dentry *node(const char *name, dev_t dev)
	{
		struct dentry *d = fs.add(fs.root, name, S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, dev);
		return d;
	}
	struct file *open_node(struct dentry *d)
	{
		struct path path = {mnt, d};
		return dentry_open(&path, O_RDWR, current_cred());
	}
};

} // namespace

TEST(CharDev, FirstOpenBindsTheInodeToItsDriver)
{
	run_in_task([] {
		device_files df;
		struct cdev cdev;
		cdev_init(&cdev, &drv_fops);
		ASSERT_EQ(cdev_add(&cdev, MKDEV(60u, 4u), 2), 0);
		struct dentry *d = df.node("c", MKDEV(60u, 5u));
		struct dentry *outside = df.node("o", MKDEV(60u, 6u));
		EXPECT_EQ(d->d_inode->i_fop, &def_chr_fops);
		opens = releases = 0;

		struct file *f = df.open_node(d);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(f->f_op, &drv_fops);
		EXPECT_EQ(opens, 1);
		EXPECT_EQ(last_minor, 5u);
		EXPECT_EQ(d->d_inode->i_cdev, &cdev);
		EXPECT_EQ(kref_of(&cdev), 2u) << "the registration and the open file";
		EXPECT_EQ(read8(f), 3) << "reads reach the driver";
		// A second open finds the bound cdev without the map.
		struct file *g = df.open_node(d);
		ASSERT_FALSE(IS_ERR(g));
		EXPECT_EQ(kref_of(&cdev), 3u);
		EXPECT_EQ(PTR_ERR(df.open_node(outside)), -ENXIO) << "the range ends at minor 5";

		// A failing driver open gives its error and keeps no reference.
		open_answer = -EBUSY;
		EXPECT_EQ(PTR_ERR(df.open_node(d)), -EBUSY);
		open_answer = 0;
		EXPECT_EQ(kref_of(&cdev), 3u);

		fput(f);
		fput(g);
		flush_delayed_fput();
		EXPECT_EQ(releases, 2);
		EXPECT_EQ(kref_of(&cdev), 1u) << "each closed file gave its reference back";

		cdev_del(&cdev);
		// The last reference went with the registration: the inode forgot its cdev and the
		// number is nobody's again.
		EXPECT_EQ(d->d_inode->i_cdev, nullptr);
		EXPECT_EQ(PTR_ERR(df.open_node(d)), -ENXIO);
	});
}

TEST(CharDev, OpenFilesOutliveTheRegistration)
{
	run_in_task([] {
		device_files df;
		// register_chrdev: a dynamic major and 256 minors with a cdev of its own.
		int major = register_chrdev(0, "dyn", &drv_fops);
		ASSERT_GT(major, 0);
		EXPECT_EQ(register_chrdev((unsigned)major, "again", &drv_fops), -EBUSY);
		struct dentry *d = df.node("dyn", MKDEV((unsigned)major, 255u));
		struct file *f = df.open_node(d);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(f->f_op, &drv_fops);
		struct cdev *cdev = (struct cdev *)d->d_inode->i_cdev;
		ASSERT_NE(cdev, nullptr);
		EXPECT_EQ(kobject_name(&cdev->kobj), std::string("dyn"));

		// Unregistered while open: the file still reaches the driver, and the cdev goes
		// (freed, under ASan's eye) with the last close.
		unregister_chrdev((unsigned)major, "dyn");
		EXPECT_EQ(read8(f), 3);
		EXPECT_EQ(PTR_ERR(df.open_node(df.node("dyn2", MKDEV((unsigned)major, 0u)))), -ENXIO);
		fput(f);
		flush_delayed_fput();
		EXPECT_EQ(d->d_inode->i_cdev, nullptr);
	});
}

// An evicted inode leaves its cdev's list: the cdev's release later walks that list.
TEST(CharDev, EvictedInodeLeavesItsCdev)
{
	run_in_task([] {
		file_test::pseudo_files pf;
		struct cdev *cdev = cdev_alloc();
		ASSERT_NE(cdev, nullptr);
		cdev->ops = &drv_fops;
		ASSERT_EQ(cdev_add(cdev, MKDEV(61u, 0u), 1), 0);

		struct inode *inode = pf.fs.make_inode(S_IFCHR | 0600);
		init_special_inode(inode, S_IFCHR | 0600, MKDEV(61u, 0u));
		// The pseudo file's dentry holds the inode's only reference.
		struct file *f = alloc_file_pseudo(inode, pf.mnt, "evicted", O_RDWR, &def_chr_fops);
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_EQ(f->f_op->open(inode, f), 0);
		EXPECT_EQ(inode->i_cdev, cdev);
		EXPECT_FALSE(list_empty(&cdev->list));
		fput(f);
		flush_delayed_fput();
		EXPECT_TRUE(list_empty(&cdev->list)) << "eviction unbound the inode";
		cdev_del(cdev);
	});
}
