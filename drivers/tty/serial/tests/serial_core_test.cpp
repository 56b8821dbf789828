// The serial core's arithmetic (FIFO timeouts, baud choice, divisors, option strings), its
// receive helpers and the transmit ring, over a port whose operations record their calls.
#include <gtest/gtest.h>

#include <string>

#include "../../../../mm/tests/page_alloc_fixture.h"

#include <ombri/gfp.h>
#include <ombri/serial_core.h>
#include <ombri/tty_flip.h>

namespace {

::testing::Environment *const memory_env =
	::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

// The operations receive only a port, so they log to this global. Each entry ends in a space,
// which makes "stop start " an exact record of both the calls and their order.
std::string calls;
void rec_start_tx(struct uart_port *) { calls += "start "; }
void rec_stop_tx(struct uart_port *) { calls += "stop "; }
// The other operations stay null, so these tests must keep to core paths that call nothing but
// stop_tx and start_tx.
const struct uart_ops rec_ops = {.stop_tx = rec_stop_tx, .start_tx = rec_start_tx};

// Wires one line by hand instead of registering a driver: tty.driver_data leads to the state,
// state.uart_port to the port, and port.state back again. The tty operations walk these links, so
// a missing one changes what they return.
class SerialCore : public ::testing::Test {
protected:
	struct uart_state state = {};
	struct uart_port port = {};
	struct tty_struct tty = {};

	void SetUp() override
	{
		calls.clear();
		tty_port_init(&state.port);
		// One base reference stands for the attached port. Operations take and drop their own on
		// top, so the count must read 1 again between calls.
		atomic_set(&state.refcount, 1);
		init_waitqueue_head(&state.remove_wait);
		state.uart_port = &port;
		port.state = &state;
		port.ops = &rec_ops;
		spin_lock_init(&port.lock);
		// The ring gets one zeroed page, which TearDown frees. A test that swaps the pointer must
		// put it back first.
		state.xmit.buf = (char *)get_zeroed_page(GFP_KERNEL);
		tty.driver_data = &state;
	}
	void TearDown() override
	{
		free_pages((unsigned long)state.xmit.buf, 0);
		tty_port_destroy(&state.port);
	}
};

// A character is its data bits plus a start bit, one or two stop bits and an optional parity bit.
// The division truncates before 5 is added: 40000 / 115200 gives 0, hence 5, and 40000 / 300 gives
// 133, hence 138.
TEST_F(SerialCore, UpdateTimeout)
{
	struct {
		unsigned int cflag, fifo, baud, timeout;
	} cases[] = {
		{CS8, 16, 115200, 5},		       // 16 x 10 x 250 / 115200 + 5
		{CS5, 16, 115200, 5},		       // 7 bits a character
		{CS8 | CSTOPB | PARENB, 64, 9600, 25}, // 12 x 64 x 250 / 9600 = 20
		{CS7 | PARENB, 16, 300, 138},	       // 10 x 16 x 250 / 300 = 133
		{CS6, 1, 50, 45},		       // 8 x 250 / 50 = 40
	};
	for (auto &c : cases) {
		port.fifosize = c.fifo;
		uart_update_timeout(&port, c.cflag, c.baud);
		EXPECT_EQ(port.timeout, c.timeout) << c.cflag << " " << c.fifo << " " << c.baud;
	}
	port.timeout = 6;
	// Half the timeout less 2, in whole ticks, fits all three cases: 6 / 2 - 2 = 1, 7 / 2 - 2 = 1
	// and 20 / 2 - 2 = 8.
	EXPECT_EQ(uart_poll_timeout(&port), 1);
	port.timeout = 7;
	EXPECT_EQ(uart_poll_timeout(&port), 1);
	port.timeout = 20;
	EXPECT_EQ(uart_poll_timeout(&port), 8);
}

struct ktermios with_baud(tcflag_t cbaud)
{
	struct ktermios t = {};
	t.c_cflag = cbaud | CS8 | CREAD;
	// Has to follow the c_cflag assignment, because the rate is looked up from the flag bits.
	t.c_ispeed = t.c_ospeed = tty_termios_baud_rate(&t);
	return t;
}

// The call under test may rewrite the settings it is given, so t is built afresh before each new
// case.
TEST_F(SerialCore, BaudChoice)
{
	// B0 is a hang-up: 9600 for the hardware, the settings left alone.
	struct ktermios t = with_baud(B0);
	EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 0, 115200), 9600u);
	EXPECT_EQ(t.c_cflag & CBAUD, (tcflag_t)B0);

	// Above the range without old settings: max - 1, written back.
	t = with_baud(B4000000);
	// 99999 is too far from the 115200 table rate to share its code, so the settings hold BOTHER
	// and the exact speed.
	EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 0, 100000), 99999u);
	EXPECT_EQ(t.c_cflag & CBAUD, (tcflag_t)BOTHER);
	EXPECT_EQ(t.c_ospeed, 99999u);
	// max - 1 within 2% of a table rate is written back as that rate's code.
	t = with_baud(B4000000);
	// The answer is looked up again from the code written back, giving 115200, while c_ospeed
	// keeps the 115199 that was asked for.
	EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 0, 115200), 115200u);
	EXPECT_EQ(t.c_cflag & CBAUD, (tcflag_t)B115200);
	EXPECT_EQ(t.c_ospeed, 115199u);
	// At the range's edges.
	t = with_baud(B115200);
	EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 0, 115200), 115200u);
	t = with_baud(B50);
	EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 50, 115200), 50u);
	// Below: min + 1, which B75 covers.
	t = with_baud(B50);
	// The 2% tolerance for 76 is 76 / 50 = 1 in whole numbers, just enough to reach 75.
	EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 75, 115200), 75u);
	EXPECT_EQ(t.c_ospeed, 76u);

	// The 38400 alias of the speed flags, in the first try only.
	struct {
		upf_t spd;
		unsigned int baud;
	} aliases[] = {{0, 38400},	     {UPF_SPD_HI, 57600},	 {UPF_SPD_VHI, 115200},
		       {UPF_SPD_SHI, 230400}, {UPF_SPD_WARP, 460800}, {UPF_SPD_CUST, 38400}};
	// The upper limit of 460800 lets even the largest alias through. UPF_SPD_CUST leaves the rate
	// at 38400, since it acts on the divisor instead.
	for (auto &a : aliases) {
		port.flags = a.spd;
		t = with_baud(B38400);
		EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 0, 460800), a.baud) << a.spd;
	}
	// UPF_SPD_VHI would turn 38400 into 115200, which is also in range, so an aliased old rate
	// would show up in the result.
	port.flags = UPF_SPD_VHI;
	struct ktermios old_ = with_baud(B38400);
	t = with_baud(B4000000);
	EXPECT_EQ(uart_get_baud_rate(&port, &t, &old_, 0, 115200), 38400u) << "the old rate is not aliased";
	EXPECT_EQ(t.c_ospeed, 38400u);
}

// The divisor is the clock over 16 times the baud rate, rounded to the nearest whole number:
// 24000000 / 16000000 = 1.5 gives 2.
TEST_F(SerialCore, Divisor)
{
	port.uartclk = 1843200;
	EXPECT_EQ(uart_get_divisor(&port, 115200), 1u);
	EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
	port.uartclk = 24000000;
	EXPECT_EQ(uart_get_divisor(&port, 115200), 13u); // 13.02
	EXPECT_EQ(uart_get_divisor(&port, 1000000), 2u); // 1.5 rounds up
	EXPECT_EQ(uart_get_divisor(&port, 1100000), 1u); // 1.36 rounds down
	// The custom divisor applies at 38400 only. The computed value there would be 39, so 77 can
	// only come from custom_divisor, while 19200 still gives 24000000 / 307200 = 78.
	port.flags = UPF_SPD_CUST;
	port.custom_divisor = 77;
	EXPECT_EQ(uart_get_divisor(&port, 38400), 77u);
	EXPECT_EQ(uart_get_divisor(&port, 19200), 78u);
}

TEST_F(SerialCore, ParseOptions)
{
	int baud = 0, parity = 'x', bits = 99, flow = 'y';
	uart_parse_options("115200n8r", &baud, &parity, &bits, &flow);
	EXPECT_EQ(baud, 115200);
	EXPECT_EQ(parity, 'n');
	EXPECT_EQ(bits, 8);
	EXPECT_EQ(flow, 'r');
	// Values the parser would not produce from this string show which outputs it left alone. A
	// string that ends after the rate must not touch the other three.
	parity = 'x', bits = 99, flow = 'y';
	uart_parse_options("9600", &baud, &parity, &bits, &flow);
	EXPECT_EQ(baud, 9600);
	EXPECT_EQ(parity, 'x');
	EXPECT_EQ(bits, 99);
	EXPECT_EQ(flow, 'y');
}

// One of the 4096 slots stays empty, because head equal to tail already means an empty ring. A
// write of 5000 is therefore cut to 4095 and the caller learns how much was taken.
TEST_F(SerialCore, RingTakesAtMost4095)
{
	std::string big(5000, 'z');
	EXPECT_EQ(uart_tty_ops.write_room(&tty), 4095);
	EXPECT_EQ(uart_tty_ops.write(&tty, (const unsigned char *)big.data(), 5000), 4095);
	EXPECT_EQ(calls, "start ");
	EXPECT_EQ(uart_tty_ops.write_room(&tty), 0);
	EXPECT_EQ(uart_tty_ops.chars_in_buffer(&tty), 4095);
	EXPECT_EQ(uart_tty_ops.put_char(&tty, 'q'), 0);
	// Moving the tail by 10 both frees ten slots and counts ten sent characters. The next put_char
	// uses one, leaving 9.
	uart_xmit_advance(&port, 10);
	EXPECT_EQ(port.icount.tx, 10u);
	EXPECT_EQ(uart_tty_ops.put_char(&tty, 'q'), 1);
	EXPECT_EQ(uart_tty_ops.write_room(&tty), 9);
}

TEST_F(SerialCore, RingWritesWrapAroundTheEnd)
{
	// Equal indexes make an empty ring that begins six bytes before the end. Ten bytes split into
	// 6 and 4, and head becomes (4090 + 10) mod 4096 = 4.
	state.xmit.head = state.xmit.tail = 4090;
	EXPECT_EQ(uart_tty_ops.write(&tty, (const unsigned char *)"abcdefghij", 10), 10);
	EXPECT_EQ(std::string(state.xmit.buf + 4090, 6), "abcdef");
	EXPECT_EQ(std::string(state.xmit.buf, 4), "ghij");
	EXPECT_EQ(state.xmit.head, 4);
	EXPECT_EQ(uart_circ_chars_pending(&state.xmit), 10);
}

// Without a port (removed) or ring (not started) writes take nothing.
TEST_F(SerialCore, RingWithoutPortOrBuffer)
{
	state.uart_port = nullptr;
	EXPECT_EQ(uart_tty_ops.write(&tty, (const unsigned char *)"abc", 3), 0);
	EXPECT_EQ(uart_tty_ops.put_char(&tty, 'a'), 0);
	state.uart_port = &port;
	// Kept so that the page can go back into the state before TearDown frees it.
	char *buf = state.xmit.buf;
	state.xmit.buf = nullptr;
	EXPECT_EQ(uart_tty_ops.write(&tty, (const unsigned char *)"abc", 3), 0);
	state.xmit.buf = buf;
	EXPECT_EQ(atomic_read(&state.refcount), 1) << "every use reference dropped";
}

// An overrun adds a zero character flagged as overrun after the received one, since the lost data
// came later. Ignoring a non-overrun status bit drops the character itself; ignoring the overrun
// bit drops only the marker.
TEST_F(SerialCore, InsertCharWithOverrun)
{
	const unsigned int OE = 0x2, PE = 0x4;
	uart_insert_char(&port, 0, OE, 'a', TTY_NORMAL);
	uart_insert_char(&port, OE, OE, 'b', TTY_NORMAL);
	port.ignore_status_mask = PE;
	uart_insert_char(&port, PE, OE, 'c', TTY_PARITY); // ignored
	port.ignore_status_mask = OE;
	uart_insert_char(&port, OE, OE, 'd', TTY_NORMAL); // the overrun is ignored, not d
	struct tty_bufhead *buf = &state.port.buf;
	std::string chars, flags;
	// The characters may span several chained buffers, so the walk joins them all. A buffer marked
	// TTYB_NORMAL has no flag bytes to read, and its flags are filled in as normal.
	for (struct tty_buffer *b = buf->head; b; b = b->next) {
		chars.append((char *)char_buf_ptr(b, 0), (size_t)b->used);
		if (!(b->flags & TTYB_NORMAL))
			flags.append(flag_buf_ptr(b, 0), (size_t)b->used);
		else
			flags.append((size_t)b->used, TTY_NORMAL);
	}
	// The length is given explicitly because the zero character in the middle would otherwise end
	// the string.
	EXPECT_EQ(chars, std::string("ab\0d", 4));
	EXPECT_EQ(flags, std::string("\0\0\4\0", 4));
	EXPECT_EQ(port.icount.buf_overrun, 0u);
}

TEST_F(SerialCore, SoftwareCtsFlowControl)
{
	port.status = UPSTAT_CTS_ENABLE;
	uart_handle_cts_change(&port, 0);
	EXPECT_EQ(port.hw_stopped, 1);
	// A repeated low CTS while already stopped calls nothing, yet it is counted, which is why
	// icount.cts ends at 3 with only two calls recorded.
	uart_handle_cts_change(&port, 0);
	uart_handle_cts_change(&port, 1);
	EXPECT_EQ(port.hw_stopped, 0);
	EXPECT_EQ(calls, "stop start ");
	EXPECT_EQ(port.icount.cts, 3u);
	// The hardware does it itself: only counted.
	port.status = UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS;
	calls.clear();
	uart_handle_cts_change(&port, 0);
	EXPECT_EQ(calls, "");
	EXPECT_EQ(port.hw_stopped, 0);
}

TEST_F(SerialCore, MatchPort)
{
	struct uart_port a = {}, b = {};
	a.iotype = b.iotype = UPIO_MEM32;
	a.mapbase = b.mapbase = 0x9000000;
	// Memory-mapped ports are compared by mapbase, so this differing iobase must not matter.
	a.iobase = 1;
	EXPECT_EQ(uart_match_port(&a, &b), 1);
	b.mapbase = 0x9001000;
	EXPECT_EQ(uart_match_port(&a, &b), 0);
	// For this type iobase and hub6 decide. The ports match below although their mapbase values
	// still differ.
	a.iotype = b.iotype = UPIO_HUB6;
	a.iobase = b.iobase = 0x3f8;
	a.hub6 = 1;
	EXPECT_EQ(uart_match_port(&a, &b), 0);
	b.hub6 = 1;
	EXPECT_EQ(uart_match_port(&a, &b), 1);
	// Ports of different iotype do not match, even with the same iobase.
	b.iotype = UPIO_PORT;
	EXPECT_EQ(uart_match_port(&a, &b), 0);
}

} // namespace
