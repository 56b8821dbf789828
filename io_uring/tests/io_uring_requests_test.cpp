// Requests of the I/O ring on the host: a table of submission entries and the completions
// each must give (results, order, chains cancelled or not), timeouts by count and by the
// virtual clock, polls armed and removed, drain ordering, a punted read of an empty
// non-blocking pipe, the must-be-zero fields of the opcode table, and a teardown with
// requests of every kind outstanding.
#include "io_uring_fixture.h"

#include <string>

#include <ombri/file.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/shmem_fs.h>
#include <ombri/swap.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/time_types.h>

using namespace ring_test;
using cred_test::user_memory;

namespace {

// Two 4096-byte pages. The tests lean on this size: a read at offset 8000 finds 8192 - 8000 = 192
// bytes, and 32 writes of 256 bytes fill the file exactly.
constexpr size_t kFileBytes = 8192;

// A tmpfs file of kFileBytes bytes, byte i being i % 251, behind a descriptor.
std::string file_pattern()
{
	std::string bytes(kFileBytes, '\0');
	// 251 is not a divisor of a block or page size, so data taken from a wrong offset shows: byte
	// 256 is 5 and byte 4096 is 80, where a period of 256 would give 0 for both.
	for (size_t i = 0; i < kFileBytes; i++)
		bytes[i] = (char)(i % 251);
	return bytes;
}

struct data_file : shm_fd {
	data_file() : shm_fd("ring-data", file_pattern()) {}
};

// user_data is the tag the submission carried, which ties a completion to its entry; res is a byte
// count, an event mask or zero on success, and a negative errno on failure.
struct expect_cqe {
	u64 user_data;
	s32 res;
};

// Submits the entries in one call and waits for the completions listed, in that order.
void run_case(ring &rg, const std::vector<struct io_uring_sqe> &sqes, const std::vector<expect_cqe> &want)
{
	for (const auto &s : sqes)
		rg.push(s);
	// Refused entries count as submitted too: their error arrives as a completion, not through the
	// return value of enter.
	EXPECT_EQ(rg.enter((u32)sqes.size()), (long)sqes.size());
	EXPECT_TRUE(rg.wait_ready((u32)want.size()));
	// Give a stray extra completion time to show.
	for (int i = 0; i < 50; i++)
		host_yield();
	auto got = rg.reap();
	// The sizes must match before the loop indexes got by want's length. A failed ASSERT leaves
	// only this helper, so the caller goes on with its next case.
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(got[i].user_data, want[i].user_data) << "completion " << i;
		EXPECT_EQ(got[i].res, want[i].res) << "completion " << i << " of " << got[i].user_data;
		EXPECT_EQ(got[i].flags, 0u);
	}
}

TEST(IoUringRequests, EntriesAndTheirCompletions)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		ring rg(um, 8);
		ASSERT_EQ(rg.err, 0);
		data_file df;
		pipe_test::pipe_pair pp(um);
		ASSERT_EQ(pp.err, 0);
		// The one registered buffer, index 0, covers fixed up to but not including fixed + 8192. A
		// 16-byte read at fixed + 8176 ends exactly there and passes; at fixed + 8177 it would end
		// one byte past and gives -EFAULT.
		unsigned long fixed = am.alloc(8192, 4096);
		auto iov = um.alloc<struct iovec>();
		*iov = iovec{(void *)fixed, 8192};
		ASSERT_EQ(sys_io_uring_register((unsigned)rg.fd, IORING_REGISTER_BUFFERS, iov, 1), 0);
		unsigned long v16 = am.iovec_of(16, 0);
		// Long enough to run short at offset 8000, where 192 bytes are left, yet be read whole at
		// offset 0. That difference alone decides whether the linked NOP runs or is cancelled.
		unsigned long v400 = am.iovec_of(400, 0);
		unsigned long ts = am.alloc(16);
		// One second that is not stepped through here, so the timeout that counts completions has
		// to end by its count, with 0 rather than -ETIME.
		am.put(ts, __kernel_timespec{1, 0});

		struct io_uring_sqe nop_bad_flags = sqe_of(IORING_OP_NOP, -1, 1);
		nop_bad_flags.flags = 8;
		struct io_uring_sqe readv_buf_index = rw_sqe(IORING_OP_READV, df.fd, 0, v16, 1, 1);
		readv_buf_index.buf_index = 1;
		// The same refused read with the link flag, to head the chain of three: its failure has to
		// cancel both followers, the third through the second.
		struct io_uring_sqe readv_buf_index_link = readv_buf_index;
		readv_buf_index_link.flags = IOSQE_IO_LINK;
		// The address lies inside the registered buffer, so the index past the table's single
		// entry is what earns the -EFAULT.
		struct io_uring_sqe fixed_other_index = rw_sqe(IORING_OP_READ_FIXED, df.fd, 0, fixed, 16, 1);
		fixed_other_index.buf_index = 1;
		// For a timeout, addr points to one timespec and len has to be 1; off holds the number of
		// completions to wait for, 0 meaning none.
		struct io_uring_sqe timeout_len2 = rw_sqe(IORING_OP_TIMEOUT, -1, 0, ts, 2, 1);
		// Submitted ahead of the two NOPs it counts, so its completion, tagged 9, is expected
		// third.
		struct io_uring_sqe timeout_count2 = rw_sqe(IORING_OP_TIMEOUT, -1, 2, ts, 1, 9);
		struct io_uring_sqe fsync_flags2 = sqe_of(IORING_OP_FSYNC, df.fd, 1);
		fsync_flags2.fsync_flags = 2;
		struct io_uring_sqe fsync_addr = sqe_of(IORING_OP_FSYNC, df.fd, 1);
		fsync_addr.addr = 1;
		// A second file, because its row writes to it; df has to keep its pattern for the reads.
		// The flag is set on the open file itself.
		data_file nonblocking;
		nonblocking.file->f_flags |= O_NONBLOCK;
		struct io_uring_sqe poll_no_queue = sqe_of(IORING_OP_POLL_ADD, df.fd, 1);
		poll_no_queue.poll_events = EPOLLIN;
		// A removal looks for a poll whose user_data equals addr, and no poll here carries this
		// tag.
		struct io_uring_sqe poll_remove_unknown = sqe_of(IORING_OP_POLL_REMOVE, -1, 1);
		poll_remove_unknown.addr = 0x5555;

		// Each row lists the entries submitted together and their completions in the exact order
		// expected. The rows copy descriptors and addresses, so everything they name is set up
		// above.
		struct row {
			const char *what;
			std::vector<struct io_uring_sqe> sqes;
			std::vector<expect_cqe> want;
		} rows[] = {
			{"flags outside the three known", {nop_bad_flags}, {{1, -EINVAL}}},
			{"an opcode past TIMEOUT", {sqe_of(12, -1, 1)}, {{1, -EINVAL}}},
			{"a NOP", {sqe_of(IORING_OP_NOP, -1, 1)}, {{1, 0}}},
			{"a read of 16 bytes", {rw_sqe(IORING_OP_READV, df.fd, 0, v16, 1, 1)}, {{1, 16}}},
			{"a read from a descriptor that is not open", {rw_sqe(IORING_OP_READV, 77, 0, v16, 1, 1)}, {{1, -EBADF}}},
			{"a vector read with a buffer index", {readv_buf_index}, {{1, -EINVAL}}},
			{"a fixed read ending at the buffer's end",
			 {rw_sqe(IORING_OP_READ_FIXED, df.fd, 0, fixed + 8192 - 16, 16, 1)},
			 {{1, 16}}},
			{"a fixed read ending one byte past it",
			 {rw_sqe(IORING_OP_READ_FIXED, df.fd, 0, fixed + 8192 - 15, 16, 1)},
			 {{1, -EFAULT}}},
			{"a fixed read starting one byte before it",
			 {rw_sqe(IORING_OP_READ_FIXED, df.fd, 0, fixed - 1, 16, 1)},
			 {{1, -EFAULT}}},
			{"a fixed read of a buffer not registered", {fixed_other_index}, {{1, -EFAULT}}},
			{"a linked read that reads short cancels the next",
			 {rw_sqe(IORING_OP_READV, df.fd, 8000, v400, 1, 1, IOSQE_IO_LINK), sqe_of(IORING_OP_NOP, -1, 2)},
			 {{1, 192}, {2, -ECANCELED}}},
			{"a linked read that reads all lets the next run",
			 {rw_sqe(IORING_OP_READV, df.fd, 0, v400, 1, 1, IOSQE_IO_LINK), sqe_of(IORING_OP_NOP, -1, 2)},
			 {{1, 400}, {2, 0}}},
			{"a chain of three whose first fails",
			 {readv_buf_index_link,
			  rw_sqe(IORING_OP_NOP, -1, 0, 0, 0, 2, IOSQE_IO_LINK), sqe_of(IORING_OP_NOP, -1, 3)},
			 {{1, -EINVAL}, {2, -ECANCELED}, {3, -ECANCELED}}},
			{"a linked message on a pipe fails alone",
			 {rw_sqe(IORING_OP_SENDMSG, pp.fd[1], 0, 0, 0, 1, IOSQE_IO_LINK), sqe_of(IORING_OP_NOP, -1, 2)},
			 {{1, -ENOTSOCK}, {2, 0}}},
			{"a received message on a pipe", {sqe_of(IORING_OP_RECVMSG, pp.fd[0], 1)}, {{1, -ENOTSOCK}}},
			{"a poll removal of an unknown poll", {poll_remove_unknown}, {{1, -ENOENT}}},
			{"a poll of a file that names no wait queue completes once", {poll_no_queue}, {{1, (s32)EPOLLIN}}},
			{"a buffered write to a file opened non-blocking",
			 {rw_sqe(IORING_OP_WRITEV, nonblocking.fd, 0, v16, 1, 1)},
			 {{1, 16}}},
			{"a timeout of length 2", {timeout_len2}, {{1, -EINVAL}}},
			{"a timeout counting two completions",
			 {timeout_count2, sqe_of(IORING_OP_NOP, -1, 1), sqe_of(IORING_OP_NOP, -1, 2)},
			 {{1, 0}, {2, 0}, {9, 0}}},
			{"an fsync with flags 2", {fsync_flags2}, {{1, -EINVAL}}},
			{"an fsync with an address", {fsync_addr}, {{1, -EINVAL}}},
			{"an fsync to the end of the file", {sqe_of(IORING_OP_FSYNC, df.fd, 1)}, {{1, 0}}},
			{"a range sync", {sqe_of(IORING_OP_SYNC_FILE_RANGE, df.fd, 1)}, {{1, 0}}},
		};
		// The rows share one ring, so a completion left over from one row would upset the count of
		// the next.
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			run_case(rg, r.sqes, r.want);
		}
		// The reads above carried the file's bytes.
		std::string head(16, '\0');
		// These 16 bytes came from the fixed read that ends at the buffer's end. Had the refused
		// read one byte further on copied anything, they would be shifted by one.
		EXPECT_EQ(copy_from_user(head.data(), (const void *)(fixed + 8192 - 16), 16), 0UL);
		EXPECT_EQ(head, df.read_back(16));
	});
}

TEST(IoUringRequests, WritesThenReadsCarryTheBytes)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		ring rg(um, 32);
		ASSERT_EQ(rg.err, 0);
		data_file df;
		// 32 writes of 256 bytes, each of its own byte, then 32 reads into fresh buffers.
		std::vector<struct io_uring_sqe> writes, reads;
		std::vector<expect_cqe> want;
		std::vector<unsigned long> bufs(32);
		// Entry i covers bytes i * 256 to i * 256 + 255, the last one 7936 to 8191, so no two
		// writes overlap and their order does not matter.
		for (u64 i = 0; i < 32; i++) {
			writes.push_back(rw_sqe(IORING_OP_WRITEV, df.fd, i * 256, am.iovec_of(256, (unsigned char)(0x40 + i)), 1, i));
			reads.push_back(rw_sqe(IORING_OP_READV, df.fd, i * 256, am.iovec_of(256, 0, &bufs[i]), 1, 100 + i));
		}
		for (const auto &s : writes)
			rg.push(s);
		// Submits 32 and waits for 32 completions; the return value counts submissions. The writes
		// have to be finished before the reads are queued, since entries without a link or drain
		// flag may run in any order.
		ASSERT_EQ(rg.enter(32, 32, IORING_ENTER_GETEVENTS), 32);
		ASSERT_TRUE(rg.wait_ready(32));
		auto cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 32u);
		u32 seen = 0;
		for (const auto &c : cqes) {
			EXPECT_EQ(c.res, 256);
			// One bit for each tag 0 to 31, whatever the order of completion. With exactly 32
			// completions, a full mask means that each tag came once.
			seen |= 1u << c.user_data;
		}
		EXPECT_EQ(seen, 0xffffffffu);
		for (const auto &s : reads)
			rg.push(s);
		ASSERT_EQ(rg.enter(32, 32, IORING_ENTER_GETEVENTS), 32);
		ASSERT_TRUE(rg.wait_ready(32));
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 32u);
		for (const auto &c : cqes)
			EXPECT_EQ(c.res, 256);
		for (u64 i = 0; i < 32; i++) {
			std::string got(256, '\0');
			EXPECT_EQ(copy_from_user(got.data(), (const void *)bufs[i], 256), 0UL);
			// The first check covers what the ring read into memory, the second what the file
			// itself holds.
			EXPECT_EQ(got, std::string(256, (char)(0x40 + i))) << i;
			EXPECT_EQ(df.read_back(256, (loff_t)(i * 256)), std::string(256, (char)(0x40 + i))) << i;
		}
	});
}

TEST(IoUringRequests, TimeoutsByTimeAndPollsRemoved)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		ring rg(um, 8);
		ASSERT_EQ(rg.err, 0);
		pipe_test::pipe_pair pp(um);
		ASSERT_EQ(pp.err, 0);
		unsigned long ts = am.alloc(16);
		am.put(ts, __kernel_timespec{0, 50 * 1000 * 1000});
		// Count 2 but only one other completion: the 50 ms pass first.
		rg.push(rw_sqe(IORING_OP_TIMEOUT, -1, 2, ts, 1, 7));
		rg.push(sqe_of(IORING_OP_NOP, -1, 1));
		ASSERT_EQ(rg.enter(2), 2);
		ASSERT_TRUE(rg.wait_ready(1));
		// At 49 ms only the NOP may have completed; two more steps make 51 and pass the 50 ms
		// limit.
		step_ms(49);
		EXPECT_EQ(rg.ready(), 1u);
		step_ms(2);
		ASSERT_TRUE(rg.wait_ready(2));
		auto cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 2u);
		EXPECT_EQ(cqes[1].user_data, 7u);
		EXPECT_EQ(cqes[1].res, -ETIME);
		// Without a count, completions do not end it; only its time does.
		rg.push(rw_sqe(IORING_OP_TIMEOUT, -1, 0, ts, 1, 8));
		// The timeout's off is 0, so these three completions must leave it pending.
		for (u64 i = 0; i < 3; i++)
			rg.push(sqe_of(IORING_OP_NOP, -1, 30 + i));
		ASSERT_EQ(rg.enter(4), 4);
		ASSERT_TRUE(rg.wait_ready(3));
		// Time for a timeout ended too early to show up as a fourth completion.
		for (int i = 0; i < 50; i++)
			host_yield();
		EXPECT_EQ(rg.reap().size(), 3u);
		step_ms(51);
		ASSERT_TRUE(rg.wait_ready(1));
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 1u);
		EXPECT_EQ(cqes[0].user_data, 8u);
		EXPECT_EQ(cqes[0].res, -ETIME);

		// A poll armed on the empty pipe, removed: both complete with 0.
		struct io_uring_sqe poll = sqe_of(IORING_OP_POLL_ADD, pp.fd[0], 20);
		poll.poll_events = EPOLLIN;
		rg.push(poll);
		ASSERT_EQ(rg.enter(1), 1);
		EXPECT_EQ(rg.ready(), 0u);
		struct io_uring_sqe remove = sqe_of(IORING_OP_POLL_REMOVE, -1, 21);
		// Names the poll by its user_data, 20, not by a pointer.
		remove.addr = 20;
		rg.push(remove);
		ASSERT_EQ(rg.enter(1), 1);
		ASSERT_TRUE(rg.wait_ready(2));
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 2u);
		std::vector<std::pair<u64, s32>> got = {{cqes[0].user_data, cqes[0].res}, {cqes[1].user_data, cqes[1].res}};
		// The two completions may come in either order, so they are sorted by user_data before the
		// comparison.
		if (got[1] < got[0])
		{
			auto t = got[0];
			got[0] = got[1];
			got[1] = t;
		}
		EXPECT_EQ(got[0], (std::pair<u64, s32>{20, 0}));
		EXPECT_EQ(got[1], (std::pair<u64, s32>{21, 0}));
		// A poll woken by a write from another CPU reports the events.
		rg.push(poll);
		ASSERT_EQ(rg.enter(1), 1);
		sim_task writer;
		writer.start(2, [&] {
			loff_t pos = 0;
			EXPECT_EQ(kernel_write(pp.wr, "x", 1, &pos), 1);
		});
		EXPECT_TRUE(writer.finish());
		ASSERT_TRUE(rg.wait_ready(1));
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 1u);
		// Only EPOLLIN was asked for, yet EPOLLRDNORM is reported too, unlike the poll in the
		// table, which completed at once with EPOLLIN alone.
		EXPECT_EQ(cqes[0].res, (s32)(EPOLLIN | EPOLLRDNORM));
	});
}

TEST(IoUringRequests, DrainWaitsForEveryEarlierEntry)
{
	as_ring_process([&](user_memory &um, anon_memory &) {
		ring rg(um, 8);
		ASSERT_EQ(rg.err, 0);
		pipe_test::pipe_pair pp(um);
		ASSERT_EQ(pp.err, 0);
		struct io_uring_sqe poll = sqe_of(IORING_OP_POLL_ADD, pp.fd[0], 1);
		poll.poll_events = EPOLLIN;
		struct io_uring_sqe drained = sqe_of(IORING_OP_NOP, -1, 2);
		// This NOP may not start until the poll ahead of it has completed, and the poll waits for
		// a byte in the pipe.
		drained.flags = IOSQE_IO_DRAIN;
		rg.push(poll);
		rg.push(drained);
		rg.push(sqe_of(IORING_OP_NOP, -1, 3)); // behind the drained one, without the flag
		ASSERT_EQ(rg.enter(3), 3);
		// A NOP finishes at once when it may run, so none ready after these turns shows that both
		// are held, the unflagged one as well.
		for (int i = 0; i < 200; i++)
			host_yield();
		EXPECT_EQ(rg.ready(), 0u);
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(pp.wr, "x", 1, &pos), 1);
		ASSERT_TRUE(rg.wait_ready(3));
		auto cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 3u);
		// The poll has to come first, as its completion releases the others; the order of those
		// two is left open and sorted away.
		EXPECT_EQ(cqes[0].user_data, 1u);
		std::vector<u64> rest = {cqes[1].user_data, cqes[2].user_data};
		if (rest[1] < rest[0])
		{
			u64 t = rest[0];
			rest[0] = rest[1];
			rest[1] = t;
		}
		EXPECT_EQ(rest, (std::vector<u64>{2, 3}));
	});
}

TEST(IoUringRequests, PuntedReadOfAnEmptyNonBlockingPipeAnswersEagain)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		ring rg(um, 2);
		ASSERT_EQ(rg.err, 0);
		pipe_test::pipe_pair pp(um, O_NONBLOCK);
		ASSERT_EQ(pp.err, 0);
		rg.push(rw_sqe(IORING_OP_READV, pp.fd[0], 0, am.iovec_of(8, 0), 1, 1));
		ASSERT_EQ(rg.enter(1), 1);
		// Nobody writes to this pipe, so a worker that ignored O_NONBLOCK would sleep in the read
		// and this wait would fail.
		ASSERT_TRUE(rg.wait_ready(1));
		auto cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 1u);
		EXPECT_EQ(cqes[0].res, -EAGAIN);
	});
}

TEST(IoUringRequests, MustBeZeroFieldsRefuseWithoutTouchingTheFile)
{
	// A field's name and a setter that gives it a nonzero value; the rows below refer to the
	// fields by name.
	struct field {
		const char *name;
		void (*set)(struct io_uring_sqe &);
	};
	const field fields[] = {
		{"addr", [](struct io_uring_sqe &s) { s.addr = 0x1000; }},
		{"ioprio", [](struct io_uring_sqe &s) { s.ioprio = 1; }},
		{"off", [](struct io_uring_sqe &s) { s.off = 1; }},
		{"len", [](struct io_uring_sqe &s) { s.len = 1; }},
		{"buf_index", [](struct io_uring_sqe &s) { s.buf_index = 1; }},
		{"poll_events", [](struct io_uring_sqe &s) { s.poll_events = 1; }},
		{"flags", [](struct io_uring_sqe &s) { s.flags = IOSQE_IO_DRAIN; }},
		{"timeout_flags", [](struct io_uring_sqe &s) { s.timeout_flags = 1; }},
	};
	// An opcode and the fields it requires to be zero. For a timeout that includes the entry's own
	// flags, so even a drain flag is refused.
	struct row {
		u8 opcode;
		std::vector<const char *> zero;
	} rows[] = {
		{IORING_OP_READV, {"buf_index"}},
		{IORING_OP_WRITEV, {"buf_index"}},
		{IORING_OP_FSYNC, {"addr", "ioprio", "buf_index"}},
		{IORING_OP_POLL_ADD, {"addr", "ioprio", "off", "len", "buf_index"}},
		{IORING_OP_POLL_REMOVE, {"ioprio", "off", "len", "buf_index", "poll_events"}},
		{IORING_OP_SYNC_FILE_RANGE, {"addr", "ioprio", "buf_index"}},
		{IORING_OP_TIMEOUT, {"flags", "ioprio", "buf_index", "timeout_flags"}},
	};
	as_ring_process([&](user_memory &um, anon_memory &am) {
		ring rg(um, 4);
		ASSERT_EQ(rg.err, 0);
		data_file df;
		const std::string before = df.read_back(kFileBytes);
		// The file starts with bytes 0 to 63, so a write wrongly let through would leave 0xee
		// there and fail the comparison at the end.
		unsigned long vec = am.iovec_of(64, 0xee);
		unsigned long ts = am.alloc(16);
		am.put(ts, __kernel_timespec{100, 0});
		// One submission for each opcode and field pair, 22 in all, so that a refusal can be put
		// down to a single field.
		for (const row &r : rows) {
			for (const char *name : r.zero) {
				SCOPED_TRACE(testing::Message() << "opcode " << (int)r.opcode << " field " << name);
				struct io_uring_sqe s = sqe_of(r.opcode, df.fd, 1);
				// The rest of the entry is made valid for its opcode; otherwise the -EINVAL could
				// come from something other than the field under test, such as a timeout whose len
				// is not 1.
				if (r.opcode == IORING_OP_READV || r.opcode == IORING_OP_WRITEV) {
					s.addr = vec;
					s.len = 1;
				} else if (r.opcode == IORING_OP_TIMEOUT) {
					s.addr = ts;
					s.len = 1;
				} else if (r.opcode == IORING_OP_POLL_ADD) {
					s.poll_events = EPOLLIN;
				}
				for (const field &f : fields)
					if (!strcmp(f.name, name))
						f.set(s);
				run_case(rg, {s}, {{1, -EINVAL}});
			}
		}
		EXPECT_EQ(df.read_back(kFileBytes), before);
	});
}

TEST(IoUringRequests, TeardownWithEverythingOutstandingFreesIt)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		// A baseline, so the later checks do not depend on requests that were in use before this
		// test.
		long requests = io_uring_requests_in_use();
		struct page *pinned = nullptr;
		int pins_before = 0;
		{
			ring rg(um, 16);
			ASSERT_EQ(rg.err, 0);
			pipe_test::pipe_pair empty(um), full(um);
			ASSERT_EQ(empty.err, 0);
			ASSERT_EQ(full.err, 0);
			// Fill the second pipe so that a write to it blocks.
			std::string chunk(4096, 'f');
			for (;;) {
				loff_t pos = 0;
				struct file *wr = full.wr;
				// Non-blocking for this one call, so that a full pipe returns an error and ends
				// the loop. The flag is cleared again before the break, because the ring's write
				// has to block later.
				wr->f_flags |= O_NONBLOCK;
				long n = kernel_write(wr, chunk.data(), chunk.size(), &pos);
				wr->f_flags &= ~O_NONBLOCK;
				if (n <= 0)
					break;
			}
			// A registered buffer, whose pages the ring pins until it goes
			// (registered first: a registration waits for every request in progress).
			unsigned long buf = am.alloc(8192, 4096);
			am.put<u64>(buf, 1);
			// The test's own reference keeps the page alive after the ring is gone, so its count
			// can still be read; it is part of pins_before and is dropped at the very end.
			ASSERT_EQ(get_user_pages_fast(buf, 1, 0, &pinned), 1);
			// Counted with no reference left in a CPU's batch of pages bound for the LRU.
			lru_add_drain();
			pins_before = page_count(pinned);
			auto iov = um.alloc<struct iovec>();
			*iov = iovec{(void *)buf, 8192};
			ASSERT_EQ(sys_io_uring_register((unsigned)rg.fd, IORING_REGISTER_BUFFERS, iov, 1), 0);
			unsigned long ts = am.alloc(16);
			// 1000 seconds, far beyond what this test lets pass, so neither timeout ends by time;
			// the second also waits for five completions that do not come before the close.
			am.put(ts, __kernel_timespec{1000, 0});
			struct io_uring_sqe poll = sqe_of(IORING_OP_POLL_ADD, empty.fd[0], 3);
			poll.poll_events = EPOLLIN;
			rg.push(rw_sqe(IORING_OP_READV, empty.fd[0], 0, am.iovec_of(8, 0), 1, 1));   // io_ring-wq
			rg.push(rw_sqe(IORING_OP_WRITEV, full.fd[1], 0, am.iovec_of(64, 1), 1, 2));  // io_ring-write-wq
			rg.push(poll);
			rg.push(rw_sqe(IORING_OP_TIMEOUT, -1, 0, ts, 1, 4));
			rg.push(rw_sqe(IORING_OP_TIMEOUT, -1, 5, ts, 1, 5));
			// Held back by drain behind all of the above: released only as they are
			// cancelled, it must not start a read that nothing would end.
			rg.push(rw_sqe(IORING_OP_READV, empty.fd[0], 0, am.iovec_of(8, 0), 1, 6, IOSQE_IO_DRAIN));
			ASSERT_EQ(rg.enter(6), 6);
			// Lets the workers pick up the read and the write and block in them, so the close
			// meets requests that are running as well as armed and deferred ones.
			for (int i = 0; i < 200; i++)
				host_yield();
			EXPECT_EQ(rg.ready(), 0u);
			EXPECT_EQ(io_uring_requests_in_use(), requests + 6);
			// Closed while both pipes are still open, so the ring has to end the blocked requests
			// itself and cannot rely on a pipe end closing to wake them.
			rg.close();
		}
		EXPECT_EQ(io_uring_requests_in_use(), requests);
		lru_add_drain();
		// Equal counts mean that the ring gave back the pin it took at registration.
		EXPECT_EQ(page_count(pinned), pins_before);
		put_page(pinned);
	});
}

} // namespace
