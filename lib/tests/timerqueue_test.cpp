#include <gtest/gtest.h>

#include <ombri/timerqueue.h>

TEST(Timerqueue, EarliestFirstAndFifoAmongEquals)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node a, b, c, d;
	for (auto *n : {&a, &b, &c, &d})
		timerqueue_init(n);
	a.expires = 100;
	b.expires = 100;
	c.expires = -5;
	d.expires = 50;

	EXPECT_TRUE(timerqueue_add(&head, &a));
	EXPECT_FALSE(timerqueue_add(&head, &b)); // equal to the earliest: queued behind it
	EXPECT_TRUE(timerqueue_add(&head, &c));  // negative sorts first
	EXPECT_TRUE(timerqueue_add(&head, &d) == false);

	timerqueue_node *order[] = {&c, &d, &a, &b};
	timerqueue_node *n = timerqueue_getnext(&head);
	for (auto *want : order) {
		EXPECT_EQ(n, want);
		n = timerqueue_iterate_next(n);
	}
	EXPECT_EQ(n, nullptr);

	EXPECT_TRUE(timerqueue_del(&head, &c));
	EXPECT_EQ(timerqueue_getnext(&head), &d);
	EXPECT_FALSE(timerqueue_node_queued(&c));
	EXPECT_TRUE(timerqueue_del(&head, &a));
	EXPECT_TRUE(timerqueue_del(&head, &d));
	EXPECT_EQ(timerqueue_getnext(&head), &b);
	EXPECT_FALSE(timerqueue_del(&head, &b));
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
}

TEST(Timerqueue, MisuseLeavesQueueIntact)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node a, b;
	timerqueue_init(&a);
	timerqueue_init(&b);
	a.expires = 1;
	b.expires = 2;
	timerqueue_add(&head, &a);
	EXPECT_FALSE(timerqueue_add(&head, &a)); // already queued: warned, unchanged
	EXPECT_TRUE(timerqueue_del(&head, &b));  // not queued: warned, queue still holds a
	EXPECT_EQ(timerqueue_getnext(&head), &a);
	EXPECT_EQ(timerqueue_iterate_next(&a), nullptr);
}
