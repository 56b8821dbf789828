// Job control on the host: processes forked from a kernel task start sessions and groups,
// open the lines of a small registered driver through their nodes, and take, lose and
// steal controlling terminals; background access is checked against a foreground group
// in the same session; the audit buffer's records reach a test receiver.
#include <atomic>
#include <string>
#include <vector>

#include "tty_open_fixture.h"

#include <ombri/pid.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/sys.h>
#include <ombri/task.h>
#include <ombri/tty_driver.h>
#include <uapi/ombri/ioctls.h>
#include <uapi/ombri/wait.h>

namespace {

using namespace tty_open_test;

constexpr int jc_major = 243;

int jc_open(struct tty_struct *, struct file *) { return 0; }
int jc_write(struct tty_struct *, const unsigned char *, int count) { return count; }
int jc_write_room(struct tty_struct *) { return 4096; }
const struct tty_operations jc_ops = {.open = jc_open, .write = jc_write, .write_room = jc_write_room};

struct tty_driver *jc_driver;
struct tty_port jc_ports[4];

void driver_up()
{
	tty_core_up();
	if (jc_driver)
		return;
	jc_driver = __tty_alloc_driver(4, nullptr, TTY_DRIVER_REAL_RAW);
	ASSERT_FALSE(IS_ERR(jc_driver));
	jc_driver->driver_name = "jobctl";
	jc_driver->name = "ttyJC";
	jc_driver->major = jc_major;
	jc_driver->type = TTY_DRIVER_TYPE_SERIAL;
	jc_driver->init_termios = tty_std_termios;
	tty_set_operations(jc_driver, &jc_ops);
	for (int i = 0; i < 4; i++) {
		tty_port_init(&jc_ports[i]);
		tty_port_link_device(&jc_ports[i], jc_driver, (unsigned int)i);
	}
	ASSERT_EQ(tty_register_driver(jc_driver), 0);
}

nodes *fs;
cred_test::user_memory *um;

struct file *open_line(int line, int flags)
{
	std::string name = "jc" + std::to_string(line) + "-" + std::to_string(current->pid);
	return fs->open(name.c_str(), MKDEV(jc_major, line), flags);
}

long ioctl_pid(struct file *f, unsigned int cmd, pid_t *value)
{
	auto p = um->alloc<pid_t>();
	*p.k = *value;
	long r = f->f_op->unlocked_ioctl(f, cmd, (unsigned long)(pid_t *)p);
	*value = *p.k;
	return r;
}

bool pending(struct task_struct *t, int sig)
{
	return sigismember(&t->signal->shared_pending.signal, sig) || sigismember(&t->pending.signal, sig);
}

// Runs fn in a forked process and waits for it; the process plays a program that handles
// its own signals (none of them is delivered: the checks look at what is pending).
void in_process(int (*fn)(void *), void *arg = nullptr)
{
	current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
	pid_t pid = kernel_thread(fn, arg, SIGCHLD);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
}

void with_fixture(std::function<void()> body)
{
	devmodel_test::run([&] {
		driver_up();
		nodes n;
		cred_test::user_memory mem;
		fs = &n;
		um = &mem;
		body();
		settle_lines();
		fs = nullptr;
		um = nullptr;
	});
}

// Kernel threads ignore every signal, as kthreadd does: a process of a case takes the
// job-control signals back, as a program would have them.
void default_job_signals()
{
	for (int sig : {SIGHUP, SIGCONT, SIGTTOU, SIGTTIN})
		current->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
}

// Handshakes between the processes of a case.
std::atomic<int> stage;
void wait_stage(int s)
{
	while (stage.load() < s)
		yield();
}

struct file *holder_file;
pid_t holder_sid;

int holder(void *)
{
	holder_sid = (pid_t)sys_setsid();
	holder_file = open_line(0, O_RDWR);
	EXPECT_FALSE(IS_ERR(holder_file));
	struct tty_struct *tty = file_tty(holder_file);
	EXPECT_EQ(current->signal->tty, tty) << "a session leader's open for reading takes the line";
	EXPECT_EQ(tty->session, task_pid(current));
	pid_t v = 0;
	EXPECT_EQ(ioctl_pid(holder_file, TIOCGPGRP, &v), 0);
	EXPECT_EQ(v, holder_sid);
	v = 0;
	EXPECT_EQ(ioctl_pid(holder_file, TIOCGSID, &v), 0);
	EXPECT_EQ(v, holder_sid);
	stage = 1;
	wait_stage(2);
	EXPECT_EQ(current->signal->tty, nullptr) << "stolen";
	fput(holder_file);
	return 0;
}

int thief(void *)
{
	wait_stage(1);
	pid_t sid = (pid_t)sys_setsid();
	struct file *f = open_line(0, O_RDWR);
	EXPECT_FALSE(IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	EXPECT_EQ(current->signal->tty, nullptr) << "the line has a session already";
	EXPECT_EQ(f->f_op->unlocked_ioctl(f, TIOCSCTTY, 0), -EPERM);
	{
		cred_test::without_capability unprivileged(CAP_SYS_ADMIN);
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, TIOCSCTTY, 1), -EPERM);
	}
	EXPECT_EQ(f->f_op->unlocked_ioctl(f, TIOCSCTTY, 1), 0);
	EXPECT_EQ(current->signal->tty, tty);
	EXPECT_EQ(tty->session, task_pid(current));

	pid_t v = -1;
	EXPECT_EQ(ioctl_pid(f, TIOCSPGRP, &v), -EINVAL);
	v = 99999;
	EXPECT_EQ(ioctl_pid(f, TIOCSPGRP, &v), -ESRCH);
	v = holder_sid;
	EXPECT_EQ(ioctl_pid(f, TIOCSPGRP, &v), -EPERM) << "a group of another session";
	v = sid;
	EXPECT_EQ(ioctl_pid(f, TIOCSPGRP, &v), 0);

	EXPECT_EQ(f->f_op->unlocked_ioctl(f, TIOCNOTTY, 0), 0);
	EXPECT_EQ(current->signal->tty, nullptr);
	EXPECT_EQ(tty->session, nullptr);
	EXPECT_EQ(f->f_op->unlocked_ioctl(f, TIOCNOTTY, 0), -ENOTTY);
	stage = 2;
	fput(f);
	return 0;
}

TEST(JobControl, TakeStealAndGiveUpALine)
{
	with_fixture([] {
		stage = 0;
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		pid_t a = kernel_thread(holder, nullptr, SIGCHLD);
		pid_t b = kernel_thread(thief, nullptr, SIGCHLD);
		ASSERT_GT(a, 0);
		ASSERT_GT(b, 0);
		EXPECT_EQ(kernel_wait4(b, nullptr, 0, nullptr), b);
		EXPECT_EQ(kernel_wait4(a, nullptr, 0, nullptr), a);
	});
}

int write_only_opener(void *)
{
	sys_setsid();
	struct file *f = open_line(1, O_WRONLY);
	EXPECT_FALSE(IS_ERR(f));
	EXPECT_EQ(current->signal->tty, nullptr);
	EXPECT_EQ(file_tty(f)->session, nullptr);
	struct file *g = open_line(1, O_RDWR | O_NOCTTY);
	EXPECT_EQ(current->signal->tty, nullptr);
	fput(g);
	fput(f);
	return 0;
}

TEST(JobControl, NoControllingTerminalFromAWriteOnlyOrNoCttyOpen)
{
	with_fixture([] { in_process(write_only_opener); });
}

struct tty_struct *bg_tty;
pid_t leader_pgrp;

// A background group of the leader's session: its parent is in the session, in another
// group, so the group is not orphaned.
int background(void *)
{
	default_job_signals();
	EXPECT_EQ(sys_setpgid(0, 0), 0);
	struct k_sigaction *ttou = &current->sighand->action[SIGTTOU - 1];
	struct k_sigaction *ttin = &current->sighand->action[SIGTTIN - 1];

	EXPECT_EQ(__tty_check_change(bg_tty, SIGTTOU), -ERESTARTSYS);
	EXPECT_TRUE(pending(current, SIGTTOU));
	sigdelset(&current->signal->shared_pending.signal, SIGTTOU);

	ttou->sa.sa_handler = SIG_IGN;
	EXPECT_EQ(__tty_check_change(bg_tty, SIGTTOU), 0) << "ignored: the write goes ahead";
	ttin->sa.sa_handler = SIG_IGN;
	EXPECT_EQ(__tty_check_change(bg_tty, SIGTTIN), -EIO) << "ignored: the read fails";
	return 0;
}

int session_with_background(void *)
{
	default_job_signals();
	leader_pgrp = (pid_t)sys_setsid();
	struct file *f = open_line(2, O_RDWR);
	EXPECT_FALSE(IS_ERR(f));
	bg_tty = file_tty(f);
	EXPECT_EQ(__tty_check_change(bg_tty, SIGTTOU), 0) << "the foreground group";
	current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
	pid_t child = kernel_thread(background, nullptr, SIGCHLD);
	EXPECT_EQ(kernel_wait4(child, nullptr, 0, nullptr), child);

	// The leader's own group has no parent in the session: it is orphaned, so once it is
	// in the background it gets -EIO for both instead of a stop nobody would end.
	stage = 0;
	pid_t other = (pid_t)kernel_thread(
		[](void *) -> int {
			sys_setpgid(0, 0);
			stage = 1;
			wait_stage(2);
			return 0;
		},
		nullptr, SIGCHLD);
	wait_stage(1);
	pid_t v = other;
	EXPECT_EQ(ioctl_pid(f, TIOCSPGRP, &v), 0);
	EXPECT_EQ(__tty_check_change(bg_tty, SIGTTOU), -EIO);
	EXPECT_EQ(__tty_check_change(bg_tty, SIGTTIN), -EIO);
	stage = 2;
	EXPECT_EQ(kernel_wait4(other, nullptr, 0, nullptr), other);
	fput(f);
	return 0;
}

TEST(JobControl, BackgroundAccess)
{
	with_fixture([] {
		in_process(session_with_background);
	});
}

// A hang-up takes the line from the session and tells its leader.
int hung_up_leader(void *)
{
	default_job_signals();
	// A continue is queued only for a process that catches it.
	current->sighand->action[SIGCONT - 1].sa.sa_handler = (__sighandler_t)0x400000;
	sys_setsid();
	struct file *f = open_line(3, O_RDWR);
	EXPECT_FALSE(IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	EXPECT_EQ(current->signal->tty, tty);
	tty_vhangup(tty);
	EXPECT_EQ(current->signal->tty, nullptr);
	EXPECT_TRUE(pending(current, SIGHUP));
	EXPECT_TRUE(pending(current, SIGCONT));
	EXPECT_EQ(pid_vnr(current->signal->tty_old_pgrp), task_pgrp_vnr(current));
	fput(f);
	return 0;
}

TEST(JobControl, HangupSignalsTheSessionLeader)
{
	with_fixture([] { in_process(hung_up_leader); });
}

std::vector<std::string> records;
void capture(int type, const char *record, size_t len)
{
	EXPECT_EQ(type, AUDIT_TTY);
	records.emplace_back(record, len);
}

size_t data_bytes(const std::string &rec)
{
	size_t at = rec.find(" data=");
	return at == std::string::npos ? 0 : (rec.size() - at - 6) / 2;
}

int audited(void *)
{
	struct file *f = open_line(0, O_RDWR | O_NOCTTY);
	EXPECT_FALSE(IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	static unsigned char input[5000];
	memset(input, 'x', sizeof(input));

	tty_audit_add_data(tty, input, sizeof(input));
	EXPECT_EQ(tty_audit_push(), -EPERM) << "not audited";
	EXPECT_TRUE(records.empty());

	current->signal->audit_tty = AUDIT_TTY_ENABLE;
	tty_audit_add_data(tty, input, sizeof(input));
	EXPECT_EQ(records.size(), 1u) << "a full buffer goes out";
	EXPECT_EQ(tty_audit_push(), 0);
	EXPECT_EQ(records.size(), 2u);
	if (records.size() == 2) {
		EXPECT_EQ(data_bytes(records[0]), 4096u);
		EXPECT_EQ(data_bytes(records[1]), 904u);
		std::string head = "tty pid=" + std::to_string(current->pid) + " uid=0 auid=4294967295 ses=4294967295 major=243 minor=0 comm=";
		EXPECT_EQ(records[0].compare(0, head.size(), head), 0) << records[0];
		EXPECT_EQ(records[1].substr(records[1].size() - 4), "7878");
	}

	// Canonical input without echo is a password: kept out unless asked for.
	records.clear();
	tty->termios.c_lflag = (tty->termios.c_lflag | ICANON) & ~ECHO;
	tty_audit_add_data(tty, "secret", 6);
	EXPECT_EQ(tty_audit_push(), 0);
	EXPECT_TRUE(records.empty());
	current->signal->audit_tty = AUDIT_TTY_ENABLE | AUDIT_TTY_LOG_PASSWD;
	tty_audit_add_data(tty, "secret", 6);
	EXPECT_EQ(tty_audit_push(), 0);
	EXPECT_EQ(records.size(), 1u);

	// What the process leaves in its buffer goes out when it exits.
	records.clear();
	tty_audit_add_data(tty, "bye", 3);
	fput(f);
	return 0;
}

TEST(TtyAudit, BufferSplitsPasswordsAndExit)
{
	with_fixture([] {
		records.clear();
		tty_audit_log_capture = capture;
		in_process(audited);
		tty_audit_log_capture = nullptr;
		ASSERT_EQ(records.size(), 1u);
		EXPECT_EQ(data_bytes(records[0]), 3u);
	});
}

} // namespace
