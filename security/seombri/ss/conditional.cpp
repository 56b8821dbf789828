// Conditional rule blocks: their expressions over booleans, reading and writing them, and
// the rules they switch.
#include "conditional.h"
#include "policy_file.h"
#include "policydb.h"
#include "../seombri.h"

#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

extern "C" int cond_evaluate_expr(struct policydb *p, const struct cond_node *node)
{
	int s[COND_EXPR_MAXDEPTH];
	int sp = -1;
	if (!node->nexpr)
		return -1;
	for (u32 i = 0; i < node->nexpr; i++) {
		const struct cond_expr_node *e = &node->expr[i];
		switch (e->expr_type) {
		case COND_BOOL:
			if (sp == COND_EXPR_MAXDEPTH - 1)
				return -1;
			s[++sp] = p->bool_val_to_struct[e->boolean - 1]->state;
			break;
		case COND_NOT:
			if (sp < 0)
				return -1;
			s[sp] = !s[sp];
			break;
		case COND_OR:
		case COND_AND:
		case COND_XOR:
		case COND_EQ:
		case COND_NEQ:
			if (sp < 1)
				return -1;
			sp--;
			switch (e->expr_type) {
			case COND_OR:
				s[sp] |= s[sp + 1];
				break;
			case COND_AND:
				s[sp] &= s[sp + 1];
				break;
			case COND_XOR:
				s[sp] ^= s[sp + 1];
				break;
			case COND_EQ:
				s[sp] = s[sp] == s[sp + 1];
				break;
			default:
				s[sp] = s[sp] != s[sp + 1];
				break;
			}
			break;
		default:
			return -1;
		}
	}
	return s[0];
}

namespace {
void set_list(struct cond_av_list *l, bool on)
{
	for (u32 i = 0; i < l->len; i++) {
		if (on)
			l->nodes[i]->key.specified |= AVTAB_ENABLED;
		else
			l->nodes[i]->key.specified &= (u16)~AVTAB_ENABLED;
	}
}
} // namespace

extern "C" void evaluate_cond_node(struct policydb *p, struct cond_node *node)
{
	int state = cond_evaluate_expr(p, node);
	if (state == node->cur_state)
		return;
	node->cur_state = state;
	if (state == -1)
		pr_err("SEOmbri: expression result was undefined - disabling all rules.\n");
	set_list(&node->true_list, state == 1);
	set_list(&node->false_list, state == 0);
}

extern "C" void evaluate_cond_nodes(struct policydb *p)
{
	for (struct cond_node *n = p->cond_list; n; n = n->next)
		evaluate_cond_node(p, n);
}

namespace {

void cond_node_destroy(struct cond_node *n)
{
	kfree(n->expr);
	kfree(n->true_list.nodes);
	kfree(n->false_list.nodes);
	kfree(n);
}

struct cond_insertf_data {
	struct policydb *p;
	struct avtab_node **dst;
	u32 cap;
	u32 len;
	struct cond_av_list *other;
};

int cond_insertf(struct avtab *a, const struct avtab_key *k, const struct avtab_datum *d, void *ptr)
{
	struct cond_insertf_data *data = (struct cond_insertf_data *)ptr;
	struct policydb *p = data->p;
	if (k->specified & AVTAB_TYPE) {
		if (avtab_search(&p->te_avtab, k)) {
			pr_err("SEOmbri: type rule already exists outside of a conditional.\n");
			return -EINVAL;
		}
		if (data->other) {
			struct avtab_node *node_ptr = avtab_search_node(&p->te_cond_avtab, k);
			if (node_ptr) {
				if (avtab_search_node_next(node_ptr, k->specified)) {
					pr_err("SEOmbri: too many conflicting type rules.\n");
					return -EINVAL;
				}
				bool found = false;
				for (u32 i = 0; i < data->other->len; i++)
					if (data->other->nodes[i] == node_ptr) {
						found = true;
						break;
					}
				if (!found) {
					pr_err("SEOmbri: conflicting type rules.\n");
					return -EINVAL;
				}
			}
		} else if (avtab_search(&p->te_cond_avtab, k)) {
			pr_err("SEOmbri: conflicting type rules when adding type rule for true.\n");
			return -EINVAL;
		}
	}
	if (data->len == data->cap)
		return -EINVAL;
	struct avtab_node *node_ptr = avtab_insert_nonunique(&p->te_cond_avtab, k, d);
	if (!node_ptr) {
		pr_err("SEOmbri: could not insert rule.\n");
		return -ENOMEM;
	}
	data->dst[data->len++] = node_ptr;
	return 0;
}

int cond_read_av_list(struct policydb *p, struct policy_file *fp, struct cond_av_list *list,
		      struct cond_av_list *other)
{
	u32 len;
	list->nodes = nullptr;
	list->len = 0;
	int rc = read_u32s(fp, &len, 1);
	if (rc)
		return rc;
	if (!len)
		return 0;
	// Every record takes at least 8 bytes: a count beyond what is left cannot be real.
	if (len > fp->len / 8)
		return -EINVAL;
	list->nodes = (struct avtab_node **)kcalloc(len, sizeof(*list->nodes), GFP_KERNEL);
	if (!list->nodes)
		return -ENOMEM;
	struct cond_insertf_data data = {p, list->nodes, len, 0, other};
	for (u32 i = 0; i < len; i++) {
		rc = avtab_read_item(&p->te_cond_avtab, fp, p, cond_insertf, &data);
		if (rc) {
			// The rules stay in the conditional table, which the caller frees.
			kfree(list->nodes);
			list->nodes = nullptr;
			list->len = 0;
			return rc;
		}
	}
	list->len = data.len;
	return 0;
}

int cond_read_node(struct policydb *p, struct cond_node *node, struct policy_file *fp)
{
	u32 buf[2];
	int rc = read_u32s(fp, buf, 2);
	if (rc)
		return rc;
	node->cur_state = (int)buf[0];
	u32 n = buf[1];
	if (n > fp->len / 8)
		return -EINVAL;
	if (n) {
		node->expr = (struct cond_expr_node *)kcalloc(n, sizeof(*node->expr), GFP_KERNEL);
		if (!node->expr)
			return -ENOMEM;
	}
	node->nexpr = n;
	for (u32 i = 0; i < n; i++) {
		rc = read_u32s(fp, buf, 2);
		if (rc)
			return rc;
		struct cond_expr_node *e = &node->expr[i];
		e->expr_type = buf[0];
		e->boolean = buf[1];
		if (!e->expr_type || e->expr_type > COND_LAST) {
			pr_err("SEOmbri: conditional expressions uses unknown operator.\n");
			return -EINVAL;
		}
		if (e->boolean > p->symtab[SYM_BOOLS].nprim || (e->expr_type == COND_BOOL && !e->boolean)) {
			pr_err("SEOmbri: conditional expressions uses unknown bool.\n");
			return -EINVAL;
		}
	}
	rc = cond_read_av_list(p, fp, &node->true_list, nullptr);
	if (rc)
		return rc;
	return cond_read_av_list(p, fp, &node->false_list, &node->true_list);
}

} // namespace

extern "C" int cond_read_list(struct policydb *p, struct policy_file *fp)
{
	u32 len;
	int rc = read_u32s(fp, &len, 1);
	if (rc)
		return rc;
	rc = avtab_alloc(&p->te_cond_avtab, p->te_avtab.nel);
	if (rc)
		return rc;
	struct cond_node **tail = &p->cond_list;
	for (u32 i = 0; i < len; i++) {
		struct cond_node *node = (struct cond_node *)kzalloc(sizeof(*node), GFP_KERNEL);
		if (!node)
			return -ENOMEM;
		rc = cond_read_node(p, node, fp);
		if (rc) {
			cond_node_destroy(node);
			return rc;
		}
		*tail = node;
		tail = &node->next;
	}
	return 0;
}

namespace {
int cond_write_av_list(struct policydb *p, const struct cond_av_list *list, struct policy_file *fp)
{
	int rc = put_u32(list->len, fp);
	for (u32 i = 0; !rc && i < list->len; i++)
		rc = avtab_write_item(p, list->nodes[i], fp);
	return rc;
}
} // namespace

extern "C" int cond_write_list(struct policydb *p, struct policy_file *fp)
{
	u32 len = 0;
	for (struct cond_node *n = p->cond_list; n; n = n->next)
		len++;
	int rc = put_u32(len, fp);
	for (struct cond_node *n = p->cond_list; !rc && n; n = n->next) {
		rc = put_u32((u32)n->cur_state, fp) ?: put_u32(n->nexpr, fp);
		for (u32 i = 0; !rc && i < n->nexpr; i++)
			rc = put_u32(n->expr[i].expr_type, fp) ?: put_u32(n->expr[i].boolean, fp);
		if (!rc)
			rc = cond_write_av_list(p, &n->true_list, fp) ?: cond_write_av_list(p, &n->false_list, fp);
	}
	return rc;
}

extern "C" void cond_policydb_destroy(struct policydb *p)
{
	struct cond_node *n = p->cond_list;
	while (n) {
		struct cond_node *next = n->next;
		cond_node_destroy(n);
		n = next;
	}
	p->cond_list = nullptr;
	avtab_destroy(&p->te_cond_avtab);
}

extern "C" void cond_compute_av(struct avtab *ctab, const struct avtab_key *key, struct seombri_av_decision *avd,
				struct seombri_extended_perms *xperms)
{
	for (struct avtab_node *n = avtab_search_node(ctab, key); n; n = avtab_search_node_next(n, key->specified)) {
		u16 s = n->key.specified;
		if (!(s & AVTAB_ENABLED))
			continue;
		if (s & AVTAB_ALLOWED)
			avd->allowed |= n->datum.u.data;
		if (s & AVTAB_AUDITDENY)
			avd->auditdeny &= n->datum.u.data;
		if (s & AVTAB_AUDITALLOW)
			avd->auditallow |= n->datum.u.data;
		if (xperms && (s & AVTAB_XPERMS))
			services_compute_xperms_drivers(xperms, n);
	}
}

extern "C" void cond_compute_xperms(struct avtab *ctab, const struct avtab_key *key,
				    struct seombri_xperms_decision *xpermd)
{
	for (struct avtab_node *n = avtab_search_node(ctab, key); n; n = avtab_search_node_next(n, key->specified))
		if (n->key.specified & AVTAB_ENABLED)
			services_compute_xperms_decision(xpermd, n);
}
