// Pipes on the host: what pipe2 makes and refuses, the ring's capacity and its resizing
// through pipe_fcntl, merging of small writes, packet mode, end of file and broken pipes,
// FIONREAD, poll masks, the per-user limits, FIFOs opened on tmpfs, and a writer asleep on a
// full pipe woken by a reader.
#include "pipe_fixture.h"
#include "../../mm/tests/tmpfs_fixture.h"

#include <atomic>

#include <ombri/namei.h>
#include <ombri/poll.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>

using namespace pipe_test;
using cred_test::user_memory;
using file_test::own_files;
using vfs_test::run_in_task;

namespace {

TEST(Pipe, Pipe2MakesTwoEndsWithTheFlagsAsked)
{
	run_in_task([] {
		pipefs_up();
		struct {
			int flags;
			long want;
		} cases[] = {
			{0, 0},
			{O_CLOEXEC, 0},
			{O_NONBLOCK, 0},
			{O_DIRECT, 0},
			{O_CLOEXEC | O_NONBLOCK | O_DIRECT, 0},
			{O_APPEND, -EINVAL},
			{O_NONBLOCK | 1, -EINVAL},
			{O_CLOEXEC | O_NOATIME, -EINVAL},
		};
		for (auto &c : cases) {
			own_files t;
			user_memory um;
			pipe_pair p(um, c.flags);
			ASSERT_EQ(p.err, c.want) << std::hex << c.flags;
			if (c.want) {
				// Nothing is left behind: the next pipe gets the first two descriptors.
				pipe_pair next(um);
				EXPECT_EQ(next.fd[0], 0);
				EXPECT_EQ(next.fd[1], 1);
				continue;
			}
			// The read end comes first.
			EXPECT_EQ(p.fd[0], 0);
			EXPECT_EQ(p.fd[1], 1);
			EXPECT_EQ(p.rd->f_mode & (FMODE_READ | FMODE_WRITE), (fmode_t)FMODE_READ);
			EXPECT_EQ(p.wr->f_mode & (FMODE_READ | FMODE_WRITE), (fmode_t)FMODE_WRITE);
			EXPECT_EQ(p.rd->f_flags & (O_NONBLOCK | O_DIRECT), (unsigned)(c.flags & O_NONBLOCK));
			EXPECT_EQ(p.wr->f_flags & (O_NONBLOCK | O_DIRECT), (unsigned)(c.flags & (O_NONBLOCK | O_DIRECT)));
			for (int i = 0; i < 2; i++)
				EXPECT_EQ(test_bit(i, files_fdtable(current->files)->close_on_exec), !!(c.flags & O_CLOEXEC));
			struct inode *inode = file_inode(p.rd);
			EXPECT_EQ(inode, file_inode(p.wr));
			EXPECT_EQ(inode->i_mode, 0x1180u);
			EXPECT_EQ(inode->i_sb->s_magic, 0x50495045ul);
			EXPECT_EQ(p.rd->private_data, p.wr->private_data);
			EXPECT_EQ(p.pipe()->files, 2u);
			// The name descriptor listings show.
			char buf[64];
			char *name = d_path(&p.rd->f_path, buf, sizeof(buf));
			ASSERT_FALSE(IS_ERR(name));
			EXPECT_EQ(std::string(name), "pipe:[" + std::to_string(inode->i_ino) + "]");
		}
	});
}

TEST(Pipe, Pipe2FaultReleasesEverything)
{
	run_with_pipes([](user_memory &um) {
		// The array's second number would land past the end of user memory.
		EXPECT_EQ(sys_pipe2(um.end<int>() - 1, 0), -EFAULT);
		EXPECT_EQ(sys_pipe(um.end<int>()), -EFAULT);
		pipe_pair p(um);
		EXPECT_EQ(p.fd[0], 0);
		EXPECT_EQ(p.fd[1], 1);
		auto fds = um.alloc<int>(2);
		// The 32-bit call is pipe2 without flags.
		ASSERT_EQ(sys_pipe(fds), 0);
		EXPECT_EQ(fds[0], 2);
		EXPECT_EQ(fds[1], 3);
	});
}

TEST(Pipe, HoldsSixteenPagesThenRefusesWithoutBlocking)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um, O_NONBLOCK);
		EXPECT_EQ(pipe_fcntl(p.wr, F_GETPIPE_SZ, 0), 65536);
		std::string data = pattern(65536 + 100);
		EXPECT_EQ(p.write(data), 65536);
		EXPECT_EQ(p.write("x"), -EAGAIN);
		EXPECT_TRUE(same_bytes(p.read(65536 + 100), data.substr(0, 65536)));
		EXPECT_EQ(p.read_result(1), -EAGAIN);
	});
}

TEST(Pipe, ResizeRoundsAndRefuses)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		struct {
			unsigned long arg;
			long want;
		} cases[] = {
			{0, 4096},
			{1, 4096},
			{4096, 4096},
			{4097, 8192},
			{5000, 8192},
			{65536, 65536},
			{65537, 131072},
			{(1UL << 31) + 1, -EINVAL},
			{~0UL, -EINVAL},
		};
		for (auto &c : cases) {
			EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, c.arg), c.want) << c.arg;
			if (c.want > 0)
				EXPECT_EQ(pipe_fcntl(p.rd, F_GETPIPE_SZ, 0), c.want);
		}
		EXPECT_EQ(pipe_fcntl(p.wr, 1033, 0), -EINVAL);
		struct file *plain = shmem_kernel_file_setup("plain", 0, 0);
		ASSERT_FALSE(IS_ERR(plain));
		EXPECT_EQ(pipe_fcntl(plain, F_GETPIPE_SZ, 0), -EBADF);
		fput(plain);

		// Three pages in use: two pages is too few, three is enough.
		ASSERT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 65536), 65536);
		ASSERT_EQ(p.write(pattern(3 * 4096)), 3 * 4096);
		EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 8192), -EBUSY);
		EXPECT_EQ(pipe_fcntl(p.wr, F_GETPIPE_SZ, 0), 65536);
		EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 12288), 16384);
		EXPECT_TRUE(same_bytes(p.read(3 * 4096), pattern(3 * 4096)));
	});
}

TEST(Pipe, ResizeKeepsWrappedDataInOrder)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		ASSERT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 4 * 4096), 4 * 4096);
		// Fill, drain three, fill again: the data run from slot 3 round to slot 2.
		ASSERT_EQ(p.write(pattern(4 * 4096, 1)), 4 * 4096);
		ASSERT_EQ(p.read(3 * 4096), pattern(4 * 4096, 1).substr(0, 3 * 4096));
		ASSERT_EQ(p.write(pattern(3 * 4096, 2)), 3 * 4096);
		EXPECT_EQ(p.pipe()->curbuf, 3u);
		EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 8 * 4096), 8 * 4096);
		EXPECT_EQ(p.pipe()->curbuf, 0u);
		EXPECT_TRUE(same_bytes(p.read(4 * 4096 * 2), pattern(4 * 4096, 1).substr(3 * 4096) + pattern(3 * 4096, 2)));
		// Shrinking keeps them too.
		ASSERT_EQ(p.write(pattern(4096 * 2, 3)), 8192);
		EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 8192), 8192);
		EXPECT_TRUE(same_bytes(p.read(65536), pattern(8192, 3)));
	});
}

TEST(Pipe, SmallWritesShareOnePage)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		ASSERT_EQ(p.write(std::string(100, 'a')), 100);
		ASSERT_EQ(p.write(std::string(100, 'b')), 100);
		EXPECT_EQ(p.pipe()->nrbufs, 1u);
		EXPECT_EQ(p.buffer_len(0), 200u);
		EXPECT_EQ(p.read(4096), std::string(100, 'a') + std::string(100, 'b'));
		// A write that does not fit the rest of the page starts a new one; a whole page
		// never merges.
		ASSERT_EQ(p.write(std::string(4000, 'c')), 4000);
		ASSERT_EQ(p.write(std::string(96, 'd')), 96);
		EXPECT_EQ(p.pipe()->nrbufs, 1u);
		ASSERT_EQ(p.write(std::string(1, 'e')), 1);
		EXPECT_EQ(p.pipe()->nrbufs, 2u);
		ASSERT_EQ(p.write(std::string(4096, 'f')), 4096);
		EXPECT_EQ(p.pipe()->nrbufs, 3u);
		EXPECT_EQ(p.buffer_len(1), 1u);
	});
}

TEST(Pipe, PacketModeReadsOnePacketAtATime)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um, O_DIRECT | O_NONBLOCK);
		ASSERT_EQ(p.write(std::string(100, 'a')), 100);
		ASSERT_EQ(p.write(std::string(100, 'b')), 100);
		// Packets never merge; a write beyond a page is a page-sized packet and the rest.
		ASSERT_EQ(p.write(pattern(5000)), 5000);
		ASSERT_EQ(p.write(std::string(300, 'c')), 300);
		EXPECT_EQ(p.pipe()->nrbufs, 5u);
		EXPECT_EQ(p.read(4096), std::string(100, 'a'));
		// A short read takes the start of a packet and loses the rest.
		EXPECT_EQ(p.read(10), std::string(10, 'b'));
		EXPECT_TRUE(same_bytes(p.read(8192), pattern(5000).substr(0, 4096)));
		EXPECT_TRUE(same_bytes(p.read(8192), pattern(5000).substr(4096)));
		EXPECT_EQ(p.read(300), std::string(300, 'c'));
		EXPECT_EQ(p.read_result(1), -EAGAIN);
	});
}

TEST(Pipe, EndOfFileAndBrokenPipe)
{
	run_with_pipes([](user_memory &um) {
		{
			pipe_pair p(um);
			ASSERT_EQ(p.write("tail"), 4);
			p.put_writer();
			// What was written is still read, then end of file, without blocking.
			EXPECT_EQ(p.read(100), "tail");
			EXPECT_EQ(p.read_result(100), 0);
			EXPECT_EQ(p.pipe()->files, 1u);
		}
		{
			// Blocked, so that the signal stays pending for us to see.
			sigaddset(&current->blocked, SIGPIPE);
			pipe_pair p(um);
			p.put_reader();
			EXPECT_FALSE(sigpipe_taken());
			EXPECT_EQ(p.write("lost"), -EPIPE);
			EXPECT_TRUE(sigpipe_taken());
			EXPECT_EQ(p.write(""), 0);
			EXPECT_FALSE(sigpipe_taken());
			sigdelset(&current->blocked, SIGPIPE);
		}
	});
}

TEST(Pipe, FionreadCountsTheBufferedBytes)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		auto n = um.alloc<int>();
		EXPECT_EQ(p.rd->f_op->unlocked_ioctl(p.rd, FIONREAD, (unsigned long)n.u), 0);
		EXPECT_EQ(*n, 0);
		ASSERT_EQ(p.write(pattern(5000)), 5000);
		ASSERT_EQ(p.write(pattern(10)), 10);
		ASSERT_EQ(p.read(7), pattern(7));
		EXPECT_EQ(p.wr->f_op->unlocked_ioctl(p.wr, FIONREAD, (unsigned long)n.u), 0);
		EXPECT_EQ(*n, 5003);
		EXPECT_EQ(p.rd->f_op->unlocked_ioctl(p.rd, FIONREAD, (unsigned long)um.end<int>()), -EFAULT);
		EXPECT_EQ(p.rd->f_op->unlocked_ioctl(p.rd, 0x541C, 0), -ENOIOCTLCMD);
	});
}

TEST(Pipe, PollMasks)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um, O_NONBLOCK);
		auto mask = [](struct file *f) { return f->f_op->poll(f, nullptr); };
		EXPECT_EQ(mask(p.rd), 0u);
		EXPECT_EQ(mask(p.wr), (__poll_t)(EPOLLOUT | EPOLLWRNORM));
		ASSERT_EQ(p.write("x"), 1);
		EXPECT_EQ(mask(p.rd), (__poll_t)(EPOLLIN | EPOLLRDNORM));
		// The byte above sits in a page of its own: fifteen pages are left.
		ASSERT_EQ(p.write(pattern(65536)), 61440);
		EXPECT_EQ(mask(p.wr), 0u);
		p.put_writer();
		EXPECT_EQ(mask(p.rd), (__poll_t)(EPOLLIN | EPOLLRDNORM | EPOLLHUP));
	});
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		p.put_reader();
		EXPECT_EQ(p.wr->f_op->poll(p.wr, nullptr), (__poll_t)(EPOLLOUT | EPOLLWRNORM | EPOLLERR));
	});
}

// The per-user limits apply to users without CAP_SYS_RESOURCE and CAP_SYS_ADMIN.
class PipeLimits : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_max_ = pipe_max_size;
		saved_soft_ = pipe_user_pages_soft;
		saved_hard_ = pipe_user_pages_hard;
	}
	void TearDown() override
	{
		pipe_max_size = saved_max_;
		pipe_user_pages_soft = saved_soft_;
		pipe_user_pages_hard = saved_hard_;
	}
	unsigned int saved_max_;
	unsigned long saved_soft_, saved_hard_;
};

// Runs fn as uid 1000 without capabilities, then as root again.
void as_user(std::function<void(struct user_struct *)> fn)
{
	cred_test::become(1000, 1000);
	fn(current_user());
	cred_test::become(0, 0);
}

TEST_F(PipeLimits, MaxSizeAndUserPages)
{
	run_with_pipes([](user_memory &um) {
		as_user([&](struct user_struct *user) {
			long base = atomic_long_read(&user->pipe_bufs);
			{
				pipe_pair p(um);
				EXPECT_EQ(pipe_fcntl(p.wr, F_GETPIPE_SZ, 0), 65536);
				EXPECT_EQ(atomic_long_read(&user->pipe_bufs), base + 16);
				// Up to the ceiling is allowed, past it is not.
				EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 1048576), 1048576);
				EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 1048577), -EPERM);
				// 2^31 is still a size (too large for this user); one byte more is none.
				EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 1UL << 31), -EPERM);
				EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, (1UL << 31) + 1), -EINVAL);
				EXPECT_EQ(atomic_long_read(&user->pipe_bufs), base + 256);
				EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 4096), 4096);
				EXPECT_EQ(atomic_long_read(&user->pipe_bufs), base + 1);
			}
			EXPECT_EQ(atomic_long_read(&user->pipe_bufs), base);

			pipe_max_size = 8192;
			{
				pipe_pair p(um);
				EXPECT_EQ(pipe_fcntl(p.wr, F_GETPIPE_SZ, 0), 8192);
			}
			pipe_max_size = 1048576;

			// The soft limit: a user over it gets two buffers and may not grow them.
			long extra = 16385 - 16 - base;
			atomic_long_add(extra, &user->pipe_bufs);
			{
				pipe_pair p(um);
				EXPECT_EQ(pipe_fcntl(p.wr, F_GETPIPE_SZ, 0), 8192);
				// Growing to 8 pages brings the total to 16377, to 16 pages past the limit.
				EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 65536), -EPERM);
				EXPECT_EQ(pipe_fcntl(p.wr, F_GETPIPE_SZ, 0), 8192);
				EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 32768), 32768);
				// Shrinking is always allowed.
				EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 4096), 4096);
			}
			// At the limit exactly it is not exceeded.
			atomic_long_sub(1, &user->pipe_bufs);
			{
				pipe_pair p(um);
				EXPECT_EQ(pipe_fcntl(p.wr, F_GETPIPE_SZ, 0), 65536);
			}
			atomic_long_sub(extra - 1, &user->pipe_bufs);

			// The hard limit refuses the pipe.
			pipe_user_pages_hard = base + 17;
			{
				pipe_pair first(um);
				EXPECT_EQ(first.err, 0);
				pipe_pair second(um);
				EXPECT_EQ(second.err, -ENFILE);
			}
			pipe_user_pages_hard = 0;
			EXPECT_EQ(atomic_long_read(&user->pipe_bufs), base);
		});
		// Root is held to none of them.
		pipe_max_size = 8192;
		pipe_pair p(um);
		EXPECT_EQ(pipe_fcntl(p.wr, F_GETPIPE_SZ, 0), 65536);
		EXPECT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 1 << 20), 1 << 20);
	});
}

// A FIFO on tmpfs, opened through dentry_open as an open by name would.
struct fifo {
	tmpfs_test::tmpfs_mount m;
	struct dentry *dentry = nullptr;
	fifo()
	{
		struct inode *dir = m.root()->d_inode;
		inode_lock(dir);
		dentry = lookup_one_len("fifo", m.root(), 4);
		EXPECT_FALSE(IS_ERR(dentry));
		EXPECT_EQ(vfs_mknod(dir, dentry, S_IFIFO | 0644, 0), 0);
		inode_unlock(dir);
	}
	~fifo() { dput(dentry); }
	struct pipe_inode_info *pipe() const { return (struct pipe_inode_info *)READ_ONCE(dentry->d_inode->i_pipe); }
	struct file *open(int flags)
	{
		struct path path = {m.mnt, dentry};
		return dentry_open(&path, flags, current_cred());
	}
};

TEST(Pipe, FifoOpensAndHangUp)
{
	run_in_task([] {
		pipefs_up();
		fifo f;
		EXPECT_EQ(f.dentry->d_inode->i_fop, &pipe_fifo_file_ops);
		// No reader: a non-blocking writer is refused.
		EXPECT_EQ(PTR_ERR(f.open(O_WRONLY | O_NONBLOCK)), -ENXIO);
		EXPECT_EQ(f.dentry->d_inode->i_pipe, nullptr);
		struct file *rd = f.open(O_RDONLY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(rd));
		// No writer has come yet: no hang-up.
		EXPECT_EQ(rd->f_op->poll(rd, nullptr), 0u);
		EXPECT_EQ(pipe_test::pipe_pair::read_from(rd, 10), "");
		struct file *wr = f.open(O_WRONLY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(wr));
		EXPECT_EQ(get_pipe_info(rd), get_pipe_info(wr));
		EXPECT_EQ(pipe_test::pipe_pair::write_to(wr, "fifo"), 4);
		EXPECT_EQ(pipe_test::pipe_pair::read_from(rd, 10), "fifo");
		fput(wr);
		flush_delayed_fput();
		EXPECT_EQ(rd->f_op->poll(rd, nullptr), (__poll_t)EPOLLHUP);
		// Read-write never waits and counts as both ends.
		struct file *rw = f.open(O_RDWR);
		ASSERT_FALSE(IS_ERR(rw));
		EXPECT_EQ(get_pipe_info(rw)->readers, 2u);
		EXPECT_EQ(get_pipe_info(rw)->writers, 1u);
		fput(rw);
		fput(rd);
		flush_delayed_fput();
		// The last close frees the pipe.
		EXPECT_EQ(f.dentry->d_inode->i_pipe, nullptr);
	});
}

TEST(Pipe, FifoOpenWaitsForItsPartner)
{
	run_in_task([] {
		pipefs_up();
		fifo f;
		std::atomic<struct file *> rd{nullptr};
		sim_task reader;
		reader.start(2, [&] { rd = f.open(O_RDONLY); });
		// The reader sleeps in its open until a writer comes.
		while (!f.pipe() || !waitqueue_active(&f.pipe()->wait))
			cpu_relax();
		EXPECT_EQ(rd.load(), nullptr);
		struct file *wr = f.open(O_WRONLY);
		ASSERT_FALSE(IS_ERR(wr));
		ASSERT_TRUE(reader.finish());
		ASSERT_FALSE(IS_ERR_OR_NULL(rd.load()));
		EXPECT_EQ(get_pipe_info(rd.load()), get_pipe_info(wr));
		fput(wr);
		fput(rd.load());
		flush_delayed_fput();
	});
}

TEST(Pipe, BlockedWriterWakesWhenReadFrom)
{
	run_with_pipes([](user_memory &um) {
		pipe_pair p(um);
		ASSERT_EQ(pipe_fcntl(p.wr, F_SETPIPE_SZ, 4096), 4096);
		struct file *wr = p.wr;
		std::atomic<ssize_t> wrote{0};
		sim_task writer;
		writer.start(2, [&] { wrote = pipe_pair::write_to(wr, pattern(3 * 4096)); });
		// The writer fills the one page and sleeps for room.
		while (READ_ONCE(p.pipe()->waiting_writers) == 0)
			cpu_relax();
		// While a writer sleeps inside its write, the reader waits for more instead of
		// returning what it has: the whole write arrives in one read.
		EXPECT_TRUE(same_bytes(p.read(3 * 4096), pattern(3 * 4096)));
		ASSERT_TRUE(writer.finish());
		EXPECT_EQ(wrote.load(), 3 * 4096);
	});
}

} // namespace
