// The device-tree view read through real sysfs and proc mounts: the files hold the raw
// values, duplicate names are renamed up to their limit, "security-" values stay private,
// property changes show, and dtc reading the directory back gives the tree of the blob.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "../../../fs/sysfs/tests/sysfs_mount.h"
#include "../../../fs/proc/tests/proc_fixture.h"
#include "of_fixture.h"

#include <ombri/of.h>
#include <ombri/of_fdt.h>
#include <ombri/proc_fs.h>

extern "C" int firmware_init(void);

namespace {

using proc_test::run_in_task;
using vfs_test::captured;

const std::string kBase = "firmware/devicetree/base";

// The whole view goes, children before parents, so that a test can boot another tree.
void drop_view()
{
	std::vector<struct device_node *> nodes;
	struct device_node *np;
	for_each_of_allnodes(np)
		nodes.push_back(np);
	mutex_lock(&of_tree_mutex);
	for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
		of_sysfs_detach_node(*it);
	mutex_unlock(&of_tree_mutex);
	if (of_devicetree_kset)
		kset_unregister(of_devicetree_kset);
	of_devicetree_kset = nullptr;
	remove_proc_entry("device-tree", nullptr);
	of_root = nullptr;
}

// A fixture's tree made live and shown as at boot; the log of the start-up comes back.
std::string boot_view(std::vector<char> &blob)
{
	if (!firmware_kobj)
		EXPECT_EQ(firmware_init(), 0);
	drop_view();
	struct device_node *root = nullptr;
	EXPECT_NE(of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(blob.data()), nullptr, &root),
		  nullptr);
	of_root = root;
	return captured([] { of_core_init(); });
}

struct file_facts {
	umode_t mode;
	loff_t size;
};

file_facts facts(sysfs_mount &m, const std::string &path)
{
	struct file *f = m.open(path, O_RDONLY);
	if (IS_ERR(f))
		return {0, PTR_ERR(f)};
	file_facts r = {file_inode(f)->i_mode, i_size_read(file_inode(f))};
	fput(f);
	return r;
}

TEST(OfSysfs, FilesHoldTheRawValuesAndDuplicatesAreRenamed)
{
	run_in_task([] {
		static std::vector<char> blob = of_test::load_dtb("of_sysfs");
		std::string log = boot_view(blob);
		sysfs_mount m;

		EXPECT_EQ(m.read(kBase + "/compatible"), std::string("ombri,view-board\0ombri,generic\0", 31));
		EXPECT_EQ(m.read(kBase + "/model"), std::string("view\0", 5));
		file_facts model = facts(m, kBase + "/model");
		EXPECT_EQ(model.mode, S_IFREG | 0444);
		EXPECT_EQ(model.size, 5);
		EXPECT_EQ(m.write(kBase + "/model", "x"), -EACCES);

		// A "security-" value: private to its owner and claiming no size, yet readable whole.
		file_facts key = facts(m, kBase + "/node@1000/security-key");
		EXPECT_EQ(key.mode, S_IFREG | 0400);
		EXPECT_EQ(key.size, 0);
		EXPECT_EQ(m.read(kBase + "/node@1000/security-key"), std::string("\x01\x02\x03\x04", 4));

		// The property keeps its name; the child node of the same name is renamed.
		EXPECT_EQ(m.read(kBase + "/node@1000/port"), std::string("\0\0\0\x01", 4));
		EXPECT_EQ(m.read(kBase + "/node@1000/port#1/x"), std::string("\0\0\0\x02", 4));
		EXPECT_EQ(vfs_test::count_of(log, "OF: Duplicate name in node@1000, renamed to \"port#1\"\n"), 1u) << log;

		// Sixteen renames: the last one is free and taken; one more and the child is lost.
		EXPECT_EQ(m.read(kBase + "/fifteen/dup#16/y"), std::string("\0\0\0\x03", 4));
		EXPECT_EQ(vfs_test::count_of(log, "renamed to \"dup#16\""), 2u) << log;
		EXPECT_NE(log.find("sysfs: cannot create duplicate filename '/firmware/devicetree/base/sixteen/dup#16'"),
			  std::string::npos)
			<< log;
		EXPECT_EQ(m.read(kBase + "/sixteen/dup#16"), "");
		EXPECT_FALSE(of_node_sysfs_attached(of_find_node_by_path("/sixteen/dup")));

		proc_test::proc_mount p;
		EXPECT_EQ(p.readlink("device-tree"), "/sys/firmware/devicetree/base");
	});
}

TEST(OfSysfs, PropertyChangesShowInTheView)
{
	run_in_task([] {
		static std::vector<char> blob = of_test::load_dtb("of_sysfs");
		boot_view(blob);
		sysfs_mount m;
		struct device_node *np = of_find_node_by_path("/node@1000");
		ASSERT_NE(np, nullptr);

		static char v1[] = "one", v2[] = "second";
		static struct property added = {}, replacement = {};
		added = {const_cast<char *>("label"), sizeof(v1), v1, nullptr, {}};
		replacement = {const_cast<char *>("label"), sizeof(v2), v2, nullptr, {}};
		const std::string label = kBase + "/node@1000/label";
		EXPECT_EQ(m.read(label), "error " + std::to_string(-ENOENT));
		ASSERT_EQ(of_add_property(np, &added), 0);
		EXPECT_EQ(m.read(label), std::string(v1, sizeof(v1)));
		ASSERT_EQ(of_update_property(np, &replacement), 0);
		EXPECT_EQ(m.read(label), std::string(v2, sizeof(v2)));
		EXPECT_EQ(facts(m, label).size, (loff_t)sizeof(v2));
		ASSERT_EQ(of_remove_property(np, &replacement), 0);
		EXPECT_EQ(m.read(label), "error " + std::to_string(-ENOENT));
		EXPECT_EQ(replacement.attr.attr.name, nullptr);
		drop_view();
	});
}

// The view written out as files, as dtc's file-system input expects; the "name" each node
// is given when the blob has none is left out, as it is not in the blob.
void copy_out(sysfs_mount &m, const std::string &path, const std::filesystem::path &to, const std::string &own)
{
	std::filesystem::create_directories(to);
	for (const std::string &entry : m.list(path)) {
		std::string child = path + "/" + entry;
		struct file *f = m.open(child, O_RDONLY);
		ASSERT_FALSE(IS_ERR(f)) << child;
		bool dir = S_ISDIR(file_inode(f)->i_mode);
		fput(f);
		if (dir) {
			copy_out(m, child, to / entry, entry.substr(0, entry.find('@')));
			continue;
		}
		std::string value = m.read(child);
		if (entry == "name" && value == own + std::string(1, '\0'))
			continue;
		std::ofstream(to / entry, std::ios::binary) << value;
	}
}

std::string run(const std::string &command)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return "popen failed";
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
		out.append(buf, n);
	EXPECT_EQ(pclose(p), 0) << command;
	return out;
}

TEST(OfSysfs, DtcReadsTheViewBackAsTheBlob)
{
	run_in_task([] {
		static std::vector<char> blob = of_test::load_dtb("qemu-virt");
		boot_view(blob);
		sysfs_mount m;
		std::filesystem::path dir = std::filesystem::temp_directory_path() /
					    ("ombri-of-view-" + std::to_string(getpid()));
		std::filesystem::remove_all(dir);
		copy_out(m, kBase, dir / "base", "");
		std::string dtb = (dir / "blob.dtb").string();
		std::ofstream(dtb, std::ios::binary).write(blob.data(), fdt_totalsize(blob.data()));

		std::string from_view = run("dtc -q -I fs -O dts -s " + (dir / "base").string());
		std::string from_blob = run("dtc -q -I dtb -O dts -s " + dtb);
		EXPECT_NE(from_blob.find("compatible"), std::string::npos);
		EXPECT_EQ(from_view, from_blob);
		std::filesystem::remove_all(dir);
		drop_view();
	});
}

} // namespace
