/* Conditional rules: blocks of rules that boolean expressions switch on and off. */
#ifndef SEOMBRI_SS_CONDITIONAL_H
#define SEOMBRI_SS_CONDITIONAL_H

#include "avtab.h"

struct policydb;
struct policy_file;
struct seombri_av_decision;
struct seombri_extended_perms;
struct seombri_xperms_decision;

#define COND_EXPR_MAXDEPTH 10

#define COND_BOOL 1
#define COND_NOT 2
#define COND_OR 3
#define COND_AND 4
#define COND_XOR 5
#define COND_EQ 6
#define COND_NEQ 7
#define COND_LAST COND_NEQ

struct cond_expr_node {
	u32 expr_type;
	u32 boolean;
};

struct cond_av_list {
	struct avtab_node **nodes;
	u32 len;
};

struct cond_node {
	int cur_state;
	struct cond_expr_node *expr;
	u32 nexpr;
	struct cond_av_list true_list;
	struct cond_av_list false_list;
	struct cond_node *next;
};

__BEGIN_DECLS
int cond_evaluate_expr(struct policydb *p, const struct cond_node *node);
void evaluate_cond_node(struct policydb *p, struct cond_node *node);
void evaluate_cond_nodes(struct policydb *p);
int cond_read_list(struct policydb *p, struct policy_file *fp);
int cond_write_list(struct policydb *p, struct policy_file *fp);
void cond_policydb_destroy(struct policydb *p);
void cond_compute_av(struct avtab *ctab, const struct avtab_key *key, struct seombri_av_decision *avd,
		     struct seombri_extended_perms *xperms);
void cond_compute_xperms(struct avtab *ctab, const struct avtab_key *key, struct seombri_xperms_decision *xpermd);
__END_DECLS

#endif
