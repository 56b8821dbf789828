// The trace ring buffer: record and page encoding, the writer's page crossing in both
// modes, nesting, discards, the readers, resizing and reset.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../ring_buffer_internal.h"
#include <asm/host.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/poll.h>
#include <ombri/gfp.h>
#include <ombri/preempt.h>
#include <ombri/trace_seq.h>

namespace {

// A clock the test moves by hand, per host thread (each thread plays one CPU).
thread_local u64 test_now;
u64 test_clock(void) { return test_now; }

// Gives each test a ring and a clock that stands at 1000 until the test moves it. Tests call
// make() themselves to choose size, mode and CPUs. The CPU globals are saved when the fixture is
// constructed, before make() changes them, and TearDown() puts them back so that the next test
// starts from the same machine.
struct RingBuffer : testing::Test {
	struct ring_buffer *rb = nullptr;
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	struct cpumask saved_online = __cpu_online_mask;

	void SetUp() override
	{
		// A resize queues its page changes on the system queue.
		host_workqueue_early();
		host_cpu_id = 0;
		test_now = 1000;
	}
	void TearDown() override
	{
		ring_buffer_free(rb);
		nr_cpu_ids = saved_nr_cpu_ids;
		__cpu_online_mask = saved_online;
		host_cpu_id = 0;
	}
	void make(unsigned long size, unsigned int flags = RB_FL_OVERWRITE, unsigned int cpus = 1)
	{
		nr_cpu_ids = cpus;
		// The CPUs are marked online before the allocation, because a CPU that is not online then
		// gets a ring without pages.
		for (unsigned int c = 0; c < cpus; c++)
			cpumask_set_cpu(c, &__cpu_online_mask);
		rb = ring_buffer_alloc(size, flags);
		ASSERT_NE(rb, nullptr);
		ring_buffer_set_clock(rb, test_clock);
	}
	// Reaches into the internal state of one CPU's ring, for checks that the public calls cannot
	// make.
	struct rb_cpu_buffer *cpu(int c = 0) { return rb->buffers[c]; }

	// Writes one record whose payload starts with its number.
	int write_numbered(u32 n, unsigned long len)
	{
		// The number takes the first four bytes, so len must be at least 4. The result is 0, or
		// -EBUSY when the ring refuses the record.
		std::vector<unsigned char> data(len, 0xab);
		memcpy(data.data(), &n, sizeof(n));
		return ring_buffer_write(rb, len, data.data());
	}
	static u32 number_of(struct ring_buffer_event *e)
	{
		u32 n;
		// The number is copied out bytewise, as it was put in, so payload alignment does not
		// matter.
		memcpy(&n, ring_buffer_event_data(e), sizeof(n));
		return n;
	}
};

// 400-byte payloads make 408-byte records: exactly ten to a page.
constexpr unsigned long kTenPerPage = 400;

TEST_F(RingBuffer, RecordSizesFollowThePayload)
{
	make(3 * BUF_PAGE_SIZE);
	// The total is the header plus the padded payload. For 5 bytes, 9 rounds to 12 and is raised
	// to 16, so type_len is 3 words and the event length 12. A payload of 112 is 28 words, the
	// largest type_len. At 113, type_len is 0 and a length word is added: 116 + 4 + 4 = 124, with
	// 120 stored.
	struct {
		unsigned long payload;
		unsigned long total;
		unsigned int type_len;
		u32 length_word;
		unsigned int event_length;
	} cases[] = {
		{ 0, 8, 1, 0, 4 },     { 4, 8, 1, 0, 4 },       { 5, 16, 3, 0, 12 },
		{ 6, 16, 3, 0, 12 },   { 8, 16, 3, 0, 12 },     { 9, 16, 3, 0, 12 },
		{ 112, 116, 28, 0, 112 }, { 113, 124, 0, 120, 116 }, { 4072, 4080, 0, 4076, 4072 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.payload);
		// Each case starts on an empty ring, so the write index of the tail page is the size of
		// this one record.
		ring_buffer_reset(rb);
		struct ring_buffer_event *a = ring_buffer_lock_reserve(rb, c.payload);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(a->type_len, c.type_len);
		if (!c.type_len)
			EXPECT_EQ(a->array[0], c.length_word);
		EXPECT_EQ(ring_buffer_event_length(a), c.event_length);
		EXPECT_EQ(ring_buffer_unlock_commit(rb, a), 0);
		EXPECT_EQ(rb_page_write(cpu()->tail_page), c.total);
	}
	// 4073 rounds up to 4076, and with 8 bytes of header that is 4084, more than the 4080 bytes a
	// page can hold.
	EXPECT_EQ(ring_buffer_lock_reserve(rb, 4073), nullptr);
	EXPECT_EQ(ring_buffer_write(rb, 4073, "x"), -EBUSY);
}

TEST_F(RingBuffer, SizesRoundUpToPagesWithAtLeastTwo)
{
	// One byte more than a full page already needs the next page: 12241 is 3 * 4080 + 1 and gives
	// 4 pages. Smaller sizes stop at two pages.
	for (auto [size, pages] : std::vector<std::pair<unsigned long, unsigned long>>{
		     { 0, 2 }, { 1, 2 }, { 4081, 2 }, { 12241, 4 } }) {
		make(size);
		EXPECT_EQ(ring_buffer_nr_pages(rb, 0), pages) << size;
		EXPECT_EQ(ring_buffer_size(rb, 0), pages * BUF_PAGE_SIZE);
		ring_buffer_free(rb);
		// Cleared so that TearDown() does not free the same ring again.
		rb = nullptr;
	}
}

TEST_F(RingBuffer, HeaderTextsDescribeTheEncoding)
{
	// The texts are compared literally because user-space readers parse them to find their way
	// through raw pages. The overwrite field shares offset 8 with commit, as it is a part of that
	// word.
	static struct trace_seq s;
	memset(&s, 0, sizeof(s));
	EXPECT_EQ(ring_buffer_print_page_header(&s), 1);
	EXPECT_EQ(std::string(s.buffer, trace_seq_used(&s)),
		  "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
		  "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
		  "\tfield: int overwrite;\toffset:8;\tsize:1;\tsigned:1;\n"
		  "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n");
	memset(&s, 0, sizeof(s));
	EXPECT_EQ(ring_buffer_print_entry_header(&s), 1);
	EXPECT_EQ(std::string(s.buffer, trace_seq_used(&s)),
		  "# compressed entry header\n"
		  "\ttype_len    :    5 bits\n"
		  "\ttime_delta  :   27 bits\n"
		  "\tarray       :   32 bits\n"
		  "\n"
		  "\tpadding     : type == 29\n"
		  "\ttime_extend : type == 30\n"
		  "\ttime_stamp : type == 31\n"
		  "\tdata max type_len  == 28\n");
	// A sequence that is already full reports it.
	s.full = 1;
	EXPECT_EQ(ring_buffer_print_entry_header(&s), 0);
}

TEST_F(RingBuffer, OverwriteReportsLostRecordsOnce)
{
	// Three pages hold 30 records, so the second 30 push out the first 30, a page at a time.
	make(3 * BUF_PAGE_SIZE);
	for (u32 n = 0; n < 60; n++)
		ASSERT_EQ(write_numbered(n, kTenPerPage), 0);
	EXPECT_EQ(ring_buffer_overrun_cpu(rb, 0), 30u);
	EXPECT_EQ(ring_buffer_entries_cpu(rb, 0), 30u);

	// The odd start value shows that the consume call really sets the count.
	unsigned long lost = 99;
	u64 ts;
	struct ring_buffer_event *e = ring_buffer_consume(rb, 0, &ts, &lost);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(number_of(e), 30u);
	// The loss is told with the first record after the gap, and the count is zero from then on.
	EXPECT_EQ(lost, 30u);
	for (u32 n = 31; n < 60; n++) {
		e = ring_buffer_consume(rb, 0, &ts, &lost);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(number_of(e), n);
		EXPECT_EQ(lost, 0u);
	}
	EXPECT_EQ(ring_buffer_consume(rb, 0, &ts, &lost), nullptr);
	EXPECT_TRUE(ring_buffer_empty(rb));
	EXPECT_EQ(ring_buffer_read_events_cpu(rb, 0), 30u);
}

TEST_F(RingBuffer, ProducerConsumerModeDropsWhenFull)
{
	// Without the overwrite flag the five pages take 50 records, and later ones are refused so
	// that the old ones survive.
	make(5 * BUF_PAGE_SIZE, 0);
	for (u32 n = 0; n < 50; n++)
		ASSERT_EQ(write_numbered(n, kTenPerPage), 0);
	for (u32 n = 50; n < 55; n++)
		EXPECT_EQ(write_numbered(n, kTenPerPage), -EBUSY);
	// Refused new records count as dropped, not as overrun, which counts old records that were
	// overwritten.
	EXPECT_EQ(ring_buffer_dropped_events_cpu(rb, 0), 5u);
	EXPECT_EQ(ring_buffer_overrun_cpu(rb, 0), 0u);
	EXPECT_EQ(ring_buffer_entries_cpu(rb, 0), 50u);
	// The oldest record is still there; reading one page makes room again.
	for (u32 n = 0; n < 10; n++)
		ASSERT_EQ(number_of(ring_buffer_consume(rb, 0, nullptr, nullptr)), n);
	EXPECT_EQ(write_numbered(100, kTenPerPage), 0);
}

TEST_F(RingBuffer, InterruptingWriterLandsAfterTheOpenRecordWithDeltaZero)
{
	make(3 * BUF_PAGE_SIZE);
	ASSERT_EQ(write_numbered(1, 8), 0);
	test_now = 2000;
	struct ring_buffer_event *outer = ring_buffer_lock_reserve(rb, 8);
	ASSERT_NE(outer, nullptr);
	*(u32 *)ring_buffer_event_data(outer) = 2;

	// The ring tells contexts apart by the preempt count, so raising it makes the next writer look
	// like a hard interrupt on the same CPU.
	preempt_count_add(HARDIRQ_OFFSET);
	test_now = 2500;
	struct ring_buffer_event *inner = ring_buffer_lock_reserve(rb, 8);
	ASSERT_NE(inner, nullptr);
	// An 8-byte payload takes a 16-byte record, so the inner record follows directly.
	EXPECT_EQ((unsigned char *)inner, (unsigned char *)outer + 16);
	// The clock has moved to 2500, but the outer record is still open, so the inner one gets no
	// time of its own and later reads back at 2000.
	EXPECT_EQ(inner->time_delta, 0u);
	*(u32 *)ring_buffer_event_data(inner) = 3;
	ring_buffer_unlock_commit(rb, inner);
	preempt_count_sub(HARDIRQ_OFFSET);

	// Nothing past the open record is visible yet.
	u64 ts;
	// The inner commit does not publish anything while the outer writer is still open; the reader
	// stops after record 1.
	EXPECT_EQ(number_of(ring_buffer_consume(rb, 0, &ts, nullptr)), 1u);
	EXPECT_EQ(ring_buffer_consume(rb, 0, &ts, nullptr), nullptr);

	// The outermost commit makes both records visible at once.
	ring_buffer_unlock_commit(rb, outer);
	ASSERT_EQ(number_of(ring_buffer_consume(rb, 0, &ts, nullptr)), 2u);
	EXPECT_EQ(ts, 2000u);
	ASSERT_EQ(number_of(ring_buffer_consume(rb, 0, &ts, nullptr)), 3u);
	EXPECT_EQ(ts, 2000u);
	// Balanced commits must leave no open writer and no context bit, or later writers in this
	// context would be refused.
	EXPECT_EQ(local_read(&cpu()->committing), 0);
	EXPECT_EQ(cpu()->current_context, 0u);
}

TEST_F(RingBuffer, OneContextNestsOnceThroughTheTransitionBit)
{
	make(3 * BUF_PAGE_SIZE);
	struct ring_buffer_event *a = ring_buffer_lock_reserve(rb, 8);
	// The second reserve in the same context is let through once, since an interrupt may arrive
	// before the preempt count shows it.
	struct ring_buffer_event *b = ring_buffer_lock_reserve(rb, 8);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// With the extra level used up, a third reserve is taken for recursion and refused.
	EXPECT_EQ(ring_buffer_lock_reserve(rb, 8), nullptr);

	// An explicit nest allows one more level in the same context.
	ring_buffer_nest_start(rb);
	struct ring_buffer_event *c = ring_buffer_lock_reserve(rb, 8);
	ASSERT_NE(c, nullptr);
	ring_buffer_unlock_commit(rb, c);
	ring_buffer_nest_end(rb);

	// Nested records are committed innermost first, each giving back the level it took.
	ring_buffer_unlock_commit(rb, b);
	ring_buffer_unlock_commit(rb, a);
	EXPECT_EQ(cpu()->current_context, 0u);
	EXPECT_EQ(ring_buffer_entries_cpu(rb, 0), 3u);
}

TEST_F(RingBuffer, TimeRecordsForLargeStepsAndAbsoluteMode)
{
	make(3 * BUF_PAGE_SIZE);
	ASSERT_EQ(write_numbered(1, 8), 0);
	// The largest 27-bit delta is 2^27 - 1, so this step needs a time record in front of the data.
	// The reserve returns the event at that time record, and the data accessors skip over it.
	test_now += (1ULL << 27) + 5;
	struct ring_buffer_event *e = ring_buffer_lock_reserve(rb, 8);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->type_len, (u32)RINGBUF_TYPE_TIME_EXTEND);
	EXPECT_EQ(ring_buffer_event_time_stamp(e), (1ULL << 27) + 5);
	ring_buffer_unlock_commit(rb, e);

	// From here on each record carries a full time stamp, however small its step is.
	ring_buffer_set_time_stamp_abs(rb, true);
	test_now = 0x123456789ULL;
	e = ring_buffer_lock_reserve(rb, 8);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->type_len, (u32)RINGBUF_TYPE_TIME_STAMP);
	EXPECT_EQ(ring_buffer_event_time_stamp(e), 0x123456789ULL);
	ring_buffer_unlock_commit(rb, e);

	// The first time comes from the page stamp, the second adds the extended delta to it, and the
	// third is the absolute value itself.
	u64 expect[] = { 1000, 1000 + (1ULL << 27) + 5, 0x123456789ULL };
	for (u64 want : expect) {
		u64 ts;
		ASSERT_NE(ring_buffer_consume(rb, 0, &ts, nullptr), nullptr);
		EXPECT_EQ(ts, want);
	}
}

TEST_F(RingBuffer, DiscardGivesBackTheLastReservationOnly)
{
	make(3 * BUF_PAGE_SIZE);
	ASSERT_EQ(write_numbered(1, 8), 0);
	unsigned long bytes = ring_buffer_bytes_cpu(rb, 0);
	struct ring_buffer_event *b = ring_buffer_lock_reserve(rb, 8);
	ring_buffer_discard_commit(rb, b);
	// The record was still the last one on its page, so the write index simply moves back and no
	// trace of it remains.
	EXPECT_EQ(ring_buffer_bytes_cpu(rb, 0), bytes);
	struct ring_buffer_event *c = ring_buffer_lock_reserve(rb, 8);
	// The next reserve gets the same address again, which shows that the space was really
	// returned.
	EXPECT_EQ(c, b);
	*(u32 *)ring_buffer_event_data(c) = 2;
	ring_buffer_unlock_commit(rb, c);

	// A time record goes with the record it belongs to.
	test_now += 1ULL << 28;
	struct ring_buffer_event *t = ring_buffer_lock_reserve(rb, 8);
	ASSERT_EQ(t->type_len, (u32)RINGBUF_TYPE_TIME_EXTEND);
	// The reservation took 24 bytes: 8 for the time record and 16 for the data record. The discard
	// must give back both.
	unsigned long bytes_before = ring_buffer_bytes_cpu(rb, 0) - 24;
	ring_buffer_discard_commit(rb, t);
	EXPECT_EQ(ring_buffer_bytes_cpu(rb, 0), bytes_before);

	// Not the last one any more: it becomes padding that readers skip.
	struct ring_buffer_event *d = ring_buffer_lock_reserve(rb, 8);
	// A record written from the simulated interrupt lands behind d, so d's space can no longer be
	// taken back.
	preempt_count_add(HARDIRQ_OFFSET);
	ASSERT_EQ(write_numbered(4, 8), 0);
	preempt_count_sub(HARDIRQ_OFFSET);
	ring_buffer_discard_commit(rb, d);
	// A time record in front takes two 4-byte units, so the data record then starts at d + 2.
	struct ring_buffer_event *d_data = d->type_len == RINGBUF_TYPE_TIME_EXTEND ? d + 2 : d;
	EXPECT_EQ(d_data->type_len, (u32)RINGBUF_TYPE_PADDING);
	// The length of the padding leaves out its first word: 16 - 4 = 12. Readers use it to step to
	// record 4.
	EXPECT_EQ(d_data->array[0], 12u);

	std::vector<u32> seen;
	while (struct ring_buffer_event *e = ring_buffer_consume(rb, 0, nullptr, nullptr))
		seen.push_back(number_of(e));
	EXPECT_EQ(seen, (std::vector<u32>{ 1, 2, 4 }));
	EXPECT_EQ(ring_buffer_entries_cpu(rb, 0), 0u);
}

TEST_F(RingBuffer, FirstRecordOfEachPageCarriesThePageTime)
{
	make(4 * BUF_PAGE_SIZE);
	// 25 records fill two pages and half of a third, with the clock moving by 10 for each record.
	for (u32 n = 0; n < 25; n++) {
		test_now = 1000 + 10 * n;
		ASSERT_EQ(write_numbered(n, kTenPerPage), 0);
	}
	struct rb_page_desc *page = cpu()->head_page;
	for (int p = 0; p < 3; p++, rb_inc_page(&page)) {
		// The pages begin with records 0, 10 and 20, so they are stamped 1000, 1100 and 1200.
		EXPECT_EQ(page->page->timestamp, 1000u + 100 * p);
		// The page stamp already holds the first record's time, so its delta is zero. The second
		// record, at offset 408, is 10 later.
		EXPECT_EQ(rb_page_event(page, 0)->time_delta, 0u);
		EXPECT_EQ(rb_page_event(page, 408)->time_delta, 10u);
	}
	for (u32 n = 0; n < 25; n++) {
		u64 ts;
		ASSERT_EQ(number_of(ring_buffer_consume(rb, 0, &ts, nullptr)), n);
		EXPECT_EQ(ts, 1000u + 10 * n);
	}
}

TEST_F(RingBuffer, RecordSwitches)
{
	make(2 * BUF_PAGE_SIZE);
	// Two independent switches are turned here: an on/off state and a count of disables. Recording
	// needs the state on and the count at zero.
	ring_buffer_record_off(rb);
	ring_buffer_record_disable(rb);
	EXPECT_FALSE(ring_buffer_record_is_on(rb));
	EXPECT_FALSE(ring_buffer_record_is_set_on(rb));
	ring_buffer_record_enable(rb);
	// Enabling undoes the disable count alone, so the ring stays off until
	// ring_buffer_record_on().
	EXPECT_FALSE(ring_buffer_record_is_on(rb));
	EXPECT_FALSE(ring_buffer_record_is_set_on(rb));
	EXPECT_EQ(write_numbered(1, 8), -EBUSY);
	ring_buffer_record_on(rb);
	EXPECT_TRUE(ring_buffer_record_is_on(rb));
	// A disabled CPU refuses writes even though the ring as a whole is on.
	ring_buffer_record_disable_cpu(rb, 0);
	EXPECT_EQ(write_numbered(1, 8), -EBUSY);
	ring_buffer_record_enable_cpu(rb, 0);
	EXPECT_EQ(write_numbered(1, 8), 0);
	// A CPU without a buffer refuses.
	host_cpu_id = 3;
	EXPECT_EQ(write_numbered(1, 8), -EBUSY);
}

TEST_F(RingBuffer, IteratorWalksWithoutConsumingAndRestartsAfterAConsume)
{
	make(4 * BUF_PAGE_SIZE);
	for (u32 n = 0; n < 25; n++)
		ASSERT_EQ(write_numbered(n, kTenPerPage), 0);
	// An iterator is opened in three steps: prepare, a sync that waits for writers already
	// running, and start, which places it at the oldest record.
	struct ring_buffer_iter *iter = ring_buffer_read_prepare(rb, 0, GFP_KERNEL);
	ASSERT_NE(iter, nullptr);
	ring_buffer_read_prepare_sync();
	ring_buffer_read_start(iter);
	// While the iterator is open, its CPU can be neither resized nor written, so the pages it
	// walks stay put.
	EXPECT_EQ(ring_buffer_resize(rb, 10 * BUF_PAGE_SIZE, 0), -EBUSY);
	EXPECT_EQ(write_numbered(99, 8), -EBUSY);
	for (u32 n = 0; n < 12; n++)
		ASSERT_EQ(number_of(ring_buffer_read(iter, nullptr)), n);
	// A peek shows the next record without stepping past it.
	EXPECT_EQ(number_of(ring_buffer_iter_peek(iter, nullptr)), 12u);

	// A consuming read moves the reader; the iterator starts again from there.
	ASSERT_EQ(number_of(ring_buffer_consume(rb, 0, nullptr, nullptr)), 0u);
	// The iterator stood at 12, but record 0 is now consumed, so it starts over at record 1.
	EXPECT_EQ(number_of(ring_buffer_read(iter, nullptr)), 1u);
	u32 last = 1;
	while (struct ring_buffer_event *e = ring_buffer_read(iter, nullptr))
		last = number_of(e);
	EXPECT_EQ(last, 24u);
	EXPECT_TRUE(ring_buffer_iter_empty(iter));
	ring_buffer_read_finish(iter);
	// The whole walk consumed nothing; just the one consume call is missing from the 25.
	EXPECT_EQ(ring_buffer_entries_cpu(rb, 0), 24u);
	EXPECT_EQ(write_numbered(99, 8), 0);
}

TEST_F(RingBuffer, ReadPageSwapsFullPagesAndCopiesTheRest)
{
	make(4 * BUF_PAGE_SIZE);
	for (u32 n = 0; n < 15; n++)
		ASSERT_EQ(write_numbered(n, kTenPerPage), 0);
	// Leave the second page early: a record that does not fit pads it.
	ASSERT_EQ(write_numbered(15, 4000), 0);

	// The caller owns this page until a read swaps it for a page of the ring.
	void *page = ring_buffer_alloc_read_page(rb, 0);
	ASSERT_FALSE(IS_ERR(page));
	void *mine = page;
	// An unread page that is no longer written to goes out whole, full or not.
	ASSERT_EQ(ring_buffer_read_page(rb, &page, PAGE_SIZE, 0, 1), 0);
	// The swap moves no data: the caller gets the ring's page, and the caller's old page takes its
	// place as the reader page.
	EXPECT_NE(page, mine);
	EXPECT_EQ(cpu()->reader_page->page, mine);
	struct rb_data_page *dp = (struct rb_data_page *)page;
	EXPECT_EQ(local_read(&dp->commit), 4080);

	// The second page was left at 2040: its real end.
	ASSERT_EQ(ring_buffer_read_page(rb, &page, PAGE_SIZE, 0, 0), 0);
	dp = (struct rb_data_page *)page;
	// Five records end at 2040. Record 15 needs 4008 bytes, so the page was padded, but the
	// padding is not counted as data.
	EXPECT_EQ(local_read(&dp->commit), 5 * 408);

	// Partly consumed and still written to: copied; with full set, refused.
	ASSERT_EQ(number_of(ring_buffer_consume(rb, 0, nullptr, nullptr)), 15u);
	ASSERT_EQ(write_numbered(16, 8), 0);
	EXPECT_EQ(ring_buffer_read_page(rb, &page, PAGE_SIZE, 0, 1), -1);
	ASSERT_EQ(ring_buffer_read_page(rb, &page, PAGE_SIZE, 0, 0), 0);
	dp = (struct rb_data_page *)page;
	// The copy holds just the unread part, the one 16-byte record, moved to the start of the page;
	// its payload follows the 4-byte header.
	EXPECT_EQ(local_read(&dp->commit), 16);
	EXPECT_EQ(*(u32 *)&dp->data[4], 16u);
	// With everything read there is nothing to hand out, and a length that covers the page header
	// alone leaves no room for data.
	EXPECT_EQ(ring_buffer_read_page(rb, &page, PAGE_SIZE, 0, 0), -1);
	EXPECT_EQ(ring_buffer_read_page(rb, &page, BUF_PAGE_HDR_SIZE, 0, 0), -1);
	ring_buffer_free_read_page(rb, 0, page);
	// A returned page is kept by its CPU's ring for the next allocation.
	EXPECT_EQ(cpu()->free_page, page);
}

TEST_F(RingBuffer, ReadPageMarksLostEvents)
{
	make(3 * BUF_PAGE_SIZE);
	// Three pages hold 30, so records 30 to 39 replace 0 to 9 and 40 to 44 cost the page with 10
	// to 19. The oldest left is 20.
	for (u32 n = 0; n < 45; n++)
		ASSERT_EQ(write_numbered(n, kTenPerPage), 0);
	void *page = ring_buffer_alloc_read_page(rb, 0);
	// A full page: no room after the data, only the flag.
	ASSERT_EQ(ring_buffer_read_page(rb, &page, PAGE_SIZE, 0, 0), 0);
	u64 commit = (u64)local_read(&((struct rb_data_page *)page)->commit);
	// The flag for lost events is bit 31, and its sign extension sets the bits above it; the low
	// bits still give 4080 bytes of data.
	EXPECT_EQ(commit, 4080u | 0xffffffff80000000ULL);
	// Past the header and the length word: the oldest record left, of the third page.
	EXPECT_EQ(*(u32 *)&((struct rb_data_page *)page)->data[8], 20u);

	// Eight 508-byte records leave 16 bytes: the count is stored after the data.
	ring_buffer_reset(rb);
	// At 508 bytes each, eight records fill 4064 of 4080 bytes. The 40 records need five pages, so
	// two pages with 16 records are lost.
	for (u32 n = 0; n < 40; n++)
		ASSERT_EQ(write_numbered(n, 500), 0);
	ASSERT_EQ(ring_buffer_read_page(rb, &page, PAGE_SIZE, 0, 0), 0);
	struct rb_data_page *dp = (struct rb_data_page *)page;
	commit = (u64)local_read(&dp->commit);
	// The flags must be masked off before the commit value is used as a length.
	EXPECT_EQ(commit & RB_WRITE_MASK, 8u * 508);
	EXPECT_TRUE(commit & RB_MISSED_STORED);
	EXPECT_TRUE(commit & RB_MISSED_EVENTS);
	u64 count;
	// The 8-byte count lies right behind the last record, outside the length in commit.
	memcpy(&count, &dp->data[8 * 508], sizeof(count));
	EXPECT_EQ(count, 16u);
	EXPECT_EQ(*(u32 *)&dp->data[8], 16u);
	ring_buffer_free_read_page(rb, 0, page);
}

TEST_F(RingBuffer, ResizeAndReset)
{
	make(2 * BUF_PAGE_SIZE);
	// Even a request for one byte leaves the minimum of two pages.
	EXPECT_EQ(ring_buffer_resize(rb, 1, RING_BUFFER_ALL_CPUS), 0);
	EXPECT_EQ(ring_buffer_nr_pages(rb, 0), 2u);
	EXPECT_EQ(ring_buffer_resize(rb, 5 * BUF_PAGE_SIZE, 0), 0);
	EXPECT_EQ(ring_buffer_nr_pages(rb, 0), 5u);
	for (u32 n = 0; n < 60; n++)
		ASSERT_EQ(write_numbered(n, kTenPerPage), 0);
	// Five pages keep 50 of the 60 records.
	EXPECT_EQ(ring_buffer_overrun_cpu(rb, 0), 10u);

	// Shrinking a full ring drops the oldest pages.
	EXPECT_EQ(ring_buffer_resize(rb, 3 * BUF_PAGE_SIZE, 0), 0);
	EXPECT_EQ(ring_buffer_nr_pages(rb, 0), 3u);
	// Two full pages go, so 20 records join the 10 lost before, and record 30 is now the oldest.
	EXPECT_EQ(ring_buffer_overrun_cpu(rb, 0), 30u);
	EXPECT_EQ(ring_buffer_entries_cpu(rb, 0), 30u);
	u32 first = number_of(ring_buffer_consume(rb, 0, nullptr, nullptr));
	EXPECT_EQ(first, 30u);
	// Resizing to 1 byte gives the minimum again.
	EXPECT_EQ(ring_buffer_resize(rb, 1, RING_BUFFER_ALL_CPUS), 0);
	EXPECT_EQ(ring_buffer_nr_pages(rb, 0), 2u);

	// A failing allocation leaves every ring as it was.
	host_heap_fail = [](size_t size) { return size == sizeof(struct rb_data_page); };
	// The hook fails each allocation of a data page's size, so growing from 2 to 8 pages gets
	// none. It must be removed again before anything else allocates.
	EXPECT_EQ(ring_buffer_resize(rb, 8 * BUF_PAGE_SIZE, 0), -ENOMEM);
	host_heap_fail = nullptr;
	EXPECT_EQ(ring_buffer_nr_pages(rb, 0), 2u);

	// A reset drops the records and the counters but keeps the number of pages.
	ring_buffer_reset_cpu(rb, 0);
	EXPECT_TRUE(ring_buffer_empty_cpu(rb, 0));
	EXPECT_EQ(ring_buffer_entries_cpu(rb, 0), 0u);
	EXPECT_EQ(ring_buffer_overrun_cpu(rb, 0), 0u);
	EXPECT_EQ(ring_buffer_bytes_cpu(rb, 0), 0u);
	EXPECT_EQ(ring_buffer_nr_pages(rb, 0), 2u);
	test_now = 5555;
	ASSERT_EQ(write_numbered(7, 8), 0);
	struct rb_page_desc *first_page = list_entry(cpu()->pages, struct rb_page_desc, list);
	// After the reset, writing starts over on the ring's first page, which takes its time from the
	// first record written there.
	EXPECT_EQ(cpu()->tail_page, first_page);
	EXPECT_EQ(first_page->page->timestamp, 5555u);
	EXPECT_EQ(rb_page_event(first_page, 0)->time_delta, 0u);
	EXPECT_EQ(ring_buffer_swap_cpu(rb, rb, 0), -ENODEV);
}

TEST_F(RingBuffer, LateCpuGetsTheAgreedSizeOrTheMinimum)
{
	// CPUs 2 and 3 are possible but come up only after the buffer exists.
	make(3 * BUF_PAGE_SIZE, RB_FL_OVERWRITE, 2);
	// make() is used to mark CPUs 0 and 1 online. Its ring knows just two CPUs, so it is replaced
	// by one made for four.
	ring_buffer_free(rb);
	nr_cpu_ids = 4;
	rb = ring_buffer_alloc(3 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	ASSERT_NE(rb, nullptr);
	EXPECT_EQ(ring_buffer_nr_pages(rb, 1), 3u);
	// A CPU that is not online at allocation has no pages yet.
	EXPECT_EQ(ring_buffer_nr_pages(rb, 2), 0u);

	EXPECT_EQ(trace_rb_cpu_prepare(2, &rb->node), 0);
	// The online CPUs all have three pages, so the late one gets three as well.
	EXPECT_EQ(ring_buffer_nr_pages(rb, 2), 3u);
	// Preparing a CPU that already has its ring succeeds and changes nothing.
	EXPECT_EQ(trace_rb_cpu_prepare(2, &rb->node), 0);

	// CPU 1's ring changes on CPU 1 (here without workers: the test plays it).
	host_cpu_id = 1;
	EXPECT_EQ(ring_buffer_resize(rb, 6 * BUF_PAGE_SIZE, 1), 0);
	host_cpu_id = 0;
	EXPECT_EQ(trace_rb_cpu_prepare(3, &rb->node), 0);
	// CPU 1 now has six pages and the others three. With no common size to follow, CPU 3 gets the
	// minimum.
	EXPECT_EQ(ring_buffer_nr_pages(rb, 3), 2u);
	EXPECT_EQ(trace_rb_cpu_prepare(4, &rb->node), -EINVAL);

	host_cpu_id = 3;
	// The late ring is a working one: CPU 3 writes to it and CPU 0 reads the record back.
	EXPECT_EQ(write_numbered(5, 8), 0);
	host_cpu_id = 0;
	EXPECT_EQ(number_of(ring_buffer_consume(rb, 3, nullptr, nullptr)), 5u);
}

// A waiter runs in a thread of its own; the test writes and watches it come back.
struct Waiter {
	// The value 1 means that the wait has not returned; a wait ends with 0 or a negative error. It
	// is declared before the thread so that it is set up before the thread starts.
	std::atomic<int> result{ 1 };
	std::thread thread;
	Waiter(struct ring_buffer *rb, int cpu, int full)
		: thread([this, rb, cpu, full] {
			  host_play_cpu(0);
			  result = ring_buffer_wait(rb, cpu, full);
		  })
	{
	}
	// Still asleep a while after the test's last write, or back with a result.
	bool still_waiting()
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		return result == 1;
	}
	int finish()
	{
		// Polls for up to 500 * 10 ms, about five seconds. If the waiter never comes back, the
		// result stays 1 and the caller's check fails instead of hanging in join().
		for (int i = 0; i < 500 && result == 1; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (result == 1)
			thread.detach();
		else
			thread.join();
		return result;
	}
};

// Wraps the poll table so that the callback, which is handed just the table, can find its way back
// to the outer struct and note the queue.
struct queued_poll {
	poll_table pt;
	wait_queue_head_t *queue;
};

void record_queue(struct file *, wait_queue_head_t *q, poll_table *pt)
{
	container_of(pt, struct queued_poll, pt)->queue = q;
}

TEST_F(RingBuffer, WaitingForDataAndPolling)
{
	make(4 * BUF_PAGE_SIZE);
	// The fixture has CPU 0 alone, so CPU 5 has no ring to wait on.
	EXPECT_EQ(ring_buffer_wait(rb, 5, 0), -ENODEV);
	EXPECT_EQ(ring_buffer_poll_wait(rb, 5, nullptr, nullptr), (__poll_t)-EINVAL);

	struct queued_poll qp = { { record_queue, 0 }, nullptr };
	EXPECT_EQ(ring_buffer_poll_wait(rb, 0, nullptr, &qp.pt), 0u);
	// A poll on one CPU sleeps on that ring's queue, and a poll on all CPUs on the buffer's own
	// queue, so a writer has to wake both.
	EXPECT_EQ(qp.queue, &cpu()->irq_work.waiters);
	EXPECT_EQ(ring_buffer_poll_wait(rb, RING_BUFFER_ALL_CPUS, nullptr, &qp.pt), 0u);
	EXPECT_EQ(qp.queue, &rb->irq_work.waiters);

	Waiter any(rb, RING_BUFFER_ALL_CPUS, 0);
	Waiter one(rb, 0, 0);
	// Both waiters must be seen asleep before the write, or finding the data already there would
	// pass for a wake-up.
	EXPECT_TRUE(any.still_waiting());
	EXPECT_TRUE(one.still_waiting());
	ASSERT_EQ(write_numbered(1, 8), 0);
	// Writers only queue the wake-up; the interrupt work delivers it.
	irq_work_run();
	EXPECT_EQ(any.finish(), 0);
	EXPECT_EQ(one.finish(), 0);
	EXPECT_EQ(ring_buffer_poll_wait(rb, 0, nullptr, nullptr), EPOLLIN | EPOLLRDNORM);
	EXPECT_EQ(ring_buffer_poll_wait(rb, RING_BUFFER_ALL_CPUS, nullptr, nullptr), EPOLLIN | EPOLLRDNORM);
	// Data already there: no sleep at all.
	EXPECT_EQ(ring_buffer_wait(rb, 0, 0), 0);
}

TEST_F(RingBuffer, WaitingForAFilledShare)
{
	make(10 * BUF_PAGE_SIZE);
	ASSERT_EQ(cpu()->nr_pages, 10u);
	Waiter half(rb, 0, 50);
	EXPECT_TRUE(half.still_waiting());
	u32 n = 0;
	// Each round fills one page. At five of ten pages the share is exactly 50 percent, which is
	// not yet enough; the sixth page ends the wait.
	while (ring_buffer_nr_dirty_pages(rb, 0) <= 5) {
		for (int i = 0; i < 10; i++)
			ASSERT_EQ(write_numbered(n++, kTenPerPage), 0);
		// The wake-up is delivered each round, so a waiter that stays asleep does so because of
		// the share and not for lack of a signal.
		irq_work_run();
		if (ring_buffer_nr_dirty_pages(rb, 0) <= 5)
			EXPECT_TRUE(half.still_waiting()) << ring_buffer_nr_dirty_pages(rb, 0) << " pages dirty";
	}
	EXPECT_EQ(half.finish(), 0);
	// The ring remembers the lowest share a waiter has asked for, so writers can tell when a
	// wake-up is worth sending.
	EXPECT_EQ(cpu()->shortest_full, 50u);
}

} // namespace
