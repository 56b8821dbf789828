/* The architecture's part of a user-space probe: the breakpoint word, the slot size, the
 * saved instruction and how it is to be run again. */
#ifndef ASM_UPROBES_H
#define ASM_UPROBES_H

#include <asm/probes.h>
#include <ombri/types.h>

#define MAX_UINSN_BYTES 4
#define UPROBE_XOL_SLOT_BYTES MAX_UINSN_BYTES
/* BRK #5: the one immediate that belongs to user-space probes. */
#define UPROBE_SWBP_BRK_IMM 0x005
#define UPROBE_SWBP_INSN 0xd42000a0U
#define UPROBE_SWBP_INSN_SIZE 4

typedef u32 uprobe_opcode_t;

struct arch_uprobe_task {
};

struct arch_uprobe {
	union {
		u8 insn[MAX_UINSN_BYTES];
		u8 ixol[MAX_UINSN_BYTES];
	};
	struct arch_probe_insn api;
	bool simulate;
};

#endif
