// Extended attributes and ACLs of ext4 files against e2fsprogs and the attr tools: trees
// labelled with setfattr and setfacl and copied by mke2fs -d read back as getfattr prints
// them; sets, replacements and removals (in the inode, in shared blocks, copied on write)
// leave e2fsck -fn clean and debugfs showing our values; boundaries of the in-inode area,
// the listing buffer and the name length; the ext4 ACL form; damaged areas and blocks are
// refused with their reports and leave the old entries as they were.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "../xattr.h"

#include <asm/uaccess.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fiemap.h>
#include <ombri/mbcache.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/posix_acl.h>
#include <ombri/xattr.h>

#include <map>
#include <set>

using namespace ext4_test;

namespace {

struct xfiles : files_mount {
	// Entries of the block caches come from a slab made at start-up.
	explicit xfiles(const std::string &img, const char *opts = nullptr) : files_mount(img, opts)
	{
		static bool ready = mbcache_init() == 0;
		EXPECT_TRUE(ready);
	}
	template <typename F> long with_dentry(const std::string &p, F op)
	{
		struct path pt;
		int err = vfs_path_lookup(mnt->mnt_root, mnt, p.c_str(), 0, &pt);
		if (err)
			return err;
		long r = op(pt.dentry);
		path_put(&pt);
		return r;
	}
	int set(const std::string &p, const std::string &name, const std::string &value, int flags = 0)
	{
		return (int)with_dentry(p, [&](struct dentry *d) {
			return (long)vfs_setxattr(d, name.c_str(), value.data(), value.size(), flags);
		});
	}
	int remove(const std::string &p, const std::string &name)
	{
		return (int)with_dentry(p, [&](struct dentry *d) { return (long)vfs_removexattr(d, name.c_str()); });
	}
	// The value, or the error as a negative length.
	std::pair<long, std::string> get(const std::string &p, const std::string &name)
	{
		std::string out(70000, '\0');
		long n = with_dentry(p, [&](struct dentry *d) {
			return (long)vfs_getxattr(d, name.c_str(), out.data(), out.size());
		});
		return {n, n >= 0 ? out.substr(0, (size_t)n) : std::string()};
	}
	long list_raw(const std::string &p, char *buf, size_t size)
	{
		return with_dentry(p, [&](struct dentry *d) { return (long)vfs_listxattr(d, buf, size); });
	}
	std::vector<std::string> names(const std::string &p)
	{
		std::string buf(70000, '\0');
		long n = list_raw(p, buf.data(), buf.size());
		std::set<std::string> out;
		for (long i = 0; i < n;) {
			std::string s(buf.data() + i);
			out.insert(s);
			i += (long)s.size() + 1;
		}
		return std::vector<std::string>(out.begin(), out.end());
	}
};

std::string hex(const std::string &s)
{
	static const char *d = "0123456789abcdef";
	std::string out = "0x";
	for (unsigned char c : s) {
		out += d[c >> 4];
		out += d[c & 15];
	}
	return out;
}

// getfattr's view of a host tree: path -> name -> hex value.
std::map<std::string, std::map<std::string, std::string>> getfattr_tree(const std::string &dir)
{
	std::map<std::string, std::map<std::string, std::string>> out;
	std::stringstream in(sh("cd " + dir + " && getfattr -R -h -d -m - -e hex . 2>/dev/null").out);
	std::string file;
	for (std::string l; std::getline(in, l);) {
		if (l.rfind("# file: ", 0) == 0) {
			file = l.substr(8);
			if (file.rfind("./", 0) == 0)
				file = file.substr(2);
		} else if (size_t eq = l.find('='); eq != std::string::npos && !file.empty()) {
			out[file][l.substr(0, eq)] = l.substr(eq + 1);
		}
	}
	return out;
}

// debugfs ea_get of one attribute, byte for byte ("" and false when absent).
std::pair<bool, std::string> debugfs_value(const std::string &img, const std::string &path, const std::string &name)
{
	std::string outf = ext4_scratch("ea_get.out");
	sh("rm -f " + outf);
	shell_result r = sh("debugfs -R 'ea_get -f " + outf + " " + path + " " + name + "' " + img + " 2>&1");
	std::vector<uint8_t> v = slurp(outf);
	if (r.out.find("not found") != std::string::npos || r.out.find("No such") != std::string::npos)
		return {false, ""};
	return {true, std::string(v.begin(), v.end())};
}

// The xattr block number debugfs shows for a file (0 for none).
u64 file_acl_block(const std::string &img, const std::string &path)
{
	std::string out = debugfs(img, "stat " + path);
	std::smatch m;
	return std::regex_search(out, m, std::regex("File ACL: ([0-9]+)")) ? std::stoull(m[1]) : ~0ull;
}

// Where an inode's record lies in the image file.
size_t record_offset(const std::string &img, const std::string &path)
{
	std::string out = debugfs(img, "imap " + path);
	std::smatch m;
	EXPECT_TRUE(std::regex_search(out, m, std::regex("located at block ([0-9]+), offset 0x([0-9a-f]+)"))) << out;
	size_t bs = (size_t)std::stoul(dumpe2fs_field(img, "Block size"));
	return (size_t)std::stoull(m[1]) * bs + std::stoul(m[2], nullptr, 16);
}

std::string make_labelled_tree(const std::string &name)
{
	std::string dir = ext4_scratch(name + "-tree");
	std::string py = "import os\n"
			 "d='" + dir + "'\n"
			 "os.makedirs(d+'/acldir/sub')\n"
			 "for n,size in [('one',1),('small',20),('mid',300),('big',3000)]:\n"
			 "  p=d+'/'+n; open(p,'w').write(n)\n"
			 "  os.setxattr(p,'trusted.v',bytes((i*7+3)%256 for i in range(size)))\n"
			 "  os.setxattr(p,'security.lab',b'label-'+n.encode())\n"
			 "os.symlink('one', d+'/link')\n"
			 "os.setxattr(d+'/link','trusted.onlink',b'L',follow_symlinks=False)\n";
	std::string script = ext4_scratch(name + "-mk.py");
	std::ofstream(script) << py;
	EXPECT_EQ(sh("rm -rf " + dir + " && python3 " + script).status, 0);
	EXPECT_EQ(sh("setfacl -m u:1234:rw,g:55:r,m::rw " + dir + "/small && setfacl -m u:7:r " + dir +
		     "/mid && setfacl -d -m u:1234:rwx,g:99:rx " + dir + "/acldir && setfacl -m u:1234:rwx " + dir +
		     "/acldir")
			  .status,
		  0);
	return dir;
}

const char *kFeatures[] = {"-I 256", "-I 256 -O ea_inode", "-I 128 -O ^metadata_csum"};

} // namespace

// Every name and value getfattr prints on the host reads back the same through our VFS,
// ACLs included, for three layouts; the listing names the same set.
TEST(Ext4Xattr, LabelledTreesOfMke2fsReadBackAsGetfattrPrintsThem)
{
	std::string dir = make_labelled_tree("peer");
	auto want = getfattr_tree(dir);
	ASSERT_GE(want.size(), 6u);
	ASSERT_TRUE(want["small"].count("system.posix_acl_access"));
	ASSERT_TRUE(want["acldir"].count("system.posix_acl_default"));
	for (const char *opts : kFeatures) {
		SCOPED_TRACE(opts);
		std::string img = ext4_scratch("peer.img");
		ASSERT_EQ(sh(std::string("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 ") + opts + " -d " + dir + " " +
			     img + " 32M")
				  .status,
			  0);
		run([&] {
			xfiles fm(img);
			ASSERT_EQ(fm.m.err, 0);
			for (auto &[path, attrs] : want) {
				SCOPED_TRACE(path);
				std::vector<std::string> expect_names;
				for (auto &[name, value] : attrs) {
					auto [n, got] = fm.get(path, name);
					ASSERT_GE(n, 0) << name;
					EXPECT_EQ(hex(got), value) << name;
					expect_names.push_back(name);
				}
				EXPECT_EQ(fm.names(path), expect_names);
			}
			fm.finish();
		});
		std::string fsck;
		EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	}
}

// Sets, replacements and removals of every size on files whose attributes live in the inode
// and in blocks (shared by identical sets, copied when one changes): e2fsck -fn is clean and
// debugfs reads our values back; unlinking files frees their blocks.
TEST(Ext4Xattr, ChangesLeaveE2fsckCleanAndDebugfsSeesThem)
{
	for (const char *opts : kFeatures) {
		SCOPED_TRACE(opts);
		std::string img = make_image("chg.img", std::string("-b 1024 ") + opts, "16M");
		std::map<std::string, std::map<std::string, std::string>> want;
		run([&] {
			xfiles fm(img);
			ASSERT_EQ(fm.m.err, 0);
			for (int i = 0; i < 60; i++) {
				std::string f = "f" + std::to_string(i);
				ASSERT_EQ(fm.write_new(f, "x"), 1);
				// Identical sets: shared blocks.
				std::string common(200, 'c');
				ASSERT_EQ(fm.set(f, "trusted.common", common), 0);
				want[f]["trusted.common"] = common;
				std::string mine = std::string((size_t)(i * 13 % 500 + 1), (char)('a' + i % 26));
				if (i % 3 == 0) {
					ASSERT_EQ(fm.set(f, "security.mine", mine), 0);
					want[f]["security.mine"] = mine;
				}
				if (i % 4 == 1) {
					ASSERT_EQ(fm.set(f, "trusted.short", "s"), 0);
					ASSERT_EQ(fm.set(f, "trusted.short", "replaced value", XATTR_REPLACE), 0);
					want[f]["trusted.short"] = "replaced value";
				}
			}
			// Changing one sharer copies the block; the others keep the old contents.
			ASSERT_EQ(fm.set("f2", "trusted.common", std::string(200, 'C')), 0);
			want["f2"]["trusted.common"] = std::string(200, 'C');
			for (int i = 0; i < 60; i += 5) {
				std::string f = "f" + std::to_string(i);
				ASSERT_EQ(fm.remove(f, "trusted.common"), 0);
				want[f].erase("trusted.common");
			}
			EXPECT_EQ(fm.remove("f1", "trusted.absent"), -ENODATA);
			EXPECT_EQ(fm.set("f1", "trusted.short", "again", XATTR_CREATE), -EEXIST);
			for (auto &[f, attrs] : want)
				for (auto &[n, v] : attrs) {
					auto [len, got] = fm.get(f, n);
					ASSERT_EQ(len, (long)v.size()) << f << " " << n;
					EXPECT_EQ(got, v) << f << " " << n;
				}
			for (int i = 50; i < 60; i++)
				ASSERT_EQ(fm.unlink("f" + std::to_string(i)), 0);
			for (int i = 50; i < 60; i++)
				want.erase("f" + std::to_string(i));
			fm.finish();
		});
		std::string fsck;
		EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
		for (auto &[f, attrs] : want)
			for (auto &[n, v] : attrs) {
				auto [found, got] = debugfs_value(img, f, n);
				EXPECT_TRUE(found) << f << " " << n;
				EXPECT_EQ(got, v) << f << " " << n;
			}
		// Identical sets share: f1 and f3 (same two attributes apart from f1's short one)
		// differ, f4 and f7 hold only the common value and share one block.
		EXPECT_EQ(file_acl_block(img, "f4"), file_acl_block(img, "f7"));
		EXPECT_NE(file_acl_block(img, "f2"), file_acl_block(img, "f4"));
	}
}

// 1024 inodes share one block; the 1025th gets its own; when one sharer leaves, the block
// is offered again.
TEST(Ext4Xattr, SharingStopsAtTheReferenceLimitAndResumesBelowIt)
{
	std::string img = make_image("share.img", "-b 1024 -I 256 -N 2048", "32M");
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		std::string v(300, 'v'); // too large for the in-inode area of a 256-byte inode
		for (int i = 0; i < 1025; i++) {
			std::string f = "s" + std::to_string(i);
			ASSERT_EQ(fm.create(f), 0);
			ASSERT_EQ(fm.set(f, "trusted.same", v), 0) << f;
		}
		struct inode *a = fm.inode_of("s0"), *b = fm.inode_of("s1023"), *c = fm.inode_of("s1024");
		u64 shared = EXT4_I(a)->i_xattr_block;
		EXPECT_NE(shared, 0u);
		EXPECT_EQ(EXT4_I(b)->i_xattr_block, shared);
		EXPECT_NE(EXT4_I(c)->i_xattr_block, shared);
		u64 second = EXT4_I(c)->i_xattr_block;
		iput(a);
		iput(b);
		iput(c);
		// s1024's block goes with its only reference; s5 leaves the shared block (count
		// 1023), and the next identical set joins it again.
		ASSERT_EQ(fm.remove("s1024", "trusted.same"), 0);
		ASSERT_EQ(fm.remove("s5", "trusted.same"), 0);
		ASSERT_EQ(fm.create("t"), 0);
		ASSERT_EQ(fm.set("t", "trusted.same", v), 0);
		struct inode *t = fm.inode_of("t");
		u64 got = EXT4_I(t)->i_xattr_block;
		EXPECT_EQ(got, shared);
		(void)second;
		iput(t);
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	std::vector<uint8_t> raw = slurp(img);
	size_t at = (size_t)file_acl_block(img, "s0") * 1024;
	EXPECT_EQ(raw[at + 4] | raw[at + 5] << 8 | raw[at + 6] << 16, 1024) << "references of the shared block";
}

// Boundaries: the in-inode area of exactly 8 bytes holds nothing; removing the last in-inode
// entry zeroes the magic; an unchanged value leaves the change time alone; the listing buffer
// of exactly the names' size passes and one byte less is -ERANGE; a 256-byte name is
// -ERANGE; a value too large for any place is -ENOSPC.
TEST(Ext4Xattr, AreaAndBufferBoundaries)
{
	std::string img = make_image("edge.img", "-b 1024 -I 256", "16M");
	ASSERT_EQ(sh("echo x > " + ext4_scratch("edge-src") + " && debugfs -w -R 'write " + ext4_scratch("edge-src") +
		     " tight' " + img + " && debugfs -w -R 'write " + ext4_scratch("edge-src") + " roomy' " + img +
		     " && debugfs -w -R 'sif tight extra_isize 120' " + img)
			  .status,
		  0);
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		// 128 + 120 + 8 = 256: header and end marker only.
		ASSERT_EQ(fm.set("tight", "trusted.a", "1"), 0);
		struct inode *tight = fm.inode_of("tight");
		EXPECT_NE(EXT4_I(tight)->i_xattr_block, 0u);
		EXPECT_FALSE(ext4_test_inode_state(tight, EXT4_STATE_IN_INODE_XATTRS));
		iput(tight);

		ASSERT_EQ(fm.set("roomy", "trusted.a", "1"), 0);
		struct inode *roomy = fm.inode_of("roomy");
		EXPECT_EQ(EXT4_I(roomy)->i_xattr_block, 0u);
		EXPECT_TRUE(ext4_test_inode_state(roomy, EXT4_STATE_IN_INODE_XATTRS));
		// The same value again: nothing is written, not even the change time.
		roomy->i_ctime.tv_sec = 1000;
		ASSERT_EQ(fm.set("roomy", "trusted.a", "1"), 0);
		EXPECT_EQ(roomy->i_ctime.tv_sec, 1000);
		ASSERT_EQ(fm.set("roomy", "security.b", "22"), 0);
		// "trusted.a\0security.b\0" is 21 bytes.
		char buf[64];
		EXPECT_EQ(fm.list_raw("roomy", nullptr, 0), 21);
		EXPECT_EQ(fm.list_raw("roomy", buf, 21), 21);
		EXPECT_EQ(fm.list_raw("roomy", buf, 20), -ERANGE);
		std::string n255(255, 'n'), n256(256, 'n');
		// The longest name goes to the block (no in-inode area of this size takes it).
		EXPECT_EQ(ext4_xattr_set(roomy, EXT4_XATTR_INDEX_TRUSTED, n255.c_str(), "v", 1, 0), 0);
		EXPECT_EQ(ext4_xattr_lookup(roomy, EXT4_XATTR_INDEX_TRUSTED, n255.c_str(), nullptr, 0), 1);
		EXPECT_EQ(ext4_xattr_set(roomy, EXT4_XATTR_INDEX_TRUSTED, n255.c_str(), nullptr, 0, 0), 0);
		EXPECT_EQ(EXT4_I(roomy)->i_xattr_block, 0u) << "the emptied block goes";
		EXPECT_EQ(ext4_xattr_set(roomy, EXT4_XATTR_INDEX_TRUSTED, n256.c_str(), "v", 1, 0), -ERANGE);
		EXPECT_EQ(ext4_xattr_lookup(roomy, EXT4_XATTR_INDEX_TRUSTED, n256.c_str(), nullptr, 0), -ERANGE);
		// Block size 1024 - 56: the largest padded value a block can take beside one entry.
		EXPECT_EQ(fm.set("roomy", "trusted.huge", std::string(1024, 'h')), -ENOSPC);
		EXPECT_EQ(fm.get("roomy", "trusted.huge").first, -ENODATA);
		ASSERT_EQ(fm.remove("roomy", "trusted.a"), 0);
		ASSERT_EQ(fm.remove("roomy", "security.b"), 0);
		EXPECT_FALSE(ext4_test_inode_state(roomy, EXT4_STATE_IN_INODE_XATTRS));
		iput(roomy);
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	std::vector<uint8_t> raw = slurp(img);
	size_t at = record_offset(img, "roomy") + 128 + 32;
	EXPECT_EQ(raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 | (u32)raw[at + 3] << 24, 0u) << "magic left behind";
}

// The ext4 ACL form: sizes of three- and five-entry lists, decoding of short and bad values,
// a list equal to the mode stored as the mode alone, and a new file's ACL from its
// directory's default.
TEST(Ext4Xattr, AclFormAndInheritance)
{
	EXPECT_EQ(ext4_acl_disk_size(3), 16u);
	EXPECT_EQ(ext4_acl_disk_size(5), 28u);
	const u8 one[8] = {1, 0, 0, 0, 0x01, 0, 6, 0};
	struct posix_acl *acl = ext4_acl_decode(one, 8);
	ASSERT_FALSE(IS_ERR_OR_NULL(acl));
	EXPECT_EQ(acl->a_count, 1u);
	EXPECT_EQ(acl->a_entries[0].e_tag, ACL_USER_OBJ);
	EXPECT_EQ(acl->a_entries[0].e_perm, 6);
	posix_acl_release(acl);
	EXPECT_EQ(ext4_acl_decode(one, 6), ERR_PTR(-EINVAL));
	const u8 badver[8] = {2, 0, 0, 0, 0x01, 0, 6, 0};
	EXPECT_EQ(ext4_acl_decode(badver, 8), ERR_PTR(-EINVAL));
	// A named user (8 bytes) where the size says a short entry.
	const u8 cut[8] = {1, 0, 0, 0, 0x02, 0, 6, 0};
	EXPECT_EQ(ext4_acl_decode(cut, 8), ERR_PTR(-EINVAL));

	std::string img = make_image("acl.img", "-b 1024 -I 256", "16M");
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.create("plain", 0644), 0);
		// user::rw- group::r-- other::r--, as the xattr interface writes it.
		std::string equiv("\x02\0\0\0" "\x01\0\x06\0\xff\xff\xff\xff" "\x04\0\x04\0\xff\xff\xff\xff"
				  "\x20\0\x04\0\xff\xff\xff\xff",
				  28);
		equiv[6] = 0x07; // user::rwx
		ASSERT_EQ(fm.set("plain", "system.posix_acl_access", equiv), 0);
		struct inode *plain = fm.inode_of("plain");
		EXPECT_EQ(plain->i_mode & 0777, 0744u);
		EXPECT_EQ(ext4_xattr_lookup(plain, EXT4_XATTR_INDEX_POSIX_ACL_ACCESS, "", nullptr, 0), -ENODATA);
		iput(plain);
		EXPECT_EQ(fm.remove("plain", "system.posix_acl_access"), 0) << "removing an absent ACL succeeds";

		ASSERT_EQ(fm.mkdir("d", 0755), 0);
		// default: user::rwx user:1234:rwx group::r-x mask::rwx other::r-x
		std::string def("\x02\0\0\0"
				"\x01\0\x07\0\xff\xff\xff\xff"
				"\x02\0\x07\0\xd2\x04\0\0"
				"\x04\0\x05\0\xff\xff\xff\xff"
				"\x10\0\x07\0\xff\xff\xff\xff"
				"\x20\0\x05\0\xff\xff\xff\xff",
				44);
		ASSERT_EQ(fm.set("d", "system.posix_acl_default", def), 0);
		struct inode *d = fm.inode_of("d");
		EXPECT_EQ(ext4_xattr_lookup(d, EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT, "", nullptr, 0), 28);
		iput(d);
		EXPECT_EQ(fm.set("plain", "system.posix_acl_default", def), -EACCES);
		ASSERT_EQ(fm.create("d/child", 0666), 0);
		ASSERT_EQ(fm.mkdir("d/subdir", 0777), 0);
		auto [n, got] = fm.get("d/child", "system.posix_acl_access");
		ASSERT_EQ(n, 44);
		EXPECT_EQ(hex(got.substr(12, 8)), "0x02000700d2040000") << "the named user as the default says";
		EXPECT_EQ(hex(got.substr(28, 8)), "0x10000600ffffffff") << "the mask from the new mode";
		EXPECT_EQ(fm.get("d/subdir", "system.posix_acl_default").second, def);
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	std::string out = sh("debugfs -R 'ea_list d/child' " + img + " 2>/dev/null").out;
	EXPECT_NE(out.find("system.posix_acl_access (28)"), std::string::npos) << out;
}

// Damaged areas and blocks give their reports and error numbers; nothing crashes; a set that
// fails leaves the stored entries as they were.
TEST(Ext4Xattr, DamagedAreasAndBlocksAreRefused)
{
	std::string src = make_labelled_tree("bad");
	std::string csum = ext4_scratch("bad-csum.img"), plain = ext4_scratch("bad-plain.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -I 256 -d " + src + " " + csum + " 16M").status, 0);
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -I 256 -O ^metadata_csum -d " + src + " " + plain +
		     " 16M")
			  .status,
		  0);
	struct damage {
		const char *what;
		bool with_csum;
		std::function<void(const std::string &)> apply;
		const char *file;
		long err;
		const char *report;
	};
	auto patch_block = [](const std::string &img, const char *file, size_t off, std::vector<uint8_t> bytes) {
		std::vector<uint8_t> raw = slurp(img);
		size_t at = (size_t)file_acl_block(img, file) * 4096 + off;
		for (size_t i = 0; i < bytes.size(); i++)
			raw[at + i] = bytes[i];
		spill(img, raw);
	};
	auto patch_ibody = [](const std::string &img, const char *file, size_t off, std::vector<uint8_t> bytes) {
		std::vector<uint8_t> raw = slurp(img);
		size_t at = record_offset(img, file) + 128 + 32 + off;
		for (size_t i = 0; i < bytes.size(); i++)
			raw[at + i] = bytes[i];
		spill(img, raw);
	};
	std::vector<damage> cases = {
		{"bad block magic", true, [&](const std::string &i) { patch_block(i, "big", 0, {0, 0, 0, 0}); }, "big",
		 -EFSCORRUPTED, "corrupted xattr block"},
		{"two blocks", true, [&](const std::string &i) { patch_block(i, "big", 8, {2}); }, "big", -EFSCORRUPTED,
		 "corrupted xattr block"},
		{"bad checksum", true, [&](const std::string &i) { patch_block(i, "big", 20, {0x55}); }, "big", -EFSBADCRC,
		 "corrupted xattr block"},
		{"value offset outside", false, [&](const std::string &i) { patch_block(i, "big", 32 + 2, {0xff, 0x7f}); },
		 "big", -EFSCORRUPTED, "corrupted xattr block"},
		{"entries past the in-inode area", false,
		 [&](const std::string &i) { patch_ibody(i, "small", 4, {200}); },
		 "small", -EFSCORRUPTED, "corrupted in-inode xattr"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string img = ext4_scratch("bad.img");
		const std::string &base = c.with_csum ? csum : plain;
		sh("cp " + base + " " + img);
		c.apply(img);
		std::vector<uint8_t> before = slurp(img);
		run([&] {
			xfiles fm(img, "errors=continue");
			ASSERT_EQ(fm.m.err, 0);
			std::vector<std::string> log;
			{
				rcu_log cap;
				EXPECT_EQ(fm.get(c.file, "trusted.v").first, c.err);
				EXPECT_EQ(fm.set(c.file, "trusted.new", "n"), (int)c.err);
				char buf[256];
				EXPECT_EQ(fm.list_raw(c.file, buf, sizeof(buf)), c.err);
				log = cap.lines();
			}
			bool seen = false;
			for (auto &l : log)
				seen |= l.find(c.report) != std::string::npos;
			EXPECT_TRUE(seen) << c.report;
			// The other files are untouched by the damage.
			EXPECT_EQ(fm.get("one", "security.lab").second, "label-one");
			fm.m.unmount();
		});
		// The refused set wrote nothing into the damaged area.
		std::vector<uint8_t> after = slurp(img);
		size_t blk = (size_t)file_acl_block(base, "big") * 4096;
		EXPECT_TRUE(std::equal(before.begin() + (long)blk, before.begin() + (long)blk + 4096, after.begin() + (long)blk));
	}
}

// A damaged in-inode area whose two values overlap still reads (each value lies inside the
// area), but taking one value out moves the values below it up: moving one that overlaps
// the removed bytes would carry it past the area's end. Removal and a resize are refused
// and leave the area as it was.
TEST(Ext4Xattr, OverlappingValuesAreNotMoved)
{
	std::string src = make_labelled_tree("lap");
	std::string base = ext4_scratch("lap-base.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -I 256 -O ^metadata_csum -d " + src + " " + base +
		     " 16M")
			  .status,
		  0);
	// "one" holds trusted.v (1 byte) and security.lab in the inode.
	size_t at = record_offset(base, "one") + 128 + 32;
	std::vector<uint8_t> raw = slurp(base);
	auto le32 = [&](size_t i) { return (u32)(raw[i] | raw[i + 1] << 8 | raw[i + 2] << 16 | (u32)raw[i + 3] << 24); };
	ASSERT_EQ(le32(at), 0xEA020000u);
	std::vector<size_t> entries;
	for (size_t e = at + 4; le32(e) != 0; e += (16 + raw[e] + 3) & ~3u)
		entries.push_back(e);
	ASSERT_EQ(entries.size(), 2u);
	// The smaller value is made to start where the other one does.
	auto size = [&](size_t e) { return le32(e + 8); };
	size_t mover = size(entries[0]) <= size(entries[1]) ? entries[0] : entries[1];
	size_t other = mover == entries[0] ? entries[1] : entries[0];
	raw[mover + 2] = raw[other + 2];
	raw[mover + 3] = raw[other + 3];
	const char *low_name = raw[mover + 1] == 4 ? "trusted.v" : "security.lab";
	spill(base, raw);
	for (int resize = 0; resize < 2; resize++) {
		SCOPED_TRACE(resize ? "resize" : "removal");
		std::string img = ext4_scratch("lap.img");
		sh("cp " + base + " " + img);
		run([&] {
			xfiles fm(img, "errors=continue");
			ASSERT_EQ(fm.m.err, 0);
			EXPECT_GE(fm.get("one", low_name).first, 0);
			EXPECT_EQ(resize ? fm.set("one", low_name, std::string(30, 'x')) : fm.remove("one", low_name),
				  -EFSCORRUPTED);
			fm.m.unmount();
		});
		std::vector<uint8_t> after = slurp(img);
		EXPECT_TRUE(std::equal(raw.begin() + (long)at, raw.begin() + (long)at + 96, after.begin() + (long)at));
	}
}

// With ea_inode, values too large for a block go to inodes of their own: two files with the
// same large value share one such inode, counted twice; removing one leaves the value to the
// other; once no file names it the inode goes, and e2fsck -fn is clean at every step.
TEST(Ext4Xattr, LargeValuesShareInodesOfTheirOwn)
{
	std::string img = make_image("eai.img", "-b 1024 -I 256 -O ea_inode", "16M");
	std::string big(5000, 'q'), other(3000, 'z');
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (char)('a' + i * 7 % 26);
	u32 shared = 0;
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (const char *f : {"a", "b", "c"})
			ASSERT_EQ(fm.create(f), 0);
		ASSERT_EQ(fm.set("a", "trusted.big", big), 0);
		ASSERT_EQ(fm.set("b", "user.big", big), 0);
		ASSERT_EQ(fm.set("c", "trusted.other", other), 0);
		EXPECT_EQ(fm.get("a", "trusted.big").second, big);
		EXPECT_EQ(fm.get("b", "user.big").second, big);
		EXPECT_EQ(fm.get("c", "trusted.other").second, other);
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	EXPECT_EQ(debugfs_value(img, "a", "trusted.big").second, big);
	EXPECT_EQ(debugfs_value(img, "b", "user.big").second, big);
	{
		// One inode holds the shared value (its count, the change time's seconds above the
		// version, is 2) and one the other: no third.
		int ea_inodes = 0;
		for (u32 ino = 12; ino < 40; ino++) {
			std::string st = debugfs(img, "stat <" + std::to_string(ino) + ">");
			if (st.find("Flags: 0x280000") == std::string::npos)
				continue;
			ea_inodes++;
			if (st.find("Size: 5000") != std::string::npos) {
				shared = ino;
				EXPECT_NE(st.find("Version: 0x00000000:00000002"), std::string::npos) << st;
			}
		}
		EXPECT_EQ(ea_inodes, 2);
		ASSERT_NE(shared, 0u);
	}
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.remove("a", "trusted.big"), 0);
		EXPECT_EQ(fm.get("b", "user.big").second, big);
		fm.finish();
	});
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	EXPECT_NE(debugfs(img, "stat <" + std::to_string(shared) + ">").find("Version: 0x00000000:00000001"),
		  std::string::npos);
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.unlink("b"), 0);
		ASSERT_EQ(fm.remove("c", "trusted.other"), 0);
		fm.finish();
	});
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	EXPECT_NE(debugfs(img, "stat <" + std::to_string(shared) + ">").find("Links: 0"), std::string::npos)
		<< "the value's inode went with its last user";
}

// Inline content of files that mke2fs -d wrote into their inodes reads back byte for byte,
// across the 60-byte block area and the "data" attribute; the capacity rule: a 256-byte
// inode with extra size 32 and no other attributes offers 128 bytes, a 128-byte inode none.
TEST(Ext4Xattr, InlineFilesOfMke2fsReadBack)
{
	std::string dir = ext4_scratch("inline-tree");
	std::string py = "import os\n"
			 "d='" + dir + "'\n"
			 "os.makedirs(d)\n"
			 "for n in [0,1,59,60,61,100,128,129,3000]:\n"
			 "  open(d+'/f%d'%n,'wb').write(bytes((i*11+n)%256 for i in range(n)))\n"
			 "open(d+'/labelled','wb').write(b'x'*40)\n"
			 "os.setxattr(d+'/labelled','trusted.t',b'tag')\n";
	std::string script = ext4_scratch("inline-mk.py");
	std::ofstream(script) << py;
	ASSERT_EQ(sh("rm -rf " + dir + " && python3 " + script).status, 0);
	std::string img = ext4_scratch("inline.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -I 256 -O inline_data -d " + dir + " " + img +
		     " 16M")
			  .status,
		  0);
	ASSERT_NE(debugfs(img, "stat f100").find("Size of inline data: 100"), std::string::npos);
	std::string img128 = make_image("inline128.img", "-b 1024 -I 128", "16M");
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (int n : {0, 1, 59, 60, 61, 100, 128, 129, 3000}) {
			std::string f = "f" + std::to_string(n);
			SCOPED_TRACE(f);
			std::vector<uint8_t> want = slurp(dir + "/" + f);
			EXPECT_EQ(fm.read(f), std::string(want.begin(), want.end()));
			struct inode *in = fm.inode_of(f);
			EXPECT_EQ((ext4_inode_flags(in) & EXT4_INLINE_DATA_FL) != 0, n <= 128);
			if (n <= 128) {
				// mke2fs sizes the attribute to the content; the room stays 128.
				EXPECT_EQ(EXT4_I(in)->i_inline_bytes, n > 60 ? n : 60);
				EXPECT_EQ(ext4_get_max_inline_size(in), 128) << "60 in the block area, 68 in the attribute";
			}
			iput(in);
		}
		EXPECT_EQ(fm.read("labelled"), std::string(40, 'x'));
		EXPECT_EQ(fm.get("labelled", "trusted.t").second, "tag");
		EXPECT_EQ(fm.names("f100").size(), 0u) << "the content's attribute is never listed";
		ASSERT_EQ(fm.create("new"), 0);
		struct inode *in = fm.inode_of("new");
		EXPECT_EQ(ext4_get_max_inline_size(in), 128);
		iput(in);
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	run([&] {
		xfiles fm(img128);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.create("new"), 0);
		struct inode *in = fm.inode_of("new");
		EXPECT_EQ(ext4_get_max_inline_size(in), 0);
		iput(in);
		fm.finish();
	});
}

// A "data" entry that names an inode of its own is damage: the inode does not load.
TEST(Ext4Xattr, InlineContentInAnotherInodeIsRefused)
{
	std::string dir = ext4_scratch("inline-bad-tree");
	ASSERT_EQ(sh("rm -rf " + dir + " && mkdir -p " + dir + " && head -c 100 /dev/zero | tr '\\0' i > " + dir +
		     "/f && echo ok > " + dir + "/g")
			  .status,
		  0);
	std::string img = ext4_scratch("inline-bad.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -I 256 -O inline_data,^metadata_csum -d " + dir + " " +
		     img + " 16M")
			  .status,
		  0);
	std::vector<uint8_t> raw = slurp(img);
	size_t entry = record_offset(img, "f") + 128 + 32 + 4;
	ASSERT_EQ(raw[entry + 1], EXT4_XATTR_INDEX_SYSTEM_DATA);
	raw[entry + 4] = 5; // xe_value_inum
	spill(img, raw);
	run([&] {
		xfiles fm(img, "errors=continue");
		ASSERT_EQ(fm.m.err, 0);
		rcu_log log;
		struct inode *in = fm.inode_of("f");
		EXPECT_EQ(in, nullptr);
		if (in)
			iput(in);
		EXPECT_TRUE(said(log, "inline data xattr refers to an external xattr inode")) << joined(log);
		EXPECT_EQ(fm.read("g"), "ok\n");
		fm.m.unmount();
	});
}

// Inline directories of mke2fs -d: names found in both areas, listings with "." and "..",
// positions "." 0, ".." 12 and the first entry at 24; renames and removals in place.
TEST(Ext4Xattr, InlineDirectoriesOfMke2fsReadBack)
{
	std::string dir = ext4_scratch("inline-dir-tree");
	ASSERT_EQ(sh("rm -rf " + dir + " && mkdir -p " + dir + "/small " + dir + "/two " + dir + "/big " + dir + "/empty && touch " + dir +
		     "/small/a && echo x > " + dir + "/two/first-name && echo y > " + dir + "/two/second-name-longer && " +
		     "for i in $(seq 1 40); do touch " + dir + "/big/entry-$i; done")
			  .status,
		  0);
	std::string img = ext4_scratch("inline-dir.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -I 256 -O inline_data -d " + dir + " " + img +
		     " 16M")
			  .status,
		  0);
	ASSERT_NE(debugfs(img, "stat two").find("Size of inline data"), std::string::npos);
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		EXPECT_EQ(fm.read("two/first-name"), "x\n");
		EXPECT_EQ(fm.read("two/second-name-longer"), "y\n");
		struct inode *absent = fm.inode_of("two/absent");
		EXPECT_EQ(absent, nullptr);
		std::vector<std::string> two = fm.list("two");
		std::set<std::string> two_set(two.begin(), two.end());
		EXPECT_EQ(two_set, (std::set<std::string>{"first-name", "second-name-longer"})) << "(the listing leaves out . and ..)";
		EXPECT_EQ(fm.list("small"), std::vector<std::string>{"a"});
		// A block directory alongside reads as before.
		EXPECT_EQ(fm.list("big").size(), 40u);
		// Positions of the inline form.
		struct file *f = fm.open("small", O_RDONLY | O_DIRECTORY);
		ASSERT_FALSE(IS_ERR(f));
		struct pos_names {
			struct dir_context ctx;
			std::vector<std::pair<std::string, loff_t>> seen;
		} pn;
		pn.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t pos, u64, unsigned) -> int {
			container_of(ctx, pos_names, ctx)->seen.push_back({std::string(name, (size_t)len), pos});
			return 0;
		};
		pn.ctx.pos = 0;
		EXPECT_EQ(iterate_dir(f, &pn.ctx), 0);
		fput(f);
		ASSERT_EQ(pn.seen.size(), 3u);
		EXPECT_EQ(pn.seen[0], std::make_pair(std::string("."), (loff_t)0));
		EXPECT_EQ(pn.seen[1], std::make_pair(std::string(".."), (loff_t)12));
		EXPECT_EQ(pn.seen[2], std::make_pair(std::string("a"), (loff_t)24));
		// Names of a directory mke2fs wrote change in place.
		EXPECT_EQ(fm.rename("two/first-name", "two/renamed"), 0);
		EXPECT_EQ(fm.read("two/renamed"), "x\n");
		EXPECT_EQ(fm.unlink("two/second-name-longer"), 0);
		EXPECT_EQ(fm.list("two"), std::vector<std::string>{"renamed"});
		EXPECT_EQ(fm.rmdir("small"), -ENOTEMPTY);
		// An empty inline directory goes.
		EXPECT_EQ(fm.rmdir("empty"), 0);
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
}

// The emptiness test answers "not empty" for an inline directory without a parent or with a
// bad entry, after its warning, so that rmdir never strands what unread entries name.
TEST(Ext4Xattr, DamagedInlineDirectoriesAreNotEmpty)
{
	std::string dir = ext4_scratch("inline-rm-tree");
	ASSERT_EQ(sh("rm -rf " + dir + " && mkdir -p " + dir + "/noparent " + dir + "/badentry").status, 0);
	std::string img = ext4_scratch("inline-rm.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -I 256 -O inline_data,^metadata_csum -d " + dir + " " +
		     img + " 16M")
			  .status,
		  0);
	std::vector<uint8_t> raw = slurp(img);
	size_t np = record_offset(img, "noparent") + 0x28, be = record_offset(img, "badentry") + 0x28;
	for (int i = 0; i < 4; i++)
		raw[np + i] = 0; // the parent number
	raw[be + 4 + 4] = 7; // rec_len 7 of the empty entry
	raw[be + 4 + 5] = 0;
	spill(img, raw);
	run([&] {
		xfiles fm(img, "errors=continue");
		ASSERT_EQ(fm.m.err, 0);
		rcu_log log;
		EXPECT_EQ(fm.rmdir("noparent"), -ENOTEMPTY);
		EXPECT_EQ(fm.rmdir("badentry"), -ENOTEMPTY);
		EXPECT_TRUE(said(log, "bad inline directory (dir #")) << joined(log);
		EXPECT_TRUE(said(log, "- no `..'")) << joined(log);
		EXPECT_TRUE(said(log, "rec_len 7")) << joined(log);
		fm.m.unmount();
	});
}

namespace {

// Writes data at pos into a file (created when missing); the count written or the error.
ssize_t write_at(xfiles &fm, const std::string &p, loff_t pos, const std::string &data)
{
	struct file *f = fm.open(p, O_WRONLY | O_CREAT);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t n = kernel_write(f, data.data(), data.size(), &pos);
	fput(f);
	flush_delayed_fput();
	return n;
}

// ext4's setattr of a path under its inode lock.
int setattr_of(xfiles &fm, const std::string &p, struct iattr ia)
{
	struct inode *in = fm.inode_of(p);
	if (!in)
		return -ENOENT;
	struct dentry *d = d_find_alias(in);
	inode_lock(in);
	int err = in->i_op->setattr(d, &ia);
	inode_unlock(in);
	dput(d);
	iput(in);
	return err;
}

int set_size(xfiles &fm, const std::string &p, loff_t size)
{
	struct iattr ia = {};
	ia.ia_valid = ATTR_SIZE;
	ia.ia_size = size;
	return setattr_of(fm, p, ia);
}

std::string pattern(size_t n, int seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)('a' + (i * 7 + (size_t)seed) % 26);
	return s;
}

} // namespace

// Inline writes on a 256-byte inode with extra size 32 (room 128): 60 bytes create "data"
// with an empty value, byte 61 grows it, a write past 128 moves the content to block 0 of
// an extent tree, truncation keeps the content inline and zeroes what it cuts, growth past
// the capacity converts; with delayed allocation and without, held to debugfs and e2fsck.
TEST(Ext4Xattr, InlineWritesGrowConvertAndTruncate)
{
	struct step {
		loff_t pos;
		size_t len; // bytes written at pos, or
		loff_t size; // a new size when len is 0
	};
	struct file_case {
		const char *name;
		std::vector<step> steps;
		int inline_bytes; // capacity after the steps, 0: block-mapped
	};
	const std::vector<file_case> cases = {
		{"sixty", {{0, 60, 0}}, 60},
		{"sixty-one", {{0, 60, 0}, {60, 1, 0}}, 61},
		{"full", {{0, 128, 0}}, 128},
		{"past-end", {{50, 10, 0}}, 60},
		{"overwrite", {{0, 100, 0}, {20, 30, 0}}, 100},
		{"outgrown", {{0, 100, 0}, {100, 100, 0}}, 0},
		{"large", {{0, 3000, 0}}, 0},
		{"cut-to-10", {{0, 100, 0}, {0, 0, 10}}, 60},
		{"cut-to-70", {{0, 100, 0}, {0, 0, 70}}, 70},
		{"cut-then-write", {{0, 100, 0}, {0, 0, 10}, {30, 5, 0}}, 60},
		{"grown-by-size", {{0, 50, 0}, {0, 0, 1000}}, 0},
		{"grown-in-room", {{0, 50, 0}, {0, 0, 58}}, 60},
	};
	for (const char *opts : {"", "nodelalloc"}) {
		SCOPED_TRACE(std::string("mount options: ") + opts);
		std::string img = make_image("inline-write.img", "-b 1024 -I 256 -O inline_data", "16M");
		std::map<std::string, std::string> want;
		run([&] {
			xfiles fm(img, *opts ? opts : nullptr);
			ASSERT_EQ(fm.m.err, 0);
			for (const file_case &c : cases) {
				SCOPED_TRACE(c.name);
				std::string &content = want[c.name];
				ASSERT_EQ(fm.create(c.name), 0);
				int seed = 0;
				for (const step &s : c.steps) {
					if (s.len) {
						std::string data = pattern(s.len, ++seed);
						ASSERT_EQ(write_at(fm, c.name, s.pos, data), (ssize_t)s.len);
						if (content.size() < (size_t)s.pos + s.len)
							content.resize((size_t)s.pos + s.len, '\0');
						content.replace((size_t)s.pos, s.len, data);
					} else {
						ASSERT_EQ(set_size(fm, c.name, s.size), 0);
						content.resize((size_t)s.size, '\0');
					}
				}
				EXPECT_EQ(fm.read(c.name), content);
				struct inode *in = fm.inode_of(c.name);
				ASSERT_NE(in, nullptr);
				EXPECT_EQ(ext4_has_inline_data(in), c.inline_bytes != 0);
				if (c.inline_bytes) {
					EXPECT_EQ(EXT4_I(in)->i_inline_bytes, c.inline_bytes);
					EXPECT_FALSE(ext4_inode_flags(in) & EXT4_EXTENTS_FL);
				} else {
					EXPECT_TRUE(ext4_inode_flags(in) & EXT4_EXTENTS_FL) << "block 0 of an extent tree";
					EXPECT_FALSE(ext4_test_inode_state(in, EXT4_STATE_INLINE_CANDIDATE));
				}
				iput(in);
			}
			fm.finish();
		});
		std::string fsck;
		EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
		std::vector<uint8_t> raw = slurp(img);
		for (const file_case &c : cases) {
			SCOPED_TRACE(c.name);
			std::string stat = debugfs(img, std::string("stat ") + c.name);
			if (c.inline_bytes) {
				EXPECT_NE(stat.find("Size of inline data: " + std::to_string(c.inline_bytes)), std::string::npos)
					<< stat;
				// What truncation cut from the block area is zero in the record.
				size_t at = record_offset(img, c.name) + 0x28;
				for (size_t i = want[c.name].size(); i < 60; i++)
					EXPECT_EQ(raw[at + i], 0) << "byte " << i;
			} else {
				EXPECT_NE(stat.find("EXTENTS:"), std::string::npos) << stat;
				EXPECT_NE(debugfs(img, std::string("ex ") + c.name).find(" 0 -"), std::string::npos)
					<< debugfs(img, std::string("ex ") + c.name);
			}
			std::string dumped = ext4_scratch(std::string("inline-dump-") + c.name);
			debugfs(img, std::string("dump ") + c.name + " " + dumped);
			std::vector<uint8_t> got = slurp(dumped);
			// debugfs dumps inline content to its capacity: the bytes past the size are zero.
			std::string expect = want[c.name];
			if (c.inline_bytes)
				expect.resize((size_t)c.inline_bytes, '\0');
			EXPECT_EQ(std::string(got.begin(), got.end()), expect);
		}
	}
}

// A 128-byte inode has no room: the first write goes to a block. Reports of inline content:
// SEEK_DATA and SEEK_HOLE see its bytes, FIEMAP one extent at the byte address of the
// record's block area, flagged inline, not aligned and last.
TEST(Ext4Xattr, InlineRoomlessInodesAndReports)
{
	// mkfs.ext4 refuses the feature with 128-byte inodes; debugfs sets it afterwards.
	std::string img128 = make_image("inline-w128.img", "-b 1024 -I 128", "16M");
	debugfs(img128, "feature inline_data", true);
	ASSERT_NE(dumpe2fs_field(img128, "Filesystem features").find("inline_data"), std::string::npos);
	run([&] {
		xfiles fm(img128);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.write_new("f", "tiny"), 4);
		struct inode *in = fm.inode_of("f");
		EXPECT_FALSE(ext4_has_inline_data(in));
		EXPECT_TRUE(ext4_inode_flags(in) & EXT4_EXTENTS_FL);
		iput(in);
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img128, &fsck)) << fsck;

	std::string img = make_image("inline-report.img", "-b 1024 -I 256 -O inline_data", "16M");
	u64 phys = 0;
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.write_new("f", pattern(90, 3)), 90);
		struct file *f = fm.open("f", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(vfs_llseek(f, 0, SEEK_DATA), 0);
		EXPECT_EQ(vfs_llseek(f, 0, SEEK_HOLE), 90);
		EXPECT_EQ(vfs_llseek(f, 90, SEEK_DATA), -ENXIO);
		fput(f);
		flush_delayed_fput();
		struct inode *in = fm.inode_of("f");
		struct fiemap_extent ext[2] = {};
		struct fiemap_extent_info fi = {};
		constexpr unsigned long user_at = 0x30000000;
		host_user_window(user_at, ext, sizeof(ext));
		fi.fi_extents_max = 2;
		fi.fi_extents_start = (struct fiemap_extent *)user_at;
		int has_inline = 1;
		EXPECT_EQ(ext4_inline_fiemap(in, &fi, &has_inline, 10, ~0ull >> 1), 0);
		EXPECT_EQ(has_inline, 1);
		ASSERT_EQ(fi.fi_extents_mapped, 1u);
		EXPECT_EQ(ext[0].fe_logical, 10u);
		EXPECT_EQ(ext[0].fe_length, 80u);
		EXPECT_EQ(ext[0].fe_flags,
			  (u32)(FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST));
		phys = ext[0].fe_physical - 10;
		fi.fi_extents_mapped = 0;
		EXPECT_EQ(ext4_inline_fiemap(in, &fi, &has_inline, 90, 10), 0);
		EXPECT_EQ(fi.fi_extents_mapped, 0u) << "nothing at or past the size";
		iput(in);
		fm.finish();
	});
	EXPECT_EQ(phys, record_offset(img, "f") + 0x28);
}

// A write whose end comes after the volume was shut down stores nothing and says -EIO; the
// record keeps the old content.
TEST(Ext4Xattr, InlineWriteAfterShutdownIsAnError)
{
	std::string img = make_image("inline-down.img", "-b 1024 -I 256 -O inline_data", "16M");
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.write_new("f", "before"), 6);
		struct file *f = fm.open("f", O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		struct address_space *mapping = f->f_mapping;
		struct page *page = nullptr;
		void *fsdata = nullptr;
		inode_lock(mapping->host);
		ASSERT_EQ(mapping->a_ops->write_begin(f, mapping, 0, 5, 0, &page, &fsdata), 0);
		memcpy(page_address(page), "after", 5);
		set_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(fm.sb())->fs_flags);
		EXPECT_EQ(mapping->a_ops->write_end(f, mapping, 0, 5, 5, page, fsdata), -EIO);
		inode_unlock(mapping->host);
		clear_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(fm.sb())->fs_flags);
		fput(f);
		flush_delayed_fput();
		fm.finish();
	});
	std::string dumped = ext4_scratch("inline-down-dump");
	debugfs(img, "dump f " + dumped);
	std::vector<uint8_t> got = slurp(dumped);
	EXPECT_EQ(std::string(got.begin(), got.end()), "before" + std::string(54, '\0')) << "capacity 60, as debugfs dumps it";
}

namespace {

// The names of a directory as debugfs lists them, "." and ".." left out.
std::set<std::string> debugfs_names(const std::string &img, const std::string &dir)
{
	std::set<std::string> out;
	std::istringstream in(debugfs(img, "ls -p " + dir));
	std::string line;
	while (std::getline(in, line)) {
		// /ino/mode/uid/gid/name/size/
		std::vector<std::string> f;
		std::stringstream ls(line);
		std::string part;
		while (std::getline(ls, part, '/'))
			f.push_back(part);
		if (f.size() >= 6 && f[1] != "0" && f[5] != "." && f[5] != "..")
			out.insert(f[5]);
	}
	return out;
}

// Directory positions and names of one readdir pass.
std::vector<std::pair<std::string, loff_t>> positions(xfiles &fm, const std::string &dir, loff_t *end)
{
	struct pos_names {
		struct dir_context ctx;
		std::vector<std::pair<std::string, loff_t>> seen;
	} pn;
	pn.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t pos, u64, unsigned) -> int {
		container_of(ctx, pos_names, ctx)->seen.push_back({std::string(name, (size_t)len), pos});
		return 0;
	};
	pn.ctx.pos = 0;
	struct file *f = fm.open(dir, O_RDONLY | O_DIRECTORY);
	EXPECT_FALSE(IS_ERR(f));
	if (IS_ERR(f))
		return {};
	EXPECT_EQ(iterate_dir(f, &pn.ctx), 0);
	*end = pn.ctx.pos;
	fput(f);
	flush_delayed_fput();
	return pn.seen;
}

} // namespace

// New directories start in their records: "." at 0, ".." at 12, the end at 80; names fill
// the 56-byte first area, then the attribute grows to the record's room (capacity 128,
// the directory's size with it), and when both areas are full block 0 takes ".", ".." with
// the parent and every entry. Renames, links, unlinks and rmdir in and between inline
// directories, a moved inline directory's parent number included; held to e2fsck and
// debugfs ls, with checksums and without.
TEST(Ext4Xattr, InlineDirectoriesGrowAndBecomeBlocks)
{
	for (const char *features : {"inline_data", "inline_data,^metadata_csum"}) {
		SCOPED_TRACE(features);
		std::string img = make_image("inline-mkdir.img", std::string("-b 1024 -I 256 -O ") + features, "16M");
		std::map<std::string, std::set<std::string>> want;
		run([&] {
			xfiles fm(img);
			ASSERT_EQ(fm.m.err, 0);
			ASSERT_EQ(fm.mkdir("d"), 0);
			struct inode *in = fm.inode_of("d");
			EXPECT_TRUE(ext4_has_inline_data(in));
			EXPECT_EQ(i_size_read(in), 60);
			EXPECT_EQ(in->i_nlink, 2u);
			iput(in);
			loff_t end = 0;
			auto seen = positions(fm, "d", &end);
			ASSERT_EQ(seen.size(), 2u);
			EXPECT_EQ(seen[0], std::make_pair(std::string("."), (loff_t)0));
			EXPECT_EQ(seen[1], std::make_pair(std::string(".."), (loff_t)12));
			EXPECT_EQ(end, 80);
			// Names of 8 bytes take 16: three fill the first area, four the second.
			struct growth {
				int names;
				int capacity; // 0: a block directory
			};
			for (growth g : std::vector<growth>{{3, 60}, {4, 128}, {7, 128}, {8, 0}}) {
				SCOPED_TRACE(g.names);
				while ((int)want["d"].size() < g.names) {
					char name[16];
					snprintf(name, sizeof(name), "file-%03zu", want["d"].size());
					ASSERT_EQ(fm.create(std::string("d/") + name), 0);
					want["d"].insert(name);
				}
				in = fm.inode_of("d");
				EXPECT_EQ(ext4_has_inline_data(in), g.capacity != 0);
				EXPECT_EQ(i_size_read(in), g.capacity ? g.capacity : 1024);
				if (!g.capacity)
					EXPECT_TRUE(ext4_inode_flags(in) & EXT4_EXTENTS_FL);
				iput(in);
				std::vector<std::string> l = fm.list("d");
				EXPECT_EQ(std::set<std::string>(l.begin(), l.end()), want["d"]);
			}
			// Names between, into and out of inline directories.
			ASSERT_EQ(fm.mkdir("a"), 0);
			ASSERT_EQ(fm.mkdir("b"), 0);
			ASSERT_EQ(fm.mkdir("a/sub"), 0);
			ASSERT_EQ(fm.write_new("a/f", "content"), 7);
			ASSERT_EQ(fm.write_new("top", "t"), 1);
			EXPECT_EQ(fm.rename("a/f", "a/g"), 0);
			EXPECT_EQ(fm.rename("top", "b/top"), 0);
			EXPECT_EQ(fm.rename("a/sub", "b/sub"), 0) << "a moved inline directory";
			EXPECT_EQ(fm.link("a/g", "b/g-link"), 0);
			EXPECT_EQ(fm.unlink("d/file-000"), 0);
			EXPECT_EQ(fm.rename("d/file-001", "a/from-block"), 0);
			EXPECT_EQ(fm.rename("b/top", "d/from-inline"), 0);
			EXPECT_EQ(fm.rename("a/g", "b/g-link", RENAME_EXCHANGE), 0);
			EXPECT_EQ(fm.rmdir("b/sub"), 0);
			ASSERT_EQ(fm.mkdir("b/sub2"), 0);
			EXPECT_EQ(fm.rmdir("b"), -ENOTEMPTY);
			want["d"].erase("file-000");
			want["d"].erase("file-001");
			want["d"].insert("from-inline");
			want["a"] = {"g", "from-block"};
			want["b"] = {"g-link", "sub2"};
			want["b/sub2"] = {};
			for (auto &[dir, names] : want) {
				std::vector<std::string> l = fm.list(dir);
				EXPECT_EQ(std::set<std::string>(l.begin(), l.end()), names) << dir;
			}
			EXPECT_EQ(fm.read("a/g"), "content");
			struct inode *sub2 = fm.inode_of("b/sub2/..");
			struct inode *b = fm.inode_of("b");
			EXPECT_EQ(sub2, b);
			iput(sub2);
			iput(b);
			fm.finish();
		});
		std::string fsck;
		EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
		for (auto &[dir, names] : want)
			EXPECT_EQ(debugfs_names(img, dir), names) << dir;
		EXPECT_NE(debugfs(img, "stat a").find("Size of inline data: "), std::string::npos);
		EXPECT_EQ(debugfs(img, "stat d").find("Size of inline data"), std::string::npos);
		std::string ls = debugfs(img, "ls -p d");
		EXPECT_NE(ls.find("/2/040755/0/0/../"), std::string::npos) << "block 0 keeps the parent\n" << ls;
	}
}

// Deleting an inode whose attributes name forty inodes of their own: every count goes down
// and every value's inode goes, though the deletion's handle was sized for a few blocks
// (the handle grows, or its transaction is restarted, as the counts are dropped); with
// 1024-byte inodes each value inode is a block of its own.
TEST(Ext4Xattr, DeletingManyValueInodesStaysWithinItsHandle)
{
	std::string img = make_image("eai-many.img", "-b 1024 -I 1024 -N 256 -O ea_inode", "16M");
	const int values = 40;
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.create("many"), 0);
		ASSERT_EQ(fm.create("keep"), 0);
		for (int i = 0; i < values; i++) {
			char name[32];
			snprintf(name, sizeof(name), "trusted.v%02d", i);
			ASSERT_EQ(fm.set("many", name, pattern(2000, i)), 0) << name;
		}
		// One value is shared and stays with the other owner.
		ASSERT_EQ(fm.set("keep", "trusted.same", pattern(2000, 7)), 0);
		fm.finish();
	});
	// A later mount, so that no record is in the deletion's transaction already.
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		rcu_log log;
		EXPECT_EQ(fm.unlink("many"), 0);
		EXPECT_FALSE(said(log, "err=")) << joined(log);
		EXPECT_EQ(fm.get("keep", "trusted.same").second, pattern(2000, 7));
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	std::string free_inodes = dumpe2fs_field(img, "Free inodes");
	EXPECT_EQ(std::stoi(free_inodes), 256 - 11 - 2) << "the lost+found, keep and the shared value's inode are left";
	EXPECT_EQ(debugfs_value(img, "keep", "trusted.same").second, pattern(2000, 7));
}

namespace {

// Shrinks a record's extended part to `extra` bytes the way an older kernel would have left
// it: the attribute area (header, entries, values) moves down as one piece.
void shrink_extra_isize(std::vector<uint8_t> &raw, size_t rec, unsigned extra)
{
	unsigned old = raw[rec + 0x80] | raw[rec + 0x81] << 8;
	size_t from = rec + 128 + old, to = rec + 128 + extra, len = 256 - 128 - old;
	memmove(&raw[to], &raw[from], len);
	memset(&raw[to + len], 0, old - extra);
	raw[rec + 0x80] = (uint8_t)extra;
	raw[rec + 0x81] = 0;
}

int chmod_of(xfiles &fm, const std::string &p, umode_t mode)
{
	struct iattr ia = {};
	ia.ia_valid = ATTR_MODE;
	ia.ia_mode = mode;
	return setattr_of(fm, p, ia);
}

} // namespace

// Records with an extended part of 4 bytes grow to the volume's 32 when they are next
// written: attributes slide up when the area has room and the smallest entry that makes
// room enough moves to the block otherwise; a record without attributes only zeroes the new
// bytes. Every value reads back through us and debugfs, and e2fsck is clean.
TEST(Ext4Xattr, ExtendedPartGrowsByMovingAttributes)
{
	std::string dir = ext4_scratch("grow-tree");
	ASSERT_EQ(sh("rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir +
		     " && touch plain roomy full && setfattr -n trusted.a -v 1 roomy && "
		     "setfattr -n trusted.x1 -v 0x" + std::string(48, '1') + " full && "
		     "setfattr -n trusted.x2 -v 0x" + std::string(48, '2') + " full")
			  .status,
		  0);
	std::string img = ext4_scratch("grow.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -I 256 -O ^metadata_csum -d " + dir + " " + img +
		     " 16M")
			  .status,
		  0);
	ASSERT_EQ(debugfs(img, "stat full").find("File ACL: 0") != std::string::npos, true)
		<< "both values of full are in its record";
	std::vector<uint8_t> raw = slurp(img);
	for (const char *f : {"plain", "roomy", "full"})
		shrink_extra_isize(raw, record_offset(img, f), 4);
	spill(img, raw);
	std::string fsck;
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct {
			const char *name;
			bool to_block;
		} table[] = {{"plain", false}, {"roomy", false}, {"full", true}};
		for (auto &c : table) {
			SCOPED_TRACE(c.name);
			struct inode *in = fm.inode_of(c.name);
			ASSERT_NE(in, nullptr);
			EXPECT_EQ(EXT4_I(in)->i_extra_isize, 4);
			iput(in);
			ASSERT_EQ(chmod_of(fm, c.name, S_IFREG | 0600), 0);
			in = fm.inode_of(c.name);
			EXPECT_EQ(EXT4_I(in)->i_extra_isize, 32);
			EXPECT_EQ(EXT4_I(in)->i_xattr_block != 0, c.to_block);
			iput(in);
		}
		EXPECT_EQ(fm.get("roomy", "trusted.a").second, "1");
		EXPECT_EQ(fm.get("full", "trusted.x1").second, std::string(24, '\x11'));
		EXPECT_EQ(fm.get("full", "trusted.x2").second, std::string(24, '\x22'));
		fm.finish();
	});
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	for (const char *f : {"plain", "roomy", "full"})
		EXPECT_NE(debugfs(img, std::string("stat ") + f).find("Size of extra inode fields: 32"), std::string::npos)
			<< f;
	EXPECT_EQ(debugfs_value(img, "full", "trusted.x1").second, std::string(24, '\x11'));
	EXPECT_EQ(debugfs_value(img, "full", "trusted.x2").second, std::string(24, '\x22'));
}

// Growth never takes the inline content's attribute out of the record: with only it left the
// answer is -ENOSPC and the content stays; another attribute beside it goes to the block, and
// the empty value's offset stays inside the smaller area (e2fsck finds the content).
TEST(Ext4Xattr, ExtendedPartGrowthKeepsInlineContent)
{
	std::string dir = ext4_scratch("grow-inline-tree");
	ASSERT_EQ(sh("rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir +
		     " && head -c 128 /dev/zero | tr '\\0' d > only && head -c 60 /dev/zero | tr '\\0' b > both && "
		     "setfattr -n trusted.t -v 12345678 both")
			  .status,
		  0);
	std::string img = ext4_scratch("grow-inline.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -I 256 -O inline_data -d " + dir + " " + img + " 16M")
			  .status,
		  0);
	// Without a minimum, a failed growth is not retried at a smaller size.
	debugfs(img, "ssv min_extra_isize 0", true);
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct {
			const char *name;
			unsigned grow_to;
			int result;
		} table[] = {{"only", 36, -ENOSPC}, {"both", 76, 0}};
		for (auto &c : table) {
			SCOPED_TRACE(c.name);
			struct inode *in = fm.inode_of(c.name);
			ASSERT_NE(in, nullptr);
			struct ext4_iloc iloc;
			ASSERT_EQ(ext4_get_inode_loc(in, &iloc), 0);
			EXPECT_EQ(ext4_expand_extra_isize(in, c.grow_to, &iloc), c.result);
			EXPECT_EQ(EXT4_I(in)->i_extra_isize, c.result ? 32 : c.grow_to);
			EXPECT_TRUE(ext4_has_inline_data(in));
			iput(in);
		}
		EXPECT_EQ(fm.read("only"), std::string(128, 'd'));
		EXPECT_EQ(fm.read("both"), std::string(60, 'b'));
		EXPECT_EQ(fm.get("both", "trusted.t").second, "12345678");
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	EXPECT_NE(debugfs(img, "stat both").find("Size of extra inode fields: 76"), std::string::npos);
	EXPECT_EQ(debugfs_value(img, "both", "trusted.t").second, "12345678");
}

// Ten thousand files of a tree labelled on the host and copied by mke2fs -d, all sharing one
// attribute value in blocks and with small files inline: replacements (copied on write out
// of the shared blocks into new shared ones), removals, new values in blocks and content
// grown across the inline boundary. e2fsck -fn is clean afterwards (reference counts,
// hashes, checksums) and debugfs shows the values, the inline sizes and the contents.
TEST(Ext4Xattr, TenThousandFilesSharingBlocks)
{
	const int files = 10000;
	std::string dir = ext4_scratch("tenk-tree");
	std::string py = "import os\n"
			 "d='" + dir + "'\n"
			 "shared=bytes((i*3)%251 for i in range(200))\n"
			 "for k in range(10): os.makedirs(d+'/d%d'%k)\n"
			 "for i in range(" + std::to_string(files) + "):\n"
			 "  p=d+'/d%d/f%05d'%(i%10,i)\n"
			 "  open(p,'wb').write(bytes((i+j)%256 for j in range(i%150)))\n"
			 "  os.setxattr(p,'trusted.shared',shared)\n"
			 "  os.setxattr(p,'user.own',b'v%d'%i)\n";
	std::string script = ext4_scratch("tenk-mk.py");
	std::ofstream(script) << py;
	ASSERT_EQ(sh("rm -rf " + dir + " && python3 " + script).status, 0);
	std::string img = ext4_scratch("tenk.img");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -I 256 -N 11000 -O inline_data -d " + dir + " " + img +
		     " 96M")
			  .status,
		  0);
	auto path_of = [](int i) {
		char p[32];
		snprintf(p, sizeof(p), "d%d/f%05d", i % 10, i);
		return std::string(p);
	};
	auto content_of = [](int i) {
		std::string c((size_t)(i % 150), '\0');
		for (size_t j = 0; j < c.size(); j++)
			c[j] = (char)((i + (int)j) % 256);
		if (i % 13 == 0)
			c += std::string(100, (char)('A' + i % 26));
		return c;
	};
	auto replaced = [](int i) { return std::string(200, (char)('a' + i % 5)); };
	auto added = [](int i) { return std::string(300, (char)('0' + i % 4)); };
	run([&] {
		xfiles fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (int i = 0; i < files; i++) {
			std::string p = path_of(i);
			if (i % 3 == 0)
				ASSERT_EQ(fm.set(p, "trusted.shared", replaced(i), XATTR_REPLACE), 0) << p;
			if (i % 7 == 0)
				ASSERT_EQ(fm.remove(p, "user.own"), 0) << p;
			if (i % 11 == 0)
				ASSERT_EQ(fm.set(p, "trusted.new", added(i), XATTR_CREATE), 0) << p;
			if (i % 13 == 0)
				ASSERT_EQ(write_at(fm, p, i % 150, std::string(100, (char)('A' + i % 26))), 100) << p;
		}
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	for (int i = 0; i < files; i += 251) {
		std::string p = path_of(i);
		SCOPED_TRACE(p);
		std::string shared(200, '\0');
		for (int j = 0; j < 200; j++)
			shared[(size_t)j] = (char)((j * 3) % 251);
		EXPECT_EQ(debugfs_value(img, p, "trusted.shared").second, i % 3 == 0 ? replaced(i) : shared);
		auto own = debugfs_value(img, p, "user.own");
		EXPECT_EQ(own.first, i % 7 != 0);
		if (own.first)
			EXPECT_EQ(own.second, "v" + std::to_string(i));
		EXPECT_EQ(debugfs_value(img, p, "trusted.new").second, i % 11 == 0 ? added(i) : "");
		std::string want = content_of(i);
		std::string stat = debugfs(img, "stat " + p);
		bool inline_now = stat.find("Size of inline data") != std::string::npos;
		if (want.size() <= 60)
			EXPECT_TRUE(inline_now) << stat;
		std::string dumped = ext4_scratch("tenk-dump");
		debugfs(img, "dump " + p + " " + dumped);
		std::vector<uint8_t> got = slurp(dumped);
		std::string g(got.begin(), got.end());
		// debugfs dumps inline content to its capacity.
		if (inline_now && g.size() > want.size())
			g.resize(want.size());
		EXPECT_EQ(g, want);
	}
}
