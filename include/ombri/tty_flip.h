/* The producer side of the flip buffers: how a driver hands received characters to its
 * line without sleeping. */
#ifndef OMBRI_TTY_FLIP_H
#define OMBRI_TTY_FLIP_H

#include <ombri/tty.h>

__BEGIN_DECLS
int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size);
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
void tty_schedule_flip(struct tty_port *port);
int __tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag);
int tty_insert_flip_string_and_push_buffer(struct tty_port *port, const unsigned char *chars, size_t size);
void tty_flip_work_fn(struct work_struct *work);
__END_DECLS

static inline int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
	struct tty_buffer *tb = port->buf.tail;
	int change = (tb->flags & TTYB_NORMAL) && (flag != TTY_NORMAL);

	if (!change && tb->used < tb->size) {
		if (~tb->flags & TTYB_NORMAL)
			*flag_buf_ptr(tb, tb->used) = flag;
		*char_buf_ptr(tb, tb->used++) = ch;
		return 1;
	}
	return __tty_insert_flip_char(port, ch, flag);
}

static inline int tty_insert_flip_string(struct tty_port *port, const unsigned char *chars, size_t size)
{
	return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

#endif
