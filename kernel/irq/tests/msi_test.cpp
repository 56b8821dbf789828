// Generic MSI domains over a small parent controller of the test's own: descriptors, the
// default operations, the message written at activation and after a move, and unwinding an
// allocation that fails half-way.
#include <gtest/gtest.h>
#include <vector>

#include <asm/host.h>
#include <ombri/interrupt.h>
#include <ombri/irqdesc.h>
#include <ombri/msi.h>
#include <ombri/radix-tree.h>
#include <ombri/slab.h>

namespace {

// Stacks a device-side MSI domain on a parent domain and observes what passes between them through
// file-scope variables. The callbacks append to `written` and `freed`, while `fail_init_at` and
// `parent_affinity_result` steer how they answer. The fixture resets those four before each of its
// tests, but `next_parent_hwirq` runs on, so a test that expects particular messages must set it
// before allocating. Blocks get their hardware numbers from `desc->msg.data`, which has to be
// filled in before the allocation reads it.
struct RadixTreeSetUp : testing::Environment {
	void SetUp() override { radix_tree_init(); }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// the object from here on; it must not be deleted.
testing::Environment *const radix_env = testing::AddGlobalTestEnvironment(new RadixTreeSetUp);

// The parent: hwirq n composes doorbell 0x1000 + n with data n; moving it answers as told.
int parent_affinity_result;
void parent_compose(struct irq_data *d, struct msi_msg *msg)
{
	msg->address_lo = 0x1000 + (u32)d->hwirq;
	msg->address_hi = 0;
	// Adding the first mask word makes a move visible in the data: hwirq 42 moved to CPU 2 gives
	// 42 + 4 = 46. With an empty mask the data is the plain hwirq.
	msg->data = (u32)d->hwirq + (u32)d->common->effective_affinity.bits[0];
}
int parent_set_affinity(struct irq_data *d, const struct cpumask *mask, bool)
{
	// Stored before answering, whatever the answer is, so a message composed after the call
	// already reflects the new mask.
	cpumask_copy(&d->common->effective_affinity, mask);
	return parent_affinity_result;
}
struct irq_chip parent_chip = {
	.name = "parent",
	.irq_set_affinity = parent_set_affinity,
	.irq_compose_msi_msg = parent_compose,
};
unsigned long next_parent_hwirq;
int parent_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	// Numbers are handed out consecutively and not taken back on free.
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, next_parent_hwirq++, &parent_chip, nullptr);
	return 0;
}
const struct irq_domain_ops parent_ops = {.alloc = parent_alloc, .free = irq_domain_free_irqs_common};

// The device side: what it was told to write, and an init that fails on request.
std::vector<struct msi_msg> written;
// Copies the message by value, so the record stays valid after the caller's buffer is gone.
void dev_write(struct irq_data *, struct msi_msg *msg) { written.push_back(msg[0]); }
void dev_mask(struct irq_data *) {}
// All ones matches none of the block numbers used here, so by default no init fails.
unsigned long fail_init_at = ~0UL;
std::vector<unsigned int> freed;
int dev_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq, unsigned long hwirq,
	     msi_alloc_info_t *)
{
	// Refuses before the vector is set up, so the failing one is not among those expected in
	// `freed`.
	if (hwirq == fail_init_at)
		return -EIO;
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, info->chip, nullptr);
	return 0;
}
void dev_free(struct irq_domain *, struct msi_domain_info *, unsigned int virq) { freed.push_back(virq); }
void dev_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	arg->hwirq = (unsigned long)desc->msg.data;	// the test numbers its blocks there
}

struct MsiDomain : testing::Test {
	struct irq_domain *parent = nullptr, *domain = nullptr;
	struct irq_chip chip = {};
	struct msi_domain_ops ops = {};
	struct msi_domain_info info = {};
	struct device dev = {};

	void SetUp() override
	{
		written.clear();
		freed.clear();
		fail_init_at = ~0UL;
		parent_affinity_result = IRQ_SET_MASK_OK;
		parent = irq_domain_create_tree(nullptr, &parent_ops, nullptr);
		ASSERT_NE(parent, nullptr);
		chip.name = "dev-msi";
		chip.irq_mask = dev_mask;
		chip.irq_unmask = dev_mask;
		chip.irq_write_msi_msg = dev_write;
		ops.msi_init = dev_init;
		ops.msi_free = dev_free;
		ops.set_desc = dev_set_desc;
		// The two default flags fill only the callbacks left null below. Early activation makes
		// the allocation itself write the messages, with no interrupt requested.
		info.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_ACTIVATE_EARLY;
		info.ops = &ops;
		info.chip = &chip;
		// `ops` and `chip` are completed in place and the domain keeps pointing at `info`, so all
		// three must be filled in before this call and outlive the domain.
		domain = msi_create_irq_domain(nullptr, &info, parent);
		ASSERT_NE(domain, nullptr);
		INIT_LIST_HEAD(&dev.msi_list);
	}
	// A block of nvec vectors numbered from base in this domain.
	struct msi_desc *add_block(int nvec, u32 base)
	{
		struct msi_desc *desc = alloc_msi_entry(&dev, nvec, nullptr);
		desc->msg.data = base;
		// Appending keeps creation order, which the expected parent numbers rely on.
		list_add_tail(&desc->list, &dev.msi_list);
		return desc;
	}
	void TearDown() override
	{
		// Interrupts go first, while their descriptors still exist, then the descriptors, then the
		// child domain ahead of its parent. A test that has already freed its interrupts leaves
		// irq 0 in the descriptors.
		msi_domain_free_irqs(domain, &dev);
		while (!list_empty(&dev.msi_list)) {
			struct msi_desc *desc = first_msi_entry(&dev);
			list_del(&desc->list);
			free_msi_entry(desc);
		}
		irq_domain_remove(domain);
		irq_domain_remove(parent);
	}
};

TEST(MsiEntry, CopiesTheAffinityOfEachVector)
{
	struct irq_affinity_desc aff[3] = {};
	for (int i = 0; i < 3; i++) {
		cpumask_set_cpu((unsigned int)i, &aff[i].mask);
		aff[i].is_managed = i != 0;
	}
	struct msi_desc *desc = alloc_msi_entry(nullptr, 3, aff);
	ASSERT_NE(desc, nullptr);
	EXPECT_EQ(desc->nvec_used, 3u);
	EXPECT_EQ(desc->irq, 0u);
	ASSERT_NE(desc->affinity, aff) << "a private copy";
	// Changes the source after the copy: a shared array would now read 0 below.
	aff[2].is_managed = 0;
	EXPECT_EQ(desc->affinity[2].is_managed, 1u);
	EXPECT_TRUE(cpumask_test_cpu(1, &desc->affinity[1].mask));
	free_msi_entry(desc);
}

TEST_F(MsiDomain, DefaultsFillTheGapsAndTheChipNamesTheDomain)
{
	EXPECT_EQ(ops.msi_init, dev_init) << "given ops stay";
	EXPECT_NE(ops.msi_prepare, nullptr);
	EXPECT_NE(ops.get_hwirq, nullptr);
	EXPECT_NE(ops.msi_check, nullptr);
	EXPECT_EQ(chip.irq_set_affinity, msi_domain_set_affinity);
	EXPECT_STREQ(domain->name, "dev-msi");
	EXPECT_TRUE(domain->flags & IRQ_DOMAIN_FLAG_MSI);
	EXPECT_EQ(msi_get_domain_info(domain), &info);
}

TEST_F(MsiDomain, EarlyActivationWritesEachMessageAndFreeingClearsThem)
{
	next_parent_hwirq = 40;
	struct msi_desc *a = add_block(2, 0x100);
	struct msi_desc *b = add_block(1, 0x200);
	ASSERT_EQ(msi_domain_alloc_irqs(domain, &dev, 3), 0);
	ASSERT_NE(a->irq, 0u);
	ASSERT_NE(b->irq, 0u);
	// A block's vectors take consecutive interrupt numbers and share one descriptor.
	EXPECT_EQ(irq_get_irq_data(a->irq + 1)->common->msi_desc, a);
	// Parent hwirqs 40, 41 and 42, no CPU yet: doorbells 0x1028.. with data = hwirq.
	ASSERT_EQ(written.size(), 3u);
	u32 want[][2] = {{0x1028, 40}, {0x1029, 41}, {0x102a, 42}};
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(written[i].address_lo, want[i][0]) << i;
		EXPECT_EQ(written[i].data, want[i][1]) << i;
	}
	// A move below rewrites the message; a parent that says it is done does not.
	written.clear();
	EXPECT_EQ(msi_domain_set_affinity(irq_get_irq_data(b->irq), cpumask_of(2), false), IRQ_SET_MASK_OK);
	ASSERT_EQ(written.size(), 1u);
	EXPECT_EQ(written[0].data, 42u + 4u);
	// The parent still records the new mask, but this answer means no rewrite is needed, so the
	// count stays at 1.
	parent_affinity_result = IRQ_SET_MASK_OK_DONE;
	EXPECT_EQ(msi_domain_set_affinity(irq_get_irq_data(b->irq), cpumask_of(1), false), IRQ_SET_MASK_OK_DONE);
	EXPECT_EQ(written.size(), 1u);

	written.clear();
	msi_domain_free_irqs(domain, &dev);
	EXPECT_EQ(a->irq, 0u);
	EXPECT_EQ(b->irq, 0u);
	ASSERT_EQ(written.size(), 3u);
	// Freeing deactivates each vector by writing an all-zero message through the same callback.
	for (const struct msi_msg &m : written)
		EXPECT_TRUE(!m.address_lo && !m.address_hi && !m.data);
	EXPECT_EQ(freed.size(), 3u);
}

TEST_F(MsiDomain, FailedInitUnwindsTheBlockAndTheCallerSeesNoSpace)
{
	next_parent_hwirq = 0;
	add_block(4, 0x300);
	fail_init_at = 0x302;	// the third vector of the block
	EXPECT_EQ(msi_domain_alloc_irqs(domain, &dev, 4), -ENOSPC);
	EXPECT_EQ(first_msi_entry(&dev)->irq, 0u);
	// 0x300 and 0x301 were initialised before 0x302 failed.
	EXPECT_EQ(freed.size(), 2u) << "the two vectors set up before it";
	EXPECT_TRUE(written.empty());
	// handle_error decides what the caller sees.
	ops.handle_error = [](struct irq_domain *, struct msi_desc *, int) { return -EIO; };
	// `fail_init_at` is unchanged, so 0x302 fails again; only the handler turns the earlier
	// -ENOSPC into -EIO.
	EXPECT_EQ(msi_domain_alloc_irqs(domain, &dev, 4), -EIO);
	ops.handle_error = nullptr;
}

TEST_F(MsiDomain, HwirqAlreadyMappedIsRefused)
{
	next_parent_hwirq = 0;
	struct msi_desc *a = add_block(1, 0x400);
	ASSERT_EQ(msi_domain_alloc_irqs(domain, &dev, 1), 0);
	// Another device's block numbered the same in this domain.
	struct device other = {};
	INIT_LIST_HEAD(&other.msi_list);
	struct msi_desc *dup = alloc_msi_entry(&other, 1, nullptr);
	dup->msg.data = 0x400;
	list_add_tail(&dup->list, &other.msi_list);
	EXPECT_EQ(msi_domain_alloc_irqs(domain, &other, 1), -ENOSPC);
	EXPECT_EQ(dup->irq, 0u);
	EXPECT_NE(a->irq, 0u);
	// The fixture tears down only `dev`, so this local device's entry is unlinked and freed by
	// hand.
	list_del(&dup->list);
	free_msi_entry(dup);
}

} // namespace
