// The memory summary on the machine the runner starts (2 GiB of RAM), and the library's
// table builders over the real memory map.
#include <ombri/ktest.h>
#include <ombri/nodemask.h>
#include <ombri/reclaim.h>
#include <ombri/scatterlist.h>

namespace {

// The runner checks the "pages RAM" line this prints.
void prints_summary(struct ktest *t)
{
	(void)t;
	show_mem(0, NULL);
}

void table_of_fresh_pages(struct ktest *t)
{
	unsigned int n = 0;
	struct scatterlist *sgl = sgl_alloc(3 * 4096 + 10, GFP_KERNEL, &n);
	KTEST_EXPECT_EQ(t, sgl != NULL, true);
	if (!sgl)
		return;
	KTEST_EXPECT_EQ(t, n, 4u);
	KTEST_EXPECT_EQ(t, sgl[3].length, 10u);
	KTEST_EXPECT_EQ(t, sg_is_last(&sgl[3]), true);
	sgl_free(sgl);
}

const struct ktest_case show_mem_cases[] = {
	KTEST_CASE(prints_summary),
	KTEST_CASE(table_of_fresh_pages),
	{},
};

} // namespace

KTEST_SUITE(show_mem, show_mem_cases);
