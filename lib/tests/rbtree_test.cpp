/*
 * Exercises an intrusive red-black tree: keys live in items that embed the node, and callers do
 * the descent themselves before handing the new leaf to the library for rebalancing. The insert
 * helpers supply that descent, one of them also keeping a subtree maximum up to date. After
 * changes, check_tree verifies colours, parent links, black heights and maxima recursively, then
 * compares the forward and backward walks with a sorted key list. The tree owns no memory, so
 * items must stay at the same address while they are linked.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include <ombri/rbtree_augmented.h>

namespace {

struct item {
	struct rb_node rb;
	int key;
	int augmented; // largest key in the subtree
};

// A null node comes back as a null item, without the member offset being subtracted from it.
item *to_item(rb_node *n) { return rb_entry_safe(n, item, rb); }

#define item_key(it) ((it)->key)
// Generates the callbacks in max_cb that recompute a node's maximum from its own key and its
// children when the library rotates or erases.
RB_DECLARE_CALLBACKS_MAX(static, max_cb, struct item, rb, int, augmented, item_key)

void insert_plain(item *it, rb_root *root)
{
	// link addresses the slot to fill, so an empty root and a missing child need no separate
	// cases; parent stays null for the first node.
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		// Equal keys go right, so duplicates are accepted and keep their insertion order.
		link = it->key < to_item(parent)->key ? &parent->rb_left : &parent->rb_right;
	}
	// Linking only hangs the node on as a leaf; the colour call must follow to restore the
	// red-black rules.
	rb_link_node(&it->rb, parent, link);
	rb_insert_color(&it->rb, root);
}

void insert_aug(item *it, rb_root *root)
{
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		item *p = to_item(parent);
		// The new node will lie below each node passed here, so their maxima rise before it is
		// linked. Inserting 80 under a node with maximum 70 makes that 80; inserting 60 leaves it.
		if (p->augmented < it->key)
			p->augmented = it->key;
		link = it->key < p->key ? &parent->rb_left : &parent->rb_right;
	}
	// A leaf is its own whole subtree. This must be set before rebalancing, because the rotation
	// callbacks read it.
	it->augmented = it->key;
	rb_link_node(&it->rb, parent, link);
	rb_insert_augmented(&it->rb, root, &max_cb);
}

// Checks the red-black rules, parent links and (optionally) the subtree maxima; returns
// the black height and fills height with the real height.
int check(rb_node *n, rb_node *parent, int *height, bool aug)
{
	if (!n) {
		*height = 0;
		// An empty subtree counts as one black level, so a red leaf yields 1 and a black leaf 2.
		return 1;
	}
	EXPECT_EQ(rb_parent(n), parent);
	// Node alignment leaves the two low bits of the parent word free; bit 0 holds the colour and
	// bit 1 must stay clear.
	EXPECT_EQ(n->__rb_parent_color & 2, 0u);
	if (rb_is_red(n)) {
		EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left));
		EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right));
	}
	int hl, hr;
	int bl = check(n->rb_left, n, &hl, aug);
	int br = check(n->rb_right, n, &hr, aug);
	// ASSERT macros need a void function, so a mismatch is recorded here and the recursion goes
	// on.
	EXPECT_EQ(bl, br);
	*height = 1 + (std::max)(hl, hr);
	if (aug) {
		// The recursion has already checked the children's stored maxima, so comparing one level
		// proves the whole subtree.
		int m = to_item(n)->key;
		if (n->rb_left)
			m = (std::max)(m, to_item(n->rb_left)->augmented);
		if (n->rb_right)
			m = (std::max)(m, to_item(n->rb_right)->augmented);
		EXPECT_EQ(to_item(n)->augmented, m);
	}
	return bl + rb_is_black(n);
}

void check_tree(rb_root *root, const std::vector<int> &expected, bool aug)
{
	int h;
	// The recursive check tests only the children of red nodes, so a red root would pass it
	// unnoticed.
	if (root->rb_node)
		EXPECT_TRUE(rb_is_black(root->rb_node));
	check(root->rb_node, nullptr, &h, aug);
	std::vector<int> seen;
	for (rb_node *n = rb_first(root); n; n = rb_next(n))
		seen.push_back(to_item(n)->key);
	EXPECT_EQ(seen, expected);
	std::vector<int> back;
	for (rb_node *n = rb_last(root); n; n = rb_prev(n))
		back.push_back(to_item(n)->key);
	std::reverse(back.begin(), back.end());
	EXPECT_EQ(back, expected);
}

} // namespace

TEST(Rbtree, EmptyTreeAndSingleRoot)
{
	rb_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);

	item a{};
	a.key = 7;
	insert_plain(&a, &root);
	EXPECT_EQ(root.rb_node, &a.rb);
	// The word is a null parent with the black bit set, hence exactly 1.
	EXPECT_EQ(a.rb.__rb_parent_color, 1u);
	EXPECT_EQ(rb_next(&a.rb), nullptr);
	EXPECT_EQ(rb_prev(&a.rb), nullptr);
	rb_erase(&a.rb, &root);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));

	// An unlinked node marked empty has no neighbours.
	RB_CLEAR_NODE(&a.rb);
	EXPECT_EQ(rb_next(&a.rb), nullptr);
	EXPECT_EQ(rb_prev(&a.rb), nullptr);
}

TEST(Rbtree, AscendingThousandStaysBalancedAndWalksInOrder)
{
	std::vector<item> items(1000);
	rb_root root = RB_ROOT;
	std::vector<int> keys;
	for (int i = 0; i < 1000; i++) {
		// Ascending keys always attach at the right edge; without rebalancing the height would
		// reach 1000.
		items[i].key = i + 1;
		insert_plain(&items[i], &root);
		keys.push_back(i + 1);
	}
	int h;
	check(root.rb_node, nullptr, &h, false);
	// A red-black tree of n nodes is at most 2 * log2(n + 1) high, here about 19.9, so 19 levels.
	EXPECT_LE(h, 2 * std::log2(1001.0));
	check_tree(&root, keys, false);

	// Post-order: every node once, children before their parent.
	std::map<rb_node *, bool> done;
	for (rb_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
		// Indexing the map creates a false entry on the first visit, so only a repeated node reads
		// true.
		EXPECT_FALSE(done[n]);
		if (n->rb_left)
			EXPECT_TRUE(done[n->rb_left]);
		if (n->rb_right)
			EXPECT_TRUE(done[n->rb_right]);
		done[n] = true;
	}
	EXPECT_EQ(done.size(), 1000u);

	// The safe walk may free what it visits.
	item *pos, *n;
	int count = 0;
	rbtree_postorder_for_each_entry_safe(pos, n, &root, rb) {
		pos->key = -1;
		count++;
	}
	EXPECT_EQ(count, 1000);
}

TEST(Rbtree, ReplaceNodeTakesColourAndChildren)
{
	std::vector<item> items(7);
	rb_root root = RB_ROOT;
	for (int i = 0; i < 7; i++) {
		items[i].key = i * 10;
		insert_plain(&items[i], &root);
	}
	// Ascending inserts of 0 to 60 leave 10 at the root, with 0 on its left and 30 on its right.
	item *victim = to_item(root.rb_node); // has two children
	ASSERT_TRUE(victim->rb.rb_left && victim->rb.rb_right);
	item repl{};
	// Replacing moves links and colour only; the key must be equal or the search order breaks.
	repl.key = victim->key;
	unsigned long colour = rb_color(&victim->rb);
	rb_replace_node(&victim->rb, &repl.rb, &root);
	EXPECT_EQ(root.rb_node, &repl.rb);
	EXPECT_EQ(rb_color(&repl.rb), colour);
	EXPECT_EQ(rb_parent(repl.rb.rb_left), &repl.rb);
	EXPECT_EQ(rb_parent(repl.rb.rb_right), &repl.rb);

	// A leaf through the RCU form: the parent's link now reaches the new node.
	item *leaf = to_item(rb_last(&root));
	rb_node *parent = rb_parent(&leaf->rb);
	item repl2{};
	repl2.key = leaf->key;
	rb_replace_node_rcu(&leaf->rb, &repl2.rb, &root);
	EXPECT_EQ(parent->rb_right, &repl2.rb);
	check_tree(&root, {0, 10, 20, 30, 40, 50, 60}, false);
}

// Random inserts and erases against std::multimap, in both the plain and the augmented form.
class RbtreeRandom : public ::testing::TestWithParam<bool> {};

TEST_P(RbtreeRandom, MatchesReferenceModel)
{
	const bool aug = GetParam();
	std::mt19937 rng(aug ? 11 : 5);
	std::vector<item> pool(600);
	std::vector<item *> free_items, used;
	for (auto &it : pool)
		free_items.push_back(&it);
	std::multiset<int> model;
	rb_root root = RB_ROOT;

	for (int step = 0; step < 6000; step++) {
		// An empty tree forces an insert and an exhausted pool forces an erase; otherwise inserts
		// win 55 times in 100, so the tree tends to grow.
		bool do_insert = used.empty() || (!free_items.empty() && rng() % 100 < 55);
		if (do_insert) {
			item *it = free_items.back();
			free_items.pop_back();
			it->key = (int)(rng() % 400);
			if (aug)
				insert_aug(it, &root);
			else
				insert_plain(it, &root);
			model.insert(it->key);
			used.push_back(it);
		} else {
			size_t k = rng() % used.size();
			item *it = used[k];
			// The last entry fills the gap, which removes one in constant time as order in used is
			// irrelevant.
			used[k] = used.back();
			used.pop_back();
			if (aug)
				rb_erase_augmented(&it->rb, &root, &max_cb);
			else
				rb_erase(&it->rb, &root);
			// Erasing through an iterator drops one entry; erasing by key would drop all its
			// duplicates.
			model.erase(model.find(it->key));
			free_items.push_back(it);
		}
		if (step % 97 == 0 || step > 5950)
			check_tree(&root, std::vector<int>(model.begin(), model.end()), aug);
	}
}

INSTANTIATE_TEST_SUITE_P(PlainAndAugmented, RbtreeRandom, ::testing::Values(false, true));

TEST(Rbtree, AugmentedMaximumKeptThroughEraseOfTwoChildNodeAndReplace)
{
	std::vector<item> items(64);
	rb_root root = RB_ROOT;
	std::vector<int> keys;
	for (int i = 0; i < 64; i++) {
		// 37 and 64 share no factor, so this visits each key from 0 to 63 once: 0, 37, 10, 47 and
		// so on.
		items[i].key = (i * 37) % 64;
		insert_aug(&items[i], &root);
	}
	// Erase the root (two children) repeatedly: the successor moves every time.
	for (int i = 0; i < 20; i++)
		rb_erase_augmented(root.rb_node, &root, &max_cb);
	for (rb_node *n = rb_first(&root); n; n = rb_next(n))
		keys.push_back(to_item(n)->key);
	check_tree(&root, keys, true);

	// Replacing a node by one with the same key keeps every summary.
	item *victim = to_item(rb_first(&root));
	// The copy carries the stored maximum along, since replacing a node recomputes nothing.
	item repl = *victim;
	rb_replace_node(&victim->rb, &repl.rb, &root);
	check_tree(&root, keys, true);
	EXPECT_EQ(to_item(root.rb_node)->augmented, keys.back());
}

TEST(Rbtree, CachedLeftmostFollowsEraseAndInsert)
{
	rb_root_cached root = RB_ROOT_CACHED;
	std::vector<item> items(10);
	for (int i = 9; i >= 0; i--) {
		items[i].key = i;
		rb_node **link = &root.rb_root.rb_node, *parent = nullptr;
		// Stays true only if the descent never turns right; the cached insert relies on it to
		// update the leftmost pointer.
		bool leftmost = true;
		while (*link) {
			parent = *link;
			if (items[i].key < to_item(parent)->key) {
				link = &parent->rb_left;
			} else {
				link = &parent->rb_right;
				leftmost = false;
			}
		}
		rb_link_node(&items[i].rb, parent, link);
		rb_insert_color_cached(&items[i].rb, &root, leftmost);
		EXPECT_EQ(rb_first_cached(&root), &items[i].rb);
	}
	rb_erase_cached(&items[0].rb, &root);
	EXPECT_EQ(rb_first_cached(&root), &items[1].rb);
	EXPECT_EQ(rb_first_cached(&root), rb_first(&root.rb_root));
}
