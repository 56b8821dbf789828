// Directory reading on the host: the 64-bit and 32-bit records (lengths on each side of a
// rounding step, offsets, types), buffers that hold a record or not, names no directory may
// hand out, 32-bit inode numbers, and iterate_dir's refusals.
#include "file_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <string>
#include <vector>

using namespace vfs_test;
using namespace file_test;
using cred_test::user_memory;

extern "C" {
long sys_getdents64(unsigned int fd, void *dirent, unsigned int count);
long compat_sys_getdents(unsigned int fd, void *dirent, unsigned int count);
}

namespace {

// The inode number is 64 bits wide, so a test can list one that a 32-bit record cannot hold, such
// as 0x100000000.
struct entry {
	std::string name;
	u64 ino;
	unsigned int type;
};
// The directory's contents, global because list_iterate takes nothing from its file. Each dir_case
// replaces them and its destructor empties them, so only one dir_case may be alive at a time.
std::vector<entry> listing;
// Counts calls of list_iterate, which lets a test tell a call refused before the walk (0) from one
// that failed during it (1).
int iterations;

// Entry i sits at position i.
int list_iterate(struct file *, struct dir_context *ctx)
{
	iterations++;
	while (ctx->pos < (loff_t)listing.size()) {
		const entry &e = listing[(size_t)ctx->pos];
		// A refused entry leaves the position where it is, so the next call offers the same entry
		// again. The return is 0 even then: with a 23-byte buffer the -EINVAL comes from the
		// system call, not from here.
		if (!dir_emit(ctx, e.name.data(), (int)e.name.size(), e.ino, e.type))
			return 0;
		ctx->pos++;
	}
	return 0;
}
const struct file_operations shared_dir_fops = {.iterate_shared = list_iterate};
const struct file_operations exclusive_dir_fops = {.iterate = list_iterate};

// A decoded copy for comparison, not the layout in the buffer, where the name starts right after
// the type at byte 19.
struct rec64 {
	u64 ino;
	s64 off;
	unsigned short reclen;
	unsigned char type;
	std::string name;
};

// Steps from record to record by each one's own length: lengths 24, 24 and 32 put the starts at 0,
// 24 and 48. Fields are copied out with memcpy because p may be unaligned. A negative bytes, as
// from a failed call, gives an empty list.
std::vector<rec64> parse64(const unsigned char *p, long bytes)
{
	std::vector<rec64> out;
	for (long at = 0; at < bytes;) {
		rec64 r;
		memcpy(&r.ino, p + at, 8);
		memcpy(&r.off, p + at + 8, 8);
		memcpy(&r.reclen, p + at + 16, 2);
		r.type = p[at + 18];
		r.name = (const char *)p + at + 19;
		out.push_back(r);
		// A zero length would never advance the loop. The record is kept, so the caller's checks
		// see it.
		if (!r.reclen)
			break;
		at += r.reclen;
	}
	return out;
}

// Sets the position directly; fd must be open, as the lookup's result is used unchecked.
void file_at_fd_rewind(int fd) { __fcheck_files(current->files, (unsigned int)fd)->f_pos = 0; }

// A directory listing the given entries, open at fd. Members are built in order, so t and um exist
// before the body installs the file.
struct dir_case : pseudo_files {
	own_files t;
	user_memory um;
	int fd;
	explicit dir_case(std::vector<entry> entries, const struct file_operations *fops = &shared_dir_fops)
	{
		listing = std::move(entries);
		iterations = 0;
		fd = install(fops);
	}
	~dir_case() { listing.clear(); }
};

TEST(Getdents64, RecordLengthsOffsetsAndTypes)
{
	run_in_task([] {
		dir_case d({{"a", 11, DT_REG}, {"abcd", 12, DT_DIR}, {"abcde", 13, DT_LNK}, {std::string(255, 'n'), 1ULL << 40, DT_CHR}});
		auto buf = d.um.alloc<unsigned char>(4096);
		// The fill makes a write past the last record show up in the check of buf.k[got].
		memset(buf.k, 0xa5, 4096);
		// 19 header bytes, the name and its NUL, rounded up to 8: 4 fills 24 exactly, 5
		// needs 32.
		long got = sys_getdents64((unsigned int)d.fd, buf.u, 4096);
		EXPECT_EQ(got, 24 + 24 + 32 + 280);
		auto recs = parse64(buf.k, got);
		ASSERT_EQ(recs.size(), 4u);
		const unsigned short lens[] = {24, 24, 32, 280};
		for (size_t i = 0; i < 4; i++) {
			EXPECT_EQ(recs[i].ino, listing[i].ino) << i;
			EXPECT_EQ(recs[i].off, (s64)i + 1) << "the next entry's position";
			EXPECT_EQ(recs[i].reclen, lens[i]) << i;
			EXPECT_EQ(recs[i].type, listing[i].type) << i;
			EXPECT_EQ(recs[i].name, listing[i].name) << i;
		}
		EXPECT_EQ(buf.k[got], 0xa5) << "nothing past the last record";
		EXPECT_EQ(sys_getdents64((unsigned int)d.fd, buf.u, 4096), 0) << "the position moved to the end";
	});
}

// User buffers need not be aligned.
TEST(Getdents, UnalignedBuffersGetTheSameRecords)
{
	run_in_task([] {
		dir_case d({{"one", 21, DT_REG}, {"two", 22, DT_DIR}});
		auto buf = d.um.alloc<unsigned char>(256);
		// Each three-letter name takes 19 + 3 + 1 = 23 bytes, rounded up to 24.
		EXPECT_EQ(sys_getdents64((unsigned int)d.fd, buf.u + 3, 200), 48);
		auto recs = parse64(buf.k + 3, 48);
		ASSERT_EQ(recs.size(), 2u);
		EXPECT_EQ(recs[1].ino, 22u);
		EXPECT_EQ(recs[1].off, 2);
		// The first call left the position at 2, the end; without the rewind the 32-bit call would
		// find nothing to return.
		file_at_fd_rewind(d.fd);
		EXPECT_EQ(compat_sys_getdents((unsigned int)d.fd, buf.u + 1, 200), 32);
		u32 ino;
		memcpy(&ino, buf.k + 1 + 16, 4);
		EXPECT_EQ(ino, 22u);
	});
}

// Each row makes two calls with the same count on a fresh directory of three 24-byte records. With
// 47 the second record is one byte short of fitting, so each call returns one; with 72 the first
// call takes all three and the second returns 0.
TEST(Getdents64, ABufferHoldingExactlyTwoRecordsReturnsTwo)
{
	struct {
		unsigned int count;
		long first, second;
	} cases[] = {
		{23, -EINVAL, -EINVAL},   // smaller than the first record
		{24, 24, 24},
		{47, 24, 24},
		{48, 48, 24},
		{72, 72, 0},
	};
	run_in_task([&] {
		for (auto c : cases) {
			dir_case d({{"x", 1, DT_REG}, {"y", 2, DT_REG}, {"z", 3, DT_REG}});
			auto buf = d.um.alloc<unsigned char>(128);
			EXPECT_EQ(sys_getdents64((unsigned int)d.fd, buf.u, c.count), c.first) << c.count;
			long second = sys_getdents64((unsigned int)d.fd, buf.u, c.count);
			EXPECT_EQ(second, c.second) << c.count;
			if (c.count == 48) {
				auto recs = parse64(buf.k, second);
				ASSERT_EQ(recs.size(), 1u);
				EXPECT_EQ(recs[0].name, "z") << "continues after the first two";
				EXPECT_EQ(recs[0].off, 3);
			}
		}
	});
}

// The longest accepted name is 4095 bytes: 19 + 4095 + 1 = 4115, rounded up to 4120. One of 4096
// would also fit the 8192-byte buffer, so its refusal is about the name and not the space.
TEST(Getdents64, NamesNoDirectoryMayHandOutStopTheWalk)
{
	struct {
		std::string name;
		long want;
	} cases[] = {
		{"a/b", -EIO},
		{"/", -EIO},
		{"", -EIO},
		{std::string(4095, 'l'), 4120},
		{std::string(4096, 'l'), -EIO},
	};
	run_in_task([&] {
		for (auto &c : cases) {
			dir_case d({{c.name, 5, DT_REG}});
			auto buf = d.um.alloc<unsigned char>(8192);
			EXPECT_EQ(sys_getdents64((unsigned int)d.fd, buf.u, 8192), c.want) << c.name.size();
		}
		// Records before the bad name are returned; the next call stops at it.
		dir_case d({{"ok", 5, DT_REG}, {"bad/", 6, DT_REG}});
		auto buf = d.um.alloc<unsigned char>(256);
		EXPECT_EQ(sys_getdents64((unsigned int)d.fd, buf.u, 256), 24);
		EXPECT_EQ(sys_getdents64((unsigned int)d.fd, buf.u, 256), -EIO);
	});
}

TEST(Getdents64, Refusals)
{
	run_in_task([] {
		dir_case d({{"a", 1, DT_REG}});
		auto buf = d.um.alloc<unsigned char>(64);
		EXPECT_EQ(sys_getdents64(99, buf.u, 64), -EBADF);
		// A buffer outside user space is refused before the walk; one that faults midway
		// stops it.
		EXPECT_EQ(sys_getdents64((unsigned int)d.fd, (void *)(~0UL - 32), 64), -EFAULT);
		EXPECT_EQ(iterations, 0);
		// The 24-byte record starts 16 bytes before the end of the user window, so writing it runs
		// over the edge after the walk has begun.
		EXPECT_EQ(sys_getdents64((unsigned int)d.fd, d.um.end<unsigned char>() - 16, 64), -EFAULT);
		EXPECT_EQ(iterations, 1);
		// Reset so that the zero expected below covers both the plain file and the dead directory.
		iterations = 0;
		int plain = d.install(&plain_fops);
		EXPECT_EQ(sys_getdents64((unsigned int)plain, buf.u, 64), -ENOTDIR);
		d.inode->i_flags |= S_DEAD;
		EXPECT_EQ(sys_getdents64((unsigned int)d.fd, buf.u, 64), -ENOENT);
		EXPECT_EQ(iterations, 0);
		d.inode->i_flags &= ~S_DEAD;
		// A directory without the shared operation is walked under the exclusive lock.
		int excl = d.install(&exclusive_dir_fops);
		EXPECT_EQ(sys_getdents64((unsigned int)excl, buf.u, 64), 24);
		EXPECT_EQ(iterations, 1);
	});
}

TEST(Getdents32, RecordsCarryTheTypeInTheirLastByte)
{
	run_in_task([] {
		// The unrounded lengths are 13, 14, 16 and 17, so "abcd" fills 16 exactly and "abcde"
		// needs 20. The last inode number is the largest that 32 bits hold.
		dir_case d({{"a", 7, DT_REG}, {"ab", 8, DT_DIR}, {"abcd", 9, DT_LNK}, {"abcde", 0xffffffffULL, DT_FIFO}});
		auto buf = d.um.alloc<unsigned char>(256);
		memset(buf.k, 0xa5, 256);
		// 10 header bytes, the name, its NUL and the type byte, rounded up to 4.
		long got = compat_sys_getdents((unsigned int)d.fd, buf.u, 256);
		const unsigned short lens[] = {16, 16, 16, 20};
		EXPECT_EQ(got, 16 + 16 + 16 + 20);
		long at = 0;
		for (size_t i = 0; i < 4; i++) {
			u32 ino, off;
			unsigned short reclen;
			memcpy(&ino, buf.k + at, 4);
			memcpy(&off, buf.k + at + 4, 4);
			memcpy(&reclen, buf.k + at + 8, 2);
			EXPECT_EQ(ino, (u32)listing[i].ino) << i;
			EXPECT_EQ(off, i + 1) << i;
			// Asserted, not just expected, because this length locates the type byte and the next
			// record.
			ASSERT_EQ(reclen, lens[i]) << i;
			EXPECT_EQ(std::string((const char *)buf.k + at + 10), listing[i].name) << i;
			// The type follows the padding, not the name: for "a" the NUL is byte 11 and the type
			// byte 15.
			EXPECT_EQ(buf.k[at + reclen - 1], listing[i].type) << i;
			at += reclen;
		}
		EXPECT_EQ(buf.k[at], 0xa5);
	});
}

TEST(Getdents32, InodeNumbersAndNamesMustFit)
{
	struct {
		entry e;
		long want;
	} cases[] = {
		{{"a", 0xffffffffULL, DT_REG}, 16},
		{{"a", 0x100000000ULL, DT_REG}, -EOVERFLOW},
		// The 32-bit records get the same name checks as the 64-bit ones.
		{{"a/b", 1, DT_REG}, -EIO},
		{{"", 1, DT_REG}, -EIO},
		{{std::string(4096, 'l'), 1, DT_REG}, -EIO},
	};
	run_in_task([&] {
		for (auto &c : cases) {
			dir_case d({c.e});
			auto buf = d.um.alloc<unsigned char>(8192);
			EXPECT_EQ(compat_sys_getdents((unsigned int)d.fd, buf.u, 8192), c.want) << c.e.name << " " << c.e.ino;
		}
		dir_case d({{"x", 1, DT_REG}, {"y", 2, DT_REG}});
		auto buf = d.um.alloc<unsigned char>(64);
		EXPECT_EQ(compat_sys_getdents((unsigned int)d.fd, buf.u, 15), -EINVAL);
		EXPECT_EQ(compat_sys_getdents((unsigned int)d.fd, buf.u, 31), 16);
		// There is room for two 16-byte records, but the call before took "x", so only "y" is
		// left. The -EINVAL call with 15 bytes consumed nothing.
		EXPECT_EQ(compat_sys_getdents((unsigned int)d.fd, buf.u, 32), 16);
	});
}

} // namespace
