#!/usr/bin/python3
"""Certificates and PKCS#7 messages for the asymmetric-key tests, made with Debian's
python3-cryptography and the openssl program into the folder named on the command line.

Certificates: a CA, an intermediate it signed and a leaf the intermediate signed (each with
its PEM key), certificates with chosen names, an expired leaf, and DER made for patching.
Messages: openssl smime and cms signatures, and SignedData built here element by element
for the cases no tool makes (mixed attributes, repeated attributes, version mismatches).
"""
import datetime
import os
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID, ObjectIdentifier

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def path(name):
    return os.path.join(out, name)


def write(name, data):
    with open(path(name), 'wb') as f:
        f.write(data)


def new_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def name_of(cn=None, o=None, email=None):
    parts = []
    if o is not None:
        parts.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, o))
    if cn is not None:
        parts.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    if email is not None:
        parts.append(x509.NameAttribute(NameOID.EMAIL_ADDRESS, email))
    return x509.Name(parts)


def cert(subject, key, issuer=None, issuer_key=None, serial=None, start=None, end=None,
         skid=True, akid=True, extra=(), ca=False):
    issuer = issuer or subject
    issuer_key = issuer_key or key
    start = start or datetime.datetime(2020, 1, 1)
    end = end or datetime.datetime(2049, 12, 31, 23, 59, 59)
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(serial or x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end))
    if skid:
        b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), False)
    if akid:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), False)
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
    for ext, critical in extra:
        b = b.add_extension(ext, critical)
    return b.sign(issuer_key, hashes.SHA256())


def save(name, c, key=None):
    write(name + '.der', c.public_bytes(serialization.Encoding.DER))
    write(name + '.pem', c.public_bytes(serialization.Encoding.PEM))
    if key is not None:
        write(name + '.key', key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.TraditionalOpenSSL,
                                               serialization.NoEncryption()))


ca_key, inter_key, leaf_key = new_key(), new_key(), new_key()
ca = cert(name_of('Test CA', 'Ombri Tests'), ca_key, ca=True, serial=0x1001)
inter = cert(name_of('Test intermediate', 'Ombri Tests'), inter_key, ca.subject, ca_key, ca=True, serial=0x1002)
leaf = cert(name_of('Test leaf', 'Ombri Tests'), leaf_key, inter.subject, inter_key, serial=0x1003)
save('ca', ca, ca_key)
save('inter', inter, inter_key)
save('leaf', leaf, leaf_key)
# A leaf the CA signed directly, and one whose validity ended in 2021.
direct = cert(name_of('Direct leaf', 'Ombri Tests'), leaf_key, ca.subject, ca_key, serial=0x1004)
save('direct', direct, leaf_key)
expired = cert(name_of('Expired leaf', 'Ombri Tests'), leaf_key, ca.subject, ca_key, serial=0x1005,
               start=datetime.datetime(2020, 1, 1), end=datetime.datetime(2021, 1, 1))
save('expired', expired, leaf_key)

# Names: a CN beginning with the whole O, a CN and an O agreeing in 7 bytes, a short CN
# that does not begin with the O, only an email, nothing, and a 300-byte CN.
names = {
    'name_cn_has_o': name_of('Ombri Tests signing key', 'Ombri Tests'),
    'name_seven': name_of('Example Signing', 'Example Corporation'),
    'name_short': name_of('Signer', 'Widgets'),
    'name_email': name_of(email='signer@example.org'),
    'name_none': x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, 'GB')]),
    'name_long': x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'L' * 300, _validate=False)]),
}
for n, subject in names.items():
    k = new_key(1024)
    save(n, cert(subject, k, skid=True, akid=False, serial=0x2000), k)

# Self-signed with an AKID whose key identifier is its own but whose serial is not.
k = new_key(1024)
own = x509.SubjectKeyIdentifier.from_public_key(k.public_key()).digest
subject = name_of('Akid mismatch', 'Ombri Tests')
save('akid_foreign_serial', cert(subject, k, akid=False, serial=0x3000, extra=[
    (x509.AuthorityKeyIdentifier(own, [x509.DirectoryName(subject)], 0x3001), False)]), k)
# Issued by the CA, with room for patching: a second extension of SKID length whose OID
# the tests turn into a second subjectKeyIdentifier.
save('skid_room', cert(name_of('Skid room'), leaf_key, ca.subject, ca_key, serial=0x3002, extra=[
    (x509.UnrecognizedExtension(ObjectIdentifier('2.5.29.99'), b'\x04\x14' + bytes(range(20))), False)]))

# An RSA-2048 leaf of the CA for the machine's own program, and its key in PKCS#1.
save('pkey_leaf', direct, leaf_key)

data = b'The quick brown fox signs over the lazy dog.\n' * 20
write('data.bin', data)


def openssl(*args):
    subprocess.run(['openssl', *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


d = path('data.bin')
openssl('smime', '-sign', '-binary', '-noattr', '-outform', 'DER', '-in', d, '-signer', path('direct.pem'),
        '-inkey', path('direct.key'), '-out', path('smime_noattr.p7s'))
openssl('smime', '-sign', '-binary', '-nosmimecap', '-outform', 'DER', '-in', d, '-signer',
        path('direct.pem'), '-inkey', path('direct.key'), '-out', path('smime_attr.p7s'))
openssl('smime', '-sign', '-binary', '-noattr', '-nodetach', '-outform', 'DER', '-in', d, '-signer',
        path('direct.pem'), '-inkey', path('direct.key'), '-out', path('smime_content.p7s'))
openssl('cms', '-sign', '-binary', '-noattr', '-keyid', '-nocerts', '-outform', 'DER', '-in', d, '-signer',
        path('direct.pem'), '-inkey', path('direct.key'), '-out', path('cms_keyid.p7s'))
openssl('smime', '-sign', '-binary', '-noattr', '-outform', 'DER', '-in', d, '-signer', path('leaf.pem'),
        '-inkey', path('leaf.key'), '-certfile', path('inter.pem'), '-out', path('chain.p7s'))
openssl('smime', '-sign', '-binary', '-nosmimecap', '-outform', 'DER', '-in', d, '-signer',
        path('expired.pem'), '-inkey', path('expired.key'), '-out', path('expired.p7s'))
# A signature openssl made over the data with the leaf's key, for the key type's verify.
openssl('dgst', '-sha256', '-sign', path('direct.key'), '-out', path('data.sig'), d)


# SignedData element by element.
def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x100:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xff])
    return bytes([tag]) + head + body


def seq(*items):
    return tlv(0x30, b''.join(items))


def set_(*items):
    return tlv(0x31, b''.join(sorted(items)))


def oid(dotted):
    parts = [int(p) for p in dotted.split('.')]
    body = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        enc = [p & 0x7f]
        p >>= 7
        while p:
            enc.append(0x80 | (p & 0x7f))
            p >>= 7
        body += bytes(reversed(enc))
    return tlv(0x06, body)


def integer(v):
    return tlv(0x02, v.to_bytes((v.bit_length() + 8) // 8, 'big'))


SHA256, MD4, RSA = '2.16.840.1.101.3.4.2.1', '1.2.840.113549.2.4', '1.2.840.113549.1.1.1'
DATA, SIGNED = '1.2.840.113549.1.7.1', '1.2.840.113549.1.7.2'
CONTENT_TYPE, MESSAGE_DIGEST = '1.2.840.113549.1.9.3', '1.2.840.113549.1.9.4'


def alg(o):
    return seq(oid(o), tlv(0x05, b''))


def signer_info(c, key, with_attrs, digest_oid=SHA256, version=1, extra_attrs=(), md_values=1):
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    md = h.finalize()
    sid = seq(c.issuer.public_bytes(), integer(c.serial_number))
    if version == 3:
        sid = tlv(0x80, x509.SubjectKeyIdentifier.from_public_key(key.public_key()).digest)
    attrs = b''
    if with_attrs:
        items = [seq(oid(CONTENT_TYPE), set_(oid(DATA))),
                 seq(oid(MESSAGE_DIGEST), set_(*[tlv(0x04, md + bytes([i]) if i else md) for i in range(md_values)]))]
        items += list(extra_attrs)
        attr_set = set_(*items)
        sig = key.sign(attr_set, padding.PKCS1v15(), hashes.SHA256())
        attrs = b'\xa0' + attr_set[1:]
    else:
        sig = key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    return seq(integer(version), sid, alg(digest_oid), attrs, alg(RSA), tlv(0x04, sig))


def signed_data(signers, certs=(), version=1, digest_oids=(SHA256,)):
    body = seq(integer(version), set_(*[alg(o) for o in digest_oids]), seq(oid(DATA)),
               tlv(0xa0, b''.join(c.public_bytes(serialization.Encoding.DER) for c in certs)) if certs else b'',
               set_(*signers))
    return seq(oid(SIGNED), tlv(0xa0, body))


write('mixed_attrs.p7s', signed_data([signer_info(direct, leaf_key, True), signer_info(direct, leaf_key, False)], [direct]))
write('two_signers.p7s', signed_data([signer_info(direct, leaf_key, False), signer_info(leaf, leaf_key, False)], [direct, leaf, inter]))
write('repeated_digest.p7s', signed_data([signer_info(direct, leaf_key, True, extra_attrs=[
    seq(oid(MESSAGE_DIGEST), set_(tlv(0x04, b'\x00' * 32)))])], [direct]))
write('two_digest_values.p7s', signed_data([signer_info(direct, leaf_key, True, md_values=2)], [direct]))
write('sd3_si1.p7s', signed_data([signer_info(direct, leaf_key, False)], [direct], version=3))
write('sd1_si3.p7s', signed_data([signer_info(direct, leaf_key, False, version=3)], [direct], version=1))
write('si2.p7s', signed_data([signer_info(direct, leaf_key, False, version=2)], [direct], version=3))
write('md4_only.p7s', signed_data([signer_info(direct, leaf_key, False, digest_oid=MD4)], [direct], digest_oids=(MD4,)))
# A loop: certificates A and B that each name the other as issuer, the signer's under A.
ka, kb = new_key(1024), new_key(1024)
na, nb = name_of('Loop A'), name_of('Loop B')
a = cert(na, ka, nb, kb, serial=0x4001)
b = cert(nb, kb, na, ka, serial=0x4002)
signer = cert(name_of('Loop signer'), leaf_key, na, ka, serial=0x4003)
save('loop_a', a)
write('loop.p7s', signed_data([signer_info(signer, leaf_key, False)], [signer, a, b]))
