// Per-namespace slots of registered operations: every namespace, existing or made later,
// has an operation's zeroed slot before the operation's init runs, and an id past the end
// of the arrays grows them without losing the slots already given out.
#include <gtest/gtest.h>

#include "net_fixture.h"

using namespace net_test;

namespace {

constexpr unsigned int kOps = 10;
unsigned int ids[kOps];
bool zeroed[kOps];
struct pernet_operations slot_ops[kOps];

template <unsigned int I> int check_slot(struct net *net)
{
	auto *slot = static_cast<const unsigned char *>(net_generic(net, ids[I]));
	bool ok = slot != nullptr;
	for (size_t i = 0; ok && i < slot_ops[I].size; i++)
		ok = slot[i] == 0;
	zeroed[I] = ok;
	return ok ? 0 : -EFAULT;
}

template <unsigned int... I> void set_inits(std::integer_sequence<unsigned int, I...>)
{
	((slot_ops[I].init = check_slot<I>), ...);
}

} // namespace

TEST(NetGeneric, SlotsAreZeroedBeforeInitEverywhereAndId13GrowsTheArrays)
{
	run_in_task([] {
		// Start-up registered one slot, the nexthops' (id 3): the arrays have their first size.
		EXPECT_EQ(net_generic_slots, 13u);
		struct net *a = new_net("a");
		set_inits(std::make_integer_sequence<unsigned int, kOps>{});
		for (unsigned int i = 0; i < kOps; i++) {
			slot_ops[i].id = &ids[i];
			slot_ops[i].size = 24;
			ASSERT_EQ(register_pernet_subsys(&slot_ops[i]), 0) << i;
			EXPECT_TRUE(zeroed[i]) << i;
			EXPECT_EQ(ids[i], 4 + i);
		}
		// Ids 4 to 12 fit the first arrays; 13 made every namespace's larger.
		EXPECT_EQ(ids[kOps - 1], 13u);
		EXPECT_EQ(net_generic_slots, 14u);
		for (struct net *net : {&init_net, a}) {
			EXPECT_GE(net->gen->s.len, 14u);
			for (unsigned int i = 0; i < kOps; i++)
				EXPECT_NE(net_generic(net, ids[i]), nullptr) << i;
		}
		// A namespace made later gets every slot, zeroed, before each init.
		for (bool &z : zeroed)
			z = false;
		struct net *b = new_net("b");
		for (unsigned int i = 0; i < kOps; i++)
			EXPECT_TRUE(zeroed[i]) << i;
		EXPECT_EQ(b->gen->s.len, 14u);
		put_net(a);
		put_net(b);
		flush_cleanup();
		for (unsigned int i = kOps; i-- > 0;)
			unregister_pernet_subsys(&slot_ops[i]);
	});
}
