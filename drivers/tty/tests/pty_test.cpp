// Pseudo-terminal pairs made through the ptmx of a devpts instance: the slave's lock, the
// pair's number, data both ways, packet-mode reports, the slave's forced character size,
// the signals TIOCSIG allows, the peer open, and what each side's close does to the other.
#include <gtest/gtest.h>

#include <string>

#include "pty_fixture.h"

#include <ombri/fdtable.h>
#include <ombri/kdev_t.h>
#include <ombri/namei.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/sched/signal.h>
#include <uapi/ombri/ioctls.h>
#include <uapi/ombri/termbits.h>

using pty_test::devpts_mount;
using pty_test::run;
using cred_test::user_memory;

namespace {

long ioctl(struct file *f, unsigned int cmd, unsigned long arg) { return f->f_op->unlocked_ioctl(f, cmd, arg); }

// An int argument in user memory.
long ioctl_int(user_memory &um, struct file *f, unsigned int cmd, int value)
{
	auto p = um.alloc<int>();
	*p = value;
	return ioctl(f, cmd, (unsigned long)p.u);
}

std::string read_some(struct file *f, size_t n = 64)
{
	std::string buf(n, '\0');
	loff_t pos = 0;
	ssize_t got = kernel_read(f, buf.data(), n, &pos);
	if (got < 0)
		return "error " + std::to_string(got);
	buf.resize((size_t)got);
	return buf;
}

ssize_t write_text(struct file *f, const std::string &s)
{
	loff_t pos = 0;
	return kernel_write(f, s.data(), s.size(), &pos);
}

// The slave's settings through TCGETS and TCSETS, changed by fn.
template <typename F> long change_termios(user_memory &um, struct file *f, F fn)
{
	auto t = um.alloc<struct termios>();
	long err = ioctl(f, TCGETS, (unsigned long)t.u);
	if (err)
		return err;
	fn(*t);
	return ioctl(f, TCSETS, (unsigned long)t.u);
}

struct termios get_termios(user_memory &um, struct file *f)
{
	auto t = um.alloc<struct termios>();
	EXPECT_EQ(ioctl(f, TCGETS, (unsigned long)t.u), 0);
	return *t;
}

// A new pair in the instance: the master's file and its number.
struct pair {
	struct file *master = nullptr;
	struct file *slave = nullptr;
	unsigned int index = ~0U;

	pair(user_memory &um, devpts_mount &m)
	{
		master = m.open("ptmx");
		EXPECT_FALSE(IS_ERR(master));
		if (IS_ERR(master)) {
			master = nullptr;
			return;
		}
		auto n = um.alloc<unsigned int>();
		EXPECT_EQ(ioctl(master, TIOCGPTN, (unsigned long)n.u), 0);
		index = *n;
	}
	std::string name() const { return std::to_string(index); }
	// Unlocks and opens the slave, its echo off so that each side reads only the other's data.
	void open_slave(user_memory &um, devpts_mount &m)
	{
		EXPECT_EQ(ioctl_int(um, master, TIOCSPTLCK, 0), 0);
		slave = m.open(name());
		ASSERT_FALSE(IS_ERR(slave));
		EXPECT_EQ(change_termios(um, slave, [](struct termios &t) { t.c_lflag &= ~ECHO; }), 0);
	}
	~pair()
	{
		if (slave)
			fput(slave);
		if (master)
			fput(master);
		pty_test::settle();
	}
};

// Runs fn on a new pair in a fresh instance, its slave unlocked and open when asked.
void with_pair(bool slave_open, std::function<void(user_memory &, devpts_mount &, pair &)> fn)
{
	run([&](user_memory &um) {
		devpts_mount m;
		ASSERT_NE(m.mnt, nullptr);
		pair p(um, m);
		ASSERT_NE(p.master, nullptr);
		if (slave_open)
			p.open_slave(um, m);
		fn(um, m, p);
	});
}

TEST(Pty, SlaveLockNumberAndFdinfo)
{
	run([](user_memory &um) {
		devpts_mount m;
		ASSERT_NE(m.mnt, nullptr);
		pair p(um, m);
		ASSERT_NE(p.master, nullptr);
		EXPECT_EQ(p.index, 0u) << "the first number of a new instance";
		auto locked = um.alloc<int>();
		EXPECT_EQ(ioctl(p.master, TIOCGPTLCK, (unsigned long)locked.u), 0);
		EXPECT_EQ(*locked, 1) << "a new slave is locked";
		EXPECT_EQ(m.open_error(p.name()), -EIO);
		EXPECT_EQ(m.open_error("1"), -ENOENT) << "no node for a pair that does not exist";

		// The same number through the 32-bit entry, with a 32-bit pointer.
		auto n32 = um.alloc<unsigned int>();
		EXPECT_EQ(p.master->f_op->compat_ioctl(p.master, TIOCGPTN, (unsigned long)n32.u), 0);
		EXPECT_EQ(*n32, p.index);
		EXPECT_EQ(ioctl(p.master, TIOCGPTN, (unsigned long)um.end<unsigned int>()), -EFAULT);

		static char text[64];
		struct seq_file s = {};
		s.buf = text;
		s.size = sizeof(text);
		tty_show_fdinfo(&s, p.master);
		EXPECT_EQ(std::string(text, s.count), "tty-index:\t0\n");

		p.open_slave(um, m);
		EXPECT_EQ(file_inode(p.slave)->i_rdev, MKDEV(136, 0));
		EXPECT_EQ(ioctl(p.master, TIOCGPTLCK, (unsigned long)locked.u), 0);
		EXPECT_EQ(*locked, 0);
		pair q(um, m);
		EXPECT_EQ(q.index, 1u);
	});
}

TEST(Pty, DataCrossesBothWays)
{
	with_pair(true, [](user_memory &um, devpts_mount &m, pair &p) {
		EXPECT_EQ(write_text(p.master, "ping\n"), 5);
		EXPECT_EQ(read_some(p.slave), "ping\n");
		EXPECT_EQ(write_text(p.slave, "pong"), 4);
		EXPECT_EQ(read_some(p.master), "pong");

		// A stopped side takes nothing; the other side still writes.
		struct tty_struct *slave = file_tty(p.slave);
		stop_tty(slave);
		EXPECT_EQ(slave->ops->write(slave, (const unsigned char *)"x", 1), 0);
		EXPECT_EQ(slave->ops->write_room(slave), 0);
		EXPECT_EQ(write_text(p.master, "more\n"), 5);
		EXPECT_EQ(read_some(p.slave), "more\n");
		start_tty(slave);
		EXPECT_GT(slave->ops->write_room(slave), 0);
	});
}

TEST(Pty, PacketModeReportsTheSlavesChanges)
{
	with_pair(true, [](user_memory &um, devpts_mount &m, pair &p) {
		ASSERT_EQ(ioctl_int(um, p.master, TIOCPKT, 1), 0);
		auto pkt = um.alloc<int>();
		EXPECT_EQ(ioctl(p.master, TIOCGPKT, (unsigned long)pkt.u), 0);
		EXPECT_EQ(*pkt, 1);

		EXPECT_EQ(change_termios(um, p.slave, [](struct termios &t) { t.c_iflag &= ~IXON; }), 0);
		EXPECT_EQ(read_some(p.master), std::string(1, (char)TIOCPKT_NOSTOP));
		EXPECT_EQ(change_termios(um, p.slave, [](struct termios &t) { t.c_iflag |= IXON; }), 0);
		EXPECT_EQ(read_some(p.master), std::string(1, (char)TIOCPKT_DOSTOP));

		EXPECT_EQ(ioctl(p.slave, TCFLSH, TCOFLUSH), 0);
		EXPECT_EQ(read_some(p.master), std::string(1, (char)TIOCPKT_FLUSHWRITE));

		stop_tty(file_tty(p.slave));
		EXPECT_EQ(read_some(p.master), std::string(1, (char)TIOCPKT_STOP));
		start_tty(file_tty(p.slave));
		EXPECT_EQ(read_some(p.master), std::string(1, (char)TIOCPKT_START));

		// Data comes with its TIOCPKT_DATA byte in front.
		EXPECT_EQ(write_text(p.slave, "d"), 1);
		EXPECT_EQ(read_some(p.master), std::string("\0d", 2));
	});
}

TEST(Pty, SlaveCharactersAreAlwaysEightBits)
{
	with_pair(true, [](user_memory &um, devpts_mount &m, pair &p) {
		EXPECT_EQ(change_termios(um, p.slave, [](struct termios &t) {
				  t.c_cflag = (t.c_cflag & ~(CSIZE | CREAD)) | CS7 | PARENB;
			  }),
			  0);
		struct termios t = get_termios(um, p.slave);
		EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
		EXPECT_EQ(t.c_cflag & PARENB, 0u);
		EXPECT_EQ(t.c_cflag & CREAD, (tcflag_t)CREAD);

		// The master starts raw: no input, output or local processing (TCGETS on the master
		// would answer for the slave).
		struct tty_struct *master = file_tty(p.master);
		EXPECT_EQ(master->termios.c_iflag, 0u);
		EXPECT_EQ(master->termios.c_oflag, 0u);
		EXPECT_EQ(master->termios.c_lflag, 0u);
		EXPECT_EQ(master->termios.c_cflag, (tcflag_t)(B38400 | CS8 | CREAD));
	});
}

TEST(Pty, SignalsTheMasterMaySend)
{
	with_pair(false, [](user_memory &um, devpts_mount &m, pair &p) {
		struct {
			int sig;
			long result;
		} cases[] = {{SIGINT, 0}, {SIGQUIT, 0}, {SIGTSTP, 0}, {SIGKILL, -EINVAL}, {SIGTERM, -EINVAL}, {0, -EINVAL}};
		for (auto c : cases)
			EXPECT_EQ(ioctl(p.master, TIOCSIG, (unsigned long)c.sig), c.result) << c.sig;
		// The signal number is no pointer: the 32-bit entry passes it whole.
		EXPECT_EQ(p.master->f_op->compat_ioctl(p.master, TIOCSIG, SIGKILL), -EINVAL);
	});
}

// With this task's group in the slave's foreground, the master's TIOCSIG and window changes
// reach it; a change to the size it already has sends nothing.
TEST(Pty, SignalsReachTheSlavesForegroundGroup)
{
	with_pair(true, [](user_memory &um, devpts_mount &, pair &p) {
		struct tty_struct *slave = file_tty(p.slave);
		slave->pgrp = get_task_pid(current, PIDTYPE_PGID);
		sigaddset(&current->blocked, SIGINT);
		sigaddset(&current->blocked, SIGWINCH);
		auto taken = [](int sig) {
			struct sigpending *shared = &current->signal->shared_pending;
			bool was = sigismember(&shared->signal, sig) || sigismember(&current->pending.signal, sig);
			sigdelset(&shared->signal, sig);
			sigdelset(&current->pending.signal, sig);
			recalc_sigpending();
			return was;
		};
		EXPECT_EQ(ioctl(p.master, TIOCSIG, SIGINT), 0);
		EXPECT_TRUE(taken(SIGINT));

		auto ws = um.alloc<struct winsize>();
		ws->ws_row = 24;
		ws->ws_col = 80;
		EXPECT_EQ(ioctl(p.master, TIOCSWINSZ, (unsigned long)ws.u), 0);
		EXPECT_TRUE(taken(SIGWINCH));
		EXPECT_EQ(ioctl(p.master, TIOCSWINSZ, (unsigned long)ws.u), 0);
		EXPECT_FALSE(taken(SIGWINCH)) << "the same size again";
		auto back = um.alloc<struct winsize>();
		EXPECT_EQ(ioctl(p.slave, TIOCGWINSZ, (unsigned long)back.u), 0);
		EXPECT_EQ(back->ws_row, 24);
		EXPECT_EQ(back->ws_col, 80);

		sigdelset(&current->blocked, SIGINT);
		sigdelset(&current->blocked, SIGWINCH);
		spin_lock_irq(&slave->ctrl_lock);
		struct pid *pgrp = slave->pgrp;
		slave->pgrp = nullptr;
		spin_unlock_irq(&slave->ctrl_lock);
		put_pid(pgrp);
	});
}

TEST(Pty, PeerOpenReachesTheSlave)
{
	with_pair(false, [](user_memory &um, devpts_mount &m, pair &p) {
		EXPECT_EQ(ioctl(p.master, TIOCGPTPEER, O_RDWR | O_NOCTTY), -EIO) << "still locked";
		EXPECT_EQ(ioctl_int(um, p.master, TIOCSPTLCK, 0), 0);
		long fd = ioctl(p.master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
		ASSERT_GE(fd, 0);
		struct file *peer = fget((unsigned int)fd);
		ASSERT_NE(peer, nullptr);
		EXPECT_EQ(file_inode(peer)->i_rdev, MKDEV(136, p.index));
		EXPECT_EQ(write_text(peer, "via peer"), 8);
		EXPECT_EQ(read_some(p.master), "via peer");
		fput(peer);
		EXPECT_EQ(__close_fd(current->files, (unsigned int)fd), 0);
	});
}

TEST(Pty, ClosingEitherSide)
{
	run([](user_memory &um) {
		devpts_mount m;
		ASSERT_NE(m.mnt, nullptr);
		{
			// The master goes: the slave is hung up at once, its node and number go too.
			pair p(um, m);
			ASSERT_NE(p.master, nullptr);
			p.open_slave(um, m);
			fput(p.master);
			p.master = nullptr;
			pty_test::settle();
			EXPECT_EQ(read_some(p.slave), "") << "end of file";
			EXPECT_EQ(m.open_error(p.name()), -ENOENT);
		}
		pair again(um, m);
		EXPECT_EQ(again.index, 0u) << "the number came back with the pair's last close";
		{
			// The slave goes: the master reads -EIO once nothing is left.
			again.open_slave(um, m);
			EXPECT_EQ(write_text(again.slave, "last"), 4);
			fput(again.slave);
			again.slave = nullptr;
			pty_test::settle();
			EXPECT_EQ(read_some(again.master), "last");
			EXPECT_EQ(read_some(again.master), "error -5");
		}
	});
}

} // namespace
