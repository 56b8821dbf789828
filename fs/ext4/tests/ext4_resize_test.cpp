// Online growth on mkfs.ext4 images: growing to a block count through new flexible-group
// batches, with reserved descriptor blocks and by converting to meta groups; the stops and
// refusals of the resize command; adding single groups with every request check; each
// volume held to e2fsck -fn and dumpe2fs afterwards.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "ext4_ioctl_fixture.h"
#include "../ext4_internal.h"

#include "../../../kernel/tests/cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <uapi/ombri/ext4.h>

#include <regex>

using namespace ext4_test;
using cred_test::user_memory;

namespace {

void set_capability(int cap, bool on)
{
	struct cred *c = prepare_creds();
	if (on)
		cap_raise(c->cap_effective, cap);
	else
		cap_lower(c->cap_effective, cap);
	commit_creds(c);
}

// A volume of `blocks` 1 KiB blocks at the start of a disk of `disk` bytes.
std::string grow_image(const std::string &name, const std::string &opts, const std::string &disk, u64 blocks)
{
	std::string img = ext4_scratch(name);
	shell_result made = sh("rm -f " + img + " && truncate -s " + disk + " " + img + " && mkfs.ext4 -q -F -b 1024 " +
			       opts + " " + img + " " + std::to_string(blocks) + " 2>&1");
	EXPECT_EQ(made.status, 0) << made.out;
	return img;
}

u64 blocks_of(struct super_block *sb) { return ext4_blocks_count(EXT4_SB(sb)->disk_super, true); }

long resize_to(user_memory &um, struct file *f, u64 n) { return ioc(um, f, EXT4_IOC_RESIZE, &n); }

std::string dumpe2fs(const std::string &img, const std::string &args = "")
{
	return sh("dumpe2fs " + args + " " + img + " 2>/dev/null").out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Growing 16 MiB to 160 MiB online, with the resize inode's reserved descriptor blocks and
// without them (the volume turns to meta groups first); a file bigger than the old volume
// fits afterwards, and the new groups carry their superblock and descriptor backups.
TEST(Ext4Resize, GrowsOnlineWithAndWithoutTheResizeInode)
{
	const struct variant {
		const char *name;
		const char *opts;
		bool converts;
	} variants[] = {
		{"reserved", "-E lazy_itable_init=0", false},
		{"meta-bg", "-O ^resize_inode -E lazy_itable_init=0", true},
		{"no-flex", "-O ^flex_bg,^metadata_csum,^uninit_bg", false},
	};
	for (const variant &v : variants) {
		SCOPED_TRACE(v.name);
		std::string img = grow_image(std::string("grow-") + v.name, v.opts, "160M", 16384);
		u32 groups = 0;
		run([&] {
			user_memory um;
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			ASSERT_EQ(fm.write_new("before", "kept across the growth"), 22);
			struct file *f = fm.open("big", O_RDWR | O_CREAT);
			ASSERT_FALSE(IS_ERR(f));
			rcu_log log;
			EXPECT_EQ(resize_to(um, f, 163840), 0) << joined(log);
			EXPECT_TRUE(said(log, "resizing filesystem from 16384 to 163840 blocks")) << joined(log);
			EXPECT_TRUE(said(log, "resized filesystem to 163840")) << joined(log);
			EXPECT_EQ(said(log, "Converting file system to meta_bg"), v.converts) << joined(log);
			EXPECT_FALSE(said(log, "error")) << joined(log);
			EXPECT_EQ(blocks_of(fm.sb()), 163840u);
			groups = EXT4_SB(fm.sb())->groups_count;
			// Much more than the old volume held: only the new groups make it fit.
			EXPECT_EQ(vfs_fallocate(f, 0, 0, 100ll << 20), 0);
			fput(f);
			EXPECT_EQ(fm.read("before"), "kept across the growth");
			fm.finish();
		});
		EXPECT_EQ(groups, 20u);
		std::string report;
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
		std::string head = dumpe2fs(img, "-h");
		EXPECT_TRUE(has(head, "Block count:              163840")) << head;
		EXPECT_EQ(has(head, "meta_bg"), v.converts) << head;
		std::string all = dumpe2fs(img);
		for (u32 g : {1u, 3u, 5u, 7u, 9u}) {
			std::string at = "Backup superblock at " + std::to_string(g * 8192 + 1);
			EXPECT_TRUE(has(all, at)) << at;
		}
		EXPECT_TRUE(has(all, "Group 19: (Blocks 155649-163839)")) << all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
		// The backup of group 3 describes the grown volume too.
		std::string backup = dumpe2fs(img, "-h -o superblock=24577 -o blocksize=1024");
		EXPECT_TRUE(has(backup, "Block count:              163840")) << backup;
	}
}

// The stops and refusals of the resize command, each leaving the volume as it was.
TEST(Ext4Resize, ResizeStopsAndRefusals)
{
	std::string img = grow_image("resize-edges", "-E lazy_itable_init=0", "64M", 20000);
	run([&] {
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct super_block *sb = fm.sb();
		struct file *f = fm.open("f", O_RDWR | O_CREAT);
		ASSERT_FALSE(IS_ERR(f));
		u32 groups = EXT4_SB(sb)->groups_count;
		{
			// The current size: only the two messages.
			rcu_log log;
			EXPECT_EQ(resize_to(um, f, 20000), 0);
			ASSERT_EQ(log.lines().size(), 2u) << joined(log);
			EXPECT_TRUE(said(log, "resizing filesystem from 20000 to 20000 blocks"));
			EXPECT_TRUE(said(log, "resized filesystem to 20000"));
		}
		{
			// Within the last group: it is extended, no group is added.
			rcu_log log;
			EXPECT_EQ(resize_to(um, f, 22000), 0) << joined(log);
			EXPECT_EQ(blocks_of(sb), 22000u);
			EXPECT_EQ(EXT4_SB(sb)->groups_count, groups);
		}
		{
			// A last group too small for its bitmaps and table: growth stops at the group
			// boundary before it.
			rcu_log log;
			EXPECT_EQ(resize_to(um, f, 3 * 8192 + 1 + 20), 0) << joined(log);
			EXPECT_EQ(blocks_of(sb), 3u * 8192 + 1);
			EXPECT_EQ(EXT4_SB(sb)->groups_count, 3u);
		}
		const struct refusal {
			const char *what;
			u64 target;
			long err;
			const char *said;
		} refusals[] = {
			{"shrinking", 10000, -EINVAL, "can't shrink FS - resize aborted"},
			{"past the disk", 300000, -ENOSPC, "can't read last block, resize aborted"},
			{"past 2^32 groups", ~0ull, -ENOSPC, "can't read last block, resize aborted"},
		};
		for (const refusal &r : refusals) {
			SCOPED_TRACE(r.what);
			rcu_log log;
			EXPECT_EQ(resize_to(um, f, r.target), r.err);
			EXPECT_TRUE(said(log, r.said)) << joined(log);
			EXPECT_EQ(blocks_of(sb), 3u * 8192 + 1);
		}
		set_capability(CAP_SYS_RESOURCE, false);
		EXPECT_EQ(resize_to(um, f, 40000), -EPERM);
		set_capability(CAP_SYS_RESOURCE, true);
		ASSERT_EQ(ext4_resize_begin(sb), 0);
		EXPECT_EQ(resize_to(um, f, 40000), -EBUSY);
		ext4_resize_finish(sb);
		EXPECT_EQ(blocks_of(sb), 3u * 8192 + 1);
		// The 32-bit entry passes the command through unchanged.
		um.reset();
		auto u = um.alloc<u64>();
		*u.k = 40000;
		EXPECT_EQ(f->f_op->compat_ioctl(f, EXT4_IOC_RESIZE, (unsigned long)u.u), 0);
		EXPECT_EQ(blocks_of(sb), 40000u);
		fput(f);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	EXPECT_TRUE(has(dumpe2fs(img, "-h"), "Block count:              40000"));
}

// Single groups added at the caller's chosen locations: each request check in turn leaves
// the volume unchanged; a group without a backup, then a backup group whose copies join the
// reserved descriptor blocks' lists, are added and hold to e2fsck.
TEST(Ext4Resize, AddGroupChecksAndAdds)
{
	std::string img = grow_image("add-group", "-O ^flex_bg -E lazy_itable_init=0", "64M", 16384);
	run([&] {
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct super_block *sb = fm.sb();
		struct ext4_fs_info *fsi = EXT4_SB(sb);
		struct file *f = fm.open("f", O_RDWR | O_CREAT);
		ASSERT_FALSE(IS_ERR(f));
		// Every refusal below is a warning: none may be held back by the rate limit.
		fsi->warning_ratelimit.interval = 0;
		u64 itb = fsi->itable_blocks_per_group;
		auto request = [&](u32 group) {
			struct ext4_group_add_request r = {};
			r.group = group;
			u64 start = (u64)group * 8192 + 1;
			r.block_map = start;
			r.inode_map = start + 1;
			r.inode_table = start + 2;
			r.block_count = 8192;
			return r;
		};
		{
			rcu_log log;
			auto r = request(2);
			EXPECT_EQ(ioc(um, f, EXT4_IOC_ADD_GROUP, &r), -EINVAL);
			EXPECT_TRUE(said(log, "Last group not full")) << joined(log);
		}
		u32 full = 16385;
		ASSERT_EQ(ioc_u32(um, f, EXT4_IOC_EXTEND_LAST_GROUP, &full), 0);
		u64 s2 = 2 * 8192 + 1;
		u64 s3 = 3 * 8192 + 1, gdt3_end = s3 + fsi->desc_blocks + le16_to_cpu(fsi->disk_super->s_reserved_gdt_blocks);
		struct bad {
			const char *what;
			ext4_group_add_request r;
			std::string said;
		};
		std::vector<bad> bads;
		auto add_bad = [&](const char *what, u32 group, auto change, std::string msg) {
			auto r = request(group);
			change(r);
			bads.push_back({what, r, msg});
		};
		add_bad("another group number", 3, [](auto &) {}, "Cannot add at group 3 (only 2 groups)");
		add_bad("reserve above a fifth", 2, [](auto &r) { r.reserved_count = 8192 / 5 + 1; },
			"Reserved blocks too high (1639)");
		add_bad("too few blocks", 2, [&](auto &r) { r.block_count = (u32)itb; }, "Bad blocks count " + std::to_string(itb));
		add_bad("block bitmap outside", 2, [&](auto &r) { r.block_map = s2 - 1; },
			"Block bitmap not in group (block " + std::to_string(s2 - 1) + ")");
		add_bad("inode bitmap outside", 2, [&](auto &r) { r.inode_map = s2 + 8192; },
			"Inode bitmap not in group (block " + std::to_string(s2 + 8192) + ")");
		add_bad("table past the end", 2, [&](auto &r) { r.inode_table = s2 + 8192 - itb + 1; },
			"Inode table not in group (blocks " + std::to_string(s2 + 8192 - itb + 1) + "-" +
				std::to_string(s2 + 8192) + ")");
		add_bad("both bitmaps in one block", 2, [&](auto &r) { r.inode_map = r.block_map; },
			"Block bitmap same as inode bitmap (" + std::to_string(s2) + ")");
		add_bad("block bitmap in the table", 2, [&](auto &r) { r.block_map = s2 + 5; },
			"Block bitmap (" + std::to_string(s2 + 5) + ") in inode table (" + std::to_string(s2 + 2) + "-" +
				std::to_string(s2 + 1 + itb) + ")");
		add_bad("inode bitmap in the table", 2, [&](auto &r) { r.inode_map = s2 + 3; },
			"Inode bitmap (" + std::to_string(s2 + 3) + ") in inode table");
		// More blocks than a group has: refused before its bitmap could be overrun.
		add_bad("more blocks than a group", 2, [](auto &r) { r.block_count = 8192 * 8; }, "Bad blocks count 65536");
		for (const bad &b : bads) {
			SCOPED_TRACE(b.what);
			rcu_log log;
			auto r = b.r;
			EXPECT_EQ(ioc(um, f, EXT4_IOC_ADD_GROUP, &r), -EINVAL);
			EXPECT_TRUE(said(log, b.said)) << joined(log);
			EXPECT_EQ(fsi->groups_count, 2u);
			EXPECT_EQ(blocks_of(sb), 16385u);
		}
		// Group 2 holds no backup: no reserved blocks are involved.
		auto r2 = request(2);
		EXPECT_EQ(ioc(um, f, EXT4_IOC_ADD_GROUP, &r2), 0);
		EXPECT_EQ(fsi->groups_count, 3u);
		// Group 3 holds one: its metadata may not overlap the copies.
		auto r3 = request(3);
		const struct overlap {
			u64 block_map, inode_map, inode_table;
			std::string said;
		} overlaps[] = {
			{s3, s3 + 1, s3 + 2,
			 "Block bitmap (" + std::to_string(s3) + ") in GDT table (" + std::to_string(s3) + "-" +
				 std::to_string(gdt3_end) + ")"},
			{gdt3_end + 1, gdt3_end - 1, gdt3_end + 2, "Inode bitmap (" + std::to_string(gdt3_end - 1) + ") in GDT table"},
			{gdt3_end + itb + 5, gdt3_end + itb + 6, gdt3_end - 1,
			 "Inode table (" + std::to_string(gdt3_end - 1) + "-" + std::to_string(gdt3_end + itb - 2) +
				 ") overlaps GDT table"},
		};
		for (const overlap &o : overlaps) {
			SCOPED_TRACE(o.said);
			rcu_log log;
			r3.block_map = o.block_map;
			r3.inode_map = o.inode_map;
			r3.inode_table = o.inode_table;
			EXPECT_EQ(ioc(um, f, EXT4_IOC_ADD_GROUP, &r3), -EINVAL);
			EXPECT_TRUE(said(log, o.said)) << joined(log);
			EXPECT_EQ(fsi->groups_count, 3u);
		}
		// The 32-bit caller's record, read field by field.
		um.reset();
		auto u = um.alloc<ext4_group_add_request>();
		*u.k = request(3);
		u.k->block_map = gdt3_end + 1;
		u.k->inode_map = gdt3_end + 2;
		u.k->inode_table = gdt3_end + 3;
		u.k->unused = 0xFFFF;
		EXPECT_EQ(f->f_op->compat_ioctl(f, EXT4_IOC_ADD_GROUP, (unsigned long)u.u), 0);
		EXPECT_EQ(fsi->groups_count, 4u);
		EXPECT_EQ(blocks_of(sb), 4u * 8192 + 1);
		// A file that needs the new groups.
		EXPECT_EQ(vfs_fallocate(f, 0, 0, 20ll << 20), 0);
		fput(f);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	std::string all = dumpe2fs(img);
	EXPECT_TRUE(has(all, "Backup superblock at 24577")) << all;
	EXPECT_TRUE(has(all, "Group 3: (Blocks 24577-32768)")) << all;
}

} // namespace
