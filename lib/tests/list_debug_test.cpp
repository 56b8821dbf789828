/*
 * Checks the list operations in their checked form. A valid sequence must leave the right links
 * and poison values, and a broken link or repeated operation must end the process with the
 * matching message. EXPECT_DEATH runs its statement in a child process, so the parent's lists stay
 * unchanged and later steps can build on them.
 */
#include <gtest/gtest.h>

#include <ombri/list.h>

namespace {

TEST(ListDebug, ValidChangesPass)
{
	LIST_HEAD(head);
	struct list_head a, b;
	list_add(&a, &head);
	list_add_tail(&b, &head);
	EXPECT_EQ(head.next, &a);
	EXPECT_EQ(head.prev, &b);
	list_del(&a);
	EXPECT_EQ(a.next, LIST_POISON1);
	EXPECT_EQ(a.prev, LIST_POISON2);
	EXPECT_EQ(head.next, &b);
	list_del_init(&b);
	EXPECT_TRUE(list_empty(&head));
}

using ListDebugDeathTest = testing::Test;

TEST_F(ListDebugDeathTest, DoubleDeleteStopsAtPoison)
{
	LIST_HEAD(head);
	struct list_head a;
	list_add(&a, &head);
	list_del(&a);
	EXPECT_DEATH(list_del(&a), "list_del corruption, .*->next is LIST_POISON1 \\(");
}

TEST_F(ListDebugDeathTest, CorruptLinksStop)
{
	LIST_HEAD(head);
	struct list_head a, b, other = { &other, &other };
	list_add(&a, &head);
	// The links around a are consistent here, since head.next is a and a.prev is head, so this
	// case relies on the separate double add check.
	EXPECT_DEATH(list_add(&a, &head), "list_add double add: new=");
	EXPECT_DEATH(__list_add(&b, &head, &other), "list_add corruption. next->prev should be prev");
	// d.prev is c, so the next->prev test holds, but c.next is still c, which leaves prev->next as
	// the one mismatch.
	struct list_head c = { &c, &c }, d = { &d, &c };
	EXPECT_DEATH(__list_add(&b, &c, &d), "list_add corruption. prev->next should be next");
	EXPECT_DEATH(__list_add(&b, nullptr, &head), "list_add corruption. prev is NULL.");
	EXPECT_DEATH(__list_add(&b, &head, nullptr), "list_add corruption. next is NULL.");

	struct list_head bad = { nullptr, &head };
	EXPECT_DEATH(list_del(&bad), "list_del corruption, .*->next is NULL");
	bad = { &head, nullptr };
	EXPECT_DEATH(list_del(&bad), "list_del corruption, .*->prev is NULL");
	bad = { &head, LIST_POISON2 };
	EXPECT_DEATH(list_del(&bad), "->prev is LIST_POISON2 \\(");
	// a is linked between head and head; a stranger claiming the same neighbours is not.
	bad = { &head, &a };
	EXPECT_DEATH(list_del(&bad), "list_del corruption. prev->next should be ");
	bad = { &a, &head };
	// Now prev->next does point at bad, while a.prev is still head, so the next->prev test is
	// reached and fails.
	head.next = &bad;
	EXPECT_DEATH(list_del(&bad), "list_del corruption. next->prev should be ");
}

} // namespace
