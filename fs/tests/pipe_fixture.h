// Pipes in host tests: pipefs mounted once per process over the VFS machine, pipes made
// through the system call into a task-private descriptor table, and the two ends' files.
#pragma once

#include "file_fixture.h"
#include "../../mm/tests/tmpfs_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <string>

#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>

extern "C" {
long sys_pipe2(int *, int);
long sys_pipe(int *);
long sys_close(unsigned int);
}

namespace pipe_test {

// Run from a task: mounting sleeps.
inline void pipefs_up()
{
	tmpfs_test::tmpfs_up();
	cred_test::boot_once();
	static bool up;
	if (!up) {
		up = true;
		ASSERT_EQ(init_pipe_fs(), 0);
	}
}

// Runs fn in a kernel task with pipefs up, a descriptor table of its own and user memory.
inline void run_with_pipes(std::function<void(cred_test::user_memory &)> fn)
{
	vfs_test::run_in_task([&] {
		pipefs_up();
		file_test::own_files t;
		cred_test::user_memory um;
		fn(um);
	});
}

// Whether SIGPIPE was pending (the caller blocks it, so that it is kept); clears it.
inline bool sigpipe_taken()
{
	bool was = sigismember(&current->pending.signal, SIGPIPE);
	sigdelset(&current->pending.signal, SIGPIPE);
	recalc_sigpending();
	return was;
}

// One pipe made by pipe2: its descriptors and a reference on each end's file.
struct pipe_pair {
	int fd[2] = {-1, -1};
	struct file *rd = nullptr, *wr = nullptr;
	long err;

	explicit pipe_pair(cred_test::user_memory &um, int flags = 0)
	{
		auto fds = um.alloc<int>(2);
		err = sys_pipe2(fds, flags);
		if (err)
			return;
		fd[0] = fds[0];
		fd[1] = fds[1];
		rd = fget((unsigned int)fd[0]);
		wr = fget((unsigned int)fd[1]);
	}
	~pipe_pair()
	{
		put_reader();
		put_writer();
	}
	struct pipe_inode_info *pipe() const { return get_pipe_info(rd ? rd : wr); }
	// Closes one end: its descriptor and our reference.
	void put_reader()
	{
		if (rd) {
			sys_close((unsigned int)fd[0]);
			fput(rd);
			rd = nullptr;
			flush_delayed_fput();
		}
	}
	void put_writer()
	{
		if (wr) {
			sys_close((unsigned int)fd[1]);
			fput(wr);
			wr = nullptr;
			flush_delayed_fput();
		}
	}
	ssize_t write(const std::string &data) { return write_to(wr, data); }
	std::string read(size_t len) { return read_from(rd, len); }
	ssize_t read_result(size_t len)
	{
		std::string s(len, '\0');
		loff_t pos = 0;
		return kernel_read(rd, s.data(), len, &pos);
	}
	static ssize_t write_to(struct file *f, const std::string &data)
	{
		loff_t pos = 0;
		return kernel_write(f, data.data(), data.size(), &pos);
	}
	static std::string read_from(struct file *f, size_t len)
	{
		std::string s(len, '\0');
		loff_t pos = 0;
		ssize_t n = kernel_read(f, s.data(), len, &pos);
		s.resize(n < 0 ? 0 : (size_t)n);
		return s;
	}
	// The bytes buffered, slot by slot from the first.
	unsigned int buffer_len(unsigned int n) const { return pipe()->bufs[pipe_buf_slot(pipe(), n)].len; }
};

// Equal byte strings, or where they part (long strings are not printed whole).
inline testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
	if (got == want)
		return testing::AssertionSuccess();
	size_t i = 0;
	while (i < got.size() && i < want.size() && got[i] == want[i])
		i++;
	return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
					   << i;
}

// A pattern that shows misplaced bytes: byte i of stream `seed`.
inline std::string pattern(size_t len, unsigned seed = 0)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++)
		s[i] = (char)('a' + (i * 7 + i / 4096 + seed) % 26);
	return s;
}

} // namespace pipe_test
