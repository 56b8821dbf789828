/* The modes of the deprecated and obsolete AArch32 instructions (arch/arm64/kernel/
 * armv8_deprecated.cpp): 0 undefined, 1 emulated, 2 run by the hardware. */
#ifndef ASM_ARM64_ARMV8_DEPRECATED_H
#define ASM_ARM64_ARMV8_DEPRECATED_H

#include <ombri/sysctl.h>

__BEGIN_DECLS
/* The "abi" directory's files, one per registered group ("swp", "cp15_barrier" and, where
 * EL0 may switch endianness, "setend"), ended by an empty row. They are registered as the
 * "abi" directory once the sysctl file system exists; until then their handlers are called
 * with a kernel buffer. */
extern struct ctl_table *abi_table;
__END_DECLS

#endif
