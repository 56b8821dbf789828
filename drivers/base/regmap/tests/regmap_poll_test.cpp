// Polling a register until a condition holds, on a map without a bus over accessor
// functions, under the virtual clock of the time tests: each read takes 30 microseconds.
#include <gtest/gtest.h>

#include <vector>

#include "../../../../kernel/time/tests/time_fixture.h"

#include <ombri/errno.h>
#include <ombri/regmap.h>

namespace {

using time_fixture::TimeTest;

std::vector<ktime_t> reads;
ktime_t start;
// Zero once the clock is past start + this, the pattern before.
u64 ready_after_ns = ~0ull;

int timed_read(void *, unsigned int reg, unsigned int *val)
{
	ktime_t now = ktime_get();
	reads.push_back(now - start);
	*val = (u64)(now - start) > ready_after_ns ? 0 : 0xa5a5;
	time_fixture::advance_ns(30 * 1000);
	return 0;
}

int no_write(void *, unsigned int, unsigned int) { return -EIO; }

class RegmapPoll : public TimeTest {};

TEST_F(RegmapPoll, OneLastReadAfterTheDeadline)
{
	struct regmap_config c = {};
	c.reg_bits = 8;
	c.val_bits = 16;
	c.disable_locking = true;
	c.reg_read = timed_read;
	c.reg_write = no_write;
	struct regmap *map = regmap_init(nullptr, nullptr, nullptr, &c);
	ASSERT_FALSE(IS_ERR(map));
	struct {
		u64 ready_after_ns;
		int ret;
		size_t reads;
	} rows[] = {
		// Reads at 0, 30, ..., 180 us see the pattern; the check after 180 finds the
		// clock at 210, past the 200 us deadline, and one last read at 210 decides.
		{ ~0ull, -ETIMEDOUT, 8 },
		{ 200 * 1000, 0, 8 },
		{ 100 * 1000, 0, 5 },
	};
	for (auto &r : rows) {
		reads.clear();
		ready_after_ns = r.ready_after_ns;
		start = ktime_get();
		unsigned int v;
		EXPECT_EQ(regmap_read_poll_timeout(map, 0x20, v, v == 0, 0, 200), r.ret) << r.ready_after_ns;
		ASSERT_EQ(reads.size(), r.reads) << r.ready_after_ns;
		if (r.reads == 8) {
			EXPECT_EQ(reads[6], 180 * 1000);
			EXPECT_EQ(reads[7], 210 * 1000);
		}
	}
	regmap_exit(map);
}

} // namespace
