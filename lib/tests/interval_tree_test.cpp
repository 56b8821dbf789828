#include <gtest/gtest.h>
#include <random>
#include <vector>

#include <ombri/interval_tree.h>

namespace {

std::vector<interval_tree_node *> query(rb_root_cached *root, unsigned long a, unsigned long b)
{
	std::vector<interval_tree_node *> out;
	for (auto *n = interval_tree_iter_first(root, a, b); n; n = interval_tree_iter_next(n, a, b))
		out.push_back(n);
	return out;
}

} // namespace

TEST(IntervalTree, EndPointsTouchAndDuplicatesKeepOrder)
{
	rb_root_cached root = RB_ROOT_CACHED;
	EXPECT_EQ(interval_tree_iter_first(&root, 0, ~0UL), nullptr);

	interval_tree_node a{}, b{}, c{};
	a.start = 10, a.last = 20;
	b.start = 10, b.last = 20;
	c.start = 21, c.last = 25;
	interval_tree_insert(&a, &root);
	interval_tree_insert(&b, &root);
	interval_tree_insert(&c, &root);

	auto hits = query(&root, 20, 30);
	ASSERT_EQ(hits.size(), 3u);
	EXPECT_EQ(hits[0], &a); // the earlier of two identical intervals first
	EXPECT_EQ(hits[1], &b);
	EXPECT_EQ(hits[2], &c);
	EXPECT_TRUE(query(&root, 26, 100).empty());
	EXPECT_TRUE(query(&root, 0, 9).empty());

	// Removing the interval with the largest last lowers the root's summary.
	interval_tree_remove(&c, &root);
	auto *top = rb_entry(root.rb_root.rb_node, interval_tree_node, rb);
	EXPECT_EQ(top->__subtree_last, 20u);
	interval_tree_remove(&a, &root);
	interval_tree_remove(&b, &root);
	EXPECT_EQ(interval_tree_iter_first(&root, 0, ~0UL), nullptr);
	EXPECT_EQ(root.rb_leftmost, nullptr);
}

TEST(IntervalTree, RandomQueriesEqualBruteForce)
{
	std::mt19937 rng(3);
	std::vector<interval_tree_node> pool(500);
	std::vector<bool> in(pool.size());
	rb_root_cached root = RB_ROOT_CACHED;

	for (int step = 0; step < 4000; step++) {
		size_t k = rng() % pool.size();
		if (in[k]) {
			interval_tree_remove(&pool[k], &root);
			in[k] = false;
		} else {
			pool[k].start = rng() % 10000;
			pool[k].last = pool[k].start + rng() % 300;
			interval_tree_insert(&pool[k], &root);
			in[k] = true;
		}
		unsigned long a = rng() % 10400, b = a + rng() % 500;
		std::vector<interval_tree_node *> expect;
		for (size_t i = 0; i < pool.size(); i++)
			if (in[i] && pool[i].start <= b && a <= pool[i].last)
				expect.push_back(&pool[i]);
		auto got = query(&root, a, b);
		// Results come in start order; compare as sets, then check the order.
		for (size_t i = 1; i < got.size(); i++)
			ASSERT_LE(got[i - 1]->start, got[i]->start);
		std::stable_sort(expect.begin(), expect.end());
		std::stable_sort(got.begin(), got.end());
		ASSERT_EQ(got, expect) << "step " << step;
	}
}
