// Resizing a CPU's trace ring while that CPU writes to it, on the host's simulated machine
// of four CPUs: the change runs on the ring's own CPU, so pages are cut out and freed only
// where no writer of that CPU is in the middle of a record (a writer still on a freed page
// is a use after free under the address sanitizer).
#include "../../locking/tests/sleepers.h"

#include <ombri/completion.h>
#include <ombri/ring_buffer.h>
#include <ombri/workqueue.h>

namespace {

TEST(RingBufferResize, ShrinkAndGrowWhileTheRingsCpuWrites)
{
	ASSERT_EQ(workqueue_init(), 0);
	struct ring_buffer *rb = ring_buffer_alloc(8 * 4096, RB_FL_OVERWRITE);
	ASSERT_NE(rb, nullptr);
	constexpr int kResizes = 300;
	std::atomic<bool> resizing{true};
	std::atomic<long> resizes{0}, written{0};
	static DECLARE_COMPLETION(go);
	sim_task writer, resizer;
	writer.start(1, [&] {
		wait_for_completion(&go);
		unsigned char data[200];
		memset(data, 0x5a, sizeof(data));
		for (int i = 0; resizing.load(); i++) {
			if (ring_buffer_write(rb, 16 + (unsigned long)(i % 180), data) == 0)
				written++;
			// The ring's CPU runs its resize work between records.
			if (i % 32 == 0)
				host_yield();
		}
	});
	resizer.start(0, [&] {
		wait_for_completion(&go);
		for (unsigned long n = 0; n < kResizes; n++) {
			EXPECT_EQ(ring_buffer_resize(rb, (n % 2 ? 2 : 12) * 4096, 1), 0);
			resizes++;
		}
		resizing = false;
	});
	complete_all(&go);
	ASSERT_TRUE(writer.finish());
	ASSERT_TRUE(resizer.finish());
	EXPECT_EQ(resizes.load(), kResizes);
	EXPECT_GT(written.load(), kResizes);
	// The ring is whole: it reads back to its end.
	while (ring_buffer_consume(rb, 1, nullptr, nullptr))
		;
	EXPECT_TRUE(ring_buffer_empty_cpu(rb, 1));
	ring_buffer_free(rb);
}

} // namespace
