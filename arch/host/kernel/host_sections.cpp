// The kernel text of the host port: the main program's executable load segment, found
// once from its program headers (the host's linker puts read-only data in a segment of its
// own, so constant tables are not taken for code).
#include <link.h>

#include <asm/sections.h>

namespace {

struct kernel_text_bounds host_text;

int find_text(struct dl_phdr_info *info, size_t, void *)
{
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) &ph = info->dlpi_phdr[i];
		if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
			host_text.start = info->dlpi_addr + ph.p_vaddr;
			host_text.end = host_text.start + ph.p_memsz;
			break;
		}
	}
	return 1; // the first object is the main program
}

} // namespace

struct kernel_text_bounds arch_kernel_text(void)
{
	if (!host_text.end)
		dl_iterate_phdr(find_text, nullptr);
	return host_text;
}
