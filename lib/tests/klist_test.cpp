// Klists on the host's simulated machine: deletion under a standing iterator, walks in both
// directions over dead nodes, and klist_remove waiting in a real task until the iterator
// standing on its node has moved off.
#include "../../kernel/locking/tests/sleepers.h"

#include <atomic>
#include <string>
#include <vector>

#include <ombri/completion.h>
#include <ombri/klist.h>

namespace {

struct item {
	struct klist_node node;
	char name;
};

std::vector<char> got, put;

void get_cb(struct klist_node *n)
{
	got.push_back(container_of(n, struct item, node)->name);
}
void put_cb(struct klist_node *n)
{
	put.push_back(container_of(n, struct item, node)->name);
}

class Klist : public testing::Test {
protected:
	struct klist list;
	struct item items[4] = { { {}, 'a' }, { {}, 'b' }, { {}, 'c' }, { {}, 'd' } };

	void SetUp() override
	{
		got.clear();
		put.clear();
		klist_init(&list, get_cb, put_cb);
	}

	std::string walk(bool forward = true)
	{
		std::string s;
		struct klist_iter i;
		klist_iter_init(&list, &i);
		while (struct klist_node *n = forward ? klist_next(&i) : klist_prev(&i))
			s += container_of(n, struct item, node)->name;
		klist_iter_exit(&i);
		return s;
	}
};

TEST_F(Klist, InsertionPlacesAndCallsGet)
{
	klist_add_tail(&items[1].node, &list);
	klist_add_head(&items[0].node, &list);
	klist_add_behind(&items[3].node, &items[1].node);
	klist_add_before(&items[2].node, &items[3].node);
	EXPECT_EQ(got, (std::vector<char>{ 'b', 'a', 'd', 'c' }));
	EXPECT_EQ(walk(), "abcd");
	EXPECT_EQ(walk(false), "dcba");
	EXPECT_TRUE(put.empty()); // walking takes and drops only its own references
	EXPECT_TRUE(klist_node_attached(&items[2].node));
	for (auto &it : items)
		klist_del(&it.node);
	EXPECT_EQ(put, (std::vector<char>{ 'a', 'b', 'c', 'd' }));
	EXPECT_FALSE(klist_node_attached(&items[2].node));
}

TEST_F(Klist, DeletingTheIteratorsNodeWaitsForTheIteratorToMoveOn)
{
	for (auto &it : items)
		klist_add_tail(&it.node, &list);
	struct klist_iter i;
	klist_iter_init(&list, &i);
	ASSERT_EQ(klist_next(&i), &items[0].node);
	ASSERT_EQ(klist_next(&i), &items[1].node);

	klist_del(&items[1].node);
	EXPECT_TRUE(put.empty()) << "unlinked under the iterator";
	EXPECT_TRUE(klist_node_attached(&items[1].node));
	// A new walk skips the dead node while it is still linked.
	EXPECT_EQ(walk(), "acd");

	EXPECT_EQ(klist_next(&i), &items[2].node);
	EXPECT_EQ(put, (std::vector<char>{ 'b' }));
	EXPECT_FALSE(klist_node_attached(&items[1].node));
	klist_iter_exit(&i);
	EXPECT_EQ(put, (std::vector<char>{ 'b' })) << "put runs once";
	EXPECT_EQ(walk(), "acd");
	for (int n : { 0, 2, 3 })
		klist_del(&items[n].node);
}

TEST_F(Klist, DeadNodesAndStartNodes)
{
	for (auto &it : items)
		klist_add_tail(&it.node, &list);

	// Starting at a live node: the first step moves past it.
	struct klist_iter i;
	klist_iter_init_node(&list, &i, &items[1].node);
	EXPECT_EQ(i.i_cur, &items[1].node);
	EXPECT_EQ(klist_next(&i), &items[2].node);
	klist_iter_exit(&i);

	// A node held by an iterator but deleted: starting from it still moves on from it.
	struct klist_iter holder;
	klist_iter_init_node(&list, &holder, &items[3].node);
	klist_del(&items[3].node);
	klist_iter_init_node(&list, &i, &items[3].node);
	EXPECT_EQ(klist_next(&i), nullptr);
	klist_iter_exit(&i);
	klist_iter_exit(&holder);

	// A node whose count reached zero is gone: the walk starts from the head.
	static struct item gone = { {}, 'z' };
	klist_add_tail(&gone.node, &list);
	klist_del(&gone.node);
	klist_iter_init_node(&list, &i, &gone.node);
	EXPECT_EQ(i.i_cur, nullptr);
	EXPECT_EQ(klist_next(&i), &items[0].node);
	klist_iter_exit(&i);

	// Nothing but dead nodes (held, so still linked): the first step finds nothing, both ways.
	struct klist_iter holds[3];
	for (int n = 0; n < 3; n++) {
		klist_iter_init_node(&list, &holds[n], &items[n].node);
		klist_del(&items[n].node);
	}
	EXPECT_EQ(walk(), "");
	EXPECT_EQ(walk(false), "");
	for (auto &h : holds)
		klist_iter_exit(&h);
	EXPECT_EQ(put, (std::vector<char>{ 'd', 'z', 'a', 'b', 'c' }));
	EXPECT_TRUE(list_empty(&list.k_list));
}

TEST_F(Klist, RemoveReturnsOnlyOnceTheIteratorHasMovedOff)
{
	for (auto &it : items)
		klist_add_tail(&it.node, &list);
	struct klist_iter i;
	klist_iter_init(&list, &i);
	ASSERT_EQ(klist_next(&i), &items[0].node);

	static std::atomic<bool> removed;
	removed = false;
	sim_task remover;
	struct item *victim = &items[0];
	struct klist *l = &list;
	remover.start(1, [victim, l] {
		klist_remove(&victim->node);
		removed = true;
		(void)l;
	});
	// The remover is asleep in klist_remove while the iterator stands on the node.
	while (!(READ_ONCE(remover.task()->state) & TASK_UNINTERRUPTIBLE))
		host_yield();
	EXPECT_FALSE(removed.load());
	EXPECT_TRUE(klist_node_attached(&items[0].node));

	EXPECT_EQ(klist_next(&i), &items[1].node);
	EXPECT_TRUE(remover.finish());
	EXPECT_TRUE(removed.load());
	EXPECT_FALSE(klist_node_attached(&items[0].node));
	klist_iter_exit(&i);
	for (int n : { 1, 2, 3 })
		klist_del(&items[n].node);
	EXPECT_EQ(put, (std::vector<char>{ 'a', 'b', 'c', 'd' }));
}

} // namespace
