// Sysfs on a real mount: attribute reads and writes through show and store, groups and
// their modes, binary attributes and their bounds, links, and the show helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "sysfs_mount.h"

#include <ombri/kobject.h>
#include <ombri/sysfs.h>

using kernfs_test::run_in_task;
using vfs_test::captured;

namespace {

// An object whose attributes count their calls.
std::atomic<int> shows{0};
// Holds the exact bytes of the latest keep_store call, with no terminator added, so a test can
// check both the content and the length that reached a store.
std::string last_store;
// The number of bytes count_show fills and returns. Tests share it, so one that changes it must
// put 10 back: ReadsCallShowOncePerReadFromTheStart expects reads of exactly 10.
size_t show_len = 10;

// Ignores which object and attribute it is called for, so one function serves every attribute
// here. The buffer must hold show_len bytes; the largest length used is 4096, a whole page.
ssize_t count_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	shows++;
	memset(buf, 'x', show_len);
	return (ssize_t)show_len;
}

ssize_t keep_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	last_store.assign(buf, count);
	return (ssize_t)count;
}

struct kobj_attribute plain_attr = {{"plain", 0644}, count_show, keep_store};
// SYSFS_PREALLOC travels in the mode beside the permission bits and selects the read path that
// keeps a buffer for the open file and calls show on each read.
struct kobj_attribute prealloc_attr = {{"prealloc", 0644 | SYSFS_PREALLOC}, count_show, keep_store};
struct kobj_attribute ro_attr = {{"ro", 0444}, count_show, nullptr};

// Finds a direct child by name, or returns null. The reference is dropped before returning, so the
// pointer is borrowed: it is good only while the node stays in the tree and must not be put by the
// caller.
struct kernfs_node *child(struct kobject *kobj, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
	if (kn)
		kernfs_put(kn); // the tree keeps it
	return kn;
}

TEST(Sysfs, ReadsCallShowOncePerReadFromTheStart)
{
	run_in_task([] {
		sysfs_mount m;
		struct kobject *obj = kobject_create_and_add("reads", nullptr);
		ASSERT_NE(obj, nullptr);
		ASSERT_EQ(sysfs_create_file(obj, &plain_attr.attr), 0);
		ASSERT_EQ(sysfs_create_file(obj, &prealloc_attr.attr), 0);

		// The plain file keeps the text of its first show, so a second read at position 10 finds
		// the end without another call. The preallocated file calls show again, gets the same 10
		// bytes, and has nothing past position 10 to return.
		struct {
			const char *name;
			int second_read_shows;
		} cases[] = {{"plain", 0}, {"prealloc", 1}};
		for (auto &c : cases) {
			struct file *f = m.open(obj, c.name, O_RDONLY);
			ASSERT_FALSE(IS_ERR(f)) << c.name;
			char buf[64];
			loff_t pos = 0;
			// The counter is shared by both files and all tests, so each case starts it from zero.
			shows = 0;
			EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 10) << c.name;
			EXPECT_EQ(pos, 10);
			EXPECT_EQ(shows, 1);
			EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0) << c.name;
			EXPECT_EQ(shows, 1 + c.second_read_shows) << c.name;
			fput(f);
		}

		struct file *f = m.open(obj, "plain", O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(f, "value\n", 6, &pos), 6);
		EXPECT_EQ(last_store, "value\n");
		fput(f);
		kobject_put(obj);
	});
}

TEST(Sysfs, ShowOfAWholePageIsCut)
{
	run_in_task([] {
		sysfs_mount m;
		struct kobject *obj = kobject_create_and_add("long", nullptr);
		ASSERT_EQ(sysfs_create_file(obj, &ro_attr.attr), 0);
		struct {
			size_t len;
			ssize_t read;
			bool warned;
		} cases[] = {{4095, 4095, false}, {4096, 4095, true}};
		for (auto &c : cases) {
			show_len = c.len;
			struct file *f = m.open(obj, "ro", O_RDONLY);
			ASSERT_FALSE(IS_ERR(f));
			// Larger than a page, so the 4095 comes from the limit on show and not from the size
			// of the read.
			static char buf[8192];
			loff_t pos = 0;
			ssize_t got = 0;
			std::string log = captured([&] { got = kernel_read(f, buf, sizeof(buf), &pos); });
			EXPECT_EQ(got, c.read) << c.len;
			EXPECT_EQ(log.find("fill_read_buffer: ") != std::string::npos, c.warned) << log;
			EXPECT_EQ(log.find("returned bad count") != std::string::npos, c.warned) << log;
			fput(f);
		}
		show_len = 10;
		kobject_put(obj);
	});
}

TEST(Sysfs, ReadOnlyModeRefusesWritersEvenRoot)
{
	run_in_task([] {
		sysfs_mount m;
		struct kobject *obj = kobject_create_and_add("modes", nullptr);
		ASSERT_EQ(sysfs_create_file(obj, &ro_attr.attr), 0);
		// Root's capabilities override the permission bits, so this refusal has to come from the
		// extra check made at open, which wants a write bit in the node's mode.
		EXPECT_EQ(PTR_ERR(m.open(obj, "ro", O_WRONLY)), -EACCES);
		struct file *f = m.open(obj, "ro", O_RDONLY);
		EXPECT_FALSE(IS_ERR(f));
		fput(f);
		kobject_put(obj);
	});
}

TEST(Sysfs, BreakingProtectionOfAMissingFileKeepsNoReference)
{
	run_in_task([] {
		struct kobject *obj = kobject_create_and_add("protect", nullptr);
		ASSERT_EQ(sysfs_create_file(obj, &ro_attr.attr), 0);
		// The count before the call is the baseline: breaking protection takes a reference on the
		// object, and must give it back itself when the file is not found.
		unsigned int refs = kref_read(&obj->kref);
		EXPECT_EQ(sysfs_break_active_protection(obj, &plain_attr.attr), nullptr);
		EXPECT_EQ(kref_read(&obj->kref), refs) << "nothing to unbreak would give it back";

		struct kernfs_node *kn = child(obj, "ro");
		// Breaking gives up the active reference that a running operation holds, so one must be
		// held first. Unbreaking restores it and drops the object's reference, and only then can
		// kernfs_active_put balance this line.
		ASSERT_EQ(kernfs_active_get(kn), kn); // as inside the file's own operation
		EXPECT_EQ(sysfs_break_active_protection(obj, &ro_attr.attr), kn);
		EXPECT_EQ(kref_read(&obj->kref), refs + 1);
		sysfs_unbreak_active_protection(kn);
		kernfs_active_put(kn);
		EXPECT_EQ(kref_read(&obj->kref), refs);
		kobject_put(obj);
	});
}

// The index is the position in the group's attrs array, so 1 is "hidden" in the test below. A
// result of 0 means the file is not created; other results become its mode.
umode_t hide_second(struct kobject *, struct attribute *attr, int index) { return index == 1 ? 0 : attr->mode; }
bool hide_all;
umode_t hide_when_asked(struct kobject *, struct attribute *attr, int) { return hide_all ? 0 : attr->mode; }

TEST(Sysfs, GroupsCheckModesAndVisibility)
{
	run_in_task([] {
		// Group files may have at most 0664 of the permission bits: 0777 & 0664 leaves 0664, and
		// the dropped bits cause the warning.
		static struct kobj_attribute wide = {{"wide", 0777}, count_show, keep_store};
		static struct kobj_attribute hidden = {{"hidden", 0444}, count_show, nullptr};
		static struct kobj_attribute fine = {{"fine", 0664}, count_show, keep_store};
		static struct attribute *attrs[] = {&wide.attr, &hidden.attr, &fine.attr, nullptr};
		static const struct attribute_group grp = {"grp", nullptr, nullptr, attrs, nullptr};
		static const struct attribute_group visible = {"vis", hide_second, nullptr, attrs, nullptr};

		struct kobject *obj = kobject_create_and_add("groups", nullptr);
		std::string log = captured([&] { ASSERT_EQ(sysfs_create_group(obj, &grp), 0); });
		EXPECT_NE(log.find("Attribute wide: Invalid permissions 0777"), std::string::npos) << log;
		EXPECT_EQ(log.find("Attribute fine"), std::string::npos) << "0664 is allowed";
		struct kernfs_node *dir = child(obj, "grp");
		ASSERT_NE(dir, nullptr);
		struct kernfs_node *kn = kernfs_find_and_get(dir, "wide");
		ASSERT_NE(kn, nullptr);
		EXPECT_EQ(kn->mode, S_IFREG | 0664);
		kernfs_put(kn);

		ASSERT_EQ(sysfs_create_group(obj, &visible), 0);
		struct kernfs_node *vis = child(obj, "vis");
		struct kernfs_node *none = kernfs_find_and_get(vis, "hidden");
		EXPECT_EQ(none, nullptr);

		// A duplicate group directory says where.
		log = captured([&] { EXPECT_EQ(sysfs_create_group(obj, &grp), -EEXIST); });
		EXPECT_NE(log.find("sysfs: cannot create duplicate filename '/groups/grp'"), std::string::npos) << log;

		// An update drops what is no longer visible.
		static const struct attribute_group toggled = {nullptr, hide_when_asked, nullptr, attrs, nullptr};
		// With no group name the files go straight into the object's own directory, so they do not
		// clash with those under grp and vis.
		ASSERT_EQ(sysfs_create_group(obj, &toggled), 0);
		EXPECT_NE(child(obj, "fine"), nullptr);
		hide_all = true;
		// An update removes each file and adds back those whose visibility result is not 0. With
		// hide_all set, none returns.
		EXPECT_EQ(sysfs_update_group(obj, &toggled), 0);
		EXPECT_EQ(child(obj, "fine"), nullptr);
		hide_all = false;

		static const struct attribute_group empty = {"empty", nullptr, nullptr, nullptr, nullptr};
		log = captured([&] { EXPECT_EQ(sysfs_create_group(obj, &empty), -EINVAL); });
		EXPECT_NE(log.find("sysfs: (bin_)attrs not set by subsystem for group: groups/empty"), std::string::npos)
			<< log;
		// Unlike a create, an update of a named group needs its directory to exist already.
		static const struct attribute_group missing = {"missing", nullptr, nullptr, attrs, nullptr};
		log = captured([&] { EXPECT_EQ(sysfs_update_group(obj, &missing), -EINVAL); });
		EXPECT_NE(log.find("Can't update unknown attr grp name: groups/missing"), std::string::npos) << log;

		sysfs_remove_group(obj, &grp);
		EXPECT_EQ(child(obj, "grp"), nullptr);
		// Removal returns nothing, so the log is the only sign that the second call found no
		// group. The dir pointer taken earlier is stale from the first removal on.
		log = captured([&] { sysfs_remove_group(obj, &grp); });
		EXPECT_NE(log.find("sysfs group 'grp' not found for kobject 'groups'"), std::string::npos) << log;
		kobject_put(obj);
	});
}

TEST(Sysfs, DuplicateFileSaysWhere)
{
	run_in_task([] {
		struct kobject *parent = kobject_create_and_add("dup", nullptr);
		struct kobject *obj = kobject_create_and_add("inner", parent);
		ASSERT_EQ(sysfs_create_file(obj, &plain_attr.attr), 0);
		std::string log = captured([&] { EXPECT_EQ(sysfs_create_file(obj, &plain_attr.attr), -EEXIST); });
		EXPECT_NE(log.find("sysfs: cannot create duplicate filename '/dup/inner/plain'"), std::string::npos)
			<< log;
		kobject_put(obj);
		kobject_put(parent);
	});
}

std::string bin_written;
ssize_t bin_write(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	bin_written.assign(buf, count);
	return (ssize_t)count;
}
// Fills and returns whatever count it is given, so a short read shows the limit applied before
// this call.
ssize_t bin_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	memset(buf, 'b', count);
	return (ssize_t)count;
}

TEST(Sysfs, BinaryAttributeKeepsToItsSize)
{
	run_in_task([] {
		sysfs_mount m;
		// The 100 is the size that bounds reads and writes; a size of 0 would mean no bound.
		static struct bin_attribute blob = {{"blob", 0644}, 100, nullptr, bin_read, bin_write, nullptr};
		struct kobject *obj = kobject_create_and_add("bin", nullptr);
		ASSERT_EQ(sysfs_create_bin_file(obj, &blob), 0);
		struct file *f = m.open(obj, "blob", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(file_inode(f)->i_size, 100);

		std::string data(50, 'd');
		// Each case tries 50 bytes against a size of 100. From 80 there is room for 100 - 80 = 20,
		// and from 99 for 1. At 100 a write fails with -EFBIG, while a read just reports the end
		// with 0.
		struct {
			loff_t pos;
			ssize_t write, read;
		} cases[] = {
			{80, 20, 20},      // cut to the end
			{99, 1, 1},        // the last byte
			{100, -EFBIG, 0},  // at the end
		};
		for (auto &c : cases) {
			loff_t pos = c.pos;
			bin_written.clear();
			EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), c.write) << c.pos;
			if (c.write > 0)
				EXPECT_EQ(bin_written.size(), (size_t)c.write);
			char buf[64];
			// The write moved the position, for example from 80 to 100, so the read needs it set
			// back.
			pos = c.pos;
			EXPECT_EQ(kernel_read(f, buf, 50, &pos), c.read) << c.pos;
		}
		fput(f);
		kobject_put(obj);
	});
}

TEST(Sysfs, LinksNeedALiveTargetAndOneName)
{
	run_in_task([] {
		struct kobject *a = kobject_create_and_add("link_a", nullptr);
		struct kobject *b = kobject_create_and_add("link_b", nullptr);
		ASSERT_EQ(sysfs_create_link(a, b, "to_b"), 0);
		struct kernfs_node *link = child(a, "to_b");
		ASSERT_NE(link, nullptr);
		EXPECT_EQ(link->symlink.target_kn, b->sd);

		std::string log = captured([&] { EXPECT_EQ(sysfs_create_link(a, b, "to_b"), -EEXIST); });
		EXPECT_NE(log.find("sysfs: cannot create duplicate filename '/link_a/to_b'"), std::string::npos) << log;
		log = captured([&] { EXPECT_EQ(sysfs_create_link_nowarn(a, b, "to_b"), -EEXIST); });
		EXPECT_EQ(log.find("duplicate"), std::string::npos) << log;

		EXPECT_EQ(sysfs_rename_link_ns(a, b, "to_b", "now_b", nullptr), 0);
		EXPECT_NE(child(a, "now_b"), nullptr);
		EXPECT_EQ(sysfs_rename_link_ns(a, b, "to_b", "x", nullptr), -ENOENT);
		// The name now_b exists, but the link points to b, so naming a as its target is refused
		// and the link stays.
		EXPECT_EQ(sysfs_rename_link_ns(a, a, "now_b", "x", nullptr), -EINVAL) << "not a link to a";

		// Deleting b takes its directory away but drops neither the creation reference nor this
		// one. The object is thus still valid memory when it is offered as a target, and the two
		// puts below balance the two references.
		kobject_get(b);
		kobject_del(b);
		EXPECT_EQ(sysfs_create_link(a, b, "late"), -ENOENT);
		kobject_put(b);
		kobject_put(b);
		kobject_put(a);
	});
}

TEST(Sysfs, EmitWritesOnlyIntoAPage)
{
	kernfs_test::machine_up();
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	// The emit helpers refuse a buffer that does not start on a page boundary, so the cases below
	// depend on this alignment.
	ASSERT_EQ((uintptr_t)page % PAGE_SIZE, 0u);
	EXPECT_EQ(sysfs_emit(page, "%d\n", 42), 3);
	EXPECT_STREQ(page, "42\n");
	// Writing "ab" at 4094 leaves two bytes, one character and the terminator, so 1 is returned.
	// At 4095 only the terminator fits, which gives 0 without a warning. Offsets 4096 and -1 lie
	// outside the page and are refused with one.
	struct {
		int at;
		int len;
		bool warned;
	} cases[] = {{4094, 1, false}, {4095, 0, false}, {4096, 0, true}, {-1, 0, true}};
	for (auto &c : cases) {
		int len = -1;
		std::string log = captured([&] { len = sysfs_emit_at(page, c.at, "%s", "ab"); });
		EXPECT_EQ(len, c.len) << c.at;
		EXPECT_EQ(log.find("invalid sysfs_emit_at: buf:") != std::string::npos, c.warned) << c.at << log;
	}
	std::string log = captured([&] { EXPECT_EQ(sysfs_emit(page + 1, "x"), 0); });
	EXPECT_NE(log.find("invalid sysfs_emit: buf:"), std::string::npos);
	kfree(page);
}

} // namespace
