// Whether device mappings may use 1 GiB and 2 MiB blocks: yes, unless "nohugeiomap".
#include <ombri/init.h>
#include <ombri/kernel.h>

__BEGIN_DECLS
void ioremap_huge_init(void);
extern int huge_iomap_off, huge_iomap_pud_ok, huge_iomap_pmd_ok;
__END_DECLS

int huge_iomap_off, huge_iomap_pud_ok, huge_iomap_pmd_ok;

namespace {
int set_nohugeiomap(char *str)
{
	huge_iomap_off = 1;
	return 0;
}
} // namespace

early_param("nohugeiomap", set_nohugeiomap);

void ioremap_huge_init(void)
{
	if (huge_iomap_off)
		return;
	huge_iomap_pud_ok = 1;
	huge_iomap_pmd_ok = 1;
}
