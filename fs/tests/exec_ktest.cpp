// Program execution on the machine: usr/exec_probe.c, a static 64-bit ELF executable, is
// written into a rootfs file and run through do_execve from a kernel thread, with the
// arguments and environment each case chooses; the program records what it found at entry
// (registers, stack, strings, auxiliary vector, descriptors, its pid) and the case judges it.
#include <ombri/binfmts.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernel_names.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>
#include <asm/cpufeature.h>
#include <asm/signal_frame.h>
#include <uapi/ombri/auxvec.h>
#include <uapi/ombri/elf.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/mount.h>

#include "exec_program.h"
#include "../../usr/exec_probe_slots.h"

KTEST_INCBIN(exec_probe_a64, OMBRI_USR_DIR "/exec_probe.a64.exec");
KTEST_INCBIN(exec_probe_a32, OMBRI_USR_DIR "/exec_probe.a32.exec");

namespace {

constexpr const char *PROBE = "/exec_probe";

bool install_probe(struct ktest *t)
{
	int err = exec_program::install(PROBE, exec_probe_a64, exec_probe_a64_end - exec_probe_a64);
	KTEST_EXPECT_EQ(t, err, 0);
	return err == 0;
}

// Runs the probe with the given vectors; false (and a failure) when it could not be run.
bool run_probe(struct ktest *t, exec_program::run *r, const char *const *argv, const char *const *envp)
{
	if (!install_probe(t))
		return false;
	r->path = PROBE;
	r->argv = argv;
	r->envp = envp;
	bool ok = exec_program::execute(r);
	KTEST_EXPECT(t, ok);
	return ok;
}

// The installed probe held open, so that a test owns its attributes for its runs: no write
// may strip the set-id bits. Null (after a failed expectation) when it cannot be.
struct file *hold_probe(struct ktest *t)
{
	struct file *f = install_probe(t) ? filp_open(PROBE, O_RDONLY, 0) : nullptr;
	KTEST_EXPECT(t, f && !IS_ERR(f));
	return f && !IS_ERR(f) ? f : nullptr;
}

exec_program::run *new_run()
{
	return static_cast<exec_program::run *>(kzalloc(sizeof(exec_program::run), GFP_KERNEL));
}

// How often a text stands in the kernel log.
int log_count(const char *needle)
{
	const char *buf = log_buf_addr_get();
	size_t len = log_buf_len_get(), n = strlen(needle);
	int count = 0;
	for (size_t i = 0; i + n <= len; i++)
		if (buf[i] == needle[0] && memcmp(buf + i, needle, n) == 0)
			count++;
	return count;
}

void runs_a_static_program_with_its_arguments_and_environment(struct ktest *t)
{
	exec_program::run *r = new_run();
	static const char *const argv[] = {PROBE, "0", "two", nullptr};
	static const char *const envp[] = {"HOME=/", "TERM=dumb", nullptr};
	if (r && run_probe(t, r, argv, envp)) {
		KTEST_EXPECT_EQ(t, r->exec_error, 0);
		KTEST_EXPECT(t, r->exited());
		KTEST_EXPECT_EQ(t, r->info.status, 43);
		KTEST_EXPECT_EQ(t, r->info.pid, r->pid);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_ARGC), 3);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_ENVC), 2);
		static const char args[] = "/exec_probe\0" "0\0" "two";
		static const char envs[] = "HOME=/\0" "TERM=dumb";
		KTEST_EXPECT_EQ(t, memcmp(r->bytes(EXEC_PROBE_ARGV_OFF), args, sizeof(args)), 0);
		KTEST_EXPECT_EQ(t, memcmp(r->bytes(EXEC_PROBE_ENVP_OFF), envs, sizeof(envs)), 0);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_PID), r->pid);
	}
	kfree(r);
}

void entry_registers_are_zero_and_the_stack_is_aligned(struct ktest *t)
{
	exec_program::run *r = new_run();
	static const char *const argv[] = {PROBE, nullptr};
	if (r && run_probe(t, r, argv, nullptr)) {
		KTEST_EXPECT(t, r->exited());
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_REG_MASK), 0);
		u64 sp = (u64)r->slot(EXEC_PROBE_SP);
		KTEST_EXPECT_EQ(t, sp & 15, 0u);
		KTEST_EXPECT(t, sp < (1UL << 39));
		// Below the top by at most the largest random offset (1 GiB) and the strings.
		KTEST_EXPECT(t, sp > (1UL << 39) - (1UL << 30) - (1UL << 20));
	}
	kfree(r);
}

// The vector's order and the values that do not depend on the run.
void auxiliary_vector_has_twenty_pairs_in_order(struct ktest *t)
{
	exec_program::run *r = new_run();
	static const char *const argv[] = {PROBE, nullptr};
	if (!r || !run_probe(t, r, argv, nullptr)) {
		kfree(r);
		return;
	}
	static const s64 types[] = {AT_SYSINFO_EHDR, AT_MINSIGSTKSZ, AT_HWCAP, AT_PAGESZ, AT_CLKTCK,
				    AT_PHDR,	     AT_PHENT,	     AT_PHNUM, AT_BASE,	  AT_FLAGS,
				    AT_ENTRY,	     AT_UID,	     AT_EUID,  AT_GID,	  AT_EGID,
				    AT_SECURE,	     AT_RANDOM,	     AT_HWCAP2, AT_EXECFN, AT_PLATFORM};
	static_assert(sizeof(types) / sizeof(types[0]) == 20, "twenty pairs");
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_PAIRS), 20);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_NULL_VALUE), 0);
	auto value = [&](unsigned i) { return r->slot(EXEC_PROBE_AUXV + 2 * i + 1); };
	for (unsigned i = 0; i < 20; i++)
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * i), types[i]);
	// The probe is linked at 0x400000 with its first segment at file offset 0x1000, and its
	// program headers follow the 64-byte file header.
	const Elf64_Ehdr *eh = reinterpret_cast<const Elf64_Ehdr *>(exec_probe_a64);
	const Elf64_Phdr *ph = reinterpret_cast<const Elf64_Phdr *>(exec_probe_a64 + eh->e_phoff);
	KTEST_EXPECT_EQ(t, eh->e_phoff, 64u);
	KTEST_EXPECT_EQ(t, ph->p_vaddr, 0x400000u);
	KTEST_EXPECT_EQ(t, ph->p_offset, 0x1000u);
	KTEST_EXPECT_EQ(t, value(1), (s64)signal_minsigstksz);
	KTEST_EXPECT_EQ(t, value(3), 4096);
	KTEST_EXPECT_EQ(t, value(4), 100);
	KTEST_EXPECT_EQ(t, value(5), 0x3ff040);
	KTEST_EXPECT_EQ(t, value(6), 56);
	KTEST_EXPECT_EQ(t, value(7), eh->e_phnum);
	KTEST_EXPECT_EQ(t, value(8), 0);
	KTEST_EXPECT_EQ(t, value(9), 0);
	KTEST_EXPECT_EQ(t, value(10), 0x400000);
	for (unsigned i = 11; i <= 15; i++)
		KTEST_EXPECT_EQ(t, value(i), 0);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_VDSO_MAGIC), 1);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_VVAR_READ), 1);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_RANDOM_SET), 1);
	KTEST_EXPECT_EQ(t, strcmp(r->bytes(EXEC_PROBE_EXECFN_OFF), PROBE), 0);
	KTEST_EXPECT_EQ(t, strcmp(r->bytes(EXEC_PROBE_PLATFORM_OFF), "aarch64"), 0);
	// The random bytes, the platform string and the file name lie above the vectors.
	u64 sp = (u64)r->slot(EXEC_PROBE_SP);
	KTEST_EXPECT(t, (u64)value(16) > sp && (u64)value(19) > (u64)value(16) && (u64)value(18) > (u64)value(19));
	kfree(r);
}

// Randomised stacks move between runs; with randomisation off the stack top stays put.
void stack_moves_between_runs_unless_randomisation_is_off(struct ktest *t)
{
	exec_program::run *r = new_run();
	static const char *const argv[] = {PROBE, nullptr};
	if (!r) {
		KTEST_EXPECT(t, r);
		return;
	}
	s64 sp[2][2];
	int saved = randomize_va_space;
	for (int setting = 0; setting < 2; setting++) {
		randomize_va_space = setting ? 2 : 0;
		for (int n = 0; n < 2; n++) {
			sp[setting][n] = run_probe(t, r, argv, nullptr) ? r->slot(EXEC_PROBE_SP) : -1;
		}
	}
	randomize_va_space = saved;
	KTEST_EXPECT_EQ(t, sp[0][0], sp[0][1]);
	KTEST_EXPECT(t, sp[1][0] != sp[1][1]);
	kfree(r);
}

void null_argv_runs_with_one_empty_argument_and_warns_once(struct ktest *t)
{
	static const char msg[] = "launched '/exec_probe' with NULL argv: empty string added";
	int before = log_count(msg);
	exec_program::run *r = new_run();
	for (int n = 0; r && n < 2; n++) {
		if (!run_probe(t, r, nullptr, nullptr))
			break;
		KTEST_EXPECT(t, r->exited());
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_ARGC), 1);
		KTEST_EXPECT_EQ(t, r->bytes(EXEC_PROBE_ARGV_OFF)[0], 0);
	}
	// Once per boot: a suite run earlier in the boot may have printed it already.
	int after = log_count(msg);
	KTEST_EXPECT(t, after == 1 && before <= 1);
	kfree(r);
}

// A single string may take 131072 bytes with its NUL; one more is refused before anything
// of the caller is lost.
void argument_of_131072_bytes_runs_and_131073_is_refused(struct ktest *t)
{
	exec_program::run *r = new_run();
	char *arg = static_cast<char *>(vmalloc(131073));
	if (r && arg) {
		static const size_t lengths[] = {131072, 131073};
		for (size_t len : lengths) {
			memset(arg, 'a', len - 1);
			arg[len - 1] = 0;
			const char *argv[] = {PROBE, "0", arg, nullptr};
			if (!run_probe(t, r, argv, nullptr))
				break;
			if (len == 131072) {
				KTEST_EXPECT_EQ(t, r->exec_error, 0);
				KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_ARGC), 3);
			} else {
				KTEST_EXPECT_EQ(t, r->exec_error, -E2BIG);
				KTEST_EXPECT_EQ(t, r->info.status, 127);
			}
		}
	}
	vfree(arg);
	kfree(r);
}

// The string area is a quarter of the stack limit but never below 131072 bytes, less the
// pointers: with a 256 KiB limit the file name (12 bytes), one environment string and
// argv[0] (12 bytes) must fit 131072 - 2 * 8 bytes.
void limit_stack_to_256k(exec_program::run *r)
{
	current->signal->rlim[RLIMIT_STACK].rlim_cur = 256 << 10;
}

void string_area_is_at_least_131072_bytes(struct ktest *t)
{
	struct {
		bool small_stack;
		size_t len; // of the environment string with its NUL
		int error;
	} const cases[] = {
		{true, 131032, 0},
		{true, 131033, -E2BIG},
		{false, 131033, 0}, // 8 MiB: a 2 MiB area
	};
	exec_program::run *r = new_run();
	char *env = static_cast<char *>(vmalloc(131072));
	static const char *const argv[] = {PROBE, nullptr};
	for (const auto &c : cases) {
		if (!r || !env)
			break;
		memset(env, 'e', c.len - 1);
		env[c.len - 1] = 0;
		const char *envp[] = {env, nullptr};
		r->prepare = c.small_stack ? limit_stack_to_256k : nullptr;
		if (!run_probe(t, r, argv, envp))
			break;
		KTEST_EXPECT_EQ(t, r->exec_error, c.error);
		if (!c.error)
			KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_ENVC), 1);
	}
	vfree(env);
	kfree(r);
}

// Descriptors 5 (close-on-exec) and 6 (plain) over the probe's own file.
void open_two_descriptors(exec_program::run *r)
{
	struct file *f = filp_open(PROBE, O_RDONLY, 0);
	if (IS_ERR(f))
		return;
	replace_fd(5, f, O_CLOEXEC);
	replace_fd(6, f, 0);
	fput(f);
}

void close_on_exec_descriptors_close_and_others_stay(struct ktest *t)
{
	exec_program::run *r = new_run();
	static const char *const argv[] = {PROBE, "1", nullptr};
	if (r) {
		r->prepare = open_two_descriptors;
		if (run_probe(t, r, argv, nullptr)) {
			KTEST_EXPECT(t, r->exited());
			KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_FD_SEEK + 5), -EBADF);
			KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_FD_SEEK + 6), 0);
			KTEST_EXPECT(t, r->slot(EXEC_PROBE_FD_SEEK + 3) != -EBADF);
			KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_FD_SEEK + 7), -EBADF);
		}
	}
	kfree(r);
}

// A thread that is not the leader execs (through the system call): the leader dies, and
// the new image runs as the process, with the process's pid.
void exec_from_a_thread_keeps_the_process_id(struct ktest *t)
{
	exec_program::run *r = new_run();
	static const char *const argv[] = {PROBE, "2", nullptr};
	if (r && run_probe(t, r, argv, nullptr)) {
		KTEST_EXPECT(t, r->exited());
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_MODE), EXEC_PROBE_MODE_FROM_THREAD);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_PID), r->pid);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_TID), r->pid);
		KTEST_EXPECT_EQ(t, r->info.pid, r->pid);
		KTEST_EXPECT_EQ(t, r->info.status, 42);
	}
	kfree(r);
}

// Refusals before the point of no return: the caller keeps running and sees the error.
void refusals_leave_the_caller_its_image(struct ktest *t)
{
	static const char text[] = "just some words\n";
	static const u8 other[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 62, 0};
	KTEST_EXPECT_EQ(t, exec_program::install("/exec_text", text, sizeof(text) - 1), 0);
	KTEST_EXPECT_EQ(t, exec_program::install("/exec_other", other, sizeof(other)), 0);
	KTEST_EXPECT_EQ(t, exec_program::install("/exec_noexec", text, sizeof(text) - 1, 0644), 0);
	struct {
		const char *path;
		int error;
	} const cases[] = {
		{"/exec_missing", -ENOENT},
		{"/exec_text", -ENOEXEC},  // no format takes text
		{"/exec_other", -ENOEXEC}, // an ELF header of another machine
		{"/exec_noexec", -EACCES}, // no execute permission
		{"/", -EACCES},		   // not a regular file
	};
	exec_program::run *r = new_run();
	static const char *const argv[] = {"x", nullptr};
	for (const auto &c : cases) {
		if (!r)
			break;
		r->path = c.path;
		r->argv = argv;
		r->envp = nullptr;
		KTEST_EXPECT(t, exec_program::execute(r));
		KTEST_EXPECT_EQ(t, r->exec_error, c.error);
		KTEST_EXPECT_EQ(t, r->info.status, 127);
	}
	kfree(r);
}

// A file open for writing cannot be run, and a file being run cannot be opened for writing.
void busy_files_are_refused(struct ktest *t)
{
	if (!install_probe(t))
		return;
	struct file *w = filp_open(PROBE, O_WRONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(w));
	if (IS_ERR(w))
		return;
	exec_program::run *r = new_run();
	static const char *const argv[] = {PROBE, nullptr};
	if (r) {
		r->path = PROBE;
		r->argv = argv;
		KTEST_EXPECT(t, exec_program::execute(r));
		KTEST_EXPECT_EQ(t, r->exec_error, -ETXTBSY);
	}
	__fput_sync(w);
	kfree(r);
}

// Descriptor 7 on the probe (close-on-exec), 8 on the root directory.
void open_probe_and_root(exec_program::run *r)
{
	struct file *f = filp_open(PROBE, O_RDONLY, 0);
	if (!IS_ERR(f)) {
		replace_fd(7, f, O_CLOEXEC);
		fput(f);
	}
	struct file *d = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	if (!IS_ERR(d)) {
		replace_fd(8, d, 0);
		fput(d);
	}
}

// execveat names the program after the descriptor it was reached through.
void execveat_names_the_program_by_its_descriptor(struct ktest *t)
{
	struct {
		int fd;
		const char *name;
		int flags;
		int error;
		const char *execfn;
	} const cases[] = {
		{7, "", AT_EMPTY_PATH, 0, "/dev/fd/7"},
		{8, "exec_probe", 0, 0, "/dev/fd/8/exec_probe"},
		{AT_FDCWD, PROBE, AT_SYMLINK_NOFOLLOW, 0, PROBE},
		{7, "", AT_EMPTY_PATH | 0x200, -EINVAL, nullptr},
	};
	exec_program::run *r = new_run();
	static const char *const argv[] = {"probe", nullptr};
	for (const auto &c : cases) {
		if (!r || !install_probe(t))
			break;
		r->path = c.name;
		r->argv = argv;
		r->envp = nullptr;
		r->prepare = open_probe_and_root;
		r->at = true;
		r->dirfd = c.fd;
		r->at_flags = c.flags;
		KTEST_EXPECT(t, exec_program::execute(r));
		KTEST_EXPECT_EQ(t, r->exec_error, c.error);
		if (c.execfn) {
			KTEST_EXPECT(t, r->exited());
			KTEST_EXPECT_EQ(t, strcmp(r->bytes(EXEC_PROBE_EXECFN_OFF), c.execfn), 0);
			KTEST_EXPECT_EQ(t, strcmp(r->bytes(EXEC_PROBE_ARGV_OFF), "probe"), 0);
		}
	}
	kfree(r);
}

// Set-id files give the new image the file's ids as its effective ones; a set-group-id
// file without group execute is not set-group-id for exec.
void set_id_files_change_the_effective_ids(struct ktest *t)
{
	struct {
		umode_t mode;
		s64 euid, egid;
	} const cases[] = {
		{04755, 1000, 0},
		{02755, 0, 2000},
		{02745, 0, 0},
		{06755, 1000, 2000},
		{0755, 0, 0},
	};
	exec_program::run *r = new_run();
	static const char *const argv[] = {PROBE, nullptr};
	struct file *f = hold_probe(t);
	if (!f || !r) {
		if (f)
			fput(f);
		kfree(r);
		return;
	}
	struct inode *inode = file_inode(f);
	inode->i_uid = KUIDT_INIT(1000);
	inode->i_gid = KGIDT_INIT(2000);
	for (const auto &c : cases) {
		inode->i_mode = S_IFREG | c.mode;
		r->path = PROBE;
		r->argv = argv;
		KTEST_EXPECT(t, exec_program::execute(r));
		KTEST_EXPECT(t, r->exited());
		// AT_UID, AT_EUID, AT_GID, AT_EGID are pairs 12 to 15.
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 11 + 1), 0);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 12 + 1), c.euid);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 13 + 1), 0);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 14 + 1), c.egid);
	}
	inode->i_mode = S_IFREG | 0755;
	inode->i_uid = KUIDT_INIT(0);
	inode->i_gid = KGIDT_INIT(0);
	fput(f);
	kfree(r);
}

// A set-user-ID-root program run by uid 1000 gets euid 0; run under a tracer of uid 1000,
// which could not have claimed that privilege, it keeps the caller's ids. Both are secure
// starts (the exec was a set-id one). The traced child stops at its exec (SIGTRAP) first.
void traced_set_id_exec_keeps_the_callers_ids(struct ktest *t)
{
	exec_program::run *r = new_run();
	struct file *f = hold_probe(t);
	if (!f || !r) {
		if (f)
			fput(f);
		kfree(r);
		return;
	}
	struct inode *inode = file_inode(f);
	inode->i_mode = S_IFREG | 04755;
	static const struct {
		const char *mode;
		s64 euid, secure, stop;
	} cases[] = {
		{"5", 0, 1, 0},
		{"4", 1000, 1, 0x57f},
	};
	for (const auto &c : cases) {
		const char *const argv[] = {PROBE, c.mode, PROBE, nullptr};
		r->path = PROBE;
		r->argv = argv;
		KTEST_EXPECT(t, exec_program::execute(r));
		KTEST_EXPECT_EQ(t, r->exec_error, 0);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_SETID_SETRESUID), 0);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_SETID_STOP), c.stop);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_SETID_STATUS), 42 << 8);
		// AT_UID, AT_EUID and AT_SECURE are pairs 11, 12 and 15.
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 11 + 1), 1000);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 12), AT_EUID);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 12 + 1), c.euid);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 15), AT_SECURE);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 15 + 1), c.secure);
	}
	inode->i_mode = S_IFREG | 0755;
	fput(f);
	kfree(r);
}

// A set-user-ID-root copy of the probe run by uid 1000: from an ordinary mount it gets euid
// 0 and a secure start; from a mount made with MS_NOSUID the bit means nothing, so the
// program runs with the caller's ids and no secure start.
constexpr const char *NOSUID_DIR = "/nosuid", *NOSUID_COPY = "/nosuid/exec_probe";

// The runs of the case, with the probe held (f) and the mount made.
void run_probe_and_nosuid_copy(struct ktest *t, exec_program::run *r, struct file *f)
{
	KTEST_EXPECT_EQ(t, exec_program::install(NOSUID_COPY, exec_probe_a64, exec_probe_a64_end - exec_probe_a64), 0);
	struct file *g = filp_open(NOSUID_COPY, O_RDONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(g));
	if (IS_ERR(g))
		return;
	file_inode(f)->i_mode = file_inode(g)->i_mode = S_IFREG | 04755;
	file_inode(f)->i_uid = file_inode(g)->i_uid = KUIDT_INIT(0);
	static const struct {
		const char *path;
		s64 euid, secure;
	} cases[] = {
		{PROBE, 0, 1},
		{NOSUID_COPY, 1000, 0},
	};
	for (const auto &c : cases) {
		// The probe drops to uid 1000 and runs the file from a child.
		const char *const argv[] = {PROBE, "5", c.path, nullptr};
		r->path = PROBE;
		r->argv = argv;
		KTEST_EXPECT(t, exec_program::execute(r));
		KTEST_EXPECT_EQ(t, r->exec_error, 0);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_SETID_SETRESUID), 0);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_SETID_STATUS), 42 << 8);
		// AT_UID, AT_EUID and AT_SECURE are pairs 11, 12 and 15.
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 11 + 1), 1000);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 12 + 1), c.euid);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 15), AT_SECURE);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 15 + 1), c.secure);
	}
	file_inode(f)->i_mode = S_IFREG | 0755;
	fput(g);
}

void set_id_bit_is_ignored_on_a_nosuid_mount(struct ktest *t)
{
	exec_program::run *r = new_run();
	struct file *f = hold_probe(t);
	if (f && r) {
		long mounted;
		{
			kernel_names kn;
			long made = do_mkdirat(AT_FDCWD, NOSUID_DIR, 0755);
			KTEST_EXPECT(t, made == 0 || made == -EEXIST);
			mounted = do_mount("none", NOSUID_DIR, "tmpfs", MS_NOSUID, nullptr);
		}
		KTEST_EXPECT_EQ(t, mounted, 0);
		if (!mounted) {
			run_probe_and_nosuid_copy(t, r, f);
			// The last references of the runs to the copy go in deferred work.
			flush_delayed_fput();
			kernel_names kn;
			KTEST_EXPECT_EQ(t, ksys_umount(NOSUID_DIR, 0), 0);
			do_rmdir(AT_FDCWD, NOSUID_DIR);
		}
	}
	if (f)
		fput(f);
	kfree(r);
}

// The 32-bit format: the same probe built for A32 runs with its own vector.
void runs_a_32bit_program(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no 32-bit user mode");
		return;
	}
	exec_program::run *r = new_run();
	static const char *const argv[] = {"/exec_probe32", "0", nullptr};
	if (r && exec_program::install("/exec_probe32", exec_probe_a32, exec_probe_a32_end - exec_probe_a32) == 0) {
		r->path = "/exec_probe32";
		r->argv = argv;
		KTEST_EXPECT(t, exec_program::execute(r));
		KTEST_EXPECT_EQ(t, r->exec_error, 0);
		KTEST_EXPECT(t, r->exited());
		KTEST_EXPECT_EQ(t, r->info.status, 42);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_REG_MASK), 0);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_PAIRS), 19);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 5), AT_PHENT);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 5 + 1), 32);
		KTEST_EXPECT_EQ(t, strcmp(r->bytes(EXEC_PROBE_PLATFORM_OFF), "v8l"), 0);
		KTEST_EXPECT(t, (u64)r->slot(EXEC_PROBE_SP) < 0xffff0000u);
	}
	kfree(r);
}

struct ktest_case exec_cases[] = {
	KTEST_CASE(runs_a_static_program_with_its_arguments_and_environment),
	KTEST_CASE(traced_set_id_exec_keeps_the_callers_ids),
	KTEST_CASE(entry_registers_are_zero_and_the_stack_is_aligned),
	KTEST_CASE(auxiliary_vector_has_twenty_pairs_in_order),
	KTEST_CASE(stack_moves_between_runs_unless_randomisation_is_off),
	KTEST_CASE(null_argv_runs_with_one_empty_argument_and_warns_once),
	KTEST_CASE(argument_of_131072_bytes_runs_and_131073_is_refused),
	KTEST_CASE(string_area_is_at_least_131072_bytes),
	KTEST_CASE(close_on_exec_descriptors_close_and_others_stay),
	KTEST_CASE(exec_from_a_thread_keeps_the_process_id),
	KTEST_CASE(refusals_leave_the_caller_its_image),
	KTEST_CASE(busy_files_are_refused),
	KTEST_CASE(execveat_names_the_program_by_its_descriptor),
	KTEST_CASE(runs_a_32bit_program),
	KTEST_CASE(set_id_files_change_the_effective_ids),
	KTEST_CASE(set_id_bit_is_ignored_on_a_nosuid_mount),
	{},
};

} // namespace

KTEST_SUITE(exec, exec_cases);
