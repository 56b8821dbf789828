// A module image as the loader reads it before it allocates anything: every check either
// refuses the image or leaves a layout in which each allocated section lies inside its
// image and the images' parts nest (text within read-only within the whole). The image is
// copied to a buffer of exactly its size, so a read past it is caught; nothing allocated may
// stay behind.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/module.h>

#include "../../kernel/module_internal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x10000)
		return -1;
	u8 *copy = (u8 *)malloc(size ? size : 1);
	memcpy(copy, data, size);
	struct freer {
		u8 *p;
		~freer() { free(p); }
	} release{copy};

	fuzz::heap_watch watch;
	struct load_info info = {};
	info.hdr = (Elf64_Ehdr *)copy;
	info.len = size;
	int err = module_parse_image(&info, size ? data[0] & 3 : 0);
	watch.check();
	FUZZ_CHECK_MSG(err == 0 || err == -ENOEXEC || err == -ENOMEM || err == -EPERM, "error %d", err);
	if (err)
		return 0;

	struct module *mod = info.mod;
	FUZZ_CHECK((u8 *)mod >= copy && (u8 *)(mod + 1) <= copy + size);
	for (const struct module_layout *l : {&mod->core_layout, &mod->init_layout}) {
		FUZZ_CHECK(l->size <= (128U << 20));
		FUZZ_CHECK(l->text_size <= l->ro_size);
		FUZZ_CHECK(l->ro_size <= l->size);
		FUZZ_CHECK(l->ro_after_init_size <= l->size);
	}
	for (unsigned int i = 0; i < info.hdr->e_shnum; i++) {
		const Elf64_Shdr *s = &info.sechdrs[i];
		if (!(s->sh_flags & SHF_ALLOC))
			continue;
		bool init = s->sh_entsize & INIT_OFFSET_MASK;
		u64 off = s->sh_entsize & ~INIT_OFFSET_MASK;
		u64 limit = init ? mod->init_layout.size : mod->core_layout.size;
		FUZZ_CHECK_MSG(off <= limit && s->sh_size <= limit - off, "section %u at %llu+%llu of %llu", i,
			       (unsigned long long)off, (unsigned long long)s->sh_size, (unsigned long long)limit);
	}
	return 0;
}
