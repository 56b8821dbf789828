// The reverse-mapping interval trees against a list model: random inserts, removals and
// queries of both trees, with the order of equal starts and the subtree maxima checked
// after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <ombri/mm.h>
#include <ombri/rmap.h>

namespace {

constexpr unsigned long PAGE = 4096;

// Wraps an area that serves only as a tree key: its address is fixed, and just its length and
// vm_pgoff vary. The tree links sit inside the area, so a node must not move or be destroyed while
// it is inserted; the tests therefore keep nodes behind unique_ptr or remove them before they go
// out of scope.
struct vma_node {
	struct vm_area_struct vma = {};
	vma_node(unsigned long pgoff, unsigned long pages)
	{
		vma.vm_start = 0x10000000;
		vma.vm_end = vma.vm_start + pages * PAGE;
		vma.vm_pgoff = pgoff;
	}
	unsigned long start() const { return vma.vm_pgoff; }
	// Inclusive, so vma_node(10, 5) gives 10 + 5 - 1 = 14. An area needs at least one page, or
	// last falls below start.
	unsigned long last() const { return vma.vm_pgoff + (vma.vm_end - vma.vm_start) / PAGE - 1; }
};

// Every node's subtree-last is the largest last below it.
unsigned long check_subtree(struct rb_node *rb, bool *ok)
{
	// 0 is the smallest unsigned value, so an empty side cannot raise its parent's maximum.
	if (!rb)
		return 0;
	auto *v = rb_entry(rb, struct vm_area_struct, shared.rb);
	unsigned long top = v->vm_pgoff + ((v->vm_end - v->vm_start) >> 12) - 1;
	unsigned long l = check_subtree(rb->rb_left, ok), r = check_subtree(rb->rb_right, ok);
	if (l > top)
		top = l;
	if (r > top)
		top = r;
	// ok is only ever cleared, so the caller sets it to true first. The recomputed maximum is
	// returned rather than the stored one, so a stale value in one node does not distort the check
	// of its ancestors.
	if (v->shared.rb_subtree_last != top)
		*ok = false;
	return top;
}

std::vector<struct vm_area_struct *> query(struct rb_root_cached *root, unsigned long s, unsigned long l)
{
	std::vector<struct vm_area_struct *> out;
	struct vm_area_struct *v;
	// Results keep the iteration order, so comparing them with the model checks the order as well
	// as the set.
	vma_interval_tree_foreach(v, root, s, l)
		out.push_back(v);
	return out;
}

// The model: nodes in insertion order; a query lists the overlapping ones by start, equal
// starts in insertion order.
std::vector<struct vm_area_struct *> model_query(const std::vector<vma_node *> &nodes, unsigned long s,
						 unsigned long l)
{
	std::vector<vma_node *> hits;
	for (auto *n : nodes)
		if (n->start() <= l && n->last() >= s)
			hits.push_back(n);
	// The sort has to be stable: it compares starts only, and equal starts must stay in the
	// insertion order that nodes came in.
	std::stable_sort(hits.begin(), hits.end(), [](vma_node *a, vma_node *b) { return a->start() < b->start(); });
	std::vector<struct vm_area_struct *> out;
	for (auto *n : hits)
		out.push_back(&n->vma);
	return out;
}

TEST(VmaIntervalTree, BothEndsAreInclusive)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	vma_node n(10, 5); // pages 10..14
	vma_interval_tree_insert(&n.vma, &root);
	// The area covers 10 to 14, so a query ending at 9 or starting at 15 misses by one page, while
	// one that touches 10 or 14 hits.
	struct {
		unsigned long s, l;
		bool hit;
	} cases[] = {{0, 9, false}, {0, 10, true}, {14, 20, true}, {15, 20, false}, {12, 12, true}, {0, ~0UL, true}};
	for (auto &c : cases)
		EXPECT_EQ(vma_interval_tree_iter_first(&root, c.s, c.l), c.hit ? &n.vma : nullptr) << c.s << ".." << c.l;
	vma_interval_tree_remove(&n.vma, &root);
	EXPECT_EQ(vma_interval_tree_iter_first(&root, 0, ~0UL), nullptr);
}

TEST(VmaIntervalTree, RandomRunMatchesTheModel)
{
	// A fixed seed repeats the same sequence, so a failing step number can be reproduced.
	std::mt19937 rng(35);
	struct rb_root_cached root = RB_ROOT_CACHED;
	std::vector<vma_node *> live;
	// Owns every node until the test ends, even after its removal from the tree; live holds plain
	// pointers into it.
	std::vector<std::unique_ptr<vma_node>> all;
	for (int step = 0; step < 3000; step++) {
		// Inserts outnumber removals about two to one, so the tree keeps growing. An empty list
		// forces an insert, since the removal branch takes a remainder by live.size().
		if (live.empty() || rng() % 3) {
			// Few distinct starts, so equal starts are common.
			all.emplace_back(new vma_node(rng() % 64, 1 + rng() % 16));
			vma_interval_tree_insert(&all.back()->vma, &root);
			live.push_back(all.back().get());
		} else {
			size_t i = rng() % live.size();
			vma_interval_tree_remove(&live[i]->vma, &root);
			// Erasing shifts the later nodes down and keeps live in insertion order, which
			// model_query relies on; swapping with the last element would break that.
			live.erase(live.begin() + (long)i);
		}
		bool ok = true;
		check_subtree(root.rb_root.rb_node, &ok);
		ASSERT_TRUE(ok) << "step " << step;
		if (!live.empty()) {
			// Only the start is compared, because several nodes may share the smallest one.
			ASSERT_EQ(rb_entry(root.rb_leftmost, struct vm_area_struct, shared.rb)->vm_pgoff,
				  (*std::min_element(live.begin(), live.end(), [](vma_node *a, vma_node *b) {
					  return a->start() < b->start();
				  }))->start());
		}
		// Starts reach 63 and lengths 16, so the largest last is 78; queries starting from 79 to
		// 89 must come back empty.
		unsigned long s = rng() % 90, l = s + rng() % 20;
		ASSERT_EQ(query(&root, s, l), model_query(live, s, l)) << "step " << step;
	}
}

// A copy inserted after its original comes right after it among equal starts, even
// though a plain insert would put it after every equal start.
TEST(VmaIntervalTree, InsertAfterKeepsTheCopyBesideItsOriginal)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	std::vector<std::unique_ptr<vma_node>> nodes;
	for (int i = 0; i < 8; i++) {
		nodes.emplace_back(new vma_node(5, 1 + i));
		vma_interval_tree_insert(&nodes.back()->vma, &root);
	}
	// The first, a middle and the last of the equal starts; only after node 7 would a plain insert
	// give the same place.
	for (int orig : {0, 3, 7}) {
		vma_node copy(5, 2);
		vma_interval_tree_insert_after(&copy.vma, &nodes[orig]->vma, &root);
		auto got = query(&root, 0, 100);
		ASSERT_EQ(got.size(), 9u);
		auto at = std::find(got.begin(), got.end(), &nodes[orig]->vma);
		ASSERT_NE(at, got.end());
		EXPECT_EQ(*(at + 1), &copy.vma) << "after node " << orig;
		bool ok = true;
		check_subtree(root.rb_root.rb_node, &ok);
		EXPECT_TRUE(ok);
		EXPECT_EQ(rb_entry(root.rb_leftmost, struct vm_area_struct, shared.rb), &nodes[0]->vma);
		// The copy lives on the stack for one round, so it must leave the tree before the round
		// ends; this also keeps the expected count at 8 + 1 = 9 each time.
		vma_interval_tree_remove(&copy.vma, &root);
	}
}

// The chain tree keys each chain by its area's range.
TEST(AnonVmaIntervalTree, ChainsFollowTheirAreas)
{
	std::mt19937 rng(7);
	struct rb_root_cached root = RB_ROOT_CACHED;
	std::vector<std::unique_ptr<vma_node>> areas;
	std::vector<std::unique_ptr<struct anon_vma_chain>> chains;
	for (int i = 0; i < 200; i++) {
		areas.emplace_back(new vma_node(rng() % 100, 1 + rng() % 10));
		chains.emplace_back(new struct anon_vma_chain());
		// Set before the insert, because the chain's place in the tree comes from the area it
		// points to.
		chains.back()->vma = &areas.back()->vma;
		anon_vma_interval_tree_insert(chains.back().get(), &root);
	}
	// Takes out the even chains below 100, 50 of the 200; the filter on i in the loop below must
	// match this.
	for (int i = 0; i < 100; i += 2)
		anon_vma_interval_tree_remove(chains[i].get(), &root);
	for (unsigned long s = 0; s < 115; s += 3) {
		std::vector<struct anon_vma_chain *> want, got;
		std::vector<std::pair<unsigned long, int>> order;
		for (int i = 0; i < 200; i++)
			if ((i >= 100 || i % 2) && areas[i]->start() <= s + 4 && areas[i]->last() >= s)
				order.push_back({areas[i]->start(), i});
		std::stable_sort(order.begin(), order.end(),
				 [](auto &a, auto &b) { return a.first < b.first; });
		for (auto &o : order)
			want.push_back(chains[o.second].get());
		struct anon_vma_chain *c;
		// Each query spans five pages and s advances by three, so neighbouring queries overlap by
		// two and no page is skipped.
		anon_vma_interval_tree_foreach(c, &root, s, s + 4)
			got.push_back(c);
		EXPECT_EQ(got, want) << s;
	}
}

} // namespace
