// Random runs of mmap, munmap, mprotect, mremap and brk against a model of the address
// space as a map from page to protection: after every step the areas must hold exactly the
// model's pages with the model's rights, and the list, tree, gaps and counters must keep
// every promise (check_areas).
#include <map>
#include <random>
#include <sstream>

#include "mmap_fixture.h"

#include <ombri/errno.h>

using namespace mmap_test;

namespace {

constexpr unsigned long kWin = 0x40000000;  // a small window, so that operations collide
// Starts fall on pages 0 to 191 and lengths run to 12 pages, so a range may end as far as page
// 203. The heap's 24 pages at kHeap lie well below, out of reach of the fixed ranges.
constexpr unsigned long kWinPages = 192;
constexpr unsigned long kHeap = 0x20000000;

using Model = std::map<unsigned long, unsigned long>;  // page address -> VM_READ|VM_WRITE|VM_EXEC

// PROT_NONE gives 0, and such a page still has an entry in the model: a page with no rights is
// mapped, a page without an entry is a hole.
unsigned long rights(unsigned long prot)
{
	return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) | (prot & PROT_EXEC ? VM_EXEC : 0);
}

// Returns an empty string when everything agrees, else all the differences found. The walk goes
// only from areas to model, so a page the model has and the areas lack shows up as a differing
// page count.
std::string compare(struct mm_struct *mm, const Model &model)
{
	std::ostringstream why;
	unsigned long pages = 0, data = 0;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		// The offset must equal the area's own page number, also after a split or a move by
		// mremap.
		if (vma->vm_pgoff != vma->vm_start >> 12)
			why << "pgoff of " << std::hex << vma->vm_start << "; ";
		for (unsigned long a = vma->vm_start; a < vma->vm_end; a += kPage) {
			auto it = model.find(a);
			unsigned long got = vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC);
			if (it == model.end())
				why << "extra page " << std::hex << a << "; ";
			else if (it->second != got)
				why << "rights at " << std::hex << a << ": " << got << " for " << it->second << "; ";
			pages++;
			if (vma->vm_flags & VM_WRITE)
				data++;
		}
	}
	if (pages != model.size())
		why << "pages " << pages << " for " << model.size() << "; ";
	if (mm->total_vm != pages)
		why << "total_vm " << mm->total_vm << "; ";
	if (mm->data_vm != data)
		why << "data_vm " << mm->data_vm << " for " << data << "; ";
	return why.str() + check_areas(mm);
}

// The seed fixes the whole sequence, so a failing step can be replayed. A fatal assertion leaves
// only the lambda: that run ends and the next seed still gets its turn.
void run(unsigned seed, int steps)
{
	as_process([&](struct mm_struct *mm) {
		std::mt19937 rng(seed);
		auto pick = [&](unsigned long n) { return (unsigned long)(rng() % n); };
		Model model;
		mm->start_brk = mm->brk = kHeap;
		const unsigned long protections[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC};

		for (int step = 0; step < steps; step++) {
			unsigned long start = kWin + pick(kWinPages) * kPage;
			unsigned long len = (1 + pick(12)) * kPage;
			unsigned long prot = protections[pick(4)];
			std::ostringstream what;
			switch (pick(6)) {
			case 0: {  // fixed mmap replaces what it covers
				what << "mmap fixed " << std::hex << start << "+" << len;
				ASSERT_EQ(map(start, len, prot, MAP_PRIVATE | MAP_FIXED), (long)start) << what.str();
				for (unsigned long a = start; a < start + len; a += kPage)
					model[a] = rights(prot);
				break;
			}
			case 1: {  // a hint is taken when free, else the search places it
				what << "mmap hint " << std::hex << start << "+" << len;
				long got = map(start, len, prot);
				ASSERT_GT(got, 0) << what.str();
				ASSERT_EQ(got % kPage, 0) << what.str();
				// Whether the hint was free must be settled before the loop below adds the new
				// pages to the model.
				bool free = true;
				for (unsigned long a = start; a < start + len; a += kPage)
					free = free && !model.count(a);
				if (free)
					EXPECT_EQ(got, (long)start) << what.str();
				for (unsigned long a = got; a < got + len; a += kPage) {
					EXPECT_FALSE(model.count(a)) << what.str() << " placed over a mapping";
					model[a] = rights(prot);
				}
				break;
			}
			case 2: {
				what << "munmap " << std::hex << start << "+" << len;
				ASSERT_EQ(vm_munmap(start, len), 0) << what.str();
				for (unsigned long a = start; a < start + len; a += kPage)
					model.erase(a);
				break;
			}
			case 3: {  // changes up to the first hole
				what << "mprotect " << std::hex << start << "+" << len << " " << prot;
				unsigned long a = start;
				// Pages before the hole keep their new rights even though the call fails. With
				// pages 0 to 2 mapped and page 3 not, a 5-page call changes three pages and
				// returns -ENOMEM.
				Model after = model;
				for (; a < start + len && after.count(a); a += kPage)
					after[a] = rights(prot);
				int want = a < start + len ? -ENOMEM : 0;
				ASSERT_EQ(do_mprotect(start, len, prot), want) << what.str();
				model = after;
				break;
			}
			case 4: {  // resize within one area, in place or moved
				struct vm_area_struct *vma = find_vma(mm, start);
				// find_vma gives the first area ending above start, which may begin after it.
				// Nothing has changed then, so the step skips the comparison too.
				if (!vma || vma->vm_start > start)
					continue;
				// Clipped to the area's end: with 3 pages left and len of 8 pages, old_len is 3
				// pages.
				unsigned long old_len = len < vma->vm_end - start ? len : vma->vm_end - start;
				unsigned long new_len = (1 + pick(12)) * kPage;
				// Read before the call, since mremap may free or merge the area.
				unsigned long flags = vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC);
				what << "mremap " << std::hex << start << "+" << old_len << " to " << new_len;
				unsigned long got = do_mremap(start, old_len, new_len, MREMAP_MAYMOVE, 0);
				// This catches errors as well: -ENOMEM as an unsigned value leaves 4084, not 0.
				ASSERT_EQ(got % kPage, 0ul) << what.str() << " " << (long)got;
				// The old pages go first, because a resize in place returns start and would
				// otherwise seem to land on a mapping.
				for (unsigned long a = start; a < start + old_len; a += kPage)
					model.erase(a);
				for (unsigned long a = got; a < got + new_len; a += kPage) {
					EXPECT_FALSE(model.count(a)) << what.str() << " over a mapping";
					model[a] = flags;
				}
				break;
			}
			case 5: {  // the heap, grown and shrunk
				// The break is a byte address: kHeap + 1 needs one page, kHeap itself none.
				unsigned long brk = kHeap + pick(24 * kPage);
				what << "brk " << std::hex << brk;
				ASSERT_EQ(do_brk_syscall(brk), brk) << what.str();
				for (unsigned long a = kHeap; a < kHeap + 24 * kPage; a += kPage) {
					if (a < PAGE_ALIGN(brk))
						model.emplace(a, VM_READ | VM_WRITE);
					else
						model.erase(a);
				}
				break;
			}
			}
			std::string why = compare(mm, model);
			ASSERT_EQ(why, "") << "step " << step << ": " << what.str();
		}
	});
}

TEST_F(MmapTest, RandomRunsMatchTheIntervalModel)
{
	for (unsigned seed : {1u, 2u, 3u, 4u})
		run(seed, 2500);
}

} // namespace
