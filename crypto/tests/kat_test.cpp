// The known answers the in-kernel suite runs, here on the host build under the sanitizers:
// every vector gives its answer forward and back, and a wrong expected value is seen.
#include <gtest/gtest.h>

#include "peer_helpers.h"

#include "kat_exec.h"

namespace {

TEST(KnownAnswers, EveryVectorHoldsOnTheHost)
{
	crypto_test::machine_up();
	u8 *scratch = (u8 *)aligned_alloc(128, kat::SCRATCH);
	crypto_test::run_task([&] {
		for (const auto &v : kat_vectors) {
			kat::prepared p;
			ASSERT_EQ(kat::prepare(&p, &v), 0) << v.name;
			EXPECT_EQ(kat::run(&p, scratch), 0) << v.name;
			// A changed answer is a wrong one.
			p.out[p.outlen - 1] ^= 1;
			EXPECT_EQ(kat::run(&p, scratch), 1) << v.name;
			kat::release(&p);
		}
	});
	free(scratch);
}

} // namespace
