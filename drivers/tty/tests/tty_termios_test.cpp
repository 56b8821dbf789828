// Baud-rate codes of the control flags, both ways, and the hardware part of a settings
// change.
#include <gtest/gtest.h>

#include <ombri/tty.h>

namespace {

struct ktermios with_cflag(tcflag_t cflag, speed_t ispeed = 0, speed_t ospeed = 0)
{
	struct ktermios t = {};
	t.c_cflag = cflag;
	t.c_ispeed = ispeed;
	t.c_ospeed = ospeed;
	return t;
}

TEST(TtyBaud, DecodesEveryCodeOfTheTable)
{
	struct {
		tcflag_t code;
		speed_t baud;
	} cases[] = {
		{0x0, 0},	 {0x1, 50},	  {0x7, 300},	    {0xd, 9600},      {0xf, 38400},
		{0x1001, 57600}, {0x1002, 115200}, {0x1007, 921600}, {0x100a, 1500000}, {0x100f, 4000000},
	};
	for (auto &c : cases) {
		struct ktermios t = with_cflag(c.code | CS8 | CREAD);
		EXPECT_EQ(tty_termios_baud_rate(&t), c.baud) << std::hex << c.code;
		// An input code of 0 means the output speed.
		EXPECT_EQ(tty_termios_input_baud_rate(&t), c.baud) << std::hex << c.code;
		t.c_cflag |= 0xdu << 16;
		EXPECT_EQ(tty_termios_input_baud_rate(&t), 9600u) << std::hex << c.code;
	}
}

TEST(TtyBaud, BotherTakesTheExactSpeeds)
{
	struct ktermios t = with_cflag(0x1000 | (0x1000u << 16), 1234, 98765);
	EXPECT_EQ(tty_termios_baud_rate(&t), 98765u);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 1234u);
}

TEST(TtyBaud, Encodes)
{
	struct {
		tcflag_t cflag_before;
		speed_t ibaud, obaud;
		tcflag_t codes;	    // the speed codes afterwards, both halves
		speed_t ispeed, ospeed;
	} cases[] = {
		// Same speed, no input code asked: only the output code, input 0 = "the same".
		{CS8, 115200, 115200, 0x1002, 115200, 115200},
		{CS8, 9600, 115200, 0x1002 | (0xdu << 16), 9600, 115200},
		// Nothing within 2000 of 100000.
		{CS8, 100000, 100000, 0x1000, 100000, 100000},
		// The tolerance is 1/50 of the speed asked: 39183 - 783 reaches 38400, 39184 - 783 does not.
		{CS8, 39183, 39183, 0xf, 39183, 39183},
		{CS8, 39184, 39184, 0x1000, 39184, 39184},
		// An input code given beforehand makes the input count as asked for.
		{CS8 | (0xfu << 16), 38400, 38400, 0xf | (0xfu << 16), 38400, 38400},
		// Hang-up forces the input to 0; with an input code and a tolerance the window
		// wraps, so the input is left on BOTHER.
		{CS8, 9600, 0, 0x0, 0, 0},
		{CS8 | (0xdu << 16), 9600, 0, 0x1000u << 16, 0, 0},
		// BOTHER asked for: exact matches only.
		{0x1000 | CS8, 115201, 115201, 0x1000, 115201, 115201},
		{0x1000 | CS8, 115200, 115200, 0x1002, 115200, 115200},
	};
	for (auto &c : cases) {
		struct ktermios t = with_cflag(c.cflag_before | CREAD, 1, 1);
		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		EXPECT_EQ(t.c_cflag & (CBAUD | (CBAUD << 16)), c.codes) << c.ibaud << "/" << c.obaud;
		EXPECT_EQ(t.c_cflag & ~(CBAUD | (CBAUD << 16)), (c.cflag_before | CREAD) & ~(CBAUD | (CBAUD << 16)));
		EXPECT_EQ(t.c_ispeed, c.ispeed);
		EXPECT_EQ(t.c_ospeed, c.ospeed);
	}
}

TEST(TtyTermios, HardwareChangeAndCopy)
{
	struct ktermios old_ = with_cflag(B9600 | CS7 | PARENB, 9600, 9600);
	struct ktermios new_ = with_cflag(B115200 | CS8 | CLOCAL | HUPCL, 115200, 115200);

	EXPECT_EQ(tty_termios_hw_change(&old_, &new_), 1);
	struct ktermios soft = old_;
	soft.c_cflag |= CLOCAL | HUPCL | CREAD;
	EXPECT_EQ(tty_termios_hw_change(&old_, &soft), 0);
	soft.c_ospeed = 9601;
	EXPECT_EQ(tty_termios_hw_change(&old_, &soft), 1);

	// A driver without set_termios keeps the old hardware settings, takes the soft ones.
	tty_termios_copy_hw(&new_, &old_);
	EXPECT_EQ(new_.c_cflag, (tcflag_t)(B9600 | CS7 | PARENB | CLOCAL | HUPCL));
	EXPECT_EQ(new_.c_ispeed, 9600u);
	EXPECT_EQ(new_.c_ospeed, 9600u);
}

TEST(TtyTermios, StandardDefaults)
{
	EXPECT_EQ(tty_std_termios.c_iflag, 0x500u);
	EXPECT_EQ(tty_std_termios.c_oflag, 0x5u);
	EXPECT_EQ(tty_std_termios.c_cflag, 0x4bfu);
	EXPECT_EQ(tty_std_termios.c_lflag, 0x8a3bu);
	const unsigned char cc[19] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0};
	EXPECT_EQ(memcmp(tty_std_termios.c_cc, cc, sizeof(cc)), 0);
	EXPECT_EQ(tty_termios_baud_rate(&tty_std_termios), 38400u);
	EXPECT_EQ(sizeof(struct termios), 36u);
	EXPECT_EQ(sizeof(struct termios2), 44u);
}

} // namespace
