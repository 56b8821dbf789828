// Benchmark under QEMU, one run: 64 KiB written into a pipe and read back out (one full
// ring each way), against a memcpy of the same 64 KiB between two kernel buffers.
//   tools/qemu-run --image build/image/Image-test --ktest pipe_bench
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/ktest.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

namespace {

constexpr size_t kBytes = 64 * 1024;
constexpr int kRounds = 2000;

void pipe_against_memcpy(struct ktest *t)
{
	struct file *ends[2];
	int err = create_pipe_files(ends, 0);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return;
	char *src = (char *)kmalloc(kBytes, GFP_KERNEL), *dst = (char *)kmalloc(kBytes, GFP_KERNEL);
	KTEST_EXPECT(t, src && dst);
	if (!src || !dst)
		goto out;
	for (size_t i = 0; i < kBytes; i++)
		src[i] = (char)(i * 13);
	{
		u64 start = ktime_get_ns();
		for (int r = 0; r < kRounds; r++) {
			loff_t pos = 0;
			if (kernel_write(ends[1], src, kBytes, &pos) != (ssize_t)kBytes ||
			    kernel_read(ends[0], dst, kBytes, &pos) != (ssize_t)kBytes) {
				ktest_fail(t, __FILE__, __LINE__, "round %d moved less than 64 KiB", r);
				goto out;
			}
		}
		u64 pipe_ns = ktime_get_ns() - start;
		KTEST_EXPECT_EQ(t, memcmp(src, dst, kBytes), 0);
		memset(dst, 0, kBytes);
		start = ktime_get_ns();
		for (int r = 0; r < kRounds; r++) {
			memcpy(dst, src, kBytes);
			__asm__ __volatile__("" ::"r"(dst) : "memory");
		}
		u64 memcpy_ns = ktime_get_ns() - start;
		KTEST_EXPECT_EQ(t, memcmp(src, dst, kBytes), 0);
		if (pipe_ns && memcpy_ns)
			pr_info("pipe bench: 64 KiB through a pipe %llu ns, memcpy %llu ns, ratio %llu.%02llu\n",
				pipe_ns / kRounds, memcpy_ns / kRounds, pipe_ns / memcpy_ns, pipe_ns * 100 / memcpy_ns % 100);
	}
out:
	kfree(src);
	kfree(dst);
	fput(ends[0]);
	fput(ends[1]);
}

const struct ktest_case pipe_bench_cases[] = {
	KTEST_CASE(pipe_against_memcpy),
	{},
};

} // namespace

KTEST_SUITE(pipe_bench, pipe_bench_cases);
