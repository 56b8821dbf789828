/* The architecture's side of the "cpuinfo" proc file: the sequence that writes its text and
 * the step run before each open. */
#ifndef OMBRI_CPUINFO_H
#define OMBRI_CPUINFO_H

#include <ombri/compiler.h>

struct seq_operations;

__BEGIN_DECLS
extern const struct seq_operations cpuinfo_seq_ops;
void arch_freq_prepare_all(void);
__END_DECLS

#endif
