// Policy images from outside: the input is the image. A refusal is one of the reader's
// errors and leaves an empty database; an accepted image is installed, written out and
// read back into the same tables, asked for decisions and labels between SIDs and classes
// the input names, and released, giving back every object it took.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include "../../security/seombri/avc.h"
#include "../../security/seombri/ss/policy_file.h"
#include "../../security/seombri/ss/services.h"
#include <ombri/errno.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>

namespace {

// Large tables come from vmalloc, whose freed areas wait for a lazy purge: purge now.
void settle() { vm_unmap_aliases(); }

void same_tables(const struct policydb *a, const struct policydb *b)
{
	for (int i = 0; i < SYM_NUM; i++) {
		FUZZ_CHECK(a->symtab[i].nprim == b->symtab[i].nprim);
		FUZZ_CHECK(a->symtab[i].table->nel == b->symtab[i].table->nel);
	}
	FUZZ_CHECK(a->te_avtab.nel == b->te_avtab.nel);
	FUZZ_CHECK(a->te_cond_avtab.nel == b->te_cond_avtab.nel);
	FUZZ_CHECK(a->filename_trans->nel == b->filename_trans->nel);
	FUZZ_CHECK(a->range_tr->nel == b->range_tr->nel);
	for (int i = 0; i < OCON_NUM; i++) {
		int na = 0, nb = 0;
		for (struct ocontext *c = a->ocontexts[i]; c; c = c->next)
			na++;
		for (struct ocontext *c = b->ocontexts[i]; c; c = c->next)
			nb++;
		FUZZ_CHECK(na == nb);
	}
	FUZZ_CHECK(a->mls_on == b->mls_on && a->netlink_route_ext == b->netlink_route_ext &&
		   a->netlink_getneigh_ext == b->netlink_getneigh_ext);
	FUZZ_CHECK(ebitmap_cmp(&a->permissive_map, &b->permissive_map));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	static bool once;
	if (!once) {
		once = true;
		FUZZ_CHECK(policydb_caches_init() == 0);
		avc_init();
	}
	fuzz::heap_watch watch;
	// The image in a buffer of exactly its size, so that a read past it is caught.
	auto *img = static_cast<char *>(malloc(size ? size : 1));
	memcpy(img, data, size);

	struct policydb db;
	struct policy_file fp = {img, size};
	int rc = policydb_parse_image(&db, &fp);
	FUZZ_CHECK_MSG(rc == 0 || rc == -EINVAL || rc == -ENOMEM || rc == -EEXIST, "refused with %d", rc);
	if (rc) {
		static const struct policydb zero = {};
		FUZZ_CHECK_MSG(!memcmp(&db, &zero, sizeof(db)), "a refused image left a half-built database");
		free(img);
		settle();
		watch.check();
		return 0;
	}
	// Written out and read back: the same tables.
	size_t cap = 2 * size + 4096;
	std::vector<char> out(cap);
	struct policy_file ofp = {out.data(), cap};
	int wrc = policydb_emit_image(&db, &ofp);
	if (db.policyvers < 20) {
		FUZZ_CHECK(wrc == -EINVAL);
	} else {
		FUZZ_CHECK_MSG(wrc == 0, "writing an accepted policy: %d", wrc);
		struct policydb again;
		struct policy_file rfp = {out.data(), cap - ofp.len};
		int again_rc = policydb_parse_image(&again, &rfp);
		FUZZ_CHECK_MSG(again_rc == 0, "the written image was refused: %d", again_rc);
		same_tables(&db, &again);
		policydb_release(&again);
	}
	policydb_release(&db);

	// Installed as the running policy, then asked.
	struct seombri_module_state state = {};
	state.enforcing = true;
	FUZZ_CHECK(seombri_ss_setup(&state) == 0);
	seombri_avc_init(&state.avc);
	rc = security_install_policy(&state, img, size);
	FUZZ_CHECK_MSG(rc == 0 || rc == -EINVAL || rc == -ENOMEM, "install: %d", rc);
	if (!rc) {
		u32 seed = 0;
		for (size_t i = 0; i < size; i++)
			seed = seed * 31 + data[i];
		for (int i = 0; i < 64; i++) {
			seed = seed * 1103515245 + 12345;
			u32 ssid = 1 + (seed >> 8) % 30, tsid = 1 + (seed >> 16) % 30;
			u16 tclass = (u16)((seed >> 4) % 96);
			struct seombri_av_decision avd;
			struct seombri_extended_perms xp;
			security_compute_av(&state, ssid, tsid, tclass, &avd, &xp);
			security_compute_av_user(&state, ssid, tsid, tclass, &avd);
			u32 out_sid;
			security_compute_create_sid(&state, ssid, tsid, tclass, (i & 1) ? "name" : nullptr, &out_sid);
			security_compute_member_sid(&state, ssid, tsid, tclass, &out_sid);
			security_compute_relabel_sid(&state, ssid, tsid, tclass, &out_sid);
			security_validate_transition(&state, ssid, tsid, ssid, tclass);
			security_bounded_transition(&state, ssid, tsid);
			char *text = nullptr;
			u32 len;
			if (!security_sid_to_string(&state, ssid, &text, &len))
				kfree(text);
		}
		struct seombri_ss *ss = state.ss;
		avc_flush_cache(state.avc);
		policydb_release(&ss->policydb);
		sidtab_destroy(ss->sidtab);
		kfree(ss->sidtab);
		kfree(ss->map.mapping);
		ss->sidtab = nullptr;
		ss->map = {};
		ss->latest_granting = 0;
		state.avc->latest_notif = 0;
	}
	free(img);
	rcu_barrier();
	settle();
	watch.check();
	return 0;
}
