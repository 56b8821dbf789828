// Opening by name, truncation, access checks and attribute calls on the host, and reading,
// writing and seeking through descriptors: a small file system walked from a descriptor of
// its root, called through the system calls with names and buffers in user memory.
#include "file_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/fs_struct.h>
#include <ombri/namei.h>
#include <ombri/uio.h>

#include "../open_internal.h"

using namespace vfs_test;
using namespace file_test;

extern "C" {
// These prototypes are written by hand. With C linkage a parameter type that differs from the
// definition is caught neither by the compiler nor by the linker, so a changed system call
// signature has to be changed here too.
long sys_openat(int, const char *, int, umode_t);
long compat_sys_openat(int, const char *, int, umode_t);
long sys_close(unsigned int);
long sys_read(unsigned int, char *, size_t);
long sys_write(unsigned int, const char *, size_t);
long sys_pread64(unsigned int, char *, size_t, loff_t);
long sys_pwrite64(unsigned int, const char *, size_t, loff_t);
long sys_lseek(unsigned int, off_t, unsigned int);
long sys_readv(unsigned long, const struct iovec *, unsigned long);
long sys_writev(unsigned long, const struct iovec *, unsigned long);
long sys_preadv2(unsigned long, const struct iovec *, unsigned long, unsigned long, unsigned long, int);
long sys_ftruncate(unsigned int, unsigned long);
long sys_faccessat(int, const char *, int);
long sys_fchdir(unsigned int);
long sys_fchmodat(int, const char *, umode_t);
long sys_fchownat(int, const char *, uid_t, gid_t, int);
long sys_fallocate(int, int, loff_t, loff_t);
long sys_chown16(const char *, u16, u16);
long sys_lchown16(const char *, u16, u16);
long sys_fchown16(unsigned int, u16, u16);
}

namespace {

// O_TMPFILE carries O_DIRECTORY along with the bare __O_TMPFILE bit, which is why the first table
// expects LOOKUP_DIRECTORY for it and -EINVAL for __O_TMPFILE alone.
constexpr int kTmpfile = O_TMPFILE;

// One test's machine: a private table, the file system, user memory and its root's fd.
struct env {
	// Members are initialised in this order and destroyed in reverse. The root descriptor comes
	// last because root_fd() needs the file system and should land in the private table that t
	// sets up.
	tfs fs;
	own_files t{4096};
	cred_test::user_memory um;
	int root = fs.root_fd();

	// Opens name relative to the root descriptor. The name is first placed in user memory, since
	// the system call reads it through a user pointer. Returns a descriptor or a negative errno;
	// mode matters when a file is created.
	long open(const char *name, int flags, umode_t mode = 0644)
	{
		return sys_openat(root, um.str(name), flags, mode);
	}
	// Takes no reference, so the pointer is good only as long as the descriptor stays open.
	struct file *file_of(long fd) { return __fcheck_files(current->files, (unsigned int)fd); }
};

// Checks the translation alone, with no file system. An unknown bit (0x40000000) is dropped,
// __O_SYNC comes back as the full O_SYNC, access mode 3 asks for both read and write, and O_PATH
// sheds O_RDWR and O_TRUNC but keeps O_DIRECTORY.
TEST(Open, FlagsAreCleanedIntoTheRequest)
{
	// Rows that expect an error give just the first two values. The remaining columns are then
	// zero and are not compared.
	struct {
		int flags;
		int err, req_flags, access, intent, lookup;
	} cases[] = {
		{O_RDONLY, 0, O_RDONLY, MAY_READ, LOOKUP_OPEN, LOOKUP_FOLLOW},
		{O_WRONLY | O_TRUNC, 0, O_WRONLY | O_TRUNC, MAY_WRITE, LOOKUP_OPEN, LOOKUP_FOLLOW},
		{3, 0, 3, MAY_READ | MAY_WRITE, LOOKUP_OPEN, LOOKUP_FOLLOW},
		{O_RDWR | O_APPEND | O_CLOEXEC, 0, O_RDWR | O_APPEND, MAY_READ | MAY_WRITE | MAY_APPEND, LOOKUP_OPEN,
		 LOOKUP_FOLLOW},
		{O_CREAT | O_EXCL | O_NOFOLLOW, 0, O_CREAT | O_EXCL | O_NOFOLLOW, MAY_READ,
		 LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL, 0},
		{O_SYNC, 0, O_SYNC, MAY_READ, LOOKUP_OPEN, LOOKUP_FOLLOW},
		{__O_SYNC, 0, O_SYNC, MAY_READ, LOOKUP_OPEN, LOOKUP_FOLLOW},
		{O_PATH | O_RDWR | O_TRUNC | O_DIRECTORY, 0, O_PATH | O_DIRECTORY, 0, 0, LOOKUP_FOLLOW | LOOKUP_DIRECTORY},
		{kTmpfile | O_RDWR, 0, kTmpfile | O_RDWR, MAY_READ | MAY_WRITE, LOOKUP_OPEN, LOOKUP_FOLLOW | LOOKUP_DIRECTORY},
		{kTmpfile, -EINVAL},
		{kTmpfile | O_RDWR | O_CREAT, -EINVAL},
		{__O_TMPFILE | O_RDWR, -EINVAL},
		{0x40000000 | O_RDONLY, 0, O_RDONLY, MAY_READ, LOOKUP_OPEN, LOOKUP_FOLLOW},
	};
	for (auto &c : cases) {
		struct open_request op = {};
		EXPECT_EQ(open_build_request(c.flags, 0644, &op), c.err) << std::hex << c.flags;
		if (c.err)
			continue;
		EXPECT_EQ(op.req_flags, c.req_flags) << std::hex << c.flags;
		EXPECT_EQ(op.req_access, c.access) << std::hex << c.flags;
		EXPECT_EQ(op.req_intent, c.intent) << std::hex << c.flags;
		EXPECT_EQ(op.req_lookup, c.lookup) << std::hex << c.flags;
		// The mode passed in is always 0644, but it survives, with the regular-file type added,
		// only when the flags can create a file. Plain O_RDONLY must yield 0.
		EXPECT_EQ(op.req_mode, (c.flags & (O_CREAT | __O_TMPFILE)) ? S_IFREG | 0644 : 0) << std::hex << c.flags;
	}
}

TEST(Open, LastComponentErrors)
{
	run_in_task([&] {
		env e;
		e.fs.file("f");
		e.fs.dir("d");
		e.fs.symlink("l", "f");
		e.fs.file("fifo", S_IFIFO | 0666);
		// A trailing slash demands a directory: "f/" is -ENOTDIR because f is a regular file, and
		// "new/" with O_CREAT is -EISDIR because open does not create directories. O_CREAT on an
		// existing directory is refused even for reading.
		struct {
			const char *name;
			int flags;
			long want;
		} cases[] = {
			{"f", O_CREAT | O_EXCL | O_RDWR, -EEXIST},
			{"missing", O_RDONLY, -ENOENT},
			{"f", O_RDONLY | O_DIRECTORY, -ENOTDIR},
			{"f/", O_RDONLY, -ENOTDIR},
			{"d", O_WRONLY, -EISDIR},
			{"d", O_CREAT | O_RDONLY, -EISDIR},
			{"new/", O_CREAT | O_RDWR, -EISDIR},
			{"l", O_RDONLY | O_NOFOLLOW, -ELOOP},
			{"missing/x", O_RDONLY, -ENOENT},
			{"f/x", O_CREAT | O_RDWR, -ENOTDIR},
		};
		// Each row expects a failure, so there is no descriptor to close here.
		for (auto &c : cases)
			EXPECT_EQ(e.open(c.name, c.flags), c.want) << c.name << " " << std::hex << c.flags;
		// What succeeds: the link followed, a directory read-only, a FIFO with O_TRUNC.
		for (const char *name : {"l", "d", "."}) {
			long fd = e.open(name, O_RDONLY);
			EXPECT_GE(fd, 0) << name;
			sys_close((unsigned)fd);
		}
		// O_TRUNC applies to regular files; on a FIFO it must not turn the open into an error.
		long fd = e.open("fifo", O_RDWR | O_TRUNC);
		EXPECT_GE(fd, 0);
		sys_close((unsigned)fd);
		// A bad or non-directory starting descriptor.
		EXPECT_EQ(sys_openat(99, e.um.str("f"), O_RDONLY, 0), -EBADF);
		// The starting descriptor is valid but names a regular file, so the walk fails with
		// -ENOTDIR before it can matter that "x" does not exist.
		long ffd = e.open("f", O_RDONLY);
		EXPECT_EQ(sys_openat((int)ffd, e.um.str("x"), O_RDONLY, 0), -ENOTDIR);
	});
}

TEST(Open, CreateExclusiveWritesAndReadsBack)
{
	run_in_task([&] {
		env e;
		long fd = e.open("new", O_CREAT | O_EXCL | O_RDWR, 0640);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(e.open("new", O_CREAT | O_EXCL | O_RDWR), -EEXIST);
		struct file *f = e.file_of(fd);
		EXPECT_EQ(file_inode(f)->i_mode, S_IFREG | 0640);
		EXPECT_TRUE(f->f_mode & FMODE_CAN_WRITE);
		EXPECT_FALSE(f->f_flags & (O_CREAT | O_EXCL)) << "creation flags are not kept";

		// 5000 bytes cross a page boundary with 4 KiB pages, and neighbouring bytes of the pattern
		// differ, so data shifted by one byte would fail the comparison.
		auto buf = e.um.alloc<char>(5000);
		for (int i = 0; i < 5000; i++)
			buf[i] = (char)(i * 7);
		// The task's I/O counters accumulate over its whole life, so the test compares
		// differences: one write call, 5000 bytes.
		u64 syscw = current->ioac.syscw, wchar = current->ioac.wchar;
		EXPECT_EQ(sys_write((unsigned)fd, buf, 5000), 5000);
		EXPECT_EQ(current->ioac.wchar - wchar, 5000u);
		EXPECT_EQ(current->ioac.syscw - syscw, 1u);
		EXPECT_EQ(f->f_pos, 5000);
		auto back = e.um.alloc<char>(5000);
		EXPECT_EQ(sys_pread64((unsigned)fd, back, 5000, 0), 5000);
		EXPECT_EQ(memcmp(back.k, buf.k, 5000), 0);
		EXPECT_EQ(f->f_pos, 5000) << "pread leaves the position alone";
		EXPECT_EQ(sys_pread64((unsigned)fd, back, 10, -1), -EINVAL);
		EXPECT_EQ(sys_read((unsigned)fd, back, 10), 0) << "at the end";
		// A positioned write that straddles the end: 4995 + 10 makes the size 5005, while the
		// descriptor's own position remains 5000.
		EXPECT_EQ(sys_pwrite64((unsigned)fd, buf, 10, 4995), 10);
		EXPECT_EQ(i_size_read(file_inode(f)), 5005);
		EXPECT_EQ(sys_close((unsigned)fd), 0);

		// O_TRUNC on the existing file empties it; read-only descriptors do not write.
		fd = e.open("new", O_RDONLY | O_TRUNC);
		ASSERT_GE(fd, 0);
		// O_TRUNC takes effect although the descriptor is read-only. Truncating at open is
		// separate from the right to write through the descriptor, which the next line finds
		// missing.
		EXPECT_EQ(i_size_read(file_inode(e.file_of(fd))), 0);
		EXPECT_EQ(sys_write((unsigned)fd, buf, 1), -EBADF);
	});
}

// An unnamed file is created in the directory that the name gives. Read-only access is refused
// since nobody could ever put data into the file through that descriptor.
TEST(Open, TmpfileNeedsWriteAccessAndIsLinkableUnlessExclusive)
{
	run_in_task([&] {
		env e;
		EXPECT_EQ(e.open(".", kTmpfile | O_RDONLY), -EINVAL);
		EXPECT_EQ(e.open(".", kTmpfile | O_RDWR | O_CREAT), -EINVAL);
		for (int excl : {0, O_EXCL}) {
			long fd = e.open(".", kTmpfile | O_RDWR | excl, 0600);
			ASSERT_GE(fd, 0) << excl;
			struct inode *inode = file_inode(e.file_of(fd));
			// The file has never had a name, so its link count is 0 and the open descriptor is
			// what keeps it alive.
			EXPECT_EQ(inode->i_nlink, 0u);
			EXPECT_EQ(inode->i_mode, S_IFREG | 0600);
			// I_LINKABLE lets a later link call give the file a name. O_EXCL gives that up, so the
			// bit must be set for excl == 0 and clear for O_EXCL.
			EXPECT_EQ((inode->i_state & I_LINKABLE) != 0, excl == 0) << excl;
			EXPECT_EQ(sys_close((unsigned)fd), 0);
		}
		// A file system without tmpfile refuses it.
		struct dentry *plain = e.fs.fs.add(e.fs.fs.root, "plain", S_IFDIR | 0777);
		(void)plain;
		// This directory was added through the inner e.fs.fs instead of e.fs.dir(). The access
		// mode and flags are valid, so the error comes from the directory's lack of a tmpfile
		// operation.
		EXPECT_EQ(e.open("plain", kTmpfile | O_RDWR), -EOPNOTSUPP);
	});
}

TEST(Open, PathOnlyOpensNothing)
{
	run_in_task([&] {
		env e;
		struct inode *inode = e.fs.file("f", S_IFREG | 0000, "contents");
		long fd = e.open("f", O_PATH | O_RDWR | O_TRUNC);
		ASSERT_GE(fd, 0) << "no permission check on the file itself";
		// "contents" is 8 bytes long, so an unchanged size shows that O_TRUNC was ignored.
		EXPECT_EQ(i_size_read(inode), 8) << "nothing truncated";
		EXPECT_EQ(atomic_read(&inode->i_writecount), 0) << "no write access taken";
		struct file *f = e.file_of(fd);
		// The comparison is for equality, not for single bits: with no read, write or seek mode
		// present, the three calls below all end in -EBADF.
		EXPECT_EQ(f->f_mode, (fmode_t)(FMODE_PATH | FMODE_OPENED));
		auto buf = e.um.alloc<char>(8);
		EXPECT_EQ(sys_read((unsigned)fd, buf, 8), -EBADF);
		EXPECT_EQ(sys_write((unsigned)fd, buf, 8), -EBADF);
		EXPECT_EQ(sys_lseek((unsigned)fd, 0, SEEK_SET), -EBADF);
		EXPECT_EQ(sys_close((unsigned)fd), 0);
	});
}

// 0x7FFFFFFF is the largest size a signed 32-bit offset can express, so one byte more makes the
// compat open fail. The native call opens the same 3 GiB file without being passed O_LARGEFILE.
TEST(Open, LargeFilesNeedOLargefileOnlyFromThe32BitCall)
{
	run_in_task([&] {
		env e;
		struct inode *inode = e.fs.file("big");
		struct {
			loff_t size;
			bool compat;
			long want;
		} cases[] = {
			{0x7FFFFFFF, true, 0}, {0x80000000, true, -EOVERFLOW}, {3LL << 30, true, -EOVERFLOW},
			{3LL << 30, false, 0},
		};
		for (auto &c : cases) {
			// Sets the recorded size only; no gigabytes of data are stored.
			i_size_write(inode, c.size);
			long fd = c.compat ? compat_sys_openat(e.root, e.um.str("big"), O_RDONLY, 0)
					   : sys_openat(e.root, e.um.str("big"), O_RDONLY, 0);
			// A successful open returns some descriptor number, which is folded to 0 so that
			// success and errors can share one expected column.
			EXPECT_EQ(fd < 0 ? fd : 0, c.want) << c.size << " compat " << c.compat;
			if (fd >= 0)
				sys_close((unsigned)fd);
		}
	});
}

// The restriction concerns opening an existing file with O_CREAT in a sticky directory when the
// file belongs to neither the caller nor the directory's owner. Level 1 covers world-writable
// directories; level 2 adds group-writable ones. FIFOs and regular files have separate settings.
TEST(Open, ProtectedFifosAndRegularFilesInStickyDirectories)
{
	// Directory owned by 2, file owned by 1, caller 3.
	struct {
		const char *what;
		umode_t file_mode;
		umode_t dir_mode;
		int fifos, regular;
		long want;
	} cases[] = {
		{"fifo, world-writable, 1", S_IFIFO | 0666, 01777, 1, 0, -EACCES},
		{"fifo, world-writable, 0", S_IFIFO | 0666, 01777, 0, 0, 0},
		{"fifo, group-writable, 1", S_IFIFO | 0666, 01770, 1, 0, 0},
		{"fifo, group-writable, 2", S_IFIFO | 0666, 01770, 2, 0, -EACCES},
		{"fifo, not sticky, 2", S_IFIFO | 0666, 0777, 2, 0, 0},
		{"file, world-writable, 1", S_IFREG | 0666, 01777, 0, 1, -EACCES},
		{"file, group-writable, 1", S_IFREG | 0666, 01770, 0, 1, 0},
		{"file, group-writable, 2", S_IFREG | 0666, 01770, 0, 2, -EACCES},
	};
	run_in_task([&] {
		cred_test::boot_once();
		env e;
		int n = 0;
		for (auto &c : cases) {
			// The file is called "x" in every row, so each row gets its own directory: sticky0,
			// sticky1 and so on.
			std::string dname = "sticky" + std::to_string(n++);
			struct dentry *dir = e.fs.dir(dname.c_str(), c.dir_mode);
			dir->d_inode->i_uid = KUIDT_INIT(2);
			// The caller's group is 3 as well, which lets it into the 01770 directories. Otherwise
			// those rows would fail on ordinary permissions and say nothing about the sticky rule.
			dir->d_inode->i_gid = KGIDT_INIT(3);
			struct inode *inode = e.fs.file("x", c.file_mode, "", dir);
			inode->i_uid = KUIDT_INIT(1);
			sysctl_protected_fifos = c.fifos;
			sysctl_protected_regular = c.regular;
			// Only the open runs as user 3. The identity goes back to 0 before anything else, so
			// that the next row's setup is done with full rights.
			cred_test::become(3, 3);
			long fd = e.open((dname + "/x").c_str(), O_CREAT | O_WRONLY);
			cred_test::become(0, 0);
			EXPECT_EQ(fd < 0 ? fd : 0, c.want) << c.what;
			if (fd >= 0)
				sys_close((unsigned)fd);
		}
		// These settings are global and would otherwise affect later tests in the same process.
		sysctl_protected_fifos = sysctl_protected_regular = 0;
	});
}

// An append-only inode can be written only with O_APPEND, and O_TRUNC is refused even then because
// it would discard existing data. O_NOATIME is for the owner: the caller is 5, the file belongs to
// 7.
TEST(Open, OpenMayChecks)
{
	run_in_task([&] {
		cred_test::boot_once();
		env e;
		struct inode *append = e.fs.file("append", S_IFREG | 0666);
		append->i_flags |= S_APPEND;
		struct inode *theirs = e.fs.file("theirs", S_IFREG | 0666);
		theirs->i_uid = KUIDT_INIT(7);
		e.fs.file("private", S_IFREG | 0600);
		e.fs.file("chr", S_IFCHR | 0666);
		struct {
			const char *name;
			int flags;
			long want;
		} cases[] = {
			{"append", O_WRONLY, -EPERM},
			{"append", O_WRONLY | O_APPEND, 0},
			{"append", O_WRONLY | O_APPEND | O_TRUNC, -EPERM},
			{"append", O_RDONLY, 0},
			{"theirs", O_RDONLY | O_NOATIME, -EPERM},
			{"theirs", O_RDONLY, 0},
			{"private", O_RDONLY, -EACCES},
			{"chr", O_RDONLY, 0},
		};
		cred_test::become(5, 5);
		for (auto &c : cases) {
			long fd = e.open(c.name, c.flags);
			EXPECT_EQ(fd < 0 ? fd : 0, c.want) << c.name << " " << std::hex << c.flags;
			if (fd >= 0)
				sys_close((unsigned)fd);
		}
		cred_test::become(0, 0);
		// Device nodes need a mount that allows them.
		e.fs.mnt->mnt_flags |= MNT_NODEV;
		// The caller is user 0 again and the mode is 0666, so this -EACCES comes from the mount
		// flag and not from permissions.
		EXPECT_EQ(e.open("chr", O_RDONLY), -EACCES);
		e.fs.mnt->mnt_flags &= ~MNT_NODEV;
	});
}

// An exclusive create of an existing name has nothing to create, so -EEXIST wins over -EROFS. For
// "g", which does not exist, the read-only mount is the reason for the failure.
TEST(Open, ReadOnlyMountRefusesCreationButNotAnExistingExclusiveName)
{
	run_in_task([&] {
		env e;
		e.fs.file("f");
		e.fs.mnt->mnt_flags |= MNT_READONLY;
		EXPECT_EQ(e.open("f", O_CREAT | O_EXCL | O_RDWR), -EEXIST);
		EXPECT_EQ(e.open("g", O_CREAT | O_RDWR), -EROFS);
		EXPECT_EQ(e.open("f", O_RDWR), -EROFS);
		long fd = e.open("f", O_RDONLY);
		EXPECT_GE(fd, 0);
		// access: W_OK on the read-only mount, but a device node may be written.
		e.fs.file("chr", S_IFCHR | 0666);
		EXPECT_EQ(sys_faccessat(e.root, e.um.str("f"), W_OK), -EROFS);
		EXPECT_EQ(sys_faccessat(e.root, e.um.str("f"), R_OK), 0);
		EXPECT_EQ(sys_faccessat(e.root, e.um.str("chr"), W_OK), 0);
		// 8 lies outside R_OK | W_OK | X_OK, which together make 7.
		EXPECT_EQ(sys_faccessat(e.root, e.um.str("f"), 8), -EINVAL);
		EXPECT_EQ(sys_faccessat(e.root, e.um.str("nope"), F_OK), -ENOENT);
		e.fs.mnt->mnt_flags &= ~MNT_READONLY;
	});
}

TEST(Open, AccessUsesTheRealIds)
{
	run_in_task([&] {
		cred_test::boot_once();
		env e;
		struct inode *inode = e.fs.file("mine", S_IFREG | 0600);
		inode->i_uid = KUIDT_INIT(4);
		// Effective id 4 owns the file; the real id 9 does not.
		cred_test::become(9, 9);
		// prepare_creds() returns a private copy to edit and commit_creds() installs it, taking
		// over the reference. The real id stays 9 while euid and fsuid become 4, as after running
		// a set-user-id program.
		struct cred *c = prepare_creds();
		c->euid = c->fsuid = KUIDT_INIT(4);
		commit_creds(c);
		long fd = e.open("mine", O_RDONLY);
		EXPECT_GE(fd, 0) << "opening goes by the file-system id";
		EXPECT_EQ(sys_faccessat(e.root, e.um.str("mine"), R_OK), -EACCES) << "access goes by the real id";
		cred_test::become(0, 0);
	});
}

TEST(Truncate, ChecksAndEffects)
{
	run_in_task([&] {
		env e;
		struct inode *inode = e.fs.file("f", S_IFREG | 0666, std::string(100, 'x'));
		long rw = e.open("f", O_RDWR);
		long ro = e.open("f", O_RDONLY);
		long dir = e.open(".", O_RDONLY);
		// The calls run while the table is being initialised, top to bottom, before the loop
		// compares anything. The successful shrink is last, so the refused calls above it act on
		// the 100-byte file.
		struct {
			const char *what;
			long got, want;
		} cases[] = {
			{"negative length", sys_ftruncate((unsigned)rw, (unsigned long)-1), -EINVAL},
			{"read-only descriptor", sys_ftruncate((unsigned)ro, 10), -EINVAL},
			{"directory", sys_ftruncate((unsigned)dir, 10), -EINVAL},
			{"bad descriptor", sys_ftruncate(999, 10), -EBADF},
			{"shrink", sys_ftruncate((unsigned)rw, 10), 0},
		};
		for (auto &c : cases)
			EXPECT_EQ(c.got, c.want) << c.what;
		EXPECT_EQ(i_size_read(inode), 10);
		// Without O_LARGEFILE (the 32-bit open) the size stays below 2 GiB.
		long small = compat_sys_openat(e.root, e.um.str("f"), O_RDWR, 0);
		// The limit belongs to the descriptor and not to the file: 0x7FFFFFFF is accepted here and
		// one more is refused, yet rw, from the native open, may set 3 GiB on the same inode.
		EXPECT_EQ(sys_ftruncate((unsigned)small, 0x7FFFFFFF), 0);
		EXPECT_EQ(sys_ftruncate((unsigned)small, 0x80000000UL), -EINVAL);
		EXPECT_EQ(sys_ftruncate((unsigned)rw, 3UL << 30), 0);
		EXPECT_EQ(i_size_read(inode), 3LL << 30);
		inode->i_flags |= S_APPEND;
		// The append-only flag is looked at when truncating, so a descriptor opened before the
		// flag was set is refused too.
		EXPECT_EQ(sys_ftruncate((unsigned)rw, 0), -EPERM);
		inode->i_flags &= ~S_APPEND;

		// Path truncation.
		struct path p;
		// A successful lookup takes references on the mount and the dentry, so each one below is
		// paired with a path_put().
		ASSERT_EQ(vfs_path_lookup(e.fs.fs.root, e.fs.mnt, "f", 0, &p), 0);
		EXPECT_EQ(vfs_truncate(&p, 5), 0);
		EXPECT_EQ(i_size_read(inode), 5);
		// A negative count means that writing is denied. The real count, which includes the
		// descriptors still open for writing, has to be put back or closing them would unbalance
		// it.
		int writers = atomic_read(&inode->i_writecount);
		atomic_set(&inode->i_writecount, -1); // a running program
		EXPECT_EQ(vfs_truncate(&p, 0), -ETXTBSY);
		atomic_set(&inode->i_writecount, writers);
		path_put(&p);
		e.fs.file("fifo", S_IFIFO | 0666);
		ASSERT_EQ(vfs_path_lookup(e.fs.fs.root, e.fs.mnt, "fifo", 0, &p), 0);
		EXPECT_EQ(vfs_truncate(&p, 0), -EINVAL);
		path_put(&p);
		ASSERT_EQ(vfs_path_lookup(e.fs.fs.root, e.fs.mnt, ".", 0, &p), 0);
		// By path a directory gives -EISDIR, whereas ftruncate on a directory descriptor gave
		// -EINVAL above.
		EXPECT_EQ(vfs_truncate(&p, 0), -EISDIR);
		path_put(&p);
	});
}

// The file has no fallocate operation, as the last row shows, so the earlier errors must come from
// checks made before the operation is looked for. -EBADF in the read-only row, for example, shows
// that write access is tested first.
TEST(Fallocate, ModeChecksInOrder)
{
	run_in_task([&] {
		env e;
		e.fs.file("f", S_IFREG | 0666);
		long rw = e.open("f", O_RDWR);
		long ro = e.open("f", O_RDONLY);
		struct {
			const char *what;
			long fd;
			int mode;
			loff_t off, len;
			long want;
		} cases[] = {
			{"negative offset", rw, 0, -1, 1, -EINVAL},
			{"empty length", rw, 0, 0, 0, -EINVAL},
			{"unknown bit", rw, 0x4, 0, 1, -EOPNOTSUPP},
			{"punch hole alone", rw, 0x2, 0, 1, -EOPNOTSUPP},
			{"collapse with keep size", rw, 0x8 | 0x1, 0, 1, -EINVAL},
			{"read-only", ro, 0, 0, 1, -EBADF},
			{"no fallocate operation", rw, 0, 0, 1, -EOPNOTSUPP},
		};
		for (auto &c : cases)
			EXPECT_EQ(sys_fallocate((int)c.fd, c.mode, c.off, c.len), c.want) << c.what;
	});
}

TEST(Attributes, ChmodKeepsTheTypeAndChownAsksForSetIdRemoval)
{
	run_in_task([&] {
		env e;
		struct inode *inode = e.fs.file("f", S_IFREG | 06755);
		// The argument has the file type bits set as well. Just the low 07777 may be taken from
		// it, and the regular-file type must survive.
		EXPECT_EQ(sys_fchmodat(e.root, e.um.str("f"), 0177777), 0);
		EXPECT_EQ(inode->i_mode, S_IFREG | 07777);
		inode->i_mode = S_IFREG | 06755;
		// chown(-1, -1) changes nothing but the change time; the set-id bits go unless the
		// caller may keep them.
		{
			// The capability is missing only inside this block. With no id changing, 06755 still
			// becomes 0755; the set-group-id bit goes too because the group execute bit is set.
			cred_test::without_capability no(CAP_FSETID);
			EXPECT_EQ(sys_fchownat(e.root, e.um.str("f"), (uid_t)-1, (gid_t)-1, 0), 0);
		}
		EXPECT_EQ(inode->i_mode, S_IFREG | 0755);
		EXPECT_EQ(sys_fchownat(e.root, e.um.str("f"), 12, 13, AT_SYMLINK_NOFOLLOW), 0);
		EXPECT_EQ(inode->i_uid.val, 12u);
		EXPECT_EQ(inode->i_gid.val, 13u);
		EXPECT_EQ(sys_fchownat(e.root, e.um.str("f"), 1, 1, 0x200 /* AT_REMOVEDIR */), -EINVAL);
		// An empty name is an error by default; AT_EMPTY_PATH makes it stand for the starting
		// descriptor itself.
		EXPECT_EQ(sys_fchownat(e.root, e.um.str(""), 1, 1, 0), -ENOENT);
		EXPECT_EQ(sys_fchownat(e.root, e.um.str(""), 14, 14, AT_EMPTY_PATH), 0);
		EXPECT_EQ(e.fs.fs.root->d_inode->i_uid.val, 14u) << "an empty name is the starting directory";
	});
}

// The 32-bit table's 16-bit forms: 0xffff leaves an id alone, as -1 does, while 0xfffe is an
// id like any other; chown follows a final link and lchown changes the link itself.
TEST(Attributes, SixteenBitChownCalls)
{
	run_in_task([&] {
		env e;
		struct inode *f = e.fs.file("f");
		struct inode *l = e.fs.symlink("l", "f");
		f->i_uid = l->i_uid = KUIDT_INIT(1);
		f->i_gid = l->i_gid = KGIDT_INIT(1);
		struct path saved;
		// The 16-bit calls take no directory descriptor, so names resolve from the working
		// directory, which moves to the test's root for the duration. The old one is saved with a
		// reference of its own.
		get_fs_pwd(current->fs, &saved);
		ASSERT_EQ(sys_fchdir((unsigned)e.root), 0);

		// 0xffff has to be widened to -1, not to 65535: the owner stays 1 while the group becomes
		// 7.
		EXPECT_EQ(sys_chown16(e.um.str("f"), 0xffff, 7), 0);
		EXPECT_EQ(f->i_uid.val, 1u);
		EXPECT_EQ(f->i_gid.val, 7u);
		EXPECT_EQ(sys_chown16(e.um.str("f"), 0xfffe, 0xffff), 0);
		EXPECT_EQ(f->i_uid.val, 0xfffeu);
		EXPECT_EQ(f->i_gid.val, 7u);

		EXPECT_EQ(sys_lchown16(e.um.str("l"), 20, 21), 0);
		EXPECT_EQ(l->i_uid.val, 20u);
		EXPECT_EQ(l->i_gid.val, 21u);
		EXPECT_EQ(f->i_uid.val, 0xfffeu) << "lchown stays on the link";
		EXPECT_EQ(sys_chown16(e.um.str("l"), 30, 31), 0);
		EXPECT_EQ(f->i_uid.val, 30u);
		EXPECT_EQ(l->i_uid.val, 20u) << "chown goes through the link";
		EXPECT_EQ(sys_chown16(e.um.str("missing"), 1, 1), -ENOENT);

		long fd = e.open("f", O_RDONLY);
		EXPECT_EQ(sys_fchown16((unsigned)fd, 0xffff, 0xffff), 0);
		EXPECT_EQ(f->i_uid.val, 30u);
		EXPECT_EQ(f->i_gid.val, 31u);
		EXPECT_EQ(sys_fchown16((unsigned)fd, 40, 0xffff), 0);
		EXPECT_EQ(f->i_uid.val, 40u);
		EXPECT_EQ(f->i_gid.val, 31u);
		EXPECT_EQ(sys_fchown16(999, 1, 1), -EBADF);
		// Without this the task's working directory would still point into the test's file system
		// when env is destroyed. set_fs_pwd() takes its own reference, so the saved one is dropped
		// afterwards.
		set_fs_pwd(current->fs, &saved);
		path_put(&saved);
	});
}

TEST(Chdir, FchdirNeedsADirectory)
{
	run_in_task([&] {
		env e;
		e.fs.file("f");
		struct path saved;
		get_fs_pwd(current->fs, &saved);
		long f = e.open("f", O_RDONLY);
		EXPECT_EQ(sys_fchdir((unsigned)f), -ENOTDIR);
		EXPECT_EQ(sys_fchdir(999), -EBADF);
		long d = e.open(".", O_PATH);
		EXPECT_EQ(sys_fchdir((unsigned)d), 0) << "O_PATH descriptors serve";
		EXPECT_EQ(current->fs->pwd.dentry, e.fs.fs.root);
		// Relative names now start there.
		long again = sys_openat(AT_FDCWD, e.um.str("f"), O_RDONLY, 0);
		EXPECT_GE(again, 0);
		set_fs_pwd(current->fs, &saved);
		path_put(&saved);
	});
}

// ---- reading, writing, seeking ----

size_t last_count;
// Notes the count that arrives after the system call layer has limited it. The buffer is never
// touched, which is why a one-byte buffer can go with requests of gigabytes.
ssize_t recording_read(struct file *, char __user *, size_t count, loff_t *)
{
	last_count = count;
	return 0;
}
ssize_t recording_write(struct file *, const char __user *, size_t count, loff_t *)
{
	last_count = count;
	return 0;
}
ssize_t recording_read_iter(struct kiocb *, struct iov_iter *iter)
{
	last_count = iov_iter_count(iter);
	return 0;
}
const struct file_operations recording_fops = {.read = recording_read, .write = recording_write};
// With no plain read operation, vectors have to arrive whole through read_iter, so the recorded
// count is the total after clipping.
const struct file_operations recording_iter_fops = {.read_iter = recording_read_iter};

TEST(ReadWrite, TransfersAreCappedJustBelowTwoGiB)
{
	run_in_task([&] {
		env e;
		int fd = e.fs.install(&recording_fops);
		auto buf = e.um.alloc<char>(1);
		// The cap is 0x7FFFF000, which is 2 GiB less 4096 bytes: exactly that much passes
		// unchanged, and one byte more is cut back to it. A length of 0 still reaches the
		// operation.
		struct {
			size_t asked, reached;
		} cases[] = {{0x7FFFF000, 0x7FFFF000}, {0x7FFFF001, 0x7FFFF000}, {3UL << 30, 0x7FFFF000}, {0, 0}};
		for (auto c : cases) {
			// A value that no row expects, so a call that never reached the operation is not
			// mistaken for one that passed 0.
			last_count = 12345;
			EXPECT_EQ(sys_read((unsigned)fd, buf, c.asked), 0);
			EXPECT_EQ(last_count, c.reached) << c.asked;
			last_count = 12345;
			EXPECT_EQ(sys_write((unsigned)fd, buf, c.asked), 0);
			EXPECT_EQ(last_count, c.reached) << c.asked;
		}
		// The address range is checked against the full count. If the count were capped first, the
		// range would no longer wrap and the call would succeed.
		EXPECT_EQ(sys_read((unsigned)fd, buf, (size_t)-1), -EFAULT) << "wraps the address space";
	});
}

TEST(ReadWrite, VectorsAreLimitedAndClipped)
{
	run_in_task([&] {
		env e;
		int fd = e.fs.install(&recording_iter_fops);
		// One entry more than the 1024 a call accepts. The entries all name the same 1 GiB range,
		// and two of them sum to 0x80000000, which is clipped to 0x7FFFF000.
		auto iov = e.um.alloc<struct iovec>(1025);
		for (int i = 0; i < 1025; i++)
			iov[i] = {(void *)(cred_test::user_memory::BASE), 0x40000000};
		struct {
			unsigned long n;
			long want;
			size_t reached;
		} cases[] = {{1025, -EINVAL, 0}, {1024, 0, 0x7FFFF000}, {1, 0, 0x40000000}, {2, 0, 0x7FFFF000}, {0, 0, 0}};
		for (auto c : cases) {
			last_count = 0;
			EXPECT_EQ(sys_readv((unsigned long)fd, iov, c.n), c.want) << c.n;
			EXPECT_EQ(last_count, c.reached) << c.n;
		}
		// Flags a file does not support.
		EXPECT_EQ(sys_preadv2((unsigned long)fd, iov, 1, (unsigned long)-1, 0, 0x8 /* RWF_NOWAIT */), -EOPNOTSUPP);
		EXPECT_EQ(sys_preadv2((unsigned long)fd, iov, 1, (unsigned long)-1, 0, 0x20), -EOPNOTSUPP);
	});
}

// The file has 8 bytes: segment a takes 4, and b asks for 16 but gets the remaining 4. That short
// result ends the call with a total of 8, and c is not filled.
TEST(ReadWrite, VectorsThroughPlainReadStopAtTheFirstShortSegment)
{
	run_in_task([&] {
		env e;
		e.fs.file("f", S_IFREG | 0644, "abcdefgh");
		long fd = e.open("f", O_RDONLY);
		auto a = e.um.alloc<char>(4), b = e.um.alloc<char>(16), c = e.um.alloc<char>(4);
		auto iov = e.um.alloc<struct iovec>(3);
		iov[0] = {a.u, 4};
		iov[1] = {b.u, 16};
		iov[2] = {c.u, 4};
		EXPECT_EQ(sys_readv((unsigned long)fd, iov, 3), 8);
		EXPECT_EQ(std::string(b.k, 4), "efgh");
		EXPECT_EQ(e.file_of(fd)->f_pos, 8);
		// At position -1, preadv2 uses and advances the file position.
		EXPECT_EQ(sys_lseek((unsigned)fd, 2, SEEK_SET), 2);
		// The position arrives as two halves, low then high; on a 64-bit machine a low half of all
		// ones gives -1. Starting from 2, the four bytes read are "cdef" and the position moves to
		// 6.
		EXPECT_EQ(sys_preadv2((unsigned long)fd, iov, 1, (unsigned long)-1, 0, 0), 4);
		EXPECT_EQ(std::string(a.k, 4), "cdef");
		EXPECT_EQ(e.file_of(fd)->f_pos, 6);
		// A plain read refuses flags other than RWF_HIPRI.
		EXPECT_EQ(sys_preadv2((unsigned long)fd, iov, 1, 0, 0, 0x2 /* RWF_DSYNC */), -EOPNOTSUPP);
		EXPECT_EQ(sys_preadv2((unsigned long)fd, iov, 1, 0, 0, 0x1 /* RWF_HIPRI */), 4);
	});
}

TEST(ReadWrite, GenericSeeks)
{
	run_in_task([&] {
		env e;
		e.fs.file("f", S_IFREG | 0644, std::string(100, 'x'));
		long fd = e.open("f", O_RDONLY);
		// The rows share one descriptor, so order matters: 10, then +5 gives 15, and the failing
		// -20 (which would reach -5) must leave it there. The file has no real holes, so the hole
		// search from 50 answers with the end, 100, and either search starting at the end gives
		// -ENXIO.
		struct {
			off_t offset;
			unsigned int whence;
			long want;
		} cases[] = {
			{10, SEEK_SET, 10},  {5, SEEK_CUR, 15},     {0, SEEK_CUR, 15},       {-20, SEEK_CUR, -EINVAL},
			{-1, SEEK_END, 99},  {0, SEEK_END, 100},    {-1, SEEK_SET, -EINVAL}, {99, 3 /* DATA */, 99},
			{100, 3, -ENXIO},    {50, 4 /* HOLE */, 100}, {100, 4, -ENXIO},      {0, 5, -EINVAL},
		};
		for (auto &c : cases)
			EXPECT_EQ(sys_lseek((unsigned)fd, c.offset, c.whence), c.want) << c.offset << " " << c.whence;
	});
}

TEST(ReadWrite, KernelReadAndWriteUseKernelBuffers)
{
	run_in_task([&] {
		env e;
		e.fs.file("f", S_IFREG | 0666, "hello");
		struct path p = {e.fs.mnt, e.fs.fs.lookup(e.fs.fs.root, "f")};
		struct file *f = dentry_open(&p, O_RDWR, current_cred());
		// The opened file holds its own reference, so the one from lookup() is dropped at once,
		// whether or not the open succeeded.
		dput(p.dentry);
		ASSERT_FALSE(IS_ERR(f));
		char kbuf[8] = {};
		loff_t pos = 0;
		// The position is the caller's variable. Five bytes into a zeroed buffer of eight leave a
		// terminator for the string comparison.
		EXPECT_EQ(kernel_read(f, kbuf, 5, &pos), 5);
		EXPECT_STREQ(kbuf, "hello");
		// kernel_read() raises the task's address limit so that a kernel buffer passes the
		// user-memory check. If it were not lowered again, later calls would accept kernel
		// addresses as user memory.
		EXPECT_EQ(current->thread_info.addr_limit, (u64)USER_DS) << "the limit is back";
		pos = 5;
		EXPECT_EQ(kernel_write(f, " you", 4, &pos), 4);
		EXPECT_EQ(tfs_bytes[file_inode(f)], "hello you");
		// Without the raised limit a kernel address is not user memory.
		pos = 0;
		EXPECT_EQ(vfs_read(f, kbuf, 5, &pos), -EFAULT);
		fput(f);
	});
}

} // namespace
