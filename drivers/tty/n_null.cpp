// N_NULL: a line discipline that takes a line, drops all its input and refuses reads and
// writes. It is what a line falls back to when no other discipline will open.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/tty.h>

namespace {

int n_null_open(struct tty_struct *) { return 0; }

void n_null_close(struct tty_struct *) {}

ssize_t n_null_read(struct tty_struct *, struct file *, unsigned char *, size_t) { return -EOPNOTSUPP; }

ssize_t n_null_write(struct tty_struct *, struct file *, const unsigned char *, size_t) { return -EOPNOTSUPP; }

void n_null_receivebuf(struct tty_struct *, const unsigned char *, const char *, int) {}

// The core hands receive_buf no more than receive_room, which stays 0 here: without this
// the input would pile up in the flip buffers instead of vanishing.
int n_null_receivebuf2(struct tty_struct *, const unsigned char *, const char *, int count) { return count; }

int n_null_init(void)
{
	BUG_ON(tty_register_ldisc(N_NULL, &null_ldisc));
	return 0;
}

} // namespace

extern "C" {

struct tty_ldisc_ops null_ldisc = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_null",
	.open = n_null_open,
	.close = n_null_close,
	.read = n_null_read,
	.write = n_null_write,
	.receive_buf = n_null_receivebuf,
	.receive_buf2 = n_null_receivebuf2,
};

}

device_initcall(n_null_init);
