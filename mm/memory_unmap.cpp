// Unmapping file pages from every address space that maps them: truncation, hole punching
// and page removal walk the file's i_mmap tree and zap the matching address ranges. Without
// even_cows only the file's own pages go, so private copies a process made by writing stay
// its own.
#include <ombri/mm.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/bug.h>
#include <ombri/page-flags.h>
#include <ombri/pagemap.h>
#include <ombri/rwsem.h>

namespace {

void unmap_mapping_range_tree(struct address_space *mapping, struct zap_details *details)
{
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, details->first_index, details->last_index) {
		pgoff_t vba = vma->vm_pgoff;
		pgoff_t vea = vba + vma_pages(vma) - 1;
		pgoff_t zba = max(details->first_index, vba);
		pgoff_t zea = min(details->last_index, vea);
		zap_vma_range(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start, (zea - zba + 1) << PAGE_SHIFT,
			      details);
	}
}

void unmap_mapping_details(struct address_space *mapping, struct zap_details *details)
{
	down_write(&mapping->i_mmap_rwsem);
	if (!RB_EMPTY_ROOT(&mapping->i_mmap.rb_root))
		unmap_mapping_range_tree(mapping, details);
	up_write(&mapping->i_mmap_rwsem);
}

} // namespace

void unmap_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t nr, bool even_cows)
{
	struct zap_details details = {};
	details.check_mapping = even_cows ? nullptr : mapping;
	details.first_index = start;
	details.last_index = start + nr - 1;
	// A range past the end of the index space (or of no length: to the end) stops at its end.
	if (details.last_index < details.first_index)
		details.last_index = ULONG_MAX;
	unmap_mapping_details(mapping, &details);
}

void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows)
{
	pgoff_t hba = (pgoff_t)holebegin >> PAGE_SHIFT;
	// A length of 0 reaches the end of the file.
	pgoff_t hlen = ((pgoff_t)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unmap_mapping_pages(mapping, hba, hlen, even_cows);
}

void unmap_mapping_page(struct page *page)
{
	struct address_space *mapping = page->mapping;
	BUG_ON(!PageLocked(page));
	struct zap_details details = {};
	details.check_mapping = mapping;
	details.first_index = page->index;
	details.last_index = page->index;
	details.single_page = page;
	unmap_mapping_details(mapping, &details);
}
