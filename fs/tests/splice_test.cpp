// Splicing on the host, through the system calls: the refused arguments, tmpfs files into
// pipes (sharing the page cache's pages) and back into files, moving and duplicating buffers
// between pipes, vmsplice in both directions, splice_to_pipe's page accounting, and the
// file-to-file calls sendfile and copy_file_range over the hidden pipe.
#include "pipe_fixture.h"
#include "pagecache_fs.h"

#include <ombri/pagemap.h>
#include <ombri/shmem_fs.h>
#include <ombri/splice.h>
#include <ombri/swap.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <uapi/ombri/fcntl.h>

using namespace pipe_test;
using cred_test::user_memory;
using file_test::own_files;
using vfs_test::run_in_task;

extern "C" {
long sys_splice(int, loff_t *, int, loff_t *, size_t, unsigned int);
long sys_tee(int, int, size_t, unsigned int);
long sys_vmsplice(int, const struct iovec *, unsigned long, unsigned int);
long sys_sendfile64(int, int, loff_t *, size_t);
long compat_sys_sendfile(int, int, s32 *, u32);
long sys_copy_file_range(int, loff_t *, int, loff_t *, size_t, unsigned int);
long sys_ftruncate(unsigned int, unsigned long);
long sys_fcntl(unsigned int, unsigned int, unsigned long);
}

namespace {

// A tmpfs file with a descriptor, opened with the given flags.
struct tmp_file {
	struct file *f;
	int fd;
	explicit tmp_file(const std::string &data = "", unsigned int flags = 0, unsigned long shm_flags = 0)
	{
		f = shmem_file_setup("splice", 0, shm_flags);
		EXPECT_FALSE(IS_ERR(f));
		// As an open of a regular file would leave it.
		f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
		f->f_flags |= flags | O_LARGEFILE;
		if (!data.empty()) {
			loff_t pos = 0;
			EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), (ssize_t)data.size());
		}
		fd = get_unused_fd_flags(0);
		EXPECT_GE(fd, 0);
		fd_install((unsigned int)fd, f);
	}
	std::string contents() const
	{
		size_t size = (size_t)i_size_read(file_inode(f));
		std::string s(size, '\0');
		loff_t pos = 0;
		EXPECT_EQ(kernel_read(f, s.data(), size, &pos), (ssize_t)size);
		return s;
	}
};

template <typename T> T *user_value(user_memory &um, T v)
{
	auto p = um.alloc<T>();
	*p = v;
	return p.u;
}

TEST(Splice, RefusedArguments)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um), q(um);
		tmp_file a("abc"), b;
		loff_t *off = user_value<loff_t>(um, 0);
		struct {
			int in;
			loff_t *off_in;
			int out;
			loff_t *off_out;
			size_t len;
			unsigned int flags;
			long want;
		} cases[] = {
			// Nothing asked: nothing looked at, not even the descriptors.
			{-1, nullptr, -1, nullptr, 0, 0xff, 0},
			{-1, nullptr, -1, nullptr, 1, 0x10, -EINVAL},
			{-1, nullptr, p.fd[1], nullptr, 1, 0, -EBADF},
			{p.fd[0], nullptr, -1, nullptr, 1, 0, -EBADF},
			// Wrong ends.
			{p.fd[1], nullptr, b.fd, nullptr, 1, 0, -EBADF},
			{a.fd, nullptr, p.fd[0], nullptr, 1, 0, -EBADF},
			// A pipe to itself, offsets on pipes, no pipe at all.
			{p.fd[0], nullptr, p.fd[1], nullptr, 1, 0, -EINVAL},
			{p.fd[0], off, q.fd[1], nullptr, 1, 0, -ESPIPE},
			{p.fd[0], nullptr, q.fd[1], off, 1, 0, -ESPIPE},
			{p.fd[0], off, b.fd, nullptr, 1, 0, -ESPIPE},
			{a.fd, nullptr, p.fd[1], off, 1, 0, -ESPIPE},
			{a.fd, nullptr, b.fd, nullptr, 1, 0, -EINVAL},
			// Offsets that cannot be read.
			{a.fd, um.end<loff_t>(), p.fd[1], nullptr, 1, 0, -EFAULT},
			{p.fd[0], nullptr, b.fd, um.end<loff_t>(), 1, 0, -EFAULT},
		};
		for (auto &c : cases)
			EXPECT_EQ(sys_splice(c.in, c.off_in, c.out, c.off_out, c.len, c.flags), c.want)
				<< c.in << " " << c.out << " " << c.flags;

		// tee checks its flags before its length.
		EXPECT_EQ(sys_tee(p.fd[0], q.fd[1], 0, 0x10), -EINVAL);
		EXPECT_EQ(sys_tee(-1, -1, 0, 0), 0);
		EXPECT_EQ(sys_tee(p.fd[0], p.fd[1], 1, 0), -EINVAL);
		EXPECT_EQ(sys_tee(a.fd, q.fd[1], 1, 0), -EINVAL);
		EXPECT_EQ(sys_tee(q.fd[1], p.fd[1], 1, 0), -EBADF);
		// An append-only file takes no splice: it could not honour the position.
		tmp_file app("", O_APPEND);
		ASSERT_EQ(p.write("x"), 1);
		EXPECT_EQ(sys_splice(p.fd[0], nullptr, app.fd, nullptr, 1, 0), -EINVAL);
	});
}

TEST(Splice, FileToPipeToFile)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		std::string data = pattern(10000);
		tmp_file in(data), out;
		// From an explicit offset: the file position stays, the offset moves.
		loff_t *off_in = user_value<loff_t>(um, 100);
		EXPECT_EQ(sys_splice(in.fd, off_in, p.fd[1], nullptr, 9000, 0), 9000);
		loff_t got;
		ASSERT_EQ(copy_from_user(&got, off_in, sizeof(got)), 0ul);
		EXPECT_EQ(got, 9100);
		EXPECT_EQ(in.f->f_pos, 0);
		// The pipe shares the file's pages: a buffer per page touched, no copy.
		struct pipe_inode_info *pipe = p.pipe();
		ASSERT_EQ(pipe->nrbufs, 3u);
		for (unsigned int i = 0; i < 3; i++)
			EXPECT_EQ(pipe->bufs[pipe_buf_slot(pipe, i)].ops, &page_cache_pipe_buf_ops);
		EXPECT_EQ(pipe->bufs[pipe_buf_slot(pipe, 0)].offset, 100u);
		EXPECT_EQ(pipe->bufs[pipe_buf_slot(pipe, 0)].len, 3996u);
		EXPECT_EQ(pipe->bufs[pipe_buf_slot(pipe, 0)].page, find_get_page(in.f->f_mapping, 0));
		put_page(pipe->bufs[pipe_buf_slot(pipe, 0)].page);

		// Out through the file position of the output.
		EXPECT_EQ(sys_splice(p.fd[0], nullptr, out.fd, nullptr, 5000, 0), 5000);
		EXPECT_EQ(out.f->f_pos, 5000);
		loff_t *off_out = user_value<loff_t>(um, 5000);
		EXPECT_EQ(sys_splice(p.fd[0], nullptr, out.fd, off_out, 100000, SPLICE_F_NONBLOCK), 4000);
		EXPECT_TRUE(same_bytes(out.contents(), data.substr(100, 9000)));
		EXPECT_EQ(pipe->nrbufs, 0u);
		// An empty pipe with a writer, non-blocking.
		EXPECT_EQ(sys_splice(p.fd[0], nullptr, out.fd, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
		// From the end of the file nothing comes.
		EXPECT_EQ(sys_splice(in.fd, user_value<loff_t>(um, 10000), p.fd[1], nullptr, 10, 0), 0);
	});
}

TEST(Splice, PageCacheBuffersConfirm)
{
	run_with_pipes([](user_memory &um) {
		tmp_file f;
		struct page *page = alloc_page(GFP_KERNEL);
		struct pipe_buffer buf = {.page = page, .offset = 0, .len = 1, .ops = &page_cache_pipe_buf_ops};
		struct {
			bool uptodate;
			struct address_space *mapping;
			int want;
		} cases[] = {
			{false, nullptr, -ENODATA}, // it left its file while in the pipe
			{false, f.f->f_mapping, -EIO}, // reading it failed
			{true, nullptr, 0},
			{true, f.f->f_mapping, 0},
		};
		for (auto &c : cases) {
			page->mapping = c.mapping;
			if (c.uptodate)
				SetPageUptodate(page);
			else
				ClearPageUptodate(page);
			EXPECT_EQ(page_cache_pipe_buf_ops.confirm(nullptr, &buf), c.want);
			EXPECT_FALSE(PageLocked(page));
		}
		// An up-to-date page is confirmed without its lock: a locked one does not block it.
		lock_page(page);
		EXPECT_EQ(page_cache_pipe_buf_ops.confirm(nullptr, &buf), 0);
		unlock_page(page);
		page->mapping = nullptr;
		page_cache_pipe_buf_ops.release(nullptr, &buf);
	});
}

TEST(Splice, TruncatedFileKeepsThePagesInThePipe)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		tmp_file in(pattern(5000));
		ASSERT_EQ(sys_splice(in.fd, nullptr, p.fd[1], nullptr, 5000, 0), 5000);
		EXPECT_EQ(in.f->f_pos, 5000);
		ASSERT_EQ(sys_ftruncate((unsigned int)in.fd, 0), 0);
		// The buffers hold their own references: the bytes are still there to read.
		EXPECT_TRUE(same_bytes(p.read(10000), pattern(5000)));
	});
}

// Stealing a page-cache buffer takes the page out of its file: only a clean page that
// still has its file and that no one else holds can go.
TEST(Splice, StealingPageCacheBuffers)
{
	run_with_pipes([](user_memory &um) {
		pagecache_test::one_medium_file mf(pattern(4 * 4096));
		pagecache_test::open_file f(mf.fs, mf.d);
		pipe_pair p(um);
		struct pipe_inode_info *pipe = p.pipe();
		pipe_lock(pipe);
		loff_t pos = 0;
		ASSERT_EQ(generic_file_splice_read(f.get(), &pos, pipe, 4 * 4096, 0), 4 * 4096);
		pipe_unlock(pipe);
		ASSERT_EQ(pipe->nrbufs, 4u);
		lru_add_drain();
		auto buf = [&](unsigned int n) { return &pipe->bufs[pipe_buf_slot(pipe, n)]; };

		// Page 0: clean and held by the cache and the buffer alone.
		struct page *page = buf(0)->page;
		EXPECT_EQ(page_count(page), 2);
		EXPECT_EQ(pipe_buf_steal(pipe, buf(0)), 0);
		EXPECT_TRUE(PageLocked(page));
		EXPECT_EQ(page->mapping, nullptr);
		EXPECT_EQ(page_count(page), 1);
		EXPECT_EQ(find_get_page(mf.mapping, 0), nullptr);
		EXPECT_TRUE(buf(0)->flags & PIPE_BUF_FLAG_LRU);
		unlock_page(page);

		// Page 1: someone else holds it too.
		get_page(buf(1)->page);
		EXPECT_EQ(pipe_buf_steal(pipe, buf(1)), 1);
		EXPECT_FALSE(PageLocked(buf(1)->page));
		put_page(buf(1)->page);
		// Page 2: dirtied by a write through the file.
		ASSERT_EQ(f.write(2 * 4096, "dirty"), 5);
		EXPECT_EQ(pipe_buf_steal(pipe, buf(2)), 1);
		EXPECT_FALSE(PageLocked(buf(2)->page));
		EXPECT_EQ(buf(2)->page->mapping, mf.mapping);
		// Page 3: gone from the file already.
		truncate_inode_pages(mf.mapping, 3 * 4096);
		EXPECT_EQ(pipe_buf_steal(pipe, buf(3)), 1);
		EXPECT_FALSE(PageLocked(buf(3)->page));

		// The stolen page still reads, and its release drops the LRU mark with the page.
		std::string got = p.read(4 * 4096);
		EXPECT_TRUE(same_bytes(got.substr(0, 4096), pattern(4 * 4096).substr(0, 4096)));
		EXPECT_TRUE(same_bytes(got.substr(2 * 4096, 5), "dirty"));
		truncate_inode_pages(mf.mapping, 0);
	});
}

// A page of the pipe's own goes to a stealer only when the pipe holds its one reference.
TEST(Splice, StealingAnonymousBuffers)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		ASSERT_EQ(p.write(pattern(2 * 4096)), 2 * 4096);
		struct pipe_inode_info *pipe = p.pipe();
		struct pipe_buffer *first = &pipe->bufs[pipe->curbuf];
		struct pipe_buffer *second = &pipe->bufs[pipe_buf_slot(pipe, 1)];
		EXPECT_EQ(pipe_buf_steal(pipe, first), 0);
		EXPECT_TRUE(PageLocked(first->page));
		__ClearPageLocked(first->page);
		get_page(second->page);
		EXPECT_EQ(pipe_buf_steal(pipe, second), 1);
		EXPECT_FALSE(PageLocked(second->page));
		put_page(second->page);
		EXPECT_TRUE(same_bytes(p.read(2 * 4096), pattern(2 * 4096)));
	});
}

// A write into a pipe never lands in a page it shares with a file: the file's bytes stay.
TEST(Splice, WritesNeverMergeIntoSharedPages)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um), q(um);
		tmp_file in(pattern(100));
		ASSERT_EQ(sys_splice(in.fd, user_value<loff_t>(um, 0), p.fd[1], nullptr, 100, 0), 100);
		ASSERT_EQ(p.write("written"), 7);
		EXPECT_EQ(p.pipe()->nrbufs, 2u);
		EXPECT_TRUE(same_bytes(in.contents(), pattern(100)));
		EXPECT_TRUE(same_bytes(p.read(4096), pattern(100) + "written"));
		// Nor in a page shared with another pipe by tee.
		ASSERT_EQ(p.write("abc"), 3);
		ASSERT_EQ(sys_tee(p.fd[0], q.fd[1], 3, 0), 3);
		ASSERT_EQ(q.write("def"), 3);
		EXPECT_EQ(p.read(100), "abc");
		EXPECT_EQ(q.read(100), "abcdef");
	});
}

TEST(Splice, IntoABrokenPipe)
{
	run_with_pipes([](user_memory &um) {
		sigaddset(&current->blocked, SIGPIPE);
		{
			pipe_pair p(um), q(um);
			tmp_file in(pattern(100));
			p.put_reader();
			EXPECT_EQ(sys_splice(in.fd, nullptr, p.fd[1], nullptr, 100, 0), -EPIPE);
			EXPECT_TRUE(sigpipe_taken());
			ASSERT_EQ(q.write("x"), 1);
			EXPECT_EQ(sys_splice(q.fd[0], nullptr, p.fd[1], nullptr, 1, 0), -EPIPE);
			EXPECT_TRUE(sigpipe_taken());
			EXPECT_EQ(sys_tee(q.fd[0], p.fd[1], 1, 0), -EPIPE);
			EXPECT_TRUE(sigpipe_taken());
		}
		sigdelset(&current->blocked, SIGPIPE);
	});
}

TEST(Splice, PipeToPipeMovesOrSharesBuffers)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um), q(um);
		ASSERT_EQ(p.write(pattern(100)), 100);
		p.pipe()->bufs[p.pipe()->curbuf].flags |= PIPE_BUF_FLAG_GIFT;
		// Ten bytes of a hundred: the page is shared, the copy is not a gift and takes no
		// later writes.
		EXPECT_EQ(sys_splice(p.fd[0], nullptr, q.fd[1], nullptr, 10, 0), 10);
		ASSERT_EQ(p.pipe()->nrbufs, 1u);
		struct pipe_buffer *in = &p.pipe()->bufs[p.pipe()->curbuf];
		struct pipe_buffer *out = &q.pipe()->bufs[q.pipe()->curbuf];
		EXPECT_EQ(in->len, 90u);
		EXPECT_EQ(in->offset, 10u);
		EXPECT_EQ(out->len, 10u);
		EXPECT_EQ(out->page, in->page);
		EXPECT_EQ(out->flags & PIPE_BUF_FLAG_GIFT, 0u);
		EXPECT_EQ(out->ops, &pipe_anon_nomerge_buf_ops);
		EXPECT_EQ(page_count(in->page), 2);
		ASSERT_EQ(q.write("y"), 1);
		EXPECT_EQ(q.pipe()->nrbufs, 2u);
		// The rest moves whole: the buffer changes pipes.
		struct page *page = in->page;
		EXPECT_EQ(sys_splice(p.fd[0], nullptr, q.fd[1], nullptr, 1000, 0), 90);
		EXPECT_EQ(p.pipe()->nrbufs, 0u);
		EXPECT_EQ(page_count(page), 2);
		EXPECT_TRUE(same_bytes(q.read(1000), pattern(100).substr(0, 10) + "y" + pattern(100).substr(10)));
		// Nothing to move: a pipe without writers is the end, with one it would block.
		EXPECT_EQ(sys_splice(p.fd[0], nullptr, q.fd[1], nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
		p.put_writer();
		EXPECT_EQ(sys_splice(p.fd[0], nullptr, q.fd[1], nullptr, 10, 0), 0);
	});
}

TEST(Splice, TeeDuplicatesWithoutConsuming)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um), q(um);
		ASSERT_EQ(p.write(pattern(5000)), 5000);
		EXPECT_EQ(sys_tee(p.fd[0], q.fd[1], 4500, 0), 4500);
		EXPECT_EQ(q.pipe()->nrbufs, 2u);
		EXPECT_EQ(q.buffer_len(1), 404u);
		EXPECT_TRUE(same_bytes(q.read(10000), pattern(5000).substr(0, 4500)));
		EXPECT_TRUE(same_bytes(p.read(10000), pattern(5000)));
		// An empty input with no writers gives 0; with a writer, non-blocking, -EAGAIN.
		EXPECT_EQ(sys_tee(p.fd[0], q.fd[1], 10, SPLICE_F_NONBLOCK), -EAGAIN);
		p.put_writer();
		EXPECT_EQ(sys_tee(p.fd[0], q.fd[1], 10, 0), 0);
	});
}

TEST(Splice, SpliceToPipeReleasesWhatDoesNotFit)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		ASSERT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 4 * 4096), 4 * 4096);
		ASSERT_EQ(p.write("x"), 1);
		// Three free slots, five pages offered.
		struct page *pages[5];
		struct partial_page partial[5];
		for (int i = 0; i < 5; i++) {
			pages[i] = alloc_page(GFP_KERNEL);
			memset(page_address(pages[i]), '0' + i, PAGE_SIZE);
			partial[i] = {.offset = (unsigned)i, .len = 10, .private_ = 0};
		}
		static unsigned int released;
		released = 0;
		struct splice_pipe_desc spd = {
			.pages = pages,
			.partial = partial,
			.nr_pages = 5,
			.nr_pages_max = 5,
			.ops = &nosteal_pipe_buf_ops,
			.spd_release = [](struct splice_pipe_desc *d, unsigned int i) {
				released |= 1u << i;
				put_page(d->pages[i]);
			},
		};
		pipe_lock(p.pipe());
		EXPECT_EQ(splice_to_pipe(p.pipe(), &spd), 30);
		pipe_unlock(p.pipe());
		EXPECT_EQ(released, 0x18u);
		EXPECT_EQ(spd.nr_pages, 2);
		EXPECT_EQ(p.read(100), "x" + std::string(10, '0') + std::string(10, '1') + std::string(10, '2'));
		// A full pipe takes nothing.
		spd.nr_pages = 1;
		spd.pages = &pages[0];
		pages[0] = alloc_page(GFP_KERNEL);
		ASSERT_EQ(p.write(pattern(4 * 4096)), 4 * 4096);
		released = 0;
		pipe_lock(p.pipe());
		EXPECT_EQ(splice_to_pipe(p.pipe(), &spd), -EAGAIN);
		pipe_unlock(p.pipe());
		EXPECT_EQ(released, 1u);
	});
}

TEST(Splice, VmspliceIntoAndOutOfPipes)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um, O_NONBLOCK);
		auto iov = um.alloc<struct iovec>(2);
		auto buf = um.alloc<char>(64);
		iov[0] = {buf.u, 64};
		// A full pipe refuses a non-blocking write-side vmsplice.
		ASSERT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 4096), 4096);
		ASSERT_EQ(p.write(pattern(4096)), 4096);
		EXPECT_EQ(sys_vmsplice(p.fd[1], iov, 1, SPLICE_F_NONBLOCK), -EAGAIN);
		// The read side copies the pipe into user memory.
		iov[0] = {buf.u, 10};
		iov[1] = {buf.u + 20, 20};
		EXPECT_EQ(sys_vmsplice(p.fd[0], iov, 2, 0), 30);
		EXPECT_TRUE(same_bytes(std::string(buf.k, 10), pattern(4096).substr(0, 10)));
		EXPECT_TRUE(same_bytes(std::string(buf.k + 20, 20), pattern(4096).substr(10, 20)));
		EXPECT_EQ(p.pipe()->bufs[p.pipe()->curbuf].len, 4066u);
		// Bad flags, a bad descriptor, a file that is no pipe, an empty request.
		EXPECT_EQ(sys_vmsplice(p.fd[0], iov, 2, 0x10), -EINVAL);
		EXPECT_EQ(sys_vmsplice(-1, iov, 2, 0), -EBADF);
		tmp_file f("x");
		EXPECT_EQ(sys_vmsplice(f.fd, iov, 1, 0), -EBADF);
		EXPECT_EQ(sys_vmsplice(p.fd[0], iov, 0, 0), 0);
		// A destination that faults.
		iov[0] = {um.end<char>(), 10};
		EXPECT_EQ(sys_vmsplice(p.fd[0], iov, 1, 0), -EFAULT);
	});
}

TEST(Splice, SendfileBetweenFiles)
{
	run_with_pipes([](user_memory &um) {
		std::string data = pattern(70000);
		tmp_file in(data), out("head");
		// Without an offset the input's position moves; the output writes at its own.
		out.f->f_pos = 4;
		EXPECT_EQ(sys_sendfile64(out.fd, in.fd, nullptr, 1000), 1000);
		EXPECT_EQ(in.f->f_pos, 1000);
		EXPECT_EQ(out.f->f_pos, 1004);
		// With one, only the offset moves; more than the hidden pipe holds at once.
		loff_t *off = user_value<loff_t>(um, 1000);
		EXPECT_EQ(sys_sendfile64(out.fd, in.fd, off, 100000), 69000);
		loff_t got;
		ASSERT_EQ(copy_from_user(&got, off, sizeof(got)), 0ul);
		EXPECT_EQ(got, 70000);
		EXPECT_EQ(in.f->f_pos, 1000);
		EXPECT_TRUE(same_bytes(out.contents(), "head" + data));
		ASSERT_NE(current->splice_pipe, nullptr);
		EXPECT_EQ(current->splice_pipe->nrbufs, 0u);

		// Refusals: the input must be a regular file, readable; the output writable and
		// not append-only; the offset readable.
		pipe_pair p(um);
		ASSERT_EQ(p.write("pipe"), 4);
		EXPECT_EQ(sys_sendfile64(out.fd, p.fd[0], nullptr, 4), -EINVAL);
		EXPECT_EQ(sys_sendfile64(out.fd, p.fd[0], user_value<loff_t>(um, 0), 4), -ESPIPE);
		EXPECT_EQ(sys_sendfile64(out.fd, p.fd[1], nullptr, 4), -EBADF);
		EXPECT_EQ(sys_sendfile64(p.fd[0], in.fd, nullptr, 4), -EBADF);
		EXPECT_EQ(sys_sendfile64(-1, in.fd, nullptr, 4), -EBADF);
		EXPECT_EQ(sys_sendfile64(out.fd, in.fd, um.end<loff_t>(), 4), -EFAULT);
		tmp_file app("", O_APPEND);
		EXPECT_EQ(sys_sendfile64(app.fd, in.fd, user_value<loff_t>(um, 0), 4), -EINVAL);
		// Into a pipe, the output is simply written.
		EXPECT_EQ(sys_sendfile64(p.fd[1], in.fd, user_value<loff_t>(um, 0), 4), 4);
		EXPECT_TRUE(same_bytes(p.read(8), "pipe" + data.substr(0, 4)));
	});
}

TEST(Splice, CompatSendfileStopsAtTwoGigabytes)
{
	run_with_pipes([](user_memory &um) {
		// A sparse file past 2 GiB: its holes read as zeros.
		tmp_file in("", 0, VM_NORESERVE), out;
		ASSERT_EQ(sys_ftruncate((unsigned int)in.fd, 0x80000010UL), 0);
		struct {
			s32 pos;
			u32 count;
			long want;
			s32 end;
		} cases[] = {
			{0x7FFFFFF0, 16, 15, 0x7FFFFFFF},
			{0x7FFFFFFE, 100, 1, 0x7FFFFFFF},
			{0x7FFFFFFF, 1, -EOVERFLOW, 0x7FFFFFFF},
			{0x7FFFFFF0, 15, 15, 0x7FFFFFFF},
			{0x7FFFFFF0, 14, 14, 0x7FFFFFFE},
		};
		for (auto &c : cases) {
			s32 *off = user_value<s32>(um, c.pos);
			EXPECT_EQ(compat_sys_sendfile(out.fd, in.fd, off, c.count), c.want) << std::hex << c.pos;
			s32 got;
			ASSERT_EQ(copy_from_user(&got, off, sizeof(got)), 0ul);
			EXPECT_EQ(got, c.want < 0 ? c.pos : c.end);
		}
		// The 64-bit call goes on past it.
		EXPECT_EQ(sys_sendfile64(out.fd, in.fd, user_value<loff_t>(um, 0x7FFFFFF0), 32), 32);
	});
}

TEST(Splice, CopyFileRange)
{
	run_with_pipes([](user_memory &um) {
		std::string data = pattern(20000);
		tmp_file in(data), out;
		loff_t *off_in = user_value<loff_t>(um, 1000);
		EXPECT_EQ(sys_copy_file_range(in.fd, off_in, out.fd, nullptr, 10000, 0), 10000);
		loff_t got;
		ASSERT_EQ(copy_from_user(&got, off_in, sizeof(got)), 0ul);
		EXPECT_EQ(got, 11000);
		EXPECT_EQ(in.f->f_pos, 0);
		EXPECT_EQ(out.f->f_pos, 10000);
		// Cut to the end of the input; nothing beyond it.
		EXPECT_EQ(sys_copy_file_range(in.fd, off_in, out.fd, nullptr, 100000, 0), 9000);
		EXPECT_EQ(sys_copy_file_range(in.fd, off_in, out.fd, nullptr, 100, 0), 0);
		EXPECT_EQ(sys_copy_file_range(in.fd, user_value<loff_t>(um, 30000), out.fd, nullptr, 100, 0), 0);
		EXPECT_TRUE(same_bytes(out.contents(), data.substr(1000)));

		// Within one file: ranges that touch are fine, overlapping ones are not.
		auto within = [&](loff_t from, loff_t to, size_t len) {
			return sys_copy_file_range(in.fd, user_value<loff_t>(um, from), in.fd, user_value<loff_t>(um, to),
						   len, 0);
		};
		EXPECT_EQ(within(0, 99, 100), -EINVAL);
		EXPECT_EQ(within(100, 1, 100), -EINVAL);
		EXPECT_EQ(within(0, 100, 100), 100);
		EXPECT_EQ(within(200, 100, 100), 100);

		tmp_file app("", O_APPEND);
		pipe_pair p(um);
		struct {
			int in, out;
			loff_t *off_in;
			unsigned int flags;
			long want;
		} cases[] = {
			{in.fd, out.fd, nullptr, 1, -EINVAL},
			{in.fd, app.fd, nullptr, 0, -EBADF},
			{-1, out.fd, nullptr, 0, -EBADF},
			{in.fd, -1, nullptr, 0, -EBADF},
			{p.fd[0], out.fd, nullptr, 0, -EINVAL},
			{in.fd, p.fd[1], nullptr, 0, -EINVAL},
			{in.fd, out.fd, um.end<loff_t>(), 0, -EFAULT},
		};
		for (auto &c : cases)
			EXPECT_EQ(sys_copy_file_range(c.in, c.off_in, c.out, nullptr, 10, c.flags), c.want)
				<< c.in << " " << c.out;
		// A position whose range wraps.
		EXPECT_EQ(sys_copy_file_range(in.fd, user_value<loff_t>(um, 0x7FFFFFFFFFFFFFF0), out.fd, nullptr, 0x20,
					      0),
			  -EOVERFLOW);
	});
}

} // namespace
