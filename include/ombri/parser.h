/* Option-word parsing against a table of patterns with typed placeholders (%s %d %u %o %x),
 * as used for mount options and similar comma-separated settings. */
#ifndef OMBRI_PARSER_H
#define OMBRI_PARSER_H

#include <ombri/types.h>

/* A table ends with an entry whose pattern is null: it matches anything. */
struct match_token {
	int token;
	const char *pattern;
};
typedef struct match_token match_table_t[];

#define MAX_OPT_ARGS 3

/* One placeholder's match: the half-open text range [from, to). */
typedef struct {
	char *from;
	char *to;
} substring_t;

__BEGIN_DECLS
int match_token(char *s, const match_table_t table, substring_t args[]);
int __must_check match_int(substring_t *s, int *result);
int __must_check match_u64(substring_t *s, u64 *result);
int __must_check match_octal(substring_t *s, int *result);
int __must_check match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
__END_DECLS

#endif
