/* The "#!" script format. */
#ifndef OMBRI_BINFMT_SCRIPT_H
#define OMBRI_BINFMT_SCRIPT_H

#include <ombri/compiler.h>

struct ombri_binprm;

__BEGIN_DECLS
extern struct ombri_binfmt script_exec_format;
int script_exec_load(struct ombri_binprm *bprm);
/*
 * Splits the "#!" line of a file's first BINPRM_BUF_SIZE bytes in place: the interpreter
 * and the one optional argument (nullptr without). 0 or -ENOEXEC.
 */
int script_exec_parse_line(char *buf, const char **interp, const char **arg);
int script_exec_init(void);
__END_DECLS

#endif
