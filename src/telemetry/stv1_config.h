// The streaming-telemetry settings (-st_v1 / TW_ST_V1): a JSON object of strings naming the
// device's telemetry service, the login and the TLS material, or a dial-out receiver kind.
// The parsed settings hold secrets: nothing here logs them, and they have no printer.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace flx::telemetry {

struct STv1Config {
  std::string dest;
  std::string caCert;  // PEM text (or bare base64 body); the file's contents with caCertFile
  std::string clientCert;
  std::string clientKey;
  std::string username;
  std::string password;
  std::string dialoutServer;
  bool generateInterfaces = false;  // only the text "true"
  // "plainText": "true" lets the login go over a connection without TLS (a device that offers
  // none) and makes the TLS material optional; without it a dial-in with credentials and no TLS
  // material is refused.
  bool plainText = false;
};

// Longest certificate or key file read.
inline constexpr size_t MAX_ST_FILE = 1u << 20;

// Parses the settings. An empty text or exactly "{}" means no telemetry (all empty). With
// "dialoutServer" set nothing else is required and no file is read; otherwise at least six
// entries, a dest, username and password, and caCert with clientCert and clientKey (mutual TLS)
// or caCert alone (TLS without a client certificate), each inline or by its "...File" key (whose
// file then wins); with "plainText" the material is optional.
runtime::Result<STv1Config> GetSTCredentials(std::string_view text);

}  // namespace flx::telemetry
