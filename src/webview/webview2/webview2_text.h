// The texts the WebView2 back end exchanges with the web view: request paths,
// response headers, the guarded initialisation script. Plain string work,
// kept apart from the COM calls so that it can be tested anywhere.
#pragma once

#include <string>
#include <string_view>

#include "bundle/serve.h"

namespace tw::webview::webview2 {

// The path with its query of an absolute request address, as the client's
// address parser splits it ("/" when it names none or does not parse).
[[nodiscard]] std::string request_path(std::string_view uri);

// The host of an absolute address, lower case, without user information or
// port; empty when the address has no authority or does not parse.
[[nodiscard]] std::string uri_host(std::string_view uri);

// The response headers as CreateWebResourceResponse takes them: the content
// type, then every header of the answer, each "Name: value" ended by CRLF.
[[nodiscard]] std::string response_headers(const bundle::Response& answer);

// The reason phrase for a status the bundle answers with ("" for others).
[[nodiscard]] std::string_view reason_phrase(int status);

// The initialisation script wrapped so that it acts in the top frame only:
// the web view runs document-created scripts in every frame.
[[nodiscard]] std::string top_frame_script(std::string_view script);

// Whether two PEM texts hold the same certificate text, whatever their line
// ends and trailing white space.
[[nodiscard]] bool same_pem(std::string_view a, std::string_view b);

}  // namespace tw::webview::webview2
