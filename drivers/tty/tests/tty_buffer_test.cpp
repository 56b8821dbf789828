// Flip buffers: how a driver's characters are chunked, published and consumed, the
// memory limit and the flush, with a recording client in place of a line discipline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../mm/tests/page_alloc_fixture.h"

#include <ombri/errno.h>
#include <ombri/tty.h>
#include <ombri/tty_flip.h>

namespace {

::testing::Environment *const memory_env =
	::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

struct delivery {
	std::string chars;
	bool has_flags;
	std::string flags;
};

struct recording_port {
	struct tty_port port = {};
	std::vector<delivery> got;
	// How much the client takes per call; 0 = all.
	size_t take = 0;

	static int receive(struct tty_port *p, const unsigned char *cp, const char *fp, size_t count)
	{
		auto *self = reinterpret_cast<recording_port *>(p); // the port comes first
		size_t n = (self->take && self->take < count) ? self->take : count;
		self->got.push_back({std::string((const char *)cp, n), fp != nullptr, fp ? std::string(fp, n) : ""});
		return (int)n;
	}
	static constexpr struct tty_port_client_operations client = {.receive_buf = receive};

	recording_port()
	{
		tty_buffer_init(&port);
		port.client_ops = &client;
	}
	~recording_port()
	{
		cancel_work_sync(&port.buf.work);
		tty_buffer_free_all(&port);
	}
	// What the worker does when it runs, queued or not.
	void consume()
	{
		cancel_work_sync(&port.buf.work);
		tty_flip_work_fn(&port.buf.work);
	}
	std::string all_received() const
	{
		std::string s;
		for (auto &d : got)
			s += d.chars;
		return s;
	}
	// The chunks after the sentinel as (size, used).
	std::vector<std::pair<int, int>> chain() const
	{
		std::vector<std::pair<int, int>> v;
		for (struct tty_buffer *b = port.buf.head; b; b = b->next)
			if (b->size)
				v.push_back({b->size, b->used});
		return v;
	}
};

std::string pattern(size_t n)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)('a' + i % 26);
	return s;
}

TEST(TtyBuffer, LargeInsertGoesInStepsOfAtMost1792)
{
	recording_port rp;
	std::string in = pattern(5000);
	EXPECT_EQ(tty_insert_flip_string(&rp.port, (const unsigned char *)in.data(), in.size()), 5000);
	// A 1792-character chunk of normal characters takes a second step in its flag area;
	// the rest (1416) gets a chunk of its own, rounded up to 1536.
	EXPECT_EQ(rp.chain(), (std::vector<std::pair<int, int>>{{1792, 3584}, {1536, 1416}}));
	EXPECT_EQ(atomic_read(&rp.port.buf.mem_used), 1792 + 1536);
	EXPECT_EQ(tty_buffer_space_avail(&rp.port), 655360 - 3328);

	// Before the push only the full chunk is published: its successor's creation did it.
	rp.consume();
	EXPECT_EQ(rp.all_received(), in.substr(0, 3584));
	tty_flip_buffer_push(&rp.port);
	EXPECT_TRUE(work_pending(&rp.port.buf.work)) << "the push queues the flush work";
	rp.consume();
	EXPECT_EQ(rp.all_received(), in);
	for (auto &d : rp.got)
		EXPECT_FALSE(d.has_flags);

	// The consumed characters of the remaining chunk are zero again.
	struct tty_buffer *last = rp.port.buf.head;
	ASSERT_EQ(last->size, 1536);
	EXPECT_EQ(last->read, 1416);
	EXPECT_EQ(std::string((char *)char_buf_ptr(last, 0), 1416), std::string(1416, '\0'));
	EXPECT_EQ(atomic_read(&rp.port.buf.mem_used), 1536) << "the first chunk was freed";
}

TEST(TtyBuffer, AFlaggedCharacterStartsAChunkWithFlags)
{
	recording_port rp;
	EXPECT_EQ(tty_insert_flip_string(&rp.port, (const unsigned char *)"abc", 3), 3);
	EXPECT_EQ(tty_insert_flip_char(&rp.port, 'x', TTY_PARITY), 1);
	EXPECT_EQ(tty_insert_flip_char(&rp.port, 'y', TTY_NORMAL), 1);
	tty_flip_buffer_push(&rp.port);
	rp.consume();
	ASSERT_EQ(rp.got.size(), 2u);
	EXPECT_EQ(rp.got[0].chars, "abc");
	EXPECT_FALSE(rp.got[0].has_flags);
	EXPECT_EQ(rp.got[1].chars, "xy");
	ASSERT_TRUE(rp.got[1].has_flags);
	EXPECT_EQ(rp.got[1].flags, std::string("\x03\x00", 2));
}

TEST(TtyBuffer, PerCharacterFlagsAndPartialTakes)
{
	recording_port rp;
	const char flags[] = {TTY_NORMAL, TTY_BREAK, TTY_FRAME, TTY_OVERRUN};
	EXPECT_EQ(tty_insert_flip_string_flags(&rp.port, (const unsigned char *)"wxyz", flags, 4), 4);
	tty_flip_buffer_push(&rp.port);
	rp.take = 3;
	rp.consume();
	ASSERT_EQ(rp.got.size(), 2u);
	EXPECT_EQ(rp.got[0].chars, "wxy");
	EXPECT_EQ(rp.got[0].flags, std::string(flags, 3));
	EXPECT_EQ(rp.got[1].chars, "z");
	EXPECT_EQ(rp.got[1].flags, std::string(1, TTY_OVERRUN));
}

// A client that takes nothing (full or throttled) stops the work; it restarts it later.
TEST(TtyBuffer, AFullClientStopsTheWork)
{
	recording_port rp;
	static int calls;
	calls = 0;
	static constexpr struct tty_port_client_operations full = {
		.receive_buf = [](struct tty_port *, const unsigned char *, const char *, size_t) {
			calls++;
			return 0;
		}};
	rp.port.client_ops = &full;
	tty_insert_flip_string(&rp.port, (const unsigned char *)"abc", 3);
	tty_flip_buffer_push(&rp.port);
	rp.consume();
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(rp.port.buf.head->read, 0);
	rp.port.client_ops = &recording_port::client;
	EXPECT_TRUE(tty_buffer_restart_work(&rp.port));
	rp.consume();
	EXPECT_EQ(rp.all_received(), "abc");
}

TEST(TtyBuffer, MemoryLimitMakesInsertsShort)
{
	recording_port rp;
	EXPECT_EQ(tty_buffer_set_limit(&rp.port, 255), -EINVAL);
	EXPECT_EQ(rp.port.buf.mem_limit, 655360);
	EXPECT_EQ(tty_buffer_set_limit(&rp.port, 256), 0);
	std::string in = pattern(5000);
	// The first chunk is allocated below the limit; after it nothing more is.
	EXPECT_EQ(tty_insert_flip_string(&rp.port, (const unsigned char *)in.data(), in.size()), 3584);
	EXPECT_EQ(tty_buffer_space_avail(&rp.port), 0);
	// A flagged character needs a new chunk, which the limit refuses.
	EXPECT_EQ(tty_insert_flip_char(&rp.port, 'p', TTY_PARITY), 0);
}

TEST(TtyBuffer, SmallChunksAreRecycled)
{
	recording_port rp;
	tty_insert_flip_string(&rp.port, (const unsigned char *)"abc", 3);
	struct tty_buffer *first = rp.port.buf.tail;
	EXPECT_EQ(first->size, 256);
	// A flagged character moves on to a new chunk; once the first is consumed it goes to
	// the free list and serves the next small request.
	tty_insert_flip_char(&rp.port, 'x', TTY_FRAME);
	tty_insert_flip_char(&rp.port, 'y', TTY_NORMAL);
	tty_flip_buffer_push(&rp.port);
	rp.consume();
	EXPECT_EQ(rp.all_received(), "abcxy");
	EXPECT_EQ(atomic_read(&rp.port.buf.mem_used), 256);
	unsigned char *room;
	// The tail has 254 characters of room: 255 need a new chunk, which the free list gives.
	EXPECT_EQ(tty_prepare_flip_string(&rp.port, &room, 255), 255);
	EXPECT_EQ(rp.port.buf.tail->size, 256);
	EXPECT_EQ(atomic_read(&rp.port.buf.mem_used), 512);
	EXPECT_EQ(rp.port.buf.tail, first) << "the recycled chunk";
}

TEST(TtyBuffer, FlushKeepsTheTailWithItsDataConsumed)
{
	recording_port rp;
	std::string in = pattern(5000);
	tty_insert_flip_string(&rp.port, (const unsigned char *)in.data(), in.size());
	struct tty_struct tty = {};
	tty.port = &rp.port;
	struct tty_buffer *tail = rp.port.buf.tail;
	tty_buffer_flush(&tty, nullptr);
	EXPECT_EQ(rp.port.buf.head, tail);
	EXPECT_EQ(tail->read, tail->commit);
	EXPECT_EQ(atomic_read(&rp.port.buf.mem_used), 1536);
	tty_flip_buffer_push(&rp.port);
	rp.consume();
	// What was committed before the flush is gone; the tail's data were published after it.
	EXPECT_EQ(rp.all_received(), in.substr(3584));
}

} // namespace
