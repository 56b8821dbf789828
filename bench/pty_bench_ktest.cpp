// Benchmark under QEMU, one run: bytes per second from a pseudo-terminal's master to its raw
// slave, against the same bytes through a pipe, in 4 KiB writes.
//   tools/qemu-run --image build/image/Image-test --ktest pty_bench
#include <ombri/devpts_fs.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/ktest.h>
#include <ombri/mount.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/tty.h>
#include <uapi/ombri/fcntl.h>

namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kTotal = 8 << 20;

// Moves kTotal bytes from `in` to `out` in chunks; the nanoseconds it took, or 0 on a fault.
u64 stream(struct ktest *t, struct file *in, struct file *out, char *src, char *dst)
{
	u64 start = ktime_get_ns();
	for (size_t moved = 0; moved < kTotal; moved += kChunk) {
		loff_t pos = 0;
		if (kernel_write(in, src, kChunk, &pos) != (ssize_t)kChunk) {
			ktest_fail(t, __FILE__, __LINE__, "a short write at %zu", moved);
			return 0;
		}
		// A raw terminal may hand the chunk over in pieces.
		for (size_t got = 0; got < kChunk;) {
			ssize_t n = kernel_read(out, dst + got, kChunk - got, &pos);
			if (n <= 0) {
				ktest_fail(t, __FILE__, __LINE__, "read %zd at %zu", n, moved + got);
				return 0;
			}
			got += (size_t)n;
		}
	}
	u64 ns = ktime_get_ns() - start;
	KTEST_EXPECT_EQ(t, memcmp(src, dst, kChunk), 0);
	return ns;
}

void pty_against_pipe(struct ktest *t)
{
	struct file_system_type *type = get_fs_type("devpts");
	struct vfsmount *mnt = type ? vfs_kern_mount(type, 0, "devpts", nullptr) : (struct vfsmount *)ERR_PTR(-ENODEV);
	if (type)
		put_filesystem(type);
	KTEST_EXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	char *src = (char *)kmalloc(kChunk, GFP_KERNEL), *dst = (char *)kmalloc(kChunk, GFP_KERNEL);
	struct file *master = file_open_root(mnt->mnt_root, mnt, "ptmx", O_RDWR | O_NOCTTY, 0);
	struct file *slave = (struct file *)ERR_PTR(-ENOENT);
	struct file *ends[2] = {};
	u64 pty_ns = 0, pipe_ns = 0;
	KTEST_EXPECT(t, src && dst && !IS_ERR(master));
	if (!src || !dst || IS_ERR(master))
		goto out;
	for (size_t i = 0; i < kChunk; i++)
		src[i] = (char)(i * 13);
	{
		// Unlocked and raw: every byte reaches the reader as it was written.
		struct tty_struct *tty = file_tty(master);
		clear_bit(TTY_PTY_LOCK, &tty->flags);
		char name[12];
		snprintf(name, sizeof(name), "%d", tty->index);
		slave = file_open_root(mnt->mnt_root, mnt, name, O_RDWR | O_NOCTTY, 0);
		KTEST_EXPECT(t, !IS_ERR(slave));
		if (IS_ERR(slave))
			goto out;
		struct ktermios raw = tty->link->termios;
		raw.c_iflag = 0;
		raw.c_oflag = 0;
		raw.c_lflag = 0;
		raw.c_cc[VMIN] = 1;
		raw.c_cc[VTIME] = 0;
		KTEST_EXPECT_EQ(t, tty_set_termios(tty->link, &raw), 0);
	}
	pty_ns = stream(t, master, slave, src, dst);
	KTEST_EXPECT_EQ(t, create_pipe_files(ends, 0), 0);
	if (ends[0])
		pipe_ns = stream(t, ends[1], ends[0], src, dst);
	if (pty_ns && pipe_ns)
		pr_info("pty bench: %zu MiB master to raw slave %llu MB/s, through a pipe %llu MB/s\n", kTotal >> 20,
			(u64)kTotal * 1000 / pty_ns, (u64)kTotal * 1000 / pipe_ns);
out:
	if (ends[0]) {
		fput(ends[0]);
		fput(ends[1]);
	}
	if (!IS_ERR(slave))
		fput(slave);
	if (!IS_ERR(master))
		fput(master);
	kfree(src);
	kfree(dst);
	kern_unmount(mnt);
}

const struct ktest_case pty_bench_cases[] = {
	KTEST_CASE(pty_against_pipe),
	{},
};

} // namespace

KTEST_SUITE(pty_bench, pty_bench_cases);
