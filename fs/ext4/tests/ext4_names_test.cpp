// Name operations and inode numbers against e2fsprogs: link limits, fast and slow symlinks,
// renames onto directories, whiteouts and exchanges, the orphan chain (removal from its
// middle, replay at mount, a bad link), inode release, the reuse delay without a journal,
// damaged directory blocks and indexes, and directories that cannot be read whole.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "../ext4_dir.h"

#include <ombri/err.h>
#include <ombri/errno.h>

using namespace ext4_test;

namespace {

std::string image_with_tree(const std::string &name, const std::string &opts, const std::string &script)
{
	std::string dir = ext4_scratch(name + "-tree");
	EXPECT_EQ(sh("rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir + " && " + script).status, 0);
	std::string img = ext4_scratch(name);
	shell_result r = sh("mkfs.ext4 -q -F -E lazy_itable_init=0 " + opts + " -d " + dir + " " + img + " 32M");
	EXPECT_EQ(r.status, 0) << r.out;
	// e2fsck -D indexes every directory of more than one block.
	sh("e2fsck -fyD " + img + " >/dev/null 2>&1");
	return img;
}

bool clean(const std::string &img)
{
	std::string report;
	bool ok = e2fsck_clean(img, &report);
	EXPECT_TRUE(ok) << report;
	return ok;
}

TEST(Ext4Names, LinksSymlinksAndRenames)
{
	std::string img = make_image("names", "-b 4096 -O dir_index,metadata_csum", "32M");
	std::string t59(59, 'x'), t60(60, 'y');
	unsigned long fast_ino = 0, slow_ino = 0;
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.create("f"), 0);
		ASSERT_EQ(fm.link("f", "f2"), 0);
		struct inode *f = fm.inode_of("f");
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f->i_nlink, 2u);
		// The 65000th link is refused.
		set_nlink(f, 65000);
		EXPECT_EQ(fm.link("f", "f3"), -EMLINK);
		set_nlink(f, 2);
		iput(f);

		// 59 bytes of target live in the inode, 60 take a block.
		ASSERT_EQ(fm.symlink(t59, "fast"), 0);
		ASSERT_EQ(fm.symlink(t60, "slow"), 0);
		EXPECT_EQ(fm.readlink("fast"), t59);
		EXPECT_EQ(fm.readlink("slow"), t60);
		EXPECT_EQ(fm.symlink(std::string(4096, 'z'), "long"), -ENAMETOOLONG);
		struct inode *fi = fm.inode_of("fast"), *si = fm.inode_of("slow");
		fast_ino = fi->i_ino;
		slow_ino = si->i_ino;
		EXPECT_EQ(fi->i_blocks, 0u);
		EXPECT_GT(si->i_blocks, 0u);
		iput(fi);
		iput(si);

		// mkdir in an indexed directory past the link limit: the count stops being kept.
		ASSERT_EQ(fm.mkdir("big"), 0);
		for (int i = 0; i < 200; i++)
			ASSERT_EQ(fm.create("big/file-with-a-longish-name-" + std::to_string(i)), 0);
		struct inode *big = fm.inode_of("big");
		ASSERT_TRUE(ext4_inode_flags(big) & EXT4_INDEX_FL);
		set_nlink(big, 65000);
		EXPECT_EQ(fm.mkdir("big/sub"), 0);
		EXPECT_EQ(big->i_nlink, 1u);
		iput(big);

		// Rename onto an empty directory orphans it; onto a full one is refused.
		ASSERT_EQ(fm.mkdir("a"), 0);
		ASSERT_EQ(fm.mkdir("empty"), 0);
		ASSERT_EQ(fm.mkdir("full"), 0);
		ASSERT_EQ(fm.create("full/x"), 0);
		EXPECT_EQ(fm.rename("a", "full"), -ENOTEMPTY);
		struct inode *target = fm.inode_of("empty");
		ASSERT_EQ(fm.rename("a", "empty"), 0);
		EXPECT_EQ(target->i_nlink, 0u);
		EXPECT_FALSE(list_empty(&EXT4_I(target)->i_orphan_link));
		EXPECT_EQ(le32_to_cpu(EXT4_SB(fm.sb())->disk_super->s_orphan_head), target->i_ino);
		iput(target);

		// A whiteout leaves a character device 0:0 under the old name.
		ASSERT_EQ(fm.rename("f2", "moved", RENAME_WHITEOUT), 0);
		struct inode *w = fm.inode_of("f2");
		ASSERT_NE(w, nullptr);
		EXPECT_TRUE(S_ISCHR(w->i_mode));
		EXPECT_EQ(w->i_rdev, 0u);
		iput(w);

		// Exchanging a file and a directory across two directories moves one link.
		ASSERT_EQ(fm.mkdir("p"), 0);
		ASSERT_EQ(fm.mkdir("q"), 0);
		ASSERT_EQ(fm.mkdir("p/dir"), 0);
		ASSERT_EQ(fm.create("q/file"), 0);
		struct inode *p = fm.inode_of("p"), *q = fm.inode_of("q");
		EXPECT_EQ(p->i_nlink, 3u);
		EXPECT_EQ(q->i_nlink, 2u);
		ASSERT_EQ(fm.rename("p/dir", "q/file", RENAME_EXCHANGE), 0);
		EXPECT_EQ(p->i_nlink, 2u);
		EXPECT_EQ(q->i_nlink, 3u);
		struct inode *moved = fm.inode_of("q/file");
		EXPECT_TRUE(S_ISDIR(moved->i_mode));
		iput(moved);
		iput(p);
		iput(q);
		ASSERT_EQ(fm.rmdir("q/file"), 0);
		EXPECT_EQ(fm.rmdir("q/file"), -ENOENT);
		fm.finish();
	});
	clean(img);
	EXPECT_NE(debugfs(img, "stat <" + std::to_string(fast_ino) + ">").find("Fast link dest: \"" + t59), std::string::npos);
	EXPECT_EQ(debugfs(img, "stat <" + std::to_string(slow_ino) + ">").find("Fast link dest"), std::string::npos);
	EXPECT_EQ(debugfs(img, "cat /slow"), t60);
	std::string dev = debugfs(img, "stat /f2");
	EXPECT_NE(dev.find("Type: character special"), std::string::npos) << dev;
	EXPECT_NE(dev.find("Device major/minor number: 00:00"), std::string::npos) << dev;
}

TEST(Ext4Names, OrphanChainLosesItsMiddle)
{
	std::string img = make_image("orph", "-b 4096", "32M");
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct inode *in[3];
		for (int i = 0; i < 3; i++) {
			std::string n = "o" + std::to_string(i);
			ASSERT_EQ(fm.write_new(n, "data of " + n), (ssize_t)(8 + n.size()));
			in[i] = fm.inode_of(n);
			ASSERT_EQ(fm.unlink(n), 0);
		}
		// Newest first: o2 -> o1 -> o0.
		struct ext4_fs_info *fsi = EXT4_SB(fm.sb());
		EXPECT_EQ(le32_to_cpu(fsi->disk_super->s_orphan_head), in[2]->i_ino);
		EXPECT_EQ(EXT4_I(in[2])->i_deletion_time, in[1]->i_ino);
		EXPECT_EQ(EXT4_I(in[1])->i_deletion_time, in[0]->i_ino);
		iput(in[1]);
		// The predecessor's next field skips the removed inode; the head stays.
		EXPECT_EQ(le32_to_cpu(fsi->disk_super->s_orphan_head), in[2]->i_ino);
		EXPECT_EQ(EXT4_I(in[2])->i_deletion_time, in[0]->i_ino);
		iput(in[2]);
		EXPECT_EQ(le32_to_cpu(fsi->disk_super->s_orphan_head), in[0]->i_ino);
		iput(in[0]);
		EXPECT_EQ(fsi->disk_super->s_orphan_head, 0u);
		fm.finish();
	});
	clean(img);
}

TEST(Ext4Names, OrphansAreFinishedAtMount)
{
	std::string img = image_with_tree("replay", "-b 4096",
					  "head -c 100000 /dev/urandom > gone && head -c 50000 /dev/urandom > kept");
	auto files = files_of(img);
	unsigned long gone = files["gone"], kept = files["kept"];
	// A chain as a crash leaves it: "gone" unlinked, "kept" half truncated.
	debugfs(img, "unlink /gone", true);
	debugfs(img, "sif <" + std::to_string(gone) + "> links_count 0", true);
	debugfs(img, "sif <" + std::to_string(gone) + "> dtime " + std::to_string(kept), true);
	debugfs(img, "sif <" + std::to_string(kept) + "> size 5000", true);
	debugfs(img, "ssv last_orphan " + std::to_string(gone), true);
	run([&] {
		rcu_log log;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		EXPECT_TRUE(said(log, "1 orphan inode deleted")) << joined(log);
		EXPECT_TRUE(said(log, "1 truncate cleaned up")) << joined(log);
		EXPECT_EQ(EXT4_SB(fm.sb())->disk_super->s_orphan_head, 0u);
		EXPECT_EQ(fm.read("kept").size(), 5000u);
		fm.finish();
	});
	clean(img);

	// A chain naming a free inode stops there with the head cleared.
	std::string bad = make_image("badorph", "-b 4096", "32M");
	debugfs(bad, "ssv last_orphan 100", true);
	run([&] {
		rcu_log log;
		files_mount fm(bad);
		ASSERT_EQ(fm.m.err, 0);
		EXPECT_TRUE(said(log, "bad orphan inode 100")) << joined(log);
		EXPECT_EQ(EXT4_SB(fm.sb())->disk_super->s_orphan_head, 0u);
		fm.finish();
	});
}

TEST(Ext4Names, InodeNumbersAreReleasedOnceAndNotReusedAtOnce)
{
	// Without a journal a number freed a moment ago waits while others are free.
	std::string img = make_image("nojournal", "-b 4096 -O ^has_journal", "32M");
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.create("a"), 0);
		struct inode *a = fm.inode_of("a");
		unsigned long ino = a->i_ino;
		iput(a);
		ASSERT_EQ(fm.unlink("a"), 0);
		ASSERT_EQ(fm.create("b"), 0);
		struct inode *b = fm.inode_of("b");
		EXPECT_NE(b->i_ino, ino);
		iput(b);
		// Freeing a number whose bit is clear already is reported.
		rcu_log log;
		struct inode *fake = new_inode(fm.sb());
		fake->i_ino = ino;
		fake->i_mode = S_IFREG;
		clear_nlink(fake);
		handle_t *h = ext4_journal_start_sb(fm.sb(), EXT4_HT_MISC, 4);
		ext4_free_inode(h, fake);
		ext4_journal_stop(h);
		make_bad_inode(fake);
		iput(fake);
		EXPECT_TRUE(said(log, "bit already cleared for inode " + std::to_string(ino))) << joined(log);
		fm.finish();
	});
}

TEST(Ext4Names, RunningOutOfInodesIsNoDamage)
{
	std::string img = make_image("fewinodes", "-b 4096 -N 32", "16M");
	run([&] {
		rcu_log log;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		int made = 0, err = 0;
		while (made < 100 && (err = fm.create("f" + std::to_string(made))) == 0)
			made++;
		EXPECT_EQ(err, -ENOSPC);
		EXPECT_GT(made, 10);
		EXPECT_EQ(fm.mkdir("d"), -ENOSPC);
		// A freed number is taken again.
		ASSERT_EQ(fm.unlink("f3"), 0);
		EXPECT_EQ(fm.create("again"), 0);
		EXPECT_FALSE(said(log, "EXT4-fs error")) << joined(log);
		fm.finish();
	});
	clean(img);
}

// The first block of /d in the image.
u64 first_block(const std::string &img, const std::string &path)
{
	return std::stoull(debugfs(img, "bmap " + path + " 0"));
}

TEST(Ext4Names, DamagedDirectoryBlocksAreReported)
{
	struct damage {
		const char *name;
		const char *opts;
		int files;
		// Changes the first block of /d (bytes of one block, the block size).
		std::function<void(u8 *, unsigned)> hurt;
		const char *message;
	};
	auto put16 = [](u8 *p, unsigned v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); };
	// In a linear directory the third entry (after "." and "..") is at 24.
	const damage cases[] = {
		{"rec_len 0", "-O ^metadata_csum,^dir_index", 3, [&](u8 *b, unsigned) { put16(b + 24 + 4, 0); },
		 "rec_len is smaller than minimal"},
		{"rec_len odd", "-O ^metadata_csum,^dir_index", 3, [&](u8 *b, unsigned) { put16(b + 24 + 4, 22); },
		 "rec_len % 4 != 0"},
		{"rec_len past the block", "-O ^metadata_csum,^dir_index", 3,
		 [&](u8 *b, unsigned bs) { put16(b + 24 + 4, bs); }, "directory entry overrun"},
		{"name_len beyond rec_len", "-O ^metadata_csum,^dir_index", 3,
		 [&](u8 *b, unsigned) { put16(b + 24 + 4, 12), b[24 + 6] = 200; }, "rec_len is too small for name_len"},
		{"leaf checksum", "-O metadata_csum,^dir_index", 3, [&](u8 *b, unsigned) { b[30] ^= 1; },
		 "Directory block failed checksum"},
		// Indexed directories: the root's count/limit pair is at 32.
		{"htree limit", "-O ^metadata_csum,dir_index", 400, [&](u8 *b, unsigned) { put16(b + 32, 7); },
		 "dx entry: limit 7 != root limit"},
		{"htree count", "-O ^metadata_csum,dir_index", 400, [&](u8 *b, unsigned) { put16(b + 34, 0); },
		 "dx entry: count 0 beyond limit"},
		{"htree depth 3", "-O ^metadata_csum,dir_index", 400, [&](u8 *b, unsigned) { b[30] = 3; },
		 "htree depth 0x0002 exceedsupported value"},
		{"htree checksum", "-O metadata_csum,dir_index", 400, [&](u8 *b, unsigned) { b[40] ^= 1; },
		 "Directory index failed checksum"},
	};
	for (const damage &c : cases) {
		SCOPED_TRACE(c.name);
		std::string script = "mkdir d && for i in $(seq 1 " + std::to_string(c.files) +
				     "); do touch d/name-number-$i-with-some-length; done";
		std::string img = image_with_tree("dmg", std::string("-b 4096 ") + c.opts, script);
		u64 blk = first_block(img, "/d");
		std::vector<uint8_t> bytes = slurp(img);
		c.hurt(bytes.data() + blk * 4096, 4096);
		spill(img, bytes);
		run([&] {
			rcu_log log;
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			// Look-ups, a listing, an insertion and a removal: errors, never a crash.
			for (int i = 1; i <= 3; i++) {
				struct inode *in = fm.inode_of("d/name-number-" + std::to_string(i) + "-with-some-length");
				if (in)
					iput(in);
			}
			fm.list("d");
			fm.create("d/new-name");
			fm.unlink("d/name-number-2-with-some-length");
			EXPECT_EQ(fm.rmdir("d"), -ENOTEMPTY);
			EXPECT_TRUE(said(log, c.message)) << joined(log);
			fm.finish();
		});
	}
}

TEST(Ext4Names, DirectoriesNotReadWholeAreNotEmpty)
{
	struct damage {
		const char *name;
		std::function<void(const std::string &img, u8 *block)> hurt;
	};
	const damage cases[] = {
		{"size below 24", [](const std::string &img, u8 *) { debugfs(img, "sif /e size 20", true); }},
		{"'.' names another inode", [](const std::string &, u8 *b) { b[0] ^= 0x40; }},
		{"'..' missing", [](const std::string &, u8 *b) { b[12 + 8] = 'x'; }},
		{"first block fails its checksum", [](const std::string &, u8 *b) { b[40] ^= 1; }},
	};
	for (const damage &c : cases) {
		SCOPED_TRACE(c.name);
		std::string img = image_with_tree("notempty", "-b 4096 -O metadata_csum", "mkdir e a");
		u64 blk = first_block(img, "/e");
		std::vector<uint8_t> bytes = slurp(img);
		c.hurt(img, bytes.data() + blk * 4096);
		if (std::string(c.name) != "size below 24")
			spill(img, bytes);
		run([&] {
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			EXPECT_EQ(fm.rmdir("e"), -ENOTEMPTY);
			EXPECT_EQ(fm.rename("a", "e"), -ENOTEMPTY);
			fm.finish();
		});
	}
}

} // namespace
