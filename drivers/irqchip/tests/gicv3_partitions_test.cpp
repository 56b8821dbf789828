// PPI partitions as the GICv3 driver reads them from a device tree with a little and a big
// cluster of four CPUs each, over the host's register model.
#include "../../of/tests/of_fixture.h"

#include <asm/arch_gicv3.h>
#include <asm/processor.h>
#include <ombri/percpu.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/irqchip/irq-partition-percpu.h>
#include <ombri/irqdesc.h>
#include <ombri/of_irq.h>
#include <ombri/radix-tree.h>
#include <ombri/cpu_logical_map.h>
#include "gic_model.h"

namespace {

struct PartitionedGic : of_test::live_tree {
	PartitionedGic() : live_tree("partitions") {}
	struct device_node *gic_node = nullptr;
	std::string log;

	void SetUp() override
	{
		live_tree::SetUp();
		gic_model::reset();
		for (int cpu = 0; cpu < 8; cpu++)
			__cpu_logical_map[cpu] = (u64)((cpu / 4) << 8 | (cpu % 4));
		gic_node = path("/interrupt-controller@8000000");
		ASSERT_NE(gic_node, nullptr);
		of_test::log_capture cap;
		ASSERT_EQ(gic_model::boot(&gic_node->fwnode), 0);
		gicv3_populate_ppi_partitions(gic_node);
		log = cap.text();
	}
	// The tree stays: the controller keeps pointers into it for the rest of the program.
	void TearDown() override {}
};

// The big cluster's PMU instance, one per CPU.
DEFINE_PER_CPU(int, big_pmu_dev) = 2;

int seen;
irqreturn_t h_pmu(int, void *dev_id)
{
	seen = *static_cast<int *>(dev_id);
	return IRQ_HANDLED;
}

TEST_F(PartitionedGic, ReadsTheClustersAndRoutesEachDeviceToItsOwn)
{
	EXPECT_NE(log.find("GICv3: GIC: PPI partition interrupt-partition-0[0] { /cpus/cpu@0[0] /cpus/cpu@1[1] "
			   "/cpus/cpu@2[2] /cpus/cpu@3[3] }\n"),
		  std::string::npos)
		<< log;
	// The CPU that never booted is left out with a warning, which breaks into the line.
	size_t big_line = log.find("GICv3: GIC: PPI partition interrupt-partition-1[1] { /cpus/cpu@100[4] "
				   "/cpus/cpu@101[5] /cpus/cpu@102[6] /cpus/cpu@103[7] \n");
	ASSERT_NE(big_line, std::string::npos) << log;
	size_t warning = log.find("WARNING", big_line);
	ASSERT_NE(warning, std::string::npos) << log;
	EXPECT_NE(log.find("}\n", warning), std::string::npos) << log;
	EXPECT_EQ(log.find("cpu@200"), std::string::npos) << log;

	ASSERT_NE(gicv3_data.ppi_descs, nullptr);
	struct partition_desc *pd = gicv3_data.ppi_descs[7];
	ASSERT_NE(pd, nullptr);
	EXPECT_EQ(pd->nr_parts, 2);
	EXPECT_EQ(cpumask_bits(&pd->parts[1].mask)[0], 0xf0ul);
	unsigned int real = irq_find_mapping(gicv3_data.domain, 23);
	ASSERT_NE(real, 0u);
	EXPECT_EQ(pd->chained_desc, irq_to_desc(real));

	unsigned int little = irq_of_parse_and_map(path("/pmu-little"), 0);
	unsigned int big = irq_of_parse_and_map(path("/pmu-big"), 0);
	ASSERT_NE(little, 0u);
	ASSERT_NE(big, 0u);
	EXPECT_EQ(irq_get_irq_data(little)->domain, partition_get_domain(pd));
	EXPECT_EQ(irq_get_irq_data(little)->hwirq, 0u);
	EXPECT_EQ(irq_get_irq_data(big)->hwirq, 1u);

	{
		of_test::log_capture cap;
		EXPECT_EQ(irq_of_parse_and_map(path("/stray"), 0), 0u);
		EXPECT_NE(cap.text().find("Failed to find partition\n"), std::string::npos) << cap.text();
	}

	ASSERT_EQ(request_percpu_irq(big, h_pmu, "pmu-big", &big_pmu_dev), 0);
	// Enabling reaches the redistributor of the CPU doing it, and the model has only CPU 0's.
	cpumask_set_cpu(5, irq_to_desc(big)->percpu_enabled);
	unsigned int eoi_before = gicv3_model.nr_eoir;
	{
		of_test::log_capture cap;
		host_cpu_id = 5;
		local_irq_disable();
		irq_enter();
		EXPECT_EQ(generic_handle_irq(real), 0);
		irq_exit();
		local_irq_enable();
		host_cpu_id = 0;
	}
	EXPECT_EQ(seen, 2);
	ASSERT_EQ(gicv3_model.nr_eoir, eoi_before + 1) << "the real PPI ends once";
	EXPECT_EQ(gicv3_model.eoir[eoi_before], 23u);
	cpumask_clear_cpu(5, irq_to_desc(big)->percpu_enabled);
	free_percpu_irq(big, &big_pmu_dev);
}

} // namespace
