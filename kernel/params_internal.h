/* Shared by the parameter parser and the parameters' sysfs files. */
#ifndef KERNEL_PARAMS_INTERNAL_H
#define KERNEL_PARAMS_INTERNAL_H

#include <ombri/moduleparam.h>

struct kset;
struct module;

__BEGIN_DECLS
/* The top-level sysfs directory "module". */
extern struct kset *module_kset;
/* Before a set: -EPERM for a hardware parameter under lockdown; an unsafe one taints. The
 * caller holds the parameter lock. */
int param_check_unsafe(const struct kernel_param *kp);
/* Files under /sys/module for built-in parameters ("module.name") with a mode. */
int param_sysfs_builtin(const struct kernel_param *params, unsigned int num);
int param_sysfs_init(void);
/* The type of every /sys/module directory: its files are module attributes. */
extern const struct kobj_type module_ktype;
/* A loaded module's "parameters" files (parameters with a mode), and their removal. */
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params);
void module_param_sysfs_remove(struct module *mod);
__END_DECLS

#endif
