/* The vDSO's ABI table, for the start-up code and its tests. */
#ifndef ARM64_KERNEL_VDSO_INTERNAL_H
#define ARM64_KERNEL_VDSO_INTERNAL_H

#include <ombri/types.h>

struct page;
struct vm_special_mapping;

enum vdso_abi {
	VDSO_ABI_AA64,
	VDSO_ABI_AA32,
	VDSO_ABI_COUNT,
};

/* One image: its embedded bytes, its page count once prepared (0 if it was refused), and
 * its [vvar] (data) and [vdso] (code) descriptors. */
struct vdso_abi_info {
	const char *name;
	const char *vdso_code_start;
	const char *vdso_code_end;
	unsigned long vdso_pages;
	struct vm_special_mapping *dm;
	struct vm_special_mapping *cm;
};

__BEGIN_DECLS
extern struct vdso_abi_info vdso_abi_table[VDSO_ABI_COUNT];
/* The 32-bit vectors page, and the null that ends its special mapping's page list. */
extern struct page *aarch32_vectors_page[2];
/* Checks an image and builds its page list: 0, -EINVAL (not ELF) or -ENOMEM. */
int __vdso_init(enum vdso_abi abi);
/* Builds the 32-bit vectors page with the fixed-address routines at its end. */
int aarch32_alloc_kuser_vdso_page(void);
__END_DECLS

#endif
