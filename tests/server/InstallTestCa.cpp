// Adds a DER certificate to the local machine's trusted root store, so that a
// verifying TLS stack accepts the test server. Usage: install_test_ca <file.der>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "UniqueAny.h"

namespace {
// Stateless closer for unique_certstore. Flag 0 is a plain close, with no check for certificate
// contexts still open.
struct CloseStoreFn {
    void operator()(HCERTSTORE store) const noexcept { ::CertCloseStore(store, 0); }
};
using unique_certstore = tavuron::unique_any<HCERTSTORE, CloseStoreFn>;
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: install_test_ca <certificate.der>\n");
        // Exit code 2 marks wrong usage; 1 marks a failure to read the file or change the store.
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<BYTE> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that opens but holds nothing is refused too, before the store is touched.
    if (!in.is_open() || der.empty()) {
        std::fwprintf(stderr, L"install_test_ca: cannot read %ls\n", argv[1]);
        return 1;
    }
    unique_certstore store(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                           CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    if (!store) {
        std::fwprintf(stderr, L"install_test_ca: CertOpenStore failed, error %lu\n", ::GetLastError());
        return 1;
    }
    // CERT_STORE_ADD_REPLACE_EXISTING lets repeated runs succeed when the certificate is already
    // there. The null last argument asks for no certificate context back, so there is none to
    // free.
    if (!::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                            static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        std::fwprintf(stderr, L"install_test_ca: CertAddEncodedCertificateToStore failed, error %lu\n",
                      ::GetLastError());
        return 1;
    }
    std::fwprintf(stdout, L"install_test_ca: added %ls to LocalMachine\\Root\n", argv[1]);
    return 0;
}
