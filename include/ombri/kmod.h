/* Asking user space to load a module by name. */
#ifndef OMBRI_KMOD_H
#define OMBRI_KMOD_H

#include <ombri/compiler.h>

__BEGIN_DECLS
/* The helper program that loads a module by name (sysctl kernel.modprobe); empty: none. */
extern char modprobe_path[];
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
__END_DECLS

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)

#endif
