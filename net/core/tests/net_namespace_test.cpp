// Network namespaces on the host: the order in which per-namespace operations run and are
// undone, what a failing operation leaves behind, and a namespace's life from copy to the
// batched tear-down on the "netns" queue.
#include <gtest/gtest.h>

#include "net_fixture.h"

#include <ombri/slab.h>
#include <ombri/user_namespace.h>

using namespace net_test;
using strings = std::vector<std::string>;

// Registration order and run order differ here on purpose. The device operation is registered
// before the subsystem one, and the exact log lines show which order a new namespace follows and
// that it is undone backwards.
TEST(NetRegistry, SubsystemsRunBeforeDevicesInEveryNewNamespaceAndExitAfterThem)
{
	run_in_task([] {
		auto &dev = recorder<'D'>::ops;
		auto &sub = recorder<'S'>::ops;
		ASSERT_EQ(register_pernet_device(&dev), 0);
		ASSERT_EQ(register_pernet_subsys(&sub), 0);
		// Each runs at once on the namespace that exists.
		EXPECT_EQ(trail.take(), (strings{"D.init init", "S.init init"}));

		// D was registered first, yet S.init now runs first, because subsystems stay ahead of
		// devices in the list whatever the order of registration.
		struct net *a = new_net("a");
		EXPECT_EQ(trail.take(), (strings{"S.init a", "D.init a"}));
		// Dropping the last reference only queues the tear-down. The flush waits for it, so the
		// log is complete before it is taken: both pre_exit calls come before the first exit, and
		// each batch call follows its own operation's exits.
		put_net(a);
		flush_cleanup();
		EXPECT_EQ(trail.take(), (strings{"D.pre_exit a", "S.pre_exit a", "D.exit a", "D.batch 1", "S.exit a",
						 "S.batch 1"}));

		// Namespace "a" is gone by now, so unregistering undoes each operation on init_net alone.
		unregister_pernet_subsys(&sub);
		unregister_pernet_device(&dev);
		EXPECT_EQ(trail.take(), (strings{"S.pre_exit init", "S.exit init", "S.batch 1", "D.pre_exit init",
						 "D.exit init", "D.batch 1"}));
		EXPECT_FALSE(registered(&sub));
		EXPECT_FALSE(registered(&dev));
	});
}

TEST(NetRegistry, AnInitFailingOnTheSecondOfThreeNamespacesUndoesTheFirstOnlyAndFreesItsId)
{
	run_in_task([] {
		struct net *a = new_net("a"), *b = new_net("b");
		using F = recorder<'F'>;
		// With an id and a size set, the recorder's init also checks its 8-byte slot and logs an
		// extra line if it is not zeroed. The exact logs below therefore cover the slots too.
		F::ops.id = &F::id;
		F::ops.size = 8;
		F::fail_on = a;
		trail.take();
		// The walk goes init_net, a, b. F fails on a, so b is not reached, and a gets no exit for
		// an init that did not succeed; init_net alone is undone.
		EXPECT_EQ(register_pernet_subsys(&F::ops), -EDOM);
		EXPECT_EQ(trail.take(), (strings{"F.init init", "F.init a", "F.pre_exit init", "F.exit init", "F.batch 1"}));
		EXPECT_FALSE(registered(&F::ops));
		unsigned int freed = F::id;
		EXPECT_GE(freed, (unsigned int)MIN_PERNET_OPS_ID);

		using G = recorder<'G'>;
		G::ops.id = &G::id;
		G::ops.size = 8;
		ASSERT_EQ(register_pernet_subsys(&G::ops), 0);
		// The number left in F::id after the failure is handed out again to the next operation
		// that asks, which shows it was given back.
		EXPECT_EQ(G::id, freed);
		EXPECT_EQ(trail.take(), (strings{"G.init init", "G.init a", "G.init b"}));
		unregister_pernet_subsys(&G::ops);
		put_net(a);
		put_net(b);
		flush_cleanup();
		trail.take();
	});
}

TEST(NetLifetime, ANamespaceWhoseThirdOperationFailsUndoesTheFirstTwoInReverseAndFreesItsRecord)
{
	run_in_task([] {
		using X = recorder<'X'>;
		using Y = recorder<'Y'>;
		using Z = recorder<'Z'>;
		for (auto *ops : {&X::ops, &Y::ops, &Z::ops})
			ASSERT_EQ(register_pernet_subsys(ops), 0);
		trail.take();
		// Set after the three registrations, and it spares init_net in any case. The failing
		// namespace cannot be named through fail_on, as its address is not known before the copy.
		Z::fail_new = true;
		Z::fail_with = -ENOBUFS;
		// The cache hands out the record it was last given back: a failed creation that
		// frees its record leaves the next allocation the same one.
		void *before = kmem_cache_alloc(net_cachep, GFP_KERNEL);
		kmem_cache_free(net_cachep, before);
		// The record may be one an earlier case named.
		trail.forget(before);
		EXPECT_EQ(copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net), ERR_PTR(-ENOBUFS));
		void *after = kmem_cache_alloc(net_cachep, GFP_KERNEL);
		// The same address again means the failed copy did not keep its record.
		EXPECT_EQ(after, before);
		kmem_cache_free(net_cachep, after);
		// Z gets no exit for its own failed init. The calls are logged with "?" because the test
		// never had a namespace to name.
		EXPECT_EQ(trail.take(), (strings{"X.init ?", "Y.init ?", "Z.init ?", "Y.pre_exit ?", "X.pre_exit ?",
						 "Y.exit ?", "Y.batch 1", "X.exit ?", "X.batch 1"}));
		Z::fail_new = false;
		for (auto *ops : {&Z::ops, &Y::ops, &X::ops})
			unregister_pernet_subsys(ops);
		trail.take();
	});
}

TEST(NetLifetime, CopyWithoutTheFlagSharesTheOldNamespace)
{
	run_in_task([] {
		unsigned int count = refcount_read(&init_net.count);
		// CLONE_NEWUTS asks for a new namespace of another kind, so the network one is shared and
		// gains one reference, which the put below returns.
		struct net *same = copy_net_ns(CLONE_NEWUTS, &init_user_ns, &init_net);
		EXPECT_EQ(same, &init_net);
		EXPECT_EQ(refcount_read(&init_net.count), count + 1);
		put_net(same);
		EXPECT_EQ(refcount_read(&init_net.count), count);
	});
}

TEST(NetLifetime, ADyingNamespaceGivesNoNewReferencesWhilePassiveKeepsItsMemory)
{
	run_in_task([] {
		struct net *a = new_net("a");
		// Without this second passive reference the record would be freed by the tear-down, and
		// the reads after the block would touch freed memory.
		refcount_inc(&a->passive);
		{
			// Holding the queue keeps "a" at count zero but not yet torn down, the window in which
			// the two checks must hold. Leaving the block releases the queue and waits for the
			// cleanup.
			cleanup_held held;
			put_net(a);
			EXPECT_FALSE(check_net(a));
			EXPECT_EQ(maybe_get_net(a), nullptr);
		}
		// Torn down, but the record stays for the holder of passive.
		EXPECT_EQ(refcount_read(&a->passive), 1u);
		EXPECT_EQ(refcount_read(&a->count), 0u);
		net_drop_ns(a);
	});
}

TEST(NetLifetime, TwoNamespacesDroppedTogetherAreCleanedInOneRun)
{
	run_in_task([] {
		using B = recorder<'B'>;
		ASSERT_EQ(register_pernet_subsys(&B::ops), 0);
		struct net *a = new_net("a"), *b = new_net("b");
		trail.take();
		{
			// Without the hold, the worker could finish a before b is dropped and log two batches
			// of 1 instead of one batch of 2.
			cleanup_held held;
			put_net(a);
			put_net(b);
		}
		EXPECT_EQ(trail.take(), (strings{"B.pre_exit a", "B.pre_exit b", "B.exit a", "B.exit b", "B.batch 2"}));
		unregister_pernet_subsys(&B::ops);
		trail.take();
	});
}

TEST(NetLifetime, TheOwnersNamespaceLimitRefusesTheOneOverIt)
{
	run_in_task([] {
		// Namespaces still waiting for cleanup count against the limit, so they must be gone
		// before it is lowered to 2.
		flush_cleanup();
		int saved = init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES];
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 2;
		struct net *a = new_net("a"), *b = new_net("b");
		EXPECT_EQ(copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net), ERR_PTR(-ENOSPC));
		put_net(a);
		// The put alone does not make room: the charge is returned by the cleanup work, so c could
		// be refused without this flush.
		flush_cleanup();
		// Cleanup gives the charge back.
		struct net *c = new_net("c");
		put_net(b);
		put_net(c);
		flush_cleanup();
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = saved;
	});
}

TEST(NetLifetime, NamespacesFoundByFileAndByPid)
{
	run_in_task([] {
		file_test::own_files files;
		proc_test::proc_mount m;
		int netfd = install_fd(m.open("self/ns/net", O_RDONLY));
		int utsfd = install_fd(m.open("self/ns/uts", O_RDONLY));
		int regfd = install_fd(m.open("self/status", O_RDONLY));

		struct net *net = get_net_ns_by_fd(netfd);
		EXPECT_EQ(net, &init_net);
		if (!IS_ERR(net))
			put_net(net);
		// A namespace file of another kind and a file that is no namespace at all are both
		// -EINVAL; a number with no open file is -EBADF.
		EXPECT_EQ(get_net_ns_by_fd(utsfd), ERR_PTR(-EINVAL));
		EXPECT_EQ(get_net_ns_by_fd(regfd), ERR_PTR(-EINVAL));
		EXPECT_EQ(get_net_ns_by_fd(999), ERR_PTR(-EBADF));

		net = get_net_ns_by_pid(current->pid);
		EXPECT_EQ(net, &init_net);
		if (!IS_ERR(net))
			put_net(net);
		pid_t gone;
		{
			sim_task t;
			t.start(2, [] {});
			// The pid is read while the task still exists and looked up only after the task has
			// finished.
			gone = t.task()->pid;
			ASSERT_TRUE(t.finish());
		}
		EXPECT_EQ(get_net_ns_by_pid(gone), ERR_PTR(-ESRCH));
	});
}
