// Spreading a multi-queue device's vectors over the CPUs: each spread vector gets a small set
// of CPUs of its own, topology siblings together, present CPUs first, and every possible CPU
// is covered. This build has one memory node, so the node level always sees one node.
#include <ombri/bitmap.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/irq_affinity.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/topology.h>

namespace {

// Moves up to cpus_per_vec CPUs of nmsk into dst: the lowest one left, then its siblings.
void irq_spread_init_one(struct cpumask *dst, struct cpumask *nmsk, unsigned int cpus_per_vec)
{
	while (cpus_per_vec > 0) {
		unsigned int cpu = cpumask_first(nmsk);
		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu(cpu, nmsk);
		cpumask_set_cpu(cpu, dst);
		cpus_per_vec--;
		const struct cpumask *siblings = topology_sibling_cpumask(cpu);
		for (int sibl = -1; cpus_per_vec > 0;) {
			sibl = (int)cpumask_next(sibl, siblings);
			if ((unsigned int)sibl >= nr_cpu_ids)
				break;
			if (!cpumask_test_cpu((unsigned int)sibl, nmsk))
				continue;
			cpumask_clear_cpu((unsigned int)sibl, nmsk);
			cpumask_set_cpu((unsigned int)sibl, dst);
			cpus_per_vec--;
		}
	}
}

// Spreads numvecs vectors, starting at startvec and wrapping inside [firstvec, firstvec +
// numvecs), over the CPUs of cpu_mask; the number of vectors given CPUs.
unsigned int spread_over(unsigned int startvec, unsigned int numvecs, unsigned int firstvec,
			 const struct cpumask *cpu_mask, struct irq_affinity_desc *masks)
{
	const unsigned int last_affv = firstvec + numvecs;
	unsigned int curvec = startvec;
	struct cpumask nmsk;
	// The one node's CPUs of the set.
	cpumask_and(&nmsk, cpu_mask, cpu_possible_mask);
	if (cpumask_empty(&nmsk))
		return 0;
	const unsigned int nodes = 1;
	if (numvecs <= nodes) {
		// No more vectors than nodes: each vector takes a whole node.
		for (unsigned int n = 0; n < nodes; n++) {
			cpumask_or(&masks[curvec].mask, &masks[curvec].mask, &nmsk);
			if (++curvec == last_affv)
				curvec = firstvec;
		}
		return numvecs;
	}
	const unsigned int ncpus = cpumask_weight(&nmsk);
	const unsigned int vecs = min(numvecs, ncpus);
	unsigned int extra = ncpus % vecs;
	for (unsigned int v = 0; v < vecs; v++) {
		unsigned int cpus_per_vec = ncpus / vecs;
		// The remainder goes one CPU each to the first vectors.
		if (extra) {
			cpus_per_vec++;
			extra--;
		}
		if (curvec >= last_affv)
			curvec = firstvec;
		irq_spread_init_one(&masks[curvec].mask, &nmsk, cpus_per_vec);
		curvec++;
	}
	return vecs;
}

int build_affinity_set(unsigned int firstvec, unsigned int numvecs, struct irq_affinity_desc *masks)
{
	if (!numvecs)
		return 0;
	cpus_read_lock();
	unsigned int nr_present = spread_over(firstvec, numvecs, firstvec, cpu_present_mask, masks);
	// Possible CPUs that are not present yet get vectors too, so a CPU plugged in later has
	// one; those continue after the vectors the present CPUs took.
	unsigned int curvec = nr_present >= numvecs ? firstvec : firstvec + nr_present;
	struct cpumask absent;
	bitmap_andnot(cpumask_bits(&absent), cpumask_bits(cpu_possible_mask), cpumask_bits(cpu_present_mask),
		      nr_cpumask_bits);
	unsigned int nr_others = spread_over(curvec, numvecs, firstvec, &absent, masks);
	cpus_read_unlock();
	WARN_ON(nr_present + nr_others < numvecs);
	return 0;
}

} // namespace

void irq_affinity_default_sets(struct irq_affinity *affd, unsigned int affvecs)
{
	affd->nr_sets = 1;
	affd->set_size[0] = affvecs;
}

struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd)
{
	const unsigned int pre = affd->pre_vectors, post = affd->post_vectors;
	unsigned int affvecs = nvecs > pre + post ? nvecs - pre - post : 0;
	if (!affd->calc_sets)
		affd->calc_sets = irq_affinity_default_sets;
	affd->calc_sets(affd, affvecs);
	if (WARN_ON_ONCE(affd->nr_sets > IRQ_AFFINITY_MAX_SETS))
		return NULL;
	if (!affvecs)
		return NULL;

	auto *masks = static_cast<struct irq_affinity_desc *>(kcalloc(nvecs, sizeof(struct irq_affinity_desc), GFP_KERNEL));
	if (!masks)
		return NULL;
	unsigned int curvec = 0;
	for (; curvec < pre; curvec++)
		cpumask_copy(&masks[curvec].mask, &irq_default_affinity);
	unsigned int usedvecs = 0;
	for (unsigned int i = 0; i < affd->nr_sets; i++) {
		unsigned int this_vecs = affd->set_size[i];
		if (build_affinity_set(curvec, this_vecs, masks)) {
			kfree(masks);
			return NULL;
		}
		curvec += this_vecs;
		usedvecs += this_vecs;
	}
	// Whatever the sets left over keeps the default affinity, unmanaged.
	curvec = pre + min(usedvecs, affvecs);
	for (; curvec < nvecs; curvec++)
		cpumask_copy(&masks[curvec].mask, &irq_default_affinity);
	for (unsigned int i = pre; i < nvecs - post; i++)
		masks[i].is_managed = 1;
	return masks;
}

unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct irq_affinity *affd)
{
	const unsigned int resv = affd->pre_vectors + affd->post_vectors;
	if (resv > minvec)
		return 0;
	unsigned int set_vecs;
	if (affd->calc_sets) {
		set_vecs = maxvec - resv;
	} else {
		cpus_read_lock();
		set_vecs = num_possible_cpus();
		cpus_read_unlock();
	}
	return resv + min(set_vecs, maxvec - resv);
}
