// User-mode helpers running real programs: usr/init.c's "exit N" mode exits with N, so the
// wait modes, the exec failures and the refusals are seen as a caller of the helper sees
// them. The last suite powers the machine off through the orderly path on purpose.
#include <ombri/completion.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/reboot.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/umh.h>

#include "../../fs/tests/exec_program.h"

KTEST_INCBIN(umh_prog_a64, OMBRI_USR_DIR "/init.a64.exec");

namespace {

const char kProg[] = "/umh-prog";
const char kText[] = "/umh-text";

// Once: a program file being run by a helper cannot be rewritten.
bool install_programs(struct ktest *t)
{
	static bool done;
	if (done)
		return true;
	static const char text[] = "not a program\n";
	int err = exec_program::install(kProg, umh_prog_a64, (size_t)(umh_prog_a64_end - umh_prog_a64));
	KTEST_EXPECT_EQ(t, err, 0);
	int err2 = exec_program::install(kText, text, sizeof(text) - 1);
	KTEST_EXPECT_EQ(t, err2, 0);
	done = !err && !err2;
	return done;
}

char *envp[] = {const_cast<char *>("HOME=/"), nullptr};

int run(const char *path, const char *code, int wait)
{
	char *argv[] = {const_cast<char *>(path), const_cast<char *>("exit"), const_cast<char *>(code), nullptr};
	return call_usermodehelper(path, argv, envp, wait);
}

struct run_case {
	const char *path;
	const char *code; // the program's exit code
	int wait;
	int want;
};

void expect_runs(struct ktest *t, const run_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const run_case &c = cases[i];
		int got = run(c.path, c.code, c.wait);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "'%s' exit %s wait %d: %d, want %d", c.path, c.code, c.wait, got,
				   c.want);
	}
}

// The caller of a process wait gets the raw wait status: the exit code above the low byte.
void process_wait_gets_the_wait_status(struct ktest *t)
{
	if (!install_programs(t))
		return;
	const run_case cases[] = {
		{kProg, "0", UMH_WAIT_PROC, 0},	     {kProg, "1", UMH_WAIT_PROC, 256},
		{kProg, "3", UMH_WAIT_PROC, 768},     {kProg, "1", UMH_WAIT_PROC | UMH_KILLABLE, 256},
		{kProg, "1", UMH_WAIT_EXEC, 0},	     {kProg, "1", UMH_WAIT_EXEC | UMH_KILLABLE, 0},
	};
	expect_runs(t, cases, ARRAY_SIZE(cases));
}

// An exec failure is the answer in both wait modes; nothing claims success.
void exec_failures_reach_the_caller(struct ktest *t)
{
	if (!install_programs(t))
		return;
	const run_case cases[] = {
		{"/no-such-program", "0", UMH_WAIT_EXEC, -ENOENT},
		{"/no-such-program", "0", UMH_WAIT_PROC, -ENOENT},
		{kText, "0", UMH_WAIT_EXEC, -ENOEXEC},
		{kText, "0", UMH_WAIT_PROC, -ENOEXEC},
		{"", "0", UMH_WAIT_EXEC, -ENOENT},
		{"", "0", UMH_NO_WAIT, -ENOENT},
	};
	expect_runs(t, cases, ARRAY_SIZE(cases));
}

struct no_wait_record {
	struct completion freed;
	int retval;
	pid_t pid;
};

void record_cleanup(struct subprocess_info *info)
{
	auto *r = static_cast<no_wait_record *>(info->data);
	r->retval = info->retval;
	r->pid = info->pid;
	complete(&r->freed);
}

// Without a waiter the worker side frees the record, once the program runs.
void no_wait_frees_on_the_worker_side(struct ktest *t)
{
	if (!install_programs(t))
		return;
	const struct {
		const char *path;
		int want;
	} cases[] = {{kProg, 0}, {"/no-such-program", -ENOENT}};
	for (auto &c : cases) {
		no_wait_record r;
		init_completion(&r.freed);
		r.retval = 1;
		r.pid = 0;
		char *argv[] = {const_cast<char *>(c.path), const_cast<char *>("exit"), const_cast<char *>("0"), nullptr};
		struct subprocess_info *info =
			call_usermodehelper_setup(c.path, argv, envp, GFP_KERNEL, nullptr, record_cleanup, &r);
		KTEST_EXPECT(t, info != nullptr);
		if (!info)
			return;
		KTEST_EXPECT_EQ(t, call_usermodehelper_exec(info, UMH_NO_WAIT), 0);
		KTEST_EXPECT(t, wait_for_completion_timeout(&r.freed, 5 * HZ) != 0);
		KTEST_EXPECT_EQ(t, r.retval, c.want);
		KTEST_EXPECT(t, r.pid > 1);
	}
}

int refuse_init(struct subprocess_info *, struct cred *) { return -EPERM; }

// The set-up callback runs in the new process before the exec; its refusal is the answer.
void init_callback_can_refuse(struct ktest *t)
{
	if (!install_programs(t))
		return;
	char *argv[] = {const_cast<char *>(kProg), nullptr};
	struct subprocess_info *info =
		call_usermodehelper_setup(kProg, argv, envp, GFP_KERNEL, refuse_init, nullptr, nullptr);
	KTEST_EXPECT(t, info != nullptr);
	if (info)
		KTEST_EXPECT_EQ(t, call_usermodehelper_exec(info, UMH_WAIT_PROC), -EPERM);
}

struct trylock_probe {
	struct completion done;
	int result;
};

int trylock_thread(void *arg)
{
	auto *p = static_cast<trylock_probe *>(arg);
	p->result = usermodehelper_read_trylock();
	if (!p->result)
		usermodehelper_read_unlock();
	complete(&p->done);
	return 0;
}

// Disabled helpers are refused at once; freezing ones make a reader wait until enabled.
void disabled_and_freezing(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, __usermodehelper_disable(UMH_ENABLED), -EINVAL);
	KTEST_EXPECT_EQ(t, usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();

	KTEST_EXPECT_EQ(t, usermodehelper_disable(), 0);
	KTEST_EXPECT_EQ(t, run(kProg, "0", UMH_WAIT_PROC), -EBUSY);
	KTEST_EXPECT_EQ(t, usermodehelper_read_trylock(), -EAGAIN);
	KTEST_EXPECT_EQ(t, usermodehelper_read_lock_wait(2), 0l);
	KTEST_EXPECT_EQ(t, usermodehelper_read_lock_wait(-1), (long)-EINVAL);

	__usermodehelper_set_disable_depth(UMH_FREEZING);
	KTEST_EXPECT_EQ(t, run(kProg, "0", UMH_WAIT_PROC), -EBUSY);
	trylock_probe p;
	init_completion(&p.done);
	p.result = 1;
	struct task_struct *k = kthread_create(trylock_thread, &p, "umh-trylock");
	KTEST_EXPECT(t, !IS_ERR(k));
	if (IS_ERR(k)) {
		usermodehelper_enable();
		return;
	}
	wake_up_process(k);
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&p.done, HZ / 10), 0ul);
	usermodehelper_enable();
	KTEST_EXPECT(t, wait_for_completion_timeout(&p.done, 5 * HZ) != 0);
	KTEST_EXPECT_EQ(t, p.result, 0);
	long left = usermodehelper_read_lock_wait(100);
	KTEST_EXPECT(t, left > 0 && left <= 100);
	usermodehelper_read_unlock();
}

struct blob_run {
	struct umh_info info;
	struct completion exited;
	int cleanups;
};

void blob_exited(struct umh_info *info)
{
	auto *r = container_of(info, blob_run, info);
	r->cleanups++;
	complete(&r->exited);
}

int start_blob(blob_run *r, const char *cmdline, const void *image, size_t len)
{
	memset(r, 0, sizeof(*r));
	init_completion(&r->exited);
	r->info.cmdline = cmdline;
	r->info.cleanup = blob_exited;
	return fork_usermode_blob(const_cast<void *>(image), len, &r->info);
}

// Everything the helper writes until it closes its output.
size_t read_all(struct file *f, char *buf, size_t size)
{
	size_t got = 0;
	loff_t pos = 0;
	while (got < size - 1) {
		ssize_t n = kernel_read(f, buf + got, size - 1 - got, &pos);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	buf[got] = 0;
	return got;
}

// An image in memory runs as a helper with pipes: what goes in comes back filtered, and the
// exit hook hands the record back once the program is gone.
void blob_runs_with_pipes(struct ktest *t)
{
	blob_run r;
	int err = start_blob(&r, "umh-blob upper", umh_prog_a64, (size_t)(umh_prog_a64_end - umh_prog_a64));
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return;
	KTEST_EXPECT(t, r.info.pid > 1);
	static const char text[] = "hello, helper\n";
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(r.info.pipe_to_umh, text, sizeof(text) - 1, &pos), (ssize_t)(sizeof(text) - 1));
	fput(r.info.pipe_to_umh); // end of input: the filter exits
	char out[64];
	read_all(r.info.pipe_from_umh, out, sizeof(out));
	fput(r.info.pipe_from_umh);
	if (strcmp(out, "HELLO, HELPER\n"))
		ktest_fail(t, __FILE__, __LINE__, "helper wrote '%s'", out);
	KTEST_EXPECT(t, wait_for_completion_timeout(&r.exited, 5 * HZ) != 0);
	KTEST_EXPECT_EQ(t, r.cleanups, 1);
}

// A program that exits at once still reaches the exit hook, and one started without a
// command line is named "usermodehelper" (this one then reports as a plain child).
void blob_exit_and_default_name(struct ktest *t)
{
	const size_t len = (size_t)(umh_prog_a64_end - umh_prog_a64);
	for (int i = 0; i < 20; i++) {
		blob_run r;
		KTEST_EXPECT_EQ(t, start_blob(&r, "umh-blob exit 0", umh_prog_a64, len), 0);
		fput(r.info.pipe_to_umh);
		fput(r.info.pipe_from_umh);
		if (!wait_for_completion_timeout(&r.exited, 5 * HZ)) {
			ktest_fail(t, __FILE__, __LINE__, "run %d: no exit hook", i);
			return;
		}
	}
	blob_run r;
	KTEST_EXPECT_EQ(t, start_blob(&r, nullptr, umh_prog_a64, len), 0);
	fput(r.info.pipe_to_umh);
	char out[128];
	read_all(r.info.pipe_from_umh, out, sizeof(out));
	fput(r.info.pipe_from_umh);
	KTEST_EXPECT(t, !strncmp(out, "init child: pid ", 16));
	KTEST_EXPECT(t, wait_for_completion_timeout(&r.exited, 5 * HZ) != 0);
}

// An image that is no program fails to start: its pipes are released and no exit hook runs.
void blob_that_is_no_program(struct ktest *t)
{
	static const char text[] = "not a program\n";
	blob_run r;
	KTEST_EXPECT_EQ(t, start_blob(&r, "umh-blob", text, sizeof(text) - 1), -ENOEXEC);
	KTEST_EXPECT(t, r.info.pipe_to_umh == nullptr);
	KTEST_EXPECT(t, r.info.pipe_from_umh == nullptr);
	KTEST_EXPECT(t, r.info.pid > 1);
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&r.exited, HZ / 5), 0ul);
	KTEST_EXPECT_EQ(t, r.cleanups, 0);
}

const struct ktest_case umh_cases[] = {
	KTEST_CASE(blob_runs_with_pipes),
	KTEST_CASE(blob_exit_and_default_name),
	KTEST_CASE(blob_that_is_no_program),
	KTEST_CASE(process_wait_gets_the_wait_status),
	KTEST_CASE(exec_failures_reach_the_caller),
	KTEST_CASE(no_wait_frees_on_the_worker_side),
	KTEST_CASE(init_callback_can_refuse),
	KTEST_CASE(disabled_and_freezing),
	{},
};

// With no power-off program the forced orderly power-off goes on without one; the machine
// is off before the case could report.
void forced_orderly_poweroff(struct ktest *)
{
	orderly_poweroff(true);
	for (;;)
		msleep(1000);
}

const struct ktest_case umh_poweroff_cases[] = {
	KTEST_CASE(forced_orderly_poweroff),
	{},
};

} // namespace

KTEST_SUITE(umh, umh_cases);
KTEST_SUITE(umh_poweroff, umh_poweroff_cases);
