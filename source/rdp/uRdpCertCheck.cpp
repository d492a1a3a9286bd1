// The server certificate check: a certificate a trusted authority vouches for and that
// names the host passes; any other is looked up in our store, then asked about.
#include "uRdpCore.h"

#include "uAtomicFile.h"
#include "uCertStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace RdpImpl {

// What InspectCertificate learns of the first certificate in the PEM text. Valid is set only when
// that certificate parsed and encoded to DER, so a Valid entry always has a fingerprint; Trusted
// can be true only when NameMatch is.
struct TCertInfo {
  QString Fingerprint, Subject, Issuer;
  bool Valid = false;
  bool Trusted = false; // a trusted authority vouches for it and it names the host
  bool NameMatch = false;
};

// Gives the one-line text form of a name, or an empty string when OpenSSL returns none; the buffer
// OpenSSL allocates is freed here either way.
QString NameText(X509_NAME *name) {
  char *text = X509_NAME_oneline(name, nullptr, 0);
  const QString s = text ? QString::fromUtf8(text) : QString();
  OPENSSL_free(text);
  return s;
}

// The first certificate in pem is the leaf to judge; every one after it goes into chain as an
// untrusted intermediate for building the path. The path is checked against the system's default
// trust store for the TLS server purpose.
TCertInfo InspectCertificate(const QByteArray &pem, const QByteArray &host) {
  TCertInfo info;
  BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
  if (!bio) return info;
  X509 *leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  STACK_OF(X509) *chain = sk_X509_new_null();
  while (X509 *c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(chain, c);
  // The read that ends the loop leaves an error in OpenSSL's queue, so it is cleared before later
  // calls could report it.
  ERR_clear_error();
  BIO_free(bio);
  if (leaf) {
    unsigned char *der = nullptr;
    const int len = i2d_X509(leaf, &der);
    if (len > 0) {
      info.Fingerprint = CertFingerprint(QByteArray(reinterpret_cast<const char *>(der), len));
      info.Valid = true;
    }
    OPENSSL_free(der);
    info.Subject = NameText(X509_get_subject_name(leaf));
    info.Issuer = NameText(X509_get_issuer_name(leaf));
    // Sixteen bytes hold an IPv6 address, the largest inet_pton writes.
    unsigned char addr[16];
    // An address as host is matched against the certificate's IP entries, anything else against
    // its host names.
    const bool isIp =
        inet_pton(AF_INET, host.constData(), addr) == 1 || inet_pton(AF_INET6, host.constData(), addr) == 1;
    info.NameMatch = isIp ? X509_check_ip_asc(leaf, host.constData(), 0) == 1
                          : X509_check_host(leaf, host.constData(), size_t(host.size()), 0, nullptr) == 1;
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    // If any setup step fails, Trusted stays false and the certificate goes on to the store and
    // the question.
    if (store && ctx && X509_STORE_set_default_paths(store) == 1 && X509_STORE_CTX_init(ctx, store, leaf, chain) == 1) {
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
      info.Trusted = info.NameMatch && X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(leaf);
  }
  sk_X509_pop_free(chain, X509_free);
  ERR_clear_error();
  return info;
}

// Returns 1 to accept the certificate and 0 to refuse it; the gateway flag marks a gateway's
// certificate.
int VerifyCertificate(freerdp *instance, const BYTE *data, size_t length, const char *hostname, UINT16 port,
                      DWORD flags) {
  TCore *core = CoreOf(instance->context);
  // The gateway's certificate says nothing about how far the server itself got.
  if (!(flags & VERIFY_CERT_FLAG_GATEWAY)) core->CertificateSeen = true;
  const QByteArray host(hostname ? hostname : "");
  // When tunneled, hostname is the local end of the forward, so a server certificate is checked
  // against the configured server name instead.
  const QByteArray named = core->Tunneled && !(flags & VERIFY_CERT_FLAG_GATEWAY) ? core->Params.Server.toUtf8() : host;
  const TCertInfo info = InspectCertificate(QByteArray(reinterpret_cast<const char *>(data), qsizetype(length)), named);
  // A certificate that cannot be read is refused without asking.
  if (!info.Valid) {
    core->CertInvalid = true;
    return 0;
  }
  if (info.Trusted) return 1;
  const QString storeFile =
      core->Params.CertStoreFile.isEmpty() ? TCertStore::DefaultFileName() : core->Params.CertStoreFile;
  const TCertStore store(storeFile);
  TCertQuestion q;
  q.Host = QString::fromUtf8(host);
  q.Port = port;
  // Behind an SSH forward the library sees a loopback port; the certificate is
  // the server's, asked about and kept under its own name.
  if (core->Tunneled && !(flags & VERIFY_CERT_FLAG_GATEWAY)) {
    q.Host = core->Params.Server;
    q.Port = core->Params.Port;
    port = core->Params.Port;
  }
  q.Subject = info.Subject;
  q.Issuer = info.Issuer;
  q.Fingerprint = info.Fingerprint;
  q.NameMismatch = !info.NameMatch;
  q.Gateway = (flags & VERIFY_CERT_FLAG_GATEWAY) != 0;
  // An equal stored fingerprint accepts at once; Changed means a different one is stored, and it
  // is returned in q.StoredFingerprint for the question.
  const TCertMatch match = store.Check(q.Host, port, info.Fingerprint, &q.StoredFingerprint);
  if (match == TCertMatch::Match) return 1;
  q.Changed = match == TCertMatch::Changed;
  switch (core->Ask(q)) {
  // A store that cannot be written only warns; the connection is still accepted.
  case TCertAnswer::AcceptAlways: try { store.Remember(q.Host, port, info.Fingerprint);
    } catch (const EFileError &e) {
      core->Warn(wcCertStore, QString::fromLocal8Bit(e.what()));
    }
    return 1;
  case TCertAnswer::AcceptOnce: return 1;
  case TCertAnswer::Refuse: break;
  }
  // Reached on Refuse and on any answer the switch does not list.
  core->CertRefused = true;
  return 0;
}

} // namespace RdpImpl
