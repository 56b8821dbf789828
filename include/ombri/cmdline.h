/* Parsing boot options and parameters: one parameter off a command line, integers, lists
 * and ranges, sizes with suffixes, words in comma lists, argument vectors. */
#ifndef OMBRI_CMDLINE_H
#define OMBRI_CMDLINE_H

#include <ombri/types.h>

__BEGIN_DECLS
char *next_arg(char *args, char **param, char **val);
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
__END_DECLS

#endif
