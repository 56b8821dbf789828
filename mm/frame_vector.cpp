// Frame vectors: a driver (the media core's buffers, say) pins the pages behind a user range
// for a long-lived transfer. Only memory with page descriptors is taken: an I/O or raw-frame
// mapping has nothing whose lifetime a pin could hold, so it is refused.
#include <ombri/frame_vector.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mmzone.h>
#include <ombri/page-flags.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/uaccess.h>

namespace {

// Beyond this many entries the vector's size would not fit the allocator's arithmetic.
constexpr unsigned int FRAME_VECTOR_MAX = 1U << 27;

} // namespace

struct frame_vector *frame_vector_create(unsigned int nr_frames)
{
	if (WARN_ON_ONCE(nr_frames == 0))
		return nullptr;
	if (WARN_ON_ONCE(nr_frames >= FRAME_VECTOR_MAX))
		return nullptr;
	size_t size = sizeof(struct frame_vector) + sizeof(void *) * nr_frames;
	auto *vec = (struct frame_vector *)kmalloc(size, GFP_KERNEL);
	if (!vec)
		return nullptr;
	vec->nr_allocated = nr_frames;
	vec->nr_frames = 0;
	vec->got_ref = false;
	vec->is_pfns = false;
	return vec;
}

void frame_vector_destroy(struct frame_vector *vec)
{
	// The frames must have been put first.
	WARN_ON_ONCE(vec->nr_frames > 0);
	kfree(vec);
}

int get_vaddr_frames(unsigned long start, unsigned int nr_frames, unsigned int gup_flags, struct frame_vector *vec)
{
	struct mm_struct *mm = current->mm;
	long ret = 0;
	int locked = 1;
	if (nr_frames == 0)
		return 0;
	if (WARN_ON_ONCE(nr_frames > vec->nr_allocated))
		nr_frames = vec->nr_allocated;
	start = untagged_addr(start);

	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma_intersection(mm, start, start + 1);
	if (!vma) {
		ret = -EFAULT;
		goto out;
	}
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP))) {
		vec->got_ref = true;
		vec->is_pfns = false;
		ret = get_user_pages_locked(start, nr_frames, gup_flags, (struct page **)(vec->ptrs), &locked);
		if (ret > 0)
			goto out;
	}
	WARN_ONCE(1, "get_vaddr_frames() cannot follow VM_IO mapping");
	vec->nr_frames = 0;
out:
	if (locked)
		up_read(&mm->mmap_sem);
	if (!ret)
		ret = -EFAULT;
	if (ret > 0)
		vec->nr_frames = (unsigned int)ret;
	return (int)ret;
}

void put_vaddr_frames(struct frame_vector *vec)
{
	if (vec->got_ref) {
		struct page **pages = frame_vector_pages(vec);
		// Frame numbers without page descriptors cannot be given back.
		if (!WARN_ON(IS_ERR(pages))) {
			for (unsigned int i = 0; i < vec->nr_frames; i++)
				put_page(pages[i]);
			vec->got_ref = false;
		}
	}
	vec->nr_frames = 0;
}

int frame_vector_to_pages(struct frame_vector *vec)
{
	if (!vec->is_pfns)
		return 0;
	auto *nums = (unsigned long *)vec->ptrs;
	for (unsigned int i = 0; i < vec->nr_frames; i++)
		if (!pfn_valid(nums[i]))
			return -EINVAL;
	auto *pages = (struct page **)vec->ptrs;
	for (unsigned int i = 0; i < vec->nr_frames; i++)
		pages[i] = pfn_to_page(nums[i]);
	vec->is_pfns = false;
	return 0;
}

void frame_vector_to_pfns(struct frame_vector *vec)
{
	if (vec->is_pfns)
		return;
	auto *pages = (struct page **)vec->ptrs;
	auto *nums = (unsigned long *)vec->ptrs;
	for (unsigned int i = 0; i < vec->nr_frames; i++)
		nums[i] = page_to_pfn(pages[i]);
	vec->is_pfns = true;
}
