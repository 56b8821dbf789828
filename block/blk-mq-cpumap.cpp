// Spreading CPUs over a map's hardware queues: present CPUs first, one queue each while
// queues last, then the rest round robin, sibling threads sharing their first sibling's.
#include <ombri/blk-mq.h>
#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/memblock.h>
#include <ombri/pci.h>
#include <ombri/topology.h>
#include <ombri/virtio_config.h>

#include "blk-mq.h"

static unsigned int queue_index(struct blk_mq_queue_map *qmap, unsigned int nr_queues, unsigned int q)
{
	return qmap->queue_offset + (q % nr_queues);
}

static unsigned int get_first_sibling(unsigned int cpu, unsigned int nr_cpus)
{
	unsigned int ret = cpumask_first(topology_sibling_cpumask(cpu));
	return ret < nr_cpus ? ret : cpu;
}

// The spreading over given CPU sets of nr_cpus numbers, so that machines of other sizes
// can be reasoned about.
int __blk_mq_map_queues(struct blk_mq_queue_map *qmap, const struct cpumask *possible,
			const struct cpumask *present, unsigned int nr_cpus)
{
	unsigned int *map = qmap->mq_map;
	unsigned int nr_queues = qmap->nr_queues;
	unsigned int cpu, q = 0;
	for (cpu = 0; cpu < nr_cpus; cpu++)
		if (cpumask_test_cpu(cpu, possible))
			map[cpu] = (unsigned)-1;
	for (cpu = 0; cpu < nr_cpus && q < nr_queues; cpu++)
		if (cpumask_test_cpu(cpu, present))
			map[cpu] = queue_index(qmap, nr_queues, q++);
	for (cpu = 0; cpu < nr_cpus; cpu++) {
		if (!cpumask_test_cpu(cpu, possible) || map[cpu] != (unsigned)-1)
			continue;
		if (q < nr_queues) {
			map[cpu] = queue_index(qmap, nr_queues, q++);
		} else {
			unsigned int first_sibling = get_first_sibling(cpu, nr_cpus);
			if (first_sibling == cpu)
				map[cpu] = queue_index(qmap, nr_queues, q++);
			else
				map[cpu] = map[first_sibling];
		}
	}
	return 0;
}

int blk_mq_map_queues(struct blk_mq_queue_map *qmap)
{
	return __blk_mq_map_queues(qmap, cpu_possible_mask, cpu_present_mask, nr_cpu_ids);
}
EXPORT_SYMBOL_GPL(blk_mq_map_queues);

// Each queue's CPUs from the interrupt vector serving it (first + queue), as the device
// reports them; false as soon as a vector has no mask.
template <typename Mask> static bool map_from_vectors(struct blk_mq_queue_map *qmap, int first, Mask mask_of)
{
	for (unsigned int queue = 0; queue < qmap->nr_queues; queue++) {
		const struct cpumask *mask = mask_of(first + (int)queue);
		if (!mask)
			return false;
		unsigned int cpu;
		for_each_cpu(cpu, mask)
			qmap->mq_map[cpu] = qmap->queue_offset + queue;
	}
	return true;
}

int blk_mq_pci_map_queues(struct blk_mq_queue_map *qmap, struct pci_dev *pdev, int offset)
{
	if (map_from_vectors(qmap, offset, [pdev](int vector) { return pci_irq_get_affinity(pdev, vector); }))
		return 0;
	// Without masks every CPU must share one queue, which is wrong for a map of several.
	WARN_ON_ONCE(qmap->nr_queues > 1);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		qmap->mq_map[cpu] = 0;
	return 0;
}
EXPORT_SYMBOL_GPL(blk_mq_pci_map_queues);

int blk_mq_virtio_map_queues(struct blk_mq_queue_map *qmap, struct virtio_device *vdev, int first_vec)
{
	if (vdev->config->get_vq_affinity &&
	    map_from_vectors(qmap, first_vec,
			     [vdev](int vector) { return vdev->config->get_vq_affinity(vdev, vector); }))
		return 0;
	return blk_mq_map_queues(qmap);
}
EXPORT_SYMBOL_GPL(blk_mq_virtio_map_queues);

int blk_mq_hw_queue_to_node(struct blk_mq_queue_map *qmap, unsigned int index)
{
	unsigned int i;
	if (!qmap->mq_map)
		return NUMA_NO_NODE;
	for_each_possible_cpu(i) {
		if (index == qmap->mq_map[i])
			return 0;
	}
	return NUMA_NO_NODE;
}
