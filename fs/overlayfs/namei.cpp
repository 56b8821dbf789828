// Name lookup in a merged directory: the layers searched from the top, whiteouts, opaque
// directories and redirects honoured, the origin of upper objects found again through their
// stored handles, and the dentry's layer stack and overlay inode built from what was found.
#include "overlayfs.h"

#include <ombri/exportfs.h>
#include <ombri/namei.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Turns one overlay name into an inode and a stack of lower dentries. ovl_lookup searches the
// upper parent, then the lower parents, through ovl_layer_lookup, which splits a path into
// components and hands each to ovl_name_lookup. These calls share one ovl_lookup_data: a redirect,
// whiteout or opaque mark met in one layer changes what the next is asked for, so layers must be
// visited top first. The handle functions work beside this walk, decoding a stored origin or
// recording one. Searches of real layers run between ovl_override_creds and ovl_creds_restore.
const char *ovl_strchrnul(const char *s, int c)
{
	while (*s && *s != c)
		s++;
	return s;
}

// Search state handed from one layer to the next. name.name points at the dentry's own name until
// a redirect is met, then into the redirect buffer, so that buffer must live as long as the name
// is used.
struct ovl_lookup_data {
	struct qstr name;
	bool is_dir;
	bool opaque;
	bool stop;
	// Set when no further layer will be searched, so opaque and redirect marks need not be read.
	bool last;
	char *redirect;
	bool metacopy;
};

// Rewrites the name for the layers below if the dentry carries a redirect; without one it changes
// nothing and returns 0. A relative value replaces one component: with name /a/bc, prelen 1 and
// post /bc, the value q gives /q/bc. An absolute value /x/y drops the prefix and gives /x/y/bc.
int ovl_check_redirect(struct dentry *dentry, struct ovl_lookup_data *d, size_t prelen, const char *post)
{
	size_t postlen = strlen(post);
	char *buf = ovl_get_redirect_xattr(dentry, (int)(prelen + postlen));
	if (IS_ERR_OR_NULL(buf))
		return (int)PTR_ERR_OR_ZERO(buf);
	if (buf[0] == '/') {
		// An absolute redirect: the lower layers must still be searched from their roots.
		d->stop = false;
	} else {
		size_t len = strlen(buf);
		memmove(buf + prelen, buf, len + 1);
		memcpy(buf, d->name.name, prelen);
	}
	memcpy(buf + strlen(buf), post, strlen(post) + 1);
	// The old buffer may still back both d->name and post, so it is freed only after prefix and
	// tail have been copied.
	kfree(d->redirect);
	d->redirect = buf;
	d->name.name = (const unsigned char *)d->redirect;
	d->name.len = (u32)strlen(d->redirect);
	return 0;
}

bool ovl_is_layer_trap(struct ovl_fs *ofs, struct inode *inode)
{
	if (ofs->upper_layer.trap == inode)
		return true;
	for (unsigned int i = 0; i < ofs->numlower; i++)
		if (ofs->lower_layers[i].trap == inode)
			return true;
	return false;
}

// Looks up one component below base and updates d for the layers that follow. Success with a null
// *ret means nothing usable is here: a missing name, a whiteout or an object of the wrong kind.
// Otherwise *ret carries a reference the caller must drop. post is the rest of the path, empty on
// the last component.
int ovl_name_lookup(struct ovl_fs *ofs, struct dentry *base, struct ovl_lookup_data *d, const char *name,
		    size_t namelen, size_t prelen, const char *post, struct dentry **ret, bool drop_negative)
{
	struct dentry *this_ = lookup_one_len_unlocked(name, base, (int)namelen);
	int err;
	bool last_element = !post[0];
	if (IS_ERR(this_)) {
		err = (int)PTR_ERR(this_);
		this_ = nullptr;
		if (err == -ENOENT || err == -ENAMETOOLONG)
			goto out;
		goto out_err;
	}
	if (!d_inode(this_))
		goto put_and_out;
	if (ovl_dentry_unsupported(this_)) {
		err = -EREMOTE;
		goto out_err;
	}
	if (ovl_dentry_is_whiteout(this_)) {
		d->stop = d->opaque = true;
		goto put_and_out;
	}
	// A metadata-only copy above wants a regular file with its data here.
	if (last_element && d->metacopy && !d_is_reg(this_)) {
		d->stop = true;
		goto put_and_out;
	}
	if (!d_can_lookup(this_)) {
		// A non-directory can neither merge with a directory found above nor hold further
		// components, and it hides whatever lies lower.
		if (d->is_dir || !last_element) {
			d->stop = true;
			goto put_and_out;
		}
		err = ovl_check_metacopy_xattr(this_);
		if (err < 0)
			goto out_err;
		d->metacopy = err;
		d->stop = !d->metacopy;
		if (!d->metacopy || d->last)
			goto out;
	} else {
		if (ovl_is_layer_trap(ofs, d_inode(this_))) {
			err = -ELOOP;
			goto out_err;
		}
		if (last_element)
			d->is_dir = true;
		if (d->last)
			goto out;
		if (ovl_dir_mark_is_set(this_, OVL_XATTR_OPAQUE)) {
			// An opaque directory on the way cuts off the lower layers too, but only the final one
			// makes the entry itself opaque.
			d->stop = true;
			if (last_element)
				d->opaque = true;
			goto out;
		}
	}
	err = ovl_check_redirect(this_, d, prelen, post);
	if (err)
		goto out_err;
out:
	*ret = this_;
	return 0;
put_and_out:
	dput(this_);
	this_ = nullptr;
	goto out;
out_err:
	dput(this_);
	return err;
}

// Walks d->name below base in one layer. A plain name takes a single ovl_name_lookup; an absolute
// path goes component by component. For /a/bc, rem starts at 4 with s at a; after that step rem is
// 2 and s is at bc. If a redirects to /x/yy, the name becomes /x/yy/bc and rem 2 still finds bc.
int ovl_layer_lookup(struct ovl_fs *ofs, struct dentry *base, struct ovl_lookup_data *d, struct dentry **ret,
		     bool drop_negative)
{
	// Names are walked in a copy: a redirect found on the way replaces d->name.
	size_t rem = d->name.len - 1;
	struct dentry *dentry = nullptr;
	int err;
	if (d->name.name[0] != '/')
		return ovl_name_lookup(ofs, base, d, (const char *)d->name.name, d->name.len, 0, "", ret,
				       drop_negative);
	while (!IS_ERR_OR_NULL(base) && d_can_lookup(base)) {
		// Positions are counted from the end: a redirect found on the way replaces the front.
		const char *s = (const char *)d->name.name + d->name.len - rem;
		const char *next = ovl_strchrnul(s, '/');
		size_t thislen = (size_t)(next - s);
		bool end = !next[0];
		if (WARN_ON(s[-1] != '/')) {
			dput(dentry);
			return -EIO;
		}
		err = ovl_name_lookup(ofs, base, d, s, thislen, d->name.len - rem, next, &base, drop_negative);
		// The parent is released only after the child was looked up below it. On the first step
		// dentry is null, because base belongs to the caller.
		dput(dentry);
		if (err)
			return err;
		dentry = base;
		if (end)
			break;
		rem -= thislen + 1;
		if (WARN_ON(rem >= d->name.len)) {
			dput(dentry);
			return -EIO;
		}
	}
	*ret = dentry;
	return 0;
}

// Filter for handles decoded with connected set: a non-directory passes as it is, while a
// directory must still be hashed and lie below the layer's root.
int ovl_fid_acceptable(void *ctx, struct dentry *dentry)
{
	struct vfsmount *mnt = (struct vfsmount *)ctx;
	if (!d_is_dir(dentry))
		return 1;
	if (d_unhashed(dentry))
		return 0;
	return is_subdir(dentry, mnt->mnt_root);
}

} // namespace

// Judges raw attribute bytes before a handle is used. len counts header and fid together, so it
// must be at least 21 and fit the bytes read: a 29-byte value whose len is 30 is invalid, while
// bytes beyond len are tolerated.
enum ovl_fh_verdict ovl_fh_check(const void *value, size_t size)
{
	const struct ovl_fh *fh = (const struct ovl_fh *)value;
	if (size < OVL_FH_HEADER || fh->len < OVL_FH_HEADER || size < fh->len)
		return OVL_FH_INVALID;
	if (fh->magic != OVL_FH_MAGIC)
		return OVL_FH_INVALID;
	if (fh->version > OVL_FH_VERSION || (fh->flags & ~OVL_FH_FLAG_ALL))
		return OVL_FH_UNSUPPORTED;
	// This system is little-endian: a big-endian handle is readable only when it says any order.
	if ((fh->flags & OVL_FH_FLAG_BIG_ENDIAN) && !(fh->flags & OVL_FH_FLAG_ANY_ENDIAN))
		return OVL_FH_UNSUPPORTED;
	return OVL_FH_VALID;
}

// Reads a stored handle into a buffer the caller frees. Null covers absent, empty, malformed and
// unsupported values as well as read errors; the only error pointer returned is -ENOMEM.
struct ovl_fh *ovl_get_fh(struct dentry *dentry, const char *name)
{
	struct inode *inode = d_inode(dentry);
	ssize_t res = __vfs_getxattr(dentry, inode, name, nullptr, 0, XATTR_NOSECURITY);
	if (res < 0) {
		if (res == -ENODATA || res == -EOPNOTSUPP)
			return nullptr;
		goto fail;
	}
	if (res == 0)
		return nullptr;
	{
		u8 *buf = (u8 *)kzalloc((size_t)res, GFP_KERNEL);
		if (!buf)
			return (struct ovl_fh *)ERR_PTR(-ENOMEM);
		ssize_t got = __vfs_getxattr(dentry, inode, name, buf, (size_t)res, XATTR_NOSECURITY);
		if (got < 0) {
			kfree(buf);
			res = got;
			goto fail;
		}
		if (got == 0) {
			kfree(buf);
			return nullptr;
		}
		switch (ovl_fh_check(buf, (size_t)got)) {
		case OVL_FH_VALID:
			return (struct ovl_fh *)buf;
		case OVL_FH_UNSUPPORTED:
			kfree(buf);
			return nullptr;
		case OVL_FH_INVALID:
			break;
		}
		pr_ovl_warn_ratelimited("invalid origin (%*phN)\n", (int)got, buf);
		kfree(buf);
		return nullptr;
	}
fail:
	pr_ovl_warn_ratelimited("failed to get origin (%zi)\n", res);
	return nullptr;
}

// The real dentry a handle names in one mount, or -ESTALE.
static struct dentry *ovl_decode_real_fh(struct ovl_fh *fh, struct vfsmount *mnt, bool connected)
{
	if (memcmp(fh->uuid, mnt->mnt_sb->s_uuid, sizeof(fh->uuid)) != 0)
		return nullptr;
	int bytes = fh->len - OVL_FH_HEADER;
	// The fid is read in words: copy it to storage of its own alignment.
	u32 words[OVL_FH_MAX_FID / 4 + 1] = {};
	// ovl_fh_check keeps bytes from going below zero; the upper limit is enforced here, before the
	// copy into words.
	if (bytes > OVL_FH_MAX_FID)
		return (struct dentry *)ERR_PTR(-ESTALE);
	memcpy(words, fh->fid, (size_t)bytes);
	struct dentry *real = exportfs_decode_fh(mnt, (struct fid *)words, bytes >> 2, fh->type,
						 connected ? ovl_fid_acceptable : nullptr, mnt);
	if (IS_ERR(real)) {
		// Another layer's handle, or a stale one: no error.
		if (PTR_ERR(real) == -ESTALE && !(fh->flags & OVL_FH_FLAG_PATH_UPPER))
			return nullptr;
		return real;
	}
	if (ovl_dentry_unsupported(real)) {
		dput(real);
		return nullptr;
	}
	return real;
}

// Tries the handle on the lower layers from the top and stops at the first dentry or error;
// -ESTALE also means that no layer knew it. On success the dentry's reference moves into *stackp,
// which is allocated when null and overwritten otherwise.
int ovl_check_origin_fh(struct ovl_fs *ofs, struct ovl_fh *fh, bool connected, struct dentry *upperdentry,
			struct ovl_path **stackp)
{
	struct dentry *origin = nullptr;
	unsigned int i;
	for (i = 0; i < ofs->numlower; i++) {
		origin = ovl_decode_real_fh(fh, ofs->lower_layers[i].mnt, connected);
		if (origin)
			break;
	}
	if (!origin)
		return -ESTALE;
	if (IS_ERR(origin))
		return (int)PTR_ERR(origin);
	// The XOR leaves bits under S_IFMT when the file types differ, say a directory's handle stored
	// on a regular file. A whiteout upper is exempt.
	if (upperdentry && !ovl_dentry_is_whiteout(upperdentry) &&
	    ((d_inode(origin)->i_mode ^ d_inode(upperdentry)->i_mode) & S_IFMT)) {
		pr_ovl_warn_ratelimited("invalid origin (%pd2, ftype=%x, origin ftype=%x).\n", upperdentry,
					d_inode(upperdentry)->i_mode & S_IFMT, d_inode(origin)->i_mode & S_IFMT);
		dput(origin);
		return -EIO;
	}
	if (!*stackp) {
		*stackp = (struct ovl_path *)kmalloc(sizeof(struct ovl_path), GFP_KERNEL);
		if (!*stackp) {
			dput(origin);
			return -ENOMEM;
		}
	}
	**stackp = (struct ovl_path){.layer = &ofs->lower_layers[i], .dentry = origin};
	return 0;
}

static int ovl_check_origin(struct ovl_fs *ofs, struct dentry *upperdentry, struct ovl_path **stackp)
{
	struct ovl_fh *fh = ovl_get_fh(upperdentry, OVL_XATTR_ORIGIN);
	if (IS_ERR_OR_NULL(fh))
		return (int)PTR_ERR_OR_ZERO(fh);
	int err = ovl_check_origin_fh(ofs, fh, false, upperdentry, stackp);
	kfree(fh);
	if (err == -ESTALE)
		return 0;
	return err;
}

static int ovl_verify_fh(struct dentry *dentry, const char *name, const struct ovl_fh *fh)
{
	struct ovl_fh *ofh = ovl_get_fh(dentry, name);
	if (IS_ERR(ofh))
		return (int)PTR_ERR(ofh);
	if (!ofh)
		return -ENODATA;
	int err = 0;
	if (fh->len != ofh->len || memcmp(fh, ofh, fh->len))
		err = -ESTALE;
	kfree(ofh);
	return err;
}

// Compares the stored handle with one made from real, byte for byte. With set, a handle reported
// as -ENODATA is written now; without it, that is a failure. A different handle gives -ESTALE and
// is left as it is.
int ovl_verify_set_fh(struct dentry *dentry, const char *name, struct dentry *real, bool is_upper, bool set)
{
	struct ovl_fh *fh = ovl_fh_from_real(real, is_upper);
	int err = 0;
	if (IS_ERR(fh)) {
		err = (int)PTR_ERR(fh);
		fh = nullptr;
		goto fail;
	}
	err = ovl_verify_fh(dentry, name, fh);
	if (set && err == -ENODATA)
		err = vfs_setxattr(dentry, name, fh, fh->len, 0);
	if (err)
		goto fail;
	kfree(fh);
	return 0;
fail:
	pr_ovl_warn_ratelimited("failed to verify %s (%pd2, ino=%lu, err=%i)\n", is_upper ? "upper" : "origin", real,
				d_inode(real) ? d_inode(real)->i_ino : 0, err);
	kfree(fh);
	return err;
}

// Works in three stages: the upper lookup, the walk down the lower parents, and the building of
// entry and inode. poe is the stack being walked and switches from the parent's to the root's on
// an absolute redirect. The error labels run from the latest stage to the earliest, each falling
// into the next, so a jump must go to the label matching what is already held.
struct dentry *ovl_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	(void)flags;
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct ovl_entry *poe = OVL_E(dentry->d_parent);
	struct ovl_entry *roe = OVL_E(dentry->d_sb->s_root);
	struct ovl_path *stack = nullptr, *origin_path = nullptr;
	struct dentry *upperdir, *upperdentry = nullptr;
	struct dentry *origin = nullptr;
	struct dentry *index = nullptr;
	unsigned int ctr = 0;
	struct inode *inode = nullptr;
	bool upperopaque = false;
	char *upperredirect = nullptr;
	struct dentry *this_;
	unsigned int i;
	int err;
	bool uppermetacopy = false;
	struct ovl_lookup_data d = {
		.name = dentry->d_name,
		.is_dir = false,
		.opaque = false,
		.stop = false,
		.last = ofs->config.redirect_follow ? false : !poe->numlower,
		.redirect = nullptr,
		.metacopy = false,
	};
	if (dentry->d_name.len > ofs->namelen)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);

	const struct cred *old_cred = ovl_override_creds(dentry->d_sb);
	upperdir = ovl_upper_dentry(dentry->d_parent);
	if (upperdir) {
		err = ovl_layer_lookup(ofs, upperdir, &d, &upperdentry, true);
		if (err)
			goto out;
		if (upperdentry && ovl_dentry_revalidates(upperdentry)) {
			dput(upperdentry);
			err = -EREMOTE;
			goto out;
		}
		if (upperdentry && !d.is_dir) {
			// The origin of a copied-up non-directory: a stale handle is not an error.
			err = ovl_check_origin(ofs, upperdentry, &origin_path);
			if (err)
				goto out_put_upper;
			if (d.metacopy)
				uppermetacopy = true;
		}
		if (d.redirect) {
			err = -ENOMEM;
			// d.redirect may be replaced while lower layers are walked, but the inode is to keep
			// the upper's value.
			upperredirect = kstrdup(d.redirect, GFP_KERNEL);
			if (!upperredirect)
				goto out_put_upper;
			if (d.redirect[0] == '/')
				poe = roe;
		}
		// Saved now, because a whiteout or opaque directory in a lower layer sets d.opaque as
		// well.
		upperopaque = d.opaque;
	}

	if (!d.stop && poe->numlower) {
		err = -ENOMEM;
		// Sized for all lower layers, not for the parent's stack: an absolute redirect may lead
		// into the root's longer one.
		stack = (struct ovl_path *)kcalloc(ofs->numlower, sizeof(struct ovl_path), GFP_KERNEL);
		if (!stack)
			goto out_put_upper;
	}

	for (i = 0; !d.stop && i < poe->numlower; i++) {
		struct ovl_path lower = poe->lowerstack[i];
		if (!ofs->config.redirect_follow)
			d.last = i == poe->numlower - 1;
		else
			d.last = lower.layer->idx == (int)roe->numlower;
		this_ = nullptr;
		err = ovl_layer_lookup(ofs, lower.dentry, &d, &this_, false);
		if (err)
			goto out_put;
		if (!this_)
			continue;
		if ((uppermetacopy || d.metacopy) && !ofs->config.metacopy) {
			dput(this_);
			err = -EPERM;
			pr_warn_ratelimited("overlay: refusing to follow metacopy origin for (%pd2)\n", dentry);
			goto out_put;
		}
		// A merged directory's upper records its first lower as origin, once; its parent
		// then holds an entry whose number comes from below.
		if (upperdentry && !ctr && d.is_dir && !origin_path && !ofs->noxattr) {
			if (!ovl_upper_write_begin(dentry)) {
				int serr = ovl_verify_set_fh(upperdentry, OVL_XATTR_ORIGIN, this_, false, true);
				if (!serr && dentry->d_parent != dentry)
					ovl_mark_impure(dentry->d_parent);
				ovl_upper_write_end(dentry);
			}
		}
		// Only the topmost and the data-holding lower of a metadata-only copy are kept:
		// metadata-only copies below the first one stacked are skipped.
		if (d.metacopy && ctr) {
			dput(this_);
			continue;
		}
		stack[ctr].dentry = this_;
		stack[ctr].layer = lower.layer;
		ctr++;
		if (d.redirect && !ofs->config.redirect_follow) {
			pr_ovl_warn_ratelimited("refusing to follow redirect for (%pd2)\n", dentry);
			err = -EPERM;
			goto out_put;
		}
		if (d.stop)
			break;
		// idx counts lower layers from 1 while stack slots count from 0: after layer 2, i becomes
		// 1 and the loop's increment moves on to slot 2, which holds layer 3.
		if (d.redirect && d.redirect[0] == '/' && poe != roe) {
			poe = roe;
			// Continue in the root's stack after the layer just searched.
			i = (unsigned int)lower.layer->idx - 1;
		}
	}

	// A set d.metacopy here means the walk ended before it reached a file with data, so there is
	// no content to serve.
	if (d.metacopy || (uppermetacopy && !ctr)) {
		err = -EIO;
		goto out_put;
	} else if (!d.is_dir && upperdentry && !ctr && origin_path) {
		if (WARN_ON(stack != nullptr)) {
			err = -EIO;
			goto out_put;
		}
		// The array itself changes hands, so origin_path is cleared to keep it from being freed
		// twice.
		stack = origin_path;
		ctr = 1;
		origin = origin_path->dentry;
		origin_path = nullptr;
	}

	{
		struct ovl_entry *oe = ovl_layer_stack_alloc(ctr);
		err = -ENOMEM;
		if (!oe)
			goto out_put;
		oe->numlower = ctr;
		memcpy(oe->lowerstack, stack, sizeof(struct ovl_path) * ctr);
		dentry->d_fsdata = oe;
		if (upperopaque)
			ovl_stack_opaque_set(dentry);
		if (upperdentry)
			ovl_stack_upper_alias_set(dentry);

		// With neither upper nor lower, inode stays null and d_splice_alias makes a negative
		// dentry, which keeps its entry and opaque flag.
		if (upperdentry || ctr) {
			struct ovl_inode_params oip = {
				.newinode = nullptr,
				.upperdentry = upperdentry,
				.lowerpath = stack,
				.numlower = ctr,
				.index = index,
				.redirect = upperredirect,
				.lowerdata = (ctr > 1 && !d.is_dir) ? stack[ctr - 1].dentry : nullptr,
			};
			inode = ovl_get_inode(dentry->d_sb, &oip);
			err = (int)PTR_ERR(inode);
			if (IS_ERR(inode))
				goto out_free_oe;
			// The inode took the redirect, the entry the stacked dentries.
			upperredirect = nullptr;
		}
	}
	ovl_creds_restore(old_cred);
	// An origin decoded beside a stack found by name is not kept.
	if (origin_path) {
		dput(origin_path->dentry);
		kfree(origin_path);
	}
	kfree(stack);
	kfree(d.redirect);
	(void)origin;
	return d_splice_alias(inode, dentry);

out_free_oe:
	// No inode took the references, so stack and upperdentry still own them; only the entry's copy
	// is discarded here.
	kfree(dentry->d_fsdata);
	dentry->d_fsdata = nullptr;
out_put:
	for (i = 0; i < ctr; i++)
		dput(stack[i].dentry);
	kfree(stack);
	stack = nullptr;
out_put_upper:
	if (origin_path) {
		dput(origin_path->dentry);
		kfree(origin_path);
	}
	dput(upperdentry);
	kfree(upperredirect);
out:
	kfree(stack);
	kfree(d.redirect);
	ovl_creds_restore(old_cred);
	return (struct dentry *)ERR_PTR(err);
}

// Answers whether a lower layer holds the name. A negative dentry is answered from the opaque
// flag, which ovl_lookup sets after finding a whiteout in the upper; a positive dentry with no
// upper must come from below. Only an upper object needs the lower parents searched.
bool ovl_lower_has_name(struct dentry *dentry)
{
	struct ovl_entry *oe = OVL_E(dentry);
	if (!d_inode(dentry))
		return ovl_stack_opaque_test(dentry);
	if (!ovl_upper_dentry(dentry))
		return true;
	struct ovl_entry *poe = OVL_E(dentry->d_parent);
	(void)oe;
	bool positive = false;
	const struct cred *old = ovl_override_creds(dentry->d_sb);
	for (unsigned int i = 0; !positive && i < poe->numlower; i++) {
		struct dentry *this_ = lookup_one_len_unlocked((const char *)dentry->d_name.name,
							       poe->lowerstack[i].dentry, (int)dentry->d_name.len);
		if (IS_ERR(this_)) {
			long err = PTR_ERR(this_);
			// An entry that cannot be examined counts as present.
			if (err != -ENOENT && err != -ENAMETOOLONG)
				positive = true;
		} else {
			positive = d_inode(this_) && !ovl_dentry_is_whiteout(this_);
			dput(this_);
		}
	}
	ovl_creds_restore(old);
	return positive;
}
