// Reading the ring buffer's pages back with a decoder that knows only the published header
// descriptions, while several host threads write random records as CPUs and a reader takes
// pages out concurrently.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ombri/cpumask.h>
#include <ombri/ring_buffer.h>
#include <ombri/trace_seq.h>

namespace {

// Checks that the ring buffer's raw pages can be decoded from its two printed header descriptions
// alone. Layout parses those texts into offsets, bit widths and type codes, and decode_page()
// walks a page with them, rebuilding absolute times from deltas. Four writer threads, each playing
// a CPU, log what they commit while one reader thread takes pages from all rings and decodes them.
// The logs are compared after the threads are joined, since they have no lock of their own.
std::string header_text(int (*print)(struct trace_seq *))
{
	static struct trace_seq s;
	// The sequence is shared by both calls, so it is cleared each time and its text is copied out
	// before returning.
	memset(&s, 0, sizeof(s));
	EXPECT_EQ(print(&s), 1);
	return std::string(s.buffer, trace_seq_used(&s));
}

// What a user-space reader learns from the two header descriptions.
struct Layout {
	std::map<std::string, std::pair<unsigned, unsigned>> page_fields; // offset, size
	unsigned type_len_bits = 0, time_delta_bits = 0;
	unsigned padding = 0, time_extend = 0, time_stamp = 0, data_max = 0;

	static unsigned number_after(const std::string &line, const std::string &key)
	{
		// stoul skips leading blanks and stops at the first character that is no digit, so
		// "offset:8;" gives 8 and ":    5 bits" gives 5.
		size_t at = line.find(key);
		EXPECT_NE(at, std::string::npos) << line;
		return (unsigned)std::stoul(line.substr(at + key.size()));
	}

	Layout(const std::string &page, const std::string &entry)
	{
		std::istringstream p(page);
		for (std::string line; std::getline(p, line);) {
			size_t semi = line.find(';');
			// The 7 is the length of "field: ". From "field: local_t commit;" this takes "local_t
			// commit", and the word after the last blank is the name.
			std::string decl = line.substr(line.find("field: ") + 7, semi - line.find("field: ") - 7);
			std::string name = decl.substr(decl.rfind(' ') + 1);
			page_fields[name] = { number_after(line, "offset:"), number_after(line, "size:") };
		}
		std::istringstream e(entry);
		for (std::string line; std::getline(e, line);) {
			// The key includes the blanks and the colon, so the "data max type_len  ==" line does
			// not match here and reaches its own branch.
			if (line.find("type_len    :") != std::string::npos)
				type_len_bits = number_after(line, ":");
			else if (line.find("time_delta  :") != std::string::npos)
				time_delta_bits = number_after(line, ":");
			else if (line.find("padding") != std::string::npos)
				padding = number_after(line, "== ");
			else if (line.find("time_extend") != std::string::npos)
				time_extend = number_after(line, "== ");
			else if (line.find("time_stamp") != std::string::npos)
				time_stamp = number_after(line, "== ");
			else if (line.find("data max type_len") != std::string::npos)
				data_max = number_after(line, "== ");
		}
	}
};

struct Decoded {
	// Absolute time, already summed up from the page time and the deltas before it.
	unsigned long long ts;
	std::vector<unsigned char> payload;
};

unsigned long long read_le(const unsigned char *p, unsigned size)
{
	unsigned long long v = 0;
	// Bytes are joined lowest first, so the bytes 0x34 0x12 give 0x1234.
	for (unsigned i = 0; i < size; i++)
		v |= (unsigned long long)p[i] << (8 * i);
	return v;
}

void decode_page(const Layout &l, const unsigned char *page, std::vector<Decoded> &out)
{
	auto [ts_off, ts_size] = l.page_fields.at("timestamp");
	auto [commit_off, commit_size] = l.page_fields.at("commit");
	auto [data_off, data_size] = l.page_fields.at("data");
	unsigned long long ts = read_le(page + ts_off, ts_size);
	unsigned long long commit = read_le(page + commit_off, commit_size);
	// The bits from 30 up are flags for lost events. The ring is allocated without the overwrite
	// flag, so a full ring refuses writers and no flag may be set.
	ASSERT_EQ(commit >> 30, 0u) << "no events may be lost here";
	ASSERT_LE(commit, data_size);
	const unsigned char *data = page + data_off;
	unsigned type_mask = (1u << l.type_len_bits) - 1;

	for (unsigned long long pos = 0; pos < commit;) {
		// The type sits in the low bits and the delta above it: with 5 type bits, a word of 0x143
		// is type 3 with delta 10.
		unsigned word = (unsigned)read_le(data + pos, 4);
		unsigned type = word & type_mask;
		unsigned long long delta = word >> l.type_len_bits;
		unsigned array0 = (unsigned)read_le(data + pos + 4, 4);
		if (type == l.padding) {
			// Padding with a zero delta fills the rest of the page. With a nonzero delta it is a
			// discarded record, and array0 gives its length after the first word.
			if (!delta)
				break;
			pos += array0 + 4;
		} else if (type == l.time_extend) {
			// The second word carries the high part of the step: 2^27 + 5 is stored as array0 = 1
			// and delta = 5, given 27 delta bits.
			ts += ((unsigned long long)array0 << l.time_delta_bits) + delta;
			pos += 8;
		} else if (type == l.time_stamp) {
			// An absolute stamp replaces the running time, where an extend adds to it.
			ts = ((unsigned long long)array0 << l.time_delta_bits) + delta;
			pos += 8;
		} else if (type >= 1 && type <= l.data_max) {
			ts += delta;
			// For small records the type is the payload length in words: type 3 means 12 bytes
			// after the 4-byte header.
			out.push_back({ ts, std::vector<unsigned char>(data + pos + 4, data + pos + 4 + type * 4) });
			pos += 4 + type * 4;
		} else {
			// Type 0 keeps its length in the second word, which counts itself: 120 means 116
			// payload bytes and 124 bytes in all.
			ASSERT_EQ(type, 0u);
			ts += delta;
			out.push_back({ ts, std::vector<unsigned char>(data + pos + 8, data + pos + 4 + array0) });
			pos += 4 + array0;
		}
		// A record that reaches past the committed bytes means that a length was misread.
		ASSERT_LE(pos, commit);
	}
}

// The payload space a record of n bytes gets: whole words, and never a 12-byte record.
size_t stored_length(size_t n)
{
	if (n > 112)
		return (n + 3) / 4 * 4;
	// An empty payload counts as one byte. For 5 bytes, 5 + 4 rounds up to 12, which is raised to
	// 16, leaving 12 for the payload.
	size_t total = ((n ? n : 1) + 4 + 3) / 4 * 4;
	return (total == 12 ? 16 : total) - 4;
}

// One clock per thread, so the stamp the ring takes during a reserve is the value that the same
// writer logs.
thread_local unsigned long long writer_now;
u64 writer_clock(void) { return writer_now; }

struct Written {
	unsigned long long ts;
	std::vector<unsigned char> payload;
};

TEST(RingBufferDecode, RandomMultiCpuStreamsReadBackExactly)
{
	const Layout layout(header_text(ring_buffer_print_page_header), header_text(ring_buffer_print_entry_header));
	// The decoder reads type and delta as one 32-bit word.
	ASSERT_EQ(layout.type_len_bits + layout.time_delta_bits, 32u);

	constexpr unsigned kCpus = 4;
	constexpr int kRecords = 3000;
	// These are globals of the whole test program, so they are put back at the end.
	unsigned saved_ids = nr_cpu_ids;
	struct cpumask saved_online = __cpu_online_mask;
	nr_cpu_ids = kCpus;
	for (unsigned c = 0; c < kCpus; c++)
		cpumask_set_cpu(c, &__cpu_online_mask);
	host_cpu_id = 0;
	struct ring_buffer *rb = ring_buffer_alloc(16 * BUF_PAGE_SIZE, 0);;
	ASSERT_NE(rb, nullptr);
	ring_buffer_set_clock(rb, writer_clock);

	std::vector<Written> written[kCpus];
	std::vector<Decoded> decoded[kCpus];
	std::atomic<unsigned> writers_left{ kCpus };

	auto writer = [&](unsigned cpu) {
		// The count drops in a destructor so that a writer leaving early through a failed ASSERT
		// still counts as done; otherwise the reader would loop forever.
		struct Done {
			std::atomic<unsigned> &left;
			~Done() { left--; }
		} done{ writers_left };
		host_cpu_id = cpu;
		// A fixed seed for each CPU makes its stream of times, lengths and bytes differ from the
		// others yet repeat on each run.
		std::mt19937_64 rng(cpu * 7919 + 1);
		writer_now = 1000 * (cpu + 1);
		for (int i = 0; i < kRecords; i++) {
			// Mostly small steps; now and then one that needs a time record.
			writer_now += rng() % 8 == 0 ? (1ULL << 27) + rng() % 1000000 : rng() % 5000;
			// About one in ten is 113 to 2112 bytes long and needs the length word; the others mix
			// both forms, as 113 to 120 also need it.
			size_t len = rng() % 10 == 0 ? 113 + rng() % 2000 : 1 + rng() % 120;
			std::vector<unsigned char> data(len);
			for (auto &b : data)
				b = (unsigned char)rng();
			// A full ring refuses until the reader has taken pages out.
			struct ring_buffer_event *e;
			for (int tries = 0; !(e = ring_buffer_lock_reserve(rb, len)); tries++) {
				ASSERT_LT(tries, 10000000);
				std::this_thread::yield();
			}
			memcpy(ring_buffer_event_data(e), data.data(), len);
			// Discarded records are not logged, so the decoder must not return them, and the times
			// after them must still come out right.
			if (rng() % 16 == 0) {
				ring_buffer_discard_commit(rb, e);
				continue;
			}
			ring_buffer_unlock_commit(rb, e);
			written[cpu].push_back({ writer_now, data });
		}
	};

	// Takes pages out while the writers run, then the rest.
	auto reader = [&] {
		void *page = ring_buffer_alloc_read_page(rb, 0);
		bool last_round = false;
		for (;;) {
			bool any = false;
			for (unsigned cpu = 0; cpu < kCpus; cpu++) {
				// The call may swap the caller's page for one of the ring's, so page is passed by
				// address and the current pointer is decoded, reused and finally freed.
				if (ring_buffer_read_page(rb, &page, PAGE_SIZE, (int)cpu, 0) == 0) {
					any = true;
					decode_page(layout, (const unsigned char *)page, decoded[cpu]);
				}
			}
			if (!any && last_round)
				break;
			// A writer may commit after its ring was visited in this pass, so the loop ends only
			// on an empty pass that began after all writers were seen to be done.
			last_round = writers_left == 0;
		}
		ring_buffer_free_read_page(rb, 0, page);
	};

	std::vector<std::thread> threads;
	for (unsigned c = 0; c < kCpus; c++)
		threads.emplace_back(writer, c);
	std::thread r(reader);
	for (auto &t : threads)
		t.join();
	r.join();

	for (unsigned cpu = 0; cpu < kCpus; cpu++) {
		SCOPED_TRACE(cpu);
		ASSERT_EQ(decoded[cpu].size(), written[cpu].size());
		EXPECT_EQ(ring_buffer_entries_cpu(rb, (int)cpu), 0u);
		for (size_t i = 0; i < written[cpu].size(); i++) {
			const auto &w = written[cpu][i];
			const auto &d = decoded[cpu][i];
			ASSERT_EQ(d.ts, w.ts) << i;
			// The stored payload is padded to whole words, so its size is checked against the rule
			// and just the written bytes are compared.
			ASSERT_EQ(d.payload.size(), stored_length(w.payload.size())) << i;
			ASSERT_TRUE(std::equal(w.payload.begin(), w.payload.end(), d.payload.begin())) << i;
		}
	}
	EXPECT_TRUE(ring_buffer_empty(rb));
	EXPECT_TRUE(ring_buffer_record_is_on(rb));
	ring_buffer_free(rb);
	nr_cpu_ids = saved_ids;
	__cpu_online_mask = saved_online;
}

} // namespace
