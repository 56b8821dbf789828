// Serial lines end to end on the host: a UART driver registered with the serial core, a
// port of a recording model attached and announced, its node opened as open(2) opens it
// (start-up, the transmit ring), modem control and the serial record through the line's
// ioctls, the driver's proc file, the last close's shutdown and the port's removal.
#include <string>

#include "../../tests/tty_open_fixture.h"

#include <ombri/seq_file.h>
#include <ombri/serial_core.h>
#include <uapi/ombri/ioctls.h>

namespace {

using namespace tty_open_test;

// Used both to register the driver and to build the device number for opening, so the two must
// agree. Line n has minor 64 + n.
constexpr unsigned int fake_major = 242, fake_minor = 64;

// The model's state: what the core asked of the hardware.
struct fake_uart {
	// A single global, because the operations get no pointer to the model. The rig's constructor
	// resets it, so only one rig may be alive at a time.
	unsigned int mctrl_set = 0, set_mctrl_calls = 0;
	int startups = 0, shutdowns = 0;
	int startup_answer = 0;
	std::vector<unsigned int> pm;
	std::string sent;
} hw;

// Always reports an empty transmitter, so a wait for output to drain ends at once.
unsigned int fake_tx_empty(struct uart_port *) { return TIOCSER_TEMT; }
void fake_set_mctrl(struct uart_port *, unsigned int mctrl)
{
	hw.mctrl_set = mctrl;
	hw.set_mctrl_calls++;
}
// CTS and carrier are permanently up, so neither holds back an open or output. They also supply
// the CTS and CD in the proc line checked at the end.
unsigned int fake_get_mctrl(struct uart_port *) { return TIOCM_CTS | TIOCM_CAR; }
void fake_stop_tx(struct uart_port *) {}
// The model's transmitter empties the ring at once (the port lock is held).
void fake_start_tx(struct uart_port *port)
{
	// The ring is drained inside the write call itself, so hw.sent is complete when kernel_write
	// returns. Each uart_xmit_advance moves the tail and counts the character, which is what ends
	// the loop.
	struct circ_buf *xmit = &port->state->xmit;
	while (!uart_circ_empty(xmit)) {
		hw.sent += xmit->buf[xmit->tail];
		uart_xmit_advance(port, 1);
	}
}
int fake_startup(struct uart_port *)
{
	hw.startups++;
	return hw.startup_answer;
}
void fake_shutdown(struct uart_port *) { hw.shutdowns++; }
void fake_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *)
{
	// Recomputing the timeout here lets a test see from port.timeout that the line's settings
	// reached the driver.
	uart_update_timeout(port, termios->c_cflag, tty_termios_baud_rate(termios));
}
void fake_pm(struct uart_port *, unsigned int state, unsigned int) { hw.pm.push_back(state); }
const char *fake_type(struct uart_port *) { return "FAKE"; }

const struct uart_ops fake_ops = {
	.tx_empty = fake_tx_empty,
	.set_mctrl = fake_set_mctrl,
	.get_mctrl = fake_get_mctrl,
	.stop_tx = fake_stop_tx,
	.start_tx = fake_start_tx,
	.startup = fake_startup,
	.shutdown = fake_shutdown,
	.set_termios = fake_set_termios,
	.pm = fake_pm,
	.type = fake_type,
};

// A registered driver of two lines with the model attached at line 0.
struct rig {
	struct uart_driver drv = {};
	struct uart_port port = {};
	std::string announce;

	rig()
	{
		// Cleared before anything is registered, because attaching the port already calls the
		// model's pm and set_mctrl.
		hw = {};
		drv.driver_name = "fake";
		drv.dev_name = "ttyFK";
		drv.major = fake_major;
		drv.minor = fake_minor;
		drv.nr = 2;
		EXPECT_EQ(uart_register_driver(&drv), 0);
		port.mapbase = 0x9000000;
		port.membase = (unsigned char *)0x1000; // never touched: the model has no registers
		port.iotype = UPIO_MEM32;
		port.irq = 5;
		port.uartclk = 24000000;
		port.fifosize = 16;
		port.type = PORT_AMBA;
		port.ops = &fake_ops;
		// Lines the core must not keep: only DTR survives the attach.
		port.mctrl = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2;
		// The attach runs inside the capture so that the line it logs can be checked later.
		announce = devmodel_test::captured([&] { EXPECT_EQ(uart_add_one_port(&drv, &port), 0); });
	}
	~rig()
	{
		// A test may already have removed the port, leaving uart_port null, and a second removal
		// would fail. The port has to go before its driver is unregistered.
		if (port.state && port.state->uart_port)
			uart_remove_one_port(&drv, &port);
		uart_unregister_driver(&drv);
	}
};

TEST(SerialPort, AttachAnnouncesAndRefusesASecondPort)
{
	devmodel_test::run([] {
		tty_core_up();
		rig r;
		// The base rate is the clock over 16: 24000000 / 16 = 1500000.
		EXPECT_NE(r.announce.find("ttyFK0 at MMIO 0x9000000 (irq = 5, base_baud = 1500000) is a FAKE"),
			  std::string::npos)
			<< r.announce;
		EXPECT_STREQ(r.port.name, "ttyFK0");
		EXPECT_EQ(r.port.minor, 64u);
		EXPECT_EQ(r.port.mctrl, (unsigned int)TIOCM_DTR);
		EXPECT_EQ(hw.mctrl_set, (unsigned int)TIOCM_DTR);
		EXPECT_EQ(r.drv.state[0].pm_state, UART_PM_STATE_OFF) << "not the console: powered off again";
		ASSERT_EQ(hw.pm.size(), 2u);
		EXPECT_EQ(hw.pm[0], (unsigned int)UART_PM_STATE_ON);

		struct device *d = class_find_device_by_name(tty_class, "ttyFK0");
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(d->devt, MKDEV(fake_major, fake_minor));
		// The lookup returned a counted reference, which must be dropped or the device would
		// outlive the port's removal.
		put_device(d);
		EXPECT_EQ(class_find_device_by_name(tty_class, "ttyFK1"), nullptr) << "line 1 has no port";

		struct uart_port other = r.port;
		EXPECT_EQ(uart_add_one_port(&r.drv, &other), -EINVAL);
		EXPECT_EQ(r.drv.state[0].uart_port, &r.port);
		other.line = 2;
		EXPECT_EQ(uart_add_one_port(&r.drv, &other), -EINVAL) << "line 2 is one past the last";

		EXPECT_EQ(uart_remove_one_port(&r.drv, &r.port), 0);
		EXPECT_EQ(r.drv.state[0].uart_port, nullptr);
		EXPECT_EQ(class_find_device_by_name(tty_class, "ttyFK0"), nullptr);
		// The slot is empty by now, so removing the same port again is an error and not a silent
		// success.
		EXPECT_EQ(uart_remove_one_port(&r.drv, &r.port), -EINVAL);
	});
}

// Issues ioctls on an open file with arguments in user memory. It borrows the file and never puts
// it, so the test must keep the file open while using this and release it itself.
class Line {
public:
	cred_test::user_memory um;
	struct file *f;
	explicit Line(struct file *file) : f(file) {}
	long ioctl(unsigned int cmd, unsigned long arg) { return f->f_op->unlocked_ioctl(f, cmd, arg); }
	long ioctl_uint(unsigned int cmd, unsigned int v)
	{
		// The value is stored through the kernel-side pointer k, while the ioctl is handed the
		// converted user address.
		auto p = um.alloc<unsigned int>();
		*p.k = v;
		return ioctl(cmd, (unsigned long)(unsigned int *)p);
	}
	struct serial_struct get_serial()
	{
		auto p = um.alloc<struct serial_struct>();
		EXPECT_EQ(ioctl(TIOCGSERIAL, (unsigned long)(struct serial_struct *)p), 0);
		return *p.k;
	}
	long set_serial(const struct serial_struct &ss)
	{
		auto p = um.alloc<struct serial_struct>();
		*p.k = ss;
		return ioctl(TIOCSSERIAL, (unsigned long)(struct serial_struct *)p);
	}
};

TEST(SerialPort, OpenStartsTheLineAndTheLastCloseShutsItDown)
{
	devmodel_test::run([] {
		tty_core_up();
		rig r;
		nodes fs;
		struct uart_state *state = &r.drv.state[0];

		struct file *f = fs.open("ttyFK0", MKDEV(fake_major, fake_minor));
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		EXPECT_EQ(hw.startups, 1);
		ASSERT_NE(state->xmit.buf, nullptr);
		EXPECT_EQ(state->pm_state, UART_PM_STATE_ON);
		// 9600 baud CS8 from the driver's initial settings: 16 x 10 x 250 / 9600 + 5.
		EXPECT_EQ(r.port.timeout, 9u);

		// Output processing turns the newline into two characters. The write reports the 3 bytes
		// it took, while the ring and icount.tx see 4.
		EXPECT_EQ(kernel_write(f, "a\nb", 3, &f->f_pos), 3);
		EXPECT_EQ(hw.sent, "a\r\nb");
		EXPECT_EQ(r.port.icount.tx, 4u);

		Line line(f);
		// DTR and LOOP set; RTS, OUT1 and OUT2 cleared.
		r.port.mctrl = TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2;
		EXPECT_EQ(line.ioctl_uint(TIOCMSET, 0x8002), 0);
		EXPECT_EQ(r.port.mctrl, 0x8002u);
		EXPECT_EQ(hw.mctrl_set, 0x8002u);
		// The count is taken after the first TIOCMSET, so the comparison covers only the repeated
		// one.
		unsigned int calls = hw.set_mctrl_calls;
		EXPECT_EQ(line.ioctl_uint(TIOCMSET, 0x8002), 0);
		EXPECT_EQ(hw.set_mctrl_calls, calls) << "an unchanged value is not written again";

		// A second node with the same device number reaches the same line, so this adds a user and
		// does not start the hardware again.
		struct file *g = fs.open("ttyFK0b", MKDEV(fake_major, fake_minor));
		ASSERT_FALSE(IS_ERR(g));
		EXPECT_EQ(hw.startups, 1) << "an initialised line is not started again";
		fput(g);
		// The release need not be finished when fput returns, so the lines are settled before the
		// counters are read.
		settle_lines();
		EXPECT_EQ(hw.shutdowns, 0);
		fput(f);
		settle_lines();
		EXPECT_EQ(hw.shutdowns, 1);
		EXPECT_EQ(state->xmit.buf, nullptr);
		EXPECT_EQ(state->pm_state, UART_PM_STATE_OFF);
	});
}

TEST(SerialPort, SerialRecordRules)
{
	devmodel_test::run([] {
		tty_core_up();
		rig r;
		nodes fs;
		struct file *f = fs.open("ttyFK0", MKDEV(fake_major, fake_minor));
		ASSERT_FALSE(IS_ERR(f));
		Line line(f);

		// This unmodified record is the baseline: later records are copies of it with one field
		// changed, and it is written back to undo the slow rate.
		struct serial_struct ss = line.get_serial();
		EXPECT_EQ(ss.type, PORT_AMBA);
		EXPECT_EQ(ss.irq, 5);
		EXPECT_EQ(ss.baud_base, 1500000);
		EXPECT_EQ(ss.xmit_fifo_size, 16);
		EXPECT_EQ((unsigned long)ss.iomem_base, 0x9000000ul);

		// The lowest base rate accepted is 9600.
		struct serial_struct slow = ss;
		slow.baud_base = 9599;
		EXPECT_EQ(line.set_serial(slow), -EINVAL);
		slow.baud_base = 4800;
		EXPECT_EQ(line.set_serial(slow), -EINVAL);
		slow.baud_base = 9600;
		EXPECT_EQ(line.set_serial(slow), 0);
		// The record carries the base rate, not the clock, so 9600 is stored as 9600 x 16 =
		// 153600.
		EXPECT_EQ(r.port.uartclk, 153600u);
		EXPECT_EQ(line.set_serial(ss), 0);

		// Moving the interrupt under a second user is refused.
		struct file *g = fs.open("ttyFK0b", MKDEV(fake_major, fake_minor));
		ASSERT_FALSE(IS_ERR(g));
		struct serial_struct moved = ss;
		moved.irq = 6;
		// The capability is still held here, so the refusal comes from the second open alone.
		EXPECT_EQ(line.set_serial(moved), -EBUSY);
		EXPECT_EQ(r.port.irq, 5u);
		fput(g);
		settle_lines();

		{
			// The capability is missing only until the end of this block; the proc read after it
			// is privileged again.
			cred_test::without_capability user(CAP_SYS_ADMIN);
			EXPECT_EQ(line.set_serial(moved), -EPERM);
			// Differs from the current settings only in a speed flag, which an ordinary user may
			// change. The same user was just refused a new interrupt.
			struct serial_struct hi = ss;
			hi.flags |= (int)UPF_SPD_HI;
			std::string log = devmodel_test::captured([&] { EXPECT_EQ(line.set_serial(hi), 0); });
			EXPECT_NE(log.find(" sets custom speed on ttyFK0. This is deprecated."), std::string::npos) << log;
			EXPECT_TRUE(r.port.flags & UPF_SPD_HI);

			// The proc file: no counters or modem lines for an ordinary reader.
			struct seq_file m = {};
			// The proc function finds the driver through private_ and prints into the buffer set
			// up by hand here, with count giving the length written.
			m.private_ = r.drv.tty_driver;
			char buf[512] = {};
			m.buf = buf;
			m.size = sizeof(buf);
			EXPECT_EQ(uart_proc_show(&m, nullptr), 0);
			EXPECT_EQ(std::string(buf, m.count),
				  "serinfo:1.0 driver revision:\n0: uart:FAKE mmio:0x09000000 irq:5\n");
		}
		struct seq_file m = {};
		m.private_ = r.drv.tty_driver;
		char buf[512] = {};
		m.buf = buf;
		m.size = sizeof(buf);
		EXPECT_EQ(uart_proc_show(&m, nullptr), 0);
		// RTS and DTR come from the port's own mctrl, raised by the open, while CTS and CD come
		// from the model. Nothing has been written, so both counters are zero.
		EXPECT_NE(std::string(buf, m.count).find("irq:5 tx:0 rx:0 RTS|CTS|DTR|CD\n"), std::string::npos)
			<< std::string(buf, m.count);
		fput(f);
		settle_lines();
	});
}

} // namespace
