// ext4's ioctls and range operations on mkfs.ext4 images: the flag, generation, attribute,
// state and shutdown commands with their refusals; fallocate's modes and the range shifts
// held to a byte model of each file and to debugfs dump and e2fsck -fn; FIEMAP held to
// debugfs "ex" and "blocks"; GETFSMAP held to dumpe2fs's group layout and free ranges and
// to the journal's blocks of debugfs "stat <8>"; extent exchange defragmenting a file into
// a preallocated donor, held to debugfs ex and cat.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "ext4_ioctl_fixture.h"
#include "../ext4_extents.h"
#include "../ext4_fsmap.h"
#include "../ext4_internal.h"

#include "../../../kernel/tests/cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fdtable.h>
#include <ombri/fiemap.h>
#include <ombri/file.h>
#include <uapi/ombri/ext4.h>
#include <uapi/ombri/falloc.h>
#include <uapi/ombri/fiemap.h>
#include <uapi/ombri/fs.h>
#include <uapi/ombri/fsmap.h>

#include <regex>
#include <set>

using namespace ext4_test;
using cred_test::user_memory;

namespace {

void drop_capability(int cap)
{
	struct cred *c = prepare_creds();
	cap_lower(c->cap_effective, cap);
	commit_creds(c);
}
void raise_capability(int cap)
{
	struct cred *c = prepare_creds();
	cap_raise(c->cap_effective, cap);
	commit_creds(c);
}

TEST(Ext4Ioctl, FlagsGenerationAttributesAndShutdown)
{
	std::string img = make_image("flags", "-b 4096 -O ^metadata_csum -I 256", "32M");
	std::string csum = make_image("flags-csum", "-b 4096", "16M");
	run([&] {
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.mkdir("d"), 0);
		ASSERT_EQ(fm.write_new("d/inside", "x"), 1);
		ASSERT_EQ(fm.mkdir("empty"), 0);
		ASSERT_EQ(fm.write_new("f", "content"), 7);
		struct file *dir = fm.open("d", O_RDONLY | O_DIRECTORY);
		struct file *empty = fm.open("empty", O_RDONLY | O_DIRECTORY);
		struct file *f = fm.open("f", O_RDWR);
		ASSERT_FALSE(IS_ERR(dir));
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_FALSE(IS_ERR(empty));

		// Project inheritance shows on a directory and never on a regular file.
		ASSERT_EQ(setflags(um, dir, getflags(um, dir) | FS_PROJINHERIT_FL), 0);
		EXPECT_TRUE(getflags(um, dir) & FS_PROJINHERIT_FL);
		set_bit(29, &EXT4_I(file_inode(f))->i_flag_bits);
		EXPECT_FALSE(getflags(um, f) & FS_PROJINHERIT_FL);
		clear_bit(29, &EXT4_I(file_inode(f))->i_flag_bits);

		u32 base = getflags(um, f);
		EXPECT_TRUE(base & FS_EXTENT_FL);
		struct refusal {
			const char *what;
			struct file *file;
			u32 flags;
			long err;
		} refusals[] = {
			{"a flag nobody sees", f, base | 0x80000000u, -EOPNOTSUPP},
			{"directory sync on a file", f, base | FS_DIRSYNC_FL, -EOPNOTSUPP},
			{"case folding on a file", f, base | FS_CASEFOLD_FL, -EOPNOTSUPP},
			{"case folding without the feature", empty, getflags(um, empty) | FS_CASEFOLD_FL, -EOPNOTSUPP},
			{"end-of-file blocks asked for", f, base | FS_EOFBLOCKS_FL, -EOPNOTSUPP},
		};
		for (auto &r : refusals) {
			SCOPED_TRACE(r.what);
			u32 before = getflags(um, r.file);
			EXPECT_EQ(setflags(um, r.file, r.flags), r.err);
			EXPECT_EQ(getflags(um, r.file), before);
		}
		// With the feature (claimed in memory only: this build mounts no case-folding
		// volume), a directory with entries still refuses.
		struct ext4_disk_super *es = EXT4_SB(fm.sb())->disk_super;
		es->s_incompat_features |= cpu_to_le32(EXT4_FEATURE_INCOMPAT_CASEFOLD);
		EXPECT_EQ(setflags(um, dir, getflags(um, dir) | FS_CASEFOLD_FL), -ENOTEMPTY);
		es->s_incompat_features &= ~cpu_to_le32(EXT4_FEATURE_INCOMPAT_CASEFOLD);
		// A visible flag nobody may set is dropped, the rest applied.
		EXPECT_EQ(setflags(um, f, base | FS_INDEX_FL | FS_NODUMP_FL), 0);
		EXPECT_EQ(getflags(um, f), base | FS_NODUMP_FL);

		// Immutable: nothing else may change while it stays; clearing it with a change may.
		ASSERT_EQ(setflags(um, f, base | FS_IMMUTABLE_FL), 0);
		EXPECT_TRUE(IS_IMMUTABLE(file_inode(f)));
		EXPECT_EQ(setflags(um, f, base | FS_IMMUTABLE_FL | FS_NOATIME_FL), -EPERM);
		EXPECT_EQ(setflags(um, f, base | FS_NOATIME_FL), 0);
		EXPECT_EQ(getflags(um, f), base | FS_NOATIME_FL);
		EXPECT_FALSE(IS_IMMUTABLE(file_inode(f)));

		// A journalling change without the resource capability is refused, not dropped.
		drop_capability(CAP_SYS_RESOURCE);
		EXPECT_EQ(setflags(um, f, base | FS_JOURNAL_DATA_FL), -EPERM);
		EXPECT_FALSE(getflags(um, f) & FS_JOURNAL_DATA_FL);
		raise_capability(CAP_SYS_RESOURCE);
		EXPECT_EQ(setflags(um, f, base | FS_JOURNAL_DATA_FL), 0);
		EXPECT_TRUE(getflags(um, f) & FS_JOURNAL_DATA_FL);
		EXPECT_EQ(setflags(um, f, base), 0);
		EXPECT_FALSE(getflags(um, f) & FS_JOURNAL_DATA_FL);

		// The attribute record: 28 bytes, the mapped flags, no project without the feature.
		ASSERT_EQ(setflags(um, f, base | FS_APPEND_FL | FS_NODUMP_FL), 0);
		struct fsxattr fa;
		memset(&fa, 0xAA, sizeof(fa));
		ASSERT_EQ(ioc(um, f, FS_IOC_FSGETXATTR, &fa), 0);
		EXPECT_EQ(fa.fsx_xflags, (u32)(FS_XFLAG_APPEND | FS_XFLAG_NODUMP));
		EXPECT_EQ(fa.fsx_projid, 0u);
		EXPECT_EQ(fa.fsx_extsize, 0u);
		fa.fsx_xflags = FS_XFLAG_NOATIME;
		EXPECT_EQ(ioc(um, f, FS_IOC_FSSETXATTR, &fa), 0);
		EXPECT_EQ(getflags(um, f), base | FS_NOATIME_FL);
		fa.fsx_xflags = FS_XFLAG_PROJINHERIT;
		EXPECT_EQ(ioc(um, f, FS_IOC_FSSETXATTR, &fa), -EOPNOTSUPP);
		fa.fsx_xflags = 0;
		fa.fsx_projid = 7;
		EXPECT_EQ(ioc(um, f, FS_IOC_FSSETXATTR, &fa), -EOPNOTSUPP);

		// The generation, in both spellings.
		u32 gen = 0x12345678;
		EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_SET_GENERATION, &gen), 0);
		u32 got = 0;
		EXPECT_EQ(ioc_u32(um, f, FS_IOC_GETVERSION, &got), 0);
		EXPECT_EQ(got, 0x12345678u);
		u32 state = 0;
		EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_GET_STATE_BITS, &state), 0);
		EXPECT_EQ(ioc_u32(um, f, 0x6699, &state), -ENOTTY);

		// The 32-bit entry converts the flag commands and refuses what it does not know.
		u32 flags32 = 0;
		um.reset();
		auto u = um.alloc<u32>();
		EXPECT_EQ(f->f_op->compat_ioctl(f, FS_IOC32_GETFLAGS, (unsigned long)u.u), 0);
		EXPECT_EQ(*u.k, getflags(um, f));
		flags32 = base;
		EXPECT_EQ(f->f_op->compat_ioctl(f, FITRIM, 0), -ENOIOCTLCMD);
		(void)flags32;

		// Forced shutdown: a bad mode changes nothing, the second request is silent.
		u32 mode = 3;
		EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_GO_DOWN, &mode), -EINVAL);
		EXPECT_FALSE(test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(fm.sb())->fs_flags));
		mode = GO_DOWN_NO_LOG_FLUSH;
		{
			rcu_log log;
			EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_GO_DOWN, &mode), 0);
			EXPECT_TRUE(said(log, "shut down requested (2)")) << joined(log);
		}
		{
			rcu_log log;
			EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_GO_DOWN, &mode), 0);
			EXPECT_FALSE(said(log, "shut down requested")) << joined(log);
		}
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(f, "more", 4, &pos), -EIO);
		fput(f);
		fput(dir);
		fput(empty);
		flush_delayed_fput();
	});
	run([&] {
		user_memory um;
		files_mount fm(csum);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.write_new("f", "x"), 1);
		struct file *f = fm.open("f", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		u32 gen = 5;
		rcu_log log;
		EXPECT_EQ(ioc_u32(um, f, FS_IOC_SETVERSION, &gen), -ENOTTY);
		EXPECT_TRUE(said(log, "Setting inode version is not supported with metadata_csum enabled.")) << joined(log);
		fput(f);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(csum, &report)) << report;
}

// A file's bytes as the operations should leave them.
struct byte_model {
	std::string bytes;
	void write(loff_t at, const std::string &s)
	{
		if (bytes.size() < (size_t)at + s.size())
			bytes.resize((size_t)at + s.size(), '\0');
		memcpy(&bytes[(size_t)at], s.data(), s.size());
	}
	void zero(loff_t at, loff_t len, bool keep_size)
	{
		loff_t end = at + len;
		if (!keep_size && bytes.size() < (size_t)end)
			bytes.resize((size_t)end, '\0');
		for (loff_t i = at; i < end && (size_t)i < bytes.size(); i++)
			bytes[(size_t)i] = 0;
	}
	void collapse(loff_t at, loff_t len) { bytes.erase((size_t)at, (size_t)len); }
	void insert(loff_t at, loff_t len) { bytes.insert((size_t)at, std::string((size_t)len, '\0')); }
};

std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, 0);
	for (size_t i = 0; i < n; i++)
		s[i] = (char)('a' + (seed + i * 7) % 26);
	return s;
}

TEST(Ext4Ioctl, FallocateRefusalsChangeNothing)
{
	std::string img = make_image("falloc-refuse", "-b 4096", "64M");
	std::string big = make_image("falloc-bigalloc", "-b 1024 -O bigalloc -C 4096", "64M");
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		std::string data = pattern(10 * 4096, 3);
		ASSERT_EQ(fm.write_new("f", data), (ssize_t)data.size());
		struct file *f = fm.open("f", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		struct inode *in = file_inode(f);
		loff_t size = in->i_size;
		struct {
			const char *what;
			int mode;
			loff_t off, len;
			long err;
		} cases[] = {
			{"no-hide-stale alone", FALLOC_FL_NO_HIDE_STALE, 0, 4096, -EOPNOTSUPP},
			{"collapse reaching the end", FALLOC_FL_COLLAPSE_RANGE, 4096, size - 4096, -EINVAL},
			{"collapse past the end", FALLOC_FL_COLLAPSE_RANGE, 8192, size, -EINVAL},
			{"collapse unaligned offset", FALLOC_FL_COLLAPSE_RANGE, 100, 4096, -EINVAL},
			{"collapse unaligned length", FALLOC_FL_COLLAPSE_RANGE, 4096, 1000, -EINVAL},
			{"insert at the size", FALLOC_FL_INSERT_RANGE, size, 4096, -EINVAL},
			{"insert unaligned", FALLOC_FL_INSERT_RANGE, 4096, 512, -EINVAL},
			{"insert growing past the largest file", FALLOC_FL_INSERT_RANGE, 0, fm.sb()->s_maxbytes - 4096, -EFBIG},
			{"a range that wraps", 0, LLONG_MAX - 10, 4096, -EFBIG},
			{"a negative length", 0, 0, -4096, -EINVAL},
			{"preallocation past the largest file", 0, fm.sb()->s_maxbytes, 4096, -EFBIG},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			EXPECT_EQ(vfs_fallocate(f, c.mode, c.off, c.len), c.err);
			EXPECT_EQ(in->i_size, size);
		}
		EXPECT_EQ(fm.read("f"), data);
		// Only what one unwritten extent holds is kept from the allocator's rounding.
		EXPECT_TRUE(ext4_prealloc_map_flags(32767, 0) & EXT4_GET_BLOCKS_NO_NORMALIZE);
		EXPECT_FALSE(ext4_prealloc_map_flags(32768, 0) & EXT4_GET_BLOCKS_NO_NORMALIZE);

		// Blocks kept past the size near the end of the block space: a right shift that would
		// move them past block 2^32 - 1 is refused before anything moves.
		loff_t high = (loff_t)0xFFFFFFF0ull * 4096;
		ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, high, 4 * 4096), 0);
		std::string before = debugfs(fm.mi.image, "ex /f");
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_INSERT_RANGE, 0, 16 * 4096), -EINVAL);
		EXPECT_EQ(in->i_size, size);
		EXPECT_EQ(fm.read("f"), data);
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_INSERT_RANGE, 0, 8 * 4096), 0);
		EXPECT_EQ(in->i_size, size + 8 * 4096);
		EXPECT_EQ(fm.read("f"), std::string(8 * 4096, '\0') + data);
		fput(f);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	std::string ex = debugfs(img, "ex /f");
	EXPECT_NE(ex.find("4294967291"), std::string::npos) << ex;
	// On a bigalloc volume ranges must be whole clusters.
	run([&] {
		files_mount fm(big);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.create("f"), 0);
		struct file *f = fm.open("f", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_COLLAPSE_RANGE, 1024, 4096), -EINVAL);
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_INSERT_RANGE, 4096, 1024), -EINVAL);
		fput(f);
		fm.finish();
	});
}

// Seeded runs of writes, preallocations, punches, collapses, inserts and zeroed ranges on
// a few files, each against its byte model; the volume held to debugfs dump and e2fsck.
TEST(Ext4Ioctl, RangeOperationsMatchByteModels)
{
	for (const char *opts : {"-b 4096", "-b 1024", "-b 4096 -O ^has_journal"}) {
		SCOPED_TRACE(opts);
		std::string img = make_image("ranges.img", opts, "128M");
		std::map<std::string, byte_model> models;
		run([&] {
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			loff_t bs = fm.sb()->s_blocksize;
			seeded rng(97);
			for (int fi = 0; fi < 4; fi++) {
				std::string name = "file" + std::to_string(fi);
				ASSERT_EQ(fm.create(name), 0);
				struct file *f = fm.open(name, O_RDWR);
				ASSERT_FALSE(IS_ERR(f));
				byte_model &m = models[name];
				for (int step = 0; step < 120; step++) {
					loff_t size = (loff_t)m.bytes.size();
					int op = (int)(rng() % 7);
					loff_t blocks = 1 + rng() % 64;
					loff_t at_block = rng() % (size / bs + 8);
					loff_t off = at_block * bs, len = blocks * bs;
					// Unaligned edges for the byte-range operations.
					loff_t uoff = off + (loff_t)(rng() % bs), ulen = len - (loff_t)(rng() % bs);
					int err = 0;
					switch (op) {
					case 0: {
						std::string s = pattern((size_t)ulen, (unsigned)step);
						loff_t pos = uoff;
						ASSERT_EQ(kernel_write(f, s.data(), s.size(), &pos), (ssize_t)s.size());
						m.write(uoff, s);
						break;
					}
					case 1:
						err = vfs_fallocate(f, 0, uoff, ulen);
						if (!err && (size_t)(uoff + ulen) > m.bytes.size())
							m.bytes.resize((size_t)(uoff + ulen), '\0');
						break;
					case 2:
						err = vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, uoff, ulen);
						break;
					case 3:
						err = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, uoff, ulen);
						if (!err)
							m.zero(uoff, ulen, true);
						break;
					case 4:
						err = vfs_fallocate(f, FALLOC_FL_COLLAPSE_RANGE, off, len);
						if (off + len >= size)
							ASSERT_EQ(err, -EINVAL);
						else if (!err)
							m.collapse(off, len);
						break;
					case 5:
						err = vfs_fallocate(f, FALLOC_FL_INSERT_RANGE, off, len);
						if (off >= size)
							ASSERT_EQ(err, -EINVAL);
						else if (!err)
							m.insert(off, len);
						break;
					case 6: {
						bool keep = rng() % 2;
						err = vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | (keep ? FALLOC_FL_KEEP_SIZE : 0), uoff, ulen);
						if (!err)
							m.zero(uoff, ulen, keep);
						break;
					}
					}
					if (err != -EINVAL)
						ASSERT_EQ(err, 0) << "step " << step << " op " << op << " at " << off << "+" << len;
					ASSERT_EQ(file_inode(f)->i_size, (loff_t)m.bytes.size()) << "step " << step << " op " << op;
					if (step % 20 == 19)
						ASSERT_EQ(fm.read(name), m.bytes) << "step " << step;
				}
				fput(f);
				flush_delayed_fput();
				EXPECT_EQ(fm.read(name), m.bytes);
			}
			fm.finish();
		});
		std::string report;
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
		for (auto &[name, m] : models) {
			std::string out = ext4_scratch("ranges-dump");
			sh("rm -f " + out);
			debugfs(img, "dump /" + name + " " + out);
			auto got = slurp(out);
			EXPECT_EQ(std::string(got.begin(), got.end()), m.bytes) << name;
		}
	}
}

struct fiemap_result {
	long err;
	std::vector<struct fiemap_extent> ext;
	u32 mapped;
};
fiemap_result fiemap_of(user_memory &um, struct file *f, u64 start, u64 len, u32 flags, u32 count, unsigned cmd)
{
	um.reset();
	auto hdr = um.alloc<char>(sizeof(struct fiemap) + count * sizeof(struct fiemap_extent));
	auto *fm = (struct fiemap *)hdr.k;
	fm->fm_start = start;
	fm->fm_length = len;
	fm->fm_flags = flags;
	fm->fm_extent_count = count;
	fiemap_result r;
	r.err = cmd == FS_IOC_FIEMAP ? ioctl_generic_dispatch(f, 0, cmd, (unsigned long)hdr.u)
				     : f->f_op->unlocked_ioctl(f, cmd, (unsigned long)hdr.u);
	r.mapped = fm->fm_mapped_extents;
	for (u32 i = 0; i < fm->fm_mapped_extents && i < count; i++)
		r.ext.push_back(fm->fm_extents[i]);
	return r;
}

TEST(Ext4Ioctl, FiemapMatchesDebugfs)
{
	std::string img = make_image("fiemap", "-b 4096", "256M");
	std::string ind = make_image("fiemap-ind", "-b 1024 -O ^extents,^64bit", "64M");
	std::map<std::string, std::vector<struct fiemap_extent>> reported;
	run([&] {
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		seeded rng(50);
		for (int i = 0; i < 50; i++) {
			std::string name = "f" + std::to_string(i);
			ASSERT_EQ(fm.create(name), 0);
			struct file *f = fm.open(name, O_RDWR);
			ASSERT_FALSE(IS_ERR(f));
			// Holes, written runs, preallocated runs, some past the size.
			int pieces = 1 + (int)(rng() % 12);
			for (int p = 0; p < pieces; p++) {
				loff_t at = (loff_t)(rng() % 2000) * 4096;
				loff_t len = (loff_t)(1 + rng() % 40) * 4096;
				switch (rng() % 3) {
				case 0: {
					std::string s = pattern((size_t)len, (unsigned)p);
					ASSERT_EQ(kernel_write(f, s.data(), s.size(), &at), (ssize_t)s.size());
					break;
				}
				case 1:
					ASSERT_EQ(vfs_fallocate(f, 0, at, len), 0);
					break;
				case 2:
					ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, at, len), 0);
					break;
				}
			}
			auto r = fiemap_of(um, f, 0, ~0ull, FIEMAP_FLAG_SYNC, 400, FS_IOC_FIEMAP);
			ASSERT_EQ(r.err, 0);
			ASSERT_FALSE(r.ext.empty());
			EXPECT_TRUE(r.ext.back().fe_flags & FIEMAP_EXTENT_LAST) << name;
			for (size_t k = 0; k + 1 < r.ext.size(); k++)
				EXPECT_FALSE(r.ext[k].fe_flags & FIEMAP_EXTENT_LAST);
			reported[name] = r.ext;
			// Counting only, and a buffer of one.
			auto c = fiemap_of(um, f, 0, ~0ull, 0, 0, FS_IOC_FIEMAP);
			EXPECT_EQ(c.mapped, (u32)r.ext.size());
			auto one = fiemap_of(um, f, 0, ~0ull, 0, 1, FS_IOC_FIEMAP);
			ASSERT_EQ(one.ext.size(), 1u);
			EXPECT_EQ(one.ext[0].fe_physical, r.ext[0].fe_physical);
			fput(f);
		}
		// The request flags the report takes, and the status-cache report's own limits.
		struct file *f = fm.open("f0", O_RDONLY);
		EXPECT_EQ(fiemap_of(um, f, 0, ~0ull, 0x100, 4, FS_IOC_FIEMAP).err, -EBADR);
		EXPECT_EQ(fiemap_of(um, f, 0, 0, 0, 4, EXT4_IOC_REPORT_EXTENT_CACHE).err, -EINVAL);
		EXPECT_EQ(fiemap_of(um, f, fm.sb()->s_maxbytes + 1, 4096, 0, 4, EXT4_IOC_REPORT_EXTENT_CACHE).err, -EFBIG);
		EXPECT_EQ(fiemap_of(um, f, 0, ~0ull, FIEMAP_FLAG_SYNC, 4, EXT4_IOC_REPORT_EXTENT_CACHE).err, -EBADR);
		fput(f);
		// The status-cache report of a file without holes, once the tree is cached:
		// the same runs as FIEMAP, unwritten ones marked.
		// (Written and unwritten runs in turn: more extents than the inode holds.)
		ASSERT_EQ(fm.create("dense"), 0);
		f = fm.open("dense", O_RDWR);
		for (int k = 0; k < 6; k++) {
			std::string s = pattern(10 * 4096, (unsigned)k);
			loff_t pos = (loff_t)k * 20 * 4096;
			ASSERT_EQ(kernel_write(f, s.data(), s.size(), &pos), (ssize_t)s.size());
			ASSERT_EQ(vfs_fallocate(f, 0, pos, 10 * 4096), 0);
		}
		auto want_dense = fiemap_of(um, f, 0, ~0ull, FIEMAP_FLAG_SYNC, 16, FS_IOC_FIEMAP);
		ASSERT_EQ(want_dense.ext.size(), 12u);
		ASSERT_EQ(f->f_op->unlocked_ioctl(f, EXT4_IOC_DROP_EXTENT_CACHE, 0), 0);
		ASSERT_EQ(f->f_op->unlocked_ioctl(f, EXT4_IOC_PRELOAD_EXTENTS, 0), 0);
		u32 state = 0;
		EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_GET_STATE_BITS, &state), 0);
		EXPECT_TRUE(state & STATE_BIT_PRECACHED);
		auto cache = fiemap_of(um, f, 0, ~0ull, 0, 16, EXT4_IOC_REPORT_EXTENT_CACHE);
		ASSERT_EQ(cache.err, 0);
		u64 written = 0, unwritten = 0;
		for (auto &e : cache.ext)
			if (!(e.fe_flags & EXTENT_REPORT_HOLE))
				(e.fe_flags & FIEMAP_EXTENT_UNWRITTEN ? unwritten : written) += e.fe_length;
		EXPECT_EQ(written, 60u * 4096);
		EXPECT_EQ(unwritten, 60u * 4096);
		EXPECT_EQ(cache.ext.front().fe_physical, want_dense.ext.front().fe_physical);
		ASSERT_EQ(f->f_op->unlocked_ioctl(f, EXT4_IOC_DROP_EXTENT_CACHE, 0), 0);
		EXPECT_EQ(fiemap_of(um, f, 0, ~0ull, 0, 16, EXT4_IOC_REPORT_EXTENT_CACHE).mapped, 0u);
		fput(f);
		fm.finish();
	});
	for (auto &[name, exts] : reported) {
		SCOPED_TRACE(name);
		auto want = debugfs_extents(img, "/" + name);
		ASSERT_EQ(exts.size(), want.size());
		for (size_t k = 0; k < want.size(); k++) {
			EXPECT_EQ(exts[k].fe_logical, want[k].lstart * 4096);
			EXPECT_EQ(exts[k].fe_physical, want[k].pstart * 4096);
			EXPECT_EQ(exts[k].fe_length, want[k].len * 4096);
			EXPECT_EQ((exts[k].fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0, want[k].unwritten);
		}
	}
	// A block-mapped file: the generic walk, runs as debugfs "blocks" lists them.
	std::string dir = ext4_scratch("fiemap-ind-d");
	ASSERT_EQ(sh("rm -rf " + dir + " && mkdir " + dir + " && head -c 300000 /dev/urandom > " + dir + "/g && " +
		     "mkfs.ext4 -q -F -b 1024 -O ^extents,^64bit -d " + dir + " " + ind + " 64M").status,
		  0);
	// The data blocks only (debugfs "blocks" lists the pointer blocks too): bmap of each.
	std::vector<u64> blocks;
	{
		std::string cmds = ext4_scratch("fiemap-bmap.cmds");
		std::ofstream c(cmds);
		for (int b = 0; b < 293; b++)
			c << "bmap /g " << b << "\n";
		c.close();
		std::istringstream in(sh("debugfs -f " + cmds + " " + ind + " 2>/dev/null").out);
		for (std::string l; std::getline(in, l);)
			if (!l.empty() && l[0] >= '0' && l[0] <= '9')
				blocks.push_back(std::stoull(l));
	}
	ASSERT_EQ(blocks.size(), 293u);
	run([&] {
		user_memory um;
		files_mount fm(ind);
		ASSERT_EQ(fm.m.err, 0);
		struct file *f = fm.open("g", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		auto r = fiemap_of(um, f, 0, ~0ull, 0, 64, FS_IOC_FIEMAP);
		ASSERT_EQ(r.err, 0);
		std::vector<u64> got;
		for (auto &e : r.ext)
			for (u64 b = 0; b < e.fe_length / 1024; b++)
				got.push_back(e.fe_physical / 1024 + b);
		EXPECT_EQ(got, blocks);
		EXPECT_TRUE(r.ext.back().fe_flags & FIEMAP_EXTENT_LAST);
		fput(f);
		fm.finish();
	});
}

// dumpe2fs's group lines: every group's metadata locations and free ranges.
struct layout {
	std::vector<std::tuple<u64, u64, u64>> meta; /* start, length, owner */
	std::vector<std::pair<u64, u64>> free;	     /* start, length */
};
layout dumpe2fs_layout(const std::string &img)
{
	layout out;
	std::string text = sh("dumpe2fs " + img + " 2>/dev/null").out;
	std::istringstream in(text);
	auto range = [](const std::string &s, u64 *a, u64 *b) {
		size_t dash = s.find('-');
		*a = std::stoull(s);
		*b = dash == std::string::npos ? *a : std::stoull(s.substr(dash + 1));
	};
	std::regex sb(R"(superblock at (\d+))"), gdt(R"(Group descriptors at ([\d-]+))"),
		resv(R"(Reserved GDT blocks at ([\d-]+))"), bbm(R"(Block bitmap at (\d+))"),
		ibm(R"(Inode bitmap at (\d+))"), itab(R"(Inode table at ([\d-]+))"), fr(R"(Free blocks: (.*))");
	for (std::string l; std::getline(in, l);) {
		std::smatch m;
		u64 a, b;
		if (std::regex_search(l, m, sb)) {
			a = std::stoull(m[1]);
			out.meta.emplace_back(a, 1, EXT4_OWN_FS);
		}
		if (std::regex_search(l, m, gdt)) {
			range(m[1], &a, &b);
			out.meta.emplace_back(a, b - a + 1, EXT4_OWN_GDT);
		}
		if (std::regex_search(l, m, resv)) {
			range(m[1], &a, &b);
			out.meta.emplace_back(a, b - a + 1, EXT4_OWN_RESV_GDT);
		}
		if (std::regex_search(l, m, bbm))
			out.meta.emplace_back(std::stoull(m[1]), 1, EXT4_OWN_BLKBM);
		if (std::regex_search(l, m, ibm))
			out.meta.emplace_back(std::stoull(m[1]), 1, EXT4_OWN_INOBM);
		if (std::regex_search(l, m, itab)) {
			range(m[1], &a, &b);
			out.meta.emplace_back(a, b - a + 1, EXT4_OWN_INODES);
		}
		if (l.find("  Free blocks: ") == 0 && std::regex_search(l, m, fr)) {
			std::string list = m[1];
			std::stringstream ls(list);
			for (std::string piece; std::getline(ls, piece, ',');) {
				while (!piece.empty() && piece[0] == ' ')
					piece.erase(0, 1);
				if (piece.empty())
					continue;
				range(piece, &a, &b);
				out.free.emplace_back(a, b - a + 1);
			}
		}
	}
	return out;
}

struct fsmap_result {
	long err;
	struct fsmap_head head;
	std::vector<struct fsmap> recs;
};
fsmap_result getfsmap(user_memory &um, struct file *f, const struct fsmap_head &h)
{
	um.reset();
	auto u = um.alloc<char>(sizeof(struct fsmap_head) + h.fmh_count * sizeof(struct fsmap));
	memcpy(u.k, &h, sizeof(h));
	fsmap_result r;
	r.err = f->f_op->unlocked_ioctl(f, FS_IOC_GETFSMAP, (unsigned long)u.u);
	memcpy(&r.head, u.k, sizeof(r.head));
	auto *recs = (struct fsmap *)(u.k + sizeof(struct fsmap_head));
	for (u32 i = 0; i < r.head.fmh_entries && i < h.fmh_count; i++)
		r.recs.push_back(recs[i]);
	return r;
}
struct fsmap_head whole_volume(u32 count)
{
	struct fsmap_head h = {};
	h.fmh_count = count;
	memset(&h.fmh_keys[1], 0xFF, sizeof(h.fmh_keys[1]));
	h.fmh_keys[1].fmr_reserved[0] = h.fmh_keys[1].fmr_reserved[1] = h.fmh_keys[1].fmr_reserved[2] = 0;
	return h;
}

TEST(Ext4Ioctl, GetfsmapMatchesDumpe2fs)
{
	for (const char *opts : {"-b 4096 -G 4 -g 8192", "-b 1024 -O ^flex_bg"}) {
		SCOPED_TRACE(opts);
		// Files placed by mke2fs -d, two of them removed by debugfs: the mount allocates
		// nothing, so the bitmaps dumpe2fs reads afterwards are the ones the query saw.
		std::string img = ext4_scratch("fsmap.img"), dir = ext4_scratch("fsmap-d");
		std::string mk = "rm -rf " + dir + " && mkdir " + dir + " && for i in $(seq 0 19); do head -c $((30000 * (i + 1))) /dev/urandom > " +
				 dir + "/f$i; done && mkfs.ext4 -q -F -E lazy_itable_init=0 " + opts + " -d " + dir + " " + img +
				 " 256M && debugfs -w -R 'rm /f3' " + img + " && debugfs -w -R 'rm /f7' " + img + " && e2fsck -fn " + img;
		shell_result made = sh(mk + " 2>&1");
		ASSERT_EQ(made.status, 0) << made.out;
		std::vector<struct fsmap> recs;
		u64 bs = strstr(opts, "4096") ? 4096 : 1024;
		run([&] {
			user_memory um;
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			struct file *f = fm.open("f0", O_RDONLY);
			ASSERT_FALSE(IS_ERR(f));
			auto count = getfsmap(um, f, whole_volume(0));
			ASSERT_EQ(count.err, 0);
			EXPECT_EQ(count.head.fmh_oflags, (u32)FMH_OF_DEV_T);
			ASSERT_GT(count.head.fmh_entries, 4u);
			auto all = getfsmap(um, f, whole_volume(count.head.fmh_entries + 8));
			ASSERT_EQ(all.err, 0);
			ASSERT_EQ(all.head.fmh_entries, count.head.fmh_entries);
			recs = all.recs;
			EXPECT_TRUE(recs.back().fmr_flags & FMR_OF_LAST);
			// A buffer of exactly the count stops with it full: no last mark.
			u32 n = count.head.fmh_entries;
			auto part = getfsmap(um, f, whole_volume(n - 1));
			ASSERT_EQ(part.err, 0);
			EXPECT_EQ(part.head.fmh_entries, n - 1);
			EXPECT_FALSE(part.recs.back().fmr_flags & FMR_OF_LAST);
			// Continuing from the last record returns the rest.
			struct fsmap_head next = whole_volume(16);
			next.fmh_keys[0] = part.recs.back();
			next.fmh_keys[0].fmr_flags = 0;
			auto rest = getfsmap(um, f, next);
			ASSERT_EQ(rest.err, 0);
			ASSERT_EQ(rest.head.fmh_entries, 1u);
			EXPECT_EQ(rest.recs[0].fmr_physical, recs.back().fmr_physical);
			// Bad requests.
			struct fsmap_head bad = whole_volume(4);
			bad.fmh_keys[1].fmr_offset = 5;
			EXPECT_EQ(getfsmap(um, f, bad).err, -EINVAL);
			bad = whole_volume(4);
			bad.fmh_reserved[2] = 1;
			EXPECT_EQ(getfsmap(um, f, bad).err, -EINVAL);
			bad = whole_volume(4);
			bad.fmh_keys[0].fmr_reserved[1] = 1;
			EXPECT_EQ(getfsmap(um, f, bad).err, -EINVAL);
			bad = whole_volume(4);
			bad.fmh_keys[0].fmr_offset = 1;
			EXPECT_EQ(getfsmap(um, f, bad).err, -EINVAL);
			bad = whole_volume(4);
			bad.fmh_iflags = 1;
			EXPECT_EQ(getfsmap(um, f, bad).err, -EINVAL);
			bad = whole_volume(4);
			bad.fmh_keys[0].fmr_device = 0x1234;
			EXPECT_EQ(getfsmap(um, f, bad).err, -EINVAL);
			// Keys out of order.
			bad = whole_volume(4);
			bad.fmh_keys[0].fmr_physical = 1 << 20;
			bad.fmh_keys[1].fmr_device = 0;
			bad.fmh_keys[1].fmr_physical = 4096;
			bad.fmh_keys[1].fmr_owner = 0;
			bad.fmh_keys[1].fmr_offset = 0;
			EXPECT_EQ(getfsmap(um, f, bad).err, -EINVAL);
			fput(f);
			fm.finish();
		});
		layout want = dumpe2fs_layout(img);
		// The journal's blocks, from debugfs.
		std::vector<std::pair<u64, u64>> journal;
		{
			std::string st = debugfs(img, "stat <8>");
			std::regex run(R"(\(\d+(?:-\d+)?\):(\d+)(?:-(\d+))?)");
			for (std::sregex_iterator it(st.begin(), st.end(), run), end; it != end; ++it) {
				u64 a = std::stoull((*it)[1]), b = (*it)[2].matched ? std::stoull((*it)[2]) : a;
				journal.emplace_back(a, b - a + 1);
			}
		}
		ASSERT_FALSE(journal.empty());
		// Every record in order, no overlaps, covering the volume.
		std::map<u64, std::pair<u64, u64>> by_start; /* start -> (length, owner) */
		u64 at = recs.front().fmr_physical / bs;
		for (auto &r : recs) {
			EXPECT_TRUE(r.fmr_flags & FMR_OF_SPECIAL_OWNER);
			EXPECT_EQ(r.fmr_physical / bs, at);
			at = (r.fmr_physical + r.fmr_length) / bs;
			by_start[r.fmr_physical / bs] = {r.fmr_length / bs, r.fmr_owner};
		}
		std::map<u64, u64> owned; /* block -> owner, of the fixed pieces and the free ranges */
		for (auto &[s, l, o] : want.meta)
			for (u64 b = s; b < s + l; b++)
				owned[b] = o;
		for (auto &[s, l] : want.free)
			for (u64 b = s; b < s + l; b++)
				owned[b] = FMR_OWN_FREE;
		for (auto &[s, l] : journal)
			for (u64 b = s; b < s + l; b++)
				owned[b] = EXT4_OWN_LOG;
		u64 mismatches = 0;
		for (auto &[s, lo] : by_start) {
			for (u64 b = s; b < s + lo.first; b++) {
				auto it = owned.find(b);
				u64 o = it == owned.end() ? FMR_OWN_UNKNOWN : it->second;
				if (o != lo.second && mismatches++ < 5)
					ADD_FAILURE() << "block " << b << " owner " << std::hex << lo.second << " want " << o;
			}
		}
		EXPECT_EQ(mismatches, 0u);
		// Neighbours of one owner are one record; a group's bitmaps stay apart from its table.
		for (size_t k = 0; k + 1 < recs.size(); k++)
			EXPECT_FALSE(recs[k].fmr_owner == recs[k + 1].fmr_owner &&
				     recs[k].fmr_physical + recs[k].fmr_length == recs[k + 1].fmr_physical)
				<< k;
		if (bs == 4096) {
			// Four groups' tables in a row: one record.
			auto itab = std::find_if(recs.begin(), recs.end(), [](const struct fsmap &r) { return r.fmr_owner == EXT4_OWN_INODES; });
			ASSERT_NE(itab, recs.end());
			auto first = std::find_if(want.meta.begin(), want.meta.end(), [](const auto &m) { return std::get<2>(m) == EXT4_OWN_INODES; });
			ASSERT_NE(first, want.meta.end());
			u64 groups = std::count_if(want.meta.begin(), want.meta.end(), [](const auto &m) { return std::get<2>(m) == EXT4_OWN_INODES; });
			EXPECT_EQ(itab->fmr_length / bs, std::min<u64>(4, groups) * std::get<1>(*first));
		}
	}
}

// The boot-loader swap: a first swap gives the file inode 5's (empty) contents, a second
// gives the file its own back; the volume stays clean between and after.
TEST(Ext4Ioctl, BootLoaderSwapTwiceRestoresTheFile)
{
	std::string img = make_image("swapboot", "-b 4096", "64M");
	std::string data = pattern(300000, 9);
	for (int swaps = 1; swaps <= 2; swaps++) {
		SCOPED_TRACE(swaps);
		run([&] {
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			if (swaps == 1) {
				ASSERT_EQ(fm.write_new("loader", data), (ssize_t)data.size());
				ASSERT_EQ(fm.write_new("linked", "x"), 1);
				ASSERT_EQ(fm.link("linked", "second"), 0);
				struct file *l = fm.open("linked", O_RDWR);
				EXPECT_EQ(l->f_op->unlocked_ioctl(l, EXT4_IOC_SWAP_BOOT_INODE, 0), -EINVAL);
				fput(l);
				l = fm.open("linked", O_RDONLY);
				EXPECT_EQ(l->f_op->unlocked_ioctl(l, EXT4_IOC_SWAP_BOOT_INODE, 0), -EBADF);
				fput(l);
			}
			struct file *f = fm.open("loader", O_RDWR);
			ASSERT_FALSE(IS_ERR(f));
			ASSERT_EQ(f->f_op->unlocked_ioctl(f, EXT4_IOC_SWAP_BOOT_INODE, 0), 0);
			EXPECT_EQ(file_inode(f)->i_size, swaps == 1 ? 0 : (loff_t)data.size());
			fput(f);
			flush_delayed_fput();
			EXPECT_EQ(fm.read("loader", 1 << 20), swaps == 1 ? std::string() : data);
			fm.finish();
		});
		std::string report;
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
		std::string st = debugfs(img, "stat <5>");
		std::smatch m;
		ASSERT_TRUE(std::regex_search(st, m, std::regex("Size: (\\d+)"))) << st;
		EXPECT_EQ(std::stoull(m[1]), swaps == 1 ? data.size() : 0u);
	}
}

// A descriptor of the task's table for f (a reference of its own).
int install_fd(struct file *f)
{
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		fd_install((unsigned)fd, get_file(f));
	return fd;
}

struct move_result {
	long err;
	u64 moved;
};
move_result move_extents(user_memory &um, struct file *f, int donor_fd, u64 first, u64 donor_first, u64 count)
{
	struct ext4_move_extents_request me = {};
	me.donor_descriptor = (u32)donor_fd;
	me.first_block = first;
	me.donor_first_block = donor_first;
	me.block_count = count;
	me.blocks_moved = 77;
	long err = ioc(um, f, EXT4_IOC_MOVE_EXTENTS, &me);
	return {err, me.blocks_moved};
}

// Two writers take turns block by block, each block synced: the file lies in pieces between
// the other's. Moving it into a donor preallocated in one run leaves it one extent with its
// contents, the donor holding the pieces.
TEST(Ext4Ioctl, MoveExtentsDefragmentsIntoAPreallocatedDonor)
{
	for (const char *opts : {"-b 4096", "-b 1024"}) {
		SCOPED_TRACE(opts);
		std::string img = make_image("move", opts, "64M");
		const u64 bs = strstr(opts, "4096") ? 4096 : 1024, blocks = 12;
		std::string a = pattern(blocks * bs, 3), b = pattern(blocks * bs, 4);
		run([&] {
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			struct file *fa = fm.open("a", O_RDWR | O_CREAT), *fb = fm.open("b", O_RDWR | O_CREAT);
			ASSERT_FALSE(IS_ERR(fa));
			ASSERT_FALSE(IS_ERR(fb));
			for (u64 i = 0; i < blocks; i++) {
				loff_t pos = (loff_t)(i * bs);
				ASSERT_EQ(kernel_write(fa, a.data() + i * bs, bs, &pos), (ssize_t)bs);
				ASSERT_EQ(vfs_fsync(fa, 0), 0);
				pos = (loff_t)(i * bs);
				ASSERT_EQ(kernel_write(fb, b.data() + i * bs, bs, &pos), (ssize_t)bs);
				ASSERT_EQ(vfs_fsync(fb, 0), 0);
			}
			fput(fb);
			fput(fa);
			fm.finish();
		});
		ASSERT_GT(debugfs_extents(img, "/a").size(), 2u) << debugfs(img, "ex /a");
		std::string report;
		run([&] {
			user_memory um;
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			struct file *f = fm.open("a", O_RDWR), *donor = fm.open("donor", O_RDWR | O_CREAT);
			ASSERT_FALSE(IS_ERR(f));
			ASSERT_FALSE(IS_ERR(donor));
			ASSERT_EQ(vfs_fallocate(donor, 0, 0, (loff_t)(blocks * bs)), 0);
			int dfd = install_fd(donor);
			ASSERT_GE(dfd, 0);
			// Refusals that move nothing: starts at different places within a page (1 KiB
			// blocks), a range reaching the last block number, the file as its own donor,
			// a donor descriptor that names nothing.
			if (bs == 1024)
				EXPECT_EQ(move_extents(um, f, dfd, 1, 2, 4).err, -EINVAL);
			EXPECT_EQ(move_extents(um, f, dfd, 0, 0, 0xFFFFFFFFull).err, -EINVAL);
			int self = install_fd(f);
			EXPECT_EQ(move_extents(um, f, self, 0, 0, blocks).err, -EINVAL);
			__close_fd(current->files, (unsigned)self);
			EXPECT_EQ(move_extents(um, f, 900, 0, 0, blocks).err, -EBADF);
			auto moved = move_extents(um, f, dfd, 0, 0, blocks);
			EXPECT_EQ(moved.err, 0);
			EXPECT_EQ(moved.moved, blocks);
			__close_fd(current->files, (unsigned)dfd);
			fput(donor);
			fput(f);
			flush_delayed_fput();
			// The page cache agrees before and after the cache is dropped.
			EXPECT_TRUE(fm.read("a", 1 << 20) == a);
			fm.finish();
		});
		std::vector<ex_line> ex = debugfs_extents(img, "/a");
		ASSERT_EQ(ex.size(), 1u) << debugfs(img, "ex /a");
		EXPECT_EQ(ex[0].len, blocks);
		EXPECT_FALSE(ex[0].unwritten);
		EXPECT_GT(debugfs_extents(img, "/donor").size(), 2u) << debugfs(img, "ex /donor");
		EXPECT_TRUE(debugfs(img, "cat /a") == a);
		EXPECT_TRUE(debugfs(img, "cat /b") == b);
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	}
}

// Exchange refusals on the donor and the file, each moving nothing: a hole past the file's
// last extent, a set-user-id or append-only donor, descriptors open for the wrong access;
// then an unwritten range exchanged with an unwritten donor range.
TEST(Ext4Ioctl, MoveExtentsRefusalsAndUnwrittenPairs)
{
	std::string img = make_image("move-bad", "-b 4096", "64M");
	const u64 bs = 4096;
	std::string data = pattern(16 * bs, 5);
	run([&] {
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.write_new("f", data), (ssize_t)data.size());
		struct file *f = fm.open("f", O_RDWR), *donor = fm.open("donor", O_RDWR | O_CREAT);
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_FALSE(IS_ERR(donor));
		ASSERT_EQ(vfs_fsync(f, 0), 0);
		ASSERT_EQ(vfs_fallocate(donor, 0, 0, (loff_t)(16 * bs)), 0);
		// The file's last four blocks become a hole inside its size.
		ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 12 * bs, 4 * bs), 0);
		int dfd = install_fd(donor);
		auto r = move_extents(um, f, dfd, 13, 13, 2);
		EXPECT_EQ(r.err, -ENODATA);
		EXPECT_EQ(r.moved, 0u);
		file_inode(donor)->i_mode |= S_ISUID;
		EXPECT_EQ(move_extents(um, f, dfd, 0, 0, 4).err, -EINVAL);
		file_inode(donor)->i_mode &= ~S_ISUID;
		u32 flags = getflags(um, donor);
		ASSERT_EQ(setflags(um, donor, flags | FS_APPEND_FL), 0);
		EXPECT_EQ(move_extents(um, f, dfd, 0, 0, 4).err, -EPERM);
		ASSERT_EQ(setflags(um, donor, flags), 0);
		__close_fd(current->files, (unsigned)dfd);
		struct file *ro = fm.open("donor", O_RDONLY);
		dfd = install_fd(ro);
		EXPECT_EQ(move_extents(um, f, dfd, 0, 0, 4).err, -EBADF);
		__close_fd(current->files, (unsigned)dfd);
		fput(ro);
		struct file *fro = fm.open("f", O_RDONLY);
		dfd = install_fd(donor);
		EXPECT_EQ(move_extents(um, fro, dfd, 0, 0, 4).err, -EBADF);
		__close_fd(current->files, (unsigned)dfd);
		fput(fro);
		// Unwritten on both sides: the blocks change places, nothing is copied.
		struct file *u = fm.open("u", O_RDWR | O_CREAT), *ud = fm.open("ud", O_RDWR | O_CREAT);
		ASSERT_EQ(vfs_fallocate(u, 0, 0, (loff_t)(4 * bs)), 0);
		ASSERT_EQ(vfs_fallocate(ud, 0, 0, (loff_t)(4 * bs)), 0);
		dfd = install_fd(ud);
		r = move_extents(um, u, dfd, 0, 0, 4);
		EXPECT_EQ(r.err, 0);
		EXPECT_EQ(r.moved, 4u);
		__close_fd(current->files, (unsigned)dfd);
		fput(ud);
		fput(u);
		fput(donor);
		fput(f);
		fm.finish();
	});
	std::vector<ex_line> u = debugfs_extents(img, "/u"), ud = debugfs_extents(img, "/ud");
	ASSERT_EQ(u.size(), 1u);
	ASSERT_EQ(ud.size(), 1u);
	EXPECT_TRUE(u[0].unwritten && ud[0].unwritten);
	// u was preallocated first, below ud: they traded places.
	EXPECT_GT(u[0].pstart, ud[0].pstart);
	EXPECT_EQ(debugfs(img, "cat /u"), std::string(4 * bs, '\0'));
	EXPECT_TRUE(debugfs(img, "cat /f").substr(0, 12 * bs) == data.substr(0, 12 * bs));
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}

// A 20000-block volume of 1 KiB blocks on a larger disk (groups start at block 1): its last
// group (3615 blocks) grows within the group and stops at the group's end, block 24577; shrinking, a full last group, a
// caller without CAP_SYS_RESOURCE and a second growth while one runs are refused with
// nothing changed. The new blocks are allocated from, and the backup superblock in group 1
// names the new count.
TEST(Ext4Ioctl, ExtendingTheLastGroupOnline)
{
	std::string img = ext4_scratch("extend.img");
	shell_result made = sh("rm -f " + img + " && truncate -s 32M " + img + " && mkfs.ext4 -q -F -b 1024 -E lazy_itable_init=0 " +
			       img + " 20000 2>&1");
	ASSERT_EQ(made.status, 0) << made.out;
	u64 count_after = 0;
	run([&] {
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct super_block *sb = fm.sb();
		struct file *f = fm.open("big", O_RDWR | O_CREAT);
		ASSERT_FALSE(IS_ERR(f));
		auto blocks = [&] { return ext4_blocks_count(EXT4_SB(sb)->disk_super, false); };
		auto free_now = [&] { return (u64)percpu_counter_sum(&EXT4_SB(sb)->freeclusters_counter); };
		u64 free_before = free_now();
		const struct {
			u32 count;
			long err;
			const char *said;
			u64 blocks;
		} steps[] = {
			{20000, 0, nullptr, 20000},
			{19000, -EINVAL, "can't shrink FS - resize aborted", 20000},
			{22000, 0, nullptr, 22000},
			{30000, 0, "will only finish group (24577 blocks, 2577 new)", 24577},
			{30000, -EPERM, "need to use ext2online to resize further", 24577},
		};
		for (const auto &st : steps) {
			SCOPED_TRACE(st.count);
			rcu_log log;
			u32 n = st.count;
			if (st.count == 22000) {
				// A 32-bit caller's form of the command.
				um.reset();
				auto u = um.alloc<u32>();
				*u.k = n;
				EXPECT_EQ(f->f_op->compat_ioctl(f, EXT4_IOC32_EXTEND_LAST_GROUP, (unsigned long)u.u), st.err);
			} else {
				EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_EXTEND_LAST_GROUP, &n), st.err);
			}
			if (st.said)
				EXPECT_TRUE(said(log, st.said)) << joined(log);
			EXPECT_EQ(blocks(), st.blocks);
		}
		EXPECT_EQ(free_now(), free_before + 4577);
		u32 n = 24577;
		drop_capability(CAP_SYS_RESOURCE);
		EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_EXTEND_LAST_GROUP, &n), -EPERM);
		raise_capability(CAP_SYS_RESOURCE);
		ASSERT_EQ(ext4_resize_begin(sb), 0);
		EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_EXTEND_LAST_GROUP, &n), -EBUSY);
		ext4_resize_finish(sb);
		// More than the volume held before: only the new blocks make it fit.
		u64 want = free_before + 2000;
		EXPECT_EQ(vfs_fallocate(f, 0, 0, (loff_t)(want * 1024)), 0);
		count_after = blocks();
		fput(f);
		fm.finish();
	});
	EXPECT_EQ(count_after, 24577u);
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	std::string primary = sh("dumpe2fs -h " + img + " 2>/dev/null").out;
	std::string backup = sh("dumpe2fs -h -o superblock=8193 -o blocksize=1024 " + img + " 2>/dev/null").out;
	EXPECT_NE(primary.find("Block count:              24577"), std::string::npos) << primary;
	EXPECT_NE(backup.find("Block count:              24577"), std::string::npos) << backup;
}

} // namespace
