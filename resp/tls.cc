// The TLS context, the handshake and TLS reads and writes, over OpenSSL.
#include "resp/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/files.h"
#include "resp/tlsio.h"

namespace resp {
namespace {

// The reason of the oldest error OpenSSL queued, or "" when none.
std::string QueuedReason() {
  // ERR_peek_error reads the oldest entry without removing it, so the queue stays for the callers'
  // ERR_clear_error. When OpenSSL has no string, the numeric reason is used.
  const unsigned long e = ERR_peek_error();
  if (e == 0) return "";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? r : "error " + std::to_string(ERR_GET_REASON(e));
}

// Empty when path can be opened and read, else why not.
std::string Unreadable(const std::string& path) {
  // Opening and reading one byte tells a missing or unreadable file, a directory (the read fails)
  // and an empty file apart. Each case gets errno text before OpenSSL's less specific parse error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return searchbench::ErrnoText(errno);
  char c;
  const ssize_t n = ::read(fd, &c, 1);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (n < 0) return searchbench::ErrnoText(err);
  if (n == 0) return "empty file";
  return "";
}

// Refuses to decrypt an encrypted key rather than prompting on the terminal;
// notes in *asked (when given) that a passphrase was wanted.
int NoPassphrase(char*, int, int, void* asked) {
  // Returning -1 makes OpenSSL fail the key load. The flag lets NewTlsContext say the key is
  // encrypted instead of reporting a generic parse failure.
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

// --- a socket as an OpenSSL BIO ---------------------------------------------
// Like OpenSSL's own socket BIO, but a peer that has gone away is an error
// and never a SIGPIPE, and it notes the first byte the server sent, which
// tells a TLS server (a handshake or alert record) from one that is not.

struct Sock {
  // fd is not owned; deleting the Sock does not close it.
  int fd;
  int firstByte = -1;  // -1 until a byte arrives
  bool eof = false;
};

int SockWrite(BIO* b, const char* p, int n) {
  auto* s = static_cast<Sock*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. EINTR is retried.
    // EAGAIN sets the retry flag so OpenSSL reports WANT_WRITE. Other errors return -1 with errno
    // left for Failure.
    const ssize_t k = ::send(s->fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (k >= 0) return static_cast<int>(k);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int SockRead(BIO* b, char* p, int n) {
  auto* s = static_cast<Sock*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t k = ::recv(s->fd, p, static_cast<std::size_t>(n), 0);
    if (k > 0) {
      // Only the first byte ever received is kept, widened through unsigned char so it reads 0 to
      // 255 and -1 still means nothing yet.
      if (s->firstByte < 0) s->firstByte = static_cast<unsigned char>(p[0]);
      return static_cast<int>(k);
    }
    if (k == 0) {
      // recv returning 0 is an orderly close; eof answers BIO_CTRL_EOF.
      s->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

// Only flush and EOF are answered. Writes go straight to the socket, so flush has nothing to do.
// Every other control returns 0.
long SockCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<Sock*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int SockDestroy(BIO* b) {
  // SSL_set_bio hands the BIO to the SSL, so SSL_free ends here and releases the Sock.
  delete static_cast<Sock*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* SockMethod() {
  // A static local is initialized once, even with concurrent first calls; the fresh index is
  // combined with the source/sink type flag.
  static const BIO_METHOD* method = [] {  // made once, never freed
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "resp socket");
    BIO_meth_set_write(m, SockWrite);
    BIO_meth_set_read(m, SockRead);
    BIO_meth_set_ctrl(m, SockCtrl);
    BIO_meth_set_destroy(m, SockDestroy);
    return m;
  }();
  return method;
}

// The same BIO serves as read and write BIO, so the read side yields the Sock.
Sock* SockOf(const SSL* ssl) { return static_cast<Sock*>(BIO_get_data(SSL_get_rbio(ssl))); }

// --- what went wrong ----------------------------------------------------------

bool IsIpAddress(const std::string& host) {
  // The buffer fits either address family. A literal address gets an IP check and no SNI, while a
  // name gets both.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// An alert by which the server says it does not accept our certificate (or
// the lack of one).
bool IsClientCertAlert(int reason) {
  switch (reason) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_NO_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return true;
    default:
      return false;
  }
}

std::string ClientCertRefused(const SSL* ssl, const std::string& reason) {
  // Whether a client certificate was loaded decides between "refused" and "wants".
  const bool presented = SSL_get_certificate(ssl) != nullptr;
  return presented ? "TLS: the server refused the client certificate (" + reason + ")"
                   : "TLS: the server wants a client certificate (" + reason + ")";
}

// Why the server's certificate failed the check.
std::string VerifyFailure(SSL* ssl, long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "TLS: the server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "TLS: the server's certificate is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH: {
      // Index 0 is the first name set by SSL_set1_host in Handshake.
      const char* host = X509_VERIFY_PARAM_get0_host(SSL_get0_param(ssl), 0);
      return std::string("TLS: the server's certificate is not for the name \"") +
             (host != nullptr ? host : "") + "\" (hostname mismatch)";
    }
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      // get1 returns an allocated copy, freed with OPENSSL_free once the text is built.
      char* ip = X509_VERIFY_PARAM_get1_ip_asc(SSL_get0_param(ssl));
      std::string text = std::string("TLS: the server's certificate is not for the address ") +
                         (ip != nullptr ? ip : "") + " (IP address mismatch)";
      OPENSSL_free(ip);
      return text;
    }
    default:
      return std::string("TLS: the server's certificate is not trusted (") +
             X509_verify_cert_error_string(result) + ")";
  }
}

// The text of a failed SSL_connect, SSL_read or SSL_write that returned ret.
std::string Failure(SSL* ssl, int ret, bool handshaking) {
  // errno is saved before any OpenSSL call can change it.
  const int savedErrno = errno;
  const int kind = SSL_get_error(ssl, ret);
  const Sock* sock = SockOf(ssl);
  const unsigned long queued = ERR_peek_error();
  const int reason = queued != 0 ? ERR_GET_REASON(queued) : 0;
  const bool checked = (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0;
  // The peer closed if there was a clean close_notify, OpenSSL's unexpected-EOF reason, or a
  // syscall failure with nothing queued and either ret 0 or errno 0.
  const bool ended = kind == SSL_ERROR_ZERO_RETURN ||
                     reason == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
                     (kind == SSL_ERROR_SYSCALL && queued == 0 && (ret == 0 || savedErrno == 0));
  std::string text;
  // Order matters: the most specific cause is chosen first. A plain server that answers the hello
  // with "-ERR ..." has a first byte of '-', so it is reported as not speaking TLS rather than as
  // a generic handshake failure.
  if (handshaking && checked && SSL_get_verify_result(ssl) != X509_V_OK) {
    text = VerifyFailure(ssl, SSL_get_verify_result(ssl));
  } else if (handshaking && sock->firstByte >= 0 && sock->firstByte != 0x15 &&
             sock->firstByte != 0x16) {
    // A TLS server's first record is a handshake (0x16) or an alert (0x15).
    text = "TLS: the server is not speaking TLS (it answered the TLS hello with other bytes)";
  } else if (handshaking && (ended || (kind == SSL_ERROR_SYSCALL && savedErrno == ECONNRESET))) {
    text = "TLS: the server closed the connection during the TLS handshake";
  } else if (ended) {
    text = "connection closed by server";
  } else if (kind == SSL_ERROR_SYSCALL && queued == 0) {
    text = searchbench::ErrnoText(savedErrno);
  } else if (IsClientCertAlert(reason)) {
    text = ClientCertRefused(ssl, QueuedReason());
  } else {
    std::string why = QueuedReason();
    if (why.empty()) why = "error " + std::to_string(kind);
    text = (handshaking ? "TLS: handshake failed: " : "TLS: ") + why;
  }
  // Clearing the queue keeps stale entries out of the next QueuedReason.
  ERR_clear_error();
  return text;
}

}  // namespace

// --- the context ----------------------------------------------------------------

TlsContext::TlsContext(ssl_ctx_st* ctx, std::string serverName, bool verify)
    : ctx_(ctx), serverName_(std::move(serverName)), verify_(verify) {}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

TlsContextResult NewTlsContext(const TlsOptions& o) {
  // Every failure clears the queue so this attempt's errors are not seen by later calls.
  const auto fail = [](std::string text) {
    ERR_clear_error();
    return TlsContextResult{nullptr, Status::Error(std::move(text))};
  };
  const struct {
    const std::string& path;
    const char* what;
  } kFiles[] = {{o.caFile, "TLS CA file "},
                {o.certFile, "TLS client certificate "},
                {o.keyFile, "TLS client key "}};
  // Empty paths are optional and skipped. Each given file is checked first, so the error names the
  // file and the system's reason.
  for (const auto& f : kFiles) {
    if (f.path.empty()) continue;
    if (std::string why = Unreadable(f.path); !why.empty())
      return fail(f.what + f.path + ": cannot read it: " + why);
  }
  // A certificate without a key, or a key without a certificate, is refused before any context is
  // made.
  if (o.certFile.empty() != o.keyFile.empty())
    return fail("a TLS client certificate needs its key, and a key its certificate");

  ERR_clear_error();
  // The unique_ptr frees the context on each early return; it is released only on success.
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (ctx == nullptr) return fail("TLS: cannot make a context: " + QueuedReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  bool passphraseAsked = false;
  SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassphrase);
  // The userdata points at a local and is cleared at 801 before returning, so the context never
  // holds a dangling pointer.
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), &passphraseAsked);
  // Failure later reads this mode back to decide whether a verify result is worth reporting.
  SSL_CTX_set_verify(ctx.get(), o.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // One read takes in whatever has arrived, not a record header and then
  // its body: half the reads per reply.
  SSL_CTX_set_read_ahead(ctx.get(), 1);

  if (!o.caFile.empty()) {
    // A given CA file replaces the system store. The system store is loaded only when verifying
    // with no CA file.
    if (SSL_CTX_load_verify_locations(ctx.get(), o.caFile.c_str(), nullptr) != 1)
      return fail("TLS CA file " + o.caFile + ": no PEM certificate in it (" + QueuedReason() +
                  ")");
  } else if (o.verify && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail("TLS: cannot load the system's trusted certificates: " + QueuedReason());
  }
  if (!o.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.certFile.c_str()) != 1) {
      return fail("TLS client certificate " + o.certFile + ": no PEM certificate in it (" +
                  QueuedReason() + ")");
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // ERR_peek_last_error takes the newest entry, where a key-versus-certificate mismatch is
      // recorded.
      if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
        return fail("TLS client key " + o.keyFile + " does not match the certificate " +
                    o.certFile);
      if (passphraseAsked) {
        return fail("TLS client key " + o.keyFile +
                    " is encrypted: a key with a passphrase is not supported");
      }
      return fail("TLS client key " + o.keyFile + ": no PEM private key in it (" + QueuedReason() +
                  ")");
    }
    // A second check of key against certificate after both loaded; the same message as the
    // mismatch above.
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
      return fail("TLS client key " + o.keyFile + " does not match the certificate " + o.certFile);
  }
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);  // passphraseAsked ends here
  ERR_clear_error();
  return {std::shared_ptr<const TlsContext>(new TlsContext(ctx.release(), o.serverName, o.verify)),
          {}};
}

// --- one connection ---------------------------------------------------------------

namespace tlsio {

Started Handshake(const TlsContext& tls, int fd, const std::string& host,
                  std::chrono::steady_clock::time_point deadline) {
  ERR_clear_error();
  SSL* ssl = SSL_new(tls.Native());
  // The BIO is made only if the SSL was. SSL_free accepts null, so one check covers both failures.
  BIO* bio = ssl != nullptr ? BIO_new(SockMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    Started s{nullptr, "TLS: cannot start a session: " + QueuedReason()};
    ERR_clear_error();
    return s;
  }
  // From here the ssl owns the BIO and the BIO owns the Sock, so fail's SSL_free releases all
  // three but leaves fd open.
  BIO_set_data(bio, new Sock{fd});
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  const auto fail = [&](std::string text) {
    SSL_free(ssl);
    ERR_clear_error();
    return Started{nullptr, std::move(text)};
  };

  // A configured server name overrides the host being connected to, for SNI and for the
  // certificate check.
  const std::string& name = tls.ServerName().empty() ? host : tls.ServerName();
  const bool ip = IsIpAddress(name);
  if (!ip && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return fail("TLS: bad server name \"" + name + "\"");
  if (tls.Verify()) {
    // With verification on and no name, there is nothing to match the certificate against, so the
    // handshake is not started.
    if (name.empty()) return fail("TLS: no host name to check the server's certificate against");
    if (ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
        return fail("TLS: bad IP address \"" + name + "\"");
    } else {
      // This flag makes a wildcard match only as a whole label: "*.example.com" is accepted but
      // "w*.example.com" is not.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl, name.c_str()) != 1)
        return fail("TLS: bad server name \"" + name + "\"");
    }
  }

  // answerBy is the earlier of the overall deadline and kAnswerLimit from now, and it applies only
  // until the first server byte. If kAnswerLimit is 10 s under a 30 s deadline, a silent server
  // fails after 10 s as not speaking TLS. Once a byte arrives, the full deadline governs.
  const auto answerBy = std::min(deadline, std::chrono::steady_clock::now() + kAnswerLimit);
  for (;;) {
    const int ret = SSL_connect(ssl);
    if (ret == 1) {
      ERR_clear_error();
      return {ssl, ""};
    }
    const int kind = SSL_get_error(ssl, ret);
    // Any error other than wanting I/O ends the handshake with Failure's text.
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)
      return fail(Failure(ssl, ret, true));
    const bool answered = SockOf(ssl)->firstByte >= 0;
    const auto until = answered ? deadline : answerBy;
    // Rounding up means a fraction of a millisecond left still polls for 1 ms instead of 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int n = 0;
    // If time is already up, n stays 0 and the timeout branch runs without polling.
    if (left.count() > 0) {
      pollfd p{fd, static_cast<short>(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      // An interrupted poll loops back and recomputes the time left.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("TLS: poll: ") + searchbench::ErrnoText(errno));
    }
    if (n == 0) {
      if (!answered) {
        return fail(
            "TLS: the server is not speaking TLS (no answer to the TLS hello in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count()) +
            "s)");
      }
      return fail("TLS: handshake timed out");
    }
  }
}

std::size_t Read(ssl_st* ssl, char* p, std::size_t n, std::string* error) {
  // SSL_read takes an int, so requests are clamped to INT_MAX.
  const int want = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  for (;;) {
    const int ret = SSL_read(ssl, p, want);
    // A positive count is returned; 0 always means failure with *error set.
    if (ret > 0) return static_cast<std::size_t>(ret);
    const int kind = SSL_get_error(ssl, ret);
    // Wanting I/O is retried by calling SSL_read again.
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) continue;  // EINTR
    *error = Failure(ssl, ret, false);
    return 0;
  }
}

std::string Write(ssl_st* ssl, const char* p, std::size_t n) {
  while (n > 0) {
    // SSL_write takes an int, so the data goes in chunks of at most INT_MAX; each positive return
    // advances past what was written.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    const int ret = SSL_write(ssl, p, chunk);
    if (ret > 0) {
      p += ret;
      n -= static_cast<std::size_t>(ret);
      continue;
    }
    const int kind = SSL_get_error(ssl, ret);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) continue;  // EINTR
    // errno is saved before Failure runs more OpenSSL calls.
    const int err = errno;
    std::string text = Failure(ssl, ret, false);
    // A server that refused the connection after the handshake (TLS 1.3
    // checks the client's certificate only then) said why in an alert that
    // may still wait to be read; the connection is gone, so this cannot block.
    if (kind == SSL_ERROR_SYSCALL && (err == EPIPE || err == ECONNRESET)) {
      char scrap[256];
      // One read picks up a pending alert. Its text replaces the write error only if the read
      // yields an SSL-library error.
      const int got = SSL_read(ssl, scrap, sizeof scrap);
      if (got <= 0 && SSL_get_error(ssl, got) == SSL_ERROR_SSL &&
          ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_SSL)
        text = Failure(ssl, got, false);
      ERR_clear_error();
    }
    return text;
  }
  return "";
}

// Probes on a separate non-blocking socket to the same peer. It connects, starts a handshake with
// no checks, and answers from the first byte the server sends. Any failure or timeout gives false.
bool SpeaksTls(const sockaddr_storage& peer, std::chrono::steady_clock::time_point deadline) {
  const auto wait = [&](int fd, short events) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Once the deadline has passed, waiting gives up without polling.
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  };
  const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // The address length comes from the family, since connect needs the exact size.
  const socklen_t len = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), len) == 0;
  // A non-blocking connect reports EINPROGRESS; after the socket turns writable, SO_ERROR holds
  // the outcome.
  if (!connected && errno == EINPROGRESS && wait(fd, POLLOUT)) {
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) == 0 && soErr == 0;
  }
  bool tls = false;
  // Each step runs only if the previous one succeeded; a null anywhere skips the probe, and the
  // frees below accept null.
  SSL_CTX* ctx = connected ? SSL_CTX_new(TLS_client_method()) : nullptr;
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  BIO* bio = ssl != nullptr ? BIO_new(SockMethod()) : nullptr;
  if (bio != nullptr) {
    BIO_set_data(bio, new Sock{fd});
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    // Only the server's first byte matters: stop as soon as there is one.
    for (;;) {
      const int ret = SSL_connect(ssl);
      const Sock* sock = SockOf(ssl);
      if (sock->firstByte >= 0) {
        tls = sock->firstByte == 0x15 || sock->firstByte == 0x16;
        break;
      }
      const int kind = SSL_get_error(ssl, ret);
      // Stop on a finished handshake or any error other than wanting I/O; either way the
      // first-byte check above decided nothing.
      if (ret == 1 || (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)) break;
      if (!wait(fd, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) break;
    }
  }
  // SSL_free releases the BIO and its Sock; the socket is closed here because Sock does not own
  // it.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  ERR_clear_error();
  return tls;
}

void Free(ssl_st* ssl) { SSL_free(ssl); }

}  // namespace tlsio
}  // namespace resp
