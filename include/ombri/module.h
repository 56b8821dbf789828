/* Loadable modules.
 *
 * PLACEHOLDER until modules land (that work replaces this header): everything is built in,
 * so no code belongs to a module and the owner of every object is NULL, whose reference
 * always succeeds. */
#ifndef OMBRI_MODULE_H
#define OMBRI_MODULE_H

#include <ombri/types.h>

struct module;

#define THIS_MODULE ((struct module *)0)

static inline bool try_module_get(struct module *mod) { return mod == NULL; }
static inline void module_put(struct module *mod) { (void)mod; }

#endif
