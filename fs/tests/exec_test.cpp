// The host side of program execution: the search through the registered formats (order,
// which results end it, the nesting limit) with formats of the test's own, and whole-file
// reads (kernel_read_file) over the page-cache test file system.
#include <string>
#include <vector>

#include "pagecache_fs.h"

#include <ombri/binfmts.h>
#include <ombri/file.h>
#include <ombri/vmalloc.h>

using namespace pagecache_test;

namespace {

// ---- the format search ----

std::vector<int> calls;

// A format that records its call and answers what its slot in `answers` says.
int answers[3];
template <int N> int load_n(struct ombri_binprm *bprm)
{
	calls.push_back(N);
	if (answers[N] == 1) {
		// Gives the file up, as a script format does before it opens its interpreter.
		bprm->file = nullptr;
		return -ENOEXEC;
	}
	return answers[N];
}

struct ombri_binfmt fmt0 = {{}, nullptr, load_n<0>, nullptr, nullptr, 0};
struct ombri_binfmt fmt1 = {{}, nullptr, load_n<1>, nullptr, nullptr, 0};
struct ombri_binfmt fmt2 = {{}, nullptr, load_n<2>, nullptr, nullptr, 0};

struct search_case {
	const char *what;
	int a0, a1, a2;
	int result;
	std::vector<int> called;
};

TEST(ExecSearch, FormatsRunInListOrderUntilOneAnswersOtherThanNoexec)
{
	// fmt1 is inserted at the head: the order is fmt1, fmt0, fmt2.
	register_binfmt(&fmt0);
	insert_binfmt(&fmt1);
	register_binfmt(&fmt2);
	const search_case cases[] = {
		{"every format passes", -ENOEXEC, -ENOEXEC, -ENOEXEC, -ENOEXEC, {1, 0, 2}},
		{"the second takes it", 0, -ENOEXEC, -ENOEXEC, 0, {1, 0}},
		{"an error ends the search", -EACCES, -ENOEXEC, 0, -EACCES, {1, 0}},
		{"the head takes it", -ENOEXEC, 0, -ENOEXEC, 0, {1}},
		// A format that let the file go ends the search: nobody may see a null file.
		{"no file left", -ENOEXEC, 1, 0, -ENOEXEC, {1}},
	};
	struct file dummy = {};
	for (const search_case &c : cases) {
		answers[0] = c.a0;
		answers[1] = c.a1;
		answers[2] = c.a2;
		calls.clear();
		struct ombri_binprm bprm = {};
		bprm.file = &dummy;
		bprm.mm = reinterpret_cast<struct mm_struct *>(&dummy); // before the point of no return
		memcpy(bprm.buf, "text", 4); // printable: no module request
		EXPECT_EQ(search_binary_handler(&bprm), c.result) << c.what;
		EXPECT_EQ(calls, c.called) << c.what;
		EXPECT_EQ(bprm.recursion_depth, 0u) << c.what;
	}
	unregister_binfmt(&fmt0);
	unregister_binfmt(&fmt1);
	unregister_binfmt(&fmt2);
	// With no format at all nothing was tried.
	struct ombri_binprm bprm = {};
	bprm.file = &dummy;
	EXPECT_EQ(search_binary_handler(&bprm), -ENOENT);
}

// A format that hands the image to the search again, as an interpreter format does.
int nesting_seen;
int load_nested(struct ombri_binprm *bprm)
{
	nesting_seen = (int)bprm->recursion_depth;
	return search_binary_handler(bprm);
}

TEST(ExecSearch, NestingStopsWithEloopPastFiveInterpreters)
{
	struct ombri_binfmt nested = {{}, nullptr, load_nested, nullptr, nullptr, 0};
	register_binfmt(&nested);
	struct file dummy = {};
	struct ombri_binprm bprm = {};
	bprm.file = &dummy;
	bprm.mm = reinterpret_cast<struct mm_struct *>(&dummy);
	EXPECT_EQ(search_binary_handler(&bprm), -ELOOP);
	// Depths 1 to 6 were loaded; the search at depth 6 refused.
	EXPECT_EQ(nesting_seen, 6);
	EXPECT_EQ(bprm.recursion_depth, 0u);
	unregister_binfmt(&nested);
}

// ---- whole-file reads ----

std::string pattern(size_t len)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++)
		s[i] = (char)('a' + (i * 7 + i / 4096) % 26);
	return s;
}

TEST(KernelReadFile, ReadsTheWholeFileWithinTheLimit)
{
	run_in_task([] {
		const std::string content = pattern(5000);
		one_medium_file mf(content);
		open_file f(mf.fs, mf.d);
		struct {
			loff_t max;
			int result;
		} const cases[] = {
			{0, 0},	       // no limit
			{5000, 0},     // the limit is the size
			{4999, -EFBIG}, // one byte over
			{-1, -EINVAL},
		};
		for (const auto &c : cases) {
			void *buf = nullptr;
			loff_t size = -7;
			int ret = kernel_read_file(f.get(), &buf, &size, c.max, READING_FIRMWARE);
			EXPECT_EQ(ret, c.result) << c.max;
			if (ret == 0) {
				EXPECT_EQ(size, 5000);
				EXPECT_EQ(std::string(static_cast<char *>(buf), 5000), content);
				vfree(buf);
			} else {
				EXPECT_EQ(size, -7) << c.max;
				EXPECT_EQ(buf, nullptr) << c.max;
			}
			// Write access is always given back.
			EXPECT_EQ(atomic_read(&mf.d->d_inode->i_writecount), 0) << c.max;
		}
	});
}

TEST(KernelReadFile, RefusesWhatCannotBeReadWhole)
{
	run_in_task([] {
		pagecache_fs fs;
		struct dentry *empty = fs.medium_file_of("empty", "");
		struct dentry *full = fs.medium_file_of("full", "data");
		open_file e(fs, empty), w(fs, full);
		void *buf = nullptr;
		loff_t size = 0;
		EXPECT_EQ(kernel_read_file(e.get(), &buf, &size, 0, READING_POLICY), -EINVAL);
		// A file someone writes to is not read for the kernel.
		atomic_set(&full->d_inode->i_writecount, 1);
		EXPECT_EQ(kernel_read_file(w.get(), &buf, &size, 0, READING_POLICY), -ETXTBSY);
		EXPECT_EQ(atomic_read(&full->d_inode->i_writecount), 1);
		atomic_set(&full->d_inode->i_writecount, 0);
		EXPECT_EQ(buf, nullptr);
		EXPECT_EQ(kernel_read_file_from_path(nullptr, &buf, &size, 0, READING_POLICY), -EINVAL);
		EXPECT_EQ(kernel_read_file_from_path("", &buf, &size, 0, READING_POLICY), -EINVAL);
	});
}

// A read that ends early (the file shrank under the reader): -EIO, and the buffer this
// call allocated is gone; a caller's own buffer is left to the caller.
ssize_t short_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	if (iocb->ki_pos >= 100)
		return 0;
	char chunk[100];
	memset(chunk, 'x', sizeof(chunk));
	size_t n = copy_to_iter(chunk, sizeof(chunk) - (size_t)iocb->ki_pos, to);
	iocb->ki_pos += (loff_t)n;
	return (ssize_t)n;
}

TEST(KernelReadFile, ShortReadIsAnIoErrorAndFreesItsBuffer)
{
	run_in_task([] {
		pagecache_fs fs;
		struct dentry *d = fs.medium_file_of("f", pattern(300));
		open_file f(fs, d);
		static const struct file_operations short_fops = {.read_iter = short_read_iter};
		f->f_op = &short_fops;
		void *buf = nullptr;
		loff_t size = 0;
		EXPECT_EQ(kernel_read_file(f.get(), &buf, &size, 0, READING_MODULE), -EIO);
		EXPECT_EQ(buf, nullptr);
		char own[300];
		buf = own;
		EXPECT_EQ(kernel_read_file(f.get(), &buf, &size, 0, READING_FIRMWARE_PREALLOC_BUFFER), -EIO);
		EXPECT_EQ(buf, own);
		EXPECT_EQ(own[99], 'x');
	});
}

TEST(KernelReadFile, NamesOfTheReadingKinds)
{
	const char *expected[] = {"unknown",	     "firmware",	"firmware",	    "kernel-module",
				  "kexec-image",     "kexec-initramfs", "security-policy", "x509-certificate"};
	for (int id = READING_UNKNOWN; id < READING_MAX_ID; id++)
		EXPECT_STREQ(kernel_read_file_str[id], expected[id]) << id;
}

} // namespace
