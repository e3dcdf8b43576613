// libcurl's side of http_client.h, for the code that drives libcurl's handles itself (the flow
// post path keeps an easy handle and a multi handle of its own): the process set-up, a handle set
// up from a Transport, and the text of a failed transfer.
#pragma once

#include <curl/curl.h>

#include <string>

#include "runtime/http_client.h"

namespace flx::runtime::http {

// libcurl's process set-up, once.
void GlobalInit();

// Sets the handle's options of the transport (and the ones every request of ours has: no
// signals, http and https only, the proxy set explicitly, redirects as the transport says).
void Configure(CURL* h, const Transport& t);

// The error buffer's text, else the code's, URLs masked.
std::string FailureText(CURLcode rc, const char* errbuf);

}  // namespace flx::runtime::http
