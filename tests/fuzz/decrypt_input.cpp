#include "tests/fuzz/decrypt_input.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "tests/fuzz/input_record.h"
#include "platform/crypt/store.h"

namespace fuzzsupport {
namespace {

// A key made for these tests alone: the seeds of the corpus are encrypted for it.
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDVzCCAj+gAwIBAgIUA4fFZ+aBz9ptTE14NGVJ5v5hTu4wDQYJKoZIhvcNAQEL\n"
    "BQAwOjEfMB0GA1UEAwwWRGVjcnlwdCBGdXp6IFJlY2lwaWVudDEXMBUGA1UECgwO\n"
    "VmVsZG9yYW4gVGVzdHMwIBcNMjYxMjE2MDUxOTU0WhgPMjEyNjExMjIwNTE5NTRa\n"
    "MDoxHzAdBgNVBAMMFkRlY3J5cHQgRnV6eiBSZWNpcGllbnQxFzAVBgNVBAoMDlZl\n"
    "bGRvcmFuIFRlc3RzMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAvzoC\n"
    "MiSRDob8tH6o7X/Up1ibGou65lGHfxXEGK34S1+2A/9Foui6bfHwiJ9e1rIz6hi3\n"
    "vyzVZvtnbwEa/HJWBd4z8zdpGJyRCAlaN0/VpY+zlQt7Wg3Zsf+saIQ/WQlb4KB4\n"
    "FazzEYlQhcVwyhlwGMhU/H8PxmeyUl0BCVmzkdZT5LfP+oyx6s5rCDw7JIREfIkH\n"
    "FD7r1JBj0Agk/3D+W7S4a0jOGXEPMe+I1Y9i0QciPHfqmuLE8oi35hA8lMgpU52J\n"
    "GJoUQEr0ul8IZQ6czbO0e57bdrnc7fVgUEyd6rURuvICPmOPR7Q+Ybk6bwPktifc\n"
    "UxIGiTysBG9E6Pl9RQIDAQABo1MwUTAdBgNVHQ4EFgQU2A4kVivK6xv6sFYwx2x/\n"
    "8BL7QHEwHwYDVR0jBBgwFoAU2A4kVivK6xv6sFYwx2x/8BL7QHEwDwYDVR0TAQH/\n"
    "BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOCAQEAmVppZu4Sly6uLPDz1i8ncgoZT0Xv\n"
    "04dcLlgVAc5Q4DNUW4kc3ZkijoPrt7f/Q6fJ/uiKNbaQTVbgVoQJbNeEAU9T1rSx\n"
    "g6Tg/hialyMXllo4G/aBUlFt07NSXsuqCqbX+FhmNo6oe2Xja2q0D50RVVfE8Z8L\n"
    "QRm553SUQrbFKRSYg2M5AzMpxO5p08Fk4FKOBiGY19GiAKR8ceAFtoCZeny1tMXq\n"
    "VLfqknzFAqkeWmb7i55x2cDokYQSRtfi2keUBh+CTSPaQ4ZWdZT6Of77HSkXe1P4\n"
    "6TDbzaDHxQy7kwgiVL38Dgj4QaMwBrTgxy1WdrcJ28Zvx94XvhcXWvydPg==\n"
    "-----END CERTIFICATE-----\n";
const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQC/OgIyJJEOhvy0\n"
    "fqjtf9SnWJsai7rmUYd/FcQYrfhLX7YD/0Wi6Lpt8fCIn17WsjPqGLe/LNVm+2dv\n"
    "ARr8clYF3jPzN2kYnJEICVo3T9Wlj7OVC3taDdmx/6xohD9ZCVvgoHgVrPMRiVCF\n"
    "xXDKGXAYyFT8fw/GZ7JSXQEJWbOR1lPkt8/6jLHqzmsIPDskhER8iQcUPuvUkGPQ\n"
    "CCT/cP5btLhrSM4ZcQ8x74jVj2LRByI8d+qa4sTyiLfmEDyUyClTnYkYmhRASvS6\n"
    "XwhlDpzNs7R7ntt2udzt9WBQTJ3qtRG68gI+Y49HtD5huTpvA+S2J9xTEgaJPKwE\n"
    "b0To+X1FAgMBAAECggEABQtR7wItbGFtrZIwwREP6jkpYD4i2Dv608Sed1sxc0WL\n"
    "TtgvPVCfyFIrOuNfVFD/kxODV1DmsTB9Bj3UeSfH8qAtpSMHS+2nWruqbE6YD2W2\n"
    "wj37C0FVxn78zIX+iMn5KTf6avH0uHfzjo/KfZ5FqXWxXja40w49szP+WMGLvdNK\n"
    "ePPYrz72ZemOfzkGMOqTYSgHm6jWeuiQYEwu6Rz3RHEOi7bEMK6qNakKZBl3WC7E\n"
    "Tksw1Fw1dZQvEgpMOhhOIiRkcsKdGLKRgxlWEtx3jzkABp8w2Rb8sZwa7hlpmkNm\n"
    "BUGN15I7taW8vwHSO9K1c4y960s6HZRMFjncWmHzEQKBgQD/OnLXCA5B/0dRm5/G\n"
    "AM3jeiLaesfpSUrK3mJ60C3yYhBPBHskFQufZ3BBer5Z6Z7rTFz+DIFGy83Ljbfx\n"
    "hHg4g40CqupSOTf01LeVUt72GHTwOOHiQQIZ9EWODCmUBTbwEzOgK/vWhck/CC91\n"
    "2HyU1JNOwx2VvXwvSUbDC9y4lQKBgQC/zgV/irPM0v1SGVkOHnP036/YA/tzRf/F\n"
    "UMg/oaNRqY4NjKqoEArTSs/UKWopbF6zsIppt25wmJXhURI/O58+KEgeAblnk4tc\n"
    "WcY5skI/WrhX/kqVSSQnb5dhsS/a5Ax42o/7NYbjiM1u+APT0bvN3L0rahkH3sGv\n"
    "L+4dDn2V8QKBgQDn1KaFrdqNlhypAwwQ5aAetU09WPOHcryOI4wedESX+v1HWRGl\n"
    "h7xD8cgkoiKPN0bUAkwhsygmL29iKvtfVO2Cn/OQ7cDkKPcr26BZ8al2rmZh4blE\n"
    "M7p96sTXLzMBMe9iCH8HSYx6opFXQM8jYx5ebezUSSTxY+mOZifxeS/nNQKBgEyY\n"
    "veFdRsh5SejLbqEQ0EXuPo8JqBU00xu9Uvr2Vf56s9v9XPmYznnq2mxjzZ2VRYyE\n"
    "6AGn21bj2JcOhTbzXHi6JXK2RZBzf6f1wg+wfHxIgm3Bg49ykhmdmtrMo8vKXqC0\n"
    "x+MOUTv0mfXC3eRtUY64pGL+D9jwwHBxt6mq68RBAoGBAMvSOumcRfqpfgrljsUq\n"
    "XAyjZq8+hwNGT4HI38MKJe7K6yuMmqS8O5LjIwbV8Gdfy737GyfwNfX/FYe5Gu8G\n"
    "PYm4umqlUiApiAo2/mUeEJ3HECG6iPLYuM3fwq3tgqxSg5TFEYC3aQ6A9TvptI47\n"
    "0Uqrmiq04S0/RCqkjpGjE+Ru\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace

void installDecryptRecipient() {
    std::unique_ptr<BIO, void (*)(BIO*)> certBio(BIO_new_mem_buf(kCertificate, -1), BIO_free_all);
    std::unique_ptr<X509, void (*)(X509*)> x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<BIO, void (*)(BIO*)> keyBio(BIO_new_mem_buf(kKey, -1), BIO_free_all);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr),
                                                       EVP_PKEY_free);
    unsigned char* der = nullptr;
    const int n = i2d_X509(x509.get(), &der);
    const std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    morvik::crypt::Certificate certificate = morvik::crypt::Certificate::fromBytes(bytes);
    morvik::crypt::Store my = morvik::crypt::Store::open("MY");
    my.addCertificate(certificate);
    my.addPrivateKey(certificate, key.get());
}

SignOutcome decryptDocument(const uint8_t* data, size_t size, bool raw) {
    InputRecord input(data, size);
    input.record.outputType = OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK | (raw ? OT_ENVELOPED : 0);
    ResultRecord r = decrypt(input.record);
    SignOutcome o{r.error, r.errorMessage, r.xml != nullptr};
    FreeString(r.xml);
    return o;
}

}  // namespace fuzzsupport
