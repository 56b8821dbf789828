/* Host tests of trace events: every record left in a ring, on each of the host's four CPUs,
 * printed by its own event's output routine as the trace file shows it. */
#ifndef KERNEL_TRACE_TESTS_TRACE_RING_LINES_H
#define KERNEL_TRACE_TESTS_TRACE_RING_LINES_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <ombri/ring_buffer.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>

namespace trace_test {

// Consumes the ring. Records of events outside `calls` are dropped; `raw`, when given, sees
// each printed record's entry as well.
inline std::vector<std::string> ring_lines(struct ring_buffer *ring, const std::vector<struct trace_event_call *> &calls,
					   const std::function<void(const struct trace_entry *)> &raw = nullptr)
{
	std::vector<std::string> out;
	static struct trace_iterator iter;
	for (int cpu = 0; cpu < 4; cpu++)
		while (struct ring_buffer_event *e = ring_buffer_consume(ring, cpu, nullptr, nullptr)) {
			auto *ent = (struct trace_entry *)ring_buffer_event_data(e);
			for (struct trace_event_call *call : calls) {
				if (call->event.type != ent->type)
					continue;
				memset(&iter, 0, sizeof(iter));
				iter.ent = ent;
				EXPECT_EQ(call->event.funcs->trace(&iter, 0, &call->event), TRACE_TYPE_HANDLED);
				out.push_back(std::string(iter.seq.buffer, trace_seq_used(&iter.seq)));
				if (raw)
					raw(ent);
			}
		}
	return out;
}

// Records the events of the given calls into a ring of its own, read back as trace lines.
struct event_recorder {
	struct trace_array tr = {};
	std::vector<struct trace_event_call *> calls;
	std::vector<struct trace_event_file> files;
	explicit event_recorder(std::initializer_list<struct trace_event_call *> list)
		: event_recorder(std::vector<struct trace_event_call *>(list))
	{
	}
	explicit event_recorder(const std::vector<struct trace_event_call *> &list) : calls(list), files(list.size())
	{
		tr.trace_buf.ring = ring_buffer_alloc(16 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		for (size_t i = 0; i < calls.size(); i++) {
			if (!calls[i]->event.type)
				EXPECT_EQ(trace_event_raw_init(calls[i]), 0);
			files[i] = {};
			files[i].tr = &tr;
			files[i].event_call = calls[i];
			EXPECT_EQ(calls[i]->class_->reg(calls[i], TRACE_REG_REGISTER, &files[i]), 0);
		}
	}
	~event_recorder()
	{
		for (size_t i = 0; i < calls.size(); i++)
			calls[i]->class_->reg(calls[i], TRACE_REG_UNREGISTER, &files[i]);
		ring_buffer_free(tr.trace_buf.ring);
	}
	std::vector<std::string> lines(const std::function<void(const struct trace_entry *)> &raw = nullptr)
	{
		return ring_lines(tr.trace_buf.ring, calls, raw);
	}
};

} // namespace trace_test

#endif
