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

} // namespace trace_test

#endif
