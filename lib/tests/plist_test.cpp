#include <gtest/gtest.h>
#include <random>
#include <utility>
#include <vector>

#include <ombri/plist.h>

namespace {

std::vector<plist_node *> order(plist_head *h)
{
	std::vector<plist_node *> v;
	plist_node *pos;
	plist_for_each(pos, h)
		v.push_back(pos);
	return v;
}

std::vector<int> prio_heads(plist_head *h)
{
	std::vector<int> v;
	if (plist_head_empty(h))
		return v;
	plist_node *first = plist_first(h), *it = first;
	do {
		v.push_back(it->prio);
		it = list_entry(it->prio_list.next, plist_node, prio_list);
	} while (it != first);
	return v;
}

// Every node in (prio, insertion) order; prio_list links exactly the first of each prio.
void check(plist_head *h, const std::vector<std::pair<int, plist_node *>> &model)
{
	auto v = order(h);
	ASSERT_EQ(v.size(), model.size());
	for (size_t i = 0; i < v.size(); i++) {
		EXPECT_EQ(v[i], model[i].second);
		// The first node heads its priority even when its ring holds only itself.
		if (i > 0)
			EXPECT_EQ(!list_empty(&v[i]->prio_list), model[i - 1].first != model[i].first);
	}
	std::vector<int> distinct;
	for (auto &m : model)
		if (distinct.empty() || distinct.back() != m.first)
			distinct.push_back(m.first);
	EXPECT_EQ(prio_heads(h), distinct);
}

} // namespace

TEST(Plist, OrderAndPriorityHeads)
{
	PLIST_HEAD(head);
	plist_node n[4];
	int prios[] = {5, 1, 5, 3};
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i], prios[i]);
		plist_add(&n[i], &head);
	}
	EXPECT_EQ(order(&head), (std::vector<plist_node *>{&n[1], &n[3], &n[0], &n[2]}));
	EXPECT_EQ(prio_heads(&head), (std::vector<int>{1, 3, 5}));
	EXPECT_TRUE(list_empty(&n[2].prio_list));

	// Adding a node that is still linked is refused.
	plist_add(&n[0], &head);
	EXPECT_EQ(order(&head).size(), 4u);

	// The second 5 becomes the head of priority 5.
	plist_del(&n[0], &head);
	EXPECT_FALSE(list_empty(&n[2].prio_list));
	EXPECT_EQ(prio_heads(&head), (std::vector<int>{1, 3, 5}));
	EXPECT_TRUE(plist_node_empty(&n[0]));

	// Requeueing the only node of its priority changes nothing.
	plist_requeue(&n[3], &head);
	EXPECT_EQ(order(&head), (std::vector<plist_node *>{&n[1], &n[3], &n[2]}));
}

TEST(Plist, RequeueRotatesAmongEquals)
{
	PLIST_HEAD(head);
	plist_node n[4];
	int prios[] = {2, 2, 2, 7};
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i], prios[i]);
		plist_add(&n[i], &head);
	}
	plist_requeue(&n[0], &head);
	check(&head, {{2, &n[1]}, {2, &n[2]}, {2, &n[0]}, {7, &n[3]}});
	plist_requeue(&n[0], &head); // already last of its priority
	check(&head, {{2, &n[1]}, {2, &n[2]}, {2, &n[0]}, {7, &n[3]}});
}

TEST(Plist, RandomOperationsMatchStableSort)
{
	std::mt19937 rng(9);
	PLIST_HEAD(head);
	std::vector<plist_node> pool(64);
	std::vector<std::pair<int, plist_node *>> model;
	for (auto &n : pool)
		plist_node_init(&n, 0);
	for (int step = 0; step < 3000; step++) {
		plist_node *n = &pool[rng() % pool.size()];
		if (plist_node_empty(n)) {
			plist_node_init(n, (int)(rng() % 8) - 4);
			plist_add(n, &head);
			auto pos = model.begin();
			while (pos != model.end() && pos->first <= n->prio)
				++pos;
			model.insert(pos, {n->prio, n});
		} else if (rng() % 3 == 0) {
			plist_requeue(n, &head);
			auto it = model.begin();
			while (it->second != n)
				++it;
			auto val = *it;
			model.erase(it);
			auto pos = model.begin();
			while (pos != model.end() && pos->first <= val.first)
				++pos;
			model.insert(pos, val);
		} else {
			plist_del(n, &head);
			for (auto it = model.begin(); it != model.end(); ++it)
				if (it->second == n) {
					model.erase(it);
					break;
				}
		}
		check(&head, model);
		ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << step;
	}
}
