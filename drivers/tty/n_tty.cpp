// N_TTY, the standard line discipline: input modes, line editing and echo on the way in,
// output modes and the cursor column on the way out.
//
// The input ring has one producer (the flip-buffer worker) and one consumer (a reader
// under atomic_read_lock) and no lock between them: the producer publishes in_commit or
// line_end with release stores after the bytes and marks, the consumer publishes in_tail
// the same way after copying. The echo ring is written by the input side and drained
// under output_lock, which also covers the columns, so echoes and program output never
// interleave within a character.
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/pid.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/string.h>
#include <ombri/tty.h>
#include <ombri/tty_flip.h>
#include <ombri/uaccess.h>
#include <ombri/unaligned.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/fcntl.h>

namespace {

constexpr size_t N_TTY_BUF_SIZE = 4096;

// Input is throttled when less than this much room is left, unthrottled when no more
// than this much is left to read.
constexpr int TTY_THRESHOLD_THROTTLE = 128;
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;

constexpr unsigned char ECHO_OP_START = 0xff;
constexpr unsigned char ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned char ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned char ECHO_OP_ERASE_TAB = 0x82;

constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_BLOCK = 256;
constexpr size_t ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);

constexpr unsigned char __DISABLED_CHAR = 0;

struct n_tty_ldata {
	size_t in_head;
	size_t in_commit;
	size_t line_end;
	size_t echo_in;
	size_t echo_limit;
	size_t echo_marked;
	DECLARE_BITMAP(special_map, 256);

	unsigned long overrun_since;
	int overrun_count;

	bool stalled;

	unsigned char literal_next : 1, erase_open : 1, raw : 1, bulk_raw : 1, canonical : 1;

	char in_ring[N_TTY_BUF_SIZE];
	DECLARE_BITMAP(line_marks, N_TTY_BUF_SIZE);
	unsigned char echo_ring[N_TTY_BUF_SIZE];

	size_t in_tail;

	unsigned int out_column;
	unsigned int line_column;
	size_t echo_out;

	struct mutex atomic_read_lock;
	struct mutex output_lock;
};

#define MASK(x) ((x) & (N_TTY_BUF_SIZE - 1))

// Terminal-setting tests on the line's settings.
#define T_I(tty, f) ((tty)->termios.c_iflag & (f))
#define T_O(tty, f) ((tty)->termios.c_oflag & (f))
#define T_L(tty, f) ((tty)->termios.c_lflag & (f))
#define T_C(tty, f) ((tty)->termios.c_cflag & (f))
#define CC(tty, c) ((tty)->termios.c_cc[c])

inline size_t in_queued(struct n_tty_ldata *ldata) { return ldata->in_head - ldata->in_tail; }

inline unsigned char in_ring_at(struct n_tty_ldata *ldata, size_t i)
{
	return (unsigned char)ldata->in_ring[i & (N_TTY_BUF_SIZE - 1)];
}

inline char *in_ring_addr(struct n_tty_ldata *ldata, size_t i) { return &ldata->in_ring[i & (N_TTY_BUF_SIZE - 1)]; }

inline unsigned char echo_ring_at(struct n_tty_ldata *ldata, size_t i)
{
	smp_rmb(); // paired with the store barrier in add_echo_byte
	return ldata->echo_ring[i & (N_TTY_BUF_SIZE - 1)];
}

inline unsigned char *echo_ring_addr(struct n_tty_ldata *ldata, size_t i)
{
	return &ldata->echo_ring[i & (N_TTY_BUF_SIZE - 1)];
}

inline bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

inline bool is_continuation(unsigned char c, struct tty_struct *tty)
{
	return T_I(tty, IUTF8) && is_utf8_continuation(c);
}

inline bool n_tty_tolower_applies(struct tty_struct *tty) { return T_I(tty, IUCLC) && T_L(tty, IEXTEN); }

// A warning with a stack dump, at most ten times in five seconds.
#define KICK_WARN(cond, msg) ({ \
	static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST); \
	bool _c = (cond); \
	if (_c && __ratelimit(&_rs)) \
		WARN(1, msg); \
	_c; })

void n_tty_kick_worker(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	// The worker stopped for lack of room: a reader made some.
	if (unlikely(ldata->stalled)) {
		ldata->stalled = 0;
		KICK_WARN(tty->port->itty == nullptr, "scheduling with invalid itty\n");
		KICK_WARN(test_bit(TTY_LDISC_HALTED, &tty->flags), "scheduling buffer work for halted ldisc\n");
		tty_buffer_restart_work(tty->port);
	}
}

size_t chars_in_buffer(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	if (ldata->canonical && !T_L(tty, EXTPROC))
		return ldata->line_end - ldata->in_tail;
	return ldata->in_commit - ldata->in_tail;
}

void n_tty_write_wakeup(struct tty_struct *tty)
{
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	// Asynchronous writers are told through the line's notification list, which the
	// descriptor layer keeps; a line without one has nobody to tell.
}

void n_tty_check_throttle(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	// A canonical line without a complete line must be able to fill the ring, or a
	// newline could never arrive.
	if (ldata->canonical && ldata->line_end == ldata->in_tail)
		return;

	while (1) {
		tty->flow_change = TTY_THROTTLE_SAFE;
		if ((int)(N_TTY_BUF_SIZE - in_queued(ldata)) >= TTY_THRESHOLD_THROTTLE)
			break;
		int throttled = tty_throttle_safe(tty);
		if (!throttled)
			break;
	}
	tty->flow_change = 0;
}

void n_tty_check_unthrottle(struct tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		n_tty_kick_worker(tty);
		tty_wakeup(tty->link);
		return;
	}

	while (1) {
		tty->flow_change = TTY_UNTHROTTLE_SAFE;
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		n_tty_kick_worker(tty);
		int unthrottled = tty_unthrottle_safe(tty);
		if (!unthrottled)
			break;
	}
	tty->flow_change = 0;
}

inline void put_tty_queue(unsigned char c, struct n_tty_ldata *ldata)
{
	*in_ring_addr(ldata, ldata->in_head) = (char)c;
	ldata->in_head++;
}

void reset_buffer_flags(struct n_tty_ldata *ldata)
{
	ldata->in_head = ldata->line_end = ldata->in_tail = 0;
	ldata->in_commit = 0;
	ldata->erase_open = 0;
	bitmap_zero(ldata->line_marks, N_TTY_BUF_SIZE);
}

void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	unsigned long flags;
	if (tty->link->packet) {
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->ctrl_status |= TIOCPKT_FLUSHREAD;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible(&tty->link->read_wait);
	}
}

void n_tty_flush_buffer(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags((struct n_tty_ldata *)tty->disc_data);
	n_tty_kick_worker(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

// Output processing of one character; the number of bytes of room it used, or -1 when it
// does not fit.
int do_output_char(unsigned char c, struct tty_struct *tty, int space)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	int spaces;

	if (!space)
		return -1;

	switch (c) {
	case '\n':
		if (T_O(tty, ONLRET))
			ldata->out_column = 0;
		if (T_O(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ldata->line_column = ldata->out_column = 0;
			tty->ops->write(tty, (const unsigned char *)"\r\n", 2);
			return 2;
		}
		ldata->line_column = ldata->out_column;
		break;
	case '\r':
		if (T_O(tty, ONOCR) && ldata->out_column == 0)
			return 0;
		if (T_O(tty, OCRNL)) {
			c = '\n';
			if (T_O(tty, ONLRET))
				ldata->line_column = ldata->out_column = 0;
			break;
		}
		ldata->line_column = ldata->out_column = 0;
		break;
	case '\t':
		spaces = 8 - (int)(ldata->out_column & 7);
		if (T_O(tty, TABDLY) == XTABS) {
			if (space < spaces)
				return -1;
			ldata->out_column += (unsigned int)spaces;
			tty->ops->write(tty, (const unsigned char *)"        ", spaces);
			return spaces;
		}
		ldata->out_column += (unsigned int)spaces;
		break;
	case '\b':
		if (ldata->out_column > 0)
			ldata->out_column--;
		break;
	default:
		if (!iscntrl(c)) {
			if (T_O(tty, OLCUC))
				c = (unsigned char)toupper(c);
			if (!is_continuation(c, tty))
				ldata->out_column++;
		}
		break;
	}

	if (tty->ops->put_char)
		tty->ops->put_char(tty, c);
	else
		tty->ops->write(tty, &c, 1);
	return 1;
}

int process_output(unsigned char c, struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	mutex_lock(&ldata->output_lock);
	int space = (int)tty_write_room(tty);
	int retval = do_output_char(c, tty, space);
	mutex_unlock(&ldata->output_lock);
	return retval < 0 ? -1 : 0;
}

// Writes the longest run that needs no translation; the bytes written or an error.
ssize_t process_output_block(struct tty_struct *tty, const unsigned char *buf, unsigned int nr)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	int space;
	int i;
	const unsigned char *cp;

	mutex_lock(&ldata->output_lock);

	space = (int)tty_write_room(tty);
	if (space <= 0) {
		mutex_unlock(&ldata->output_lock);
		return space;
	}
	if (nr > (unsigned int)space)
		nr = (unsigned int)space;

	for (i = 0, cp = buf; i < (int)nr; i++, cp++) {
		unsigned char c = *cp;

		switch (c) {
		case '\n':
			if (T_O(tty, ONLRET))
				ldata->out_column = 0;
			if (T_O(tty, ONLCR))
				goto break_out;
			ldata->line_column = ldata->out_column;
			break;
		case '\r':
			if (T_O(tty, ONOCR) && ldata->out_column == 0)
				goto break_out;
			if (T_O(tty, OCRNL))
				goto break_out;
			ldata->line_column = ldata->out_column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (ldata->out_column > 0)
				ldata->out_column--;
			break;
		default:
			if (!iscntrl(c)) {
				if (T_O(tty, OLCUC))
					goto break_out;
				if (!is_continuation(c, tty))
					ldata->out_column++;
			}
			break;
		}
	}
break_out:
	i = tty->ops->write(tty, buf, i);
	mutex_unlock(&ldata->output_lock);
	return i;
}

// Writes out committed echoes up to echo_limit (output_lock held); the room used.
size_t __process_echoes(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	int space, old_space;
	size_t tail;
	unsigned char c;

	old_space = space = (int)tty_write_room(tty);

	tail = ldata->echo_out;
	while (MASK(ldata->echo_limit) != MASK(tail)) {
		c = echo_ring_at(ldata, tail);
		if (c == ECHO_OP_START) {
			unsigned char op;
			int no_space_left = 0;

			// An operation whose bytes are not all committed is left for later.
			if (MASK(ldata->echo_limit) == MASK(tail + 1))
				goto not_yet_stored;
			op = echo_ring_at(ldata, tail + 1);

			switch (op) {
				unsigned int num_chars, num_bs;

			case ECHO_OP_ERASE_TAB:
				if (MASK(ldata->echo_limit) == MASK(tail + 2))
					goto not_yet_stored;
				num_chars = echo_ring_at(ldata, tail + 2);

				// Counted from the line start, the line's starting column adds in.
				if (!(num_chars & 0x80))
					num_chars += ldata->line_column;
				num_bs = 8 - (num_chars & 7);

				if ((int)num_bs > space) {
					no_space_left = 1;
					break;
				}
				space -= (int)num_bs;
				while (num_bs--) {
					tty->ops->write(tty, (const unsigned char *)"\b", 1);
					if (ldata->out_column > 0)
						ldata->out_column--;
				}
				tail += 3;
				break;

			case ECHO_OP_SET_CANON_COL:
				ldata->line_column = ldata->out_column;
				tail += 2;
				break;

			case ECHO_OP_MOVE_BACK_COL:
				if (ldata->out_column > 0)
					ldata->out_column--;
				tail += 2;
				break;

			case ECHO_OP_START:
				// This is an escaped echo op start code.
				if (!space) {
					no_space_left = 1;
					break;
				}
				tty->ops->write(tty, &op, 1);
				ldata->out_column++;
				space--;
				tail += 2;
				break;

			default:
				// A control character shown as a caret pair.
				if (space < 2) {
					no_space_left = 1;
					break;
				}
				tty->ops->write(tty, (const unsigned char *)"^", 1);
				c = op ^ 0100;
				tty->ops->write(tty, &c, 1);
				ldata->out_column += 2;
				space -= 2;
				tail += 2;
			}

			if (no_space_left)
				break;
		} else {
			if (T_O(tty, OPOST)) {
				int retval = do_output_char(c, tty, space);
				if (retval < 0)
					break;
				space -= retval;
			} else {
				if (!space)
					break;
				tty->ops->write(tty, &c, 1);
				space -= 1;
			}
			tail += 1;
		}
	}

	// If the echo buffer is nearly full, discard the oldest entries so the producer
	// cannot overrun it.
	while (ldata->echo_limit > tail && ldata->echo_limit - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_ring_at(ldata, tail) == ECHO_OP_START) {
			if (echo_ring_at(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}

not_yet_stored:
	ldata->echo_out = tail;
	return (size_t)(old_space - space);
}

void commit_echoes(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	size_t nr, old, echoed;
	size_t head;

	mutex_lock(&ldata->output_lock);
	head = ldata->echo_in;
	ldata->echo_marked = head;
	old = ldata->echo_limit - ldata->echo_out;

	// While input arrives quickly, echoes go out in whole blocks.
	nr = head - ldata->echo_out;
	if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
		mutex_unlock(&ldata->output_lock);
		return;
	}

	ldata->echo_limit = head;
	echoed = __process_echoes(tty);
	mutex_unlock(&ldata->output_lock);

	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

void process_echoes(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	size_t echoed;

	if (ldata->echo_marked == ldata->echo_out)
		return;

	mutex_lock(&ldata->output_lock);
	ldata->echo_limit = ldata->echo_marked;
	echoed = __process_echoes(tty);
	mutex_unlock(&ldata->output_lock);

	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

// At the end of a batch: everything echoed so far goes out.
void flush_echoes(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	if ((!T_L(tty, ECHO) && !T_L(tty, ECHONL)) || ldata->echo_limit == ldata->echo_in)
		return;

	mutex_lock(&ldata->output_lock);
	ldata->echo_limit = ldata->echo_in;
	__process_echoes(tty);
	mutex_unlock(&ldata->output_lock);
}

inline void add_echo_byte(unsigned char c, struct n_tty_ldata *ldata)
{
	*echo_ring_addr(ldata, ldata->echo_in) = c;
	smp_wmb(); // the byte is stored before the head moves past it
	ldata->echo_in++;
}

void echo_move_back_col(struct n_tty_ldata *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(struct n_tty_ldata *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, int after_tab, struct n_tty_ldata *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
	// Only the low three bits of the count matter.
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte((unsigned char)num_chars, ldata);
}

void echo_char_raw(unsigned char c, struct n_tty_ldata *ldata)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		add_echo_byte(c, ldata);
	}
}

void echo_char(unsigned char c, struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		if (T_L(tty, ECHOCTL) && iscntrl(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(c, ldata);
	}
}

inline void finish_erasing(struct n_tty_ldata *ldata)
{
	if (ldata->erase_open) {
		echo_char_raw('/', ldata);
		ldata->erase_open = 0;
	}
}

void eraser(unsigned char c, struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	enum { ERASE, WERASE, KILL } kill_type;
	size_t head;
	size_t cnt;
	int seen_alnums;

	if (ldata->in_head == ldata->line_end) {
		// Nothing to erase.
		return;
	}
	if (c == CC(tty, VERASE))
		kill_type = ERASE;
	else if (c == CC(tty, VWERASE))
		kill_type = WERASE;
	else {
		if (!T_L(tty, ECHO)) {
			ldata->in_head = ldata->line_end;
			return;
		}
		if (!T_L(tty, ECHOK) || !T_L(tty, ECHOKE) || !T_L(tty, ECHOE)) {
			ldata->in_head = ldata->line_end;
			finish_erasing(ldata);
			echo_char(CC(tty, VKILL), tty);
			// Add a newline if ECHOK is on and ECHOKE is off.
			if (T_L(tty, ECHOK))
				echo_char_raw('\n', ldata);
			return;
		}
		kill_type = KILL;
	}

	seen_alnums = 0;
	while (MASK(ldata->in_head) != MASK(ldata->line_end)) {
		head = ldata->in_head;

		// Erase a single possibly multibyte character.
		do {
			head--;
			c = in_ring_at(ldata, head);
		} while (is_continuation(c, tty) && MASK(head) != MASK(ldata->line_end));

		// Only continuation bytes are left: leave them.
		if (is_continuation(c, tty))
			break;

		if (kill_type == WERASE) {
			// A word is letters, digits and underscores.
			if (isalnum(c) || c == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}
		cnt = ldata->in_head - head;
		ldata->in_head = head;
		if (T_L(tty, ECHO)) {
			if (T_L(tty, ECHOPRT)) {
				if (!ldata->erase_open) {
					echo_char_raw('\\', ldata);
					ldata->erase_open = 1;
				}
				// If the character was a multibyte one, echo all of it.
				echo_char(c, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(in_ring_at(ldata, head), ldata);
					echo_move_back_col(ldata);
				}
			} else if (kill_type == ERASE && !T_L(tty, ECHOE)) {
				echo_char(CC(tty, VERASE), tty);
			} else if (c == '\t') {
				unsigned int num_chars = 0;
				int after_tab = 0;
				size_t tail = ldata->in_head;

				// Count the columns back to the line start or the previous tab.
				while (MASK(tail) != MASK(ldata->line_end)) {
					tail--;
					c = in_ring_at(ldata, tail);
					if (c == '\t') {
						after_tab = 1;
						break;
					} else if (iscntrl(c)) {
						if (T_L(tty, ECHOCTL))
							num_chars += 2;
					} else if (!is_continuation(c, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ldata);
			} else {
				if (iscntrl(c) && T_L(tty, ECHOCTL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
				if (!iscntrl(c) || T_L(tty, ECHOCTL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
			}
		}
		if (kill_type == ERASE)
			break;
	}
	if (ldata->in_head == ldata->line_end && T_L(tty, ECHO))
		finish_erasing(ldata);
}

void __isig(int sig, struct tty_struct *tty)
{
	struct pid *tty_pgrp = tty_get_pgrp(tty);
	if (tty_pgrp) {
		kill_pgrp(tty_pgrp, sig, 1);
		put_pid(tty_pgrp);
	}
}

void isig(int sig, struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	if (T_L(tty, NOFLSH)) {
		// Signal only.
		__isig(sig, tty);
		return;
	}

	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);

	__isig(sig, tty);

	// Clear echo buffer.
	mutex_lock(&ldata->output_lock);
	ldata->echo_in = ldata->echo_out = 0;
	ldata->echo_marked = ldata->echo_limit = 0;
	mutex_unlock(&ldata->output_lock);

	// Clear output buffer.
	tty_driver_flush_buffer(tty);

	// Clear input buffer.
	reset_buffer_flags((struct n_tty_ldata *)tty->disc_data);

	// Notify pty master of flush.
	if (tty->link)
		n_tty_packet_mode_flush(tty);

	up_write(&tty->termios_rwsem);
	down_read(&tty->termios_rwsem);
}

void n_tty_receive_break(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	if (T_I(tty, IGNBRK))
		return;
	if (T_I(tty, BRKINT)) {
		isig(SIGINT, tty);
		return;
	}
	if (T_I(tty, PARMRK)) {
		put_tty_queue('\377', ldata);
		put_tty_queue('\0', ldata);
	}
	put_tty_queue('\0', ldata);
}

void n_tty_receive_overrun(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	ldata->overrun_count++;
	if (time_after(jiffies, ldata->overrun_since + HZ) || time_after(ldata->overrun_since, jiffies)) {
		pr_warn("%s %s: %d input overrun(s)\n", tty_driver_name(tty), tty_name(tty), ldata->overrun_count);
		ldata->overrun_since = jiffies;
		ldata->overrun_count = 0;
	}
}

void n_tty_receive_parity_error(struct tty_struct *tty, unsigned char c)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	if (T_I(tty, INPCK)) {
		if (T_I(tty, IGNPAR))
			return;
		if (T_I(tty, PARMRK)) {
			put_tty_queue('\377', ldata);
			put_tty_queue('\0', ldata);
			put_tty_queue(c, ldata);
		} else {
			put_tty_queue('\0', ldata);
		}
	} else {
		put_tty_queue(c, ldata);
	}
}

void n_tty_receive_signal_char(struct tty_struct *tty, int signal, unsigned char c)
{
	isig(signal, tty);
	if (T_I(tty, IXON))
		start_tty(tty);
	if (T_L(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

// Ends the current canonical line with c.
void n_tty_end_line(struct tty_struct *tty, struct n_tty_ldata *ldata, unsigned char c)
{
	set_bit(MASK(ldata->in_head), ldata->line_marks);
	put_tty_queue(c, ldata);
	smp_store_release(&ldata->line_end, ldata->in_head);
	wake_up_interruptible_poll(&tty->read_wait, EPOLLIN | EPOLLRDNORM);
}

// The handling of a character in the special map; 1 when it was LNEXT.
int n_tty_receive_char_special(struct tty_struct *tty, unsigned char c)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	if (T_I(tty, IXON)) {
		if (c == CC(tty, VSTART)) {
			start_tty(tty);
			process_echoes(tty);
			return 0;
		}
		if (c == CC(tty, VSTOP)) {
			stop_tty(tty);
			return 0;
		}
	}

	if (T_L(tty, ISIG)) {
		if (c == CC(tty, VINTR)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return 0;
		} else if (c == CC(tty, VQUIT)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return 0;
		} else if (c == CC(tty, VSUSP)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return 0;
		}
	}

	if (tty->stopped && !tty->flow_stopped && T_I(tty, IXON) && T_I(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}

	if (c == '\r') {
		if (T_I(tty, IGNCR))
			return 0;
		if (T_I(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && T_I(tty, INLCR))
		c = '\r';

	if (ldata->canonical) {
		if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && T_L(tty, IEXTEN))) {
			eraser(c, tty);
			commit_echoes(tty);
			return 0;
		}
		if (c == CC(tty, VLNEXT) && T_L(tty, IEXTEN)) {
			ldata->literal_next = 1;
			if (T_L(tty, ECHO)) {
				finish_erasing(ldata);
				if (T_L(tty, ECHOCTL)) {
					echo_char_raw('^', ldata);
					echo_char_raw('\b', ldata);
					commit_echoes(tty);
				}
			}
			return 1;
		}
		if (c == CC(tty, VREPRINT) && T_L(tty, ECHO) && T_L(tty, IEXTEN)) {
			size_t tail = ldata->line_end;

			finish_erasing(ldata);
			echo_char(c, tty);
			echo_char_raw('\n', ldata);
			while (MASK(tail) != MASK(ldata->in_head)) {
				echo_char(in_ring_at(ldata, tail), tty);
				tail++;
			}
			commit_echoes(tty);
			return 0;
		}
		if (c == '\n') {
			if (T_L(tty, ECHO) || T_L(tty, ECHONL)) {
				echo_char_raw('\n', ldata);
				commit_echoes(tty);
			}
			n_tty_end_line(tty, ldata, c);
			return 0;
		}
		if (c == CC(tty, VEOF)) {
			c = __DISABLED_CHAR;
			n_tty_end_line(tty, ldata, c);
			return 0;
		}
		if ((c == CC(tty, VEOL)) || (c == CC(tty, VEOL2) && T_L(tty, IEXTEN))) {
			// The line column is marked so that a later erase of a tab lines up.
			if (T_L(tty, ECHO)) {
				if (ldata->line_end == ldata->in_head)
					echo_set_canon_col(ldata);
				echo_char(c, tty);
				commit_echoes(tty);
			}
			// Under PARMRK a 0xff line end is doubled like any other byte.
			if (c == (unsigned char)'\377' && T_I(tty, PARMRK))
				put_tty_queue(c, ldata);
			n_tty_end_line(tty, ldata, c);
			return 0;
		}
	}

	if (T_L(tty, ECHO)) {
		finish_erasing(ldata);
		if (c == '\n')
			echo_char_raw('\n', ldata);
		else {
			// Record the column of the first canonical character.
			if (ldata->line_end == ldata->in_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}

	// PARMRK doubling check
	if (c == (unsigned char)'\377' && T_I(tty, PARMRK))
		put_tty_queue(c, ldata);

	put_tty_queue(c, ldata);
	return 0;
}

inline void n_tty_receive_char_inline(struct tty_struct *tty, unsigned char c)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	if (tty->stopped && !tty->flow_stopped && T_I(tty, IXON) && T_I(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}
	if (T_L(tty, ECHO)) {
		finish_erasing(ldata);
		// Record the column of the first canonical character.
		if (ldata->line_end == ldata->in_head)
			echo_set_canon_col(ldata);
		echo_char(c, tty);
		commit_echoes(tty);
	}
	// PARMRK doubling check
	if (c == (unsigned char)'\377' && T_I(tty, PARMRK))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
}

void n_tty_receive_char_flagged(struct tty_struct *tty, unsigned char c, char flag)
{
	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		pr_err("%s %s: unknown flag %d\n", tty_driver_name(tty), tty_name(tty), flag);
		break;
	}
}

void n_tty_receive_char_literal_next(struct tty_struct *tty, unsigned char c, char flag)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	ldata->literal_next = 0;
	if (likely(flag == TTY_NORMAL)) {
		if (T_I(tty, ISTRIP))
			c &= 0x7f;
		if (n_tty_tolower_applies(tty))
			c = (unsigned char)tolower(c);
		n_tty_receive_char_inline(tty, c);
	} else {
		n_tty_receive_char_flagged(tty, c, flag);
	}
}

// Queues count bytes (the caller made room) in at most two copies around the ring's end.
void put_tty_queue_run(struct n_tty_ldata *ldata, const unsigned char *cp, size_t count)
{
	size_t head = ldata->in_head & (N_TTY_BUF_SIZE - 1);
	size_t n = min_t(size_t, count, N_TTY_BUF_SIZE - head);
	memcpy(in_ring_addr(ldata, head), cp, n);
	ldata->in_head += n;
	if (count > n) {
		memcpy(in_ring_addr(ldata, ldata->in_head), cp + n, count - n);
		ldata->in_head += count - n;
	}
}

void n_tty_receive_buf_real_raw(struct tty_struct *tty, const unsigned char *cp, int count)
{
	put_tty_queue_run((struct n_tty_ldata *)tty->disc_data, cp, (size_t)count);
}

void n_tty_receive_buf_raw(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	char flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_NORMAL))
			put_tty_queue(*cp++, ldata);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

void n_tty_receive_buf_closing(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	char flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_NORMAL)) {
			unsigned char c = *cp++;
			if (T_I(tty, ISTRIP))
				c &= 0x7f;
			if (n_tty_tolower_applies(tty))
				c = (unsigned char)tolower(c);
			if (T_I(tty, IXON)) {
				if (c == CC(tty, VSTOP))
					stop_tty(tty);
				else if (c == CC(tty, VSTART) ||
					 (tty->stopped && !tty->flow_stopped && T_I(tty, IXANY) && c != CC(tty, VINTR) &&
					  c != CC(tty, VQUIT) && c != CC(tty, VSUSP))) {
					start_tty(tty);
					process_echoes(tty);
				}
			}
		} else {
			cp++;
		}
	}
}

// The cooked loop; preops when stripping, lower-casing or PARMRK apply, which the
// common case (the fast path: one map test per character) does without.
void n_tty_receive_buf_cooked(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count, bool preops)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	char flag = TTY_NORMAL;
	// Without flags, pre-operations or echo, an ordinary character is only queued: such
	// characters go to the ring in runs, one map test each and one copy a run.
	// The settings change only under the termios lock held for writing, so a copy of the
	// map serves until a special character, whose signal may let go of the lock a moment.
	bool runs, printable_plain = false;
	unsigned long special[256 / BITS_PER_LONG];
	auto look_again = [&] {
		runs = !fp && !preops && !T_L(tty, ECHO);
		if (runs) {
			for (unsigned int i = 0; i < ARRAY_SIZE(special); i++)
				special[i] = ldata->special_map[i];
			// Bits 0x20 to 0x3f of the first word, 0x40 to 0x7e of the second.
			static_assert(BITS_PER_LONG == 64);
			printable_plain = !(special[0] >> 0x20) && !(special[1] & ~(1UL << 0x3f));
		}
	};
	look_again();

	while (count > 0) {
		if (runs && !tty->stopped) {
			int run = 0;
			// With no special character among the printable ones (the usual map), eight
			// bytes at a time are tested for being printable at all; the lowest marked
			// byte is the first that is not (a borrow only marks bytes above a true one),
			// and the map decides from there.
			if (printable_plain) {
				constexpr u64 ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
				while (run + 8 <= count) {
					u64 x = get_unaligned_le64(cp + run);
					u64 marks = (((x - ones * 0x20) & ~x) | (x + ones) | x) & highs;
					if (marks) {
						run += __builtin_ctzll(marks) / 8;
						break;
					}
					run += 8;
				}
			}
			while (run < count && !((special[cp[run] / BITS_PER_LONG] >> (cp[run] % BITS_PER_LONG)) & 1))
				run++;
			if (run) {
				put_tty_queue_run(ldata, cp, (size_t)run);
				cp += run;
				count -= run;
				continue;
			}
		}
		count--;
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_NORMAL)) {
			unsigned char c = *cp++;

			if (preops) {
				if (T_I(tty, ISTRIP))
					c &= 0x7f;
				if (n_tty_tolower_applies(tty))
					c = (unsigned char)tolower(c);
				if (T_L(tty, EXTPROC)) {
					put_tty_queue(c, ldata);
					continue;
				}
			}
			if (!test_bit(c, ldata->special_map)) {
				n_tty_receive_char_inline(tty, c);
			} else {
				if (n_tty_receive_char_special(tty, c) && count) {
					if (fp)
						flag = *fp++;
					n_tty_receive_char_literal_next(tty, *cp++, flag);
					count--;
				}
				look_again();
			}
		} else {
			n_tty_receive_char_flagged(tty, *cp++, flag);
		}
	}
}

void __receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	bool preops = T_I(tty, ISTRIP) || n_tty_tolower_applies(tty) || T_I(tty, PARMRK);

	if (ldata->bulk_raw)
		n_tty_receive_buf_real_raw(tty, cp, count);
	else if (ldata->raw || (T_L(tty, EXTPROC) && !preops))
		n_tty_receive_buf_raw(tty, cp, fp, count);
	else if (tty->closing && !T_L(tty, EXTPROC))
		n_tty_receive_buf_closing(tty, cp, fp, count);
	else {
		if (ldata->literal_next) {
			char flag = TTY_NORMAL;
			if (fp)
				flag = *fp++;
			n_tty_receive_char_literal_next(tty, *cp++, flag);
			count--;
		}
		n_tty_receive_buf_cooked(tty, cp, fp, count, preops);

		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}

	if (ldata->canonical && !T_L(tty, EXTPROC))
		return;

	// Publish non-canonical input to readers.
	smp_store_release(&ldata->in_commit, ldata->in_head);
	if (in_queued(ldata))
		wake_up_interruptible_poll(&tty->read_wait, EPOLLIN | EPOLLRDNORM);
}

int n_tty_receive_buf_common(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count, int flow)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	int room, n, rcvd = 0, overflow;

	down_read(&tty->termios_rwsem);

	do {
		// Paired with the reader's release of in_tail: the space it freed is seen.
		size_t tail = smp_load_acquire(&ldata->in_tail);

		room = (int)(N_TTY_BUF_SIZE - (ldata->in_head - tail));
		if (T_I(tty, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			overflow = ldata->canonical && ldata->line_end == tail;
			// A canonical line that fills the ring gives up its newest byte for each
			// new one, so that erase, kill and newline still work.
			if (overflow && room < 0)
				ldata->in_head--;
			room = overflow;
			ldata->stalled = flow && !room;
		} else {
			overflow = 0;
		}

		n = min(count, room);
		if (!n)
			break;

		// Ignore parity errors until the overflow is gone.
		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);

		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	} while (!test_bit(TTY_LDISC_CHANGING, &tty->flags));

	tty->receive_room = (unsigned int)room;

	// Unthrottle if there is room again: a pty side that overflowed would stall.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		if (overflow) {
			tty_set_flow_change(tty, TTY_UNTHROTTLE_SAFE);
			tty_unthrottle_safe(tty);
			__tty_set_flow_change(tty, 0);
		}
	} else {
		n_tty_check_throttle(tty);
	}

	up_read(&tty->termios_rwsem);
	return rcvd;
}

void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	n_tty_receive_buf_common(tty, cp, fp, count, 0);
}

int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, 1);
}

void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;

	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
		bitmap_zero(ldata->line_marks, N_TTY_BUF_SIZE);
		if (!T_L(tty, ICANON) || !in_queued(ldata)) {
			ldata->line_end = ldata->in_tail;
		} else {
			// Queued raw input becomes one complete line.
			set_bit(MASK(ldata->in_head - 1), ldata->line_marks);
			ldata->line_end = ldata->in_head;
		}
		ldata->in_commit = ldata->in_head;
		ldata->erase_open = 0;
		ldata->literal_next = 0;
	}

	ldata->canonical = (T_L(tty, ICANON) != 0);

	if (T_I(tty, ISTRIP) || T_I(tty, IUCLC) || T_I(tty, IGNCR) || T_I(tty, ICRNL) || T_I(tty, INLCR) ||
	    T_L(tty, ICANON) || T_I(tty, IXON) || T_L(tty, ISIG) || T_L(tty, ECHO) || T_I(tty, PARMRK)) {
		bitmap_zero(ldata->special_map, 256);

		if (T_I(tty, IGNCR) || T_I(tty, ICRNL))
			set_bit('\r', ldata->special_map);
		if (T_I(tty, INLCR))
			set_bit('\n', ldata->special_map);

		if (T_L(tty, ICANON)) {
			set_bit(CC(tty, VERASE), ldata->special_map);
			set_bit(CC(tty, VKILL), ldata->special_map);
			set_bit(CC(tty, VEOF), ldata->special_map);
			set_bit('\n', ldata->special_map);
			set_bit(CC(tty, VEOL), ldata->special_map);
			if (T_L(tty, IEXTEN)) {
				set_bit(CC(tty, VWERASE), ldata->special_map);
				set_bit(CC(tty, VLNEXT), ldata->special_map);
				set_bit(CC(tty, VEOL2), ldata->special_map);
				if (T_L(tty, ECHO))
					set_bit(CC(tty, VREPRINT), ldata->special_map);
			}
		}
		if (T_I(tty, IXON)) {
			set_bit(CC(tty, VSTART), ldata->special_map);
			set_bit(CC(tty, VSTOP), ldata->special_map);
		}
		if (T_L(tty, ISIG)) {
			set_bit(CC(tty, VINTR), ldata->special_map);
			set_bit(CC(tty, VQUIT), ldata->special_map);
			set_bit(CC(tty, VSUSP), ldata->special_map);
		}
		clear_bit(__DISABLED_CHAR, ldata->special_map);
		ldata->raw = 0;
		ldata->bulk_raw = 0;
	} else {
		ldata->raw = 1;
		if ((T_I(tty, IGNBRK) || (!T_I(tty, BRKINT) && !T_I(tty, PARMRK))) &&
		    (T_I(tty, IGNPAR) || !T_I(tty, INPCK)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW))
			ldata->bulk_raw = 1;
		else
			ldata->bulk_raw = 0;
	}
	// Output stopped by the STOP character is restarted when IXON goes away.
	if (!T_I(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow_stopped) {
		start_tty(tty);
		process_echoes(tty);
	}

	// The change may have made input readable or output writable.
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

void n_tty_close(struct tty_struct *tty)
{
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	vfree(tty->disc_data);
	tty->disc_data = nullptr;
}

int n_tty_open(struct tty_struct *tty)
{
	auto *ldata = (struct n_tty_ldata *)vzalloc(sizeof(struct n_tty_ldata));
	if (!ldata)
		return -ENOMEM;

	ldata->overrun_since = jiffies;
	mutex_init(&ldata->atomic_read_lock);
	mutex_init(&ldata->output_lock);

	tty->disc_data = ldata;
	tty->closing = 0;
	// Must be cleared before set_termios, which may kick the worker.
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

inline int input_available_p(struct tty_struct *tty, int poll)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	int amt = poll && !CC(tty, VTIME) && CC(tty, VMIN) ? CC(tty, VMIN) : 1;

	if (ldata->canonical && !T_L(tty, EXTPROC))
		return ldata->line_end != ldata->in_tail;
	return ldata->in_commit - ldata->in_tail >= (size_t)amt;
}

// Copies published non-canonical input in at most two pieces; a fault leaves the input.
int copy_from_read_buf(struct tty_struct *tty, unsigned char **b, size_t *nr)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	int retval;
	size_t n;
	bool is_eof;
	size_t head = smp_load_acquire(&ldata->in_commit);
	size_t tail = ldata->in_tail & (N_TTY_BUF_SIZE - 1);

	retval = 0;
	n = min(head - ldata->in_tail, N_TTY_BUF_SIZE - tail);
	n = min(*nr, n);
	if (n) {
		unsigned char *from = (unsigned char *)in_ring_addr(ldata, tail);
		retval = copy_to_user(*b, from, n) ? -EFAULT : 0;
		if (retval)
			return retval;
		is_eof = n == 1 && *from == CC(tty, VEOF);
		tty_audit_add_data(tty, from, n);
		// A line read without echo (a password) does not stay in the ring.
		if (T_L(tty, ICANON) && !T_L(tty, ECHO))
			memset(from, 0, n);
		smp_store_release(&ldata->in_tail, ldata->in_tail + n);
		// Turn single EOF into zero-length read.
		if (T_L(tty, EXTPROC) && ldata->canonical && is_eof && (head == ldata->in_tail))
			n = 0;
		*b += n;
		*nr -= n;
	}
	return retval;
}

// Copies one canonical line, or as much of it as was asked for.
int canon_copy_from_read_buf(struct tty_struct *tty, unsigned char **b, size_t *nr)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	size_t n, size, more, c;
	size_t eol;
	size_t tail;
	int found = 0;

	// Nothing wanted: nothing consumed, not even a terminator.
	if (!*nr)
		return 0;

	n = min(*nr + 1, smp_load_acquire(&ldata->line_end) - ldata->in_tail);

	tail = ldata->in_tail & (N_TTY_BUF_SIZE - 1);
	size = min_t(size_t, tail + n, N_TTY_BUF_SIZE);

	eol = find_next_bit(ldata->line_marks, size, tail);
	more = n - (size - tail);
	if (eol == N_TTY_BUF_SIZE && more) {
		// The line wraps: go around.
		eol = find_next_bit(ldata->line_marks, more, 0);
		found = eol != more;
	} else {
		found = eol != size;
	}

	n = eol - tail;
	if (n > N_TTY_BUF_SIZE)
		n += N_TTY_BUF_SIZE;
	c = n + found;

	if (!found || in_ring_at(ldata, eol) != __DISABLED_CHAR) {
		c = min(*nr, c);
		n = c;
	}

	// Copy in up to two pieces across the ring end.
	size_t first = min(n, N_TTY_BUF_SIZE - tail);
	unsigned char *from = (unsigned char *)in_ring_addr(ldata, tail);
	if (copy_to_user(*b, from, first))
		return -EFAULT;
	if (n > first && copy_to_user(*b + first, in_ring_addr(ldata, 0), n - first))
		return -EFAULT;
	tty_audit_add_data(tty, from, first);
	if (n > first)
		tty_audit_add_data(tty, in_ring_addr(ldata, 0), n - first);
	if (T_L(tty, ICANON) && !T_L(tty, ECHO)) {
		memset(from, 0, first);
		if (n > first)
			memset(in_ring_addr(ldata, 0), 0, n - first);
	}
	*b += n;
	*nr -= n;

	if (found)
		clear_bit(eol, ldata->line_marks);
	smp_store_release(&ldata->in_tail, ldata->in_tail + c);

	if (found)
		tty_audit_push();
	return 0;
}

// A background reader is stopped (or refused) before it takes any input; output through
// the console redirection is exempt.
int job_control(struct tty_struct *tty, struct file *file)
{
	if (file && tty_is_redirected_file(file))
		return 0;
	return __tty_check_change(tty, SIGTTIN);
}

ssize_t n_tty_read(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	unsigned char *b = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	int c;
	int minimum, time;
	ssize_t retval = 0;
	long timeout;
	int packet;
	size_t tail;

	c = job_control(tty, file);
	if (c < 0)
		return c;

	// Internal serialization of reads.
	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&ldata->atomic_read_lock))
			return -EAGAIN;
	} else {
		if (mutex_lock_interruptible(&ldata->atomic_read_lock))
			return -ERESTARTSYS;
	}

	down_read(&tty->termios_rwsem);

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!ldata->canonical) {
		minimum = CC(tty, VMIN);
		if (minimum) {
			time = (HZ / 10) * CC(tty, VTIME);
		} else {
			timeout = (HZ / 10) * CC(tty, VTIME);
			minimum = 1;
		}
	}

	packet = tty->packet;
	tail = ldata->in_tail;

	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		// First test for status change.
		if (packet && tty->link->ctrl_status) {
			unsigned char cs;
			if (b != buf)
				break;
			spin_lock_irq(&tty->link->ctrl_lock);
			cs = (unsigned char)tty->link->ctrl_status;
			tty->link->ctrl_status = 0;
			spin_unlock_irq(&tty->link->ctrl_lock);
			if (put_user(cs, b)) {
				retval = -EFAULT;
				break;
			}
			b++;
			nr--;
			break;
		}

		if (!input_available_p(tty, 0)) {
			up_read(&tty->termios_rwsem);
			tty_buffer_flush_work(tty->port);
			down_read(&tty->termios_rwsem);
			if (!input_available_p(tty, 0)) {
				if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
					retval = -EIO;
					break;
				}
				if (tty_hung_up_p(file))
					break;
				// A hangup in progress: the reader ends as at end of file.
				if (test_bit(TTY_HUPPING, &tty->flags))
					break;
				if (!timeout)
					break;
				if (file->f_flags & O_NONBLOCK || test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				up_read(&tty->termios_rwsem);

				timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);

				down_read(&tty->termios_rwsem);
				continue;
			}
		}

		if (ldata->canonical && !T_L(tty, EXTPROC)) {
			retval = canon_copy_from_read_buf(tty, &b, &nr);
			if (retval)
				break;
		} else {
			int uncopied;

			// Deal with packet mode.
			if (packet && b == buf) {
				if (put_user((unsigned char)TIOCPKT_DATA, b)) {
					retval = -EFAULT;
					break;
				}
				b++;
				nr--;
			}

			uncopied = copy_from_read_buf(tty, &b, &nr);
			uncopied += copy_from_read_buf(tty, &b, &nr);
			if (uncopied) {
				retval = -EFAULT;
				break;
			}
		}

		n_tty_check_unthrottle(tty);

		if (b - buf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	if (tail != ldata->in_tail)
		n_tty_kick_worker(tty);
	up_read(&tty->termios_rwsem);

	remove_wait_queue(&tty->read_wait, &wait);
	mutex_unlock(&ldata->atomic_read_lock);

	if (b - buf)
		retval = b - buf;

	return retval;
}

ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
{
	const unsigned char *b = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	int c;
	ssize_t retval = 0;

	// A background writer is stopped before anything is written.
	if (T_L(tty, TOSTOP) && !tty_is_redirected_file(file)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);

	// Write out any echoed characters that are still pending.
	process_echoes(tty);

	add_wait_queue(&tty->write_wait, &wait);
	while (1) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (T_O(tty, OPOST)) {
			while (nr > 0) {
				ssize_t num = process_output_block(tty, b, (unsigned int)nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= (size_t)num;
				if (nr == 0)
					break;
				c = *b;
				if (process_output((unsigned char)c, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			struct n_tty_ldata *ldata = (struct n_tty_ldata *)tty->disc_data;

			while (nr > 0) {
				mutex_lock(&ldata->output_lock);
				c = tty->ops->write(tty, b, (int)nr);
				mutex_unlock(&ldata->output_lock);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= (size_t)c;
			}
		}
		if (!nr)
			break;
		if ((file->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);

		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);

		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if (nr && tty->fasync)
		set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

__poll_t n_tty_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
	__poll_t mask = 0;

	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (input_available_p(tty, 1))
		mask |= EPOLLIN | EPOLLRDNORM;
	else {
		tty_buffer_flush_work(tty->port);
		if (input_available_p(tty, 1))
			mask |= EPOLLIN | EPOLLRDNORM;
	}
	if (tty->packet && tty->link->ctrl_status)
		mask |= EPOLLPRI | EPOLLIN | EPOLLRDNORM;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		mask |= EPOLLHUP;
	if (tty_hung_up_p(file))
		mask |= EPOLLHUP;
	if (tty->ops->write && !tty_is_writelocked(tty) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
	    tty_write_room(tty) > 0)
		mask |= EPOLLOUT | EPOLLWRNORM;
	return mask;
}

unsigned long inq_canon(struct n_tty_ldata *ldata)
{
	size_t nr, head, tail;

	if (ldata->line_end == ldata->in_tail)
		return 0;
	head = ldata->line_end;
	tail = ldata->in_tail;
	nr = head - tail;
	// Skip EOF-chars..
	while (MASK(head) != MASK(tail)) {
		if (test_bit(MASK(tail), ldata->line_marks) && in_ring_at(ldata, tail) == __DISABLED_CHAR)
			nr--;
		tail++;
	}
	return nr;
}

int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *ldata = (struct n_tty_ldata *)tty->disc_data;
	int retval;

	switch (cmd) {
	case TIOCOUTQ:
		return put_user((int)tty_chars_in_buffer(tty), (int __user *)arg);
	case TIOCINQ:
		down_write(&tty->termios_rwsem);
		if (T_L(tty, ICANON) && !T_L(tty, EXTPROC))
			retval = (int)inq_canon(ldata);
		else
			retval = (int)in_queued(ldata);
		up_write(&tty->termios_rwsem);
		return put_user((unsigned int)retval, (unsigned int __user *)arg);
	default:
		return n_tty_ioctl_helper(tty, file, cmd, arg);
	}
}

} // namespace

extern "C" {

struct tty_ldisc_ops n_tty_ops = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.receive_buf2 = n_tty_receive_buf2,
};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = n_tty_ops;
	ops->owner = nullptr;
	ops->refcount = ops->flags = 0;
}

}
