// TLS client connections of the event-loop library over OpenSSL 3.
//
// The client verifies the server's certificate chain against the system
// trust store (OpenSSL's default paths, which honour SSL_CERT_FILE) and the
// connection's host name, and sends that name as SNI. A failed set-up fails
// the connection instead of letting it go on in clear text.

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kzplat/src/Log.h"
#include "vesksdk/src/evloop.h"

namespace {

// Tag passed to KZPLAT::log by the log calls in this file.
const char* const kEltTag = "VeskSDK";

// Preference order, strongest forward-secret suites first; an entry with ! removes a cipher for
// good, even if a later entry would match it. OpenSSL skips names its build does not know as long
// as something matches. The list governs TLS 1.2 and below; TLS 1.3 suites have a separate
// setting.
const char* const kEltCipherList =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:kEDH+AESGCM:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA:"
    "DHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:"
    "AES256-SHA:AES:CAMELLIA:DES-CBC3-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:"
    "!EDH-DSS-DES-CBC3-SHA:!EDH-RSA-DES-CBC3-SHA:!KRB5-DES-CBC3-SHA";

// TLS error code reported by EL_EV_CONNECT when the set-up failed.
const int kEltSetupError = SSL_ERROR_SSL;

// Socket BIO whose writes use MSG_NOSIGNAL: OpenSSL's own socket BIO writes
// with write(), which raises SIGPIPE in the host when the peer has gone.
int eltBioWrite(BIO* b, const char* data, int len) {
  // The descriptor number itself is kept in the BIO's data pointer, put there by
  // el_tls_attach_socket, so there is nothing to allocate or free.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // Without the retry flag OpenSSL would take a full socket buffer for a dead connection. With it
  // SSL_get_error gives SSL_ERROR_WANT_WRITE, which el_tls_error turns into EL_F_WANT_WRITE. An
  // interrupted call is retried the same way.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// Counterpart of eltBioWrite. A result of 0, the peer's end of stream, sets no retry flag, so it
// is not mistaken for "no data yet".
int eltBioRead(BIO* b, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int eltBioPuts(BIO* b, const char* text) { return eltBioWrite(b, text, static_cast<int>(strlen(text))); }

long eltBioCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    // The handshake flushes its BIO after writing and cannot go on unless this returns a positive
    // value. Nothing is buffered here, so there is nothing to do.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int eltBioCreate(BIO* b) {
  // A BIO whose method has a create callback starts uninitialised, and OpenSSL refuses reads and
  // writes on it until this is set.
  BIO_set_init(b, 1);
  return 1;
}

// Builds the method table once per process, on first use and under call_once, since connections on
// several threads may ask for it together. It is shared by the socket BIOs and not freed. The
// result is nullptr if creation failed, which el_tls_attach_socket reports as -1.
BIO_METHOD* eltBioMethod() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "evloop socket");
    if (m == nullptr) return;
    BIO_meth_set_write(m, eltBioWrite);
    BIO_meth_set_read(m, eltBioRead);
    BIO_meth_set_puts(m, eltBioPuts);
    BIO_meth_set_ctrl(m, eltBioCtrl);
    BIO_meth_set_create(m, eltBioCreate);
    method = m;
  });
  return method;
}

// Empties the calling thread's OpenSSL error queue into the log, one line per entry. Entries left
// behind would mislead a later SSL_get_error, which looks at the same queue.
void eltLogErrors(const char* what) {
  char text[256];
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof(text));
    KZPLAT::log(kEltTag, KZPLAT::kLogWarning, "evloop: %s: %s", what, text);
  }
}

// Returns its own argument so that el_set_tls can log, mark the connection and return the reason
// in one statement. An error already stored in nc->err is kept.
const char* eltFail(el_connection* nc, const char* failure) {
  eltLogErrors(failure);
  KZPLAT::log(kEltTag, KZPLAT::kLogWarning, "evloop: TLS set-up of %p failed: %s", static_cast<void*>(nc),
              failure);
  // The caller asked for TLS: the connection must fail rather than carry
  // its bytes in clear text. A connection still resolving or connecting
  // finishes its connect with the error; an established one closes.
  if (nc->err == 0) nc->err = kEltSetupError;
  if (!(nc->flags & (EL_F_CONNECTING | EL_F_RESOLVING))) nc->flags |= EL_F_CLOSE_IMMEDIATELY;
  return failure;
}

}  // namespace

void el_tls_init() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

// Drops the connection's TLS state. The pointers are cleared, so a second call does nothing.
// Freeing the SSL frees its BIO too, but the BIO has no destroy callback and the socket stays
// open.
void el_tls_release(el_connection* nc) {
  if (nc->ssl != nullptr) SSL_free(nc->ssl);
  if (nc->ssl_ctx != nullptr) SSL_CTX_free(nc->ssl_ctx);
  nc->ssl = nullptr;
  nc->ssl_ctx = nullptr;
}

// Gives the SSL its socket BIO, returning 0 on success and -1 on failure. It may be called again
// at each handshake step: once a BIO is in place it returns at once.
int el_tls_attach_socket(el_connection* nc) {
  if (nc->ssl == nullptr || nc->sock == EL_INVALID_SOCKET) return -1;
  if (SSL_get_rbio(nc->ssl) != nullptr) return 0;
  BIO_METHOD* method = eltBioMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return -1;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(nc->sock)));
  // One BIO serves both directions. SSL_set_bio takes over the single reference, so it must not be
  // freed here.
  SSL_set_bio(nc->ssl, bio, bio);
  return 0;
}

// Prepares nc for a TLS handshake and returns nullptr, or a text naming the step that failed. The
// context and the SSL are stored in nc as soon as they exist, so an early return leaves them for
// el_tls_release.
const char* el_set_tls(el_connection* nc, const char* cert_file, const char* ca_file) {
  if (nc->flags & EL_F_UDP) return eltFail(nc, "SSL for UDP is not supported");
  el_tls_init();
  el_tls_release(nc);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return eltFail(nc, "SSL_CTX_new() failed");
  nc->ssl_ctx = ctx;
  // Set before SSL_new, which copies the context's list.
  SSL_CTX_set_cipher_list(ctx, kEltCipherList);
  // The send buffer may move and grow between a write that must be retried
  // and its retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (cert_file != nullptr) {
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cert_file, SSL_FILETYPE_PEM) != 1) {
      return eltFail(nc, "Invalid ssl cert");
    }
  }
  // A client does not insist on a valid chain by default; with this flag a bad one makes
  // SSL_connect fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Only logged, because ca_file may still supply the roots. With no usable root at all,
  // verification fails the handshake.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    eltLogErrors("default trust store");
  }
  // Adds to the default roots and does not replace them.
  if (ca_file != nullptr && SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
    return eltFail(nc, "Invalid CA cert");
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return eltFail(nc, "SSL_new() failed");
  nc->ssl = ssl;

  const char* host = nc->host != nullptr ? nc->host : "";
  struct in_addr literal;
  if (inet_pton(AF_INET, host, &literal) == 1) {
    // An address literal is checked against the certificate's IP entries
    // and is not sent as SNI (names only).
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) != 1) {
      return eltFail(nc, "SSL_new() failed");
    }
  } else {
    // A wildcard must stand for a whole label: * can match, w* cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An empty name is refused because SSL_set1_host would take it as "check no name", and a valid
    // certificate for some other host would pass.
    if (host[0] == '\0' || SSL_set_tlsext_host_name(ssl, host) != 1 || SSL_set1_host(ssl, host) != 1) {
      return eltFail(nc, "SSL_new() failed");
    }
  }
  // Before the socket exists this is skipped, and el_tls_handshake attaches it later.
  if (nc->sock != EL_INVALID_SOCKET && el_tls_attach_socket(nc) != 0) return eltFail(nc, "SSL_new() failed");
  return nullptr;
}

// Turns the result r of the SSL call just made into connection flags and returns the SSL_get_error
// code. At most one WANT flag is left set, naming the event to wait for. Any other code closes the
// connection, including the peer's orderly TLS shutdown.
int el_tls_error(el_connection* nc, int r) {
  const int e = SSL_get_error(nc->ssl, r);
  nc->flags &= ~(EL_F_WANT_READ | EL_F_WANT_WRITE);
  if (e == SSL_ERROR_WANT_READ) {
    nc->flags |= EL_F_WANT_READ;
  } else if (e == SSL_ERROR_WANT_WRITE) {
    nc->flags |= EL_F_WANT_WRITE;
  } else {
    eltLogErrors("TLS");
    nc->flags |= EL_F_CLOSE_IMMEDIATELY;
  }
  return e;
}

// Runs one step of the handshake. el_tls_read and el_tls_write come here until
// EL_F_SSL_HANDSHAKE_DONE is set, so it is entered again for each socket event the handshake waits
// for.
void el_tls_handshake(el_connection* nc) {
  if (el_tls_attach_socket(nc) != 0) {
    if (nc->flags & EL_F_CONNECTING) el_finish_connect(nc, kEltSetupError);
    nc->flags |= EL_F_CLOSE_IMMEDIATELY;
    return;
  }
  // SSL_get_error also inspects the thread's error queue, so an old entry from another connection
  // could turn a plain retry into a failure.
  ERR_clear_error();
  const int r = SSL_connect(nc->ssl);
  if (r == 1) {
    // Set before el_finish_connect, so that reads and writes from then on carry data instead of
    // stepping the handshake.
    nc->flags |= EL_F_SSL_HANDSHAKE_DONE;
    nc->flags &= ~(EL_F_WANT_READ | EL_F_WANT_WRITE);
    el_finish_connect(nc, 0);
    return;
  }
  const long verify = SSL_get_verify_result(nc->ssl);
  const int e = el_tls_error(nc, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
  if (verify != X509_V_OK) {
    KZPLAT::log(kEltTag, KZPLAT::kLogWarning, "evloop: certificate of %s not accepted: %s",
                nc->host ? nc->host : "", X509_verify_cert_error_string(verify));
  }
  KZPLAT::log(kEltTag, KZPLAT::kLogWarning, "evloop: TLS handshake with %s failed (%d)", nc->host ? nc->host : "",
              e);
  if (nc->flags & EL_F_CONNECTING) el_finish_connect(nc, e);
  nc->flags |= EL_F_CLOSE_IMMEDIATELY;
}

void el_tls_read(el_connection* nc) {
  if (!(nc->flags & EL_F_SSL_HANDSHAKE_DONE)) {
    el_tls_handshake(nc);
    return;
  }
  int r = 0;
  // Reads until SSL_read has no more, since decrypted bytes held inside the SSL do not make the
  // socket readable again. A 3000-byte record comes out as 1024, 1024 and 952 bytes, and one
  // further call ends the loop.
  do {
    char* chunk = static_cast<char*>(malloc(1024));
    if (chunk == nullptr) return;
    ERR_clear_error();
    r = SSL_read(nc->ssl, chunk, 1024);
    if (r <= 0) {
      free(chunk);
      break;
    }
    // The chunk is handed on here; this function frees it only when SSL_read put nothing in it.
    el_recv_common(nc, chunk, static_cast<size_t>(r));
  } while (!(nc->flags & EL_F_CLOSE_IMMEDIATELY));
  // The usual end is SSL_ERROR_WANT_READ, which only sets the flag. If the loop stopped because
  // the connection is closing, r is still positive and there is no error to examine.
  if (r <= 0) el_tls_error(nc, r);
}

// Returns true when *result is set, to the number of bytes taken or to a negative value on
// failure, and false when the caller has to wait for another event. The bytes are not removed from
// send_buf here.
bool el_tls_write(el_connection* nc, int* result) {
  if (!(nc->flags & EL_F_SSL_HANDSHAKE_DONE)) {
    el_tls_handshake(nc);
    return false;
  }
  const uint32_t len = nc->send_buf.len;
  ERR_clear_error();
  // SSL_write takes an int, so a longer buffer is capped. With partial writes enabled n may be
  // less than was offered: of 40000 bytes, 16384 may go as the first record.
  const int n = SSL_write(nc->ssl, nc->send_buf.buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
  if (n > 0) {
    nc->flags &= ~(EL_F_WANT_READ | EL_F_WANT_WRITE);
    *result = n;
    return true;
  }
  const int e = el_tls_error(nc, n);
  // The unsent bytes must stay at the front of send_buf, because OpenSSL expects the retry to
  // offer the same data again, though the buffer may have moved or grown.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
  *result = n < 0 ? n : -1;
  return true;
}
