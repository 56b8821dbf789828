#include "skb_fixture.h"

#include <ombri/bottom_half.h>
#include <ombri/slub_def.h>

namespace {

using skb_test::skb_fixture;

struct SkbAlloc : skb_fixture {};

TEST_F(SkbAlloc, HeapBuffersTakeTheBucketsSlackAsTailroom)
{
	// Header 240 -> 256, shared info 344 -> 384: a size-0 buffer's 384 bytes come from
	// kmalloc-512, and 128 of slack become room.
	struct {
		unsigned int size, end, truesize;
	} cases[] = { { 0, 128, 768 }, { 1500, 1664, 2304 }, { 1664, 1664, 2304 }, { 1665, 3712, 4352 } };
	for (auto &c : cases) {
		struct sk_buff *skb = alloc_skb(c.size, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->end, c.end) << c.size;
		EXPECT_EQ(skb->truesize, c.truesize) << c.size;
		EXPECT_EQ(skb->tail, 0u);
		EXPECT_EQ(skb->mac_header, 0xFFFF);
		EXPECT_EQ(skb->transport_header, 0xFFFF);
		EXPECT_EQ(refcount_read(&skb->users), 1u);
		EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
		EXPECT_EQ(skb_tailroom(skb), (int)c.end);
		consume_skb(skb);
	}
}

TEST_F(SkbAlloc, ReceiveBuffersPickHeapOrFragmentBySize)
{
	struct {
		unsigned int len;
		gfp_t gfp;
		bool frag;
		unsigned int truesize, tailroom;
	} cases[] = {
		{ 576, GFP_ATOMIC, false, 1280, 576 },	 // 640 padded: the heap
		{ 577, GFP_ATOMIC, true, 1344, 640 },	 // a 1088-byte fragment
		{ 3648, GFP_ATOMIC, true, 4352, 3648 },	 // a whole 4096-byte fragment
		{ 3649, GFP_ATOMIC, false, 8448, 7744 }, // the heap again (kmalloc-8192)
		{ 577, GFP_KERNEL, false, 2304, 1600 },	 // a caller that may sleep: the heap
		{ 2000, GFP_KERNEL, false, 4352, 3648 },
	};
	for (auto &c : cases) {
		struct sk_buff *skb = __netdev_alloc_skb(nullptr, c.len, c.gfp);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->head_frag, c.frag) << c.len;
		EXPECT_EQ(skb_headroom(skb), 64u) << c.len;
		EXPECT_EQ(skb->truesize, c.truesize) << c.len;
		EXPECT_EQ(skb_tailroom(skb), (int)c.tailroom) << c.len;
		if (c.frag)
			EXPECT_FALSE(PageSlab(virt_to_head_page(skb->head)));
		consume_skb(skb);
	}
	skb_frag_caches_drain_cpu(0);
}

TEST_F(SkbAlloc, WithFragsStopsAtSeventeenPagesWithoutAllocating)
{
	int err = 0;
	struct sk_buff *skb = alloc_skb_with_frags(128, 69632, 0, &err, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 17);
	EXPECT_EQ(skb->truesize, 768u + 17 * 4096); // the 128-byte head counts 768
	for (int i = 0; i < 17; i++)
		EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[i]), 4096u);
	// The data length is the caller's to add; the pages are only attached.
	consume_skb(skb);

	// Three pages: an order-2 block does not fit, an order-1 block and a page do.
	skb = alloc_skb_with_frags(0, 10000, 2, &err, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[0]), 8192u);
	EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[1]), 1808u);
	consume_skb(skb);

	unsigned long pages = free_pages();
	skb = alloc_skb_with_frags(128, 69633, 0, &err, GFP_KERNEL);
	EXPECT_EQ(skb, nullptr);
	EXPECT_EQ(err, -EMSGSIZE);
	EXPECT_EQ(free_pages(), pages);
}

TEST_F(SkbAlloc, FastClonePairUsesItsSpareOnce)
{
	struct sk_buff *orig = alloc_skb_fclone(100, GFP_KERNEL);
	ASSERT_EQ(orig->fclone, SKB_FCLONE_ORIG);
	struct sk_buff_fclones *pair = container_of(orig, struct sk_buff_fclones, skb1);
	EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);

	struct sk_buff *c1 = skb_clone(orig, GFP_ATOMIC);
	EXPECT_EQ(c1, &pair->skb2);
	EXPECT_EQ(c1->fclone, SKB_FCLONE_CLONE);
	EXPECT_EQ(refcount_read(&pair->fclone_ref), 2u);
	struct sk_buff *c2 = skb_clone(orig, GFP_ATOMIC);
	EXPECT_NE(c2, &pair->skb2);
	EXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE);
	EXPECT_EQ(atomic_read(&skb_shinfo(orig)->dataref), 3);
	EXPECT_TRUE(skb_cloned(orig));
	consume_skb(c2);

	// The clone goes first: the pair stays for the original.
	consume_skb(c1);
	EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);
	EXPECT_EQ(orig->len, 0u);
	consume_skb(orig);
	// The pair went back: the cache hands the same object out next.
	void *again = kmem_cache_alloc(skbuff_fclone_cache, GFP_KERNEL);
	EXPECT_EQ(again, (void *)pair);
	kmem_cache_free(skbuff_fclone_cache, again);
}

TEST_F(SkbAlloc, OriginalFreedFirstLeavesThePairToTheClone)
{
	struct sk_buff *orig = alloc_skb_fclone(100, GFP_KERNEL);
	struct sk_buff_fclones *pair = container_of(orig, struct sk_buff_fclones, skb1);
	struct sk_buff *c1 = skb_clone(orig, GFP_ATOMIC);
	consume_skb(orig);
	EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);
	EXPECT_EQ(atomic_read(&skb_shinfo(c1)->dataref), 1);
	consume_skb(c1);
	void *again = kmem_cache_alloc(skbuff_fclone_cache, GFP_KERNEL);
	EXPECT_EQ(again, (void *)pair);
	kmem_cache_free(skbuff_fclone_cache, again);
}

TEST_F(SkbAlloc, NapiFreesReturnHeadersInBatchesOf64)
{
	std::vector<struct sk_buff *> skbs;
	for (int i = 0; i < 65; i++)
		skbs.push_back(alloc_skb(64, GFP_KERNEL));
	struct napi_alloc_cache *nc = this_cpu_ptr(&skb_napi_cache);
	local_bh_disable();
	for (int i = 0; i < 63; i++)
		napi_consume_skb(skbs[i], 64);
	EXPECT_EQ(nc->skb_count, 63u);
	napi_consume_skb(skbs[63], 64);
	EXPECT_EQ(nc->skb_count, 0u) << "the 64th free returns the batch at once";
	napi_consume_skb(skbs[64], 64);
	EXPECT_EQ(nc->skb_count, 1u);
	__kfree_skb_flush();
	EXPECT_EQ(nc->skb_count, 0u);
	local_bh_enable();

	// A second reference keeps the buffer; a fast clone is freed at once.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_get(skb);
	local_bh_disable();
	napi_consume_skb(skb, 64);
	EXPECT_EQ(nc->skb_count, 0u);
	napi_consume_skb(skb, 64);
	EXPECT_EQ(nc->skb_count, 1u);
	struct sk_buff *fc = alloc_skb_fclone(64, GFP_KERNEL);
	napi_consume_skb(fc, 64);
	EXPECT_EQ(nc->skb_count, 1u);
	__kfree_skb_flush();
	local_bh_enable();
}

TEST_F(SkbAlloc, BudgetZeroFreesAtOnceOutsideInterrupts)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	static int destructor_runs;
	destructor_runs = 0;
	skb->destructor = [](struct sk_buff *) { destructor_runs++; };
	napi_consume_skb(skb, 0);
	EXPECT_EQ(destructor_runs, 1);
}

TEST_F(SkbAlloc, FreeDropsRouteAndExtensionReferences)
{
	static int destroyed;
	destroyed = 0;
	static struct dst_ops ops = {.destroy = [](struct dst_entry *) { destroyed++; }};
	struct dst_entry dst = {};
	dst.ops = &ops;
	atomic_set(&dst.__refcnt, 1);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	dst_hold(&dst);
	skb_dst_set(skb, &dst);
	struct sk_buff *copy = skb_copy(skb, GFP_KERNEL);
	EXPECT_EQ(atomic_read(&dst.__refcnt), 3);
	kfree_skb(copy);
	kfree_skb(skb);
	EXPECT_EQ(atomic_read(&dst.__refcnt), 1);
	EXPECT_EQ(destroyed, 0);

	// A route without a reference (bit 0) is left alone.
	skb = alloc_skb(64, GFP_KERNEL);
	skb_dst_set_noref(skb, &dst);
	kfree_skb(skb);
	EXPECT_EQ(atomic_read(&dst.__refcnt), 1);
}

TEST_F(SkbAlloc, QueuesKeepCountAndOrder)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	EXPECT_EQ(skb_dequeue(&q), nullptr);
	EXPECT_EQ(skb_dequeue_tail(&q), nullptr);
	EXPECT_EQ(q.qlen, 0u);
	struct sk_buff *a = alloc_skb(0, GFP_KERNEL), *b = alloc_skb(0, GFP_KERNEL), *c = alloc_skb(0, GFP_KERNEL);
	skb_queue_tail(&q, a);
	skb_queue_head(&q, b);
	skb_append(a, c, &q);
	EXPECT_EQ(q.qlen, 3u);
	EXPECT_EQ(skb_dequeue(&q), b);
	EXPECT_EQ(b->next, nullptr);
	EXPECT_EQ(skb_dequeue_tail(&q), c);
	skb_queue_tail(&q, b);
	skb_unlink(a, &q);
	EXPECT_EQ(skb_peek(&q), b);
	skb_queue_tail(&q, a);
	skb_queue_tail(&q, c);
	unsigned long pages = free_pages();
	(void)pages;
	skb_queue_purge(&q);
	EXPECT_EQ(q.qlen, 0u);
	EXPECT_TRUE(skb_queue_empty(&q));

	struct rb_root root = RB_ROOT;
	EXPECT_EQ(skb_rbtree_purge(&root), 0u);
	struct sk_buff *x = alloc_skb(0, GFP_KERNEL), *y = alloc_skb(1500, GFP_KERNEL);
	rb_link_node(&x->rbnode, nullptr, &root.rb_node);
	rb_insert_color(&x->rbnode, &root);
	rb_link_node(&y->rbnode, &x->rbnode, &x->rbnode.rb_right);
	rb_insert_color(&y->rbnode, &root);
	EXPECT_EQ(skb_rbtree_purge(&root), 768u + 2304u);
}

TEST_F(SkbAlloc, CachesAreMadeAsStartUpMakesThem)
{
	EXPECT_STREQ(skbuff_head_cache->name, "skbuff_head_cache");
	EXPECT_EQ(skbuff_head_cache->useroffset, 40u);
	EXPECT_EQ(skbuff_head_cache->usersize, 48u);
	EXPECT_TRUE(skbuff_head_cache->flags & SLAB_HWCACHE_ALIGN);
	EXPECT_STREQ(skbuff_fclone_cache->name, "skbuff_fclone_cache");
	EXPECT_STREQ(skbuff_ext_cache->name, "skbuff_ext_cache");
	EXPECT_EQ(skbuff_ext_cache->object_size, 88u);
}

} // namespace
