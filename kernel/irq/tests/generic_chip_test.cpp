// Generic chips over a block of plain memory standing in for the controller's registers.
#include <gtest/gtest.h>
#include <string>

#include <asm/host.h>
#include <ombri/irq_generic_chip.h>
#include <ombri/irqdesc.h>
#include <ombri/radix-tree.h>
#include <ombri/slab.h>

namespace {

// Drives generic interrupt chips against arrays of u32 that play the register banks, then reads
// the arrays back to see what was written. FixedRange sets up one chip with two types over four
// consecutive lines and calls the ready-made operations directly. DomainChips lets a 40-line
// domain allocate its chips and installs lines through mappings. Both depend on the radix tree
// being initialised before the first test, since descriptors are looked up there. Chips, mappings
// and list entries outlive a single call, so each fixture takes them down in a fixed order.
struct RadixTreeSetUp : testing::Environment {
	void SetUp() override { radix_tree_init(); }
};
testing::Environment *const radix_env = testing::AddGlobalTestEnvironment(new RadixTreeSetUp);

// Byte offsets, as the chip code expects; the tests divide by 4 to index the u32 array.
enum : unsigned long { R_MASK = 0x0, R_ACK = 0x4, R_DISABLE = 0x8, R_ENABLE = 0xc, R_EOI = 0x10, R_MASK2 = 0x14 };

struct FixedRange : testing::Test {
	u32 regs[8] = {};
	unsigned int base = 0;
	struct irq_chip_generic *gc = nullptr;
	u32 msk = 0xb;	// lines 0, 1 and 3

	void SetUp() override
	{
		int n = irq_alloc_descs(-1, 1, 4, 0);
		ASSERT_GT(n, 0);
		base = (unsigned int)n;
		gc = irq_alloc_generic_chip("gc", 2, base, regs, handle_level_irq);
		ASSERT_NE(gc, nullptr);
		struct irq_chip_type *ct = gc->chip_types;
		ct[0].regs = {.enable = R_ENABLE, .disable = R_DISABLE, .mask = R_MASK, .ack = R_ACK, .eoi = R_EOI};
		ct[0].chip.irq_mask = irq_gc_mask_set_bit;
		ct[0].chip.irq_unmask = irq_gc_mask_clr_bit;
		// irq_setup_alt_chip() chooses a chip type by matching the requested trigger against these
		// masks.
		ct[0].type = IRQ_TYPE_LEVEL_MASK;
		ct[1].regs.mask = R_MASK2;
		ct[1].chip.name = "gc-edge";
		ct[1].handler = handle_edge_irq;
		ct[1].type = IRQ_TYPE_EDGE_BOTH;
		gc->wake_enabled = 0x2;
	}
	void TearDown() override
	{
		// The lines point into gc, so they are detached before it is freed; a test that has
		// already done both leaves gc null.
		if (gc)
			irq_remove_generic_chip(gc, msk, 0, 0);
		kfree(gc);
		irq_free_descs(base, 4);
	}
	struct irq_data *line(unsigned int bit) { return irq_get_irq_data(base + bit); }
};

TEST_F(FixedRange, SetUpInstallsTypeZeroOnTheMaskedLines)
{
	regs[R_MASK / 4] = 0x5;
	irq_setup_generic_chip(gc, msk, IRQ_GC_INIT_MASK_CACHE, 0, IRQ_NOPROBE);
	// The count runs up to the highest bit of the mask: 0xb has three bits set but spans four
	// lines.
	EXPECT_EQ(gc->irq_cnt, 4u);
	EXPECT_EQ(gc->mask_cache, 0x5u) << "read from the register";
	EXPECT_EQ(gc->chip_types[1].mask_cache, &gc->mask_cache) << "one cache shared by both types";
	EXPECT_STREQ(line(0)->chip->name, "gc");
	EXPECT_EQ(irq_to_desc(base + 3)->handle_irq, handle_level_irq);
	EXPECT_EQ(line(3)->mask, 0x8u);
	EXPECT_EQ(line(3)->chip_data, gc);
	EXPECT_TRUE(irq_to_desc(base + 1)->status_use_accessors & IRQ_NOPROBE);
	EXPECT_NE(line(2)->chip, &gc->chip_types[0].chip) << "line 2 is outside the mask";

	EXPECT_EQ(irq_setup_alt_chip(line(1), IRQ_TYPE_EDGE_RISING), 0);
	EXPECT_STREQ(line(1)->chip->name, "gc-edge");
	EXPECT_EQ(irq_to_desc(base + 1)->handle_irq, handle_edge_irq);
	// Neither type's trigger mask contains this value, so no chip matches.
	EXPECT_EQ(irq_setup_alt_chip(line(1), IRQ_TYPE_PROBE), -EINVAL);

	irq_remove_generic_chip(gc, msk, IRQ_NOPROBE, 0);
	EXPECT_EQ(line(0)->chip, &no_irq_chip);
	EXPECT_EQ(line(0)->chip_data, nullptr);
	EXPECT_FALSE(irq_to_desc(base)->status_use_accessors & IRQ_NOPROBE);
	kfree(gc);
	gc = nullptr;
}

TEST_F(FixedRange, ReadyMadeOperations)
{
	// Without IRQ_GC_INIT_MASK_CACHE the cache starts at zero instead of being read from the
	// register.
	irq_setup_generic_chip(gc, msk, (enum irq_gc_flags)0, 0, 0);
	struct irq_data *l0 = line(0), *l1 = line(1);

	// The whole cache goes out each time, so the other line's bit survives.
	irq_gc_mask_set_bit(l1);
	EXPECT_EQ(regs[R_MASK / 4], 0x2u);
	irq_gc_mask_set_bit(l0);
	irq_gc_mask_clr_bit(l1);
	EXPECT_EQ(regs[R_MASK / 4], 0x1u);

	irq_gc_unmask_enable_reg(l1);
	EXPECT_EQ(regs[R_ENABLE / 4], 0x2u);
	EXPECT_EQ(gc->mask_cache, 0x3u);
	irq_gc_mask_disable_reg(l0);
	EXPECT_EQ(regs[R_DISABLE / 4], 0x1u);
	EXPECT_EQ(gc->mask_cache, 0x2u);

	irq_gc_ack_set_bit(l1);
	EXPECT_EQ(regs[R_ACK / 4], 0x2u);
	irq_gc_ack_clr_bit(l1);
	EXPECT_EQ(regs[R_ACK / 4], ~0x2u);
	irq_gc_eoi(l0);
	EXPECT_EQ(regs[R_EOI / 4], 0x1u);

	// Cleared so that the value checked below can only come from the next call.
	regs[R_ACK / 4] = 0;
	irq_gc_mask_disable_and_ack_set(line(3));
	EXPECT_EQ(regs[R_DISABLE / 4], 0x8u);
	EXPECT_EQ(regs[R_ACK / 4], 0x8u);

	EXPECT_EQ(irq_gc_set_wake(l0, 1), -EINVAL) << "line 0 is not a wake-up source";
	EXPECT_EQ(irq_gc_set_wake(l1, 1), 0);
	EXPECT_EQ(gc->wake_active, 0x2u);
	EXPECT_EQ(irq_gc_set_wake(l1, 0), 0);
	EXPECT_EQ(gc->wake_active, 0u);
}

TEST_F(FixedRange, MaskCachePerType)
{
	regs[R_MASK / 4] = 0x1;
	regs[R_MASK2 / 4] = 0x4;
	irq_setup_generic_chip(gc, msk, (enum irq_gc_flags)(IRQ_GC_MASK_CACHE_PER_TYPE | IRQ_GC_INIT_MASK_CACHE), 0,
			       0);
	EXPECT_EQ(*gc->chip_types[0].mask_cache, 0x1u);
	EXPECT_EQ(*gc->chip_types[1].mask_cache, 0x4u);
	ASSERT_EQ(irq_setup_alt_chip(line(1), IRQ_TYPE_EDGE_RISING), 0);
	irq_gc_mask_set_bit(line(1));
	EXPECT_EQ(regs[R_MASK2 / 4], 0x6u);
	EXPECT_EQ(regs[R_MASK / 4], 0x1u) << "the other type's register is untouched";
}

std::string pm_log;
void ct_suspend(struct irq_data *d) { pm_log += "ct-suspend" + std::to_string(d->hwirq) + ","; }
void ct_resume(struct irq_data *d) { pm_log += "ct-resume" + std::to_string(d->hwirq) + ","; }
void gc_suspend(struct irq_chip_generic *) { pm_log += "gc-suspend,"; }
void gc_resume(struct irq_chip_generic *) { pm_log += "gc-resume,"; }

struct DomainChips : testing::Test {
	u32 regs[2][8] = {};
	struct irq_domain *d = nullptr;

	void SetUp() override
	{
		pm_log.clear();
		d = irq_domain_add_linear(nullptr, 40, &irq_generic_chip_ops, nullptr);
		ASSERT_NE(d, nullptr);
	}
	// Mappings go first, while the chips their removal updates still exist; the chips then leave
	// the list before their memory is freed.
	void TearDown() override
	{
		for (unsigned long hw = 0; hw < 40; hw++) {
			unsigned int v = irq_find_mapping(d, hw);
			if (v)
				irq_dispose_mapping(v);
		}
		// Domain chips stay registered for good; unlink them so the next test starts clean.
		if (d->gc)
			for (unsigned int i = 0; i < d->gc->num_chips; i++)
				list_del(&d->gc->gc[i]->list);
		kfree(d->gc);
		d->gc = nullptr;
		irq_domain_remove(d);
	}
	// Register bases are filled in after allocation but before any mapping, because the first
	// mapping may already read the mask register.
	void alloc(enum irq_gc_flags flags)
	{
		ASSERT_EQ(irq_alloc_domain_generic_chips(d, 32, 1, "dgc", handle_level_irq, 0, IRQ_NOPROBE, flags), 0);
		for (unsigned int i = 0; i < d->gc->num_chips; i++) {
			struct irq_chip_generic *gc = d->gc->gc[i];
			gc->reg_base = regs[i];
			gc->chip_types[0].regs.mask = R_MASK;
			gc->chip_types[0].chip.irq_mask = irq_gc_mask_set_bit;
			gc->chip_types[0].chip.irq_unmask = irq_gc_mask_clr_bit;
		}
	}
};

TEST_F(DomainChips, ChipsCoverTheDomainAndMapOnce)
{
	regs[1][R_MASK / 4] = 0x10;
	alloc(IRQ_GC_INIT_MASK_CACHE);
	ASSERT_EQ(d->gc->num_chips, 2u) << "40 lines need a second, partly used chip";
	EXPECT_EQ(d->gc->gc[1]->irq_base, 32u);
	EXPECT_EQ(irq_alloc_domain_generic_chips(d, 32, 1, "again", handle_level_irq, 0, 0,
						 (enum irq_gc_flags)0),
		  -EBUSY);
	// 39 / 32 selects chip 1, while 64 / 32 would need a third chip that does not exist.
	EXPECT_EQ(irq_get_domain_generic_chip(d, 39), d->gc->gc[1]);
	EXPECT_EQ(irq_get_domain_generic_chip(d, 64), nullptr);

	unsigned int v = irq_create_mapping(d, 36);
	ASSERT_NE(v, 0u);
	struct irq_data *data = irq_get_irq_data(v);
	EXPECT_EQ(data->mask, 0x10u);
	EXPECT_EQ(data->chip_data, d->gc->gc[1]);
	EXPECT_EQ(d->gc->gc[1]->installed, 0x10ul);
	EXPECT_EQ(d->gc->gc[1]->mask_cache, 0x10u) << "the cache was read at the first mapping";
	EXPECT_TRUE(irq_to_desc(v)->status_use_accessors & IRQ_NOPROBE);
	EXPECT_EQ(irq_map_generic_chip(d, v, 36), -EBUSY);

	d->gc->gc[0]->unused = 0x4;
	int spare = irq_alloc_desc_from(1, 0);
	ASSERT_GT(spare, 0);
	EXPECT_EQ(irq_map_generic_chip(d, (unsigned int)spare, 2), -ENOTSUPP);
	EXPECT_EQ(-ENOTSUPP, -524);
	irq_free_desc((unsigned int)spare);

	irq_dispose_mapping(v);
	EXPECT_EQ(d->gc->gc[1]->installed, 0ul);
}

TEST_F(DomainChips, BigEndianRegisters)
{
	alloc(IRQ_GC_BE_IO);
	unsigned int v = irq_create_mapping(d, 1);
	ASSERT_NE(v, 0u);
	irq_gc_mask_set_bit(irq_get_irq_data(v));
	// The bit is 0x2; stored in big-endian byte order and read back as a little-endian word it
	// becomes 0x02000000.
	EXPECT_EQ(regs[0][R_MASK / 4], 0x02000000u);
}

TEST_F(DomainChips, SuspendAndResumeOrder)
{
	alloc((enum irq_gc_flags)0);
	struct irq_chip_generic *gc = d->gc->gc[1];
	gc->chip_types[0].chip.irq_suspend = ct_suspend;
	gc->chip_types[0].chip.irq_resume = ct_resume;
	gc->suspend = gc_suspend;
	gc->resume = gc_resume;

	irq_gc_suspend();
	EXPECT_EQ(pm_log, "gc-suspend,") << "no line installed: the chip type is not called";
	pm_log.clear();
	ASSERT_NE(irq_create_mapping(d, 35), 0u);
	ASSERT_NE(irq_create_mapping(d, 33), 0u);
	irq_gc_suspend();
	irq_gc_resume();
	EXPECT_EQ(pm_log, "ct-suspend33,gc-suspend,gc-resume,ct-resume33,");
}

} // namespace
