/* Steps of loading a module that the loader shares with its tests. */
#ifndef KERNEL_MODULE_INTERNAL_H
#define KERNEL_MODULE_INTERNAL_H

#include <ombri/types.h>

struct module;

__BEGIN_DECLS
/* What a module's argument string sets in its parameters (every level); words it has no
 * parameter for and words after "--" are reported and ignored. 0 or a parse error. */
int module_parse_args(struct module *mod, char *args);
/* The module's handler of a word that names none of its parameters: always 0. */
int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg);
__END_DECLS

#endif
