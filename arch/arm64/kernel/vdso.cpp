// The vDSO: the two embedded images (64-bit and 32-bit) are turned into page lists once at
// boot, and every new process gets them mapped above the shared data page, where their
// time calls read the clocks without entering the kernel and their trampolines return from
// signal handlers. 32-bit processes also get the vectors page at 0xffff0000, whose last 160
// bytes are the fixed-address routines older Arm programs call.
#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <asm/vdso.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vdso_datapage.h>

#include "vdso_internal.h"

namespace {

int vdso_mremap(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);

// Per ABI: [vvar] then [vdso]; the 32-bit table adds [vectors].
struct vm_special_mapping vdso_spec[2] = {
	{.name = "[vvar]"},
	{.name = "[vdso]", .mremap = vdso_mremap},
};
struct vm_special_mapping aarch32_vdso_spec[3] = {
	{.name = "[vvar]"},
	{.name = "[vdso]", .mremap = vdso_mremap},
	{.name = "[vectors]"},
};
struct page *kernel_image_page(const void *addr) { return pfn_to_page(PHYS_PFN(__pa_symbol(addr))); }

} // namespace

struct page *aarch32_vectors_page[2];

struct vdso_abi_info vdso_abi_table[VDSO_ABI_COUNT] = {
	{.name = "vdso", .vdso_code_start = vdso_start, .vdso_code_end = vdso_end, .dm = &vdso_spec[0],
	 .cm = &vdso_spec[1]},
	{.name = "vdso32", .vdso_code_start = vdso32_start, .vdso_code_end = vdso32_end, .dm = &aarch32_vdso_spec[0],
	 .cm = &aarch32_vdso_spec[1]},
};

namespace {

int vdso_mremap(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma)
{
	const struct vdso_abi_info *abi = &vdso_abi_table[sm == vdso_spec + 1 ? VDSO_ABI_AA64 : VDSO_ABI_AA32];
	unsigned long new_size = new_vma->vm_end - new_vma->vm_start;
	// The trampolines and the data page are found from the recorded start: only the whole
	// image may move.
	if (new_size != (unsigned long)(abi->vdso_code_end - abi->vdso_code_start))
		return -EINVAL;
	current->mm->context.vdso = (void *)new_vma->vm_start;
	return 0;
}

} // namespace

int __vdso_init(enum vdso_abi abi)
{
	struct vdso_abi_info *info = &vdso_abi_table[abi];
	if (memcmp(info->vdso_code_start, "\177ELF", 4)) {
		pr_err("vDSO is not a valid ELF object!\n");
		return -EINVAL;
	}
	info->vdso_pages = (unsigned long)(info->vdso_code_end - info->vdso_code_start) >> PAGE_SHIFT;
	// The data page, the code pages, and a null that ends the special mappings' page walk.
	struct page **pagelist = static_cast<struct page **>(kcalloc(info->vdso_pages + 2, sizeof(struct page *), GFP_KERNEL));
	if (!pagelist)
		return -ENOMEM;
	pagelist[0] = kernel_image_page(vdso_data);
	for (unsigned long i = 0; i < info->vdso_pages; i++)
		pagelist[i + 1] = kernel_image_page(info->vdso_code_start + i * PAGE_SIZE);
	info->dm->pages = &pagelist[0];
	info->cm->pages = &pagelist[1];
	return 0;
}

int aarch32_alloc_kuser_vdso_page(void)
{
	struct page *page = alloc_page(GFP_ATOMIC | __GFP_ZERO);
	if (!page)
		return -ENOMEM;
	size_t len = (size_t)(__kuser_helper_end - __kuser_helper_start);
	void *vectors = page_address(page);
	memcpy((char *)vectors + PAGE_SIZE - len, __kuser_helper_start, len);
	__flush_dcache_area(vectors, PAGE_SIZE);
	aarch32_vectors_page[0] = page;
	aarch32_vdso_spec[2].pages = aarch32_vectors_page;
	return 0;
}

namespace {

int __init aarch32_vdso_init(void)
{
	int ret = __vdso_init(VDSO_ABI_AA32);
	if (ret)
		return ret;
	return aarch32_alloc_kuser_vdso_page();
}
arch_initcall(aarch32_vdso_init);

int __init vdso_init(void) { return __vdso_init(VDSO_ABI_AA64); }
arch_initcall(vdso_init);

// The data page and then the code, anywhere the process has room; the caller holds the
// memory-map lock for writing.
int __setup_additional_pages(enum vdso_abi abi, struct mm_struct *mm)
{
	const struct vdso_abi_info *info = &vdso_abi_table[abi];
	// An image refused at boot: the process runs without a vDSO (and signal returns need
	// their action's own restorer).
	mm->context.vdso = nullptr;
	if (!info->vdso_pages)
		return 0;
	unsigned long text_len = info->vdso_pages << PAGE_SHIFT;
	unsigned long base = get_unmapped_area(nullptr, 0, text_len + PAGE_SIZE, 0, 0);
	if (IS_ERR_VALUE(base))
		return (int)(long)base;
	struct vm_area_struct *vma = _install_special_mapping(mm, base, PAGE_SIZE, VM_READ | VM_MAYREAD, info->dm);
	if (IS_ERR(vma))
		goto fail;
	base += PAGE_SIZE;
	mm->context.vdso = (void *)base;
	// Writable only through ptrace's forced, copy-on-write access: debuggers set
	// breakpoints in it.
	vma = _install_special_mapping(mm, base, text_len, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
				       info->cm);
	if (IS_ERR(vma))
		goto fail;
	return 0;
fail:
	mm->context.vdso = nullptr;
	return (int)PTR_ERR(vma);
}

} // namespace

int arch_setup_additional_pages(struct ombri_binprm *, int)
{
	struct mm_struct *mm = current->mm;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = __setup_additional_pages(VDSO_ABI_AA64, mm);
	up_write(&mm->mmap_sem);
	return ret;
}

int aarch32_setup_additional_pages(struct ombri_binprm *, int)
{
	struct mm_struct *mm = current->mm;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = 0;
	// Without the page (its allocation failed at boot) there is nothing to map.
	if (aarch32_vectors_page[0]) {
		struct vm_area_struct *vma = _install_special_mapping(mm, AARCH32_VECTORS_BASE, PAGE_SIZE,
								      VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC,
								      &aarch32_vdso_spec[2]);
		ret = (int)PTR_ERR_OR_ZERO(vma);
	}
	if (!ret)
		ret = __setup_additional_pages(VDSO_ABI_AA32, mm);
	up_write(&mm->mmap_sem);
	return ret;
}
