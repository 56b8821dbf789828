// N_TTY on a loopback line: canonical reads and their cuts, end of file, erase echoes
// that line up with the columns, and output processing against the driver's room.
#include "loop_tty.h"

namespace {

using NTty = loop_tty::Line;
using loop_tty::line_state;

TEST_F(NTty, CanonicalReadCutsALineAndGoesOnWithTheRest)
{
	set_termios(0, 0, ICANON);
	type("hello\nworld\n");
	EXPECT_EQ(read(5), std::make_pair((ssize_t)5, std::string("hello")));
	// The cut cleared the line mark: the newline reads as an ordinary byte with the next.
	EXPECT_EQ(read(5), std::make_pair((ssize_t)5, std::string("\nworl")));
	EXPECT_EQ(read(5), std::make_pair((ssize_t)2, std::string("d\n")));
	// Nothing left: a non-blocking reader is told so.
	file.f_flags |= O_NONBLOCK;
	EXPECT_EQ(read(5).first, -EAGAIN);
}

TEST_F(NTty, EndOfFileMarker)
{
	set_termios(0, 0, ICANON);
	type("ab\x04");
	unsigned int inq = 99;
	EXPECT_EQ(ioctl_int(TIOCINQ, &inq), 0);
	EXPECT_EQ(inq, 2u) << "the marker is not counted";
	EXPECT_EQ(read(10), std::make_pair((ssize_t)2, std::string("ab")));
	// At the start of a line the marker alone is end of file.
	type("\x04" "cd\n");
	EXPECT_EQ(read(10).first, 0);
	EXPECT_EQ(read(10), std::make_pair((ssize_t)3, std::string("cd\n")));
}

TEST_F(NTty, NonCanonicalCountsUnpublishedInputToo)
{
	set_termios(0, 0, 0);
	type("xyz");
	unsigned int inq = 0;
	EXPECT_EQ(ioctl_int(TIOCINQ, &inq), 0);
	EXPECT_EQ(inq, 3u);
	// VMIN 1: what is there is returned at once.
	EXPECT_EQ(read(10), std::make_pair((ssize_t)3, std::string("xyz")));
	// VMIN 0, VTIME 0: nothing there returns 0 at once.
	tty->termios.c_cc[VMIN] = 0;
	EXPECT_EQ(read(10).first, 0);
}

// A tab erase walks back to where the tab started, counted from the start of the line,
// which itself began at the column the program's output left.
TEST_F(NTty, TabEraseLinesUpWithTheLineStart)
{
	// ONLCR: each case's newline takes the column back to 0.
	set_termios(0, OPOST | ONLCR, ICANON | ECHO | ECHOE);
	struct {
		const char *before; // program output before the typing
		const char *echo;   // what the erase of the tab echoes
	} cases[] = {
		{"", "\b\b\b\b\b\b"}, // 8 - (2 + 0) % 8
		{"xyz", "\b\b\b"},	// 8 - (2 + 3) % 8
		{"xyzabc", "\b\b\b\b\b\b\b\b"}, // 8 - (2 + 6) % 8 = 8: a full tab stop back
	};
	for (auto &c : cases) {
		type("\x15"); // kill what the previous case left
		ASSERT_EQ(write(c.before), (ssize_t)strlen(c.before));
		line_state.written.clear();
		type("ab\t");
		EXPECT_EQ(line_state.written, "ab\t");
		line_state.written.clear();
		type("\x7f");
		EXPECT_EQ(line_state.written, c.echo) << c.before;
		// Back at the tab's column: a newline ends the line there.
		type("\n");
		line_state.written.clear();
		read(100);
	}
}

// Control characters count two columns (a caret pair) only with ECHOCTL.
TEST_F(NTty, TabEraseCountsCaretPairsWithEchoctl)
{
	set_termios(0, OPOST | ONLCR, ICANON | ECHO | ECHOE | ECHOCTL);
	type("a\x01\t");
	EXPECT_EQ(line_state.written, "a^A\t");
	line_state.written.clear();
	type("\x7f");
	EXPECT_EQ(line_state.written, "\b\b\b\b\b") << "8 - (1 + 2) % 8";
	set_termios(0, OPOST | ONLCR, ICANON | ECHO | ECHOE);
	type("\x15\n");
	read(100);
	line_state.written.clear();
	type("a\x01\t");
	line_state.written.clear();
	type("\x7f");
	EXPECT_EQ(line_state.written, "\b\b\b\b\b\b\b") << "8 - (1 + 0) % 8";
}

// The word erase (^W, with IEXTEN): blanks before the cursor go first, then the word, which
// is letters, digits and underscores; the blank before the word stays. Without IEXTEN ^W is
// an ordinary byte of the line.
TEST_F(NTty, WordEraseTakesTrailingBlanksAndOneWord)
{
	struct {
		tcflag_t lflag;
		const char *typed, *line;
	} cases[] = {
		{ICANON | IEXTEN, "ab cd_e1\x17\n", "ab \n"},
		{ICANON | IEXTEN, "ab cd  \x17\n", "ab \n"},
		{ICANON, "ab\x17\n", "ab\x17\n"},
	};
	for (const auto &c : cases) {
		set_termios(0, 0, c.lflag);
		type(c.typed);
		EXPECT_EQ(read(100).second, c.line) << c.typed;
	}
}

TEST_F(NTty, EchoprtShowsErasedCharactersBetweenSlashes)
{
	set_termios(0, 0, ICANON | ECHO | ECHOPRT);
	type("abc");
	line_state.written.clear();
	type("\x7f\x7f");
	EXPECT_EQ(line_state.written, "\\cb");
	type("d");
	EXPECT_EQ(line_state.written, "\\cb/d");
	line_state.written.clear();
	// Erasing the whole line closes the sequence at once.
	type("\x7f\x7f");
	EXPECT_EQ(line_state.written, "\\da/");
}

TEST_F(NTty, OutputProcessing)
{
	struct {
		tcflag_t oflag;
		const char *in;
		const char *out;
	} cases[] = {
		{OPOST | XTABS, "abcde\t|", "abcde   |"},
		{OPOST | XTABS, "\t|", "        |"},
		{OPOST, "abcde\t|", "abcde\t|"},
		{OPOST | ONLCR, "a\nb", "a\r\nb"},
		{OPOST | OCRNL, "a\rb", "a\nb"},
		{OPOST | OLCUC, "aBc", "ABC"},
		{0, "a\n\tb", "a\n\tb"},
	};
	for (auto &c : cases) {
		set_termios(0, c.oflag, 0);
		type("\r"); // not echoed: back to column 0 for the next case through output
		write("\r");
		line_state.written.clear();
		EXPECT_EQ(write(c.in), (ssize_t)strlen(c.in)) << c.in;
		EXPECT_EQ(line_state.written, c.out) << c.in;
	}
}

TEST_F(NTty, OnlcrNeedsTwoBytesOfRoom)
{
	set_termios(0, OPOST | ONLCR, 0);
	file.f_flags |= O_NONBLOCK;
	line_state.room = 2;
	EXPECT_EQ(write("a\n"), 1);
	EXPECT_EQ(line_state.written, "a");
	line_state.room = 2;
	EXPECT_EQ(write("\n"), 1);
	EXPECT_EQ(line_state.written, "a\r\n");
}

TEST_F(NTty, ParmrkMarksErrorsAndDoublesFf)
{
	set_termios(PARMRK | INPCK, 0, 0);
	type("\xff");
	type("x", TTY_PARITY);
	EXPECT_EQ(read(10), std::make_pair((ssize_t)5, std::string("\xff\xff\xff\x00x", 5)));
	// Without PARMRK a parity error reads as 0; with IGNPAR it is dropped.
	set_termios(INPCK, 0, 0);
	type("x", TTY_PARITY);
	set_termios(INPCK | IGNPAR, 0, 0);
	type("y", TTY_PARITY);
	type("z");
	EXPECT_EQ(read(10), std::make_pair((ssize_t)2, std::string("\0z", 2)));
}

// Ordinary characters between special ones go to the ring in runs: erase, kill and the line
// end inside one buffer act on exactly the characters before them, across the ring's end too.
TEST_F(NTty, CanonicalRunsStopAtEachSpecialCharacter)
{
	set_termios(0, 0, ICANON);
	type(std::string(3000, 'p') + "\n");
	EXPECT_EQ(read(4000).first, 3001);
	// The ring's head is at 3001 now: this line runs over its end.
	type(std::string(1500, 'x') + "\x7f\x7f" "yz\x15" "keet\x7f" "p\n" "ab\x7f" "c\n");
	EXPECT_EQ(read(4000), std::make_pair((ssize_t)5, std::string("keep\n")));
	EXPECT_EQ(read(4000), std::make_pair((ssize_t)3, std::string("ac\n")));
}

// Ordinary characters are found eight at a time where the map marks no printable character:
// an erase at each place of a group acts on the character before it, bytes outside the
// printable range that the map does not mark stay ordinary, a printable erase or line end
// (which turns the group test off) still acts, and so does a line end of 0xff.
TEST_F(NTty, CanonicalRunsFindEachSpecialCharacterInAGroup)
{
	set_termios(0, 0, ICANON);
	// A line end the receive path missed fails the read instead of leaving it waiting.
	file.f_flags |= O_NONBLOCK;
	for (size_t k = 0; k < 17; k++) {
		type(std::string(k, 'a') + "\x7f" + std::string(20, 'b') + "\n");
		std::string want = std::string(k ? k - 1 : 0, 'a') + std::string(20, 'b') + "\n";
		EXPECT_EQ(read(100), std::make_pair((ssize_t)want.size(), want)) << "erase after " << k;
	}
	// Space, tilde, an unmarked control character and UTF-8 bytes, the erase last of all.
	std::string plain = " ~\x01\xc3\xa9~ \x1f\x80\xff" "abcdefgh";
	type(plain + "x\x7f\n");
	EXPECT_EQ(read(100), std::make_pair((ssize_t)plain.size() + 1, plain + "\n"));

	struct {
		cc_t index, value;
		const char *typed, *line;
	} marked[] = {
		{VERASE, '#', "abcdefghij#klmnopq\n", "abcdefghiklmnopq\n"},
		{VKILL, '@', "abcdefghijklmnop@rest\n", "rest\n"},
		{VEOL, 'Z', "abcdefghijklmnopZtail", "abcdefghijklmnopZ"},
		{VEOL, 0xff, "abcdefghij\xffklmnopqr", "abcdefghij\xff"},
	};
	for (auto &c : marked) {
		struct ktermios t = tty->termios;
		t.c_cc[c.index] = c.value;
		tty_set_termios(tty, &t);
		type(c.typed);
		EXPECT_EQ(read(100), std::make_pair((ssize_t)strlen(c.line), std::string(c.line))) << c.typed;
		// Back to the usual map, and what a case left unread is killed.
		t.c_cc[c.index] = tty_std_termios.c_cc[c.index];
		tty_set_termios(tty, &t);
		type("\x15");
	}
}

// Canonical input that fills the ring without a newline keeps taking characters, each
// replacing the newest, so that a newline can still end the line.
TEST_F(NTty, AFullCanonicalLineStillTakesItsNewline)
{
	set_termios(0, 0, ICANON);
	std::string big(5000, 'q');
	type(big);
	type("\n");
	auto [n, got] = read(5000);
	EXPECT_EQ(n, 4096);
	EXPECT_EQ(got, std::string(4095, 'q') + "\n");
}

} // namespace
