/* Helpers the parts of the security server share. */
#ifndef SEOMBRI_SS_SERVICES_INTERNAL_H
#define SEOMBRI_SS_SERVICES_INTERNAL_H

#include "services.h"

u16 unmap_class(struct seombri_class_map *map, u16 tclass);
u16 map_class(struct seombri_class_map *map, u16 pol_value);
/* The context's text in a new atomic allocation; *len counts the terminator. */
int context_struct_to_string(struct policydb *p, struct seombri_context *context, char **scontext, u32 *len);
/* Computes the context's hash and finds or makes its SID. */
int context_struct_to_sid(struct policydb *p, struct sidtab *sidtab, struct seombri_context *context, u32 *sid);
void audit_seombri_bounds(struct policydb *p, struct seombri_context *scontext, struct seombri_context *tcontext,
			  u16 tclass, u32 permissions, const char *reason);
/* The name of permission value v (bit v - 1) of a class, its common's included. */
const char *perm_name(struct class_datum *cls, u32 v);
/* Parses a NUL-terminated context text under p into context (no SID table). */
int string_to_context_struct(struct policydb *p, struct sidtab *sidtabp, char *scontext,
			     struct seombri_context *ctx, u32 def_sid);

#endif
