// Terminal settings: the usual defaults, the baud-rate codes of the control flags and the
// hardware part of a settings change.
#include <ombri/kernel.h>
#include <ombri/tty.h>

extern "C" {

const struct ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = N_TTY,
	.c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

}

namespace {

// Index = code 0..15, or 15 + the extended code 1..15.
constexpr speed_t tty_baud_table[] = {
	0,	 50,	  75,	   110,	    134,     150,     200,     300,	600,	 1200,	  1800,
	2400,	 4800,	  9600,	   19200,   38400,   57600,   115200,  230400,	460800,	 500000,  576000,
	921600,	 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

constexpr tcflag_t tty_baud_bits[] = {
	B0,	  B50,	    B75,      B110,	B134,	  B150,	    B200,     B300,	B600,	  B1200,    B1800,
	B2400,	  B4800,    B9600,    B19200,	B38400,	  B57600,   B115200,  B230400,	B460800,  B500000,  B576000,
	B921600,  B1000000, B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000,
};

constexpr int n_baud_table = ARRAY_SIZE(tty_baud_table);
static_assert(ARRAY_SIZE(tty_baud_bits) == n_baud_table);

// The table entry of a speed code; BOTHER is the caller's.
speed_t baud_of_code(unsigned int cbaud)
{
	if (cbaud & CBAUDEX) {
		cbaud &= ~CBAUDEX;
		cbaud += 15;
	}
	return cbaud < (unsigned int)n_baud_table ? tty_baud_table[cbaud] : 0;
}

} // namespace

extern "C" {

speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
	unsigned int cbaud = termios->c_cflag & CBAUD;
	if (cbaud == BOTHER)
		return termios->c_ospeed;
	return baud_of_code(cbaud);
}

speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
	unsigned int cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
	if (cbaud == B0)
		return tty_termios_baud_rate(termios);
	if (cbaud == BOTHER)
		return termios->c_ispeed;
	return baud_of_code(cbaud);
}

void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	int i = 0;
	int ifound = -1, ofound = -1;
	// Tolerances come from the speeds as asked, before a hang-up forces the input to 0.
	speed_t iclose = ibaud / 50, oclose = obaud / 50;
	bool ibinput = false;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
		ibinput = true;
	// An exact speed asked for by BOTHER is taken as it is.
	if ((termios->c_cflag & CBAUD) == BOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	termios->c_cflag &= ~CBAUD;
	termios->c_cflag &= ~(CBAUD << IBSHIFT);

	// The windows are unsigned: a forced input speed of 0 with a tolerance wraps below and
	// matches nothing, which leaves the input on BOTHER.
	do {
		if (obaud - oclose <= tty_baud_table[i] && obaud + oclose >= tty_baud_table[i]) {
			termios->c_cflag |= tty_baud_bits[i];
			ofound = i;
		}
		if (ibaud - iclose <= tty_baud_table[i] && ibaud + iclose >= tty_baud_table[i]) {
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= (tty_baud_bits[i] << IBSHIFT);
			}
		}
	} while (++i < n_baud_table);

	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= (BOTHER << IBSHIFT);
}

speed_t tty_get_baud_rate(struct tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

void tty_termios_copy_hw(struct ktermios *new_, const struct ktermios *old)
{
	new_->c_cflag &= HUPCL | CREAD | CLOCAL;
	new_->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	new_->c_ispeed = old->c_ispeed;
	new_->c_ospeed = old->c_ospeed;
}

int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return 1;
	if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
		return 1;
	return 0;
}

}
