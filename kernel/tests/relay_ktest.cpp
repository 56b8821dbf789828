// Relay channels on the machine: a client of the suite's own keeps its buffer files in a
// tracefs directory ("relay_ktest"), opens its channel while CPU 3 is offline (CPU 3 gets its
// buffer when it comes back), and writes two records from every CPU at each write of its
// "request" file; usr/relay_reader.c polls, reads, maps and splices each CPU's file.
#include <ombri/cpu.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/ktest.h>
#include <ombri/relay.h>
#include <ombri/smp.h>
#include <ombri/sprintf.h>
#include <ombri/tracefs.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/relay_reader_slots.h"

// Embeds the reader program; the symbols relay_reader_a64 and relay_reader_a64_end bound the image
// that run_image gets.
KTEST_INCBIN(relay_reader_a64, OMBRI_USR_DIR "/relay_reader.a64.exec");

namespace {

// Shared by the test, the request file's handler and the per-CPU writer; set before the request
// file exists.
struct rchan *chan;
unsigned int requests;

// The buffer becomes the file's private data for relay_file_operations. The last argument is left
// alone, so each CPU keeps a buffer of its own.
struct dentry *create_file(const char *name, struct dentry *parent, umode_t mode, struct rchan_buf *buf, int *)
{
	return tracefs_create_file(name, mode, parent, buf, &relay_file_operations);
}

int remove_file(struct dentry *dentry)
{
	tracefs_remove(dentry);
	return 0;
}

const struct rchan_callbacks callbacks = {
	.subbuf_start = nullptr,
	.buf_mapped = nullptr,
	.buf_unmapped = nullptr,
	.create_buf_file = create_file,
	.remove_buf_file = remove_file,
};

// Runs on the CPU it writes for, because relay_write picks the buffer of the current CPU. The
// record is zero-filled first, so its full RR_RECORD bytes are defined whatever the text's length.
void write_records(void *)
{
	for (unsigned int k = 0; k < 2; k++) {
		char rec[RR_RECORD] = {};
		snprintf(rec, sizeof(rec), "cpu%u req%u rec%u", smp_processor_id(), requests, k);
		relay_write(chan, rec, sizeof(rec));
	}
}

ssize_t request_write(struct file *, const char __user *, size_t count, loff_t *)
{
	requests++;
	// The last argument makes each call wait, so all records are in place before the flush, which
	// closes the partly filled sub-buffers and makes them readable.
	unsigned int cpu;
	for_each_online_cpu(cpu)
		smp_call_function_single((int)cpu, write_records, nullptr, 1);
	relay_flush(chan);
	return (ssize_t)count;
}

const struct file_operations request_fops = {
	.write = request_write,
};

void read_mmap_splice_poll(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, cpu_down(3), 0);
	struct dentry *dir = tracefs_create_dir("relay_ktest", nullptr);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(dir));
	chan = relay_open("cpu", dir, 4096, 4, &callbacks, nullptr);
	KTEST_EXPECT(t, chan != nullptr);
	if (!chan)
		return;
	KTEST_EXPECT(t, *per_cpu_ptr(chan->buf, 3) == nullptr);
	KTEST_EXPECT_EQ(t, cpu_up(3), 0);
	KTEST_EXPECT(t, *per_cpu_ptr(chan->buf, 3) != nullptr);
	struct dentry *req = tracefs_create_file("request", 0200, dir, nullptr, &request_fops);
	requests = 0;

	exec_program::results r;
	int status = exec_program::run_image(&r, "/relay_reader.a64", relay_reader_a64, relay_reader_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, r.slot(RR_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, r.slot(RR_MOUNT), 1);
	KTEST_EXPECT_EQ(t, r.slot(RR_REQUEST), 2);
	// What the reader must report for every CPU, CPU 3 included. Each request leaves two records
	// per CPU, hence 2 * RR_RECORD for both the read and the splice.
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{RR_OPEN, 1},	      {RR_POLL_EMPTY, 0}, {RR_POLL_READY, 1},	       {RR_READ, 2 * RR_RECORD},
		{RR_READ_OK, 1},      {RR_POLL_AFTER, 0}, {RR_MMAP_BAD, -EINVAL}, {RR_MMAP_OK, 1},
		{RR_SPLICE, 2 * RR_RECORD}, {RR_SPLICE_OK, 1},
	};
	for (unsigned int c = 0; c < RR_CPUS; c++)
		for (const auto &a : answers) {
			// The answers lie in one block of RR_PER_CPU slots per CPU: for CPU 2, slot s is at
			// RR_CPU_BASE + 2 * RR_PER_CPU + s.
			s64 got = r.slot(RR_CPU_BASE + RR_PER_CPU * c + a.slot);
			if (got != a.want)
				ktest_fail(t, __FILE__, __LINE__, "CPU %u slot %u is %lld, expected %lld", c, a.slot,
					   (long long)got, (long long)a.want);
		}
	// The request file goes first so that no write can reach a closed channel. The directory goes
	// last, as closing the channel removes the buffer files in it.
	tracefs_remove(req);
	relay_close(chan);
	chan = nullptr;
	tracefs_remove(dir);
}

const struct ktest_case relay_cases[] = {
	KTEST_CASE(read_mmap_splice_poll),
	{},
};

} // namespace

KTEST_SUITE(relay, relay_cases);
