// The ioctl entry of a line's files on the loopback line: what the dispatcher answers
// itself, what reaches the driver, and what falls through to the discipline.
#include "loop_tty.h"

namespace {

using loop_tty::line_state;

// Runs each command through tty_ioctl on the fixture's open file. Arguments that are pointers come
// from um, which stands for user memory, so the dispatcher's copies to and from user space are
// exercised as well.
class TtyIoctl : public loop_tty::Line {
protected:
	long ioctl(unsigned int cmd, unsigned long arg) { return tty_ioctl(&file, cmd, arg); }
	long ioctl_in(unsigned int cmd, unsigned int value)
	{
		auto v = um.alloc<unsigned int>();
		*v = value;
		return ioctl(cmd, (unsigned long)(unsigned int *)v);
	}
	// The cell starts as 0xdeadbeef, so a command that returns 0 without storing anything fails
	// the comparison of the pair.
	std::pair<long, unsigned int> ioctl_out(unsigned int cmd)
	{
		auto v = um.alloc<unsigned int>();
		*v = 0xdeadbeef;
		long r = ioctl(cmd, (unsigned long)(unsigned int *)v);
		return {r, *v};
	}
};

TEST_F(TtyIoctl, ModemLinesAreLimitedToTheOutputs)
{
	EXPECT_EQ(ioctl_in(TIOCMSET, 0x8002), 0);
	EXPECT_EQ(ioctl_in(TIOCMBIS, 0xffffffff), 0);
	EXPECT_EQ(ioctl_in(TIOCMBIC, TIOCM_RTS | TIOCM_CTS), 0);
	using mc = std::pair<unsigned int, unsigned int>;
	// Each pair is (bits to set, bits to clear), and the outputs together are 0xe006. TIOCMSET
	// with 0x8002 sets those two and clears the remaining outputs, 0x6004. TIOCMBIS with all ones
	// is cut to 0xe006, and TIOCMBIC loses TIOCM_CTS, which is an input.
	EXPECT_EQ(line_state.mctrl, (std::vector<mc>{{0x8002, 0x6004}, {0xe006, 0}, {0, TIOCM_RTS}}));
	// A driver without the hooks does not have modem lines.
	EXPECT_EQ(ioctl_out(TIOCMGET).first, -ENOTTY);
}

TEST_F(TtyIoctl, BreakDurations)
{
	// With this flag the driver is handed the whole duration in one call, so one entry is recorded
	// per timed break.
	driver->flags |= TTY_DRIVER_HARDWARE_BREAK;
	EXPECT_EQ(ioctl(TCSBRKP, 3), 0);
	EXPECT_EQ(ioctl(TCSBRKP, 0), 0);
	EXPECT_EQ(ioctl(TCSBRK, 0), 0);
	EXPECT_EQ(ioctl(TCSBRK, 1), 0) << "only drains";
	EXPECT_EQ(ioctl(TIOCSBRK, 0), 0);
	EXPECT_EQ(ioctl(TIOCCBRK, 0), 0);
	// TCSBRKP counts in tenths of a second: 3 gives 300 ms, while 0 means the default of 250, as
	// for TCSBRK with 0. The draining call leaves no entry; -1 turns the break on and 0 turns it
	// off.
	EXPECT_EQ(line_state.breaks, (std::vector<int>{300, 250, 250, -1, 0}));
}

TEST_F(TtyIoctl, DisciplineNumber)
{
	EXPECT_EQ(ioctl_out(TIOCGETD), std::make_pair(0L, 0u));
	// The number in use: nothing is reopened.
	struct tty_ldisc *before = tty->ldisc;
	EXPECT_EQ(ioctl_in(TIOCSETD, N_TTY), 0);
	EXPECT_EQ(tty->ldisc, before);
	EXPECT_EQ(ioctl_in(TIOCSETD, N_NULL), 0);
	EXPECT_EQ(ioctl_out(TIOCGETD), std::make_pair(0L, 27u));
	EXPECT_EQ(ioctl_in(TIOCSETD, NR_LDISCS), -EINVAL);
}

TEST_F(TtyIoctl, LineFacts)
{
	EXPECT_EQ(ioctl_out(TIOCGEXCL), std::make_pair(0L, 0u));
	EXPECT_EQ(ioctl(TIOCEXCL, 0), 0);
	EXPECT_EQ(ioctl_out(TIOCGEXCL), std::make_pair(0L, 1u));
	EXPECT_EQ(ioctl(TIOCNXCL, 0), 0);
	// 240:0 in the user-space encoding: the major above the minor's low byte.
	EXPECT_EQ(ioctl_out(TIOCGDEV), std::make_pair(0L, 0xf000u));

	auto ws = um.alloc<struct winsize>();
	*ws = {24, 80, 0, 0};
	EXPECT_EQ(ioctl(TIOCSWINSZ, (unsigned long)(struct winsize *)ws), 0);
	*ws = {};
	// The structure was zeroed first, so 24 and 80 can only come from the size kept by the line.
	EXPECT_EQ(ioctl(TIOCGWINSZ, (unsigned long)(struct winsize *)ws), 0);
	EXPECT_EQ(ws->ws_row, 24);
	EXPECT_EQ(ws->ws_col, 80);
	EXPECT_EQ(ioctl(TIOCGWINSZ, (unsigned long)um.end<struct winsize>()), -EFAULT);
}

TEST_F(TtyIoctl, SettingsGoThroughTheDiscipline)
{
	auto t = um.alloc<struct termios>();
	EXPECT_EQ(ioctl(TCGETS, (unsigned long)(struct termios *)t), 0);
	EXPECT_EQ(t->c_cflag, tty_std_termios.c_cflag);
	EXPECT_EQ(t->c_lflag, tty_std_termios.c_lflag);
	// Nobody knows this one: the discipline's answer becomes -ENOTTY.
	EXPECT_EQ(ioctl(0x54ff, 0), -ENOTTY);
	// Locked bits keep their old value whatever is asked.
	tty->termios_locked.c_cflag = CSIZE;
	t->c_cflag = (t->c_cflag & ~CSIZE) | CS5;
	// The call succeeds although the locked size bits are refused; a caller finds out only by
	// reading the settings back.
	EXPECT_EQ(ioctl(TCSETS, (unsigned long)(struct termios *)t), 0);
	EXPECT_EQ(tty->termios.c_cflag & CSIZE, (tcflag_t)CS8);
	EXPECT_EQ(ioctl(TCSETS, (unsigned long)um.end<struct termios>()), -EFAULT);
}

TEST_F(TtyIoctl, InjectedInputNeedsPrivilege)
{
	auto c = um.alloc<char>();
	*c = 'x';
	{
		cred_test::without_capability nocap(CAP_SYS_ADMIN);
		EXPECT_EQ(ioctl(TIOCSTI, (unsigned long)(char *)c), -EPERM);
	}
	// Clearing the modes turns canonical input off; otherwise the lone x would wait for a line end
	// and the read would not return it.
	set_termios(0, 0, 0);
	EXPECT_EQ(ioctl(TIOCSTI, (unsigned long)(char *)c), 0);
	EXPECT_EQ(read(4), std::make_pair((ssize_t)1, std::string("x")));
}

TEST_F(TtyIoctl, DeprecatedSerialFlagsAreReportedAndPassedOn)
{
	auto ss = um.alloc<struct serial_struct>();
	ss->flags = ASYNC_AUTOPROBE | ASYNC_HUP_NOTIFY;
	EXPECT_EQ(ioctl(TIOCSSERIAL, (unsigned long)(struct serial_struct *)ss), 0);
	EXPECT_EQ(line_state.set_serial_calls, 1);
	// Two searches skip whatever is printed between the quotes. Of the two flags set, only
	// ASYNC_AUTOPROBE, 0x8000, shows up in the reported value.
	EXPECT_NE(loop_tty::kernel_log().find("tty_tiocsserial: '"), std::string::npos);
	EXPECT_NE(loop_tty::kernel_log().find("' is using deprecated serial flags (with no effect): 00008000\n"),
		  std::string::npos);
	EXPECT_EQ(ioctl(TIOCGSERIAL, (unsigned long)(struct serial_struct *)ss), -ENOTTY);
}

TEST_F(TtyIoctl, ConsoleRedirection)
{
	{
		cred_test::without_capability nocap(CAP_SYS_ADMIN);
		EXPECT_EQ(ioctl(TIOCCONS, 0), -EPERM);
	}
	EXPECT_EQ(ioctl(TIOCCONS, 0), 0);
	EXPECT_EQ(atomic_long_read(&file.f_count), 3) << "the redirect holds the file";
	// The copy refers to the same line but has its own count, so the reference checks stay on the
	// original file.
	struct file other = file;
	EXPECT_EQ(tty_ioctl(&other, TIOCCONS, 0), -EBUSY);
	// TIOCCONS on a console file ends it.
	static const struct file_operations console_ops = {.write = tty_redirected_write,
							   .unlocked_ioctl = tty_ioctl};
	other.f_op = &console_ops;
	// Ending the redirect drops its reference, taking the count from 3 back to 2, and leaves none
	// behind for later tests.
	EXPECT_EQ(tty_ioctl(&other, TIOCCONS, 0), 0);
	EXPECT_EQ(atomic_long_read(&file.f_count), 2);
}

} // namespace
