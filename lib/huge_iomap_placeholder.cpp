// PLACEHOLDER for the huge I/O mapping switches, until the boot-library work that owns them
// ("nohugeiomap" and their start-up) lands and deletes this file. Off until then: device
// mappings are made of pages, which is always correct, only larger in tables.
#include <ombri/pgtable.h>

int huge_iomap_pud_ok, huge_iomap_pmd_ok;
