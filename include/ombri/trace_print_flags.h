/* Names for the bits of a flag word, as printed by %pG and by trace output. */
#ifndef OMBRI_TRACE_PRINT_FLAGS_H
#define OMBRI_TRACE_PRINT_FLAGS_H

#include <ombri/types.h>

struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

__BEGIN_DECLS
/* Tables of the memory subsystem, each ending with a null name. */
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags gfpflag_names[];
extern const struct trace_print_flags vmaflag_names[];
__END_DECLS

#endif
