#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "tree_fixture.h"
#include <ombri/assoc_array_priv.h>
#include <ombri/rcupdate.h>

using tree_fixture::FailAllocations;

namespace {

// 128-bit keys: two chunks, so walks and shortcuts cross a chunk boundary.
struct key128 {
	unsigned long w[2];
	bool operator<(const key128 &o) const { return w[1] != o.w[1] ? w[1] < o.w[1] : w[0] < o.w[0]; }
};

struct object {
	key128 key;
	int value;
	int refs;
};

int freed;

unsigned long get_key_chunk(const void *index_key, int level)
{
	return ((const key128 *)index_key)->w[level / 64];
}
unsigned long get_object_key_chunk(const void *obj, int level)
{
	return ((const object *)obj)->key.w[level / 64];
}
bool compare_object(const void *obj, const void *index_key)
{
	const key128 *a = &((const object *)obj)->key, *b = (const key128 *)index_key;
	return a->w[0] == b->w[0] && a->w[1] == b->w[1];
}
int diff_objects(const void *obj, const void *index_key)
{
	const key128 *a = &((const object *)obj)->key, *b = (const key128 *)index_key;
	for (int c = 0; c < 2; c++)
		if (unsigned long x = a->w[c] ^ b->w[c])
			return c * 64 + __builtin_ctzl(x);
	return -1;
}
// The array owns one reference; a collector that keeps an object takes another.
void free_object(void *obj)
{
	freed++;
	if (--((object *)obj)->refs == 0)
		delete (object *)obj;
}

const assoc_array_ops ops = { get_key_chunk, get_object_key_chunk, compare_object, diff_objects, free_object };

object *make(unsigned long lo, unsigned long hi = 0, int value = 0)
{
	return new object{{{lo, hi}}, value, 1};
}

void insert(assoc_array *a, object *o)
{
	assoc_array_edit *e = assoc_array_insert(a, &ops, &o->key, o);
	ASSERT_FALSE(IS_ERR(e));
	assoc_array_apply_edit(e);
}

bool remove(assoc_array *a, const key128 &k)
{
	assoc_array_edit *e = assoc_array_delete(a, &ops, &k);
	EXPECT_FALSE(IS_ERR(e));
	if (!e)
		return false;
	assoc_array_apply_edit(e);
	return true;
}

// Counts, back pointers and parent slots agree everywhere; returns the leaves seen.
unsigned long check_subtree(assoc_array_ptr *p, assoc_array_ptr *parent, int slot)
{
	if (assoc_array_ptr_is_shortcut(p)) {
		auto *sc = assoc_array_ptr_to_shortcut(p);
		EXPECT_EQ(sc->back_pointer, parent);
		EXPECT_EQ(sc->parent_slot, slot);
		EXPECT_TRUE(assoc_array_ptr_is_node(sc->next_node));
		return check_subtree(sc->next_node, p, 0);
	}
	auto *n = assoc_array_ptr_to_node(p);
	EXPECT_EQ(n->back_pointer, parent);
	if (parent)
		EXPECT_EQ(n->parent_slot, slot);
	unsigned long leaves = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		assoc_array_ptr *s = n->slots[i];
		if (!s)
			continue;
		leaves += assoc_array_ptr_is_leaf(s) ? 1 : check_subtree(s, p, i);
	}
	EXPECT_EQ(n->nr_leaves_on_branch, leaves);
	return leaves;
}

void check(assoc_array *a, const std::map<key128, object *> &model)
{
	EXPECT_EQ(a->nr_leaves_on_tree, model.size());
	if (a->root)
		EXPECT_EQ(check_subtree(a->root, nullptr, 0), model.size());
	else
		EXPECT_TRUE(model.empty());
	for (auto &kv : model)
		ASSERT_EQ(assoc_array_find(a, &ops, &kv.first), kv.second);
	std::set<const void *> seen;
	assoc_array_iterate(a, [](const void *obj, void *data) {
		((std::set<const void *> *)data)->insert(obj);
		return 0;
	}, &seen);
	EXPECT_EQ(seen.size(), model.size());
}

assoc_array_node *root_node(assoc_array *a) { return assoc_array_ptr_to_node(a->root); }

// Levels of nodes below p, and the shortcuts met on the way.
int depth_of(assoc_array_ptr *p, int *shortcuts)
{
	if (!p || assoc_array_ptr_is_leaf(p))
		return 0;
	if (assoc_array_ptr_is_shortcut(p)) {
		++*shortcuts;
		return depth_of(assoc_array_ptr_to_shortcut(p)->next_node, shortcuts);
	}
	int d = 0;
	for (auto *s : assoc_array_ptr_to_node(p)->slots)
		d = (std::max)(d, depth_of(s, shortcuts));
	return d + 1;
}

} // namespace

TEST(AssocArray, SixteenFillOneNodeAndSeventeenthSplits)
{
	assoc_array a;
	assoc_array_init(&a);
	std::map<key128, object *> model;
	for (unsigned long i = 0; i < 16; i++) {
		object *o = make(i);
		insert(&a, o);
		model[o->key] = o;
	}
	ASSERT_TRUE(assoc_array_ptr_is_node(a.root));
	for (auto *s : root_node(&a)->slots)
		EXPECT_TRUE(s && assoc_array_ptr_is_leaf(s));
	object *o = make(0x10); // shares the first 4 bits with key 0
	insert(&a, o);
	model[o->key] = o;
	int meta = 0;
	for (auto *s : root_node(&a)->slots)
		meta += s && assoc_array_ptr_is_meta(s);
	EXPECT_EQ(meta, 1);
	check(&a, model);

	// Deleting back to sixteen collapses the tree into one node again.
	key128 k = o->key;
	ASSERT_TRUE(remove(&a, k));
	model.erase(k);
	check(&a, model);
	for (auto *s : root_node(&a)->slots)
		EXPECT_TRUE(!s || assoc_array_ptr_is_leaf(s));
	assoc_array_destroy(&a, &ops);
}

TEST(AssocArray, CommonPrefixMakesShortcut)
{
	assoc_array a;
	assoc_array_init(&a);
	std::map<key128, object *> model;
	const unsigned long prefix = 0xabcdef1234UL; // 40 bits all keys share
	for (unsigned long i = 0; i < 17; i++) {
		object *o = make(prefix | (i << 40), 7);
		insert(&a, o);
		model[o->key] = o;
	}
	// The full root node gave way to a shortcut over the shared levels.
	assoc_array_ptr *sc = a.root;
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(sc));
	EXPECT_EQ(assoc_array_ptr_to_shortcut(sc)->skip_to_level, 40);
	check(&a, model);

	// A key that leaves the prefix early splits the shortcut.
	object *o = make(prefix ^ (1UL << 21), 7);
	insert(&a, o);
	model[o->key] = o;
	check(&a, model);
	object *o2 = make(prefix, 1); // differs only in the second chunk
	insert(&a, o2);
	model[o2->key] = o2;
	check(&a, model);
	assoc_array_destroy(&a, &ops);
}

TEST(AssocArray, ReplaceFreesOldAfterApplyAndEditsCanBeCancelled)
{
	assoc_array a;
	assoc_array_init(&a);
	object *o1 = make(5, 0, 1);
	insert(&a, o1);
	object *o2 = make(5, 0, 2);
	rcu_barrier(); // what earlier tests left to a grace period is gone
	freed = 0;
	assoc_array_edit *e = assoc_array_insert(&a, &ops, &o2->key, o2);
	ASSERT_FALSE(IS_ERR(e));
	EXPECT_EQ(freed, 0);
	EXPECT_EQ(assoc_array_find(&a, &ops, &o2->key), o1); // not published yet
	assoc_array_apply_edit(e);
	// The old leaf goes after a grace period.
	rcu_barrier();
	EXPECT_EQ(freed, 1);
	EXPECT_EQ(assoc_array_find(&a, &ops, &o2->key), o2);
	EXPECT_EQ(a.nr_leaves_on_tree, 1u);

	object *o3 = make(6);
	e = assoc_array_insert(&a, &ops, &o3->key, o3);
	object *o4 = make(6);
	assoc_array_insert_set_object(e, o4);
	assoc_array_cancel_edit(e);
	EXPECT_EQ(assoc_array_find(&a, &ops, &o3->key), nullptr);
	delete o3;
	delete o4;

	key128 missing{{99, 0}};
	EXPECT_EQ(assoc_array_delete(&a, &ops, &missing), nullptr);
	key128 k2 = o2->key;
	ASSERT_TRUE(remove(&a, k2)); // the last leaf empties the root
	EXPECT_EQ(a.root, nullptr);
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);
}

TEST(AssocArray, OutOfMemoryLeavesTreeUntouched)
{
	assoc_array a;
	assoc_array_init(&a);
	std::map<key128, object *> model;
	for (unsigned long i = 0; i < 16; i++) {
		object *o = make(i << 4);
		insert(&a, o);
		model[o->key] = o;
	}
	object *o = make(1UL << 4 | 1UL << 8);
	for (int allowed = 0; allowed < 3; allowed++) {
		FailAllocations fail(allowed);
		EXPECT_EQ(assoc_array_insert(&a, &ops, &o->key, o), ERR_PTR(-ENOMEM));
	}
	check(&a, model);
	delete o;
	assoc_array_destroy(&a, &ops);
}

TEST(AssocArray, ClearAndGarbageCollection)
{
	assoc_array a;
	assoc_array_init(&a);
	std::map<key128, object *> model;
	std::mt19937_64 rng(6);
	for (int i = 0; i < 400; i++) {
		object *o = make(rng() & 0xffff00ffUL, rng() % 3, i);
		if (model.count(o->key)) {
			delete o;
			continue;
		}
		insert(&a, o);
		model[o->key] = o;
	}
	check(&a, model);

	// Keep the even values only; the collector holds on to what it keeps.
	rcu_barrier(); // what earlier tests left to a grace period is gone
	freed = 0;
	size_t before = model.size();
	std::map<key128, object *> kept;
	for (auto &kv : model)
		if (kv.second->value % 2 == 0)
			kept.insert(kv);
	ASSERT_EQ(assoc_array_gc(&a, &ops, [](void *obj, void *) {
		object *o = (object *)obj;
		if (o->value % 2)
			return false;
		o->refs++;
		return true;
	}, nullptr), 0);
	rcu_barrier(); // the old tree goes after a grace period
	EXPECT_EQ((size_t)freed, before); // the old tree let go of every object
	check(&a, kept);

	// Rejecting everything leaves an empty array.
	ASSERT_EQ(assoc_array_gc(&a, &ops, [](void *, void *) { return false; }, nullptr), 0);
	EXPECT_EQ(a.root, nullptr);
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);

	for (int i = 0; i < 40; i++)
		insert(&a, make((unsigned long)i << 8));
	assoc_array_edit *e = assoc_array_clear(&a, &ops);
	ASSERT_NE(e, nullptr);
	rcu_barrier(); // what earlier tests left to a grace period is gone
	freed = 0;
	assoc_array_apply_edit(e);
	rcu_barrier();
	EXPECT_EQ(freed, 40);
	EXPECT_EQ(a.root, nullptr);
	EXPECT_EQ(assoc_array_clear(&a, &ops), nullptr);
}

// Random inserts and deletes over clustered keys (shared prefixes in both chunks), enough
// to build several levels with shortcuts, against std::map.
TEST(AssocArray, RandomEditsKeepEveryKeyFindable)
{
	assoc_array a;
	assoc_array_init(&a);
	std::map<key128, object *> model;
	std::mt19937_64 rng(12);
	auto random_key = [&]() {
		key128 k;
		switch (rng() % 3) {
		case 0: k = {{rng() % 4096, 0}}; break;                            // dense, shallow
		case 1: k = {{0x5555000000000000UL | (rng() % 64) << 20, rng() % 8}}; break; // long shared prefix
		default: k = {{rng(), rng()}}; break;
		}
		return k;
	};
	int max_depth = 0, max_shortcuts = 0;
	for (int step = 0; step < 6000; step++) {
		if (rng() % 100 < 60 || model.empty()) {
			key128 k = random_key();
			object *o = make(k.w[0], k.w[1], step);
			insert(&a, o);
			model[k] = o; // a replaced object was freed by the edit
		} else {
			auto it = model.lower_bound(random_key());
			if (it == model.end())
				it = model.begin();
			key128 k = it->first;
			model.erase(it);
			ASSERT_TRUE(remove(&a, k));
			ASSERT_EQ(assoc_array_find(&a, &ops, &k), nullptr);
		}
		if (step % 50 == 0) {
			check(&a, model);
			int sc = 0;
			max_depth = (std::max)(max_depth, depth_of(a.root, &sc));
			max_shortcuts = (std::max)(max_shortcuts, sc);
		}
		ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << step;
	}
	check(&a, model);
	EXPECT_GE(max_depth, 4);
	EXPECT_GE(max_shortcuts, 1);
	while (!model.empty()) {
		key128 k = model.begin()->first;
		model.erase(model.begin());
		ASSERT_TRUE(remove(&a, k));
		if (model.size() % 97 == 0)
			check(&a, model);
	}
	EXPECT_EQ(a.root, nullptr);
}

