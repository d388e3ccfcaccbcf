// tls.h: TLS for resp connections (OpenSSL; TLS 1.2 or 1.3).
//
// A TlsContext holds what every TLS connection of the process shares: the
// certificates it trusts, the client certificate it presents, and how the
// server is checked. It is made once, before connecting, and then only read:
//
//   auto [tls, err] = resp::NewTlsContext({.caFile = "ca.pem"});
//   if (!err.Ok()) return err;  // a file that is missing, unreadable, not PEM
//   auto [conn, cerr] = resp::Connect({"db.example.com:6380", tls});
//
// Connect then runs the TLS handshake within its time limit, before it
// returns; the server's certificate must chain to a trusted certificate, be
// valid now, and name the host part of the address (a DNS name, or an IP
// address checked as an IP address) unless serverName says otherwise. The
// replies are read by the same Reader as on a plain connection; only the
// transport differs.
//
// Thread rules: NewTlsContext on one thread; the context it returns may then
// be shared by every thread and every connection, and lives as long as the
// last connection that uses it.
#pragma once

#include <memory>
#include <string>

#include "resp/resp.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace resp {

struct TlsOptions {
  // PEM file of the certificates to trust; empty: the system's trust store.
  std::string caFile = {};
  // PEM files of the client certificate (a chain may follow it) and its
  // private key; both or neither. An encrypted key is refused, never
  // prompted for.
  std::string certFile = {};
  std::string keyFile = {};
  // The name the server's certificate must carry, also sent as the server
  // name indication; empty: the host part of each address.
  std::string serverName = {};
  // false: the server's certificate and name are not checked at all.
  bool verify = true;
};

class TlsContext;
struct [[nodiscard]] TlsContextResult {
  std::shared_ptr<const TlsContext> tls;
  Status err;
};

class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* Native() const { return ctx_; }
  const std::string& ServerName() const { return serverName_; }
  bool Verify() const { return verify_; }

 private:
  friend TlsContextResult NewTlsContext(const TlsOptions& options);
  TlsContext(ssl_ctx_st* ctx, std::string serverName, bool verify);

  ssl_ctx_st* ctx_;
  std::string serverName_;
  bool verify_;
};

// Loads the files named in options and makes the context. Errors name the
// file and what is wrong with it: missing or unreadable, not a certificate
// or key, or a key that does not belong to the certificate.
TlsContextResult NewTlsContext(const TlsOptions& options);

}  // namespace resp
