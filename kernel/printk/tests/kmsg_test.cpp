// The kmsg device, the syslog call and the log dumpers over a fresh log, with user buffers in
// the host's user window and the caller's capabilities chosen per case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tests/cred_fixture.h"

#include <ombri/errno.h>
#include <ombri/fcntl.h>
#include <ombri/fs.h>
#include <ombri/kmsg_dump.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/sysctl.h>
#include <ombri/uio.h>
#include <uapi/ombri/syslog.h>

#include "../context_placeholder.h"
#include "../internal.h"
#include "log_text.h"

using cred_test::become;
using cred_test::without_capability;

namespace {

class Kmsg : public cred_test::Creds {
protected:
	void SetUp() override
	{
		Creds::SetUp();
		log_reset_for_test(nullptr, 0);
		printk_time = false;
		current->pid = 7;
		placeholder_clock_ns = 2000123000ull;
		devkmsg_log = 0;
		memcpy(devkmsg_log_str, "ratelimit", 10);
		dmesg_restrict = 0;
	}
	void TearDown() override
	{
		for (struct file *f : files)
			kmsg_fops.release(nullptr, f);
		for (struct file *f : files)
			delete f;
		current->pid = 0;
		log_reset_for_test(nullptr, 0);
		Creds::TearDown();
	}

	std::vector<struct file *> files;

	// Opens the device as a file with the given flags; the error, or 0 with *out set.
	int open(struct file **out, unsigned int flags = O_RDWR | O_NONBLOCK)
	{
		auto *f = new struct file();
		f->f_flags = flags;
		int err = kmsg_fops.open(nullptr, f);
		if (err) {
			delete f;
			return err;
		}
		files.push_back(f);
		*out = f;
		return 0;
	}
	struct file *open_ok(unsigned int flags = O_RDWR | O_NONBLOCK)
	{
		struct file *f = nullptr;
		EXPECT_EQ(open(&f, flags), 0);
		return f;
	}

	ssize_t write(struct file *f, const std::string &s)
	{
		auto u = um.alloc<char>(s.size() + 1);
		memcpy(u.k, s.data(), s.size());
		struct iovec iov;
		struct iov_iter iter;
		EXPECT_EQ(import_single_range(WRITE, u.u, s.size(), &iov, &iter), 0);
		struct kiocb kiocb = {};
		kiocb.ki_filp = f;
		return kmsg_fops.write_iter(&kiocb, &iter);
	}

	// One read of at most n bytes: the text, or the error as "E<n>".
	std::string read(struct file *f, size_t n = 8192)
	{
		auto u = um.alloc<char>(n);
		loff_t pos = 0;
		ssize_t r = kmsg_fops.read(f, u.u, n, &pos);
		if (r < 0)
			return "E" + std::to_string(-r);
		return std::string(u.k, (size_t)r);
	}

	std::string syslog(int type, int len)
	{
		auto u = um.alloc<char>((size_t)len + 1);
		int r = do_syslog(type, u.u, len, SYSLOG_FROM_READER);
		if (r < 0)
			return "E" + std::to_string(-r);
		return std::string(u.k, (size_t)r);
	}
};

// What a writer's "<N>" prefix means: the low three bits are the level, the next eight the
// facility, and facility 0 (the kernel's) is never taken from user space.
TEST_F(Kmsg, WritesBecomeRecordsWithTheirPrefix)
{
	struct file *f = open_ok();
	const struct {
		const char *written;
		const char *read;
	} cases[] = {
		{"<14>hello", "14,0,2000123,-,caller=T7;hello\n"},
		{"<0>x", "8,1,2000123,-,caller=T7;x\n"},
		{"<abc>y", "12,2,2000123,-,caller=T7;<abc>y\n"},
		{"<>z", "12,3,2000123,-,caller=T7;<>z\n"},
		{"<191>local7", "191,4,2000123,-,caller=T7;local7\n"},
		{"plain\\text\n", "12,5,2000123,-,caller=T7;plain\\x5ctext\n"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(write(f, c.written), (ssize_t)strlen(c.written)) << c.written;
		EXPECT_EQ(read(f), c.read) << c.written;
	}
	EXPECT_EQ(read(f), "E" + std::to_string(EAGAIN));
}

TEST_F(Kmsg, WriteLengthLimit)
{
	struct file *f = open_ok();
	EXPECT_EQ(write(f, std::string(976, 'a')), 976);
	EXPECT_EQ(write(f, std::string(977, 'a')), -EINVAL);
	// The longest record a write makes is whole at once: the text as far as the log keeps it.
	ASSERT_EQ(log_next.seq - log_oldest.seq, 1u);
	EXPECT_EQ(read(f), "12,0,2000123,-,caller=T7;" + std::string(974, 'a') + "\n");
	EXPECT_EQ(write(f, std::string(973, 'b') + "\n"), 974);
	EXPECT_EQ(read(f), "12,1,2000123,-,caller=T7;" + std::string(973, 'b') + "\n");
}

// A buffer too small for the record loses that record for this reader only.
TEST_F(Kmsg, ShortReadSkipsTheRecord)
{
	struct file *a = open_ok(), *b = open_ok();
	printk(KERN_INFO "first record\n");
	printk(KERN_INFO "second\n");
	const std::string first = "6,0,2000123,-,caller=T7;first record\n", second = "6,1,2000123,-,caller=T7;second\n";
	EXPECT_EQ(read(a, first.size()), first);
	EXPECT_EQ(read(b, 10), "E" + std::to_string(EINVAL));
	EXPECT_EQ(read(b, second.size() - 1), "E" + std::to_string(EINVAL));
	EXPECT_EQ(read(b), "E" + std::to_string(EAGAIN));
	EXPECT_EQ(read(a), second);
}

TEST_F(Kmsg, SeekMovesTheCursor)
{
	struct file *f = open_ok();
	printk(KERN_INFO "old\n");
	EXPECT_EQ(syslog(SYSLOG_ACTION_CLEAR, 0), "");
	printk(KERN_INFO "new\n");

	EXPECT_EQ(kmsg_fops.llseek(f, 0, SEEK_DATA), 0);
	EXPECT_EQ(read(f), "6,1,2000123,-,caller=T7;new\n");
	EXPECT_EQ(read(f), "E" + std::to_string(EAGAIN));
	EXPECT_EQ(kmsg_fops.llseek(f, 0, SEEK_SET), 0);
	EXPECT_EQ(read(f), "6,0,2000123,-,caller=T7;old\n");
	EXPECT_EQ(kmsg_fops.llseek(f, 0, SEEK_END), 0);
	EXPECT_EQ(read(f), "E" + std::to_string(EAGAIN));

	EXPECT_EQ(kmsg_fops.llseek(f, 1, SEEK_SET), -ESPIPE);
	EXPECT_EQ(kmsg_fops.llseek(f, 0, SEEK_CUR), -EINVAL);
	EXPECT_EQ(kmsg_fops.llseek(f, 0, 4), -EINVAL);
	struct file none = {};
	EXPECT_EQ(kmsg_fops.llseek(&none, 0, SEEK_SET), -EBADF);
	EXPECT_EQ(kmsg_fops.poll(&none, nullptr), (__poll_t)0x28);
}

// A reader the writers overtook hears it once, through -EPIPE and the poll bits, and goes
// on from the oldest record left.
TEST_F(Kmsg, OvertakenReaderGetsEpipeOnce)
{
	alignas(4) static char small[256];
	log_reset_for_test(small, sizeof(small));
	struct file *f = open_ok();
	EXPECT_EQ(kmsg_fops.poll(f, nullptr), (__poll_t)0);
	printk(KERN_INFO "one\n");
	EXPECT_EQ(kmsg_fops.poll(f, nullptr), (__poll_t)0x41);
	for (int i = 0; i < 20; i++)
		printk(KERN_INFO "filler %02d with some length\n", i);
	ASSERT_GT(log_oldest.seq, 0u);
	EXPECT_EQ(kmsg_fops.poll(f, nullptr), (__poll_t)0x4b);
	EXPECT_EQ(read(f), "E" + std::to_string(EPIPE));
	EXPECT_EQ(kmsg_fops.poll(f, nullptr), (__poll_t)0x41);
	std::string r = read(f);
	EXPECT_EQ(r.substr(0, r.find(',')), "6");
	EXPECT_NE(r.find(";filler"), std::string::npos) << r;
}

TEST_F(Kmsg, SyslogReadAllAndClear)
{
	printk(KERN_INFO "alpha\n");
	printk(KERN_ERR "beta\n");
	const std::string all = "<6>[    T7] alpha\n<3>[    T7] beta\n";
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ_ALL, 100), all);
	// Only the newest records that fit whole.
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ_ALL, (int)all.size() - 1), "<3>[    T7] beta\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), (int)all.size());
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), 1 << 20);

	EXPECT_EQ(syslog(SYSLOG_ACTION_READ_CLEAR, 100), all);
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ_ALL, 100), "");
	printk(KERN_INFO "gamma\n");
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ_ALL, 100), "<6>[    T7] gamma\n");

	// The destructive read still has everything: clearing moves another cursor.
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ, 100), all + "<6>[    T7] gamma\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
}

// A request smaller than the record returns that much, and the next one goes on inside it.
TEST_F(Kmsg, SyslogReadContinuesInsideARecord)
{
	printk(KERN_INFO "abcdefghij\n");
	printk(KERN_INFO "next\n");
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ, 5), "<6>[ ");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER),
		  (int)strlen("<6>[    T7] abcdefghij\n<6>[    T7] next\n") - 5);
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ, 10), "   T7] abc");
	// The rest of a record is handed out whole, the next only if it fits beside it.
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ, 20), "defghij\n");
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ, 100), "<6>[    T7] next\n");
}

TEST_F(Kmsg, SyslogArgumentChecks)
{
	printk(KERN_INFO "x\n");
	for (int type : {SYSLOG_ACTION_READ, SYSLOG_ACTION_READ_ALL, SYSLOG_ACTION_READ_CLEAR}) {
		EXPECT_EQ(do_syslog(type, nullptr, 10, SYSLOG_FROM_READER), -EINVAL) << type;
		EXPECT_EQ(syslog(type, -1), "E" + std::to_string(EINVAL)) << type;
		EXPECT_EQ(syslog(type, 0), "") << type;
		// Outside user space altogether.
		EXPECT_EQ(do_syslog(type, (char __user *)~0xfffUL, 10, SYSLOG_FROM_READER), -EFAULT) << type;
	}
	EXPECT_EQ(do_syslog(11, nullptr, 0, SYSLOG_FROM_READER), -EINVAL);
	EXPECT_EQ(do_syslog(-1, nullptr, 0, SYSLOG_FROM_READER), -EINVAL);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_READER), 0);
}

TEST_F(Kmsg, ConsoleLevelActions)
{
	minimum_console_loglevel = 3;
	const struct {
		int len;
		int want;
		int level;
	} levels[] = {{0, -EINVAL, 7}, {9, -EINVAL, 7}, {1, 0, 3}, {2, 0, 3}, {3, 0, 3}, {4, 0, 4}, {8, 0, 8}};
	for (auto &c : levels) {
		console_loglevel = 7;
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, c.len, SYSLOG_FROM_READER), c.want) << c.len;
		EXPECT_EQ(console_loglevel, c.level) << c.len;
	}

	console_loglevel = 6;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 3);
	// A second "off" keeps the first remembered level.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 6);
	console_loglevel = 5;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 5);
	// Setting a level forgets a remembered one.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 4, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 4);
}

// Who may do what: reading everything and the size are open unless dmesg_restrict says
// otherwise; the rest needs CAP_SYSLOG, or CAP_SYS_ADMIN with a warning once.
TEST_F(Kmsg, SyslogPermissions)
{
	printk(KERN_INFO "x\n");
	become(1000, 1000);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), 1 << 20);
	EXPECT_EQ(syslog(SYSLOG_ACTION_READ_ALL, 100), "<6>[    T7] x\n");
	for (int type : {SYSLOG_ACTION_OPEN, SYSLOG_ACTION_READ, SYSLOG_ACTION_READ_CLEAR, SYSLOG_ACTION_CLEAR,
			 SYSLOG_ACTION_CONSOLE_OFF, SYSLOG_ACTION_SIZE_UNREAD})
		EXPECT_EQ(do_syslog(type, nullptr, 0, SYSLOG_FROM_READER), -EPERM) << type;
	// The proc file was checked when it was opened.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 1);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);
	struct file *f = nullptr;
	EXPECT_EQ(open(&f, O_RDONLY), 0);
	dmesg_restrict = 1;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
	EXPECT_EQ(open(&f, O_RDONLY), -EPERM);
	EXPECT_EQ(open(&f, O_WRONLY), 0);

	become(0, 0);
	{
		without_capability no_syslog(CAP_SYSLOG);
		u64 before = log_next.seq;
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), 1 << 20);
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), 1 << 20);
		EXPECT_EQ(log_next.seq, before + 1) << "the deprecation warning comes once";
		EXPECT_NE(kernel_log_text().find("Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
						 "(deprecated)."),
			  std::string::npos);
		without_capability neither(CAP_SYS_ADMIN);
		EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
	}
}

int sysctl_write(const char *s)
{
	struct ctl_table t = {.procname = "printk_devkmsg", .data = devkmsg_log_str, .maxlen = DEVKMSG_STR_MAX_SIZE,
			      .mode = 0644, .proc_handler = devkmsg_sysctl_set_loglvl};
	char buf[32];
	size_t len = strlen(s);
	memcpy(buf, s, len + 1);
	loff_t pos = 0;
	return devkmsg_sysctl_set_loglvl(&t, 1, buf, &len, &pos);
}

extern "C" int devkmsg_setup(char *);

TEST_F(Kmsg, DevkmsgModes)
{
	EXPECT_EQ(sysctl_write("onx"), -EINVAL);
	EXPECT_STREQ(devkmsg_log_str, "ratelimit");
	EXPECT_EQ(devkmsg_log, 0u);
	EXPECT_EQ(sysctl_write("on\nx"), -EINVAL);
	EXPECT_EQ(sysctl_write("bogus\n"), -EINVAL);
	EXPECT_EQ(sysctl_write("on\n"), 0);
	EXPECT_EQ(devkmsg_log, (unsigned)DEVKMSG_LOG_ON);
	EXPECT_EQ(sysctl_write("off"), 0);
	EXPECT_EQ(devkmsg_log, (unsigned)DEVKMSG_LOG_OFF);

	// Off: the device cannot be opened, and an open file's writes vanish as successes.
	struct file *f = nullptr;
	EXPECT_EQ(open(&f), -EPERM);
	devkmsg_log = 0;
	f = open_ok();
	devkmsg_log = DEVKMSG_LOG_OFF;
	u64 before = log_next.seq;
	EXPECT_EQ(write(f, "<14>gone"), 8);
	EXPECT_EQ(log_next.seq, before);

	EXPECT_EQ(sysctl_write("ratelimit\n"), 0);
	EXPECT_EQ(devkmsg_log, 0u);
	// Rate-limited: ten lines pass, the rest are counted and reported at release.
	for (int i = 0; i < 15; i++)
		EXPECT_EQ(write(f, "<14>burst"), 9);
	EXPECT_EQ(log_next.seq, before + 10);
	kmsg_fops.release(nullptr, f);
	f->private_data = nullptr;
	EXPECT_NE(kernel_log_text().find(": 5 output lines suppressed due to ratelimiting"), std::string::npos);

	// From the boot option the mode is fixed.
	char on[] = "on";
	devkmsg_setup(on);
	EXPECT_STREQ(devkmsg_log_str, "on");
	EXPECT_EQ(devkmsg_log, (unsigned)(DEVKMSG_LOG_ON | DEVKMSG_LOG_LOCK));
	EXPECT_EQ(sysctl_write("off\n"), -EINVAL);
	char bad[] = "maybe";
	devkmsg_setup(bad);
	EXPECT_NE(kernel_log_text().find("printk: printk.devkmsg: bad option string 'maybe'"), std::string::npos);
	EXPECT_EQ(devkmsg_log, (unsigned)(DEVKMSG_LOG_ON | DEVKMSG_LOG_LOCK));
}

struct test_dumper {
	struct kmsg_dumper d = {};
	std::vector<enum kmsg_dump_reason> reasons;
	std::vector<std::string> blocks;
	size_t bufsize = 0;
};

void collect(struct kmsg_dumper *d, enum kmsg_dump_reason reason)
{
	auto *t = container_of(d, test_dumper, d);
	t->reasons.push_back(reason);
	std::vector<char> buf(t->bufsize);
	size_t len;
	while (kmsg_dump_get_buffer(d, false, buf.data(), buf.size(), &len))
		t->blocks.emplace_back(buf.data(), len);
}

TEST_F(Kmsg, DumperWalksBackwardsInBlocks)
{
	test_dumper t;
	EXPECT_EQ(kmsg_dump_register(&t.d), -EINVAL);
	t.d.dump = collect;
	t.d.max_reason = KMSG_DUMP_SHUTDOWN;
	t.bufsize = 40;
	ASSERT_EQ(kmsg_dump_register(&t.d), 0);
	EXPECT_EQ(kmsg_dump_register(&t.d), -EBUSY);
	for (int i = 0; i < 5; i++)
		printk(KERN_INFO "line %d\n", i);
	// Each line renders as 19 bytes with the priority prefix; two fit below 40.
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	std::vector<std::string> want = {"[    T7] line 3\n[    T7] line 4\n", "[    T7] line 1\n[    T7] line 2\n",
					 "[    T7] line 0\n"};
	EXPECT_EQ(t.blocks, want);
	kmsg_dump(KMSG_DUMP_MAX);
	EXPECT_EQ(t.reasons, std::vector<enum kmsg_dump_reason>{KMSG_DUMP_SHUTDOWN});
	EXPECT_FALSE(t.d.active);
	// Outside a dump nothing is handed out.
	char line[64];
	size_t len = 1;
	EXPECT_FALSE(kmsg_dump_get_line(&t.d, false, line, sizeof(line), &len));
	EXPECT_EQ(len, 0u);
	EXPECT_EQ(kmsg_dump_unregister(&t.d), 0);
	EXPECT_EQ(kmsg_dump_unregister(&t.d), -EINVAL);
}

// Without a maximum of its own a dumper hears of panics and oopses only, unless
// printk.always_kmsg_dump is set.
TEST_F(Kmsg, DumperDefaultMaximum)
{
	test_dumper t;
	t.d.dump = [](struct kmsg_dumper *d, enum kmsg_dump_reason r) {
		container_of(d, test_dumper, d)->reasons.push_back(r);
		char line[64];
		size_t len;
		EXPECT_TRUE(kmsg_dump_get_line(d, true, line, sizeof(line), &len));
		EXPECT_EQ(std::string(line, len), "<6>[    T7] only\n");
		EXPECT_FALSE(kmsg_dump_get_line(d, true, line, sizeof(line), &len));
	};
	printk(KERN_INFO "only\n");
	ASSERT_EQ(kmsg_dump_register(&t.d), 0);
	for (auto r : {KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG, KMSG_DUMP_SHUTDOWN})
		kmsg_dump(r);
	always_kmsg_dump = true;
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	always_kmsg_dump = false;
	std::vector<enum kmsg_dump_reason> want = {KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_SHUTDOWN};
	EXPECT_EQ(t.reasons, want);
	EXPECT_EQ(kmsg_dump_unregister(&t.d), 0);
}

TEST_F(Kmsg, TimedRatelimit)
{
	unsigned long last = 0;
	EXPECT_TRUE(printk_timed_ratelimit(&last, 100));
	EXPECT_EQ(last, (unsigned long)jiffies);
	unsigned long start = last;
	jiffies_advance(msecs_to_jiffies(100));
	EXPECT_FALSE(printk_timed_ratelimit(&last, 100));
	EXPECT_EQ(last, start);
	jiffies_advance(1);
	EXPECT_TRUE(printk_timed_ratelimit(&last, 100));
	EXPECT_EQ(last, start + msecs_to_jiffies(100) + 1);
}

} // namespace
