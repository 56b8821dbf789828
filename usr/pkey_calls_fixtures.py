#!/usr/bin/python3
"""The certificates and signature usr/pkey_calls.c carries, as a C header.

    pkey_calls_fixtures.py <header> <key.pem>

openssl makes an RSA-2048 key and its self-signed certificate and signs a message with
it; python3-cryptography makes a CA and a certificate the CA signed, for the restricted
keyring. The key goes beside the header, for the host step that decrypts what the program
encrypted.
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import datetime

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

header, key_out = sys.argv[1], sys.argv[2]
message = b'Signed by openssl for the asymmetric key type.\n'

with tempfile.TemporaryDirectory() as d:
    def run(*args):
        subprocess.run(['openssl', *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    key, cert, msg, sig = (os.path.join(d, n) for n in ('key.pem', 'cert.der', 'msg', 'sig'))
    run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-subj', '/O=Ombri/CN=Ombri pkey test',
        '-days', '3650', '-outform', 'DER', '-out', cert)
    with open(msg, 'wb') as f:
        f.write(message)
    run('dgst', '-sha256', '-sign', key, '-out', sig, msg)
    cert_der = open(cert, 'rb').read()
    sig_bytes = open(sig, 'rb').read()
    with open(key_out, 'wb') as f:
        f.write(open(key, 'rb').read())


def make(subject, key, issuer, issuer_key):
    start = datetime.datetime(2020, 1, 1)
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start)
            .not_valid_after(datetime.datetime(2049, 1, 1))
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), False)
            .sign(issuer_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
leaf_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'Ombri pkey CA')])
ca = make(ca_name, ca_key, ca_name, ca_key)
leaf = make(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'Ombri pkey leaf')]), leaf_key, ca_name, ca_key)


def array(name, data):
    body = ',\n'.join('\t' + ', '.join(f'0x{b:02x}' for b in data[i:i + 16]) for i in range(0, len(data), 16))
    return f'static const unsigned char {name}[{len(data)}] = {{\n{body}\n}};\n'


with open(header, 'w') as f:
    f.write('/* Written by usr/pkey_calls_fixtures.py; do not edit. */\n')
    f.write(array('pkey_cert', cert_der))
    f.write(array('pkey_sig', sig_bytes))
    f.write(array('pkey_digest', hashlib.sha256(message).digest()))
    f.write(array('pkey_ca_cert', ca))
    f.write(array('pkey_leaf_cert', leaf))
