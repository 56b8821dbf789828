// The console's line as a program sees it: ttyAMA0 opened as a file through a device node,
// written with output processing, typed into through the canonical discipline with echo,
// and a serial break that arms SysRq. The runner types when the cases ask for it.
#include "../amba-pl011.h"

#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/jiffies.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>
#include <ombri/namei.h>
#include <ombri/string.h>
#include <ombri/tty.h>
#include <uapi/ombri/ioctls.h>
#include <uapi/ombri/fcntl.h>

namespace {

struct file *line;

struct uart_port *console_port() { return pl011_ports[0] ? &pl011_ports[0]->port : nullptr; }

// Waits up to a few seconds for a counter of the port to move by want.
bool counted(const u32 *counter, u32 start, u32 want)
{
	for (int i = 0; i < 500 && *counter - start < want; i++)
		msleep(10);
	return *counter - start == want;
}

void opens_as_a_file(struct ktest *t)
{
	struct path parent;
	struct dentry *d = kern_path_create(AT_FDCWD, "/ttyAMA0", &parent, 0);
	if (!IS_ERR(d)) {
		KTEST_EXPECT_EQ(t, vfs_mknod(parent.dentry->d_inode, d, S_IFCHR | 0600, MKDEV(204, 64)), 0);
		done_path_create(&parent, d);
	}
	line = filp_open("/ttyAMA0", O_RDWR | O_NOCTTY, 0);
	KTEST_EXPECT(t, !IS_ERR(line));
	if (IS_ERR(line))
		line = nullptr;
	KTEST_EXPECT(t, console_port() && console_port()->cons && console_port()->cons->index == 0);
}

// Output processing puts a carriage return before each newline: three bytes become four.
void newline_goes_out_as_cr_lf(struct ktest *t)
{
	if (!line)
		return ktest_skip(t, "no line");
	struct uart_port *port = console_port();
	u32 start = port->icount.tx;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(line, "a\nb", 3, &pos), 3);
	KTEST_EXPECT(t, counted(&port->icount.tx, start, 4));
	start = port->icount.tx;
	KTEST_EXPECT_EQ(t, kernel_write(line, "\n", 1, &pos), 1);
	KTEST_EXPECT(t, counted(&port->icount.tx, start, 2));
}

// A timed break in tenths of a second: the line holds it for 300 ms.
void tcsbrkp_holds_the_break(struct ktest *t)
{
	if (!line)
		return ktest_skip(t, "no line");
	unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, line->f_op->unlocked_ioctl(line, TCSBRKP, 3), 0);
	unsigned long held = jiffies - start;
	KTEST_EXPECT(t, held >= msecs_to_jiffies(300));
	KTEST_EXPECT(t, held < msecs_to_jiffies(400));
	KTEST_EXPECT_EQ(t, pl011_read(pl011_ports[0], REG_LCRH_TX) & UART01x_LCRH_BRK, 0u);
}

// The runner types "hel", DEL, "lo", CR: the erase takes the "l" back, the CR ends the line.
void typed_line_reads_back(struct ktest *t)
{
	if (!line)
		return ktest_skip(t, "no line");
	printk(KERN_INFO "pl011: type a line\n");
	char buf[32] = {};
	loff_t pos = 0;
	ssize_t n = kernel_read(line, buf, sizeof(buf) - 1, &pos);
	// The echo leaves through the line's interrupts, the report through the console:
	// the echo goes first. The reader can wake before the receive work has handed the
	// last echoes to the driver, so that work is waited for too.
	tty_buffer_flush_work(file_tty(line)->port);
	tty_wait_until_sent(file_tty(line), HZ);
	KTEST_EXPECT_EQ(t, n, 5);
	KTEST_EXPECT_EQ(t, strcmp(buf, "helo\n"), 0);
}

// A break followed by a key is SysRq: 'h' prints the help line from the interrupt.
void break_then_key_is_sysrq(struct ktest *t)
{
	if (!line)
		return ktest_skip(t, "no line");
	struct uart_port *port = console_port();
	u32 brk = port->icount.brk, rx = port->icount.rx;
	printk(KERN_INFO "pl011: send a break\n");
	KTEST_EXPECT(t, counted(&port->icount.brk, brk, 1));
	KTEST_EXPECT(t, counted(&port->icount.rx, rx, 2));
	// The key is counted before its handler runs, and the handler may still be printing on
	// the CPU that took the interrupt while this task runs on another: the key disarms
	// SysRq once the handler is through.
	for (int i = 0; i < 500 && __atomic_load_n(&port->sysrq, __ATOMIC_RELAXED); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, port->sysrq, 0ul);
	fput(line);
	line = nullptr;
}

const struct ktest_case pl011_cases[] = {
	KTEST_CASE(opens_as_a_file),
	KTEST_CASE(newline_goes_out_as_cr_lf),
	KTEST_CASE(tcsbrkp_holds_the_break),
	KTEST_CASE(typed_line_reads_back),
	KTEST_CASE(break_then_key_is_sysrq),
	{},
};

} // namespace

KTEST_SUITE(pl011, pl011_cases);
