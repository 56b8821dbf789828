// The random generator as user space reaches it: /dev/random and /dev/urandom, their
// ioctls, and getrandom.
#define pr_fmt(fmt) "random: " fmt

#include <ombri/random.h>
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <uapi/ombri/fcntl.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <uapi/ombri/random.h>
#include "random_internal.h"

// No suppression notice of its own: the missed count is told once, at readiness.
constinit struct ratelimit_state urandom_warn_limit = {__RAW_SPIN_LOCK_UNLOCKED(urandom_warn_limit.lock),
							 HZ, 3, 0, 0, 0, RATELIMIT_MSG_ON_RELEASE};
// Budget of printed warnings. It drops by one per printed line, and at zero urandom_read_iter just
// raises the missed count. With ratelimit_disable set, printing goes on and the value runs below
// zero.
int urandom_warn_left = 10;
int ratelimit_disable;

// Restores both limits together: the rate of three per HZ and the budget of ten. The numbers
// repeat the static initialisers above, so change them in both places.
void urandom_warn_limit_reset(void)
{
	ratelimit_state_init(&urandom_warn_limit, HZ, 3);
	ratelimit_set_flags(&urandom_warn_limit, RATELIMIT_MSG_ON_RELEASE);
	urandom_warn_left = 10;
}

namespace {

// Must stay a multiple of the ChaCha block. With 64-byte blocks the running total lands on 4096
// after 64 rounds, which is when the modulo tests below look for a signal.
constexpr size_t SIGNAL_CHECK_BYTES = 4096;

ssize_t random_read_to_user(struct iov_iter *iter)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	u8 block[CHACHA_BLOCK_SIZE];
	size_t ret = 0;

	// An empty request has to leave here, because the last line turns a total of zero into
	// -EFAULT.
	if (!iov_iter_count(iter))
		return 0;
	random_read_prepare(chacha_state);
	// Short reads are served from the output already sitting in the state, so no block is
	// generated. A 16-byte read takes words 4-7. The limit cannot grow past 32, as the words after
	// 11 are not output.
	if (iov_iter_count(iter) <= 32) {
		ret = copy_to_iter(&chacha_state[4], iov_iter_count(iter), iter);
		goto out_zero;
	}
	for (;;) {
		random_read_next_block(chacha_state, block);
		// A 100-byte read copies 64 bytes, then 36. The unused 28 bytes of the last block are
		// wiped with the rest.
		size_t want = min_t(size_t, iov_iter_count(iter), sizeof(block));
		size_t copied = copy_to_iter(block, want, iter);
		ret += copied;
		if (!iov_iter_count(iter) || copied != want)
			break;
		// Some bytes have been copied by now, so a signal ends the read with a short count, not an
		// error.
		if (ret % SIGNAL_CHECK_BYTES == 0 && signal_pending(current))
			break;
	}
	// The explicit form keeps the compiler from dropping a store to a buffer that is about to go
	// out of scope.
	memzero_explicit(block, sizeof(block));
out_zero:
	memzero_explicit(chacha_state, sizeof(chacha_state));
	return ret ? (ssize_t)ret : -EFAULT;
}

// Written data are mixed in, never credited: anyone may write.
ssize_t random_write_from_user(struct iov_iter *iter)
{
	u8 block[CHACHA_BLOCK_SIZE];
	size_t ret = 0;

	if (!iov_iter_count(iter))
		return 0;
	for (;;) {
		size_t want = min_t(size_t, iov_iter_count(iter), sizeof(block));
		size_t copied = copy_from_iter(block, want, iter);
		ret += copied;
		// Mixes what arrived, not what was wanted: after a fault the tail of the block holds no
		// new user data.
		random_mix_bytes(block, copied);
		if (!iov_iter_count(iter) || copied != want)
			break;
		if (ret % SIGNAL_CHECK_BYTES == 0 && signal_pending(current))
			break;
	}
	memzero_explicit(block, sizeof(block));
	return ret ? (ssize_t)ret : -EFAULT;
}

// Does not wait for readiness. An early read is logged or counted, then served like any other.
ssize_t urandom_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	(void)kiocb;
	if (!rng_is_initialized()) {
		if (!ratelimit_disable && urandom_warn_left <= 0) {
			++urandom_warn_limit.missed;
		} else if (ratelimit_disable || __ratelimit(&urandom_warn_limit)) {
			--urandom_warn_left;
			pr_notice("%s: uninitialized urandom read (%zu bytes read)\n", current->comm,
				  iov_iter_count(iter));
		}
	}
	return random_read_to_user(iter);
}

ssize_t random_dev_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	// A caller that asked not to block gets -EAGAIN before the wait below can put it to sleep.
	if (!rng_is_initialized() && ((kiocb->ki_flags & IOCB_NOWAIT) || (kiocb->ki_filp->f_flags & O_NONBLOCK)))
		return -EAGAIN;
	int ret = wait_for_random_bytes();
	if (ret)
		return ret;
	return random_read_to_user(iter);
}

ssize_t random_dev_write_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	(void)kiocb;
	return random_write_from_user(iter);
}

__poll_t random_dev_poll(struct file *file, poll_table *wait)
{
	// Joins the queue before testing readiness, so a generator that becomes ready in between still
	// wakes the poller.
	random_wait_queue_add(file, wait);
	// Before readiness the device polls as writable, which invites a feeder to supply entropy;
	// afterwards it polls as readable.
	return rng_is_initialized() ? EPOLLIN | EPOLLRDNORM : EPOLLOUT | EPOLLWRNORM;
}

// The 32-bit ioctls carry the same structures: only the pointer needs widening.
long random_dev_compat_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	return random_dev_ioctl(f, cmd, (unsigned long)(u32)arg);
}

} // namespace

long random_dev_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	(void)f;
	int __user *p = (int __user *)arg;
	int ent_count;

	switch (cmd) {
	case RNDGETENTCNT:
		ent_count = (int)random_credited_bits();
		if (put_user(ent_count, p))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		// Once the generator is ready the credit is dropped, yet the caller still sees success.
		if (!rng_is_initialized())
			random_credit_bits((size_t)ent_count);
		return 0;
	case RNDADDENTROPY: {
		struct iov_iter iter;
		struct iovec iov;
		int len;

		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// The argument is two ints followed by the data: the credit at offset 0, the length at 4,
		// the bytes at 8. Each p++ steps over one int, leaving p at the data.
		if (get_user(ent_count, p++))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (get_user(len, p++))
			return -EFAULT;
		long ret = import_single_range(WRITE, p, (size_t)len, &iov, &iter);
		if (unlikely(ret))
			return ret;
		ret = random_write_from_user(&iter);
		if (unlikely(ret < 0))
			return ret;
		// Credit needs the whole buffer. After a short copy the bytes already taken stay mixed in,
		// but count for nothing.
		if (unlikely(ret != len))
			return -EFAULT;
		if (!rng_is_initialized())
			random_credit_bits((size_t)ent_count);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		// The pool is a hash: there is nothing to clear, and credit never goes back.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return 0;
	case RNDRESEEDCRNG:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!rng_is_initialized())
			return -ENODATA;
		crng_reseed();
		return 0;
	default:
		return -EINVAL;
	}
}

constinit const struct file_operations random_fops = []() consteval {
	struct file_operations f = {};
	f.llseek = noop_llseek;
	f.read_iter = random_dev_read_iter;
	f.write_iter = random_dev_write_iter;
	f.poll = random_dev_poll;
	f.unlocked_ioctl = random_dev_ioctl;
	f.compat_ioctl = random_dev_compat_ioctl;
	return f;
}();

// Has no poll hook, unlike random_fops, since reads here do not wait for readiness.
constinit const struct file_operations urandom_fops = []() consteval {
	struct file_operations f = {};
	f.llseek = noop_llseek;
	f.read_iter = urandom_read_iter;
	f.write_iter = random_dev_write_iter;
	f.unlocked_ioctl = random_dev_ioctl;
	f.compat_ioctl = random_dev_compat_ioctl;
	return f;
}();

namespace {
long do_getrandom(char __user *ubuf, size_t len, unsigned int flags)
{
	struct iov_iter iter;
	struct iovec iov;

	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	// Insecure output from the blocking pool is a contradiction.
	if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
		return -EINVAL;
	// GRND_INSECURE skips the wait entirely. GRND_RANDOM changes nothing from here on: both kinds
	// of request share one generator.
	if (!rng_is_initialized() && !(flags & GRND_INSECURE)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		int ret = wait_for_random_bytes();
		if (unlikely(ret))
			return ret;
	}
	int ret = import_single_range(READ, ubuf, len, &iov, &iter);
	if (unlikely(ret))
		return ret;
	return random_read_to_user(&iter);
}
} // namespace

SYSCALL_DEFINE3(getrandom, char __user *, ubuf, size_t, len, unsigned int, flags)
{
	return do_getrandom(ubuf, len, flags);
}

// The 32-bit table takes the same call; its length is widened from 32 bits.
COMPAT_SYSCALL_DEFINE3(getrandom, char __user *, ubuf, size_t, len, unsigned int, flags)
{
	return do_getrandom(ubuf, len, flags);
}
