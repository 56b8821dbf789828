// PPI partitions over a recording chip standing in for the real per-CPU line: two CPU
// clusters share one private interrupt number, each with its own device.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "../../../lib/tests/console_text.h"

#include <asm/host.h>
#include <asm/processor.h>
#include <ombri/percpu.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/irq-partition-percpu.h>
#include <ombri/radix-tree.h>
#include <ombri/slab.h>
#include <ombri/bitmap.h>
#include <ombri/seq_file.h>

namespace {

using console_text::without_prefixes;

// Chip calls in the order they came, joined by commas. The number after an operation is the hwirq
// the chip was given, so 23 shows that a call reached the real line and not a partition's own 0 or
// 1.
std::string chip_log;
void log_op(const std::string &op)
{
	if (!chip_log.empty())
		chip_log += ",";
	chip_log += op;
}
// Empties the log as it reads it, so a check sees just what happened since the previous take or
// clear.
std::string take_log()
{
	std::string s = chip_log;
	chip_log.clear();
	return s;
}

void r_mask(struct irq_data *d) { log_op("mask" + std::to_string(d->hwirq)); }
void r_unmask(struct irq_data *d) { log_op("unmask" + std::to_string(d->hwirq)); }
void r_eoi(struct irq_data *d) { log_op("eoi" + std::to_string(d->hwirq)); }
int r_set_type(struct irq_data *, unsigned int type)
{
	log_op("type" + std::to_string(type));
	return 0;
}
// Answers true whatever is asked; a caller that starts from false can tell that the answer came
// from here.
int r_get_state(struct irq_data *, enum irqchip_irq_state, bool *state)
{
	log_op("get");
	*state = true;
	return 0;
}

// There is no irq_set_irqchip_state, which the test of chip operations relies on. The struct is
// not const because that test also takes irq_set_type away for a moment.
struct irq_chip ppi_chip = {
	.name = "ppi",
	.irq_mask = r_mask,
	.irq_unmask = r_unmask,
	.irq_eoi = r_eoi,
	.irq_set_type = r_set_type,
	.irq_get_irqchip_state = r_get_state,
};

// The "phandles" of the partition nodes, cell 3 of a specifier, name these identities.
int cluster_ids[2];

int test_select(struct irq_domain *d, struct irq_fwspec *fwspec, enum irq_domain_bus_token)
{
	return fwspec->fwnode == d->fwnode;
}

int test_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type)
{
	auto *part = static_cast<struct partition_desc *>(d->host_data);
	u32 phandle = fwspec->param[3];
	// A partition is identified by address, not by content: both cluster_ids hold 0. Phandles 1
	// and 2 give the addresses SetUp registered; any other gives the address of a local, which
	// matches no partition.
	void *id = phandle >= 1 && phandle <= 2 ? static_cast<void *>(&cluster_ids[phandle - 1]) : &phandle;
	// The result is the partition's index, used as the hwirq: phandle 1 becomes hwirq 0 and
	// phandle 2 becomes hwirq 1. A negative result is an error and is passed on.
	int ret = partition_translate_id(part, id);
	if (ret < 0)
		return ret;
	*hwirq = (unsigned long)ret;
	*type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

const struct irq_domain_ops test_ops = {.select = test_select, .translate = test_translate};

// Each cluster's device instance, one per CPU: it names the cluster.
DEFINE_PER_CPU(int, cluster0_dev) = 0;
DEFINE_PER_CPU(int, cluster1_dev) = 1;

// Handler runs per cluster, indexed by the number stored in the device instance that the handler
// receives.
int seen_on[2];
irqreturn_t h_cluster(int, void *dev_id)
{
	seen_on[*static_cast<int *>(dev_id)]++;
	return IRQ_HANDLED;
}

// Raises irq on the CPU that host_cpu_id names, with interrupts off and between irq_enter and
// irq_exit, as an interrupt entry would.
void fire(unsigned int irq)
{
	local_irq_disable();
	irq_enter();
	EXPECT_EQ(generic_handle_irq(irq), 0);
	irq_exit();
	local_irq_enable();
}

struct RadixTreeSetUp : testing::Environment {
	void SetUp() override { radix_tree_init(); }
};
// Runs before the first fixture, whose descriptor allocation comes after the radix tree is set up.
testing::Environment *const radix_env = testing::AddGlobalTestEnvironment(new RadixTreeSetUp);

struct Partitions : testing::Test {
	struct partition_affinity parts[2] = {};
	struct partition_desc *desc = nullptr;
	unsigned int ppi = 0;
	// Zero means the cluster was not brought up, and TearDown then skips it. A test that frees a
	// partition itself must set its entry back to 0.
	unsigned int virq[2] = {};
	int *dev[2] = {&cluster0_dev, &cluster1_dev};
	unsigned int enabled_on[2] = {};

	void SetUp() override
	{
		chip_log.clear();
		seen_on[0] = seen_on[1] = 0;
		host_cpu_id = 0;
		// Four CPUs to a cluster: CPUs 0 to 3 go to parts[0], CPUs 4 to 7 to parts[1]. CPU 8 and
		// above are in neither.
		for (int cpu = 0; cpu < 8; cpu++)
			cpumask_set_cpu((unsigned int)cpu, &parts[cpu / 4].mask);
		parts[0].partition_id = &cluster_ids[0];
		parts[1].partition_id = &cluster_ids[1];

		// The search starts at 1 because 0 stands for no interrupt.
		int n = irq_alloc_desc_from(1, 0);
		ASSERT_GT(n, 0);
		ppi = (unsigned int)n;
		irq_set_chip_and_handler(ppi, &ppi_chip, handle_percpu_devid_irq);
		// The line belongs to no domain that would number it, so the hwirq is set by hand; it is
		// the 23 seen in the log and in the listing.
		irq_get_irq_data(ppi)->hwirq = 23;
		desc = partition_create_desc(nullptr, parts, 2, (int)ppi, &test_ops);
		ASSERT_NE(desc, nullptr);
		ASSERT_EQ(partition_get_domain(desc), desc->domain);
	}
	void TearDown() override
	{
		for (int c = 0; c < 2; c++) {
			if (!virq[c])
				continue;
			// Disabling acts on the calling CPU, so it must run as the CPU that enabled the
			// interrupt. Freeing the action expects it to be disabled everywhere.
			host_cpu_id = enabled_on[c];
			disable_percpu_irq(virq[c]);
			free_percpu_irq(virq[c], dev[c]);
			irq_domain_free_irqs(virq[c], 1);
		}
		host_cpu_id = 0;
		// The partitions' interrupts are gone by now, so the domain can go. The descriptor is
		// freed after the domain and the bitmap because both are reached through it.
		irq_domain_remove(desc->domain);
		bitmap_free(desc->bitmap);
		kfree(desc);
		irq_free_desc(ppi);
	}

	// Returns the new interrupt number or a negative error. The domain already stands for one PPI,
	// so test_translate reads just the trigger type and the phandle; the first two cells merely
	// keep the usual layout.
	int alloc(u32 phandle)
	{
		struct irq_fwspec fwspec = {};
		fwspec.param_count = 4;
		fwspec.param[0] = 1;
		fwspec.param[1] = 7;
		fwspec.param[2] = IRQ_TYPE_LEVEL_HIGH;
		fwspec.param[3] = phandle;
		return irq_domain_alloc_irqs(desc->domain, 1, -1, &fwspec);
	}
	// Each cluster's device requests its partition and enables it on one of its CPUs.
	void bring_up(int cluster, unsigned int cpu)
	{
		int v = alloc((u32)cluster + 1);
		ASSERT_GT(v, 0);
		virq[cluster] = (unsigned int)v;
		// A per-CPU interrupt is not enabled by requesting it; the CPU that wants it enables it
		// for itself.
		EXPECT_TRUE(irq_to_desc(virq[cluster])->status_use_accessors & IRQ_NOAUTOEN);
		ASSERT_EQ(request_percpu_irq(virq[cluster], h_cluster, "cluster", dev[cluster]), 0);
		enabled_on[cluster] = cpu;
		// Enabling also acts on the calling CPU, so the test becomes that CPU for the call and
		// then goes back to CPU 0.
		host_cpu_id = cpu;
		enable_percpu_irq(virq[cluster], IRQ_TYPE_NONE);
		host_cpu_id = 0;
	}
	struct irq_data *part_data(int cluster) { return irq_get_irq_data(virq[cluster]); }
};

TEST_F(Partitions, InterruptReachesThePartitionOfTheCpuThatTookIt)
{
	bring_up(0, 1);
	bring_up(1, 5);
	EXPECT_EQ(part_data(0)->hwirq, 0u);
	EXPECT_EQ(part_data(1)->hwirq, 1u);
	struct cpumask aff;
	// The mask comes back through the partition's own interrupt and must be that of CPUs 4 to 7.
	ASSERT_EQ(irq_get_percpu_devid_partition(virq[1], &aff), 0);
	EXPECT_EQ(memcmp(&aff, &parts[1].mask, sizeof(aff)), 0);
	take_log();

	// The core hands every CPU the first instance of a per-CPU dev_id for now, and says so
	// once; each cluster's instances here are all alike.
	testing::internal::CaptureStderr();
	host_cpu_id = 5;
	fire(ppi);
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(seen_on[1], 1);
	EXPECT_EQ(seen_on[0], 0);
	EXPECT_EQ(take_log(), "eoi23") << "the real line ends once, after the partition ran";

	// The same line on CPU 1 now reaches the first cluster, and the second cluster's count stays
	// where it was.
	host_cpu_id = 1;
	fire(ppi);
	EXPECT_EQ(seen_on[0], 1);
	EXPECT_EQ(seen_on[1], 1);
}

TEST_F(Partitions, ChipOperationsActOnlyFromTheirOwnCpus)
{
	bring_up(0, 1);
	bring_up(1, 5);
	take_log();

	// From a foreign CPU, mask and unmask do nothing and report nothing, while reading the state
	// fails with -EINVAL.
	host_cpu_id = 5;
	struct irq_data *d0 = part_data(0);
	d0->chip->irq_mask(d0);
	d0->chip->irq_unmask(d0);
	bool state = false;
	EXPECT_EQ(d0->chip->irq_get_irqchip_state(d0, IRQCHIP_STATE_PENDING, &state), -EINVAL);
	EXPECT_EQ(take_log(), "") << "CPU 5 is not in the first cluster";

	// CPU 2 never enabled the partition, CPU 1 did. Being in the cluster's mask is what lets the
	// calls through to the real line.
	host_cpu_id = 2;
	d0->chip->irq_mask(d0);
	d0->chip->irq_unmask(d0);
	EXPECT_EQ(d0->chip->irq_get_irqchip_state(d0, IRQCHIP_STATE_PENDING, &state), 0);
	EXPECT_TRUE(state);
	EXPECT_EQ(d0->chip->irq_set_irqchip_state(d0, IRQCHIP_STATE_PENDING, true), -EINVAL)
		<< "the real chip cannot set the state";
	EXPECT_EQ(d0->chip->irq_set_type(d0, IRQ_TYPE_LEVEL_LOW), 0);
	// The refused state change leaves no entry, and type8 is IRQ_TYPE_LEVEL_LOW.
	EXPECT_EQ(take_log(), "mask23,unmask23,get,type8");

	ppi_chip.irq_set_type = nullptr;
	EXPECT_EQ(d0->chip->irq_set_type(d0, IRQ_TYPE_LEVEL_LOW), -EINVAL);
	// The chip is shared by the tests of this file, so the callback has to be put back.
	ppi_chip.irq_set_type = r_set_type;
}

TEST_F(Partitions, CpuOutsideEveryPartitionInUseIsABadInterrupt)
{
	bring_up(0, 1);
	take_log();
	testing::internal::CaptureStderr();
	host_cpu_id = 5;	// its cluster's partition was never allocated
	fire(ppi);
	host_cpu_id = 9;	// in no cluster at all
	fire(ppi);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(seen_on[0], 0);
	EXPECT_NE(out.find("irq " + std::to_string(ppi) + ", desc: "), std::string::npos) << out;
	// Both strays are still ended on the real line, which could not deliver again if it stayed
	// active.
	EXPECT_EQ(take_log(), "eoi23,eoi23");
	EXPECT_EQ(kstat_irqs(ppi), 2u);
}

TEST_F(Partitions, UnknownPartitionIsRefused)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(alloc(7), -EINVAL);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("Failed to find partition\n"), std::string::npos) << out;
	// No partition was marked as taken: translation failed before the allocation changed anything.
	EXPECT_EQ(desc->bitmap[0], 0ul);
	EXPECT_EQ(irq_to_desc(ppi)->handle_irq, handle_percpu_devid_irq) << "the real line is left alone";
}

TEST_F(Partitions, FreeingClearsTheLevel)
{
	bring_up(1, 6);
	unsigned int v = virq[1];
	// bring_up enabled the interrupt on CPU 6, so it has to be disabled from there before it is
	// freed.
	host_cpu_id = 6;
	disable_percpu_irq(v);
	free_percpu_irq(v, dev[1]);
	irq_domain_free_irqs(v, 1);
	// Keeps TearDown from freeing the same interrupt a second time.
	virq[1] = 0;
	EXPECT_EQ(irq_to_desc(v), nullptr);
	EXPECT_EQ(irq_find_mapping(desc->domain, 1), 0u);
}

TEST_F(Partitions, InterruptListingNamesTheRealLine)
{
	bring_up(1, 5);
	char buf[64];
	struct seq_file p = {};
	p.buf = buf;
	p.size = sizeof(buf);
	struct irq_data *d = part_data(1);
	ASSERT_NE(d->chip->irq_print_chip, nullptr);
	d->chip->irq_print_chip(d, &p);
	// A space, the real chip's name padded to five columns, then the real hwirq, although this
	// partition's own hwirq is 1. The length comes from p.count, so no terminator is needed.
	EXPECT_EQ(std::string(buf, p.count), "   ppi-23");
}

TEST(PartitionCreate, NeedsSelectAndTranslate)
{
	struct partition_affinity part = {};
	const struct irq_domain_ops no_select = {.translate = test_translate};
	const struct irq_domain_ops no_translate = {.select = test_select};
	testing::internal::CaptureStderr();
	// Without select or translate a specifier could not be matched to a partition, so creation is
	// refused with null. The refusal prints to stderr, which is captured to keep the test output
	// short.
	EXPECT_EQ(partition_create_desc(nullptr, &part, 1, 1, &no_select), nullptr);
	EXPECT_EQ(partition_create_desc(nullptr, &part, 1, 1, &no_translate), nullptr);
	testing::internal::GetCapturedStderr();
	// A null descriptor gives a null domain, so the result of a failed creation can be passed
	// straight in.
	EXPECT_EQ(partition_get_domain(nullptr), nullptr);
}

} // namespace
