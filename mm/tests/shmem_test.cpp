#include <string>
// tmpfs on the host: the mount options and their limits, remounting, fallocate against the
// size limit, holes (reading them allocates nothing; SEEK_HOLE and SEEK_DATA find them),
// truncation of what fallocate put past the end, symlink targets in memory and in a page,
// and the internal files of shared anonymous memory.
#include "tmpfs_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/page-flags.h>
#include <ombri/seq_file.h>
#include <ombri/exportfs.h>
#include <ombri/xattr.h>
#include <uapi/ombri/falloc.h>

#include "../internal.h"

using namespace tmpfs_test;

namespace {

// Runs fn with the machine's RAM counted as `pages`, as the percentage options see it.
template <typename Fn> void with_totalram(unsigned long pages, Fn fn)
{
	long delta = (long)pages - (long)totalram_pages();
	adjust_totalram(delta);
	fn();
	adjust_totalram(-delta);
}

TEST(Tmpfs, SizeOptions)
{
	run_in_task([] {
		struct {
			const char *options;
			int error;
			unsigned long max_blocks;
			const char *message;
		} cases[] = {
			{"size=50%", 0, 500, ""},
			{"size=100%", 0, 1000, ""},
			{"size=1k", 0, 1, ""},
			{"size=4096", 0, 1, ""},
			{"size=4097", 0, 2, ""},
			{"size=1M", 0, 256, ""},
			{"nr_blocks=10", 0, 10, ""},
			{"nr_blocks=1k", 0, 1024, ""},
			{"size=10x", -EINVAL, 0, "e tmpfs: Bad value for 'size'"},
			{"nr_blocks=7%", -EINVAL, 0, "e tmpfs: Bad value for 'nr_blocks'"},
			// 2^52 percent of 1000 pages: the product wraps to 0 in 64 bits, which would be
			// an unlimited mount.
			{"size=4503599627370496%", -EINVAL, 0, "e tmpfs: Bad value for 'size'"},
			{"size=18446744073709551%", -EINVAL, 0, "e tmpfs: Bad value for 'size'"},
			{"huge=never", 0, 500, ""},
			{"huge=always", -EINVAL, 0, "e tmpfs: Unsupported parameter 'huge'"},
			{"huge=advise", -EINVAL, 0, "e tmpfs: Unsupported parameter 'huge'"},
			{"mpol=default", -EINVAL, 0, "e tmpfs: Unsupported parameter 'mpol'"},
			{"bogus=1", -EINVAL, 0, "e tmpfs: Unknown parameter 'bogus'"},
			// No options: a user mount gets half of RAM.
			{"", 0, 500, ""},
		};
		with_totalram(1000, [&] {
			for (auto &c : cases) {
				tmpfs_mount m(c.options);
				EXPECT_EQ(m.error, c.error) << c.options;
				EXPECT_EQ(m.message, c.message) << c.options;
				if (!m.error)
					EXPECT_EQ(m.info()->max_blocks, c.max_blocks) << c.options;
			}
		});
	});
}

TEST(Tmpfs, RootOwnerAndModeOptions)
{
	run_in_task([] {
		struct {
			const char *options;
			int error;
			umode_t mode;
			unsigned int uid, gid;
		} cases[] = {
			{"", 0, S_IFDIR | 01777, 0, 0},
			{"mode=0700,uid=1000,gid=100", 0, S_IFDIR | 0700, 1000, 100},
			{"mode=017777", 0, S_IFDIR | 07777, 0, 0},
			{"uid=4294967294", 0, S_IFDIR | 01777, 4294967294u, 0},
			{"uid=4294967295", -EINVAL, 0, 0, 0},
			{"gid=4294967295", -EINVAL, 0, 0, 0},
			{"nr_inodes=2", 0, S_IFDIR | 01777, 0, 0},
		};
		for (auto &c : cases) {
			tmpfs_mount m(c.options);
			EXPECT_EQ(m.error, c.error) << c.options;
			if (m.error)
				continue;
			struct inode *root = d_inode(m.root());
			EXPECT_EQ(root->i_mode, c.mode) << c.options;
			EXPECT_EQ(__kuid_val(root->i_uid), c.uid) << c.options;
			EXPECT_EQ(__kgid_val(root->i_gid), c.gid) << c.options;
			struct kstatfs st = {};
			EXPECT_EQ(m.sb->s_op->statfs(m.root(), &st), 0);
			EXPECT_EQ(st.f_type, (long)TMPFS_MAGIC);
			EXPECT_EQ(st.f_bsize, 4096);
			EXPECT_EQ(st.f_namelen, 255);
		}
	});
}

// The mount table shows only what differs from a plain mount, in a fixed order.
TEST(Tmpfs, ShowOptionsListsWhatDiffersFromTheDefaults)
{
	run_in_task([] {
		struct {
			const char *options, *shown;
		} cases[] = {
			{"", ""},
			{"mode=1777,uid=0,gid=0", ""},
			{"mode=1776", ",mode=1776"},
			{"gid=100,uid=1000,mode=0700,nr_inodes=2,size=1M", ",size=1024k,nr_inodes=2,mode=700,uid=1000,gid=100"},
			{"size=1k", ",size=4k"},
			{"size=0,nr_inodes=0", ",size=0k,nr_inodes=0"}, // unlimited is not the default

		};
		for (auto &c : cases) {
			tmpfs_mount m(c.options);
			ASSERT_EQ(m.error, 0) << c.options;
			char buf[256] = {};
			struct seq_file seq = {};
			seq.buf = buf;
			seq.size = sizeof(buf);
			ASSERT_TRUE(m.sb->s_op->show_options);
			EXPECT_EQ(m.sb->s_op->show_options(&seq, m.root()), 0);
			EXPECT_EQ(std::string(buf, seq.count), c.shown) << c.options;
		}
	});
}

TEST(Tmpfs, RemountLimits)
{
	run_in_task([] {
		{
			tmpfs_mount unlimited("size=0");
			ASSERT_EQ(unlimited.error, 0);
			EXPECT_EQ(unlimited.info()->max_blocks, 0ul);
			EXPECT_EQ(unlimited.remount("size=1M"), -EINVAL);
			EXPECT_EQ(unlimited.message, "e tmpfs: Cannot retroactively limit size");
			EXPECT_EQ(unlimited.remount("nr_inodes=0,size=0"), 0);
		}
		{
			tmpfs_mount no_inode_limit("nr_inodes=0");
			ASSERT_EQ(no_inode_limit.error, 0);
			EXPECT_EQ(no_inode_limit.remount("nr_inodes=10"), -EINVAL);
			EXPECT_EQ(no_inode_limit.message, "e tmpfs: Cannot retroactively limit inodes");
		}
		{
			tmpfs_mount limited("nr_blocks=10,nr_inodes=4");
			ASSERT_EQ(limited.error, 0);
			tmpfs_file f(limited.mnt);
			ASSERT_EQ(vfs_fallocate(f.f, 0, 0, 3 * kPg), 0);
			// The root and the file are two inodes in use, three pages are.
			EXPECT_EQ(limited.remount("nr_blocks=2"), -EINVAL);
			EXPECT_EQ(limited.message, "e tmpfs: Too small a size for current use");
			EXPECT_EQ(limited.remount("nr_inodes=1"), -EINVAL);
			EXPECT_EQ(limited.message, "e tmpfs: Too few inodes for current use");
			EXPECT_EQ(limited.remount("nr_blocks=3,nr_inodes=2"), 0);
			EXPECT_EQ(limited.info()->max_blocks, 3ul);
			EXPECT_EQ(limited.info()->free_inodes, 0ul);
			// 0 lifts a limit.
			EXPECT_EQ(limited.remount("size=0"), 0);
			EXPECT_EQ(limited.info()->max_blocks, 0ul);
		}
	});
}

TEST(Tmpfs, FallocateAgainstTheSizeLimit)
{
	run_in_task([] {
		tmpfs_mount m("nr_blocks=10");
		ASSERT_EQ(m.error, 0);
		tmpfs_file f(m.mnt);
		// One page too many fails before anything is allocated.
		EXPECT_EQ(vfs_fallocate(f.f, 0, 0, 11 * kPg), -ENOSPC);
		EXPECT_EQ(f.mapping()->nrpages, 0ul);
		EXPECT_EQ(f.info()->alloced, 0ul);
		EXPECT_EQ(percpu_counter_sum(&m.info()->used_blocks), 0);
		EXPECT_EQ(i_size_read(f.inode()), 0);

		// Exactly the limit fits: the pages are there, unwritten, and the size grows.
		ASSERT_EQ(vfs_fallocate(f.f, 0, 0, 10 * kPg), 0);
		EXPECT_EQ(f.mapping()->nrpages, 10ul);
		EXPECT_EQ(f.info()->alloced, 10ul);
		EXPECT_EQ(f.inode()->i_blocks, 80);
		EXPECT_EQ(i_size_read(f.inode()), (loff_t)(10 * kPg));
		struct page *p = find_get_page(f.mapping(), 3);
		ASSERT_NE(p, nullptr);
		EXPECT_FALSE(PageUptodate(p));
		put_page(p);
		// An unwritten page reads as zeros.
		EXPECT_EQ(f.read(3 * kPg, 4), std::string(4, '\0'));

		// The mount is full: another file's first page does not fit.
		tmpfs_file g(m.mnt);
		EXPECT_EQ(g.write(0, "x"), -ENOSPC);
		struct kstatfs st = {};
		EXPECT_EQ(m.sb->s_op->statfs(m.root(), &st), 0);
		EXPECT_EQ(st.f_blocks, 10u);
		EXPECT_EQ(st.f_bfree, 0u);

		// Modes other than keeping the size and punching are refused.
		EXPECT_EQ(vfs_fallocate(f.f, FALLOC_FL_ZERO_RANGE, 0, kPg), -EOPNOTSUPP);

		// A hole punch gives the pages back to the mount.
		ASSERT_EQ(vfs_fallocate(f.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * kPg, 4 * kPg), 0);
		EXPECT_EQ(f.mapping()->nrpages, 6ul);
		EXPECT_EQ(f.info()->alloced, 6ul);
		EXPECT_EQ(percpu_counter_sum(&m.info()->used_blocks), 6);
		EXPECT_EQ(g.write(0, "x"), 1);
	});
}

TEST(Tmpfs, FallocatedPagesPastTheEndGoWithATruncationToTheSameSize)
{
	run_in_task([] {
		tmpfs_mount m;
		tmpfs_file f(m.mnt);
		ASSERT_EQ(f.write(0, std::string(kPg, 'a')), (ssize_t)kPg);
		ASSERT_EQ(vfs_fallocate(f.f, FALLOC_FL_KEEP_SIZE, 0, 4 * kPg), 0);
		EXPECT_EQ(i_size_read(f.inode()), (loff_t)kPg);
		EXPECT_EQ(f.mapping()->nrpages, 4ul);
		ASSERT_EQ(do_truncate(f.f->f_path.dentry, kPg, ATTR_MTIME | ATTR_CTIME, f.f), 0);
		EXPECT_EQ(f.mapping()->nrpages, 1ul);
		EXPECT_EQ(f.info()->alloced, 1ul);
		EXPECT_EQ(f.read(0, 3), "aaa");
	});
}

TEST(Tmpfs, HolesReadAsZerosAndAreFoundBySeeking)
{
	run_in_task([] {
		tmpfs_mount m;
		tmpfs_file f(m.mnt);
		ASSERT_EQ(f.write(0, std::string(kPg, 'a')), (ssize_t)kPg);
		ASSERT_EQ(f.write(2 * kPg, std::string(kPg, 'c')), (ssize_t)kPg);
		ASSERT_EQ(f.mapping()->nrpages, 2ul);

		// A user read through the hole: zeros, and no page is allocated for them.
		cred_test::user_memory um;
		auto buf = um.alloc<char>(3 * kPg);
		loff_t pos = 0;
		EXPECT_EQ(vfs_read(f.f, buf, 3 * kPg, &pos), (ssize_t)(3 * kPg));
		EXPECT_EQ(std::string(buf.k + kPg - 1, 3), std::string("a") + '\0' + '\0');
		EXPECT_EQ(std::string(buf.k + 2 * kPg - 1, 2), std::string(1, '\0') + "c");
		EXPECT_EQ(f.mapping()->nrpages, 2ul);

		struct {
			loff_t offset;
			int whence;
			loff_t want;
		} cases[] = {
			{0, SEEK_HOLE, 4096},
			{4096, SEEK_DATA, 8192},
			{4095, SEEK_HOLE, 4096},
			{4096, SEEK_HOLE, 4096},
			{0, SEEK_DATA, 0},
			{5000, SEEK_DATA, 8192},
			{8192, SEEK_HOLE, 12288},
			{12287, SEEK_DATA, 12287},
			{12288, SEEK_DATA, -ENXIO},
			{12288, SEEK_HOLE, -ENXIO},
			{-1, SEEK_DATA, -ENXIO},
		};
		for (auto &c : cases)
			EXPECT_EQ(vfs_llseek(f.f, c.offset, c.whence), c.want) << c.offset << " " << c.whence;

		// Unwritten fallocated pages are holes too.
		ASSERT_EQ(vfs_fallocate(f.f, FALLOC_FL_KEEP_SIZE, kPg, kPg), 0);
		EXPECT_EQ(vfs_llseek(f.f, 0, SEEK_HOLE), 4096);
		EXPECT_EQ(vfs_llseek(f.f, 4096, SEEK_DATA), 8192);
	});
}

TEST(Tmpfs, FaultInsideAHolePunchWaitsThenRetries)
{
	run_in_task([] {
		tmpfs_mount m;
		tmpfs_file f(m.mnt);
		ASSERT_EQ(f.write(0, std::string(3 * kPg, 'h')), (ssize_t)(3 * kPg));
		// The punch stalls on this page's lock with its range published.
		struct page *held = find_lock_page(f.mapping(), 1);
		ASSERT_NE(held, nullptr);
		sim_task punch;
		punch.start(2, [&] {
			EXPECT_EQ(vfs_fallocate(f.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 3 * kPg), 0);
		});
		ASSERT_TRUE(wait_until([&] { return READ_ONCE(f.inode()->i_private) != nullptr; }));

		struct vm_area_struct vma = {};
		vma.vm_file = f.f;
		vma.vm_flags = VM_READ | VM_SHARED;
		vm_fault_t result = 0;
		sim_task fault;
		fault.start(3, [&] {
			struct vm_fault vmf = {};
			vmf.vma = &vma;
			vmf.pgoff = 0;
			result = shmem_vm_ops.fault(&vmf);
		});
		// The fault sleeps until the punch is through, and brings no page back meanwhile.
		ASSERT_TRUE(wait_until([&] { return fault.task()->state == TASK_UNINTERRUPTIBLE; }));
		EXPECT_FALSE(fault.done());
		unlock_page(held);
		put_page(held);
		ASSERT_TRUE(punch.finish());
		ASSERT_TRUE(fault.finish());
		EXPECT_EQ(result, (vm_fault_t)VM_FAULT_NOPAGE);
		EXPECT_EQ(f.mapping()->nrpages, 0ul);
		EXPECT_EQ(f.inode()->i_private, nullptr);

		// The retry finds a fresh, zeroed page.
		struct vm_fault vmf = {};
		vmf.vma = &vma;
		vmf.pgoff = 0;
		ASSERT_EQ(shmem_vm_ops.fault(&vmf), (vm_fault_t)VM_FAULT_LOCKED);
		EXPECT_EQ(((char *)page_address(vmf.page))[0], 0);
		unlock_page(vmf.page);
		put_page(vmf.page);
	});
}

TEST(Tmpfs, SymlinkTargets)
{
	run_in_task([] {
		tmpfs_mount m;
		struct inode *dir = d_inode(m.root());
		struct {
			size_t length;
			int error;
			bool in_memory;
		} cases[] = {
			{100, 0, true},
			{127, 0, true},
			{128, 0, false},
			{200, 0, false},
			{4095, 0, false},
			{4096, -ENAMETOOLONG, false},
			{5000, -ENAMETOOLONG, false},
		};
		int n = 0;
		for (auto &c : cases) {
			std::string name = "l" + std::to_string(n++);
			std::string target(c.length, 't');
			target[0] = '/';
			target[c.length - 1] = 'z';
			struct dentry *d = new_entry(m.root(), name.c_str());
			ASSERT_NE(d, nullptr);
			loff_t dir_size = dir->i_size;
			EXPECT_EQ(dir->i_op->symlink(dir, d, target.c_str()), c.error) << c.length;
			if (c.error) {
				EXPECT_EQ(d_inode(d), nullptr);
				EXPECT_EQ(dir->i_size, dir_size);
				dput(d);
				continue;
			}
			struct inode *inode = d_inode(d);
			EXPECT_EQ(inode->i_size, (loff_t)c.length) << c.length;
			EXPECT_EQ(dir->i_size, dir_size + 20);
			EXPECT_EQ(inode->i_mapping->nrpages, c.in_memory ? 0ul : 1ul) << c.length;
			DEFINE_DELAYED_CALL(done);
			const char *link = inode->i_op->get_link(d, inode, &done);
			ASSERT_FALSE(IS_ERR(link)) << c.length;
			EXPECT_EQ(std::string(link), target) << c.length;
			do_delayed_call(&done);
			// The lock-free walk reads a page target only from the cache.
			DEFINE_DELAYED_CALL(rcu_done);
			link = inode->i_op->get_link(nullptr, inode, &rcu_done);
			EXPECT_EQ(std::string(link), target) << c.length;
			do_delayed_call(&rcu_done);
			dput(d);
		}
	});
}

TEST(Tmpfs, DirectorySizesCountEntries)
{
	run_in_task([] {
		tmpfs_mount m;
		struct inode *dir = d_inode(m.root());
		EXPECT_EQ(dir->i_size, 40);
		EXPECT_EQ(dir->i_nlink, 2u);
		struct dentry *sub = new_entry(m.root(), "sub");
		ASSERT_EQ(dir->i_op->mkdir(dir, sub, 0755), 0);
		struct dentry *file = new_entry(m.root(), "file");
		ASSERT_EQ(dir->i_op->create(dir, file, 0644, false), 0);
		EXPECT_EQ(dir->i_size, 80);
		EXPECT_EQ(dir->i_nlink, 3u);
		EXPECT_EQ(d_inode(sub)->i_size, 40);
		EXPECT_EQ(d_inode(file)->i_mapping->a_ops, &shmem_aops);
		EXPECT_EQ(SHMEM_I(d_inode(file))->seals, (unsigned)F_SEAL_SEAL);
		EXPECT_EQ(dir->i_op->rename(dir, file, dir, sub, RENAME_WHITEOUT << 1), -EINVAL);
		struct dentry *child = new_entry(sub, "c");
		ASSERT_EQ(d_inode(sub)->i_op->create(d_inode(sub), child, 0644, false), 0);
		EXPECT_EQ(dir->i_op->rmdir(dir, sub), -ENOTEMPTY);
		EXPECT_EQ(d_inode(sub)->i_op->unlink(d_inode(sub), child), 0);
		d_delete(child);
		dput(child);
		EXPECT_EQ(dir->i_op->rmdir(dir, sub), 0);
		d_delete(sub);
		dput(sub);
		EXPECT_EQ(dir->i_size, 60);
		EXPECT_EQ(dir->i_nlink, 2u);
		dput(file);
	});
}

TEST(Tmpfs, InodeLimit)
{
	run_in_task([] {
		tmpfs_mount m("nr_inodes=2");
		ASSERT_EQ(m.error, 0);
		struct inode *dir = d_inode(m.root());
		// The root took one of the two.
		struct dentry *a = new_entry(m.root(), "a");
		ASSERT_EQ(dir->i_op->create(dir, a, 0644, false), 0);
		EXPECT_EQ(m.info()->free_inodes, 0ul);
		struct dentry *b = new_entry(m.root(), "b");
		EXPECT_EQ(dir->i_op->create(dir, b, 0644, false), -ENOSPC);
		// A second name of a file counts too.
		EXPECT_EQ(dir->i_op->link(a, dir, b), -ENOSPC);
		dput(b);
		dput(a);
	});
}

TEST(Tmpfs, KernelFilesAndTheInternalMount)
{
	run_in_task([] {
		tmpfs_up();
		EXPECT_EQ(shm_mnt->mnt_sb->s_magic, (unsigned long)TMPFS_MAGIC);
		EXPECT_TRUE(shm_mnt->mnt_sb->s_flags & SB_NOUSER);
		EXPECT_EQ(SHMEM_SB(shm_mnt->mnt_sb)->max_blocks, 0ul);
		struct {
			loff_t size;
			long error;
		} cases[] = {
			{0, 0},
			{3 * (loff_t)kPg, 0},
			{MAX_LFS_FILESIZE, -ENOMEM},  // more than the commit limit allows
			{-1, -EINVAL},
		};
		for (auto &c : cases) {
			struct file *f = shmem_kernel_file_setup("dev/zero", c.size, 0);
			if (c.error) {
				EXPECT_EQ(PTR_ERR(f), c.error) << c.size;
				continue;
			}
			ASSERT_FALSE(IS_ERR(f));
			EXPECT_EQ(i_size_read(file_inode(f)), c.size);
			EXPECT_EQ(file_inode(f)->i_nlink, 0u);
			EXPECT_TRUE(IS_PRIVATE(file_inode(f)));
			EXPECT_TRUE(shmem_mapping(f->f_mapping));
			fput(f);
		}
		flush_delayed_fput();
	});
}

// Every kind of tmpfs inode keeps "security." and "trusted." attributes of its own; other
// name spaces are not offered, and a listing shows "trusted." names to the administrator
// alone. An inode's attributes go with it.
TEST(Tmpfs, AttributesOfEveryKindOfInode)
{
	run_in_task([] {
		tmpfs_mount m;
		struct inode *dir = d_inode(m.root());
		struct dentry *file = new_entry(m.root(), "file"), *sub = new_entry(m.root(), "sub"),
			      *fifo = new_entry(m.root(), "fifo"), *link = new_entry(m.root(), "link");
		ASSERT_EQ(dir->i_op->create(dir, file, 0644, true), 0);
		ASSERT_EQ(dir->i_op->mkdir(dir, sub, 0755), 0);
		ASSERT_EQ(dir->i_op->mknod(dir, fifo, S_IFIFO | 0644, 0), 0);
		ASSERT_EQ(dir->i_op->symlink(dir, link, "file"), 0);
		for (struct dentry *d : {file, sub, fifo, link, m.root()}) {
			SCOPED_TRACE(std::string((const char *)d->d_name.name, d->d_name.len));
			EXPECT_TRUE(d_inode(d)->i_opflags & IOP_XATTR);
			EXPECT_EQ(vfs_setxattr(d, "security.label", "s0", 2, 0), 0);
			EXPECT_EQ(vfs_setxattr(d, "trusted.t", "x", 1, XATTR_CREATE), 0);
			EXPECT_EQ(vfs_setxattr(d, "trusted.t", "yy", 2, XATTR_CREATE), -EEXIST);
			EXPECT_EQ(vfs_setxattr(d, "trusted.u", "z", 1, XATTR_REPLACE), -ENODATA);
			// "user." is refused by tmpfs, or before it for what is no file or directory.
			bool plain = S_ISREG(d_inode(d)->i_mode) || S_ISDIR(d_inode(d)->i_mode);
			EXPECT_EQ(vfs_setxattr(d, "user.u", "z", 1, 0), plain ? -EOPNOTSUPP : -EPERM);
			EXPECT_EQ(vfs_setxattr(d, "trusted.", "z", 1, 0), -EINVAL);
			char buf[16];
			EXPECT_EQ(vfs_getxattr(d, "security.label", buf, sizeof(buf)), 2);
			EXPECT_EQ(std::string(buf, 2), "s0");
			EXPECT_EQ(vfs_getxattr(d, "security.label", buf, 1), -ERANGE);
			EXPECT_EQ(vfs_getxattr(d, "security.other", buf, sizeof(buf)), -ENODATA);
			char names[64];
			ssize_t n = vfs_listxattr(d, names, sizeof(names));
			std::string all(names, n > 0 ? (size_t)n : 0);
			EXPECT_NE(all.find(std::string("security.label\0", 15)), std::string::npos) << n;
			EXPECT_NE(all.find(std::string("trusted.t\0", 10)), std::string::npos) << n;
			EXPECT_EQ(vfs_listxattr(d, nullptr, 0), n);
			EXPECT_EQ(vfs_listxattr(d, names, (size_t)n - 1), -ERANGE);
			{
				cred_test::without_capability no_admin(CAP_SYS_ADMIN);
				EXPECT_EQ(vfs_listxattr(d, nullptr, 0), (ssize_t)sizeof("security.label"));
				EXPECT_EQ(vfs_setxattr(d, "trusted.v", "v", 1, 0), -EPERM);
			}
			EXPECT_EQ(vfs_removexattr(d, "trusted.t"), 0);
			EXPECT_EQ(vfs_removexattr(d, "trusted.t"), -ENODATA);
		}
		// A second file does not see the first one's attributes.
		struct dentry *other = new_entry(m.root(), "other");
		ASSERT_EQ(dir->i_op->create(dir, other, 0644, true), 0);
		char buf[4];
		EXPECT_EQ(vfs_getxattr(other, "security.label", buf, sizeof(buf)), -ENODATA);
		for (struct dentry *d : {file, sub, fifo, link, other})
			dput(d);
	});
}

// A handle is the generation and both halves of the inode number; it finds the file again
// while the file lives, and nothing once it is gone or when the generation differs.
TEST(Tmpfs, FileHandlesFindTheFileByNumberAndGeneration)
{
	run_in_task([] {
		tmpfs_mount m;
		struct super_block *sb = m.root()->d_sb;
		auto *ops = (const struct export_operations *)sb->s_export_op;
		ASSERT_NE(ops, nullptr);
		struct inode *dir = d_inode(m.root());
		struct dentry *d = new_entry(m.root(), "handled");
		ASSERT_EQ(dir->i_op->create(dir, d, 0644, true), 0);
		struct inode *inode = d_inode(d);
		inode->i_ino = 0x123456789ull; // a number past 32 bits keeps its high half
		inode->i_generation = 77;

		u32 fh[4] = {};
		int len = 2;
		EXPECT_EQ(ops->encode_fh(inode, fh, &len, nullptr), FILEID_INVALID);
		EXPECT_EQ(len, 3);
		EXPECT_TRUE(inode_unhashed(inode));
		len = 4;
		EXPECT_EQ(ops->encode_fh(inode, fh, &len, nullptr), FILEID_INO32_GEN);
		EXPECT_EQ(len, 3);
		EXPECT_EQ(fh[0], 77u);
		EXPECT_EQ(fh[1], 0x23456789u);
		EXPECT_EQ(fh[2], 0x1u);
		EXPECT_FALSE(inode_unhashed(inode));

		auto decode = [&](const u32 *words, int words_len) -> struct dentry * {
			struct fid fid = {};
			memcpy(fid.raw, words, 3 * sizeof(u32));
			return ops->fh_to_dentry(sb, &fid, words_len, FILEID_INO32_GEN);
		};
		struct dentry *found = decode(fh, 3);
		EXPECT_EQ(found, d);
		if (!IS_ERR_OR_NULL(found))
			dput(found);
		EXPECT_EQ(decode(fh, 2), nullptr);
		u32 old_generation[3] = {76, fh[1], fh[2]}, other_half[3] = {77, fh[1], 0};
		EXPECT_EQ(decode(old_generation, 3), nullptr);
		EXPECT_EQ(decode(other_half, 3), nullptr);
		EXPECT_EQ(ops->get_parent(d), ERR_PTR(-ESTALE));

		// Removed and gone, the file is not found again.
		ASSERT_EQ(dir->i_op->unlink(dir, d), 0);
		d_delete(d);
		dput(d);
		EXPECT_EQ(decode(fh, 3), nullptr);
	});
}

} // namespace
