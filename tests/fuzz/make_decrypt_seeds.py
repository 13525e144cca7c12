#!/usr/bin/env python3
"""Writes the hand-made seeds of decrypt_corpus: hostile documents encrypted
for the fuzz recipient, made from its certificate alone (read from
decrypt_input.cpp). Run from this directory."""
import base64, os, re
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import padding as rsapad
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.serialization import Encoding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

src = open('decrypt_input.cpp').read()
cert = x509.load_pem_x509_certificate(('\n'.join(re.findall(r'"(.*?)\\n"', src.split('kCertificate[] =')[1].split(';')[0])) + '\n').encode())
der = cert.public_bytes(Encoding.DER)
pub = cert.public_key()
X = 'http://www.w3.org/2001/04/xmlenc#'
D = ' xmlns:xenc="http://www.w3.org/2001/04/xmlenc#" xmlns:ds="http://www.w3.org/2000/09/xmldsig#"'
b64 = lambda b: base64.b64encode(b).decode()

def wrap(key, oaep=False):
    p = rsapad.OAEP(mgf=rsapad.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None) if oaep else rsapad.PKCS1v15()
    return pub.encrypt(key, p)

def pad(plain, block, last=None):
    n = block - len(plain) % block
    return plain + b'\0' * (n - 1) + bytes([n if last is None else last])

def cbc(key, data, des=False):
    iv = os.urandom(8 if des else 16)
    alg = algorithms.TripleDES(key) if des else algorithms.AES(key)
    e = Cipher(alg, modes.CBC(iv)).encryptor()
    return iv + e.update(data) + e.finalize()

def method(uri):
    return '<xenc:EncryptionMethod/>' if uri is None else '<xenc:EncryptionMethod Algorithm="%s"/>' % uri

def ekey(value, m=X + 'rsa-1_5', keyinfo=None):
    ki = keyinfo if keyinfo is not None else '<ds:X509Data><ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data>' % b64(der)
    return '<xenc:EncryptedKey>%s<ds:KeyInfo>%s</ds:KeyInfo><xenc:CipherData><xenc:CipherValue>%s</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey>' % (method(m), ki, value)

def edata(attrs, m, keys, value, declare=True):
    return '<xenc:EncryptedData%s%s>%s<ds:KeyInfo>%s</ds:KeyInfo><xenc:CipherData><xenc:CipherValue>%s</xenc:CipherValue></xenc:CipherData></xenc:EncryptedData>' % (
        D if declare else '', attrs, method(m), keys, value)

def part(plain, typ='Element', declare=True, oaep=False):
    k = os.urandom(16)
    t = ' Type="%s%s"' % (X, typ) if typ else ''
    return edata(t, X + 'aes128-cbc', ekey(b64(wrap(k, oaep)), X + ('rsa-oaep-mgf1p' if oaep else 'rsa-1_5')), b64(cbc(k, pad(plain, 16))), declare)

def nested(n):
    return '<a>' * n + 'x' + '</a>' * n

seeds = {}
seeds['element-in-place'] = '<r><s>' + part(b'<e a="1">text</e>') + '</s></r>'
seeds['content-of-root'] = part(b'<only/>', 'Content')
seeds['oaep-key'] = '<r>' + part(b'<e/>', oaep=True) + '</r>'
plain736 = b'<e>' + b'p' * (736 - 7) + b'</e>'
seeds['content-value-1024'] = '<r>' + part(plain736) + '</r>'
k = os.urandom(16)
v = b64(wrap(k)); v += ' ' * (1024 - len(v))
seeds['key-value-1024'] = edata('', X + 'aes128-cbc', ekey(v), b64(cbc(k, pad(b'<e>k</e>', 16))))
k = os.urandom(16)
seeds['data-method-no-algorithm'] = edata('', None, ekey(b64(wrap(k))), b64(cbc(k, pad(b'x', 16))))
seeds['key-method-no-algorithm'] = '<r>' + edata('', X + 'aes128-cbc', ekey(b64(wrap(k)), None), b64(cbc(k, pad(b'x', 16)))) + '</r>'
seeds['padding-byte-zero'] = edata('', X + 'aes128-cbc', ekey(b64(wrap(k))), b64(cbc(k, pad(b'data', 16, 0))))
seeds['iv-only'] = edata('', X + 'aes128-cbc', ekey(b64(wrap(k))), b64(os.urandom(16)))
seeds['partial-block'] = edata('', X + 'aes128-cbc', ekey(b64(wrap(k))), b64(cbc(k, pad(b'data', 16)) + b'abc'))
seeds['plaintext-100000-levels'] = '<r>' + part(nested(100000).encode()) + '</r>'
# Under the parser's count of expansions, but 900 million characters.
bomb = '<!DOCTYPE r [<!ENTITY a "%s"><!ENTITY b "%s">]>' % ('x' * 130000, '&a;' * 100)
seeds['entity-bomb'] = bomb + '<r>%s%s</r>' % ('&b;' * 70, part(b'<e/>'))
seeds['document-200000-levels'] = '<r>' + nested(200000) + part(b'<e/>') + '</r>'
k = os.urandom(16)
keys = ''.join(ekey(b64(os.urandom(256)), keyinfo='<ds:X509SubjectName>CN=Nobody %d</ds:X509SubjectName>' % i) for i in range(5000))
seeds['5000-unmatched-keys'] = edata('', X + 'aes128-cbc', keys + ekey(b64(wrap(k))), b64(cbc(k, pad(b'found', 16))))
seeds['root-text-content'] = part(b'just text', 'Content')
seeds['root-two-elements'] = part(b'<a/><b/>', 'Content')
seeds['binary-in-place'] = part(b'\x01\x02 binary \xff', None)
k = os.urandom(24)
seeds['first-key-wrong-length'] = edata('', X + 'tripledes-cbc', ekey(b64(wrap(os.urandom(16)))) + ekey(b64(wrap(k))), b64(cbc(k, pad(b'second', 8), des=True)))
seeds['empty-key-name'] = edata('', X + 'aes128-cbc', ekey(b64(wrap(k[:16])), keyinfo='<ds:KeyName></ds:KeyName>'), b64(cbc(k[:16], pad(b'x', 16))))
seeds['retrieval-method-self'] = ('<r' + D + '><xenc:EncryptedData><xenc:EncryptionMethod Algorithm="' + X + 'aes128-cbc"/><ds:KeyInfo>'
    '<ds:RetrievalMethod URI="#k1" Type="' + X + 'EncryptedKey"/></ds:KeyInfo><xenc:CipherData><xenc:CipherValue>AAAA</xenc:CipherValue>'
    '</xenc:CipherData></xenc:EncryptedData><xenc:EncryptedKey Id="k1"><xenc:EncryptionMethod Algorithm="' + X + 'rsa-1_5"/>'
    '<ds:KeyInfo><ds:RetrievalMethod URI="#k1" Type="' + X + 'EncryptedKey"/></ds:KeyInfo><xenc:CipherData><xenc:CipherValue>AAAA'
    '</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey></r>')
seeds['nested-parts'] = '<r>' + part(('<s>' + part(b'<inner/>', declare=False) + '</s>').encode()) + '</r>'
for name, text in seeds.items():
    data = text.encode('latin-1') if isinstance(text, str) else text
    open(os.path.join('decrypt_corpus', name), 'wb').write(data)
print(len(seeds), 'seeds')
