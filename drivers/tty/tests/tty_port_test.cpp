// Ports: the open that waits (or not) for carrier, the last-close sequence with its
// repairs, hangup, and the drain time after the transmitter empties.
#include "loop_tty.h"

namespace {

using loop_tty::hw;

// The tests read hw, the fake hardware's record of port callbacks, where dtr stays at -1 until
// something sets it. Some reset it midway to isolate the next step.
class TtyPort : public loop_tty::Line {
protected:
	void TearDown() override
	{
		// An open port holds a counted reference to the line; a test that ends with it open would
		// otherwise carry that reference into the base teardown.
		tty_port_tty_set(&port, nullptr);
		loop_tty::Line::TearDown();
	}
};

TEST_F(TtyPort, NonBlockingOpenRaisesDtrUnlessB0)
{
	file.f_flags = O_NONBLOCK;
	EXPECT_EQ(tty_port_open(&port, tty, &file), 0);
	EXPECT_EQ(hw.activated, 1);
	EXPECT_EQ(hw.dtr, 1);
	EXPECT_EQ(hw.carrier_asked, 0);
	EXPECT_TRUE(tty_port_active(&port));
	EXPECT_TRUE(tty_port_initialized(&port));
	EXPECT_EQ(port.count, 1);
	EXPECT_EQ(port.tty, tty);

	// A second open does not activate the hardware again.
	hw = {};
	// Leaves baud code B0, which means hang up, so the open must not raise DTR.
	tty->termios.c_cflag &= ~CBAUD;
	EXPECT_EQ(tty_port_open(&port, tty, &file), 0);
	EXPECT_EQ(hw.activated, 0);
	EXPECT_EQ(hw.dtr, -1) << "B0 leaves DTR alone";
	EXPECT_EQ(port.count, 2);
}

TEST_F(TtyPort, BlockingOpenWithClocalNeverAsksForCarrier)
{
	tty->termios.c_cflag |= CLOCAL;
	EXPECT_EQ(tty_port_open(&port, tty, &file), 0);
	EXPECT_EQ(hw.carrier_asked, 0);
	EXPECT_EQ(hw.dtr, 1);
	EXPECT_EQ(port.count, 1);
	EXPECT_EQ(port.blocked_open, 0);
	EXPECT_TRUE(tty_port_active(&port));
}

TEST_F(TtyPort, WithoutCarrierDetectTheLineHasCarrier)
{
	// Static, because port.ops still points here during teardown. With no carrier callback the
	// port reports 1, so the blocking open below does not wait.
	static const struct tty_port_operations no_cd = {.activate = loop_tty::loop_activate};
	port.ops = &no_cd;
	EXPECT_EQ(tty_port_carrier_raised(&port), 1);
	EXPECT_EQ(tty_port_open(&port, tty, &file), 0);
	EXPECT_EQ(port.count, 1);
}

TEST_F(TtyPort, ActivateFailureIsTheOpensResult)
{
	static const struct tty_port_operations failing = {
		.activate = [](struct tty_port *, struct tty_struct *) { return -EIO; }};
	port.ops = &failing;
	EXPECT_EQ(tty_port_open(&port, tty, &file), -EIO);
	EXPECT_FALSE(tty_port_initialized(&port));
	EXPECT_EQ(port.count, 1) << "the close path undoes the count";
}

// A count that disagrees with the line's is repaired and the last close done in full.
TEST_F(TtyPort, LastCloseWithAWrongCountWarnsAndShutsDown)
{
	file.f_flags = O_NONBLOCK;
	ASSERT_EQ(tty_port_open(&port, tty, &file), 0);
	// Forces a disagreement with tty->count, which is 1. The line's count wins: 3 is corrected to
	// 1 and the close takes it to 0. Left at 3, it would drop to 2 and the hardware would stay on.
	port.count = 3;
	ASSERT_EQ(tty->count, 1);
	tty->termios.c_cflag |= HUPCL;
	hw = {};
	tty_port_close(&port, tty, &file);
	EXPECT_EQ(loop_tty::kernel_log(), "ttyLP ttyLP0: tty_port_close_start: tty->count = 1 port count = 3\n");
	EXPECT_EQ(port.count, 0);
	EXPECT_EQ(hw.shut_down, 1);
	EXPECT_EQ(hw.dtr, 0) << "HUPCL drops DTR";
	EXPECT_FALSE(tty_port_initialized(&port));
	EXPECT_FALSE(tty_port_active(&port));
	EXPECT_TRUE(tty_io_error(tty));
	EXPECT_EQ(port.tty, nullptr);
	EXPECT_EQ(tty->closing, 0);
}

TEST_F(TtyPort, AConsolePortKeepsItsHardware)
{
	file.f_flags = O_NONBLOCK;
	port.console = 1;
	ASSERT_EQ(tty_port_open(&port, tty, &file), 0);
	tty_port_close(&port, tty, &file);
	EXPECT_EQ(hw.shut_down, 0);
	EXPECT_TRUE(tty_port_initialized(&port));
	EXPECT_FALSE(tty_io_error(tty));
	ASSERT_EQ(tty_port_open(&port, tty, &file), 0);
	tty_port_hangup(&port);
	EXPECT_TRUE(tty_port_initialized(&port));
	EXPECT_EQ(hw.shut_down, 0);
}

TEST_F(TtyPort, HangupResetsTheCountAndShutsDown)
{
	file.f_flags = O_NONBLOCK;
	ASSERT_EQ(tty_port_open(&port, tty, &file), 0);
	ASSERT_EQ(tty_port_open(&port, tty, &file), 0);
	// Two opens gave port.count 2, but the port holds one reference to the line, so the hangup
	// lowers kref by just 1 while clearing the count outright.
	unsigned int refs = kref_read(&tty->kref);
	tty_port_hangup(&port);
	EXPECT_EQ(port.count, 0);
	EXPECT_EQ(port.tty, nullptr);
	EXPECT_EQ(kref_read(&tty->kref), refs - 1);
	EXPECT_TRUE(tty_io_error(tty));
	EXPECT_FALSE(tty_port_active(&port));
	EXPECT_FALSE(tty_port_initialized(&port));
	EXPECT_EQ(hw.shut_down, 1);
	// A close after the hangup finds nothing left to count down.
	file.f_op = &tty_hung_up_file_ops;
	// The 0 tells the caller to skip the rest of the close. The hung-up file operations identify
	// the file, so the count is not taken below 0.
	EXPECT_EQ(tty_port_close_start(&port, tty, &file), 0);
}

TEST_F(TtyPort, DrainDelay)
{
	struct {
		tcflag_t cbaud;
		int drain_delay;
		// Expected wait in jiffies, at 250 a second. drain_delay counts characters of ten bits,
		// hence 2500: 100 at 9600 gives 26, whereas 1 gives 0 and is raised to 25. At 1200 or
		// slower the wait is a flat 500.
		long wait;
	} cases[] = {
		{B9600, 1, 25},	    // the tenth-of-a-second minimum
		{B9600, 100, 26},   // 100 * 2500 / 9600
		{B300, 1, 500},	    // slow lines: two seconds
		{B1200, 1, 500},    // 1200 is still slow
		{B1800, 1, 25},
		{B38400, 1000, 65}, // 1000 * 2500 / 38400
	};
	for (auto &c : cases) {
		tty->termios.c_cflag = (tty->termios.c_cflag & ~CBAUD) | c.cbaud;
		port.drain_delay = c.drain_delay;
		EXPECT_EQ(tty_port_drain_delay(&port, tty), c.wait) << c.cbaud << " " << c.drain_delay;
	}
}

TEST_F(TtyPort, Defaults)
{
	// Half a second at 250 jiffies a second; closing_wait below is 30 seconds.
	EXPECT_EQ(port.close_delay, 125u);
	EXPECT_EQ(port.closing_wait, 7500u);
	EXPECT_EQ(port.client_ops, &tty_port_default_client_ops);
	EXPECT_EQ(kref_read(&port.kref), 1u);
	EXPECT_EQ(tty_port_alloc_xmit_buf(&port), 0);
	ASSERT_NE(port.xmit_buf, nullptr);
	EXPECT_EQ(port.xmit_buf[4095], 0);
	tty_port_free_xmit_buf(&port);
	EXPECT_EQ(port.xmit_buf, nullptr);
}

} // namespace
