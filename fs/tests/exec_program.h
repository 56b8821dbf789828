/* User programs for in-kernel tests, run as real processes: a suite writes a usr/ program
 * (a static ELF executable carried in the test image) into a rootfs file, and a child kernel
 * thread of the test runs it through do_execve with the suite's arguments and environment,
 * returning to user space when the thread function ends. The child hands the program its
 * results area as descriptor 3 (a shared memory file that usr/lib/user.h's start code maps;
 * it survives a program killed by a signal) and an output file as descriptors 1 and 2. The
 * test reaps the process and reads both files. */
#ifndef FS_TESTS_EXEC_PROGRAM_H
#define FS_TESTS_EXEC_PROGRAM_H

#include "text_contains.h"
#include <ombri/binfmts.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/namei.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/shmem_fs.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <uapi/ombri/signal.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/wait.h>

namespace exec_program {

constexpr size_t RESULTS_SIZE = 4096;
constexpr unsigned RESULTS_FD = 3;
constexpr size_t OUTPUT_MAX = 4096;

// Writes an image into a file, replacing what was there; 0 or an error. The writer is gone
// when this returns, so an exec of the file is not refused as busy.
inline int install(const char *path, const void *data, size_t len, umode_t mode = 0755)
{
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, data, len, &pos);
	__fput_sync(f);
	if (n < 0)
		return (int)n;
	return (size_t)n == len ? 0 : -EIO;
}

// One run: what the child needs, then what the test reads back.
struct run {
	const char *path;
	const char *const *argv;
	const char *const *envp;
	// Called in the child before the exec (descriptors of its own, limits...).
	void (*prepare)(struct run *r);
	void *prepare_arg;
	// execveat instead of execve: the directory (or file) descriptor and the flags.
	bool at;
	int dirfd;
	int at_flags;
	// Results.
	int exec_error;     // do_execve's error, when it failed
	struct waitid_info info;
	pid_t pid;
	u8 results[RESULTS_SIZE];
	char output[OUTPUT_MAX + 1];
	size_t output_len;
	struct file *results_file;
	struct file *output_file;
	// run_image's argument list, kept while the program runs.
	char mode_arg[20];
	const char *image_argv[3];

	template <typename T> T result(unsigned slot) const
	{
		T v;
		memcpy(&v, results + slot * sizeof(s64), sizeof(v));
		return v;
	}
	s64 slot(unsigned n) const { return result<s64>(n); }
	const char *bytes(unsigned off) const { return reinterpret_cast<const char *>(results + off); }
	bool exited() const { return info.cause == CLD_EXITED; }
	// The status word wait4 reports: the exit code in bits 8-15, or the signal (and 0x80
	// for a core dump).
	int wait_status() const
	{
		if (info.cause == CLD_EXITED)
			return (info.status & 0xff) << 8;
		return (info.status & 0x7f) | (info.cause == CLD_DUMPED ? 0x80 : 0);
	}
	bool killed_by(int sig) const { return (info.cause == CLD_KILLED || info.cause == CLD_DUMPED) && info.status == sig; }
};

inline int child(void *arg)
{
	run *r = static_cast<run *>(arg);
	replace_fd(1, r->output_file, 0);
	replace_fd(2, r->output_file, 0);
	replace_fd(RESULTS_FD, r->results_file, 0);
	if (r->prepare)
		r->prepare(r);
	struct filename *name = getname_kernel(r->path);
	auto argv = reinterpret_cast<const char __user *const __user *>(r->argv);
	auto envp = reinterpret_cast<const char __user *const __user *>(r->envp);
	int err = r->at ? do_execveat(r->dirfd, name, argv, envp, r->at_flags) : do_execve(name, argv, envp);
	if (err) {
		r->exec_error = err;
		// Past the point of no return the exec forced SIGSEGV: on the way out to user
		// space the process dies of it, as a program that called execve would.
		if (fatal_signal_pending(current) || sigismember(&current->pending.signal, SIGSEGV))
			return 0;
		do_exit(127 << 8);
	}
	// Back to user space at the new image's entry.
	return 0;
}

// Starts the program; false when the run could not be set up. finish() reaps it.
inline bool start(run *r)
{
	r->exec_error = 0;
	r->output_len = 0;
	memset(r->results, 0, sizeof(r->results));
	memset(&r->info, 0, sizeof(r->info));
	r->results_file = shmem_kernel_file_setup("exec_results", RESULTS_SIZE, 0);
	if (IS_ERR(r->results_file))
		return false;
	r->output_file = shmem_kernel_file_setup("exec_output", OUTPUT_MAX, 0);
	if (IS_ERR(r->output_file)) {
		fput(r->results_file);
		return false;
	}
	// The program maps its results page shared: it must exist before the program runs.
	loff_t pos = 0;
	static const u8 zero_page[RESULTS_SIZE] = {};
	kernel_write(r->results_file, zero_page, RESULTS_SIZE, &pos);

	r->pid = kernel_thread(child, r, SIGCHLD);
	if (r->pid > 0)
		return true;
	fput(r->results_file);
	fput(r->output_file);
	return false;
}

// A word of the results area of a program still running (a flag it sets when done).
inline u64 peek(const run *r, unsigned byte_off)
{
	u64 v = 0;
	loff_t pos = byte_off;
	kernel_read(r->results_file, &v, sizeof(v), &pos);
	return v;
}

// Reaps a started program and reads what it left; false when the wait failed.
inline bool finish(run *r)
{
	bool ok = waitid_common(P_PID, r->pid, &r->info, WEXITED, nullptr) > 0;
	loff_t pos = 0;
	kernel_read(r->results_file, r->results, RESULTS_SIZE, &pos);
	pos = 0;
	ssize_t n = kernel_read(r->output_file, r->output, OUTPUT_MAX, &pos);
	r->output_len = n > 0 ? (size_t)n : 0;
	r->output[r->output_len] = 0;
	fput(r->results_file);
	fput(r->output_file);
	return ok;
}

// Runs the program and reaps it; false when the run could not be set up.
inline bool execute(run *r) { return start(r) && finish(r); }

// What a finished program left in its results area, for the suites that judge it.
struct results {
	u8 bytes[RESULTS_SIZE];
	pid_t pid;
	s64 slot(unsigned i) const { return result<s64>(i * sizeof(s64)); }
	template <typename T> T result(unsigned byte_off) const
	{
		T v;
		memcpy(&v, bytes + byte_off, sizeof(v));
		return v;
	}
};

// Starts a usr/ executable with its mode (argv[1], in hexadecimal), after writing the image
// to `path`; nullptr when it could not be started. finish_image() reaps it.
inline run *start_image(const char *path, const char *start_bytes, const char *end, u64 mode = 0)
{
	run *r = static_cast<run *>(kzalloc(sizeof(run), GFP_KERNEL));
	if (!r)
		return nullptr;
	snprintf(r->mode_arg, sizeof(r->mode_arg), "%llx", (unsigned long long)mode);
	r->image_argv[0] = path;
	r->image_argv[1] = r->mode_arg;
	r->path = path;
	r->argv = r->image_argv;
	if (install(path, start_bytes, (size_t)(end - start_bytes)) || !start(r)) {
		kfree(r);
		return nullptr;
	}
	return r;
}

// Reaps a program start_image() started and frees its run; the results area lands in *out.
// The wait status word, or -1 when the program could not be run.
inline int finish_image(run *r, results *out)
{
	memset(out, 0, sizeof(*out));
	if (!r)
		return -1;
	int status = -1;
	if (finish(r) && r->exec_error == 0) {
		status = r->wait_status();
		memcpy(out->bytes, r->results, RESULTS_SIZE);
		out->pid = r->pid;
	}
	kfree(r);
	return status;
}

// Runs a usr/ executable with its mode and reaps it: start_image and finish_image.
inline int run_image(results *out, const char *path, const char *start_bytes, const char *end, u64 mode = 0)
{
	return finish_image(start_image(path, start_bytes, end, mode), out);
}

// Whether a program's text (a NUL-terminated copy out of the results area) holds what.
using ::text_contains;

} // namespace exec_program

#endif
