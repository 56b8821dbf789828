// Asynchronous I/O contexts on a simulated machine of eight CPUs: the ring's free slots
// move between the pool and the CPUs in smaller batches.
#include "aio_fixture.h"

namespace {

const bool eight_cpus = (sleepers::machine_cpus = 8, true);

using namespace aio_test;

// 126 free slots in batches of 3: two CPUs that each took one request keep 2 apiece, and
// the rest of the pool serves 120 more.
TEST(Aio8Cpus, SlotsMoveInBatchesOfThree)
{
	ASSERT_TRUE(eight_cpus);
	as_aio_process([](cred_test::user_memory &um) { EXPECT_EQ(accepted_with_two_cpus_holding_batches(um), 122); });
}

} // namespace
