/* The multi-level part of contexts: validity, text form and parsing. */
#ifndef SEOMBRI_SS_MLS_H
#define SEOMBRI_SS_MLS_H

#include "context.h"

struct policydb;

__BEGIN_DECLS
int mls_level_isvalid(struct policydb *p, const struct seombri_level *l);
int mls_range_isvalid(struct policydb *p, const struct seombri_range *r);
int mls_context_isvalid(struct policydb *p, const struct seombri_context *c);
/* Characters of the MLS part's text, with its leading ":"; 0 when MLS is off. */
u32 mls_compute_context_len(struct policydb *p, const struct seombri_context *context);
/* Writes the MLS part at *scontext and moves it past what was written. */
void mls_sid_to_context(struct policydb *p, const struct seombri_context *context, char **scontext);
/* Parses the MLS part of a context's text; oldc is the default SID's context or null. */
int mls_context_to_sid(struct policydb *p, char oldc, char *scontext, struct seombri_context *context,
		       const struct seombri_context *def);
__END_DECLS

#endif
