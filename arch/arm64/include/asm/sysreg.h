/* System-register access. */
#ifndef ASM_ARM64_SYSREG_H
#define ASM_ARM64_SYSREG_H

#include <ombri/types.h>

/* Reads and writes system registers with mrs and msr; the register name is stringified into the
   instruction, so it must be a name the assembler knows, not a variable. */
#define read_sysreg(r) ({ u64 __v; __asm__ __volatile__("mrs %0, " __stringify(r) : "=r"(__v)); __v; })
#define write_sysreg(v, r) do { u64 __v = (u64)(v); __asm__ __volatile__("msr " __stringify(r) ", %x0" :: "rZ"(__v)); } while (0)

static inline u32 read_cpuid_id(void) { return (u32)read_sysreg(midr_el1); }
static inline u64 read_cpuid_mpidr(void) { return read_sysreg(mpidr_el1); }

#endif
