// A one-line loopback terminal for host tests: a driver that records what it is asked to
// write (with a settable write room), its port, the line made and installed as an open
// would make it, with N_TTY attached and open, and a file open on it. Input reaches the
// discipline through the port's default client, as the flip-buffer worker hands it over.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../kernel/tests/cred_fixture.h"
#include "../../../kernel/printk/tests/log_text.h"
#include "../../../kernel/workqueue_internal.h"
#include "../../../mm/tests/page_alloc_fixture.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/tty.h>
#include <ombri/tty_flip.h>
#include <uapi/ombri/fcntl.h>

namespace loop_tty {

inline ::testing::Environment *const memory_env =
	::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

struct loop_line {
	std::string written;
	int room = 4096;
	unsigned int writes = 0;
	std::vector<std::pair<unsigned int, unsigned int>> mctrl; // tiocmset (set, clear)
	std::vector<int> breaks;				   // break_ctl states
	int set_serial_calls = 0;
};
inline loop_line line_state;

inline int loop_write(struct tty_struct *, const unsigned char *buf, int count)
{
	int n = count < line_state.room ? count : line_state.room;
	line_state.written.append((const char *)buf, (size_t)n);
	line_state.room -= n;
	line_state.writes++;
	return n;
}
inline int loop_write_room(struct tty_struct *) { return line_state.room; }
inline int loop_open(struct tty_struct *, struct file *) { return 0; }
inline int loop_tiocmset(struct tty_struct *, unsigned int set, unsigned int clear)
{
	line_state.mctrl.push_back({set, clear});
	return 0;
}
inline int loop_break_ctl(struct tty_struct *, int state)
{
	line_state.breaks.push_back(state);
	return 0;
}
inline int loop_set_serial(struct tty_struct *, struct serial_struct *)
{
	line_state.set_serial_calls++;
	return 0;
}

inline const struct tty_operations loop_ops = {
	.open = loop_open,
	.write = loop_write,
	.write_room = loop_write_room,
	.break_ctl = loop_break_ctl,
	.tiocmset = loop_tiocmset,
	.set_serial = loop_set_serial,
};

// The line's hardware as the port sees it: DTR/RTS, carrier, activation and shutdown.
struct loop_hw {
	int dtr = -1; // last dtr_rts value, -1 for none
	int carrier_asked = 0;
	int activated = 0, shut_down = 0;
};
inline loop_hw hw;
inline int loop_carrier(struct tty_port *) { hw.carrier_asked++; return 0; }
inline void loop_dtr_rts(struct tty_port *, int raise) { hw.dtr = raise; }
inline int loop_activate(struct tty_port *, struct tty_struct *) { hw.activated++; return 0; }
inline void loop_shutdown(struct tty_port *) { hw.shut_down++; }
inline const struct tty_port_operations port_ops = {
	.carrier_raised = loop_carrier,
	.dtr_rts = loop_dtr_rts,
	.shutdown = loop_shutdown,
	.activate = loop_activate,
};

// The kernel log since the last reset, one line per record.
inline std::string kernel_log() { return kernel_log_text(); }

inline const struct file_operations loop_file_ops = {
	.read = tty_read, .write = tty_write, .poll = tty_poll, .unlocked_ioctl = tty_ioctl};

class Line : public ::testing::Test {
protected:
	struct tty_driver *driver = nullptr;
	struct tty_struct *tty = nullptr;
	struct tty_port port = {};
	struct inode inode = {};
	struct file file = {};
	struct tty_file_private priv = {};
	cred_test::user_memory um;

	void SetUp() override
	{
		// Readers that find nothing wait for the flip-buffer worker first. No workers run
		// here, but nothing is ever left queued (type() runs the item at once), so the
		// wait finds the item idle and returns.
		wq_online = true;
		line_state = {};
		hw = {};
		log_reset_for_test(nullptr, 0);
		console_initcall_start = console_initcall_end = nullptr;
		console_init();
		tty_register_ldisc(N_NULL, &null_ldisc);

		driver = __tty_alloc_driver(1, nullptr, 0);
		ASSERT_FALSE(IS_ERR(driver));
		driver->name = "ttyLP";
		driver->major = 240;
		driver->type = TTY_DRIVER_TYPE_SERIAL;
		driver->init_termios = tty_std_termios;
		tty_set_operations(driver, &loop_ops);
		tty_port_init(&port);
		port.ops = &port_ops;
		driver->ports[0] = &port;

		tty = alloc_tty_struct(driver, 0);
		ASSERT_NE(tty, nullptr);
		ASSERT_EQ(tty_standard_install(driver, tty), 0);
		tty->port = &port;
		port.itty = tty;
		ASSERT_EQ(tty_ldisc_setup(tty, nullptr), 0);

		inode.i_rdev = MKDEV(240, 0);
		file.f_inode = &inode;
		file.f_op = &loop_file_ops;
		file.private_data = &priv;
		// Held elsewhere too: a reference dropped by the code under test never frees it.
		atomic_long_set(&file.f_count, 2);
		priv.tty = tty;
		priv.file = &file;
	}
	void TearDown() override
	{
		tty_buffer_cancel_work(&port);
		tty_ldisc_release(tty);
		driver->ttys[0] = nullptr;
		tty_kref_put(tty);
		// Run here, as the worker would; it frees the line with its work item.
		ASSERT_TRUE(cancel_work_sync(&tty->hangup_work));
		tty->hangup_work.func(&tty->hangup_work);
		tty_port_destroy(&port);
		tty_driver_kref_put(driver);
		wq_online = false;
	}

	// Characters arriving on the line, delivered by the flip-buffer worker.
	void type(const std::string &s, char flag = TTY_NORMAL)
	{
		tty_insert_flip_string_fixed_flag(&port, (const unsigned char *)s.data(), flag, s.size());
		tty_flip_buffer_push(&port);
		cancel_work_sync(&port.buf.work);
		tty_flip_work_fn(&port.buf.work);
	}
	// A read of at most n bytes into user memory: the result and the bytes read.
	std::pair<ssize_t, std::string> read(size_t n)
	{
		auto buf = um.alloc<char>(n ? n : 1);
		ssize_t r = tty_read(&file, buf, n, nullptr);
		return {r, r > 0 ? std::string(buf.k, (size_t)r) : std::string()};
	}
	ssize_t write(const std::string &s)
	{
		auto buf = um.alloc<char>(s.size() + 1);
		memcpy(buf.k, s.data(), s.size());
		return tty_write(&file, buf, s.size(), nullptr);
	}
	void set_termios(tcflag_t iflag, tcflag_t oflag, tcflag_t lflag)
	{
		struct ktermios t = tty->termios;
		t.c_iflag = iflag;
		t.c_oflag = oflag;
		t.c_lflag = lflag;
		tty_set_termios(tty, &t);
	}
	long ioctl_int(unsigned int cmd, unsigned int *out)
	{
		auto v = um.alloc<unsigned int>();
		long r = tty->ldisc->ops->ioctl(tty, &file, cmd, (unsigned long)(unsigned int *)v);
		*out = *v;
		return r;
	}
};

} // namespace loop_tty
